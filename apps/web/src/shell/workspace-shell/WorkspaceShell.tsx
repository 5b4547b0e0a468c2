// The workspace frame. Its rail, sidebar, header, inspector and panels mount here.
import { BrandMark, Button, EmptyState, Icon, IconButton } from '@quor/ui';
import { requestHelp } from '../shellEvents';

export function WorkspaceShell() {
  return (
    <div className="app-frame">
      <header className="quor-frame__top">
        <span className="quor-frame__brand">
          <BrandMark size={22} />
          <span>QuorBench</span>
        </span>
        <IconButton title="Справка" onClick={() => requestHelp()}>
          ?
        </IconButton>
      </header>
      <main className="quor-frame__main">
        <EmptyState
          icon={<Icon name="spark" size={28} />}
          title="Рабочее пространство"
          description="Здесь появятся проекты, диалог с агентом и результаты его работы."
          action={
            <Button variant="secondary" onClick={() => requestHelp()}>
              Открыть справку
            </Button>
          }
        />
      </main>
    </div>
  );
}
