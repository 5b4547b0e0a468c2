import '../app-state/testing/engineParts';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ActionsContext, SettingsContext } from '../app-state/AppProvider';
import type { HubActions, SettingsValue } from '../app-state/AppProvider';
import { TASK_DOMAINS } from '../app-state/slots';
import { ProjectsArea, type FolderRequest } from './ProjectsArea';
import { REMOVE_CONFIRM_TITLE } from './projectTexts';

const ARC = { id: 'ws-a', name: 'ArcEngine', domain: 'code', path: '/home/u/arc', updated_at: '' };
const NOTES = { id: 'ws-n', name: 'Notes', domain: 'text', updated_at: '' };

function renderArea(props: { addProjectRequest?: number; folderRequest?: FolderRequest | null } = {}) {
  const actions = {
    selectWorkspace: vi.fn(),
    removeWorkspace: vi.fn(),
    createWorkspace: vi.fn(() => ({ id: 'ws-new' })),
    bindWorkspaceFolder: vi.fn(),
    createSession: vi.fn(),
  };
  const state = {
    workspaces: [ARC, NOTES],
    currentWorkspaceId: 'ws-a',
    domainPresets: TASK_DOMAINS,
  } as unknown as SettingsValue;
  const onCreateTaskInProject = vi.fn();
  const onVisibleWorkspaceChange = vi.fn();
  const ui = (p: typeof props) => (
    <SettingsContext.Provider value={state}>
      <ActionsContext.Provider value={actions as unknown as HubActions}>
        <ProjectsArea
          projects={[ARC, NOTES]}
          visibleWorkspaceId={null}
          onVisibleWorkspaceChange={onVisibleWorkspaceChange}
          onCreateTaskInProject={onCreateTaskInProject}
          addProjectRequest={p.addProjectRequest ?? 0}
          folderRequest={p.folderRequest ?? null}
        />
      </ActionsContext.Provider>
    </SettingsContext.Provider>
  );
  const view = render(ui(props));
  return {
    ...view,
    actions,
    onCreateTaskInProject,
    onVisibleWorkspaceChange,
    rerenderWith: (p: typeof props) => view.rerender(ui(p)),
  };
}

const openSwitcher = () => fireEvent.click(screen.getByRole('button', { name: 'Проект: ArcEngine. Сменить проект' }));

afterEach(() => vi.useRealTimers());

describe('ProjectsArea', () => {
  it('removal takes two clicks, and the confirmation says the task transcripts in the folder go too', () => {
    vi.useFakeTimers();
    const { actions } = renderArea();
    openSwitcher();
    fireEvent.click(screen.getByRole('button', { name: 'Удалить проект: ArcEngine' }));
    const confirm = screen.getByRole('button', { name: 'Подтвердить удаление проекта: ArcEngine' });
    expect(confirm.getAttribute('title')).toBe(REMOVE_CONFIRM_TITLE);
    expect(REMOVE_CONFIRM_TITLE).toMatch(/истории его задач будут удалены из папки проекта/);
    expect(REMOVE_CONFIRM_TITLE).not.toMatch(/\(файлы на диске сохранятся\)/);
    expect(actions.removeWorkspace).not.toHaveBeenCalled();

    // Only one row confirms at a time, and the confirmation ends after 5 s.
    fireEvent.click(screen.getByRole('button', { name: 'Удалить проект: Notes' }));
    expect(screen.queryByRole('button', { name: 'Подтвердить удаление проекта: ArcEngine' })).toBeNull();
    act(() => void vi.advanceTimersByTime(5000));
    expect(screen.queryByRole('button', { name: 'Подтвердить удаление проекта: Notes' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Удалить проект: ArcEngine' }));
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить удаление проекта: ArcEngine' }));
    expect(actions.removeWorkspace).toHaveBeenCalledWith('ws-a');
  });

  it('after a removal the focus stays in the popover', async () => {
    const { actions } = renderArea();
    openSwitcher();
    fireEvent.click(screen.getByRole('button', { name: 'Удалить проект: Notes' }));
    const confirm = screen.getByRole('button', { name: 'Подтвердить удаление проекта: Notes' });
    confirm.focus();
    fireEvent.click(confirm);
    expect(actions.removeWorkspace).toHaveBeenCalledWith('ws-n');
    await act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    expect(screen.getByRole('dialog', { name: 'Проекты' }).contains(document.activeElement)).toBe(true);
  });

  it('choosing a row selects the project; a row new-task without folder asks for the folder', () => {
    const { actions, onCreateTaskInProject } = renderArea();
    openSwitcher();
    expect(screen.getByText('«» без папки')).toBeTruthy();
    const newTask = screen.getByRole('button', { name: 'Новая задача в проекте Notes' });
    // Drawn, not a font glyph the window may lack.
    expect(newTask.querySelector('svg')).not.toBeNull();
    expect(newTask.textContent).toBe('');
    fireEvent.click(newTask);
    expect(screen.getByRole('dialog', { name: 'Папка проекта' })).toBeTruthy();
    expect(screen.getByText('Проект: Notes')).toBeTruthy();
    expect(onCreateTaskInProject).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));

    openSwitcher();
    fireEvent.click(screen.getByRole('button', { name: 'Новая задача в проекте ArcEngine' }));
    expect(onCreateTaskInProject).toHaveBeenCalledWith('ws-a');
    openSwitcher();
    fireEvent.click(screen.getByText('Notes', { selector: '.project-popover__name' }));
    expect(actions.selectWorkspace).toHaveBeenCalledWith('ws-n');
  });

  it("the frame's requests: a new add number opens add mode; a folder request for a project with a folder closes instead", () => {
    const { rerenderWith } = renderArea();
    expect(screen.queryByRole('dialog')).toBeNull();
    rerenderWith({ addProjectRequest: 1 });
    expect(screen.getByRole('dialog', { name: 'Добавить проект' })).toBeTruthy();
    rerenderWith({ addProjectRequest: 1, folderRequest: { seq: 1, workspaceId: 'ws-n' } });
    expect(screen.getByRole('dialog', { name: 'Папка проекта' })).toBeTruthy();
    rerenderWith({ addProjectRequest: 1, folderRequest: { seq: 2, workspaceId: 'ws-a' } });
    expect(screen.queryByRole('dialog', { name: 'Папка проекта' })?.closest('[data-state="open"]') ?? null).toBeNull();
  });

  it('a request made while the area was not mounted (a folded rail being expanded) still opens the dialog', () => {
    const first = renderArea();
    first.unmount();
    renderArea({ addProjectRequest: 1 });
    expect(screen.getByRole('dialog', { name: 'Добавить проект' })).toBeTruthy();
  });
});
