// The phone companion's root. Pairing, run following and approvals mount here.
import { BrandMark, EmptyState } from '@quor/ui';

export default function CompanionRoot() {
  return (
    <main className="quor-companion" data-root="companion">
      <EmptyState
        icon={<BrandMark size={40} />}
        title="QuorBench Компаньон"
        description="Свяжите телефон с рабочим столом, чтобы следить за запусками агента и подтверждать его действия."
      />
    </main>
  );
}
