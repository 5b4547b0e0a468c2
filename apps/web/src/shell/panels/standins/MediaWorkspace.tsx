// Stands in for the media workspace; it takes the same inputs as the real one.
import { EmptyState, Icon } from '@quor/ui';

export interface MediaWorkspaceProps {
  workspaceId: string | null;
  railHost: HTMLElement | null;
  railCompact: boolean;
  onExpandRail: () => void;
  headerHost: HTMLElement | null;
}

export default function MediaWorkspace({ workspaceId }: MediaWorkspaceProps) {
  return (
    <div className="panel-standin" data-panel="media" data-workspace={workspaceId ?? ''}>
      <EmptyState icon={<Icon name="spark" size={28} />} title="Медиастудия" description="Запрос, модель и результат — один тред фото и видео." />
    </div>
  );
}
