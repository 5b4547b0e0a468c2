// Stands in for the timeline panel of the session view.
import { EmptyState, Icon } from '@quor/ui';

export default function TimelinePanel() {
  return (
    <div className="panel-standin" data-panel="timeline">
      <EmptyState icon={<Icon name="catalog" size={28} />} title="Хронология" description="Шагов выполнения пока нет." />
    </div>
  );
}
