// The top bar of the work panel: where the user is, what the agent is doing, its workers, the view switch
// and the inspector toggle. On the media surface only the media title and its slot.
import { memo, useMemo, type Ref } from 'react';
import { IconButton, classNames } from '@quor/ui';
import { useActions, useSettings } from '../app-state/AppProvider';
import { useRunState } from './runState';
import { FrameIcon } from '../frame/frameIcons';
import type { MainView, Surface } from '../frame/frameTypes';
import { projectCrumb, taskCrumb, taskSummary, workerTask, type WorkerRecord } from './headerModel';
import { RepoPill, type RepoSource } from './RepoPill';
import { StatusPill } from './StatusPill';
import { WorkerMenus } from './WorkerMenus';
import type { PendingItem } from './agentStatus';
import './header.css';

export interface WorkspaceHeaderProps {
  activeSurface: Surface;
  narrow: boolean;
  onToggleRail: () => void;
  mainView: MainView;
  onMainViewChange: (view: MainView) => void;
  inspectorShown: boolean;
  onToggleInspector: () => void;
  inspectorToggleRef: Ref<HTMLButtonElement>;
  setHeaderMediaHost: (host: HTMLElement | null) => void;
  selectedSubagentId?: string | null;
  onSelectSubagent?: (id: string) => void;
  onBackFromSubagent?: () => void;
  /** The tool-service reads of the repository pill; without one the pill stays hidden. */
  repoSource?: RepoSource;
}

// The accessible name is the visible word, so that what a user reads is what a screen reader or voice control says.
const VIEWS: { value: MainView; text: string; title: string }[] = [
  { value: 'chat', text: 'Чат', title: 'Чат задачи' },
  { value: 'timeline', text: 'Шаги', title: 'Хронология выполнения: каждый шаг, время и токены' },
];

const records = <T,>(list: unknown[] | undefined): T[] =>
  (list ?? []).filter((x): x is T => typeof x === 'object' && x !== null);

/** What the header shows of the run, each part as the journal holds it. */
interface HeaderRun {
  streaming: boolean;
  paused: boolean;
  reconnecting: boolean;
  chatError: string | null;
  approvals: PendingItem[];
  questions: PendingItem[];
  runStartedAt: number | null;
  workers: WorkerRecord[];
  /** The crumb of the selected worker's task. */
  selectedText: string | null;
  selectedTitle: string | null;
}

// The journal changes with every step of a run: the header reads the parts it shows and draws again only
// when one of them, its props or the settings change.
export function WorkspaceHeader(props: WorkspaceHeaderProps) {
  const journal = useRunState();
  const workers = useMemo(() => records<WorkerRecord>(journal.subagents), [journal.subagents]);
  const approvals = useMemo(() => records<PendingItem>(journal.pendingApprovals), [journal.pendingApprovals]);
  const questions = useMemo(() => records<PendingItem>(journal.pendingQuestions), [journal.pendingQuestions]);
  const selected = props.selectedSubagentId ?? null;
  const selectedTask = selected ? workerTask(selected, workers, journal.trajectory) : null;
  const selectedSummary = selectedTask ? taskSummary(selectedTask) : null;
  return (
    <WorkspaceHeaderView
      {...props}
      streaming={journal.streaming}
      paused={journal.runPaused}
      reconnecting={journal.daemonReconnecting}
      chatError={journal.chatError}
      approvals={approvals}
      questions={questions}
      runStartedAt={journal.activeRunStartedAt}
      workers={workers}
      selectedText={selectedSummary?.text ?? null}
      selectedTitle={selectedSummary?.title ?? null}
    />
  );
}

const WorkspaceHeaderView = memo(function WorkspaceHeaderView(props: WorkspaceHeaderProps & HeaderRun) {
  const state = useSettings();
  const actions = useActions();
  const onMedia = props.activeSurface === 'media';
  const session = state.sessions.find((s) => s.id === state.currentSessionId) ?? null;
  const { workers, approvals, questions } = props;
  const path = state.currentWorkspacePath;

  return (
    <div className="frame-header">
      <div className="frame-header__left">
        {props.narrow ? (
          <IconButton title="Меню" aria-label="Открыть меню" onClick={props.onToggleRail}>
            <FrameIcon name="menu" />
          </IconButton>
        ) : null}
        {onMedia ? (
          <>
            <nav className="frame-crumbs" aria-label="Навигация по медиатеке">
              <span className="frame-crumb" title="Запрос, модель и результат — один тред фото и видео.">
                Медиастудия
              </span>
            </nav>
            <div className="frame-header__media-slot" ref={props.setHeaderMediaHost} />
          </>
        ) : (
          <>
            <nav className="frame-crumbs" aria-label="Навигация по задаче">
              <span className="frame-crumb frame-crumb--project" title={path ?? undefined}>
                {projectCrumb(path)}
              </span>
              <span className="frame-crumb__sep" aria-hidden="true">
                ›
              </span>
              {props.selectedText !== null ? (
                <>
                  <button
                    type="button"
                    className="frame-crumb frame-crumb--task frame-crumb--back"
                    onClick={props.onBackFromSubagent}
                  >
                    {taskCrumb(session?.title)}
                  </button>
                  <span className="frame-crumb__sep" aria-hidden="true">
                    ›
                  </span>
                  <span className="frame-crumb frame-crumb--worker" title={props.selectedTitle ?? undefined}>
                    {props.selectedText}
                  </span>
                </>
              ) : (
                <span className="frame-crumb frame-crumb--task">{taskCrumb(session?.title)}</span>
              )}
            </nav>
            <RepoPill source={props.repoSource} workspace={path} sessionId={state.currentSessionId} />
          </>
        )}
      </div>
      {onMedia ? null : (
        <div className="frame-header__centre">
          <StatusPill
            streaming={props.streaming}
            paused={props.paused}
            reconnecting={props.reconnecting}
            chatError={props.chatError}
            approvals={approvals}
            questions={questions}
            runStartedAt={props.runStartedAt}
            sessionId={state.currentSessionId}
            onStop={actions.stopStreaming}
          />
        </div>
      )}
      {onMedia ? null : (
        <div className="frame-header__right">
          <WorkerMenus
            workers={workers}
            onSelect={(id) => props.onSelectSubagent?.(id)}
            onStop={actions.stopSubagent}
          />
          <div className="frame-view-switch quor-segmented quor-segmented--sm" role="group" aria-label="Вид задачи">
            {VIEWS.map((view) => (
              <button
                key={view.value}
                type="button"
                aria-pressed={props.mainView === view.value}
                title={view.title}
                className={classNames(
                  'quor-segmented__option',
                  'quor-motion',
                  'quor-press',
                  props.mainView === view.value && 'is-active',
                )}
                onClick={() => props.onMainViewChange(view.value)}
              >
                {view.text}
              </button>
            ))}
          </div>
          <IconButton
            ref={props.inspectorToggleRef}
            active={props.inspectorShown}
            aria-pressed={props.inspectorShown}
            aria-label={props.inspectorShown ? 'Скрыть инспектор' : 'Показать инспектор'}
            title={
              props.inspectorShown
                ? 'Скрыть инспектор: изменения и контекст'
                : 'Показать инспектор: изменения и контекст'
            }
            onClick={props.onToggleInspector}
          >
            <FrameIcon name="inspector" />
          </IconButton>
        </div>
      )}
    </div>
  );
});
