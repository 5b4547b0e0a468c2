// The projects area of the sidebar: the project switcher with its popover and the add-project and
// project-folder dialog, opened from here or by the frame's requests. The task tree lists the projects.
import { useEffect, useRef, useState } from 'react';
import { keepFocusWithin } from '@quor/ui';
import { useActions, useSettings } from '../app-state/AppProvider';
import { TASK_DOMAINS } from '../app-state/slots';
import { newTaskTarget, projectInitials, type FrameProject } from '../frame/projectRules';
import { usePopover } from '../panels/usePopover';
import { ProjectDialog, type ProjectDialogMode } from './ProjectDialog';
import { REMOVE_CONFIRM_TITLE, rowFolderText, switcherTrigger } from './projectTexts';
import './projects.css';
import { FrameIcon } from '../frame/frameIcons';

export interface FolderRequest {
  seq: number;
  workspaceId: string;
}

export interface ProjectsAreaProps {
  projects: FrameProject[];
  visibleWorkspaceId: string | null;
  onVisibleWorkspaceChange: (id: string) => void;
  onCreateTaskInProject: (id: string) => void;
  addProjectRequest: number;
  folderRequest: FolderRequest | null;
}

const CONFIRM_MS = 5000;

// The last request numbers acted on, page-wide: the area is remounted whenever the rail changes form.
const handled = { add: 0, folder: 0 };

function isNewRequest(kind: keyof typeof handled, n: number): boolean {
  // A smaller number comes from a new frame that counts from 0 again.
  if (n <= handled[kind]) {
    handled[kind] = n;
    return false;
  }
  handled[kind] = n;
  return true;
}

export function ProjectsArea({
  projects,
  visibleWorkspaceId,
  onVisibleWorkspaceChange,
  onCreateTaskInProject,
  addProjectRequest,
  folderRequest,
}: ProjectsAreaProps) {
  const state = useSettings();
  const actions = useActions();
  const popover = usePopover<HTMLDivElement, HTMLButtonElement>();
  const [dialog, setDialog] = useState<ProjectDialogMode | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const confirmTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const shown =
    projects.find((p) => p.id === visibleWorkspaceId) ??
    projects.find((p) => p.id === state.currentWorkspaceId) ??
    projects[0] ??
    null;
  const trigger = switcherTrigger(shown, projects.length > 0);
  // The run engine supplies the domains; until it has, the shell's own six stand.
  const domains = state.domainPresets?.length ? state.domainPresets : TASK_DOMAINS;
  const iconOf = (id: string) => {
    const domain = (state.workspaces ?? []).find((w) => w.id === id)?.domain;
    return domains.find((d) => d.domain === domain)?.icon ?? null;
  };

  const stopConfirm = () => {
    if (confirmTimer.current) clearTimeout(confirmTimer.current);
    confirmTimer.current = null;
    setConfirming(null);
  };
  useEffect(() => () => stopConfirm(), []);
  useEffect(() => {
    if (!popover.open) stopConfirm();
  }, [popover.open]);

  // The frame's requests: a new number opens the dialog, also when this area mounts with it (the frame
  // shows a folded or narrow rail first, then asks).
  useEffect(() => {
    if (isNewRequest('add', addProjectRequest)) setDialog({ kind: 'add' });
  }, [addProjectRequest]);
  useEffect(() => {
    if (!folderRequest || !isNewRequest('folder', folderRequest.seq)) return;
    const project = projects.find((p) => p.id === folderRequest.workspaceId);
    if (!project || (project.path ?? '').trim() !== '') setDialog(null);
    else setDialog({ kind: 'folder', workspaceId: project.id, name: project.name });
  }, [folderRequest, projects]);

  const choose = (id: string) => {
    popover.setOpen(false);
    actions.selectWorkspace(id);
    onVisibleWorkspaceChange(id);
  };

  const newTaskIn = (project: FrameProject) => {
    popover.triggerRef.current?.focus();
    popover.setOpen(false);
    const target = newTaskTarget(state.currentWorkspaceId, projects, project.id);
    if (target.kind === 'bind-folder')
      setDialog({ kind: 'folder', workspaceId: target.workspaceId, name: target.name });
    else if (target.kind === 'create') {
      onVisibleWorkspaceChange(target.workspaceId);
      onCreateTaskInProject(target.workspaceId);
    } else setDialog({ kind: 'add' });
  };

  const armRemove = (id: string) => {
    stopConfirm();
    setConfirming(id);
    confirmTimer.current = setTimeout(() => {
      confirmTimer.current = null;
      setConfirming(null);
    }, CONFIRM_MS);
  };
  const remove = (id: string) => {
    stopConfirm();
    actions.removeWorkspace(id);
    // The removed row took the focused button: the focus stays in the popover (or on its trigger).
    keepFocusWithin(
      () => popover.rootRef.current,
      () => popover.triggerRef.current,
    );
  };

  return (
    <section className="rail-projects" aria-label="Проекты">
      <div className="project-switcher">
        <button
          ref={popover.triggerRef}
          type="button"
          className="project-switcher__trigger quor-motion quor-press"
          aria-label={trigger.label}
          aria-haspopup="dialog"
          aria-expanded={popover.open}
          title={trigger.title}
          onClick={() => popover.setOpen((o) => !o)}
        >
          <span className="rail-avatar">{projectInitials(shown?.name ?? '')}</span>
          <span className="project-switcher__text">
            <span className="project-switcher__name">{trigger.name}</span>
            <span className="project-switcher__folder">{trigger.folder}</span>
          </span>
          <span aria-hidden="true">▾</span>
        </button>
        {popover.open ? (
          <div ref={popover.rootRef} className="project-popover" role="dialog" aria-label="Проекты">
            <div className="project-popover__head">Проекты</div>
            {projects.length === 0 ? (
              <p className="project-popover__empty">
                Проектов пока нет. Добавьте папку — агент будет читать и писать её файлы.
              </p>
            ) : (
              <ul className="project-popover__list">
                {projects.map((p) => (
                  <li key={p.id} className="project-popover__item">
                    {confirming === p.id ? (
                      <div className="project-popover__confirm">
                        <span className="project-popover__confirm-name">{p.name}</span>
                        <button
                          type="button"
                          className="project-popover__danger"
                          aria-label={`Подтвердить удаление проекта: ${p.name}`}
                          title={REMOVE_CONFIRM_TITLE}
                          onClick={() => remove(p.id)}
                        >
                          Удалить?
                        </button>
                        <button type="button" aria-label={`Отменить удаление проекта: ${p.name}`} onClick={stopConfirm}>
                          Отмена
                        </button>
                      </div>
                    ) : (
                      <>
                        <button type="button" className="project-popover__row" onClick={() => choose(p.id)}>
                          <span className="rail-avatar rail-avatar--sm">{projectInitials(p.name)}</span>
                          <span className="project-popover__text">
                            <span className="project-popover__name">{p.name}</span>
                            <span className="project-popover__folder">{rowFolderText(p, iconOf(p.id))}</span>
                          </span>
                          {shown?.id === p.id ? <span aria-label="Текущий проект">✓</span> : null}
                        </button>
                        <button
                          type="button"
                          className="project-popover__icon"
                          aria-label={`Новая задача в проекте ${p.name}`}
                          title={`Новая задача в проекте «${p.name}»`}
                          onClick={() => newTaskIn(p)}
                        >
                          <FrameIcon name="plus" size={14} />
                        </button>
                        <button
                          type="button"
                          className="project-popover__icon"
                          aria-label={`Удалить проект: ${p.name}`}
                          title="Удалить проект"
                          onClick={() => armRemove(p.id)}
                        >
                          ✕
                        </button>
                      </>
                    )}
                  </li>
                ))}
              </ul>
            )}
            <hr className="project-popover__separator" />
            <button
              type="button"
              className="project-popover__add"
              onClick={() => {
                // The menu's rows go with it: the dialog gives the focus back to the switcher.
                popover.triggerRef.current?.focus();
                popover.setOpen(false);
                setDialog({ kind: 'add' });
              }}
            >
              Добавить проект
            </button>
          </div>
        ) : null}
      </div>

      <ProjectDialog
        mode={dialog}
        onClose={() => setDialog(null)}
        actions={actions}
        domains={domains}
        onCreated={onVisibleWorkspaceChange}
      />
    </section>
  );
}
