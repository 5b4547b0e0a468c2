// The terminal tab: an xterm.js view (its DOM renderer) over the workspace's daemon terminal.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { Button } from '@quor/ui';
import { createTerminalClient, type TerminalClient, type TerminalFailure } from '../../daemon/terminal';
import { TerminalSession, terminalStatusLine } from './terminalSession';
import { denyQuietly, shellRun, type ShellPlace } from './shellRun';
import { CommandConsole, type HeldCommand } from './commandConsole';

export const TERMINAL_SCROLLBACK = 1000;

function themeVar(name: string, fallback: string): string {
  if (typeof getComputedStyle !== 'function') return fallback;
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value === '' ? fallback : value;
}

export function createView(): Terminal {
  const mono = themeVar('--font-mono', '');
  return new Terminal({
    fontFamily: `${mono ? `${mono}, ` : ''}"JetBrains Mono", "Geist Mono", monospace`,
    fontSize: 12,
    lineHeight: 1.45,
    cursorBlink: true,
    scrollback: TERMINAL_SCROLLBACK,
    convertEol: false,
    theme: {
      background: themeVar('--bg-0', '#060709'),
      foreground: themeVar('--ink-0', '#F4F5F7'),
      cursor: '#A1A8B4',
      selectionBackground: themeVar('--selection', 'rgba(255, 255, 255, 0.18)'),
    },
  });
}

/** A fitted terminal view in the element; `refit` follows the element's size. */
function openView(element: HTMLElement): { term: Terminal; refit: () => void } {
  const term = createView();
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(element);
  const refit = () => {
    try {
      fit.fit();
    } catch {
      /* a hidden tab has no size yet */
    }
  };
  refit();
  return { term, refit };
}

export interface TerminalPanelProps {
  workspace: string | null;
  client?: TerminalClient;
  /** Where the command console runs its commands when the daemon has no terminals. */
  place?: ShellPlace;
}

type Mode = 'pty' | 'console';

const PTY_HINT = 'Терминал живёт в процессе демона и НЕ переживает его перезапуск.';
const CONSOLE_HINT = 'Консоль выполняет команды по одной и показывает вывод после завершения.';

/** The terminal tab: the daemon's terminal, or the command console when the daemon has none. */
export function TerminalPanel({ workspace, client, place }: TerminalPanelProps) {
  const [mode, setMode] = useState<Mode>('pty');
  const [notice, setNotice] = useState<string | null>(null);
  return (
    <div className="artifact-terminal" data-mode={mode}>
      <div className="artifact-terminal__modes" role="group" aria-label="Режим терминала">
        <button
          type="button"
          className="artifact-terminal__mode"
          aria-pressed={mode === 'pty'}
          title={PTY_HINT}
          onClick={() => setMode('pty')}
        >
          PTY
        </button>
        {place ? (
          <button
            type="button"
            className="artifact-terminal__mode"
            aria-pressed={mode === 'console'}
            title={CONSOLE_HINT}
            onClick={() => setMode('console')}
          >
            Консоль команд
          </button>
        ) : null}
      </div>
      {notice && mode === 'console' ? <div className="artifact-terminal__note">{notice}</div> : null}
      {mode === 'console' && place ? (
        <ConsolePanel place={place} />
      ) : (
        <PtyTerminal
          workspace={workspace}
          {...(client ? { client } : {})}
          {...(place
            ? {
                onFallback: (failure: TerminalFailure) => {
                  setNotice(
                    `Интерактивный PTY недоступен на текущем сервере (${failure.text}) — включена консоль команд.`,
                  );
                  setMode('console');
                },
              }
            : {})}
        />
      )}
    </div>
  );
}

function ConsolePanel({ place }: { place: ShellPlace }) {
  const host = useRef<HTMLDivElement>(null);
  const [held, setHeld] = useState<HeldCommand | null>(null);
  const consoleRef = useRef<CommandConsole | null>(null);
  const placeRef = useRef(place);
  placeRef.current = place;
  useEffect(() => {
    const element = host.current;
    if (!element) return undefined;
    const { term, refit } = openView(element);
    const controller = new AbortController();
    const shell = new CommandConsole({
      view: { write: (text) => term.write(text), reset: () => term.reset() },
      runner: () => shellRun(placeRef.current, controller.signal),
      onHeld: setHeld,
      deny: (approvalId) => denyQuietly(placeRef.current, approvalId),
    });
    consoleRef.current = shell;
    shell.open();
    const typed = term.onData((data) => shell.input(data));
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(refit);
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      typed.dispose();
      shell.close();
      controller.abort();
      term.dispose();
      consoleRef.current = null;
    };
  }, []);
  return (
    <>
      {held ? (
        <div className="artifact-terminal__confirm" role="group" aria-label="Подтверждение команды">
          <code>{held.command}</code>
          <Button size="sm" variant="primary" onClick={() => void consoleRef.current?.decide('approve')}>
            Разрешить
          </Button>
          <Button size="sm" variant="ghost" onClick={() => void consoleRef.current?.decide('deny')}>
            Отклонить
          </Button>
        </div>
      ) : null}
      <div ref={host} className="artifact-terminal__view" />
    </>
  );
}

interface PtyProps {
  workspace: string | null;
  client?: TerminalClient;
  onFallback?: (failure: TerminalFailure) => void;
}

function PtyTerminal({ workspace, client: given, onFallback }: PtyProps) {
  const fallbackRef = useRef(onFallback);
  fallbackRef.current = onFallback;
  const key = workspace ?? '';
  const client = useMemo(() => given ?? createTerminalClient(workspace), [given, workspace]);
  const host = useRef<HTMLDivElement>(null);
  const [session, setSession] = useState<TerminalSession | null>(null);
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    const element = host.current;
    if (!element) return undefined;
    const { term, refit } = openView(element);
    const s = new TerminalSession({
      client,
      workspace: key,
      ...(fallbackRef.current ? { onFallback: (failure: TerminalFailure) => fallbackRef.current?.(failure) } : {}),
      view: {
        reset: () => term.reset(),
        write: (text) => term.write(text),
        size: () => (term.cols > 0 && term.rows > 0 ? { cols: term.cols, rows: term.rows } : null),
      },
    });
    const typed = term.onData((data) => void s.input(data));
    const observer =
      typeof ResizeObserver === 'undefined'
        ? null
        : new ResizeObserver(() => {
            refit();
            s.viewResized();
          });
    observer?.observe(element);
    setSession(s);
    void s.start();
    return () => {
      observer?.disconnect();
      typed.dispose();
      s.dispose();
      term.dispose();
      setSession(null);
    };
  }, [client, key]);

  const state = useSyncExternalStore(
    (listener) => session?.subscribe(listener) ?? (() => undefined),
    () => session?.state ?? null,
  );
  const phase = state?.phase ?? 'idle';
  const ended = phase === 'killed' || phase === 'exited';

  return (
    <div className="artifact-terminal__pty" data-phase={phase}>
      <div className="artifact-terminal__bar">
        <span className="artifact-terminal__status" role="status">
          {state ? terminalStatusLine(state) : 'Терминал не запущен.'}
        </span>
        {phase === 'live' && state?.id ? (
          <Button size="sm" variant="ghost" onClick={() => setConfirming(true)}>
            Стоп
          </Button>
        ) : null}
        {phase === 'failed' || phase === 'idle' || ended ? (
          <Button size="sm" variant="secondary" onClick={() => void session?.retry()} disabled={!session}>
            Повторить запуск
          </Button>
        ) : null}
      </div>
      {confirming && state?.id ? (
        <div className="artifact-terminal__confirm" role="alertdialog" aria-label="Остановить терминал">
          <span>{`Остановить ${state.id}? Процесс будет завершён.`}</span>
          <Button
            size="sm"
            variant="danger"
            onClick={() => {
              setConfirming(false);
              void session?.stop();
            }}
          >
            Остановить
          </Button>
          <Button size="sm" variant="ghost" onClick={() => setConfirming(false)}>
            Отмена
          </Button>
        </div>
      ) : null}
      {state?.note ? <div className="artifact-terminal__note">{state.note}</div> : null}
      {state?.error ? (
        <div className="artifact-terminal__error" role="alert">
          {state.error}
        </div>
      ) : null}
      {ended ? <div className="artifact-terminal__hint">Вывод остаётся читаемым на экране.</div> : null}
      <div ref={host} className="artifact-terminal__view" />
    </div>
  );
}
