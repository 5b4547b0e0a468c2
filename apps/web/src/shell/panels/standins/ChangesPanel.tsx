// Stands in for the changes panel inside the inspector.
import { EmptyState, Icon } from '@quor/ui';

export default function ChangesPanel({ diffs }: { diffs: readonly unknown[] }) {
  return (
    <div className="panel-standin" data-panel="changes">
      <EmptyState
        icon={<Icon name="inbox" size={26} />}
        title={diffs.length ? 'Изменения' : 'Изменений пока нет'}
        description="Правки, которые задача вносит в файлы, появятся здесь."
      />
    </div>
  );
}
