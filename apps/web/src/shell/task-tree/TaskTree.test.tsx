import '../app-state/testing/engineParts';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ActionsContext, JournalContext, SettingsContext } from '../app-state/AppProvider';
import type { HubActions, JournalValue, SettingsValue } from '../app-state/AppProvider';
import { activityOf } from './taskLists';
import { TaskTree } from './TaskTree';

// A row's activity is worked out as the list draws it: a call is a drawing of a row.
vi.mock('./taskLists', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./taskLists')>();
  return { ...actual, activityOf: vi.fn(actual.activityOf) };
});

const NOW = new Date(2026, 11, 20, 12).getTime();
const W = { id: 'w', name: 'Arc', path: '/home/u/arc' };
const X = { id: 'x', name: 'Bolt' };
const task = (id: string, workspace = 'w', hoursAgo = 1, extra: Record<string, unknown> = {}) => ({
  id,
  title: `Задача ${id}`,
  workspace_id: workspace,
  updated_at: new Date(NOW - hoursAgo * 3600_000).toISOString(),
  ...extra,
});

function renderTree(projects: { id: string; name: string }[], sessions: unknown[]) {
  const actions = {
    selectSession: vi.fn(),
    selectWorkspace: vi.fn(),
    archiveSession: vi.fn(),
    unarchiveSession: vi.fn(),
    removeSession: vi.fn(),
    removeWorkspace: vi.fn(),
  };
  const tree = (list: unknown[], shownProjects = projects) => (
    <SettingsContext.Provider
      value={{ sessions: list, currentWorkspaceId: 'w', currentSessionId: null } as unknown as SettingsValue}
    >
      <ActionsContext.Provider value={actions as unknown as HubActions}>
        <TaskTree
          projects={shownProjects}
          visibleWorkspaceId="w"
          onVisibleWorkspaceChange={vi.fn()}
          onSelectSurface={vi.fn()}
          onRequestAddProject={vi.fn()}
          onNewTaskInProject={vi.fn()}
          now={() => NOW}
        />
      </ActionsContext.Provider>
    </SettingsContext.Provider>
  );
  const view = render(tree(sessions));
  return {
    actions,
    rerender: (list: unknown[], shownProjects = projects) => view.rerender(tree(list, shownProjects)),
  };
}

afterEach(() => vi.useRealTimers());

describe('TaskTree', () => {
  it('a step of a run leaves the list undrawn; a change of the run marks it shows draws it', () => {
    const journal = (patch: Partial<JournalValue>) =>
      ({ streaming: true, awaitingDecision: false, subagents: [], trajectory: [], ...patch }) as JournalValue;
    // The rail's props and the settings stay as they were while the rail does not draw again.
    const props = {
      projects: [W],
      visibleWorkspaceId: 'w',
      onVisibleWorkspaceChange: vi.fn(),
      onSelectSurface: vi.fn(),
      onRequestAddProject: vi.fn(),
      onNewTaskInProject: vi.fn(),
      now: () => NOW,
    };
    const settings = {
      sessions: [task('a'), task('b')],
      currentWorkspaceId: 'w',
      currentSessionId: 'a',
    } as unknown as SettingsValue;
    const actions = {} as HubActions;
    const tree = (value: JournalValue) => (
      <SettingsContext.Provider value={settings}>
        <ActionsContext.Provider value={actions}>
          <JournalContext.Provider value={value}>
            <TaskTree {...props} />
          </JournalContext.Provider>
        </ActionsContext.Provider>
      </SettingsContext.Provider>
    );
    const view = render(tree(journal({})));
    const row = (id: string) =>
      screen.getByRole('button', { name: new RegExp(`^Открыть задачу: Задача ${id}`) }).closest('li')!;
    expect(row('a').dataset.activity).toBe('running');
    const drawn = vi.mocked(activityOf);
    drawn.mockClear();

    // The trajectory grows and the worker list comes anew with the same workers: nothing the rows show.
    const worker = { id: 'w1', status: 'running', sessionId: 'b' };
    view.rerender(tree(journal({ trajectory: [{ id: 'c1', ts: 1, kind: 'tool_call' }], subagents: [worker] })));
    expect(row('b').dataset.activity).toBe('running');
    drawn.mockClear();
    view.rerender(tree(journal({ trajectory: [{ id: 'c2', ts: 2, kind: 'tool_call' }], subagents: [{ ...worker }] })));
    expect(drawn).not.toHaveBeenCalled();

    view.rerender(tree(journal({ awaitingDecision: true, subagents: [{ ...worker, status: 'done' }] })));
    expect(drawn).toHaveBeenCalled();
    expect(row('a').dataset.activity).toBe('waiting');
    expect(row('b').dataset.activity).toBe('idle');
  });

  it('shows four tasks of a project, then all six behind "Ещё (2)", and folds back', () => {
    renderTree(
      [W, X],
      [1, 2, 3, 4, 5, 6].map((n) => task(`t${n}`, 'w', n)),
    );
    const group = screen.getByRole('group', { name: 'Arc' });
    expect(within(group).getAllByRole('listitem')).toHaveLength(4);
    fireEvent.click(within(group).getByRole('button', { name: 'Показать ещё 2 в проекте Arc' }));
    expect(within(group).getAllByRole('listitem')).toHaveLength(6);
    expect(within(group).getByRole('button', { name: 'Свернуть задачи проекта Arc' }).textContent).toBe('Свернуть');
    // The other project is collapsed and has no tasks to count.
    expect(screen.getByRole('button', { name: 'Bolt: раскрыть проект' })).toBeTruthy();
  });

  it('arms the delete button on the first click, disarms after 5 s, and deletes on a second click within 5 s', () => {
    vi.useFakeTimers({ now: NOW });
    const { actions } = renderTree([W], [task('a')]);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить задачу: Задача a' }));
    const armed = screen.getByRole('button', { name: 'Подтвердить удаление задачи: Задача a' });
    expect(armed.textContent).toBe('Удалить?');
    expect(screen.queryByRole('button', { name: 'Архивировать задачу: Задача a' })).toBeNull();
    act(() => void vi.advanceTimersByTime(5000));
    expect(screen.queryByRole('button', { name: /Подтвердить удаление/ })).toBeNull();
    expect(actions.removeSession).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole('button', { name: 'Удалить задачу: Задача a' }));
    act(() => void vi.advanceTimersByTime(4900));
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить удаление задачи: Задача a' }));
    expect(actions.removeSession).toHaveBeenCalledWith('a');
  });

  it('a project row removes in two steps with its own texts, hiding its new-task button meanwhile', () => {
    const { actions } = renderTree([W, X], [task('a')]);
    const newTask = screen.getByRole('button', { name: 'Новая задача в проекте Arc' });
    expect(newTask.querySelector('svg')).not.toBeNull();
    expect(newTask.textContent).toBe('');
    const remove = screen.getByRole('button', { name: 'Удалить проект Arc из QuorBench' });
    expect(remove.getAttribute('title')).toBe('Убрать проект «Arc» из QuorBench (файлы на диске сохранятся)');
    fireEvent.click(remove);
    const armed = screen.getByRole('button', { name: 'Подтвердить удаление проекта Arc из QuorBench' });
    expect(armed.textContent).toBe('Убрать?');
    expect(armed.getAttribute('title')).toMatch(/^Нажмите ещё раз — проект «Arc» уберётся из QuorBench/);
    expect(screen.queryByRole('button', { name: 'Новая задача в проекте Arc' })).toBeNull();
    expect(actions.removeWorkspace).not.toHaveBeenCalled();
    fireEvent.click(armed);
    expect(actions.removeWorkspace).toHaveBeenCalledWith('w');
  });

  it('after a project or a task is removed the focus stays in the list, on its first button', async () => {
    const { actions, rerender } = renderTree([W, X], [task('a'), task('b', 'x'), task('c', 'x', 2)]);
    const list = screen.getByRole('list', { name: 'Проекты и задачи' });
    const frame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

    fireEvent.click(screen.getByRole('button', { name: 'Удалить проект Arc из QuorBench' }));
    const armed = screen.getByRole('button', { name: 'Подтвердить удаление проекта Arc из QuorBench' });
    armed.focus();
    fireEvent.click(armed);
    expect(actions.removeWorkspace).toHaveBeenCalledWith('w');
    rerender([task('b', 'x'), task('c', 'x', 2)], [X]);
    await frame();
    expect(document.activeElement?.tagName).toBe('BUTTON');
    expect(list.contains(document.activeElement)).toBe(true);

    const remove = screen.getByRole('button', { name: 'Удалить задачу: Задача b' });
    fireEvent.click(remove);
    const confirmTask = screen.getByRole('button', { name: 'Подтвердить удаление задачи: Задача b' });
    confirmTask.focus();
    fireEvent.click(confirmTask);
    expect(actions.removeSession).toHaveBeenCalledWith('b');
    rerender([task('c', 'x', 2)], [X]);
    await frame();
    expect(document.activeElement?.getAttribute('aria-label')).toMatch(/Задача c/);
  });

  it('ends a confirmation on Escape and on a press outside the row', () => {
    const { actions } = renderTree([W], [task('a'), task('b', 'w', 2)]);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить задачу: Задача a' }));
    fireEvent.keyDown(screen.getByRole('button', { name: 'Подтвердить удаление задачи: Задача a' }), { key: 'Escape' });
    expect(screen.queryByRole('button', { name: /Подтвердить удаление/ })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Удалить задачу: Задача a' }));
    fireEvent.pointerDown(screen.getByRole('button', { name: 'Открыть задачу: Задача b' }));
    expect(screen.queryByRole('button', { name: /Подтвердить удаление/ })).toBeNull();
    expect(actions.removeSession).not.toHaveBeenCalled();
  });

  it('with two projects, archiving the last active task leaves "Задач пока нет" and grows the archive', () => {
    const { actions, rerender } = renderTree([W, X], [task('a'), task('old', 'x', 5, { archived_at: 'yes' })]);
    fireEvent.click(screen.getByRole('button', { name: 'Архивировать задачу: Задача a' }));
    expect(actions.archiveSession).toHaveBeenCalledWith('a');
    rerender([
      task('a', 'w', 1, { archived_at: new Date(NOW).toISOString() }),
      task('old', 'x', 5, { archived_at: 'yes' }),
    ]);
    expect(within(screen.getByRole('group', { name: 'Arc' })).getByText('Задач пока нет')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Открыть архив (2)' }));
    fireEvent.click(screen.getByRole('button', { name: 'Вернуть задачу из архива: Задача a' }));
    expect(actions.unarchiveSession).toHaveBeenCalledWith('a');
  });

  it('with one project, names the empty states', () => {
    const { rerender } = renderTree([W], []);
    expect(screen.getByText('В проекте «Arc» задач пока нет')).toBeTruthy();
    rerender([task('a', 'w', 1, { archived_at: 'yes' })]);
    expect(screen.getByText('Активных задач нет')).toBeTruthy();
  });

  it('without projects offers "Добавить проект"', () => {
    renderTree([], []);
    expect(screen.getByText('Нет рабочих пространств')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Добавить проект' })).toBeTruthy();
  });
});
