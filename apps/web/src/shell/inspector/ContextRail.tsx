// The inspector's context pane: the task's call graph, the workspace's background jobs and the
// project's other tasks.
import { useEffect, useMemo, useRef, useState } from 'react';
import { classNames, EmptyState } from '@quor/ui';
import { useActions, useSettings } from '../app-state/AppProvider';
import { useRunState } from '../header/runState';
import { normaliseInspectorDetail, onShellEvent, OPEN_INSPECTOR_EVENT } from '../shellEvents';
import { graphRows, OUTCOME_MARKS } from './graph';
import { useInspector } from './InspectorContext';
import { rovingIndex } from './inspectorTabs';
import { JobsPanel } from './JobsPanel';
import { daemonJobsClient, type JobsClient } from './jobs';

export type RailTab = 'graph' | 'jobs' | 'threads';
const RAIL_TABS: { id: RailTab; label: string; icon: string }[] = [
  { id: 'graph', label: 'Граф', icon: '◇' },
  { id: 'jobs', label: 'Фоновые', icon: '⌘' },
  { id: 'threads', label: 'Треды', icon: '☰' },
];

export interface ContextRailProps {
  initialTab?: string;
  tabRequest?: { tab: string; seq: number } | null;
  onClose?: () => void;
  /** The jobs client in place of the daemon's (tests); null shows the jobs as out of reach. */
  jobsClient?: JobsClient | null;
}

const isRailTab = (t: unknown): t is RailTab => t === 'graph' || t === 'jobs' || t === 'threads';

const MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];
export function threadDate(text: string | undefined): string {
  const ms = text ? Date.parse(text) : NaN;
  if (!Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

export function ContextRail({ initialTab, tabRequest, onClose, jobsClient }: ContextRailProps) {
  const inspector = useInspector();
  const [tab, setTab] = useState<RailTab>(isRailTab(initialTab) ? initialTab : 'graph');
  const refs = useRef(new Map<RailTab, HTMLButtonElement>());

  const choose = (next: string | undefined) => {
    if (next === 'files') inspector?.selectArtifactTab('files');
    else if (isRailTab(next)) setTab(next);
  };
  const chooseRef = useRef(choose);
  chooseRef.current = choose;

  useEffect(() => {
    if (initialTab === 'files') chooseRef.current('files');
  }, [initialTab]);
  useEffect(() => {
    if (tabRequest) chooseRef.current(tabRequest.tab);
  }, [tabRequest?.seq, tabRequest?.tab]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(
    () =>
      onShellEvent(OPEN_INSPECTOR_EVENT, (detail) => {
        const { tab: t, contextSubTab } = normaliseInspectorDetail(detail);
        if (t === 'context' && contextSubTab) chooseRef.current(contextSubTab);
      }),
    [],
  );

  return (
    <div className="context-rail">
      <div className="context-rail__head">
        <div
          className="context-rail__tabs"
          role="tablist"
          aria-label="Разделы контекста"
          onKeyDown={(event) => {
            const index = RAIL_TABS.findIndex((t) => t.id === tab);
            const next = rovingIndex(event.key, index, RAIL_TABS.length);
            const target = next === null ? undefined : RAIL_TABS[next];
            if (!target) return;
            event.preventDefault();
            setTab(target.id);
            refs.current.get(target.id)?.focus();
          }}
        >
          {RAIL_TABS.map((t) => (
            <button
              key={t.id}
              ref={(el) => {
                if (el) refs.current.set(t.id, el);
              }}
              id={`context-tab-${t.id}`}
              type="button"
              role="tab"
              aria-selected={t.id === tab}
              aria-controls={`context-panel-${t.id}`}
              tabIndex={t.id === tab ? 0 : -1}
              className={classNames('context-rail__tab', 'quor-motion', t.id === tab && 'is-active')}
              onClick={() => setTab(t.id)}
            >
              <span aria-hidden="true">{t.icon}</span> {t.label}
            </button>
          ))}
        </div>
        {onClose ? (
          <button type="button" className="context-rail__close" aria-label="Закрыть" onClick={onClose}>
            ✕
          </button>
        ) : null}
      </div>
      <div
        className="context-rail__panel"
        id={`context-panel-${tab}`}
        role="tabpanel"
        aria-labelledby={`context-tab-${tab}`}
      >
        {tab === 'graph' ? <GraphView /> : tab === 'jobs' ? <JobsView client={jobsClient} /> : <ThreadsView />}
      </div>
    </div>
  );
}

function GraphView() {
  const journal = useRunState();
  const rows = graphRows(journal.trajectory, journal.streaming);
  if (rows.length === 0)
    return (
      <EmptyState
        title="Пока нет действий"
        description="Здесь отображаются только вызовы инструментов и их подтверждённые результаты."
      />
    );
  return (
    <>
      <p className="context-rail__caption">Связи вызовов и результатов из журнала текущей задачи.</p>
      <ol className="context-graph" aria-label="Связи событий журнала">
        {rows.map((row) => (
          <li key={row.id} className="context-graph__node">
            <span className="context-graph__tool" title={row.toolId}>
              {row.tool}
            </span>
            {row.origin ? <span className="context-graph__origin">{row.origin}</span> : null}
            {row.marked ? (
              <span
                className={classNames('context-graph__outcome', row.outcome.isError && 'is-error')}
                data-outcome={row.outcome.kind}
              >
                <span aria-hidden="true" style={{ color: OUTCOME_MARKS[row.outcome.kind].colour }}>
                  {OUTCOME_MARKS[row.outcome.kind].icon === 'check'
                    ? '✓'
                    : OUTCOME_MARKS[row.outcome.kind].icon === 'close'
                      ? '✕'
                      : '!'}
                </span>
                {row.outcome.label}
              </span>
            ) : (
              <span className="context-graph__plain">{row.outcome.label}</span>
            )}
          </li>
        ))}
      </ol>
    </>
  );
}

function JobsView({ client }: { client?: JobsClient | null }) {
  const state = useSettings();
  const sessionId = state.currentSessionId;
  const daemon = useMemo(() => daemonJobsClient(sessionId), [sessionId]);
  return <JobsPanel workspace={state.currentWorkspacePath} client={client === undefined ? daemon : client} />;
}

function ThreadsView() {
  const state = useSettings();
  const actions = useActions();
  const threads = state.sessions
    .filter((s) => s.workspace_id === state.currentWorkspaceId)
    .sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
  if (threads.length === 0)
    return (
      <EmptyState title="Пока нет обсуждений" description="Сохранённые задачи выбранного проекта доступны здесь." />
    );
  return (
    <>
      <p className="context-rail__caption">Задачи этого проекта</p>
      <ul className="context-threads">
        {threads.map((s) => (
          <li key={s.id}>
            <button
              type="button"
              className="context-threads__item quor-motion"
              onClick={() => actions.selectSession(s.id)}
            >
              <span className="context-threads__title">{s.title || 'Новая задача'}</span>
              <span className="context-threads__meta">
                {s.id === state.currentSessionId ? 'Текущая задача' : threadDate(s.updated_at)}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </>
  );
}
