import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UPDATE_CHECK_INTERVAL_MS, UPDATE_DISMISSED_KEY, UpdateChecker, type UpdateCheckerState } from './checker';
import { UpdateInstaller } from './installer';
import type { ManifestFetch, UpdatePlatform } from './manifest';
import { RestartNotice } from './RestartNotice';
import { RESTART_DISMISSED_KEY, readInstalledUpdateState } from './restartState';
import { UpdateBannerView } from './UpdateBanner';

const LINUX: UpdatePlatform = { os: 'linux', arch: 'x86_64', linuxFamily: 'unknown', appimage: false, inShell: false };
const SHA = 'a'.repeat(64);
const deb = {
  os: 'linux',
  arch: 'x86_64',
  kind: 'deb',
  name: 'q_0.11.0_amd64.deb',
  url: 'https://dl.example/q.deb',
  size: 104857600,
  sha256: SHA,
};
const rpm = { ...deb, kind: 'rpm', name: 'q-0.11.0.x86_64.rpm', url: 'https://dl.example/q.rpm', size: 1572864 };

/** A manifest server whose answers the test changes; each check reads the current one. */
function server(initial: Record<string, unknown>) {
  let body = JSON.stringify(initial);
  let gate: Promise<void> | null = null;
  const fetchFn = vi.fn<ManifestFetch>(async () => {
    if (gate) await gate;
    return { status: 200, text: async () => body };
  });
  return {
    fetchFn,
    set: (next: Record<string, unknown>) => (body = JSON.stringify(next)),
    hold: () => {
      let open: () => void = () => {};
      gate = new Promise((ok) => (open = ok));
      return () => {
        gate = null;
        open();
      };
    },
  };
}

function checker(fetchFn: ManifestFetch, over: Partial<ConstructorParameters<typeof UpdateChecker>[0]> = {}) {
  return new UpdateChecker({
    currentVersion: '0.10.2',
    platform: LINUX,
    fetch: fetchFn,
    readFamily: async () => null,
    makeInstaller: (p) => new UpdateInstaller(p, { invoke: null }),
    ...over,
  });
}

function show(c: UpdateChecker) {
  const handlers = {
    onDismiss: () => c.dismiss(),
    onClear: () => c.clearManualResult(),
    onCheck: () => void c.checkNow({ manual: true }),
    onInstall: (k: string) => void c.startInstall(k),
    onRestart: vi.fn(),
  };
  const view = render(<UpdateBannerView state={c.getState()} {...handlers} />);
  const off = c.subscribe((s: UpdateCheckerState) => view.rerender(<UpdateBannerView state={s} {...handlers} />));
  return { ...view, off };
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('UpdateChecker', () => {
  it('checks at once, then every six hours while visible; a hidden window waits for visibility', async () => {
    vi.useFakeTimers();
    const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' });
    const s = server({ version: '0.10.2' });
    const c = checker(s.fetchFn, { document: doc as unknown as Document });
    c.start();
    c.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.fetchFn).toHaveBeenCalledTimes(1);
    expect(c.getState().phase).toBe('current');
    doc.visibilityState = 'hidden';
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(s.fetchFn).toHaveBeenCalledTimes(1);
    doc.visibilityState = 'visible';
    doc.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.fetchFn).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS - 1);
    expect(s.fetchFn).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.fetchFn).toHaveBeenCalledTimes(3);
  });

  it('the host family, once known, replaces the idle installer and its platform', async () => {
    const made: UpdatePlatform[] = [];
    const s = server({ version: '0.11.0', downloads: { archives: [deb, rpm] } });
    const c = checker(s.fetchFn, {
      readFamily: async () => ({ family: 'rpm', distro: 'fedora', appimage: false, arch: 'x86_64' }),
      makeInstaller: (p) => (made.push(p), new UpdateInstaller(p, { invoke: null })),
    });
    const decision = await c.checkNow();
    await c.checkNow();
    expect(made.map((p) => p.linuxFamily)).toEqual(['unknown', 'rpm']);
    expect(decision.status === 'available' && decision.target?.kind).toBe('rpm');
  });

  it('a manual click joining a running automatic check makes its result shown', async () => {
    const s = server({ version: '0.10.2' });
    const c = checker(s.fetchFn);
    const release = s.hold();
    const auto = c.checkNow();
    await Promise.resolve();
    const manual = c.checkNow({ manual: true });
    expect(manual).toBe(auto);
    release();
    await manual;
    expect(s.fetchFn).toHaveBeenCalledTimes(1);
    expect(c.getState()).toMatchObject({ phase: 'current', manualCheck: true });
  });
});

describe('UpdateBanner', () => {
  it('deb and rpm: one button per kind with the target primary; "Скрыть" remembers 0.11.0; 0.12.0 shows again', async () => {
    const s = server({
      version: '0.11.0',
      pub_date: '2026-03-05',
      notes: 'Исправления',
      downloads: { archives: [deb, rpm] },
    });
    const c = checker(s.fetchFn);
    const { container } = show(c);
    await act(() => c.checkNow());
    const banner = screen.getByTestId('update-banner');
    expect(banner.dataset).toMatchObject({ version: '0.11.0', date: '05.03.2026' });
    expect(within(banner).getByText('Доступна версия 0.11.0 (от 05.03.2026).')).toBeTruthy();
    expect(container.querySelector('.update-banner-notes')?.textContent).toBe('Исправления');
    const buttons = within(banner).getAllByRole('button', { name: /^Установить \./ });
    expect(
      buttons.map((b) => [
        b.textContent,
        b.getAttribute('aria-label'),
        b.classList.contains('update-banner-button--primary'),
      ]),
    ).toEqual([
      ['Установить .deb', 'Установить .deb (100,0 МиБ)', true],
      ['Установить .rpm', 'Установить .rpm (1,5 МиБ)', false],
    ]);
    expect(within(banner).getByText('100,0 МиБ · .deb / 1,5 МиБ · .rpm')).toBeTruthy();
    fireEvent.click(within(banner).getByRole('button', { name: 'Скрыть' }));
    expect(localStorage.getItem(UPDATE_DISMISSED_KEY)).toBe('0.11.0');
    expect(screen.queryByTestId('update-banner')).toBeNull();
    await act(() => c.checkNow());
    expect(screen.queryByTestId('update-banner')).toBeNull();
    // The user's own check shows the hidden version, without "Скрыть"; the next automatic one hides it.
    await act(() => c.checkNow({ manual: true }));
    expect(screen.getByTestId('update-banner')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Скрыть' })).toBeNull();
    await act(() => c.checkNow());
    expect(screen.queryByTestId('update-banner')).toBeNull();
    s.set({ version: '0.12.0', downloads: { archives: [deb] } });
    await act(() => c.checkNow());
    expect(localStorage.getItem(UPDATE_DISMISSED_KEY)).toBe('');
    const single = within(screen.getByTestId('update-banner')).getByRole('button', { name: 'Скачать и установить' });
    expect(single.textContent).toBe('Установить');
  });

  it('a manual "nothing new" shows the current version and "Скрыть" returns to idle; an automatic one stays silent', async () => {
    const s = server({ version: '0.10.2' });
    const c = checker(s.fetchFn);
    show(c);
    await act(() => c.checkNow());
    expect(screen.queryByTestId('update-banner')).toBeNull();
    await act(() => c.checkNow({ manual: true }));
    expect(screen.getByText('Обновлений нет: установлена последняя версия 0.10.2.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Скрыть' }));
    expect(c.getState()).toMatchObject({ phase: 'idle', decision: null, manualCheck: false });
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });

  it('a failed manual check offers "Проверить"; a failed automatic one shows nothing', async () => {
    const c = checker(async () => ({ status: 500, text: async () => '' }));
    show(c);
    await act(() => c.checkNow());
    expect(screen.queryByTestId('update-banner')).toBeNull();
    await act(() => c.checkNow({ manual: true }));
    expect(
      screen.getByText('Не удалось проверить обновления: сервер обновлений вернул ошибку. Попробуйте позже.'),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Проверить обновления' }));
    await waitFor(() => expect(c.getState().phase).toBe('unavailable'));
  });

  it('without a host, the deb install shows the manual command and the download link', async () => {
    const c = checker(server({ version: '0.11.0', downloads: { archives: [deb] } }).fetchFn);
    show(c);
    await act(() => c.checkNow());
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Скачать и установить' }));
    });
    expect(screen.getByTestId('update-banner-manual-command').textContent).toBe(
      "sudo apt-get install -y 'q_0.11.0_amd64.deb'",
    );
    expect(screen.getByRole('link', { name: 'Скачать q_0.11.0_amd64.deb' }).getAttribute('href')).toBe(
      'https://dl.example/q.deb',
    );
    expect(screen.queryByRole('button', { name: /Установить/ })).toBeNull();
  });

  it('a failed download that timed out reads as the download-failure sentence, with the alert role', async () => {
    const invoke = vi.fn(async () => ({
      ok: false,
      code: 'network',
      detail: 'dl.example: download timed out (total transfer timeout exceeded)',
    }));
    const c = checker(server({ version: '0.11.0', downloads: { archives: [deb] } }).fetchFn, {
      makeInstaller: (p) => new UpdateInstaller({ ...p, inShell: true }, { invoke }),
    });
    show(c);
    await act(() => c.checkNow());
    await act(() => c.startInstall('deb')!);
    expect(screen.getByRole('alert').textContent).toContain(
      'Не удалось скачать q_0.11.0_amd64.deb: истекло время загрузки — попробуйте снова.',
    );
    // The failure can be closed; the offer of the version stays.
    act(() => within(screen.getByRole('alert')).getByRole('button', { name: 'Скрыть' }).click());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(c.getState().install.step).toBe('idle');
    expect(screen.getByRole('button', { name: 'Скачать и установить' })).toBeTruthy();
  });
});

describe('RestartNotice', () => {
  const answer = (over: Record<string, unknown> = {}) => ({
    running: '0.10.2',
    installed: '0.11.0',
    source: 'dpkg',
    needs_restart: true,
    ...over,
  });

  it.each<[string, unknown, string]>([
    ['a newer installed version', answer(), 'restart-needed'],
    ['only the executable replaced', answer({ installed: null }), 'unknown'],
    ['the same version', answer({ needs_restart: false, installed: '0.10.2' }), 'current'],
    ['an unknown source', answer({ source: 'pacman' }), 'unknown'],
    ['a blank running version', answer({ running: ' ' }), 'unknown'],
  ])('state: %s', async (_name, reply, kind) => {
    expect((await readInstalledUpdateState({ invoke: async () => reply })).kind).toBe(kind);
  });

  it('no host: unsupported; a throwing host: unknown', async () => {
    expect(await readInstalledUpdateState({ invoke: null })).toEqual({ kind: 'unsupported' });
    expect(await readInstalledUpdateState({ invoke: async () => Promise.reject(new Error('x')) })).toEqual({
      kind: 'unknown',
    });
  });

  it('shows the versions; a refused relaunch shows its text; "Позже" puts off 0.11.0 until 0.11.1', async () => {
    let reply = answer();
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'relaunch_app') throw ' relaunch is impossible: gone ';
      return reply;
    });
    const { unmount } = render(<RestartNotice invokeImpl={invoke} />);
    const notice = await screen.findByTestId('restart-notice');
    expect(notice.dataset).toMatchObject({ source: 'dpkg', installed: '0.11.0' });
    expect(notice.textContent).toContain(
      'Установлена версия 0.11.0, приложение работает на 0.10.2. Перезапустите, чтобы применить обновление.',
    );
    fireEvent.click(within(notice).getByRole('button', { name: 'Перезапустить' }));
    expect((await screen.findByTestId('restart-notice-error')).textContent).toBe('relaunch is impossible: gone');
    fireEvent.click(within(notice).getByRole('button', { name: 'Позже' }));
    expect(localStorage.getItem(RESTART_DISMISSED_KEY)).toBe('0.11.0');
    expect(screen.queryByTestId('restart-notice')).toBeNull();
    unmount();
    reply = answer({ installed: '0.11.1' });
    render(<RestartNotice invokeImpl={invoke} />);
    expect((await screen.findByTestId('restart-notice')).dataset['installed']).toBe('0.11.1');
  });

  it('never shows without a host', async () => {
    render(<RestartNotice invokeImpl={null} />);
    await act(async () => {});
    expect(screen.queryByTestId('restart-notice')).toBeNull();
  });
});
