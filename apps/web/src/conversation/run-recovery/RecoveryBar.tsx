// The interrupted-run bar above the conversation: shown while a reload left an answer that can be resumed.
import { Button } from '@quor/ui';
import './recovery.css';

export interface RunRecoveryView {
  notice: string;
  canResume: boolean;
  resume(): void;
  dismiss(): void;
}

export function RecoveryBar({ recovery }: { recovery: RunRecoveryView | null }) {
  if (!recovery || !recovery.canResume) return null;
  return (
    <div className="pending-decision-bar" role="status" data-testid="run-recovery">
      <div className="pending-decision-head">
        <span className="pending-decision-title">Прерванный запуск</span>
      </div>
      <p className="pending-decision-item">{recovery.notice}</p>
      <div className="pending-decision-actions">
        <Button size="sm" variant="primary" className="pending-decision-chip" onClick={recovery.resume}>
          Продолжить
        </Button>
        <Button size="sm" variant="ghost" className="pending-decision-chip" onClick={recovery.dismiss}>
          Завершить
        </Button>
      </div>
    </div>
  );
}
