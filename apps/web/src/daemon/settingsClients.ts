// The daemon's settings-side services the settings panel uses: the usage-statistics status and switches
// with their poller and status text, the account-link setting, and opening outside links from the window.
import { filledTextOf, isObject, textOf } from '../values';
import { isHostWebview } from '../shell/services/bridge';
import { reportUnopenedLink } from '../shell/services/linkNotice';
import { readStorage, removeStorage, writeStorage } from '../shell/services/storage';
import { SERVICE_REGISTRY, ensureDaemonBootstrap, normalizeAddress, onDaemonChange, resolveService } from './endpoints';
import { readJsonObject } from './interface';
import { DaemonUnreachableError, daemonErrorText, daemonFetch, getDaemonToken } from './transport';

export const TELEMETRY_LINK_KEY = 'quor.telemetry.link_account';
export const DAEMON_SILENT = 'демон не ответил';
export const STATUS_FAST_MS = 2000;
export const STATUS_SLOW_MS = 60_000;
export const FAST_WINDOW_MS = 10_000;
export const PENDING_WINDOW_MS = 60_000;

export interface TelemetryStatus {
  installId: string;
  deviceIdShort: string;
  deviceIdSource: string;
  enabled: boolean;
  autoUpdate: boolean;
  optOutPending: boolean;
  account: boolean;
  sending: boolean;
  inactiveReason: string | null;
  endpoint: string;
  lastSentAt: string | null;
  lastEvent: string | null;
  lastError: string | null;
  keyPinned: boolean;
}

const TELEMETRY_NOT_OBJECT = 'Демон вернул не объект статуса статистики';

/** The daemon's status object; one without both switches is not a status. */
export function normalizeTelemetryStatus(body: unknown): TelemetryStatus {
  if (!isObject(body)) throw new Error(TELEMETRY_NOT_OBJECT);
  if (typeof body['enabled'] !== 'boolean' || typeof body['autoUpdate'] !== 'boolean') {
    throw new Error('Демон вернул статус статистики без полей enabled/autoUpdate');
  }
  return {
    installId: textOf(body['installId']),
    deviceIdShort: textOf(body['deviceIdShort']),
    deviceIdSource: textOf(body['deviceIdSource']),
    enabled: body['enabled'],
    autoUpdate: body['autoUpdate'],
    optOutPending: body['optOutPending'] === true,
    account: body['account'] === true,
    sending: body['sending'] === true,
    inactiveReason: filledTextOf(body['inactiveReason']),
    endpoint: textOf(body['endpoint']),
    lastSentAt: filledTextOf(body['lastSentAt']),
    lastEvent: filledTextOf(body['lastEvent']),
    lastError: filledTextOf(body['lastError']),
    keyPinned: body['keyPinned'] !== false,
  };
}

const TOKEN_CODES = new Set(['DAEMON_TOKEN_NOT_CONFIGURED', 'DAEMON_TOKEN_INVALID']);

/** A JSON request to the daemon: a POST always carries the token and is sent once more after a token refusal. */
export async function daemonJson(
  path: string,
  init: {
    method?: 'GET' | 'POST';
    body?: unknown;
    signal?: AbortSignal;
    /** The text of a success whose answer is not a JSON object; by default it reads as a refusal. */
    notObject?: string;
  } = {},
): Promise<Record<string, unknown>> {
  const method = init.method ?? 'GET';
  const hasBody = init.body !== undefined;
  const send = () =>
    daemonFetch(path, {
      method,
      headers: hasBody
        ? { 'Content-Type': 'application/json', Accept: 'application/json' }
        : { Accept: 'application/json' },
      ...(hasBody ? { body: JSON.stringify(init.body) } : {}),
      ...(init.signal ? { signal: init.signal } : {}),
      ...(method === 'POST' ? { daemonToken: true } : {}),
    });
  let response = await send();
  let body = await readJsonObject(response);
  if (
    method === 'POST' &&
    response.status === 401 &&
    typeof body?.['code'] === 'string' &&
    TOKEN_CODES.has(body['code']) &&
    !init.signal?.aborted
  ) {
    await ensureDaemonBootstrap();
    if (getDaemonToken()) {
      response = await send();
      body = await readJsonObject(response);
    }
  }
  if (!body && response.ok && init.notObject) throw new Error(init.notObject);
  if (!body && !response.ok && response.status !== 401 && response.status !== 403)
    throw new DaemonUnreachableError(path);
  if (!response.ok || !body || body['isError'] === true) throw new Error(daemonErrorText(response.status, body));
  return body;
}

export async function fetchTelemetryStatus(signal?: AbortSignal): Promise<TelemetryStatus> {
  return normalizeTelemetryStatus(
    await daemonJson('/telemetry/status', { notObject: TELEMETRY_NOT_OBJECT, ...(signal ? { signal } : {}) }),
  );
}

export async function setTelemetryConfig(
  change: { enabled: boolean } | { autoUpdate: boolean },
): Promise<TelemetryStatus> {
  return normalizeTelemetryStatus(
    await daemonJson('/telemetry/config', { method: 'POST', body: change, notObject: TELEMETRY_NOT_OBJECT }),
  );
}

/** Hands the account token to the daemon for linking, or null to unlink; true when the daemon holds one. */
export async function sendTelemetryAccount(token: string | null): Promise<boolean> {
  const body = await daemonJson('/telemetry/account', { method: 'POST', body: { token } });
  return body['account'] === true;
}

export const NOT_WEB_LINK_TEXT = 'Открываются только адреса http и https';

function isWebLink(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

/**
 * Outside the desktop shell a new browsing context; inside it the daemon opens the system browser. Only
 * web addresses go either way: the system opener would also run files and other schemes.
 */
export async function openExternalLink(url: string): Promise<void> {
  if (!isWebLink(url)) throw new Error(NOT_WEB_LINK_TEXT);
  if (!isHostWebview()) {
    window.open(url, '_blank', 'noopener,noreferrer');
    return;
  }
  try {
    await daemonJson('/open-external', { method: 'POST', body: { url } });
  } catch (error) {
    // The caller says why; the notice gives the address to open by hand.
    reportUnopenedLink(url);
    throw error;
  }
}

/** The administrator console from the build configuration alone, else the registry's default. */
export function adminConsoleUrl(): string {
  const entry = SERVICE_REGISTRY.find((e) => e.id === 'admin')!;
  const env = (import.meta as { env?: Record<string, unknown> }).env ?? {};
  const resolved = resolveService({
    id: 'admin',
    configuredUrl: normalizeAddress(env[entry.envVar]),
    configuredFrom: 'build-env',
    runtime: { dev: false, inShell: false, origin: null },
  });
  return resolved.value || entry.publicDefault || '';
}

// ---- the account link --------------------------------------------------------------------------------
// Linking sends the account's token with the statistics, so it is opt-in here: only the stored value "on"
// turns it on; "off" and no value keep the device unlinked.

const linkListeners = new Set<() => void>();

export function isAccountLinkEnabled(): boolean {
  return readStorage(TELEMETRY_LINK_KEY) === 'on';
}

export function setAccountLinkEnabled(on: boolean): void {
  if (on) writeStorage(TELEMETRY_LINK_KEY, 'on');
  else removeStorage(TELEMETRY_LINK_KEY);
  for (const listener of [...linkListeners]) {
    try {
      listener();
    } catch {
      /* a failing listener does not stop the others */
    }
  }
}

export function onAccountLinkChange(listener: () => void): () => void {
  linkListeners.add(listener);
  return () => {
    linkListeners.delete(listener);
  };
}

// ---- the status poller ------------------------------------------------------------------------------

export interface PollerOptions {
  fetchStatus: (signal: AbortSignal) => Promise<TelemetryStatus>;
  onStatus: (status: TelemetryStatus) => void;
  onError: (text: string) => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  now?: () => number;
}

export interface StatusPoller {
  refresh(): void;
  changed(status?: TelemetryStatus): void;
  dispose(): void;
}

/** Pending: an opt-out not yet delivered, or sending switched on with nothing sent and no error yet. */
export function isPendingStatus(status: TelemetryStatus | null): boolean {
  if (!status) return false;
  return (
    status.optOutPending ||
    (status.enabled && status.sending && status.lastSentAt === null && status.lastError === null)
  );
}

export function createTelemetryStatusPoller(options: PollerOptions): StatusPoller {
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const now = options.now ?? Date.now;
  let stopped = false;
  let timer: unknown = null;
  let inFlight: AbortController | null = null;
  let last: TelemetryStatus | null = null;
  let fastUntil = 0;
  let pendingUntil = 0;

  const stopTimer = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
  };
  const schedule = () => {
    stopTimer();
    if (stopped) return;
    const t = now();
    const fast = t < fastUntil || (isPendingStatus(last) && t < pendingUntil);
    timer = setTimer(fetchNow, fast ? STATUS_FAST_MS : STATUS_SLOW_MS);
  };
  function fetchNow(): void {
    if (stopped) return;
    stopTimer();
    inFlight?.abort();
    const controller = new AbortController();
    inFlight = controller;
    options
      .fetchStatus(controller.signal)
      .then(
        (status) => {
          if (stopped || controller.signal.aborted) return;
          last = status;
          options.onStatus(status);
        },
        (error: unknown) => {
          if (stopped || controller.signal.aborted) return;
          const message = error instanceof Error ? error.message : '';
          options.onError(message || DAEMON_SILENT);
        },
      )
      .finally(() => {
        if (inFlight === controller) inFlight = null;
        if (!stopped && !controller.signal.aborted) schedule();
      });
  }
  return {
    refresh() {
      pendingUntil = now() + PENDING_WINDOW_MS;
      fetchNow();
    },
    changed(status) {
      if (stopped) return;
      if (status) last = status;
      fastUntil = now() + FAST_WINDOW_MS;
      pendingUntil = now() + PENDING_WINDOW_MS;
      schedule();
    },
    dispose() {
      stopped = true;
      stopTimer();
      inFlight?.abort();
    },
  };
}

// ---- the status text --------------------------------------------------------------------------------

export function telemetryStatusText(
  status: TelemetryStatus | null,
  loadError: string | null,
  context: { linkAccount: boolean; signedIn: boolean },
): string {
  if (loadError) return `Настройка не прочитана: ${loadError}`;
  if (!status) return 'Читаем настройку демона…';
  if (!status.enabled) {
    return status.optOutPending
      ? 'Выключено. Сообщение об отказе ещё не доставлено на сервер — демон повторит отправку, после чего сервер удалит запись об устройстве.'
      : 'Выключено: демон ничего не отправляет.';
  }
  if (!status.sending) {
    return status.inactiveReason === 'env'
      ? 'Включено, но в этом запуске отправка отключена переменной QUOR_TELEMETRY.'
      : 'Включено, но это отладочная сборка без QUOR_MARKET_ORIGIN — в общую статистику она не отправляет.';
  }
  const suffix = status.account
    ? ' · устройство привязано к аккаунту'
    : !context.linkAccount
      ? ' · без привязки к аккаунту'
      : !context.signedIn
        ? ' · не привязано: вход в аккаунт не выполнен'
        : ' · устройство пока не привязано к аккаунту: демон ещё не получил токен';
  if (status.lastError)
    return `Включено. Последняя отправка не удалась: ${status.lastError}. Демон повторит попытку${suffix}.`;
  if (status.lastSentAt) {
    const at = new Date(status.lastSentAt);
    const shown = Number.isNaN(at.getTime()) ? status.lastSentAt : at.toLocaleString('ru-RU');
    return `Включено. Последний сигнал: ${shown}${suffix}.`;
  }
  return `Включено. Первый сигнал ещё не отправлен${suffix}.`;
}

// ---- the account linker -----------------------------------------------------------------------------

export const LINK_RETRY_MS = 5000;
export const LINK_REFRESH_MS = 600_000;
export const LINK_CHECK_MS = 15_000;
export const LINK_RESEND_MIN_MS = 5000;

export interface AccountLinkDeps {
  accountToken: () => string | null;
  onTokenChange: (listener: () => void) => () => void;
  send?: (token: string | null) => Promise<boolean>;
  fetchStatus?: () => Promise<TelemetryStatus>;
  onDaemonChange?: (listener: () => void) => () => void;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  setEvery?: (fn: () => void, ms: number) => unknown;
  clearEvery?: (handle: unknown) => void;
}

export interface AccountLinker {
  /** Sends the wanted token again unless that was done in the last 5 s. */
  resend(): void;
  stop(): void;
}

const NEVER = Symbol('never');

/**
 * Keeps the daemon's view of the account link in step with the user's choice. The token goes out only
 * while the user has linking turned on and is signed in; otherwise the daemon is told null.
 */
export function startTelemetryAccountLink(deps: AccountLinkDeps): AccountLinker {
  const send = deps.send ?? sendTelemetryAccount;
  const fetchStatus = deps.fetchStatus ?? (() => fetchTelemetryStatus());
  const now = deps.now ?? Date.now;
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const setEvery = deps.setEvery ?? ((fn, ms) => setInterval(fn, ms));
  const clearEvery = deps.clearEvery ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>));
  let stopped = false;
  let accepted: string | null | typeof NEVER = NEVER;
  let retry: unknown = null;
  let lastResend = -Infinity;

  const wanted = (): string | null => (isAccountLinkEnabled() ? deps.accountToken() : null);
  const sync = (force: boolean, isRetry = false): void => {
    if (stopped) return;
    const token = wanted();
    if (!force && (token === accepted || (token === null && accepted === NEVER))) return;
    send(token).then(
      () => {
        accepted = token;
      },
      () => {
        if (isRetry || stopped || retry !== null) return;
        retry = setTimer(() => {
          retry = null;
          if (wanted() !== accepted) sync(true, true);
        }, LINK_RETRY_MS);
      },
    );
  };
  const resend = () => {
    if (stopped || wanted() === null || now() - lastResend < LINK_RESEND_MIN_MS) return;
    lastResend = now();
    sync(true);
  };

  const offToken = deps.onTokenChange(() => sync(false));
  const offLink = onAccountLinkChange(() => sync(true));
  const offDaemon = (deps.onDaemonChange ?? onDaemonChange)(resend);
  const refresh = setEvery(() => {
    if (wanted() !== null) sync(true);
  }, LINK_REFRESH_MS);
  const check = setEvery(() => {
    if (stopped || wanted() === null) return;
    fetchStatus().then(
      (status) => {
        if (status.account === false) resend();
      },
      () => {},
    );
  }, LINK_CHECK_MS);
  // An unlinked, signed-in user tells the daemon null at every page load.
  sync(!isAccountLinkEnabled() && deps.accountToken() !== null);

  return {
    resend,
    stop() {
      stopped = true;
      offToken();
      offLink();
      offDaemon();
      clearEvery(refresh);
      clearEvery(check);
      if (retry !== null) clearTimer(retry);
      retry = null;
    },
  };
}

let pageLinker: AccountLinker | null = null;

/** The page's one linker, started before the first render. */
export function startPageAccountLink(deps: AccountLinkDeps): AccountLinker {
  pageLinker ??= startTelemetryAccountLink(deps);
  return pageLinker;
}

export function pageAccountLink(): AccountLinker | null {
  return pageLinker;
}
