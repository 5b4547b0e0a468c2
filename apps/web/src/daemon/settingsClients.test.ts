import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  STATUS_FAST_MS,
  STATUS_SLOW_MS,
  createTelemetryStatusPoller,
  isAccountLinkEnabled,
  normalizeTelemetryStatus,
  onAccountLinkChange,
  setAccountLinkEnabled,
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
    expect(normalizeTelemetryStatus({ ...BASE, optOutPending: 'yes', keyPinned: 0, lastError: '' })).toMatchObject({ optOutPending: false, keyPinned: true, lastError: null });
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
    const poller = createTelemetryStatusPoller({ fetchStatus: () => new Promise((ok) => (release = ok)), onStatus, onError: () => {} });
    poller.refresh();
    poller.dispose();
    release(status());
    await new Promise((ok) => setTimeout(ok, 0));
    expect(onStatus).not.toHaveBeenCalled();
  });

  it.each([
    [null, 'нет связи', 'Настройка не прочитана: нет связи'],
    [status({ enabled: false, optOutPending: true }), null, 'Выключено. Сообщение об отказе ещё не доставлено на сервер — демон повторит отправку, после чего сервер удалит запись об устройстве.'],
    [status({ sending: false, inactiveReason: 'env' }), null, 'Включено, но в этом запуске отправка отключена переменной QUOR_TELEMETRY.'],
    [status({ lastError: 'timeout' }), null, 'Включено. Последняя отправка не удалась: timeout. Демон повторит попытку · без привязки к аккаунту.'],
    [status(), null, 'Включено. Первый сигнал ещё не отправлен · без привязки к аккаунту.'],
  ])('status text %#', (s, error, text) => expect(telemetryStatusText(s, error, { linkAccount: false, signedIn: true })).toBe(text));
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
