// The sidebar's task list: age groups for one project, a project tree for several, and the archive.
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { classNames, keepFocusWithin, useArmedConfirm } from '@quor/ui';
import { useActions, useSettings } from '../app-state/AppProvider';
import { useRunState } from '../header/runState';
import { treeRemoveTexts } from '../projects/projectTexts';
import { TaskRow } from './TaskRow';
import {
  CONFIRM_MS,
  TASKS_PER_PROJECT,
  activityOf,
  ageGroups,
  archivedTasks,
  projectTree,
  uniqueSessions,
  type RunMarks,
  type TreeProject,
  type TreeSession,
} from './taskLists';
import './taskTree.css';
import { FrameIcon } from '../frame/frameIcons';

export interface TaskTreeProps {
  projects: readonly TreeProject[];
  visibleWorkspaceId: string | null;
  onVisibleWorkspaceChange: (id: string) => void;
  onSelectSurface: (surface: 'task') => void;
  onRequestAddProject: () => void;
  /** A project row's new-task button: the rail's new-task rule for that project. */
  onNewTaskInProject: (workspaceId: string) => void;
  /** The clock; replaceable so the age texts can be checked. */
  now?: () => number;
}

function useNow(clock: () => number): number {
  const [now, setNow] = useState(clock);
  useEffect(() => {
    const id = setInterval(() => setNow(clock()), 60_000);
    return () => clearInterval(id);
  }, [clock]);
  return now;
}

function workersOf(value: unknown[]): RunMarks['workers'] {
  return value.filter((w): w is { status?: unknown; sessionId?: unknown } => typeof w === 'object' && w !== null);
}

const sameWorkers = (a: RunMarks['workers'], b: RunMarks['workers']) =>
  a.length === b.length && a.every((w, i) => w.status === b[i]!.status && w.sessionId === b[i]!.sessionId);

/** The run's marks the rows show, kept as the same value while those parts of the journal stay the same. */
function useRunMarks(currentSessionId: string | null): RunMarks {
  const journal = useRunState();
  const held = useRef<RunMarks['workers']>([]);
  const workers = workersOf(journal.subagents ?? []);
  if (!sameWorkers(held.current, workers)) held.current = workers;
  const { streaming, awaitingDecision } = journal;
  const shownWorkers = held.current;
  return useMemo(
    () => ({ currentSessionId, streaming, awaitingDecision, workers: shownWorkers }),
    [currentSessionId, streaming, awaitingDecision, shownWorkers],
  );
}

// A step of a run changes the journal and leaves the tree as it was: the list draws again only when its
// props, the settings or the run marks it shows change.
export function TaskTree(props: TaskTreeProps) {
  const { currentSessionId } = useSettings();
  return <TaskTreeView {...props} marks={useRunMarks(currentSessionId)} />;
}

const TaskTreeView = memo(function TaskTreeView(props: TaskTreeProps & { marks: RunMarks }) {
  const { projects, visibleWorkspaceId, marks } = props;
  const state = useSettings();
  const actions = useActions();
  const now = useNow(props.now ?? Date.now);
  const sessions = useMemo(() => uniqueSessions(state.sessions as TreeSession[]), [state.sessions]);
  const shown =
    projects.find((p) => p.id === visibleWorkspaceId) ??
    projects.find((p) => p.id === state.currentWorkspaceId) ??
    projects[0] ??
    null;
  const tree = useMemo(() => projectTree(projects, sessions), [projects, sessions]);
  const groups = useMemo(() => (shown ? ageGroups(sessions, shown.id, now) : []), [sessions, shown, now]);
  const archive = useMemo(() => archivedTasks(projects, sessions, shown?.id ?? null), [projects, sessions, shown]);

  const root = useRef<HTMLDivElement>(null);
  // A removed row takes its focused button with it: the focus stays in the list, on its first button.
  const removing = (remove: () => void) => () => {
    remove();
    keepFocusWithin(() => root.current);
  };

  // What the rows' callbacks act on, as of the latest render (the rows keep the callbacks of their own render).
  const latest = useRef({ openTask: (_s: TreeSession, _switch: boolean) => {}, several: false, actions });
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [showAll, setShowAll] = useState<Record<string, boolean>>({});
  const [archiveOpen, setArchiveOpen] = useState(false);

  // A newly shown project opens.
  const lastShown = useRef(shown?.id ?? null);
  useEffect(() => {
    const id = shown?.id ?? null;
    if (id && id !== lastShown.current) setExpanded((e) => ({ ...e, [id]: true }));
    lastShown.current = id;
  }, [shown?.id]);
  useEffect(() => {
    if (archive.length === 0) setArchiveOpen(false);
  }, [archive.length]);

  if (!shown) {
    return (
      <div ref={root} className="task-tree" role="list" aria-label="Проекты и задачи">
        <div className="task-tree__empty" role="listitem">
          <p>Нет рабочих пространств</p>
          <button type="button" className="task-tree__link" onClick={props.onRequestAddProject}>
            Добавить проект
          </button>
        </div>
      </div>
    );
  }

  const openTask = (s: TreeSession, switchProject: boolean) => {
    props.onSelectSurface('task');
    if (switchProject && s.workspace_id) {
      if (s.workspace_id !== state.currentWorkspaceId) actions.selectWorkspace(s.workspace_id);
      if (s.workspace_id !== shown.id) props.onVisibleWorkspaceChange(s.workspace_id);
    }
    actions.selectSession(s.id);
  };
  const several = projects.length > 1;
  latest.current = { openTask, several, actions };
  const row = (s: TreeSession, archived: boolean) => (
    <TaskRow
      key={s.id}
      session={s}
      now={now}
      archived={archived}
      active={s.id === state.currentSessionId}
      activity={activityOf(s.id, marks)}
      onOpen={() => latest.current.openTask(s, latest.current.several || archived)}
      onArchiveToggle={() =>
        archived ? latest.current.actions.unarchiveSession(s.id) : latest.current.actions.archiveSession(s.id)
      }
      onDelete={removing(() => latest.current.actions.removeSession(s.id))}
    />
  );

  return (
    <div ref={root} className="task-tree" role="list" aria-label="Проекты и задачи">
      {several ? (
        <>
          <div className="task-tree__heading" role="listitem">
            Проекты
          </div>
          {tree.map(({ project, sessions: tasks }) => {
            const open = expanded[project.id] ?? project.id === shown.id;
            const all = showAll[project.id] ?? false;
            const visible = all ? tasks : tasks.slice(0, TASKS_PER_PROJECT);
            const hidden = tasks.length - TASKS_PER_PROJECT;
            return (
              <div key={project.id} role="listitem">
                <div role="group" aria-label={project.name} className="task-tree__project">
                  <ProjectRow
                    project={project}
                    open={open}
                    count={tasks.length}
                    onToggle={() => setExpanded((e) => ({ ...e, [project.id]: !open }))}
                    onNewTask={() => {
                      setExpanded((e) => ({ ...e, [project.id]: true }));
                      props.onNewTaskInProject(project.id);
                    }}
                    onRemove={removing(() => actions.removeWorkspace(project.id))}
                  />
                  {open ? (
                    tasks.length === 0 ? (
                      <p className="task-tree__note">Задач пока нет</p>
                    ) : (
                      <>
                        <ul className="task-tree__tasks">{visible.map((s) => row(s, false))}</ul>
                        {hidden > 0 ? (
                          <button
                            type="button"
                            className="task-tree__more quor-motion"
                            aria-label={
                              all
                                ? `Свернуть задачи проекта ${project.name}`
                                : `Показать ещё ${hidden} в проекте ${project.name}`
                            }
                            onClick={() => setShowAll((m) => ({ ...m, [project.id]: !all }))}
                          >
                            {all ? 'Свернуть' : `Ещё (${hidden})`}
                          </button>
                        ) : null}
                      </>
                    )
                  ) : null}
                </div>
              </div>
            );
          })}
        </>
      ) : groups.length === 0 ? (
        <p className="task-tree__note" role="listitem">
          {archive.length > 0 ? 'Активных задач нет' : `В проекте «${shown.name}» задач пока нет`}
        </p>
      ) : (
        groups.map((group) => (
          <div key={group.key} role="listitem">
            <div role="group" aria-label={group.title} className="task-tree__group">
              <div className="task-tree__heading">{group.title}</div>
              <ul className="task-tree__tasks">{group.sessions.map((s) => row(s, false))}</ul>
            </div>
          </div>
        ))
      )}
      {archive.length > 0 ? (
        <div role="listitem">
          <div role="group" aria-label="Архив" className="task-tree__archive">
            <button
              type="button"
              className="task-tree__archive-toggle quor-motion"
              aria-expanded={archiveOpen}
              aria-label={`${archiveOpen ? 'Свернуть архив' : 'Открыть архив'} (${archive.length})`}
              onClick={() => setArchiveOpen((o) => !o)}
            >
              <span aria-hidden="true">⌂</span>
              <span className="task-tree__archive-text">Архив</span>
              <span className="task-tree__count">{archive.length}</span>
              <span aria-hidden="true" className={classNames('task-tree__chevron', archiveOpen && 'is-open')}>
                ›
              </span>
            </button>
            {archiveOpen ? <ul className="task-tree__tasks">{archive.map((s) => row(s, true))}</ul> : null}
          </div>
        </div>
      ) : null}
    </div>
  );
});

interface ProjectRowProps {
  project: TreeProject;
  open: boolean;
  count: number;
  onToggle: () => void;
  onNewTask: () => void;
  onRemove: () => void;
}

function ProjectRow({ project, open, count, onToggle, onNewTask, onRemove }: ProjectRowProps) {
  const confirm = useArmedConfirm(CONFIRM_MS);
  const rowRef = useRef<HTMLDivElement>(null);
  const removeRef = useRef<HTMLButtonElement>(null);
  const { armed, disarm } = confirm;
  const texts = treeRemoveTexts(project.name);
  useEffect(() => {
    if (!armed) return;
    removeRef.current?.focus();
    const onPointer = (event: PointerEvent) => {
      if (!rowRef.current?.contains(event.target as Node)) disarm();
    };
    document.addEventListener('pointerdown', onPointer, true);
    return () => document.removeEventListener('pointerdown', onPointer, true);
  }, [armed, disarm]);
  return (
    <div
      ref={rowRef}
      className={classNames('task-tree__project-row', armed && 'is-confirming')}
      onKeyDown={(event) => {
        if (event.key === 'Escape' && armed) {
          event.stopPropagation();
          disarm();
        }
      }}
    >
      <button
        type="button"
        className="task-tree__project-toggle quor-motion"
        aria-expanded={open}
        aria-label={`${project.name}: ${open ? 'свернуть проект' : 'раскрыть проект'}`}
        title={project.path ? `${project.name} — ${project.path}` : project.name}
        onClick={onToggle}
      >
        <span aria-hidden="true" className={classNames('task-tree__chevron', open && 'is-open')}>
          ›
        </span>
        <span aria-hidden="true">▭</span>
        <span className="task-tree__project-name">{project.name || 'Без названия'}</span>
        {!open && !armed && count > 0 ? <span className="task-tree__count">{count}</span> : null}
      </button>
      {armed ? null : (
        <button
          type="button"
          className="task-session-row__icon quor-motion"
          aria-label={`Новая задача в проекте ${project.name}`}
          title={`Новая задача в проекте «${project.name}»`}
          onClick={onNewTask}
        >
          <FrameIcon name="plus" size={14} />
        </button>
      )}
      <button
        ref={removeRef}
        type="button"
        className={classNames('task-session-row__icon', 'task-session-row__delete', armed && 'is-armed')}
        aria-label={armed ? texts.confirmLabel : texts.label}
        title={armed ? texts.confirmTitle : texts.title}
        onBlur={() => {
          if (armed) disarm();
        }}
        onClick={() => confirm.press(onRemove)}
      >
        {armed ? 'Убрать?' : '✕'}
      </button>
    </div>
  );
}
