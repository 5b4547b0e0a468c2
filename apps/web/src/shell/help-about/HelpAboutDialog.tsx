// Help and about: the product, its version and where to go next.
import { Badge, Button, Dialog, Kbd } from '@quor/ui';
import { requestOnboardingReplay } from '../shellEvents';

export const APP_VERSION = '0.10.2';

export default function HelpAboutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog open={open} onClose={onClose} title="Справка" width={520}>
      <div className="quor-help">
        <div className="quor-help__product">
          <img src="/plenara-logo.svg" width={40} height={40} alt="" />
          <div>
            <div className="quor-help__name">QuorBench</div>
            <div className="quor-help__tagline">Harness для ИИ-агента</div>
          </div>
          <Badge variant="accent">{`v${APP_VERSION}`}</Badge>
        </div>
        <p className="quor-help__text">
          Закрыть это окно можно клавишей <Kbd>Esc</Kbd>. Знакомство с рабочим пространством можно пройти заново в любой момент.
        </p>
        <div className="quor-dialog-actions">
          <Button variant="ghost" onClick={onClose}>
            Закрыть справку
          </Button>
          <Button variant="primary" onClick={() => requestOnboardingReplay()}>
            Пройти знакомство
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
