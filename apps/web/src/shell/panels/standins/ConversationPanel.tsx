// Stands in for the conversation panel of the session view until that view plugs in here.
import { EmptyState, Icon } from '@quor/ui';
import { TaskControlsBar } from '../../model-picker/TaskControlsBar';

export default function ConversationPanel() {
  return (
    <div className="panel-standin" data-panel="conversation">
      <TaskControlsBar />
      <EmptyState
        icon={<Icon name="spark" size={28} />}
        title="Диалог с агентом"
        description="Опишите задачу — агент составит план, прочитает и изменит файлы проекта и попросит подтверждения перед рискованными шагами."
      />
    </div>
  );
}
