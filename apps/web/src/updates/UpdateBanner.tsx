// The floating update banner: the checker's result, one install button per suitable file, the install
// flow's steps and commands, and the restart once a new version is in place.
import { Button, classNames } from '@quor/ui';
import './bannerStyle';
import {
  availableDecision,
  candidatesLine,
  downloadFailureText,
  installButtonName,
  installButtonText,
  messageWithoutNotes,
} from '../shell/help-about/updateText';
import { CHECKING_TEXT, useUpdateChecker, type UpdateCheckerState } from './checker';
import { formatReleaseDate, type ManifestArchive } from './manifest';

const BUSY_STEPS = ['downloading', 'verifying', 'awaiting-elevation', 'installing', 'installed', 'manual'];

export function isUpdateBannerVisible(state: UpdateCheckerState): boolean {
  return (
    state.install.step !== 'idle' ||
    (state.phase === 'available' && !state.dismissed) ||
    (state.manualCheck && state.phase !== 'idle')
  );
}

function headlineOf(state: UpdateCheckerState): string {
  if (state.phase === 'idle') return '';
  if (state.phase === 'checking') return CHECKING_TEXT;
  return state.message.split('\n')[0] ?? '';
}

function bodyOf(state: UpdateCheckerState, headline: string): string | null {
  const message = messageWithoutNotes(state);
  if (message === '' || message === headline) return null;
  if (message.startsWith(`${headline}\n`)) return message.slice(headline.length + 1).trim() || null;
  return message;
}

function installLineOf(state: UpdateCheckerState, headline: string): string | null {
  const install = state.install;
  if (install.step === 'idle') return null;
  let text = install.message;
  // The manual download step ends with the file's address, which the link below already carries.
  if (install.step === 'manual' && install.code === 'download') text = text.replace(/\nhttps?:\/\/\S+$/, '');
  if (text === '' || text === state.message || text === headline) return null;
  return install.step === 'failed' ? downloadFailureText(text, install.fileName) : text;
}

// A command the owner runs by hand, shown whole so it can be copied.
function CommandLine({ command, testId }: { command: string | null | undefined; testId: string }) {
  return command ? (
    <pre className="update-banner-command" data-testid={testId}>
      {command}
    </pre>
  ) : null;
}

function PathLine({ path }: { path: string }) {
  return (
    <p className="update-banner-body">
      Файл: <code className="update-banner-path-code">{path}</code>
    </p>
  );
}

export interface UpdateBannerProps {
  state: UpdateCheckerState;
  onDismiss: () => void;
  onClear: () => void;
  onCheck: () => void;
  onInstall: (kind: string) => void;
  onRestart: () => void;
}

export function UpdateBannerView({ state, onDismiss, onClear, onCheck, onInstall, onRestart }: UpdateBannerProps) {
  if (!isUpdateBannerVisible(state)) return null;
  const { install } = state;
  const decision = state.phase === 'available' ? availableDecision(state) : null;
  const available = state.decision?.status === 'available' ? state.decision : null;
  const idle = install.step === 'idle';
  const headline = headlineOf(state);
  const body = bodyOf(state, headline);
  const installLine = installLineOf(state, headline);
  const notes = decision ? (decision.manifest.notes ?? '').trim() : '';
  const dismissAction =
    state.phase === 'available' && !state.dismissed && idle
      ? onDismiss
      : (state.manualCheck && (state.phase === 'current' || state.phase === 'unavailable') && idle) ||
          install.step === 'failed'
        ? onClear
        : null;
  const target = available?.target ?? null;
  const candidates: ManifestArchive[] = available?.candidates ?? [];
  const linkTarget = available ? (candidates.find((c) => c.name === install.fileName) ?? target) : null;
  const manualBlock =
    install.step === 'manual' &&
    (install.manualCommand !== null || (install.method === 'download' && linkTarget !== null));
  const failedCommand = install.manualCommand ?? install.command;

  let choices: JSX.Element | null = null;
  if (available && state.phase === 'available' && install.step !== 'manual' && !BUSY_STEPS.includes(install.step)) {
    if (!target) {
      choices = available.manifest.hasInventory ? null : (
        <p className="update-banner-hint">
          В манифесте нет списка файлов, поэтому нет файла для вашей системы — скачайте вручную со страницы загрузок.
        </p>
      );
    } else {
      choices = (
        <>
          <div className="update-banner-actions">
            {candidates.map((c) => {
              const name = candidates.length === 1 ? 'Скачать и установить' : installButtonName(c);
              return (
                <Button
                  key={c.url}
                  size="sm"
                  variant={c.kind === target.kind && c.url === target.url ? 'primary' : 'secondary'}
                  className={classNames(
                    'update-banner-button',
                    c.kind === target.kind && c.url === target.url && 'update-banner-button--primary',
                  )}
                  aria-label={name}
                  title={name}
                  onClick={() => onInstall(c.kind)}
                >
                  {installButtonText(candidates, c)}
                </Button>
              );
            })}
          </div>
          <p className="update-banner-meta">{candidatesLine(candidates)}</p>
        </>
      );
    }
  }

  return (
    <div
      className="update-banner"
      data-testid="update-banner"
      role={install.step === 'failed' ? 'alert' : 'status'}
      aria-live="polite"
      data-phase={state.phase}
      data-step={install.step}
      data-version={available?.manifest.version}
      data-date={available ? (formatReleaseDate(available.manifest.pubDate) ?? undefined) : undefined}
    >
      <div className="update-banner-head">
        <span className="update-banner-headline">{headline}</span>
        {dismissAction ? (
          <Button
            size="sm"
            variant="ghost"
            className="update-banner-button update-banner-dismiss"
            onClick={dismissAction}
          >
            Скрыть
          </Button>
        ) : null}
      </div>
      {body ? <p className="update-banner-body">{body}</p> : null}
      {installLine ? <p className="update-banner-body update-banner-install">{installLine}</p> : null}
      {notes ? <p className="update-banner-notes">{notes}</p> : null}
      {choices}
      {install.step === 'awaiting-elevation' && (install.command || install.filePath) ? (
        <div className="update-banner-command-block">
          <CommandLine command={install.command} testId="update-banner-command" />
          {install.filePath ? <PathLine path={install.filePath} /> : null}
        </div>
      ) : null}
      {manualBlock ? (
        <div className="update-banner-command-block">
          <CommandLine command={install.manualCommand} testId="update-banner-manual-command" />
          {linkTarget ? (
            <a className="update-banner-link" href={linkTarget.url} target="_blank" rel="noreferrer">
              {`Скачать ${linkTarget.name}`}
            </a>
          ) : null}
        </div>
      ) : null}
      {install.step === 'failed' && (install.filePath || failedCommand) ? (
        <div className="update-banner-command-block">
          {install.filePath ? <PathLine path={install.filePath} /> : null}
          <CommandLine command={failedCommand} testId="update-banner-failed-command" />
        </div>
      ) : null}
      {install.canRestart ? (
        <div className="update-banner-actions">
          <Button
            size="sm"
            variant="primary"
            className="update-banner-button update-banner-button--primary update-banner-restart"
            aria-label="Перезапустить"
            title="Перезапустить"
            onClick={onRestart}
          >
            Рестарт
          </Button>
        </div>
      ) : null}
      {state.manualCheck && state.phase === 'unavailable' && idle ? (
        <div className="update-banner-actions">
          <Button
            size="sm"
            className="update-banner-button"
            aria-label="Проверить обновления"
            title="Проверить обновления"
            onClick={onCheck}
          >
            Проверить
          </Button>
        </div>
      ) : null}
    </div>
  );
}

/** Mounted once at the root, in the workspace and in the companion layout. */
export function UpdateBanner() {
  const updates = useUpdateChecker();
  return (
    <UpdateBannerView
      state={updates.state}
      onDismiss={updates.dismiss}
      onClear={updates.clear}
      onCheck={updates.checkNow}
      onInstall={updates.install}
      onRestart={updates.restart}
    />
  );
}
