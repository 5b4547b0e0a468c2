// The two deliveries of a report: a local copy to the daemon (POST /reports) and the report itself to the
// vendor's report service (POST /v1/reports on the market host), and the texts of their outcome.
import { callHost, hostInvoke, isHostWebview, type InvokeFn } from '../bridge';
import { readStorage } from '../storage';
import { DAEMON_TOKEN_HEADER, daemonErrorText } from '../../daemon/transport';
import type { ReportKind } from './diagnostics';

export { DAEMON_TOKEN_HEADER, daemonErrorText };

export const VENDOR_MARKET_HOST = 'https://market.plenara.dev';
export const REPORTS_PATH = '/v1/reports';
export const DAEMON_REPORTS_PATH = '/reports';
export const DAEMON_URL_OVERRIDE_KEY = 'quor.daemon_url';
export const DAEMON_REQUEST_TIMEOUT_MS = 20_000;
export const SERVER_REQUEST_TIMEOUT_MS = 30_000;
/** The front end's development-server configuration, which must forward /reports to the daemon. */
const DEV_SERVER_CONFIG = 'vite.config.ts';

export interface LocalReportBody {
  kind: ReportKind;
  title: string;
  description: string;
  app_version: string;
  os: string;
}

export interface ServerReportBody {
  kind: ReportKind;
  title: string;
  description: string;
  app_version: string;
  os: string;
  diagnostics: string;
  client_id: string;
}

export type LocalResult = { ok: true; id: string } | { ok: false; message: string };
export type ServerResult = { ok: true; id: string; status: string } | { ok: false; status: number | null; message: string };
export interface ReportOutcome {
  local: LocalResult;
  server: ServerResult;
}

export class ReportRequestError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(message: string, status: number, code: string) {
    super(message);
    this.name = 'ReportRequestError';
    this.status = status;
    this.code = code;
  }
}

export class DaemonUnreachableError extends Error {
  readonly url: string;
  constructor(url: string, message?: string) {
    super(message ?? daemonUnreachableText(url));
    this.name = 'DaemonUnreachableError';
    this.url = url;
  }
}

export const DAEMON_MISSING_TEXT =
  'Локальный демон недоступен: адрес не настроен. Задайте VITE_QUOR_DAEMON_URL при сборке, подключите desktop-хост через daemon_bootstrap или откройте приложение на том же origin, что и демон.';

export function daemonUnreachableText(url: string): string {
  let address = 'тот же origin';
  try {
    address = /^https?:\/\//i.test(url) ? new URL(url).origin : address;
  } catch {
    /* keep the same-origin label */
  }
  return `Локальный демон не отвечает по адресу ${address}. Запустите локальный демон quor и повторите.`;
}

function asObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

async function readJsonObject(response: Response): Promise<Record<string, unknown> | null> {
  try {
    return asObject(JSON.parse(await response.text()));
  } catch {
    return null;
  }
}

export type FetchFn = (url: string, init: RequestInit) => Promise<Response>;

function platformFetch(): FetchFn | null {
  return typeof fetch === 'function' ? (url, init) => fetch(url, init) : null;
}

async function withDeadline<T>(ms: number, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    return await run(controller.signal);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Posts the local copy to the daemon at `baseUrl` ("" means the page's own origin) and answers the report
 * id. The token travels only in its header, never in the body.
 */
export async function sendReportToDaemon(
  baseUrl: string,
  token: string | null,
  body: LocalReportBody,
  fetchFn: FetchFn | null = platformFetch(),
): Promise<string> {
  const url = `${baseUrl.replace(/\/+$/, '')}${DAEMON_REPORTS_PATH}`;
  if (!fetchFn) throw new DaemonUnreachableError(url);
  const headers: Record<string, string> = { 'content-type': 'application/json', accept: 'application/json' };
  if (token) headers[DAEMON_TOKEN_HEADER] = token;
  let response: Response;
  try {
    response = await withDeadline(DAEMON_REQUEST_TIMEOUT_MS, (signal) =>
      fetchFn(url, { method: 'POST', headers, body: JSON.stringify(body), signal }),
    );
  } catch {
    throw new DaemonUnreachableError(url);
  }
  const answer = await readJsonObject(response);
  const status = response.status;
  if (!answer) {
    if (status === 401 || status === 403) throw new ReportRequestError(daemonErrorText(status), status, '');
    if (response.ok && /text\/html/i.test(response.headers.get('content-type') ?? '')) {
      throw new Error(`Ответ не от демона: маршрут /reports не проксируется (${DEV_SERVER_CONFIG})`);
    }
    if (response.ok) throw new Error('Демон ответил не JSON');
    throw new DaemonUnreachableError(url);
  }
  if (answer['isError'] === true || !response.ok) {
    const code = typeof answer['code'] === 'string' ? answer['code'] : '';
    throw new ReportRequestError(daemonErrorText(status, answer), status, code);
  }
  const report = asObject(answer['report']);
  const id = typeof report?.['id'] === 'string' ? report['id'] : '';
  if (id === '') throw new Error('Демон не вернул id репорта');
  return id;
}

export interface DaemonAddress {
  /** null: no daemon address is known at all. */
  baseUrl: string | null;
  token: string | null;
}

function nonBlank(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function httpUrl(value: string | null): string | null {
  return value && /^https?:\/\/[^/\s]+/i.test(value) ? value.replace(/\/+$/, '') : null;
}

/**
 * Where the local copy goes: inside the host its daemon_bootstrap answer; elsewhere a stored daemon address,
 * else the page's own origin when it is served over http(s).
 */
export async function resolveReportDaemon(invoke: InvokeFn | null = isHostWebview() ? hostInvoke() : null): Promise<DaemonAddress> {
  if (invoke) {
    try {
      const reply = asObject(await callHost(invoke, 'daemon_bootstrap', {}));
      const url = httpUrl(nonBlank(reply?.['url']));
      const token = nonBlank(reply?.['token']);
      if (url) return { baseUrl: url, token };
    } catch {
      /* no answer from the host: the same road as a plain browser */
    }
  }
  const stored = httpUrl(nonBlank(readStorage(DAEMON_URL_OVERRIDE_KEY)));
  if (stored) return { baseUrl: stored, token: null };
  const protocol = typeof location !== 'undefined' ? location.protocol : '';
  return { baseUrl: protocol === 'http:' || protocol === 'https:' ? '' : null, token: null };
}

export interface DeliveryDeps {
  fetch?: FetchFn | null;
  resolveDaemon?: () => Promise<DaemonAddress>;
  marketHost?: string;
}

/** The local delivery: the report id, or a failure (ReportRequestError, DaemonUnreachableError or Error). */
export async function createReport(body: LocalReportBody, deps: DeliveryDeps = {}): Promise<string> {
  const address = await (deps.resolveDaemon ?? (() => resolveReportDaemon()))();
  if (address.baseUrl === null) throw new DaemonUnreachableError(DAEMON_REPORTS_PATH, DAEMON_MISSING_TEXT);
  return sendReportToDaemon(address.baseUrl, address.token, body, deps.fetch === undefined ? platformFetch() : deps.fetch);
}

function errorText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return fallback;
}

/** The server delivery; never fails. No credentials go with it. */
export async function sendReportToServer(body: ServerReportBody, deps: DeliveryDeps = {}): Promise<ServerResult> {
  const fetchFn = deps.fetch === undefined ? platformFetch() : deps.fetch;
  if (!fetchFn) {
    return { ok: false, status: null, message: 'Сервер отчётов недоступен: сетевой запрос недоступен в этом окружении' };
  }
  try {
    let response: Response;
    try {
      response = await withDeadline(SERVER_REQUEST_TIMEOUT_MS, (signal) =>
        fetchFn(`${(deps.marketHost ?? VENDOR_MARKET_HOST).replace(/\/+$/, '')}${REPORTS_PATH}`, {
          method: 'POST',
          headers: { 'content-type': 'application/json', accept: 'application/json' },
          body: JSON.stringify(body),
          credentials: 'omit',
          signal,
        }),
      );
    } catch (error) {
      return { ok: false, status: null, message: `Сервер отчётов недоступен: ${errorText(error, 'сеть недоступна')}` };
    }
    const answer = await readJsonObject(response);
    const status = response.status;
    if (response.ok) {
      const id = nonBlank(answer?.['id']);
      const state = nonBlank(answer?.['status']);
      if (id && state && typeof answer?.['created_at'] === 'string') return { ok: true, id, status: state };
      return { ok: false, status, message: 'Сервер отчётов ответил неожиданным форматом' };
    }
    const message = nonBlank(answer?.['message']);
    if (message) return { ok: false, status, message };
    const code = nonBlank(answer?.['code']);
    if (code) return { ok: false, status, message: `Сервер отчётов отклонил отчёт: ${code} (код ответа ${status}).` };
    return { ok: false, status, message: `Сервер отчётов ответил ошибкой ${status}.` };
  } catch (error) {
    return { ok: false, status: null, message: `Сервер отчётов недоступен: ${errorText(error, 'неизвестная ошибка')}` };
  }
}

function bare(message: string): string {
  return message.replace(/[.\s]+$/u, '');
}

export function reportFullySent(outcome: ReportOutcome | null): boolean {
  return outcome !== null && outcome.local.ok && outcome.server.ok;
}

export function reportOutcomeText(outcome: ReportOutcome): string {
  const { local, server } = outcome;
  if (local.ok && server.ok) return `Отчёт отправлен на сервер QuorBench. Локальная копия: ${local.id}.`;
  if (local.ok && !server.ok) return `Сохранено локально (${local.id}), но отправить на сервер не удалось: ${bare(server.message)}.`;
  if (!local.ok && server.ok) {
    return `Сервер QuorBench принял отчёт (${server.id}), но локальную копию сохранить не удалось: ${bare(local.message)}.`;
  }
  const localMessage = local.ok ? '' : local.message;
  const serverMessage = server.ok ? '' : server.message;
  return `Не удалось отправить репорт: ${bare(localMessage)}. Отправить на сервер тоже не удалось: ${bare(serverMessage)}.`;
}
