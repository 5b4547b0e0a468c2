import '../app-state/testing/engineParts';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { ActionsContext, SettingsContext } from '../app-state/AppProvider';
import type { HubActions, SettingsValue } from '../app-state/AppProvider';
import { DEFAULT_SETTINGS } from '../services/settings/defaults';
import { OPEN_INSPECTOR_EVENT, OPEN_SETTINGS_EVENT } from '../shellEvents';
import { LAYOUT_KEY, NARROW_QUERY } from './layout';
import { WorkspaceShell } from './WorkspaceShell';
import HelpAboutDialog from '../help-about/HelpAboutDialog';

const REDUCED = '(prefers-reduced-motion: reduce)';
const ARC = { id: 'ws-a', name: 'ArcEngine', domain: 'code', path: '/home/u/arc', updated_at: '' };

function renderShell({ workspaces = [ARC], currentWorkspaceId = 'ws-a' as string | null } = {}) {
  const actions = { logout: vi.fn(), createSession: vi.fn(), selectSession: vi.fn() };
  const state = {
    user: null,
    workspaces,
    sessions: [],
    currentWorkspaceId,
    currentWorkspacePath: workspaces.find((w) => w.id === currentWorkspaceId)?.path ?? null,
    currentSessionId: null,
    settings: { ...DEFAULT_SETTINGS },
    models: [],
    agents: [],
    mode: 'standard',
    priority: 'normal',
    activeAgentId: '',
    projectAllowedCommands: [],
    modelCatalogLoading: false,
    modelCatalogError: null,
    selectedModel: '',
  } as unknown as SettingsValue;
  const view = render(
    <SettingsContext.Provider value={state}>
      <ActionsContext.Provider value={actions as unknown as HubActions}>
        <WorkspaceShell />
      </ActionsContext.Provider>
    </SettingsContext.Provider>,
  );
  return { ...view, actions };
}

function setWidth(width: number) {
  Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
  act(() => void window.dispatchEvent(new Event('resize')));
}

const frame = () => document.querySelector('.app-frame')!;
const ctrl = (key: string, extra: KeyboardEventInit = {}) =>
  act(
    () =>
      void fireEvent.keyDown(document.activeElement ?? window, {
        key,
        code: `Key${key.toUpperCase()}`,
        ctrlKey: true,
        ...extra,
      }),
  );
const fire = (name: string, detail: unknown) => act(() => void window.dispatchEvent(new CustomEvent(name, { detail })));
const inspectorDrawer = () => screen.queryByRole('dialog', { name: 'Инспектор' });
const dockedInspector = () => screen.queryByRole('complementary', { name: 'Инспектор' });

beforeEach(() => {
  localStorage.clear();
  installMatchMedia((q) => q === REDUCED);
  setWidth(1300);
});
afterEach(() => {
  installMatchMedia(() => false);
  vi.useRealTimers();
});

describe('WorkspaceShell', () => {
  it('marks the page while mounted and carries its class list', () => {
    const { unmount } = renderShell();
    expect(document.documentElement.hasAttribute('data-app-shell')).toBe(true);
    expect(frame().className.split(' ')).toEqual(
      expect.arrayContaining([
        'app-frame',
        'task-workspace',
        'dsh-layout-port',
        'dsh-visual-fix',
        'workspace-width-port',
        'workspace-experience',
      ]),
    );
    expect(screen.getByRole('complementary', { name: 'Навигация проекта' })).toBeTruthy();
    unmount();
    expect(document.documentElement.hasAttribute('data-app-shell')).toBe(false);
  });

  it('at 1300 px the inspector opens as a drawer, docks once the sidebar folds, and the layout is stored', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    renderShell();
    const toggle = screen.getByRole('button', { name: 'Показать инспектор' });
    act(() => toggle.click());
    expect(inspectorDrawer()).not.toBeNull();
    expect(frame().classList.contains('details-open')).toBe(false);

    ctrl('b'); // toggle-sidebar works from inside the drawer
    expect(inspectorDrawer()).toBeNull();
    expect(dockedInspector()).not.toBeNull();
    expect(frame().classList.contains('details-open')).toBe(true);
    expect(frame().classList.contains('sidebar-collapsed')).toBe(true);

    act(() => {
      vi.advanceTimersByTime(199);
    });
    expect(localStorage.getItem(LAYOUT_KEY)).toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(JSON.parse(localStorage.getItem(LAYOUT_KEY)!)).toEqual({
      sidebarWidth: 240,
      sidebarCollapsed: true,
      detailsWidth: 430,
    });

    // Escape closes the docked inspector and the focus goes back to its toggle.
    act(() => (document.activeElement as HTMLElement | null)?.blur());
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    expect(dockedInspector()).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Показать инспектор' }));
  });

  it('Escape over the docked inspector belongs to the help dialog above the frame', () => {
    setWidth(1600);
    renderShell();
    act(() => screen.getByRole('button', { name: 'Показать инспектор' }).click());
    expect(dockedInspector()).not.toBeNull();
    const onClose = vi.fn();
    const help = render(<HelpAboutDialog open onClose={onClose} />);
    act(() => (document.activeElement as HTMLElement | null)?.blur());
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(dockedInspector()).not.toBeNull();
    help.unmount();
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    expect(dockedInspector()).toBeNull();
  });

  it('an open-inspector event with an unknown tab opens on diff, leaving the media surface; context opens the context pane', async () => {
    setWidth(1600);
    renderShell();
    act(() => screen.getByRole('button', { name: 'Медиастудия' }).click());
    await waitFor(() => expect(screen.getByRole('main').getAttribute('data-view')).toBe('media'));
    fire(OPEN_INSPECTOR_EVENT, { tab: 'preview' });
    await waitFor(() => expect(screen.getByRole('main').getAttribute('data-view')).toBe('chat'));
    const inspector = () => dockedInspector()!.querySelector('.inspector')!;
    expect(inspector().getAttribute('data-tab')).toBe('diff');
    fire(OPEN_INSPECTOR_EVENT, { tab: 'context', contextSubTab: 'jobs' });
    expect(inspector().getAttribute('data-pane')).toBe('context');
  });

  it('Ctrl+K opens the palette (also on a Russian layout); the open-settings event closes it and opens the sheet', async () => {
    renderShell();
    ctrl('л', { code: 'KeyK' });
    expect(screen.getByRole('dialog', { name: 'Команды' })).toBeTruthy();
    fire(OPEN_SETTINGS_EVENT, { section: 'nope' });
    expect(screen.queryByRole('dialog', { name: 'Команды' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Настройки' })).toBeTruthy();
    // The settings panel is loaded on first use; a loaded machine may take a while.
    expect(await screen.findByRole('heading', { name: 'Модели' }, { timeout: 20_000 })).toBeTruthy();
    // Ctrl+Shift+K is not the palette.
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    ctrl('K', { shiftKey: true });
    expect(screen.queryByRole('dialog', { name: 'Команды' })).toBeNull();
  }, 30_000);

  it('new task: creates a session in a project with a folder, else shows the rail for a project first', () => {
    const withProject = renderShell();
    ctrl('n');
    expect(withProject.actions.createSession).toHaveBeenCalledWith('ws-a', 'Новая задача');
    withProject.unmount();

    localStorage.setItem(LAYOUT_KEY, JSON.stringify({ sidebarCollapsed: true }));
    const empty = renderShell({ workspaces: [], currentWorkspaceId: null });
    expect(frame().classList.contains('sidebar-collapsed')).toBe(true);
    act(() => screen.getByRole('button', { name: 'Новая задача · нет проекта' }).click());
    expect(empty.actions.createSession).not.toHaveBeenCalled();
    expect(frame().classList.contains('sidebar-collapsed')).toBe(false);
  });

  it("a tree row's new-task button follows the new-task rule: a project without a folder asks for one", async () => {
    const NOTES = { id: 'ws-n', name: 'Notes', domain: 'writing', path: '', updated_at: '' };
    const { actions } = renderShell({ workspaces: [ARC, NOTES] });
    act(() => screen.getByRole('button', { name: 'Новая задача в проекте ArcEngine' }).click());
    expect(actions.createSession).toHaveBeenCalledWith('ws-a', 'Новая задача');
    actions.createSession.mockClear();

    act(() => screen.getByRole('button', { name: 'Новая задача в проекте Notes' }).click());
    expect(await screen.findByRole('dialog', { name: 'Папка проекта' })).toBeTruthy();
    expect(actions.createSession).not.toHaveBeenCalled();
  });

  it('in narrow mode there is no docked sidebar: the menu opens the navigation drawer, the inspector only as a drawer', () => {
    installMatchMedia((q) => q === REDUCED || q === NARROW_QUERY);
    setWidth(3000);
    renderShell();
    expect(screen.queryByRole('complementary', { name: 'Навигация проекта' })).toBeNull();
    expect(document.querySelector('.resize-handle--sidebar')).toBeNull();
    act(() => screen.getByRole('button', { name: 'Открыть меню' }).click());
    const drawer = screen.getByRole('dialog', { name: 'Навигация' });
    expect(drawer.querySelector('[aria-label="Свернуть боковую панель"]')).toBeNull();
    expect(frame().classList.contains('rail-open')).toBe(true);
    // Its settings action closes the drawer first.
    act(() => screen.getByRole('button', { name: 'Настройки' }).click());
    expect(screen.queryByRole('dialog', { name: 'Навигация' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Настройки' })).toBeTruthy();
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    act(() => screen.getByRole('button', { name: 'Показать инспектор' }).click());
    expect(inspectorDrawer()).not.toBeNull();
  });

  it('the conversation handle clamps keys against the measured width and feeds the stage its width', async () => {
    class MeasuringObserver {
      constructor(private readonly cb: ResizeObserverCallback) {}
      observe(el: Element) {
        this.cb(
          [{ target: el, contentRect: { width: 1000.4 } } as unknown as ResizeObserverEntry],
          this as unknown as ResizeObserver,
        );
      }
      disconnect() {}
      unobserve() {}
    }
    const original = window.ResizeObserver;
    Object.defineProperty(window, 'ResizeObserver', { configurable: true, writable: true, value: MeasuringObserver });
    try {
      localStorage.setItem('quor.layout.v3', JSON.stringify({ conversationWidth: 500 }));
      renderShell();
      // The conversation panel loads lazily, which takes a while on a loaded machine.
      await waitFor(() => expect(document.querySelector('.conversation-stage')).not.toBeNull(), { timeout: 10_000 });
      const stage = () =>
        (document.querySelector('.conversation-stage') as HTMLElement).style.getPropertyValue('--conversation-width');
      expect(stage()).toBe('720px');
      const handle = screen.getByRole('separator', { name: 'Ширина беседы' });
      expect([handle.getAttribute('aria-valuemin'), handle.getAttribute('aria-valuemax')]).toEqual(['720', '1000']);
      fireEvent.keyDown(handle, { key: 'ArrowLeft' });
      expect(stage()).toBe('720px');
      fireEvent.keyDown(handle, { key: 'ArrowRight' });
      expect(stage()).toBe('800px');
      fireEvent.keyDown(handle, { key: 'End' });
      expect(stage()).toBe('1000px');
    } finally {
      Object.defineProperty(window, 'ResizeObserver', { configurable: true, writable: true, value: original });
    }
  });
});
