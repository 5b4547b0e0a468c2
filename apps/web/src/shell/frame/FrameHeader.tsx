// The work panel's header as far as the frame needs it: the narrow menu button, where the user is, the
// view switch and the inspector toggle. The status pill, the repository pill and the worker lists plug in
// beside these.
import type { Ref } from 'react';
import { IconButton, classNames } from '@quor/ui';
import { FrameIcon } from './frameIcons';
import type { MainView, Surface } from './frameTypes';

export interface FrameHeaderProps {
  activeSurface: Surface;
  narrow: boolean;
  onToggleRail: () => void;
  projectPath: string | null;
  taskTitle: string | null;
  mainView: MainView;
  onMainViewChange: (view: MainView) => void;
  inspectorShown: boolean;
  onToggleInspector: () => void;
  inspectorToggleRef: Ref<HTMLButtonElement>;
  setHeaderMediaHost: (host: HTMLElement | null) => void;
}

const VIEWS: { value: MainView; text: string; label: string; title: string }[] = [
  { value: 'chat', text: 'Чат', label: 'Чат', title: 'Чат задачи' },
  { value: 'timeline', text: 'Шаги', label: 'Хронология', title: 'Хронология выполнения: каждый шаг, время и токены' },
];

/** The last segment of a project folder; backslashes read as slashes, trailing slashes dropped. */
export function projectCrumb(path: string | null): string {
  if (!path) return 'Задачи';
  const parts = path.replace(/\\/g, '/').replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || path;
}

export function FrameHeader(props: FrameHeaderProps) {
  const onMedia = props.activeSurface === 'media';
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
          <nav className="frame-crumbs" aria-label="Навигация по задаче">
            <span className="frame-crumb frame-crumb--project" title={props.projectPath ?? undefined}>
              {projectCrumb(props.projectPath)}
            </span>
            <span className="frame-crumb__sep" aria-hidden="true">
              ›
            </span>
            <span className="frame-crumb frame-crumb--task">{props.taskTitle || 'Новая задача'}</span>
          </nav>
        )}
      </div>
      {onMedia ? null : (
        <div className="frame-header__right">
          <div className="frame-view-switch quor-segmented quor-segmented--sm" role="group" aria-label="Вид задачи">
            {VIEWS.map((view) => (
              <button
                key={view.value}
                type="button"
                aria-pressed={props.mainView === view.value}
                aria-label={view.label}
                title={view.title}
                className={classNames('quor-segmented__option', 'quor-motion', 'quor-press', props.mainView === view.value && 'is-active')}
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
            title={props.inspectorShown ? 'Скрыть инспектор: изменения и контекст' : 'Показать инспектор: изменения и контекст'}
            onClick={props.onToggleInspector}
          >
            <FrameIcon name="inspector" />
          </IconButton>
        </div>
      )}
    </div>
  );
}
