// The expanded sidebar's content: the frame's own rows, then the projects area (or the media rail slot)
// and the account bar.
import { Kbd, classNames } from '@quor/ui';
import { requestSettings } from '../shellEvents';
import { shortcutLabel } from '../shortcuts/keys';
import { TaskTree } from '../task-tree/TaskTree';
import { AccountBar } from '../account/AccountBar';
import { FrameIcon } from './frameIcons';
import type { FrameUser } from './frameHub';
import { ProjectsArea, type FolderRequest } from '../projects/ProjectsArea';
import { newTaskTarget, type FrameProject, type NewTaskTarget } from './projectRules';
import { destinationProject, primaryNewTaskText, withShortcut } from './railLabels';
import type { Surface } from './frameTypes';

export interface WorkspaceRailProps {
  projects: FrameProject[];
  currentWorkspaceId: string | null;
  user: FrameUser | null;
  activeSurface: Surface;
  onSelectSurface: (surface: Surface) => void;
  onOpenSettings: () => void;
  onOpenPalette: () => void;
  onOpenDevices: () => void;
  /** Only the docked sidebar can fold; the navigation drawer has no fold button. */
  onToggleSidebar?: (collapsed?: boolean) => void;
  addProjectRequest: number;
  folderRequest: FolderRequest | null;
  onRequestFolder: (workspaceId: string) => void;
  onRequestAddProject: () => void;
  onCreateTaskInProject: (workspaceId: string) => void;
  visibleWorkspaceId: string | null;
  onVisibleWorkspaceChange: (id: string | null) => void;
  setMediaRailHost: (host: HTMLElement | null) => void;
}

export function WorkspaceRail(props: WorkspaceRailProps) {
  const { projects, activeSurface, visibleWorkspaceId, currentWorkspaceId } = props;
  const target = newTaskTarget(currentWorkspaceId, projects, visibleWorkspaceId);
  const destination = destinationProject(target, projects);
  const primary = primaryNewTaskText(destination);
  const newTaskKeys = shortcutLabel('new-task');
  const paletteKeys = shortcutLabel('palette');
  const foldKeys = shortcutLabel('toggle-sidebar');
  const onMedia = activeSurface === 'media';

  const startTask = (to: NewTaskTarget = target) => {
    if (to.kind === 'no-workspace') props.onRequestAddProject();
    else if (to.kind === 'bind-folder') {
      props.onSelectSurface('task');
      props.onRequestFolder(to.workspaceId);
    } else {
      props.onSelectSurface('task');
      props.onCreateTaskInProject(to.workspaceId);
    }
  };

  return (
    <div className="workspace-rail">
      <div className="rail-top">
        {/* The project switcher heads the rail on both surfaces. */}
        <ProjectsArea
          projects={projects}
          visibleWorkspaceId={visibleWorkspaceId}
          onVisibleWorkspaceChange={props.onVisibleWorkspaceChange}
          onCreateTaskInProject={props.onCreateTaskInProject}
          addProjectRequest={props.addProjectRequest}
          folderRequest={props.folderRequest}
        />
        {props.onToggleSidebar ? (
          <button
            type="button"
            className="rail-icon quor-motion quor-press"
            title={withShortcut('Свернуть боковую панель', foldKeys)}
            aria-label="Свернуть боковую панель"
            onClick={() => props.onToggleSidebar?.(true)}
          >
            <FrameIcon name="fold" />
          </button>
        ) : null}
      </div>

      <div className="rail-actions">
        <button
          type="button"
          className="rail-row rail-row--primary quor-motion quor-press"
          title={primary.title}
          aria-label={primary.label}
          aria-keyshortcuts={newTaskKeys ? 'Meta+N Control+N' : undefined}
          onClick={() => startTask()}
        >
          <FrameIcon name="plus" />
          <span className="rail-row__text">Новая задача</span>
          {newTaskKeys ? <Kbd>{newTaskKeys}</Kbd> : null}
        </button>
        <button
          type="button"
          className="rail-row quor-motion quor-press"
          title={withShortcut('Поиск по задачам и все команды', paletteKeys)}
          aria-label="Поиск и команды"
          aria-keyshortcuts={paletteKeys ? 'Meta+K Control+K' : undefined}
          onClick={props.onOpenPalette}
        >
          <FrameIcon name="search" />
          <span className="rail-row__text">Поиск</span>
          {paletteKeys ? <Kbd>{paletteKeys}</Kbd> : null}
        </button>
      </div>

      <nav className="rail-sections" aria-label="Разделы">
        <div className="rail-surface" role="group" aria-label="Поверхность">
          <button
            type="button"
            className={classNames('rail-row', 'quor-motion', !onMedia && 'is-active')}
            aria-pressed={!onMedia}
            title={onMedia ? 'Вернуться к задачам' : 'Задачи'}
            aria-label={onMedia ? 'Вернуться к задачам' : 'Задачи'}
            onClick={() => props.onSelectSurface('task')}
          >
            <FrameIcon name="tasks" />
            <span className="rail-row__text">Задачи</span>
          </button>
          <button
            type="button"
            className={classNames('rail-row', 'quor-motion', onMedia && 'is-active')}
            aria-pressed={onMedia}
            title="Media Workspace"
            aria-label="Медиастудия"
            onClick={() => props.onSelectSurface('media')}
          >
            <FrameIcon name="media" />
            <span className="rail-row__text">Медиа</span>
          </button>
        </div>
        <button
          type="button"
          className="rail-row quor-motion"
          title="Интеграции — открыть расширения"
          aria-label="Интеграции: открыть расширения"
          onClick={() => requestSettings('extensions')}
        >
          <FrameIcon name="plug" />
          <span className="rail-row__text">Интеграции</span>
        </button>
      </nav>

      <div className="rail-body">
        {onMedia ? (
          <div className="rail-media-slot" ref={props.setMediaRailHost} />
        ) : (
          <TaskTree
            projects={projects}
            visibleWorkspaceId={visibleWorkspaceId}
            onVisibleWorkspaceChange={props.onVisibleWorkspaceChange}
            onSelectSurface={props.onSelectSurface}
            onRequestAddProject={props.onRequestAddProject}
            onNewTaskInProject={(id) => startTask(newTaskTarget(currentWorkspaceId, projects, id))}
          />
        )}
      </div>

      <AccountBar onOpenSettings={props.onOpenSettings} onOpenCompanion={props.onOpenDevices} />
    </div>
  );
}
