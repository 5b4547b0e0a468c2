// The first-run tour above the workspace; its steps come with the tour itself.
import { Button, Dialog } from '@quor/ui';

export default function Onboarding({ onDone }: { onDone: () => void }) {
  return (
    <Dialog open onClose={onDone} title="Добро пожаловать в QuorBench" width={520}>
      <p className="quor-tour__text">
        Откройте папку проекта, опишите задачу в чате — агент составит план, прочитает и изменит файлы и попросит подтверждения
        перед рискованными шагами.
      </p>
      <div className="quor-dialog-actions">
        <Button variant="primary" onClick={onDone} data-autofocus="">
          Начать работу
        </Button>
      </div>
    </Dialog>
  );
}
