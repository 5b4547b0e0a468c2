// The terminal tab: an xterm.js view (its DOM renderer) over the workspace's daemon terminal.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { Button } from '@quor/ui';
import { createTerminalClient, type TerminalClient } from '../../daemon/terminal';
import { TerminalSession, terminalStatusLine } from './terminalSession';
import type { ShellPlace } from './shellRun';

export const TERMINAL_SCROLLBACK = 1000;

function themeVar(name: string, fallback: string): string {
  if (typeof getComputedStyle !== 'function') return fallback;
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value === '' ? fallback : value;
}

function createView(): Terminal {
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

export interface TerminalPanelProps {
  workspace: string | null;
  client?: TerminalClient;
  /** Where the command console runs its commands when the daemon has no terminals. */
  place?: ShellPlace;
}

export function TerminalPanel({ workspace, client: given }: TerminalPanelProps) {
  const key = workspace ?? '';
  const client = useMemo(() => given ?? createTerminalClient(workspace), [given, workspace]);
  const host = useRef<HTMLDivElement>(null);
  const [session, setSession] = useState<TerminalSession | null>(null);
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    const element = host.current;
    if (!element) return undefined;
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
    const s = new TerminalSession({
      client,
      workspace: key,
      view: {
        reset: () => term.reset(),
        write: (text) => term.write(text),
        size: () => (term.cols > 0 && term.rows > 0 ? { cols: term.cols, rows: term.rows } : null),
      },
    });
    const typed = term.onData((data) => void s.input(data));
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => {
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
    <div className="artifact-terminal" data-phase={phase}>
      <div className="artifact-terminal__bar">
        <span className="artifact-terminal__mode" title="Терминал живёт в процессе демона и НЕ переживает его перезапуск.">
          PTY
        </span>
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
