// The two deliveries of a report: a local copy to the daemon (POST /reports) and the report itself to the
// vendor's report service (POST /v1/reports on the market host), and the texts of their outcome.
import { daemonUrl, VENDOR_MARKET_HOST } from '../../daemon/endpoints';
import { DaemonRequestError, notProxiedHint, readDaemonAnswer, readJsonObject } from '../../daemon/interface';
import { daemonFetch, DaemonUnreachableError, type DaemonFetchOptions } from '../../daemon/transport';
import type { ReportKind } from './diagnostics';
import { errorMessage } from '../../values';

export { DaemonUnreachableError, DaemonRequestError as ReportRequestError, VENDOR_MARKET_HOST };

export const REPORTS_PATH = '/v1/reports';
export const DAEMON_REPORTS_PATH = '/reports';
export const SERVER_REQUEST_TIMEOUT_MS = 30_000;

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
export type ServerResult =
  { ok: true; id: string; status: string } | { ok: false; status: number | null; message: string };
export interface ReportOutcome {
  local: LocalResult;
  server: ServerResult;
}

function asObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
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

export interface DeliveryDeps {
  /** The server delivery's request function. */
  fetch?: FetchFn | null;
  /** The local delivery's request function. */
  daemonFetch?: (path: string, options: DaemonFetchOptions) => Promise<Response>;
  marketHost?: string;
}

/**
 * The local delivery: the report id, or a failure (a daemon refusal, DaemonUnreachableError or Error).
 * The token travels only in its header, never in the body.
 */
export async function createReport(body: LocalReportBody, deps: DeliveryDeps = {}): Promise<string> {
  const response = await (deps.daemonFetch ?? daemonFetch)(DAEMON_REPORTS_PATH, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json' },
    body: JSON.stringify(body),
  });
  const answer = await readDaemonAnswer(response, daemonUrl(DAEMON_REPORTS_PATH), {
    htmlHint: notProxiedHint(DAEMON_REPORTS_PATH),
  });
  const report = asObject(answer['report']);
  const id = typeof report?.['id'] === 'string' ? report['id'] : '';
  if (id === '') throw new Error('Демон не вернул id репорта');
  return id;
}

function nonBlank(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

/** The server delivery; never fails. No credentials go with it. */
export async function sendReportToServer(body: ServerReportBody, deps: DeliveryDeps = {}): Promise<ServerResult> {
  const fetchFn = deps.fetch === undefined ? platformFetch() : deps.fetch;
  if (!fetchFn) {
    return {
      ok: false,
      status: null,
      message: 'Сервер отчётов недоступен: сетевой запрос недоступен в этом окружении',
    };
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
      return {
        ok: false,
        status: null,
        message: `Сервер отчётов недоступен: ${errorMessage(error) || 'сеть недоступна'}`,
      };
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
    return {
      ok: false,
      status: null,
      message: `Сервер отчётов недоступен: ${errorMessage(error) || 'неизвестная ошибка'}`,
    };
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
  if (local.ok && !server.ok)
    return `Сохранено локально (${local.id}), но отправить на сервер не удалось: ${bare(server.message)}.`;
  if (!local.ok && server.ok) {
    return `Сервер QuorBench принял отчёт (${server.id}), но локальную копию сохранить не удалось: ${bare(local.message)}.`;
  }
  const localMessage = local.ok ? '' : local.message;
  const serverMessage = server.ok ? '' : server.message;
  return `Не удалось отправить репорт: ${bare(localMessage)}. Отправить на сервер тоже не удалось: ${bare(serverMessage)}.`;
}
