import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { TASK_DOMAINS } from '../app-state/slots';
import { FolderBrowser } from './FolderBrowser';
import { ToolsHttpError, ToolsUnreachableError, type DirListing } from './listDir';
import { BIND_MISSING_TEXT, ProjectDialog, boundProjectName, type ProjectDialogMode } from './ProjectDialog';
import type { FolderPick } from './pickProjectFolder';

const tree: Record<string, DirListing> = {
  '': { cwd: '/home/u', parent: '/home', dirs: ['/home/u/app', '/home/u/secret'] },
  '/home/u/app': { cwd: '/home/u/app', parent: '/home/u', dirs: [] },
};

function fakeList(overrides: Record<string, () => Promise<DirListing>> = {}) {
  return vi.fn((path?: string | null) => {
    const key = path ?? '';
    if (overrides[key]) return overrides[key]();
    if (key === '/home/u/secret') return Promise.reject(new ToolsHttpError('list_dir failed (HTTP 403)', 403));
    const listing = tree[key];
    return listing ? Promise.resolve(listing) : Promise.reject(new ToolsHttpError('list_dir failed (HTTP 404)', 404));
  });
}

function fakeActions() {
  return {
    createWorkspace: vi.fn((_n: string, _d: string, _p?: string | null) => ({ id: 'ws-new' })),
    bindWorkspaceFolder: vi.fn((id: string, _p: string, _n?: string) => (id === 'ws-gone' ? null : { id })),
    createSession: vi.fn(),
  };
}

function renderDialog(mode: ProjectDialogMode | null, extra: Partial<Parameters<typeof ProjectDialog>[0]> = {}) {
  const actions = fakeActions();
  const onClose = vi.fn();
  const listDir = fakeList();
  const view = render(
    <ProjectDialog
      mode={mode}
      onClose={onClose}
      actions={actions}
      domains={TASK_DOMAINS}
      systemPicker={false}
      listDir={listDir}
      {...extra}
    />,
  );
  return { ...view, actions, onClose, listDir };
}

describe('FolderBrowser', () => {
  it('walks into folders, shows a 403 as "Нет доступа к этой папке" and picks the shown folder', async () => {
    const onPick = vi.fn();
    render(<FolderBrowser onPick={onPick} listDir={fakeList()} />);
    fireEvent.click(await screen.findByRole('button', { name: /secret/ }));
    expect(await screen.findByText('Нет доступа к этой папке')).toBeTruthy();
    expect(screen.queryByText(/Локальный сервис QuorBench не ответил/)).toBeNull();

    fireEvent.change(screen.getByLabelText('Путь к папке'), { target: { value: '  /home/u/app ' } });
    fireEvent.keyDown(screen.getByLabelText('Путь к папке'), { key: 'Enter' });
    expect(await screen.findByText('Папок нет — внутри только файлы, эту папку можно выбрать.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать app' }));
    expect(onPick).toHaveBeenCalledWith('/home/u/app');
  });

  it('"Перейти" with the shown path does nothing; only the newest listing is applied', async () => {
    let releaseSlow: (l: DirListing) => void = () => {};
    const slow = new Promise<DirListing>((ok) => (releaseSlow = ok));
    const listDir = fakeList({ '/slow': () => slow });
    render(<FolderBrowser startPath="/slow" onPick={vi.fn()} listDir={listDir} />);
    // Navigation is ignored while the first listing loads.
    fireEvent.change(screen.getByLabelText('Путь к папке'), { target: { value: '/home/u/app' } });
    fireEvent.keyDown(screen.getByLabelText('Путь к папке'), { key: 'Enter' });
    expect(listDir).toHaveBeenCalledTimes(1);
    await act(async () => releaseSlow({ cwd: '/slow', parent: null, dirs: ['/slow/a'] }));
    expect((screen.getByRole('button', { name: 'Перейти' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'На уровень выше' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByLabelText('Путь к папке'), { key: 'Enter' });
    expect(listDir).toHaveBeenCalledTimes(1);
  });

  it('an unreachable service shows its message, the note and a retry of the typed path', async () => {
    const listDir = vi.fn((_p?: string | null) =>
      Promise.reject(
        new ToolsUnreachableError('http://x/tools/list_dir', 'Локальный сервис инструментов не отвечает (http://x).'),
      ),
    );
    render(<FolderBrowser onPick={vi.fn()} listDir={listDir} />);
    expect(await screen.findByText('Локальный сервис инструментов не отвечает (http://x).')).toBeTruthy();
    expect(screen.getByText(/Введите путь к папке вручную выше/)).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Путь к папке'), { target: { value: '/typed' } });
    fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
    expect(listDir).toHaveBeenLastCalledWith('/typed');
    fireEvent.change(screen.getByLabelText('Путь к папке'), { target: { value: '' } });
    await screen.findByRole('button', { name: 'Повторить' });
    fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
    expect(listDir).toHaveBeenLastCalledWith('/');
  });
});

describe('ProjectDialog', () => {
  it('add mode: a folder from the browser proposes the name; "Создать" stores name, domain and folder', async () => {
    const { actions, onClose } = renderDialog({ kind: 'add' });
    expect((screen.getByRole('button', { name: 'Создать' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(/Папку можно выбрать позже/)).toBeTruthy();
    fireEvent.click(await screen.findByRole('button', { name: 'app' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Выбрать app' }));
    expect((screen.getByPlaceholderText('Например, ArcEngine') as HTMLInputElement).value).toBe('app');
    expect(screen.getByText('Подставлено из имени папки — можно изменить.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Изменить' })).toBeTruthy();
    fireEvent.click(screen.getByRole('radio', { name: /Анализ/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Создать' }));
    expect(actions.createWorkspace).toHaveBeenCalledWith('app', 'research', '/home/u/app');
    expect(onClose).toHaveBeenCalled();
  });

  it('a system picker that is unsupported falls back to the browser with its message; a failure stays inline', async () => {
    const answers: FolderPick[] = [
      { kind: 'failed', message: 'не удалось открыть системный диалог выбора папки: boom' },
      {
        kind: 'unsupported',
        message: 'на этой платформе системный выбор папки недоступен — выберите папку в списке ниже',
      },
    ];
    const pick = vi.fn(() => Promise.resolve(answers.shift()!));
    renderDialog({ kind: 'add' }, { systemPicker: true, pick });
    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку…/ }));
    expect(await screen.findByText('не удалось открыть системный диалог выбора папки: boom')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку…/ }));
    expect(await screen.findByText(/выберите папку в списке ниже/)).toBeTruthy();
    expect(await screen.findByLabelText('Путь к папке')).toBeTruthy();
  });

  it('folder mode binds the folder, renaming a placeholder project, then creates a task', async () => {
    const pick = vi.fn(() => Promise.resolve<FolderPick>({ kind: 'picked', path: '/home/u/app', name: 'app' }));
    const { actions, onClose } = renderDialog(
      { kind: 'folder', workspaceId: 'ws-1', name: 'Без проекта' },
      { systemPicker: true, pick },
    );
    const bind = screen.getByRole('button', { name: 'Привязать' }) as HTMLButtonElement;
    expect(bind.disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку…/ }));
    await waitFor(() => expect(bind.disabled).toBe(false));
    fireEvent.click(bind);
    expect(actions.bindWorkspaceFolder).toHaveBeenCalledWith('ws-1', '/home/u/app', 'app');
    expect(onClose).toHaveBeenCalled();
    expect(actions.createSession).toHaveBeenCalledWith('ws-1', 'Новая задача');
  });

  it('folder mode for a project that is gone shows the inline error and creates nothing', async () => {
    const pick = vi.fn(() => Promise.resolve<FolderPick>({ kind: 'picked', path: '/srv/x', name: 'x' }));
    const { actions, onClose } = renderDialog(
      { kind: 'folder', workspaceId: 'ws-gone', name: 'Old' },
      { systemPicker: true, pick },
    );
    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку…/ }));
    await waitFor(() =>
      expect((screen.getByRole('button', { name: 'Привязать' }) as HTMLButtonElement).disabled).toBe(false),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Привязать' }));
    expect(screen.getByText(BIND_MISSING_TEXT)).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    expect(actions.createSession).not.toHaveBeenCalled();
  });

  it.each([
    ['Arc', '/srv/x', 'Arc'],
    ['  Arc  ', '/srv/x', 'Arc'],
    ['Без проекта', '/srv/x/', 'x'],
    ['', '/srv/x', 'x'],
    ['  ', '', ''],
  ])('a bound folder names project %j with folder %j as %j', (name, folder, expected) => {
    expect(boundProjectName(name, folder)).toBe(expected);
  });
});
