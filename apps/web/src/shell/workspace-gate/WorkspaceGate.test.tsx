import '../app-state/testing/engineParts';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppProvider, type AppState } from '../app-state/AppProvider';
import { vendorTokenStore } from '../services/api/vendor';
import { ENTRY_CHOICE_EVENT, ENTRY_CHOICE_KEY, ONBOARDING_COMPLETE_KEY } from '../gateFlags';
import { requestHelp } from '../shellEvents';
import { TOKEN_READ_WAIT_MS, WorkspaceGate } from './WorkspaceGate';
import { SHORTCUTS } from '../shortcuts/shortcutTable';

// The keyring read can be held open by a test; by default it has answered.
const keyring = vi.hoisted(() => ({ ready: () => Promise.resolve() }));
vi.mock('../accountToken', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../accountToken')>()),
  vendorTokensReady: () => keyring.ready(),
}));

const USER = { id: 'u1', name: 'Аня', email: 'anya@example.test' };

function renderGate(initial: Partial<AppState> = {}) {
  return render(
    <AppProvider initial={{ booting: false, ...initial }}>
      <WorkspaceGate />
    </AppProvider>,
  );
}

const login = () => screen.queryByRole('button', { name: 'Без входа' });
const workspace = () => document.querySelector('.app-frame');
// The tour is named by its first step's title.
const TOUR_FIRST_STEP = 'QuorBench — рабочий кабинет для агентов';
const tour = () => screen.queryByRole('dialog', { name: TOUR_FIRST_STEP });

beforeEach(() => {
  localStorage.clear();
  vendorTokenStore().clear();
  document.body.innerHTML = '';
});
afterEach(() => {
  vi.useRealTimers();
});

describe('WorkspaceGate', () => {
  it('shows the boot line while the hub is booting', () => {
    renderGate({ booting: true });
    const boot = screen.getByRole('status');
    expect(boot).toHaveProperty('className', 'boot');
    expect(boot.getAttribute('aria-busy')).toBe('true');
    expect(boot.textContent).toContain('QuorBench — загрузка рабочего пространства…');
    expect(login()).toBeNull();
  });

  it('a guest choice is stored, announced and leads to the workspace with the tour above it', async () => {
    const announced = vi.fn();
    window.addEventListener(ENTRY_CHOICE_EVENT, announced);
    renderGate();
    await userEvent.click(await screen.findByRole('button', { name: 'Без входа' }));
    expect(localStorage.getItem(ENTRY_CHOICE_KEY)).toBe('guest');
    expect(announced).toHaveBeenCalledOnce();
    await waitFor(() => expect(workspace()).not.toBeNull());
    expect(await screen.findByRole('dialog', { name: TOUR_FIRST_STEP })).toBeTruthy();
    // The workspace wrapper is silenced while the tour covers it.
    expect(document.querySelector('.workspace-gate')?.hasAttribute('inert')).toBe(true);

    await userEvent.click(screen.getByRole('button', { name: 'Пропустить' }));
    expect(localStorage.getItem(ONBOARDING_COMPLETE_KEY)).toBe('1');
    await waitFor(() => expect(tour()).toBeNull());
    expect(document.querySelector('.workspace-gate')?.hasAttribute('inert')).toBe(false);
    window.removeEventListener(ENTRY_CHOICE_EVENT, announced);
  });

  it('a stored guest choice keeps the sign-in screen away, also with no user after signing out', async () => {
    localStorage.setItem(ENTRY_CHOICE_KEY, 'guest');
    localStorage.setItem(ONBOARDING_COMPLETE_KEY, '1');
    renderGate({ user: null });
    await waitFor(() => expect(workspace()).not.toBeNull());
    expect(login()).toBeNull();
    expect(tour()).toBeNull();
  });

  it('while the keyring has not answered, the boot line stands in for the sign-in screen', async () => {
    let answer = () => {};
    keyring.ready = () => new Promise<void>((ok) => (answer = ok));
    try {
      renderGate({ user: null });
      await new Promise((ok) => setTimeout(ok, 20));
      expect(login()).toBeNull();
      expect(screen.getByRole('status').className).toBe('boot');
      // The stored pair arrives with the answer: straight to the workspace.
      act(() => {
        vendorTokenStore().set({ access_token: 'tok-late', refresh_token: 'ref-late' });
        answer();
      });
      await waitFor(() => expect(workspace()).not.toBeNull());
      expect(login()).toBeNull();
    } finally {
      keyring.ready = () => Promise.resolve();
    }
  });

  it('a keyring that never answers gives the sign-in screen after the wait', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    keyring.ready = () => new Promise<void>(() => {});
    try {
      renderGate({ user: null });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(TOKEN_READ_WAIT_MS - 100);
      });
      expect(login()).toBeNull();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(200);
      });
      vi.useRealTimers();
      expect(await screen.findByRole('button', { name: 'Без входа' })).toBeTruthy();
    } finally {
      keyring.ready = () => Promise.resolve();
    }
  });

  it('a stored access token without a loaded user shows the workspace without the tour', async () => {
    vendorTokenStore().set({ access_token: 'tok-123', refresh_token: 'ref-123' });
    renderGate({ user: null });
    await waitFor(() => expect(workspace()).not.toBeNull());
    expect(login()).toBeNull();
    expect(tour()).toBeNull();
  });

  it('a signed-in user who has not finished the tour gets it', async () => {
    renderGate({ user: USER });
    expect(await screen.findByRole('dialog', { name: TOUR_FIRST_STEP })).toBeTruthy();
  });

  it('an onboarding flag other than "1" counts as not complete', async () => {
    localStorage.setItem(ENTRY_CHOICE_KEY, 'guest');
    localStorage.setItem(ONBOARDING_COMPLETE_KEY, 'true');
    renderGate();
    expect(await screen.findByRole('dialog', { name: TOUR_FIRST_STEP })).toBeTruthy();
  });

  it('help opens on its event with the shortcuts, the documentation and the tour again; its replay button closes help and shows the tour', async () => {
    localStorage.setItem(ENTRY_CHOICE_KEY, 'guest');
    localStorage.setItem(ONBOARDING_COMPLETE_KEY, '1');
    renderGate();
    await waitFor(() => expect(workspace()).not.toBeNull());
    act(() => {
      requestHelp();
    });
    const help = await screen.findByRole('dialog', { name: 'Справка и о программе' });
    const keys = within(help).getByRole('region', { name: 'Горячие клавиши' });
    for (const s of SHORTCUTS) expect(within(keys).getByText(s.label)).toBeTruthy();
    expect(within(keys).getByText('F1')).toBeTruthy();
    expect(within(help).getByRole('region', { name: 'Документация' }).textContent).toContain('Настройки → Провайдеры');
    fireEvent.click(within(help).getByRole('button', { name: 'Пройти обучение снова' }));
    expect(await screen.findByRole('dialog', { name: TOUR_FIRST_STEP })).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Справка и о программе' })).toBeNull());
  });

  it('unavailable storage means no guest choice: the sign-in screen shows', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    renderGate();
    expect(await screen.findByRole('button', { name: 'Без входа' })).toBeTruthy();
  });

  it('removes the start-up splash once booting is over', async () => {
    const splash = document.createElement('div');
    splash.id = 'quor-splash';
    document.body.appendChild(splash);
    const { rerender } = renderGate({ booting: true });
    expect(splash.classList.contains('is-leaving')).toBe(false);
    rerender(
      <AppProvider initial={{ booting: false }}>
        <WorkspaceGate />
      </AppProvider>,
    );
    await waitFor(() => expect(splash.classList.contains('is-leaving')).toBe(true), { timeout: 2000 });
  });
});
