// The folder listing of the local tool service (the daemon) behind the in-page folder browser, and the
// texts its failures show.
import { callHost, hostInvoke, isHostWebview, type InvokeFn } from '../bridge';
import { readStorage } from '../storage';

export const TOOLS_URL_KEY = 'quor.tools_url';
export const DAEMON_URL_KEY = 'quor.daemon_url';
export const LIST_DIR_TIMEOUT_MS = 5000;

export interface DirListing {
  cwd: string;
  parent: string | null;
  dirs: string[];
}

export class ToolsHttpError extends Error {
  override name = 'ToolsHttpError';
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class ToolsProtocolError extends Error {
  override name = 'ToolsProtocolError';
}

export class ToolsUnreachableError extends Error {
  override name = 'ToolsUnreachableError';
}

export interface ToolService {
  /** Base address without a trailing slash; '' is the page's own origin. */
  baseUrl: string;
  token: string | null;
}

function nonBlank(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function httpBase(value: string | null): string | null {
  return value && /^https?:\/\/[^/\s]+/i.test(value) ? value.replace(/\/+$/, '') : null;
}

/**
 * Where the tool service answers: inside the host the daemon's bootstrap answer; in a plain browser a
 * stored tool-service or daemon address, else the page's own origin when it is served over http(s).
 */
export async function resolveToolService(invoke: InvokeFn | null = isHostWebview() ? hostInvoke() : null): Promise<ToolService | null> {
  if (invoke) {
    try {
      const reply = (await callHost(invoke, 'daemon_bootstrap', {})) as Record<string, unknown> | null;
      const url = httpBase(nonBlank(reply?.['url']));
      if (url) return { baseUrl: url, token: nonBlank(reply?.['token']) };
    } catch {
      /* no answer from the host: try the browser's road */
    }
  }
  const stored = httpBase(nonBlank(readStorage(TOOLS_URL_KEY))) ?? httpBase(nonBlank(readStorage(DAEMON_URL_KEY)));
  if (stored) return { baseUrl: stored, token: null };
  const protocol = typeof location !== 'undefined' ? location.protocol : '';
  return protocol === 'http:' || protocol === 'https:' ? { baseUrl: '', token: null } : null;
}

export interface ListDirDeps {
  resolve?: () => Promise<ToolService | null>;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

const UNREACHABLE_TEXT = 'Локальный сервис инструментов не отвечает';

/** GET /tools/list_dir, with `path` only when one is given. */
export async function listDir(path?: string | null, deps: ListDirDeps = {}): Promise<DirListing> {
  const service = await (deps.resolve ?? (() => resolveToolService()))();
  if (!service) throw new ToolsUnreachableError(`${UNREACHABLE_TEXT}: адрес сервиса не настроен.`);
  const fetchFn = deps.fetch ?? (typeof fetch === 'function' ? fetch.bind(globalThis) : null);
  if (!fetchFn) throw new ToolsUnreachableError(`${UNREACHABLE_TEXT}: сетевой запрос недоступен.`);
  const query = typeof path === 'string' && path !== '' ? `?path=${encodeURIComponent(path)}` : '';
  const url = `${service.baseUrl}/tools/list_dir${query}`;
  const headers: Record<string, string> = { accept: 'application/json' };
  // A listing shows the user's folders: the daemon admits it only with its token.
  if (service.token) headers['x-quor-token'] = service.token;
  const timeoutMs = deps.timeoutMs ?? LIST_DIR_TIMEOUT_MS;
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  let response: Response;
  try {
    response = await fetchFn(url, { method: 'GET', headers, signal: controller.signal, credentials: 'omit' });
  } catch {
    const address = service.baseUrl || (typeof location !== 'undefined' ? location.origin : '');
    throw new ToolsUnreachableError(
      timedOut ? `${UNREACHABLE_TEXT} (${address}): время ожидания истекло.` : `${UNREACHABLE_TEXT} (${address}).`,
    );
  } finally {
    clearTimeout(timer);
  }
  if (response.status < 200 || response.status > 299) {
    throw new ToolsHttpError(`list_dir failed (HTTP ${response.status})`, response.status);
  }
  let body: unknown;
  try {
    body = JSON.parse(await response.text());
  } catch {
    throw new ToolsProtocolError('list_dir returned a non-JSON body');
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new ToolsProtocolError('list_dir returned a malformed listing');
  const listing = body as Record<string, unknown>;
  if (listing['isError'] === true) throw new ToolsProtocolError('list_dir reported an error');
  return {
    cwd: typeof listing['cwd'] === 'string' ? listing['cwd'] : '',
    parent: typeof listing['parent'] === 'string' ? listing['parent'] : null,
    dirs: Array.isArray(listing['dirs']) ? listing['dirs'].filter((d): d is string => typeof d === 'string') : [],
  };
}

/** What the folder browser shows for a failed listing. */
export function listingErrorText(error: unknown): string {
  if (error instanceof ToolsUnreachableError) return error.message;
  if (error instanceof ToolsHttpError) {
    if (error.status === 404) return 'Такой папки нет или к ней нет доступа — проверьте путь';
    if (error.status === 400) return 'Это не папка — укажите путь к папке';
    if (error.status === 403) return 'Нет доступа к этой папке';
    return `не удалось открыть папку (HTTP ${error.status})`;
  }
  if (error instanceof ToolsProtocolError) return 'не удалось открыть папку: некорректный ответ рантайма';
  return 'не удалось открыть папку';
}
