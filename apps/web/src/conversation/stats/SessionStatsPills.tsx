// Two pills under the composer: the session (turns, steps, work time) and the tokens (total and cache share),
// each opening a small dialog with the details. With the daemon's journal the session numbers are recounted
// over the whole journal, so the loaded window and compaction do not change them.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import {
  EMPTY_SESSION_METRICS,
  EMPTY_TOKEN_USAGE,
  NO_DATA,
  cacheRows,
  formatMetricDuration,
  sessionStatsRows,
  sessionSummary,
  tokenLabel,
  tokenTotal,
  type SessionMetrics,
  type StatsRow,
  type TokenUsage,
} from '../../engine/run/metrics';
import type { WireStatistics } from '../../shell/app-state/slots';
import { readSessionEvents } from '../../daemon/sessionEvents';
import { journalStats, type JournalStats } from './journalStats';
import './stats.css';

export const DIALOG_MAX_WIDTH = 360;
export const DIALOG_MIN_HEIGHT = 160;
export const VIEWPORT_MARGIN = 12;
export const PILL_GAP = 8;

export interface Placement {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
}

/**
 * Where a pill's dialog goes: below the pill when there is more room below and it does not fit above,
 * else above; kept inside the viewport and left-aligned with the pill.
 */
export function placeStatsDialog(
  pill: { left: number; top: number; bottom: number },
  viewport: { width: number; height: number },
  height: number,
): Placement {
  const width = Math.max(0, Math.min(DIALOG_MAX_WIDTH, viewport.width - 2 * VIEWPORT_MARGIN));
  const left = Math.max(VIEWPORT_MARGIN, Math.min(pill.left, viewport.width - VIEWPORT_MARGIN - width));
  const above = pill.top - PILL_GAP - VIEWPORT_MARGIN;
  const below = viewport.height - pill.bottom - PILL_GAP - VIEWPORT_MARGIN;
  const goBelow = below > above && height > above;
  const maxHeight = Math.max(DIALOG_MIN_HEIGHT, goBelow ? below : above);
  const shown = Math.min(height, maxHeight);
  const top = goBelow ? pill.bottom + PILL_GAP : Math.max(VIEWPORT_MARGIN, pill.top - PILL_GAP - shown);
  return { left, top, width, maxHeight };
}

const SOURCE_TEXT = { 'whole-log': 'весь журнал сессии', 'loaded-window': 'загруженное окно' } as const;
const SOURCE_TITLE = {
  'whole-log': 'Числа по всему журналу сессии: подгрузка старых ходов и компакция их не меняют.',
  'loaded-window': 'Числа только по загруженному окну: ходы и шаги, не загруженные в окно, не посчитаны.',
} as const;

/** The session pill's text: the metrics' summary with the journal's turns and steps, and where they come from. */
export function sessionPillText(metrics: SessionMetrics, stats: JournalStats | null): string {
  const m = stats ? { ...metrics, turns: stats.turns, steps: stats.steps } : metrics;
  return `${sessionSummary(m)} · данные: ${SOURCE_TEXT[stats?.scope ?? 'loaded-window']}`;
}

const duration = (ms: number | null) => (ms === null ? NO_DATA : formatMetricDuration(ms));

/** The session dialog's rows after the source row. */
export function sessionDialogRows(
  metrics: SessionMetrics,
  stats: JournalStats | null,
  wire: WireStatistics | null,
): StatsRow[] {
  const rows: StatsRow[] = stats
    ? [
        { label: 'Ходов', value: String(stats.turns) },
        { label: 'Шагов', value: String(stats.steps) },
        { label: 'Вызовов инструментов', value: String(stats.toolCalls) },
        { label: 'Время LLM', value: duration(stats.llmMs) },
        { label: 'Время инструментов', value: duration(stats.toolMs) },
        {
          label: 'Время до первого токена',
          value: duration(stats.firstTokenMs),
          hint: 'Σ по шагам, где журнал записал первый непустой чанк ответа',
        },
        {
          label: 'Время генерации',
          value: duration(stats.decodeMs),
          hint: 'Σ (готовое сообщение − первый чанк) по шагам, где записаны оба момента',
        },
        // The rate and the auto-approvals come from the loaded metrics: the journal does not count them.
        ...sessionStatsRows(metrics).filter(
          (r) => r.label === 'Токенов в секунду (TPS)' || r.label === 'Авто-одобрено',
        ),
      ]
    : sessionStatsRows(metrics);
  if (wire) {
    const responses = wire.wire === 'responses';
    rows.push({
      label: 'Протокол',
      value: `${responses ? 'Responses' : 'Chat'}${wire.ttftMs !== null ? ` · TTFT ${Math.round(wire.ttftMs)} мс` : ''}`,
      hint: responses ? 'Протокол Responses API (/responses)' : 'Протокол Chat Completions API (/chat/completions)',
    });
  }
  return rows;
}

/** The whole-journal statistics of the session, read when an answer exists and again after every turn. */
export function useJournalStats(sessionId: string | null, refreshKey: unknown, enabled: boolean): JournalStats | null {
  const [stats, setStats] = useState<JournalStats | null>(null);
  const shownFor = useRef<string | null>(null);
  useEffect(() => {
    if (shownFor.current !== sessionId) setStats(null);
    shownFor.current = sessionId;
    if (!sessionId || !enabled) return undefined;
    let alive = true;
    readSessionEvents(sessionId)
      .then((events) => alive && setStats(journalStats(events)))
      // A failed or unreadable journal leaves the loaded window's numbers.
      .catch(() => alive && setStats(null));
    return () => {
      alive = false;
    };
  }, [sessionId, refreshKey, enabled]);
  return stats;
}

// ---- the view

const readMetrics = (v: unknown): SessionMetrics =>
  v && typeof v === 'object' && typeof (v as SessionMetrics).turns === 'number'
    ? (v as SessionMetrics)
    : EMPTY_SESSION_METRICS;
const readUsage = (v: unknown): TokenUsage =>
  v && typeof v === 'object' && typeof (v as TokenUsage).inputTokens === 'number'
    ? (v as TokenUsage)
    : EMPTY_TOKEN_USAGE;

export interface SessionStatsPillsProps {
  metrics: unknown;
  usage: unknown;
  stats: JournalStats | null;
  wireTelemetry: WireStatistics | null;
}

type Which = 'session' | 'tokens';

export function SessionStatsPills({
  metrics: rawMetrics,
  usage: rawUsage,
  stats,
  wireTelemetry,
}: SessionStatsPillsProps) {
  const metrics = readMetrics(rawMetrics);
  const usage = readUsage(rawUsage);
  const [open, setOpen] = useState<Which | null>(null);
  const pills = { session: useRef<HTMLButtonElement>(null), tokens: useRef<HTMLButtonElement>(null) };

  const sessionText = sessionPillText(metrics, stats);
  const tokens = tokenLabel(usage);
  const cut = tokens.indexOf(' · ');
  const [total, cache] = cut < 0 ? [tokens, ''] : [tokens.slice(0, cut), tokens.slice(cut)];
  const scope = stats?.scope ?? 'loaded-window';

  const pill = (which: Which, label: string, children: ReactNode) => (
    <button
      ref={pills[which]}
      type="button"
      className="stats-pill"
      aria-label={label}
      aria-haspopup="dialog"
      aria-expanded={open === which}
      data-pill={which}
      onClick={() => setOpen((was) => (was === which ? null : which))}
      onKeyDown={(event) => {
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          event.preventDefault();
          setOpen(which);
        }
      }}
    >
      {children}
    </button>
  );

  return (
    <div className="stats-pills">
      {pill('session', sessionText, sessionText)}
      {pill(
        'tokens',
        tokens,
        <>
          {total}
          {cache ? <span className="stats-pill__muted">{cache}</span> : null}
        </>,
      )}
      {open ? (
        <StatsDialog
          title={open === 'session' ? 'Статистика сессии' : 'Использование токенов'}
          anchor={pills[open]}
          onClose={(refocus) => {
            const anchor = pills[open].current;
            setOpen(null);
            if (refocus) anchor?.focus();
          }}
        >
          {open === 'session' ? (
            <Rows
              rows={[
                { label: 'Источник чисел', value: SOURCE_TEXT[scope], hint: SOURCE_TITLE[scope] },
                ...sessionDialogRows(metrics, stats, wireTelemetry),
              ]}
            />
          ) : (
            <Rows rows={[{ label: 'Всего', value: tokenTotal(usage) }, ...cacheRows(usage)]} />
          )}
        </StatsDialog>
      ) : null}
    </div>
  );
}

function Rows({ rows }: { rows: StatsRow[] }) {
  return (
    <dl className="stats-dialog__rows">
      {rows.map((row) => (
        <div key={row.label} className="stats-dialog__row" {...(row.hint ? { title: row.hint } : {})}>
          <dt>{row.label}</dt>
          <dd>{row.value}</dd>
          {row.hint ? <dd className="stats-dialog__hint">{row.hint}</dd> : null}
        </div>
      ))}
    </dl>
  );
}

function StatsDialog({
  title,
  anchor,
  onClose,
  children,
}: {
  title: string;
  anchor: React.RefObject<HTMLElement>;
  onClose: (refocus: boolean) => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<Placement | null>(null);
  useLayoutEffect(() => {
    const pill = anchor.current;
    const dialog = ref.current;
    if (!pill || !dialog) return;
    const rect = pill.getBoundingClientRect();
    setPlace(placeStatsDialog(rect, { width: window.innerWidth, height: window.innerHeight }, dialog.scrollHeight));
    dialog.focus();
  }, [anchor, title]);
  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (ref.current?.contains(target) || anchor.current?.contains(target)) return;
      onClose(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      onClose(true);
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [anchor, onClose]);
  return createPortal(
    <div
      ref={ref}
      className="stats-dialog"
      role="dialog"
      aria-label={title}
      tabIndex={-1}
      style={
        place
          ? { left: place.left, top: place.top, width: place.width, maxHeight: place.maxHeight }
          : { visibility: 'hidden' }
      }
    >
      <div className="stats-dialog__title">{title}</div>
      {children}
    </div>,
    document.body,
  );
}
