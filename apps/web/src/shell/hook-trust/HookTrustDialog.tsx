// The question before a workspace's hook file may run: its commands as they stand in the file, and two
// answers. Nothing from the file runs until the owner trusts it; a changed file is asked about again.
import { useSyncExternalStore } from 'react';
import { Button, Dialog, installStyle } from '@quor/ui';
import type { HookTrustDesk, HookTrustRequest } from '../../engine/run/hookTrust';

installStyle(
  'HookTrustDialog:STYLES',
  `@layer legacy {
  .quor-hook-trust p { margin: 0 0 10px; }
  .quor-hook-trust__list { margin: 0 0 12px; padding: 0; list-style: none; max-height: 260px; overflow: auto; }
  .quor-hook-trust__item { margin: 0 0 6px; }
  .quor-hook-trust__event { font-size: 12px; color: var(--ink-2); }
  .quor-hook-trust__command { display: block; padding: 6px 8px; border-radius: var(--r-md); background: var(--fill-1); font-family: var(--font-mono, monospace); font-size: 12px; white-space: pre-wrap; word-break: break-all; }
  .quor-hook-trust__actions { display: flex; justify-content: flex-end; gap: 8px; }
}`,
);

export function hookTrustLead(request: HookTrustRequest): string {
  return request.changed
    ? `Файл хуков ${request.path} в папке ${request.workspace} изменился с тех пор, как вы ему доверились. Проверьте команды заново: пока вы не разрешите, ни одна из них не запустится.`
    : `Файл ${request.path} в папке ${request.workspace} задаёт команды, которые приложение запускает перед каждым ходом агента и вокруг вызовов инструментов. Разрешайте их, только если доверяете этой папке.`;
}

export function HookTrustPrompt({
  request,
  onDecide,
}: {
  request: HookTrustRequest | null;
  onDecide: (trusted: boolean) => void;
}) {
  return (
    <Dialog open={request !== null} onClose={() => onDecide(false)} title="Запускать хуки этой папки?" width={520}>
      {request && (
        <div className="quor-hook-trust" data-changed={request.changed ? 'true' : 'false'}>
          <p>{hookTrustLead(request)}</p>
          <ul className="quor-hook-trust__list">
            {request.hooks.map((hook, i) => (
              <li className="quor-hook-trust__item" key={i}>
                <span className="quor-hook-trust__event">
                  {hook.event}
                  {hook.matcher ? ` · ${hook.matcher}` : ''}
                </span>
                <code className="quor-hook-trust__command">{hook.command}</code>
              </li>
            ))}
          </ul>
          <div className="quor-hook-trust__actions">
            <Button variant="ghost" onClick={() => onDecide(false)} data-autofocus="">
              Не запускать
            </Button>
            <Button variant="primary" onClick={() => onDecide(true)}>
              Доверять и запускать
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

/** The prompt bound to a trust desk: it shows the first waiting request. */
export function HookTrustDialog({ desk }: { desk: HookTrustDesk }) {
  const request = useSyncExternalStore(desk.subscribe, desk.current, desk.current);
  return <HookTrustPrompt request={request} onDecide={(trusted) => desk.decide(trusted)} />;
}
