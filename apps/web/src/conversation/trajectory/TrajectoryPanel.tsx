// The session's timeline: every step as a row (time since the first step, kind, object, a waterfall bar,
// duration and tokens) in three views, with a filter, a search, a window over long timelines, the timing
// lanes, a summary of the task and an export of the whole timeline. It reads the journal and writes nothing.
import { useContext, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { EmptyState, Icon, Kbd, classNames } from '@quor/ui';
import { JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import { rovingIndex } from '../../shell/inspector/inspectorTabs';
import { phaseLabel } from '../../shell/inspector/labels';
import type { TrajectoryStep } from '../../sessions/transcript';
import { formatMetricDuration } from '../../engine/run/metrics';
import {
  TRAJ_MAX_INDENT_DEPTH,
  TRAJ_WINDOW_SIZE,
  downloadText,
  exportMenuArrowIndex,
  stepDepths,
  timelineFileName,
  timelineJson,
  timelineMarkdown,
  trajectoryIndent,
} from './timeline';
import {
  callIndex,
  dotTone,
  filterSteps,
  isAwaitingCall,
  isEditTool,
  kindLabel,
  sinceFirstLabel,
  spanDurationLabel,
  stepMatches,
  stepName,
  stepObject,
  stepPreview,
  stepTokens,
  summaryCells,
  timingLanes,
  tokensTitle,
  waterfallBar,
  type TrajectoryFilter,
  type TrajectoryView,
} from './rows';
import '../shared.css';
import './trajectory.css';
import { errorText } from '../../values';

const VIEWS: { key: TrajectoryView; label: string }[] = [
  { key: 'dots', label: 'Лента' },
  { key: 'tree', label: 'Дерево' },
  { key: 'balls', label: 'Шаги' },
];

// The "/" key leaves these alone: the user is typing there.
const TYPING_TARGETS =
  'input, textarea, select, [contenteditable=""], [contenteditable="true"], .xterm, .cm-editor, .monaco-editor';

function isTypingTarget(element: Element | null): boolean {
  return !!element && (element.closest(TYPING_TARGETS) !== null || (element as HTMLElement).isContentEditable === true);
}

const arrayOf = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object') : [];

export function TrajectoryPanel({ initialView = 'dots' }: { initialView?: TrajectoryView }) {
  const journal = useContext(JournalContext);
  const settings = useContext(SettingsContext);
  const steps = useMemo(() => journal?.trajectory ?? [], [journal?.trajectory]);
  const sessionId = settings?.currentSessionId ?? null;
  const title = settings?.sessions.find((s) => s.id === sessionId)?.title ?? '';

  const [view, setView] = useState<TrajectoryView>(initialView);
  const [filter, setFilter] = useState<TrajectoryFilter>('all');
  const [query, setQuery] = useState('');
  const [shownCount, setShownCount] = useState(TRAJ_WINDOW_SIZE);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [exportError, setExportError] = useState<string | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const tabRefs = useRef(new Map<string, HTMLButtonElement>());

  useEffect(() => setShownCount(TRAJ_WINDOW_SIZE), [sessionId, filter, query]);

  // "/" focuses the search while the panel is on screen, unless the user is typing somewhere.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== '/' || event.metaKey || event.ctrlKey || event.altKey) return;
      const root = rootRef.current;
      if (!root || root.closest('[hidden], [aria-hidden="true"]') !== null) return;
      if (isTypingTarget(document.activeElement)) return;
      event.preventDefault();
      searchRef.current?.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const pending = useMemo(
    () => [...arrayOf(journal?.pendingApprovals), ...arrayOf(journal?.pendingQuestions)],
    [journal?.pendingApprovals, journal?.pendingQuestions],
  );
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (pending.length === 0) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [pending.length]);

  const index = useMemo(() => callIndex(steps), [steps]);
  const depths = useMemo(() => stepDepths(steps), [steps]);
  const counts = useMemo(
    () => ({
      all: steps.length,
      messages: steps.filter((s) => s.kind === 'message').length,
      calls: steps.filter((s) => s.kind !== 'message').length,
    }),
    [steps],
  );
  const matching = useMemo(
    () => filterSteps(steps, filter).filter((s) => stepMatches(s, query)),
    [steps, filter, query],
  );
  const hidden = Math.max(0, matching.length - shownCount);
  const shown = hidden > 0 ? matching.slice(hidden) : matching;
  const first = steps[0]?.ts ?? 0;
  const span = steps.length > 0 ? steps[steps.length - 1]!.ts - first : 0;
  const lanes = view !== 'balls' ? timingLanes(steps, index) : null;
  const cells = summaryCells({
    steps,
    metrics: (journal?.sessionMetrics as { llmMs: number | null; toolMs: number | null } | null) ?? null,
    usage:
      (journal?.tokenUsage as {
        inputTokens: number;
        outputTokens: number;
        usageReports: number;
        cacheHitPercent: number | null;
      } | null) ?? null,
    pending: pending as { askedAt?: number }[],
    now,
  });

  const onTabKey = (event: ReactKeyboardEvent) => {
    const at = VIEWS.findIndex((v) => v.key === view);
    const next = rovingIndex(event.key, at, VIEWS.length);
    if (next === null) return;
    event.preventDefault();
    const key = VIEWS[next]!.key;
    setView(key);
    tabRefs.current.get(key)?.focus();
  };

  const save = (format: 'json' | 'md') => {
    setExportError(null);
    const meta = { title, sessionId, exportedAt: new Date().toISOString() };
    try {
      if (format === 'json')
        downloadText(timelineFileName(meta, 'json'), timelineJson(steps, meta), 'application/json;charset=utf-8');
      else downloadText(timelineFileName(meta, 'md'), timelineMarkdown(steps, meta), 'text/markdown;charset=utf-8');
    } catch (error) {
      setExportError(`Не удалось сохранить: ${errorText(error)}`);
    }
  };

  return (
    <div className="trajectory-panel" ref={rootRef} data-panel="timeline" data-view={view}>
      {cells.length > 0 ? (
        <ul className="trajectory-summary" aria-label="Сводка задачи">
          {cells.map((c) => (
            <li
              key={c.key}
              className="trajectory-summary__cell"
              data-cell={c.key}
              {...(c.title ? { title: c.title } : {})}
            >
              <span className="trajectory-summary__label">{c.label}</span>
              <span className="trajectory-summary__value">{c.value}</span>
              <span className="trajectory-summary__sub">{c.sub}</span>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="trajectory-toolbar">
        <div role="tablist" aria-label="Режимы журнала" className="trajectory-tabs" onKeyDown={onTabKey}>
          {VIEWS.map((v) => (
            <button
              key={v.key}
              ref={(el) => {
                if (el) tabRefs.current.set(v.key, el);
                else tabRefs.current.delete(v.key);
              }}
              type="button"
              role="tab"
              id={`trajectory-tab-${v.key}`}
              aria-controls={`trajectory-panel-${v.key}`}
              aria-selected={view === v.key}
              tabIndex={view === v.key ? 0 : -1}
              className={classNames('trajectory-tab', view === v.key && 'is-active')}
              onClick={() => setView(v.key)}
            >
              {v.label}
            </button>
          ))}
        </div>
        <div role="group" aria-label="Фильтр событий" className="trajectory-filter">
          {(
            [
              ['all', 'Все', undefined],
              ['messages', 'Сообщения', undefined],
              ['calls', 'Вызовы', 'Вызовы инструментов'],
            ] as const
          ).map(([key, label, hint]) => (
            <button
              key={key}
              type="button"
              aria-pressed={filter === key}
              className={classNames('trajectory-filter__item', filter === key && 'is-active')}
              {...(hint ? { title: hint } : {})}
              onClick={() => setFilter(key)}
            >
              {label} <span className="trajectory-filter__count">{counts[key]}</span>
            </button>
          ))}
        </div>
        <label className="trajectory-search">
          <input
            className="conv-field"
            ref={searchRef}
            type="search"
            aria-label="Найти в событиях"
            placeholder="Найти в событиях"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Escape' && query !== '') {
                event.preventDefault();
                event.stopPropagation();
                setQuery('');
              }
            }}
          />
          <Kbd>/</Kbd>
        </label>
        <ExportMenu disabled={steps.length === 0} onChoose={save} />
      </div>
      {exportError ? (
        <div className="trajectory-error" role="alert">
          {exportError}
        </div>
      ) : null}
      <div
        id={`trajectory-panel-${view}`}
        role="tabpanel"
        aria-labelledby={`trajectory-tab-${view}`}
        className="trajectory-body"
      >
        {steps.length === 0 ? (
          <EmptyState
            icon={<Icon name="catalog" size={26} />}
            title="Хронология"
            description="Лента появится после первого шага агента"
          />
        ) : matching.length === 0 ? (
          <div className="trajectory-empty">Нет событий по этому фильтру</div>
        ) : (
          <>
            {lanes ? <TimingLanes lanes={lanes} span={span} /> : null}
            {hidden > 0 ? (
              <div className="trajectory-more">
                <button
                  type="button"
                  title={`Показать ещё ${Math.min(TRAJ_WINDOW_SIZE, hidden)} из ${hidden} ранних шагов`}
                  onClick={() => setShownCount((n) => n + TRAJ_WINDOW_SIZE)}
                >
                  {`Ещё ${Math.min(TRAJ_WINDOW_SIZE, hidden)}`}
                </button>
                {hidden > TRAJ_WINDOW_SIZE ? (
                  <button
                    type="button"
                    title={`Показать все (${matching.length})`}
                    onClick={() => setShownCount(matching.length)}
                  >
                    {`Все (${matching.length})`}
                  </button>
                ) : null}
              </div>
            ) : null}
            {view === 'balls' ? (
              <ol className="trajectory-balls">
                {shown.map((s) => (
                  <li key={s.id} className="trajectory-ball" data-tone={dotTone(s)} data-kind={s.kind}>
                    <span className="trajectory-ball__kind">{kindLabel(s)}</span>
                    <span className="trajectory-ball__time">{sinceFirstLabel(s.ts - first)}</span>
                  </li>
                ))}
              </ol>
            ) : (
              <>
                <div className="trajectory-head" aria-hidden="true">
                  <span>Время</span>
                  <span>Тип</span>
                  <span>Событие</span>
                  <span>{span > 0 ? `Водопад (0 — ${formatMetricDuration(span)})` : 'Водопад'}</span>
                  <span>Длит.</span>
                  <span>Токены</span>
                </div>
                <ol className="trajectory-rows">
                  {shown.map((s) => (
                    <TrajectoryRow
                      key={s.id}
                      step={s}
                      first={first}
                      span={span}
                      index={index}
                      depth={view === 'tree' ? (depths.get(s.id) ?? 0) : 0}
                      tree={view === 'tree'}
                      open={expanded.has(s.id)}
                      onToggle={() =>
                        setExpanded((was) => {
                          const next = new Set(was);
                          if (next.has(s.id)) next.delete(s.id);
                          else next.add(s.id);
                          return next;
                        })
                      }
                    />
                  ))}
                </ol>
              </>
            )}
          </>
        )}
      </div>
    </div>
  );
}

interface RowProps {
  step: TrajectoryStep;
  first: number;
  span: number;
  index: ReturnType<typeof callIndex>;
  depth: number;
  tree: boolean;
  open: boolean;
  onToggle: () => void;
}

function TrajectoryRow({ step, first, span, index, depth, tree, open, onToggle }: RowProps) {
  const bar = waterfallBar(step, first, span, index);
  const callSpan = step.kind === 'tool_call' ? index.spans.get(step.id) : undefined;
  const waiting = isAwaitingCall(step);
  const duration = callSpan ? spanDurationLabel(callSpan.end - callSpan.start) : waiting ? 'ждёт' : '—';
  const tokens = stepTokens(step);
  const editing = step.kind === 'tool_call' && !waiting && isEditTool(step.toolName);
  const lastTs = first + span;
  return (
    <li className="trajectory-row" data-kind={step.kind} data-tone={dotTone(step)}>
      <div
        role="button"
        tabIndex={0}
        aria-expanded={open}
        className="trajectory-row__line"
        style={{ paddingLeft: tree ? trajectoryIndent(depth) : trajectoryIndent(0) }}
        onClick={onToggle}
        onKeyDown={(event) => {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            onToggle();
          }
        }}
      >
        <span className="trajectory-row__time" title={`${formatMetricDuration(lastTs - step.ts)} до последнего шага`}>
          {sinceFirstLabel(step.ts - first)}
        </span>
        <span className="trajectory-row__kind">
          <span className="trajectory-dot" data-tone={dotTone(step)} aria-hidden="true" />
          {kindLabel(step)}
          {editing ? <span className="trajectory-row__badge">info</span> : null}
          {step.phase ? <span className="trajectory-row__phase">{phaseLabel(step.phase)}</span> : null}
          {tree && depth > TRAJ_MAX_INDENT_DEPTH ? (
            <span
              className="trajectory-row__deep"
              title={`уровень ${depth}`}
            >{`+${depth - TRAJ_MAX_INDENT_DEPTH}`}</span>
          ) : null}
        </span>
        <span className="trajectory-row__event">
          <span className="trajectory-row__name">{stepName(step)}</span>{' '}
          <span className="trajectory-row__object">{stepObject(step)}</span>
        </span>
        <span className="trajectory-row__bar">
          <span
            className="trajectory-bar"
            data-tone={bar.tone}
            style={{ left: `${bar.left}%`, width: `${bar.width}%` }}
          />
        </span>
        <span className="trajectory-row__duration">{duration}</span>
        <span className="trajectory-row__tokens" {...(tokensTitle(step) ? { title: tokensTitle(step)! } : {})}>
          {tokens ?? '—'}
        </span>
      </div>
      <pre className="trajectory-row__payload">{open ? (step.content ?? '') : stepPreview(step)}</pre>
    </li>
  );
}

function TimingLanes({ lanes, span }: { lanes: NonNullable<ReturnType<typeof timingLanes>>; span: number }) {
  return (
    <div className="trajectory-lanes" role="img" aria-label="Тайминги шагов">
      {(
        [
          ['Ввод', lanes.input],
          ['Модель', lanes.model],
        ] as const
      ).map(([label, ticks]) => (
        <div key={label} className="trajectory-lane">
          <span className="trajectory-lane__label">{label}</span>
          <span className="trajectory-lane__track">
            {ticks.map((left, i) => (
              <span key={i} className="trajectory-lane__tick" style={{ left: `${left}%` }} />
            ))}
          </span>
        </div>
      ))}
      <div className="trajectory-lane">
        <span className="trajectory-lane__label">Инструменты</span>
        <span className="trajectory-lane__track">
          {lanes.tools.map((b, i) => (
            <span key={i} className="trajectory-lane__bar" style={{ left: `${b.left}%`, width: `${b.width}%` }} />
          ))}
        </span>
      </div>
      <div className="trajectory-axis">
        {[0, 25, 50, 75, 100].map((p) => (
          <span key={p} style={{ left: `${p}%` }}>
            {formatMetricDuration((span * p) / 100)}
          </span>
        ))}
      </div>
    </div>
  );
}

function ExportMenu({ disabled, onChoose }: { disabled: boolean; onChoose: (format: 'json' | 'md') => void }) {
  const [open, setOpen] = useState(false);
  const [focus, setFocus] = useState(0);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const items = useRef<(HTMLButtonElement | null)[]>([]);
  useEffect(() => {
    if (open) items.current[focus]?.focus();
  }, [open, focus]);
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event: PointerEvent | MouseEvent) => {
      const target = event.target as Node;
      if (menu.current?.contains(target) || button.current?.contains(target)) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const choices = [
    { format: 'json' as const, label: 'JSON', title: 'все поля шагов' },
    { format: 'md' as const, label: 'Markdown', title: 'таблица для ревью' },
  ];
  return (
    <div className="trajectory-export">
      <button
        ref={button}
        type="button"
        className="trajectory-export__button"
        disabled={disabled}
        aria-haspopup="menu"
        aria-expanded={open}
        title={disabled ? 'В хронологии пока нет событий' : 'Сохранить хронологию задачи в файл'}
        onClick={() => {
          setFocus(0);
          setOpen((was) => !was);
        }}
      >
        Экспорт
      </button>
      {open ? (
        <div
          ref={menu}
          role="menu"
          aria-label="Формат экспорта"
          className="trajectory-export__menu"
          onKeyDown={(event) => {
            if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
              event.preventDefault();
              setFocus((i) => exportMenuArrowIndex(choices.length, i, event.key));
            } else if (event.key === 'Escape') {
              event.preventDefault();
              event.stopPropagation();
              close();
            }
          }}
        >
          {choices.map((c, i) => (
            <button
              key={c.format}
              ref={(el) => (items.current[i] = el)}
              type="button"
              role="menuitem"
              title={c.title}
              tabIndex={i === focus ? 0 : -1}
              onClick={() => {
                close();
                onChoose(c.format);
              }}
            >
              {c.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export default TrajectoryPanel;
