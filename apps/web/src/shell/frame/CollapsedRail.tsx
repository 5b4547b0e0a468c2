// The sidebar folded to its 66 px icon rail.
import { classNames } from '@quor/ui';
import { requestSettings } from '../shellEvents';
import { shortcutLabel } from '../shortcuts/keys';
import { AccountBar } from '../account/AccountBar';
import { FrameIcon } from './frameIcons';
import type { FrameUser } from './frameHub';
import { projectInitials, type FrameProject } from './projectRules';
import { collapsedNewTaskText, withShortcut } from './railLabels';
import type { Surface } from './frameTypes';

export interface CollapsedRailProps {
  shownProject: FrameProject | null;
  destination: FrameProject | null;
  user: FrameUser | null;
  activeSurface: Surface;
  onExpand: () => void;
  onNewTask: () => void;
  onOpenPalette: () => void;
  onSelectSurface: (surface: Surface) => void;
  onOpenSettings: () => void;
  onOpenDevices: () => void;
  setMediaRailHost: (host: HTMLElement | null) => void;
}

export function CollapsedRail(props: CollapsedRailProps) {
  const { shownProject, activeSurface } = props;
  const onMedia = activeSurface === 'media';
  const newTask = collapsedNewTaskText(props.destination);
  const search = withShortcut('Поиск и команды', shortcutLabel('palette'));
  const tasksText = onMedia ? 'Вернуться к задачам' : 'Задачи';
  return (
    <div className="collapsed-rail">
      <button
        type="button"
        className="rail-icon rail-icon--project quor-motion quor-press"
        title={shownProject ? `${shownProject.name} — развернуть боковую панель` : 'Развернуть боковую панель'}
        aria-label="Развернуть боковую панель"
        onClick={props.onExpand}
      >
        <span className="rail-avatar">{projectInitials(shownProject?.name ?? '')}</span>
      </button>
      <button
        type="button"
        className="rail-icon quor-motion quor-press"
        title={newTask}
        aria-label={newTask}
        onClick={props.onNewTask}
      >
        <FrameIcon name="plus" />
      </button>
      <button
        type="button"
        className="rail-icon quor-motion quor-press"
        title={search}
        aria-label="Поиск и команды"
        onClick={props.onOpenPalette}
      >
        <FrameIcon name="search" />
      </button>
      <div className="collapsed-rail__separator" role="separator" />
      <button
        type="button"
        className={classNames('rail-icon', 'quor-motion', 'quor-press', !onMedia && 'is-active')}
        aria-pressed={!onMedia}
        title={tasksText}
        aria-label={tasksText}
        onClick={() => props.onSelectSurface('task')}
      >
        <FrameIcon name="tasks" />
      </button>
      <button
        type="button"
        className={classNames('rail-icon', 'quor-motion', 'quor-press', onMedia && 'is-active')}
        aria-pressed={onMedia}
        title="Media Workspace"
        aria-label="Медиастудия"
        onClick={() => props.onSelectSurface('media')}
      >
        <FrameIcon name="media" />
      </button>
      <button
        type="button"
        className="rail-icon quor-motion quor-press"
        title="Интеграции — открыть расширения"
        aria-label="Интеграции: открыть расширения"
        onClick={() => requestSettings('extensions')}
      >
        <FrameIcon name="plug" />
      </button>
      {onMedia ? <div className="rail-media-slot rail-media-slot--compact" ref={props.setMediaRailHost} /> : null}
      <div className="collapsed-rail__spacer" />
      <button
        type="button"
        className="rail-icon quor-motion quor-press"
        title="Настройки"
        aria-label="Настройки"
        onClick={props.onOpenSettings}
      >
        <FrameIcon name="settings" />
      </button>
      <AccountBar compact onOpenSettings={props.onOpenSettings} onOpenCompanion={props.onOpenDevices} />
    </div>
  );
}
