// Every request of the page to the daemon and its tool service: address, bootstrap, token, deadline and
// admission, with one error class per service for every transport failure.
import {
  daemonAddressLabel,
  daemonBaseUrl,
  ensureDaemonBootstrap,
  isLoopbackUrl,
  resolveDaemonService,
  resolveToolsService,
  serviceUrl,
  toolsAddressLabel,
  toolsBaseUrl,
} from './endpoints';
import { acquireOriginSlot, isLongDaemonRequest } from '../shell/services/limiter';
import { DAEMON_TOKEN_HEADER, getDaemonToken } from './token';
import { isFilledText, isFiniteNumber } from '../values';

export {
  acquireOriginSlot,
  isLongDaemonRequest,
  ORIGIN_SLOT_CAPACITY,
  SLOT_WAIT_ABORTED_TEXT,
  type ReleaseSlot,
} from '../shell/services/limiter';
export { DAEMON_TOKEN_HEADER, getDaemonToken, setDaemonToken } from './token';

export const DAEMON_DEFAULT_TIMEOUT_MS = 20_000;
export const MAX_TOOL_TIMEOUT_MS = 120_000;
export const TOOL_DEADLINE_GRACE_MS = 10_000;
export const TOOLS_DEFAULT_TIMEOUT_MS = 130_000;

export class DaemonUnreachableError extends Error {
  override name = 'DaemonUnreachableError';
  readonly url: string;
  constructor(url: string, message?: string, options?: { cause?: unknown }) {
    super(message ?? daemonUnreachableMessage(), options);
    this.url = url;
  }
}

export class ToolsUnreachableError extends Error {
  override name = 'ToolsUnreachableError';
  readonly url: string;
  constructor(url: string, message?: string, options?: { cause?: unknown }) {
    super(message ?? toolsUnreachableMessage(), options);
    this.url = url;
  }
}

export function isToolsUnreachable(error: unknown): boolean {
  return error instanceof ToolsUnreachableError || (error instanceof Error && error.name === 'ToolsUnreachableError');
}

const ORIGIN_HINT =
  'Если демон запущен, проверьте origin сборки: CORS в демоне реализован (Access-Control-Allow-Origin повторяет origin вызывающего), ' +
  'но origin вне QUOR_UI_ORIGINS получает 403 DAEMON_ORIGIN_FORBIDDEN, если это не origin desktop-оболочки и не loopback-origin — ' +
  'правила origin описаны в документации демона.';

export function daemonUnreachableMessage(): string {
  const r = resolveDaemonService();
  if (r.source === 'missing') {
    return `Локальный демон недоступен: адрес не настроен. Задайте ${r.envVar} при сборке, подключите desktop-хост через daemon_bootstrap или откройте приложение на том же origin, что и демон.`;
  }
  const text = `Локальный демон не отвечает по адресу ${daemonAddressLabel()}. Запустите локальный демон quor и повторите.`;
  return daemonBaseUrl() !== '' ? `${text} ${ORIGIN_HINT}` : text;
}

export function toolsUnreachableMessage(): string {
  const r = resolveToolsService();
  if (r.source === 'missing') {
    return `Инструменты недоступны: адрес не настроен. Задайте ${r.envVar} при сборке или откройте приложение на том же origin, что и сервис инструментов.`;
  }
  const text = `Инструменты недоступны по адресу ${toolsAddressLabel()}. Запустите локальный демон quor и повторите.`;
  return toolsBaseUrl() !== ''
    ? `${text} Если демон запущен, откройте приложение с того же адреса, что и сервис инструментов.`
    : text;
}

export const LONG_COMMAND_ADVICE = `Для долгой команды запустите её в фоне (run_in_background: true) и читайте вывод через job_output, увеличьте timeout_ms (до ${MAX_TOOL_TIMEOUT_MS} мс) или разбейте работу на шаги.`;

/** Whole seconds of a deadline, a started second counting as a full one. */
function deadlineSeconds(ms: number): number {
  return Math.max(1, Math.ceil(ms / 1000));
}

const TOKEN_HINTS: Record<string, string> = {
  DAEMON_TOKEN_INVALID: `Проверьте ${DAEMON_TOKEN_HEADER}: он должен совпадать с QUOR_DAEMON_TOKEN, с которым запущен демон.`,
  DAEMON_TOKEN_NOT_CONFIGURED:
    `Демон запрещает изменения: он запущен без QUOR_DAEMON_TOKEN. Задайте токен демону и передайте то же значение в заголовке ${DAEMON_TOKEN_HEADER}` +
    ' (в разработке — из переменной VITE_QUOR_DAEMON_TOKEN, в сборке для рабочего стола — из daemon_bootstrap).',
};

/** The shown text of a daemon refusal; the two token codes get a hint on how to fix the token. */
export function daemonErrorText(status: number, body: Record<string, unknown> | null = null): string {
  const error = body?.['error'];
  const message = isFilledText(error) ? error : `Демон ответил ошибкой ${status}`;
  const code = body?.['code'];
  const hint = typeof code === 'string' ? TOKEN_HINTS[code] : undefined;
  return hint ? `${message} — ${hint}` : message;
}

/**
 * Every request carries the token but the health check: the daemon answers nothing else without it, reads
 * included (MCP server arguments, session events and files are the user's).
 */
export function needsDaemonToken(_method: string | undefined, path: string): boolean {
  return (path.split(/[?#]/)[0] ?? '') !== '/health';
}

function hasHeader(headers: HeadersInit | undefined, name: string): boolean {
  if (!headers) return false;
  if (typeof Headers !== 'undefined' && headers instanceof Headers) return headers.has(name);
  if (Array.isArray(headers)) return headers.some((pair) => String(pair[0]).toLowerCase() === name);
  return Object.keys(headers).some((key) => key.toLowerCase() === name);
}

function addHeader(headers: HeadersInit | undefined, name: string, value: string): HeadersInit {
  if (typeof Headers !== 'undefined' && headers instanceof Headers) {
    const copy = new Headers(headers);
    copy.set(name, value);
    return copy;
  }
  if (Array.isArray(headers)) return [...headers.map((pair) => [...pair] as [string, string]), [name, value]];
  return { ...(headers as Record<string, string> | undefined), [name]: value };
}

/**
 * The headers with the daemon token added when one is known and none is set in any letter case. With a
 * `url`, the token goes only to a loopback address (or the page's own origin when that is loopback).
 */
export function withDaemonToken(headers?: HeadersInit, url?: string): HeadersInit {
  const token = getDaemonToken();
  const base: HeadersInit = headers ?? {};
  if (token === null || hasHeader(headers, DAEMON_TOKEN_HEADER)) return copyHeaders(base);
  if (url !== undefined && !mayCarryToken(url)) return copyHeaders(base);
  return addHeader(headers, DAEMON_TOKEN_HEADER, token);
}

/** The same rule under the name the shell's panels use. */
export const daemonTokenHeaders = withDaemonToken;

function copyHeaders(headers: HeadersInit): HeadersInit {
  if (typeof Headers !== 'undefined' && headers instanceof Headers) return new Headers(headers);
  if (Array.isArray(headers)) return headers.map((pair) => [...pair] as [string, string]);
  return { ...(headers as Record<string, string>) };
}

function absolute(url: string): string {
  try {
    return new URL(url, typeof location !== 'undefined' && location.href ? location.href : 'http://localhost/').href;
  } catch {
    return url;
  }
}

// An absolute http(s) address up to its path: its host alone decides where the token may go.
const AUTHORITY = /^https?:\/\/[^/?#\\]*/i;
const loopbackAuthorities = new Map<string, boolean>();

/** The token and the page's credentials never leave the machine. */
function mayCarryToken(url: string): boolean {
  const authority = AUTHORITY.exec(url)?.[0];
  if (authority === undefined) return isLoopbackUrl(absolute(url));
  // Every request asks this of one of a few service addresses: each is parsed once.
  let local = loopbackAuthorities.get(authority);
  if (local === undefined) {
    if (loopbackAuthorities.size >= 64) loopbackAuthorities.clear();
    local = isLoopbackUrl(authority);
    loopbackAuthorities.set(authority, local);
  }
  return local;
}

export interface DaemonFetchOptions extends Omit<RequestInit, 'signal'> {
  timeoutMs?: number;
  signal?: AbortSignal | null;
  /** true or false forces the token header on or off; absent: by method and path. */
  daemonToken?: boolean;
}

export interface ToolsFetchOptions extends DaemonFetchOptions {
  /** The caller already holds a limiter slot for this request. */
  admitted?: boolean;
}

function prepare(url: string, path: string, options: DaemonFetchOptions): RequestInit {
  const init: ToolsFetchOptions = { ...options };
  const daemonToken = init.daemonToken;
  for (const own of ['timeoutMs', 'signal', 'daemonToken', 'admitted'] as const) delete init[own];
  const wantsToken = daemonToken ?? needsDaemonToken(init.method, path);
  const local = mayCarryToken(url);
  const headers = wantsToken && local ? withDaemonToken(init.headers) : init.headers;
  return {
    ...(init as RequestInit),
    ...(headers !== undefined ? { headers } : {}),
    ...(local ? {} : { credentials: 'omit' }),
  };
}

class DeadlineError extends Error {
  override name = 'TimeoutError';
}

/** One request with its own abort signal, driven by the caller's and by the deadline. */
async function send(
  url: string,
  init: RequestInit,
  timeoutMs: number,
  callerSignal: AbortSignal | null | undefined,
  deadlineText: string,
): Promise<Response> {
  const controller = new AbortController();
  const onAbort = () => controller.abort(callerSignal?.reason);
  if (callerSignal?.aborted) controller.abort(callerSignal.reason);
  else callerSignal?.addEventListener('abort', onAbort, { once: true });
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort(new DeadlineError(deadlineText));
  }, timeoutMs);
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } catch (error) {
    if (callerSignal?.aborted) throw callerSignal.reason ?? error;
    if (timedOut || (error instanceof Error && error.name === 'TimeoutError'))
      throw new DeadlineError(deadlineText, { cause: error });
    throw error;
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener('abort', onAbort);
  }
}

const positive = (ms: unknown): ms is number => isFiniteNumber(ms) && ms > 0;

/** A request to the daemon's own interface; every HTTP answer is returned, whatever its status. */
export async function daemonFetch(path: string, options: DaemonFetchOptions = {}): Promise<Response> {
  await ensureDaemonBootstrap();
  const service = resolveDaemonService();
  const url = serviceUrl(service, path);
  if (service.source === 'missing') throw new DaemonUnreachableError(url, daemonUnreachableMessage());
  const timeoutMs = positive(options.timeoutMs) ? options.timeoutMs : DAEMON_DEFAULT_TIMEOUT_MS;
  try {
    return await send(url, prepare(url, path, options), timeoutMs, options.signal, 'daemon request deadline exceeded');
  } catch (error) {
    if (options.signal?.aborted) throw error;
    if (error instanceof DeadlineError) {
      throw new DaemonUnreachableError(
        url,
        `${daemonUnreachableMessage()} Запрос прерван по тайм-ауту (${deadlineSeconds(timeoutMs)} с).`,
        { cause: error },
      );
    }
    throw new DaemonUnreachableError(url, daemonUnreachableMessage(), { cause: error });
  }
}

/** The deadline of a tool call: the asked timeout (at most 2 min) plus a grace for the service's own answer. */
export function toolsDeadlineMs(timeoutMs: unknown): number {
  return positive(timeoutMs)
    ? Math.min(timeoutMs, MAX_TOOL_TIMEOUT_MS) + TOOL_DEADLINE_GRACE_MS
    : TOOLS_DEFAULT_TIMEOUT_MS;
}

/** A request to the tool service (`/tools/`, `/jobs`, `/mcp/`, `/goals`); long ones wait for an origin slot. */
export async function toolsFetch(path: string, options: ToolsFetchOptions = {}): Promise<Response> {
  await ensureDaemonBootstrap();
  const service = resolveToolsService();
  const url = serviceUrl(service, path);
  if (service.source === 'missing') throw new ToolsUnreachableError(url, toolsUnreachableMessage());
  const init = prepare(url, path, options);
  const release =
    options.admitted !== true && isLongDaemonRequest(init.method, path)
      ? await acquireOriginSlot(url, options.signal)
      : () => {};
  const deadline = toolsDeadlineMs(options.timeoutMs);
  try {
    return await send(url, init, deadline, options.signal, 'tools request deadline exceeded');
  } catch (error) {
    if (options.signal?.aborted) throw error;
    if (error instanceof DeadlineError) {
      throw new ToolsUnreachableError(
        url,
        `Вызов инструмента не ответил за ${deadlineSeconds(deadline)} с — ожидание прекращено по тайм-ауту. Сервис инструментов при этом работает: другие вызовы отвечают. ${LONG_COMMAND_ADVICE}`,
        { cause: error },
      );
    }
    throw new ToolsUnreachableError(url, toolsUnreachableMessage(), { cause: error });
  } finally {
    release();
  }
}
