// Stands in for a worker's detail view of the run engine.
import { Button, EmptyState } from '@quor/ui';

export default function WorkerDetail({ id, onBack }: { id: string; onBack: () => void }) {
  return (
    <div className="panel-standin" data-panel="worker" data-worker={id}>
      <EmptyState
        title="Субагент"
        description="Подробности о работе субагента появятся здесь."
        action={
          <Button variant="secondary" onClick={onBack}>
            К задаче
          </Button>
        }
      />
    </div>
  );
}
