// Pieces every extensions tab shares: kind labels, the shown text of a failure, outcomes per item with
// their timers, and a load scope whose late answers are dropped once the tab closes.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Button, useArmedConfirm } from '@quor/ui';
import type { ExtensionKind } from '../../../daemon/extensionClients';
import { DaemonUnreachableError } from '../../../daemon/transport';
import { errorMessage, isObject } from '../../../values';
import { recordAppLog } from '../../services/appLog';
import { workspaceRefusalText } from '../../../daemon/interface';

export const KIND_LABELS: Record<ExtensionKind, string> = { skill: 'Навык', mcp: 'MCP', plugin: 'Плагин' };
export const KIND_FILTERS: readonly { value: 'all' | ExtensionKind; label: string }[] = [
  { value: 'all', label: 'Все' },
  { value: 'skill', label: 'Навыки' },
  { value: 'mcp', label: 'MCP' },
  { value: 'plugin', label: 'Плагины' },
];
export const INSTALLED_UNKNOWN_NOTE = 'Список установленного недоступен — статусы не подставляются.';
export const SUCCESS_OUTCOME_MS = 5000;

export const isUnreachable = (error: unknown): boolean =>
  error instanceof DaemonUnreachableError || (error instanceof Error && error.name === 'DaemonUnreachableError');

/** The shown text of a failed daemon call: the daemon's own message, or the fallback when it has none. */
export function failureText(error: unknown, fallback: string): string {
  const code = isObject(error) && typeof error['code'] === 'string' ? error['code'] : '';
  const refusal = workspaceRefusalText(code);
  if (refusal) {
    recordAppLog('daemon', `${code}: ${errorMessage(error)}`);
    return refusal;
  }
  return errorMessage(error) || fallback;
}

/** Aborts the tab's loads when it closes; `alive()` is false for answers that arrive after that. */
export function useLoadScope(): { signal: () => AbortSignal; alive: () => boolean } {
  const controller = useRef<AbortController | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      controller.current?.abort();
    };
  }, []);
  return useMemo(
    () => ({
      signal: () => {
        controller.current?.abort();
        controller.current = new AbortController();
        return controller.current.signal;
      },
      alive: () => mounted.current,
    }),
    [],
  );
}

export interface Outcome {
  tone: 'success' | 'error';
  text: string;
  retry?: () => void;
}

/** One outcome per item id: successes fade after 5 s, errors stay until hidden. */
export function useOutcomes() {
  const [outcomes, setOutcomes] = useState<Record<string, Outcome>>({});
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const t of all.values()) clearTimeout(t);
      all.clear();
    };
  }, []);
  const clear = useCallback((id: string) => {
    const t = timers.current.get(id);
    if (t) clearTimeout(t);
    timers.current.delete(id);
    setOutcomes((all) => {
      if (!(id in all)) return all;
      const next = { ...all };
      delete next[id];
      return next;
    });
  }, []);
  const set = useCallback(
    (id: string, outcome: Outcome) => {
      clear(id);
      setOutcomes((all) => ({ ...all, [id]: outcome }));
      if (outcome.tone === 'success')
        timers.current.set(
          id,
          setTimeout(() => clear(id), SUCCESS_OUTCOME_MS),
        );
    },
    [clear],
  );
  return { outcomes, set, clear };
}

export function OutcomeLine({ outcome, onHide }: { outcome: Outcome | undefined; onHide: () => void }) {
  if (!outcome) return null;
  return (
    <div
      className={`quor-ext-outcome quor-ext-outcome--${outcome.tone}`}
      role={outcome.tone === 'error' ? 'alert' : 'status'}
    >
      <span>{outcome.text}</span>
      {outcome.tone === 'error' ? (
        <span className="quor-ext-outcome__actions">
          {outcome.retry ? (
            <Button size="sm" variant="ghost" onClick={outcome.retry}>
              Повторить
            </Button>
          ) : null}
          <Button size="sm" variant="ghost" onClick={onHide}>
            Скрыть
          </Button>
        </span>
      ) : null}
    </div>
  );
}

/** One action at a time in a tab, each failure shown on its row; clicks while one runs are ignored. */
export function useRowActions(scope: { alive: () => boolean }) {
  const [busy, setBusy] = useState<{ id: string; label: string } | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const acting = useRef(false);
  const act = async (id: string, label: string, run: () => Promise<void>, fallback: string) => {
    if (acting.current) return;
    acting.current = true;
    setBusy({ id, label });
    setRowErrors((all) => ({ ...all, [id]: '' }));
    try {
      await run();
    } catch (error) {
      if (scope.alive()) setRowErrors((all) => ({ ...all, [id]: failureText(error, fallback) }));
    } finally {
      acting.current = false;
      if (scope.alive()) setBusy(null);
    }
  };
  return { busy, rowErrors, act };
}

export function Changelog({ version, text }: { version: string; text: string | undefined }) {
  if (!text) return null;
  return (
    <details className="quor-ext-changelog">
      <summary>{`Что нового в v${version}`}</summary>
      <p>{text}</p>
    </details>
  );
}

/** "Удалить" that takes two clicks: the first arms it for 5 s. */
export function RemoveButton({
  name,
  busy,
  disabled,
  onRemove,
}: {
  name: string;
  busy: boolean;
  disabled: boolean;
  onRemove: () => void;
}) {
  const confirm = useArmedConfirm();
  return (
    <Button
      size="sm"
      variant={confirm.armed ? 'danger' : 'ghost'}
      disabled={disabled}
      loading={busy}
      aria-label={confirm.armed ? `Подтвердить удаление ${name}` : `Удалить ${name}`}
      title={confirm.armed ? `Нажмите ещё раз, чтобы удалить ${name}` : `Удалить ${name}`}
      onClick={() => confirm.press(onRemove)}
    >
      {busy ? 'Удаление…' : confirm.armed ? 'Точно удалить' : 'Удалить'}
    </Button>
  );
}

/** The count of a list bar: loading, unavailable, or "{shown} из {total}". */
export function countText(loading: boolean, failed: boolean, failedText: string, shown: number, total: number): string {
  if (loading) return 'Загрузка…';
  if (failed) return failedText;
  return `${shown} из ${total}`;
}
