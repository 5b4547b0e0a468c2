// The folder listing of the local tool service (the daemon) behind the in-page folder browser, and the
// texts its failures show.
import { toolsFetch, ToolsUnreachableError, type ToolsFetchOptions } from '../../daemon/transport';
import { textsOf } from '../../values';

export { ToolsUnreachableError };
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

export interface ListDirDeps {
  fetch?: (path: string, options: ToolsFetchOptions) => Promise<Response>;
  timeoutMs?: number;
}

/** GET /tools/list_dir, with `path` only when one is given. Transport failures are ToolsUnreachableError. */
export async function listDir(path?: string | null, deps: ListDirDeps = {}): Promise<DirListing> {
  const query = typeof path === 'string' && path !== '' ? `?path=${encodeURIComponent(path)}` : '';
  const response = await (deps.fetch ?? toolsFetch)(`/tools/list_dir${query}`, {
    method: 'GET',
    headers: { accept: 'application/json' },
    timeoutMs: deps.timeoutMs ?? LIST_DIR_TIMEOUT_MS,
    // A listing shows the user's folders: the daemon admits it only with its token.
    daemonToken: true,
  });
  if (response.status < 200 || response.status > 299) {
    throw new ToolsHttpError(`list_dir failed (HTTP ${response.status})`, response.status);
  }
  let body: unknown;
  try {
    body = JSON.parse(await response.text());
  } catch {
    throw new ToolsProtocolError('list_dir returned a non-JSON body');
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body))
    throw new ToolsProtocolError('list_dir returned a malformed listing');
  const listing = body as Record<string, unknown>;
  if (listing['isError'] === true) throw new ToolsProtocolError('list_dir reported an error');
  return {
    cwd: typeof listing['cwd'] === 'string' ? listing['cwd'] : '',
    parent: typeof listing['parent'] === 'string' ? listing['parent'] : null,
    dirs: textsOf(listing['dirs']),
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
