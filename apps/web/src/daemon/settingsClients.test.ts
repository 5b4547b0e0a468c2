import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  STATUS_FAST_MS,
  STATUS_SLOW_MS,
  createTelemetryStatusPoller,
  isAccountLinkEnabled,
  normalizeTelemetryStatus,
  onAccountLinkChange,
  setAccountLinkEnabled,
  startTelemetryAccountLink,
  telemetryStatusText,
  type TelemetryStatus,
} from './settingsClients';

const BASE = { enabled: true, autoUpdate: true, sending: true };

function status(extra: Partial<TelemetryStatus> = {}): TelemetryStatus {
  return { ...normalizeTelemetryStatus(BASE), ...extra };
}

/** A poller on a fake clock that records the delay of every scheduled fetch. */
function fakePoller(answers: () => Promise<TelemetryStatus>) {
  let now = 0;
  let pending: { fn: () => void; at: number } | null = null;
  const delays: number[] = [];
  const poller = createTelemetryStatusPoller({
    fetchStatus: () => answers(),
    onStatus: () => {},
    onError: () => {},
    now: () => now,
    setTimer: (fn, ms) => {
      delays.push(ms);
      pending = { fn, at: now + ms };
      return pending;
    },
    clearTimer: () => {
      pending = null;
    },
  });
  const advance = async () => {
    const next = pending;
    if (!next) return;
    now = next.at;
    pending = null;
    next.fn();
    await new Promise((ok) => setTimeout(ok, 0));
  };
  return { poller, delays, advance, clock: () => now };
}

afterEach(() => localStorage.clear());

describe('statistics status', () => {
  it('an answer without autoUpdate is no status', () => {
    expect(() => normalizeTelemetryStatus({ enabled: true })).toThrow();
    expect(normalizeTelemetryStatus({ ...BASE, optOutPending: 'yes', keyPinned: 0, lastError: '' })).toMatchObject({
      optOutPending: false,
      keyPinned: true,
      lastError: null,
    });
  });

  it('polls every 2 s while a sent signal is pending, for 60 s after a refresh, then every 60 s', async () => {
    const { poller, delays, advance, clock } = fakePoller(async () => status());
    poller.refresh();
    await new Promise((ok) => setTimeout(ok, 0));
    while (clock() < 60_000) await advance();
    await advance();
    expect(delays.slice(0, 3)).toEqual([STATUS_FAST_MS, STATUS_FAST_MS, STATUS_FAST_MS]);
    expect(delays.at(-1)).toBe(STATUS_SLOW_MS);
    expect(delays.filter((d) => d === STATUS_FAST_MS)).toHaveLength(30);
    poller.dispose();
  });

  it('a change keeps a settled status fast for 10 s only', async () => {
    const { poller, delays, advance, clock } = fakePoller(async () => status({ lastSentAt: '2026-01-01T00:00:00Z' }));
    poller.changed();
    while (clock() < 10_000) await advance();
    await advance();
    expect(delays.filter((d) => d === STATUS_FAST_MS)).toHaveLength(5);
    expect(delays.at(-1)).toBe(STATUS_SLOW_MS);
    poller.dispose();
  });

  it('a disposed poller calls back nothing', async () => {
    let release: (s: TelemetryStatus) => void = () => {};
    const onStatus = vi.fn();
    const poller = createTelemetryStatusPoller({
      fetchStatus: () => new Promise((ok) => (release = ok)),
      onStatus,
      onError: () => {},
    });
    poller.refresh();
    poller.dispose();
    release(status());
    await new Promise((ok) => setTimeout(ok, 0));
    expect(onStatus).not.toHaveBeenCalled();
  });

  it.each([
    [null, 'нет связи', 'Настройка не прочитана: нет связи'],
    [
      status({ enabled: false, optOutPending: true }),
      null,
      'Выключено. Сообщение об отказе ещё не доставлено на сервер — демон повторит отправку, после чего сервер удалит запись об устройстве.',
    ],
    [
      status({ sending: false, inactiveReason: 'env' }),
      null,
      'Включено, но в этом запуске отправка отключена переменной QUOR_TELEMETRY.',
    ],
    [
      status({ lastError: 'timeout' }),
      null,
      'Включено. Последняя отправка не удалась: timeout. Демон повторит попытку · без привязки к аккаунту.',
    ],
    [status(), null, 'Включено. Первый сигнал ещё не отправлен · без привязки к аккаунту.'],
  ])('status text %#', (s, error, text) =>
    expect(telemetryStatusText(s, error, { linkAccount: false, signedIn: true })).toBe(text),
  );
});

describe('account link', () => {
  it('is off until the user turns it on, and tells its listeners', () => {
    expect(isAccountLinkEnabled()).toBe(false);
    const listener = vi.fn();
    const off = onAccountLinkChange(listener);
    setAccountLinkEnabled(true);
    expect(localStorage.getItem('quor.telemetry.link_account')).toBe('on');
    expect(isAccountLinkEnabled()).toBe(true);
    setAccountLinkEnabled(false);
    expect(localStorage.getItem('quor.telemetry.link_account')).toBeNull();
    expect(listener).toHaveBeenCalledTimes(2);
    off();
  });
});

describe('administrator console', () => {
  it('falls back to the market host when the build names none', async () => {
    const { adminConsoleUrl } = await import('./settingsClients');
    expect(adminConsoleUrl()).toBe('https://market.plenara.dev/admin');
  });
});

describe('account linker', () => {
  function linker(token: string | null, send: (t: string | null) => Promise<boolean>) {
    let tokenListener = () => {};
    const timers: (() => void)[] = [];
    const state = { token };
    const l = startTelemetryAccountLink({
      accountToken: () => state.token,
      onTokenChange: (fn) => ((tokenListener = fn), () => {}),
      onDaemonChange: () => () => {},
      send,
      fetchStatus: async () => status(),
      setTimer: (fn) => timers.push(fn),
      clearTimer: () => {},
      setEvery: () => 0,
      clearEvery: () => {},
    });
    return { l, state, tokenChanged: () => tokenListener(), timers };
  }
  const settle = () => new Promise((ok) => setTimeout(ok, 0));

  it('sends no token unless the user turned linking on; a signed-in unlinked user tells the daemon null', async () => {
    const sent: (string | null)[] = [];
    const guest = linker(null, async (t) => (sent.push(t), false));
    await settle();
    expect(sent).toEqual([]);
    guest.l.stop();
    const signedIn = linker('acc-1', async (t) => (sent.push(t), false));
    await settle();
    expect(sent).toEqual([null]);
    setAccountLinkEnabled(true);
    await settle();
    signedIn.state.token = 'acc-2';
    signedIn.tokenChanged();
    await settle();
    setAccountLinkEnabled(false);
    await settle();
    expect(sent).toEqual([null, 'acc-1', 'acc-2', null]);
    signedIn.l.stop();
  });

  it('a failed send is tried once more after 5 s', async () => {
    setAccountLinkEnabled(true);
    let calls = 0;
    const run = linker('acc', async () => {
      calls += 1;
      throw new Error('down');
    });
    await settle();
    expect(run.timers).toHaveLength(1);
    run.timers[0]!();
    await settle();
    expect(calls).toBe(2);
    expect(run.timers).toHaveLength(1);
    run.l.stop();
  });
});
