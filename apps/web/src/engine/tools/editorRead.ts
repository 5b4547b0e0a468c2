// Whole files and file lists of a disk workspace for the editor and diff views, read through the tool
// service page by page, refused when they are too large to edit whole.
import { toolsUrl } from '../../daemon/endpoints';
import { isToolsUnreachable, toolsFetch } from '../../daemon/transport';
import { readBodyCapped } from '../../shell/services/api/bodies';
import { queryString } from './endpoint';
import { errorText, isFilledText, isObject, objectOf, textOf, trimmedTextOf } from '../../values';
import { utf8Bytes } from './virtualWorkspace';

export const EDITOR_PAGE_LINES = 2000;
export const EDITOR_MAX_PAGES = 64;
export const EDITOR_MAX_BYTES = 1_048_576;
const MAX_PAGE_REPLY_BYTES = 8 * 1024 * 1024;

export type LineEnding = 'none' | 'lf' | 'crlf' | 'cr' | 'mixed';

export type EditorRead =
  | { ok: true; text: string; totalLines: number; bytes: number; endsWithNewline: boolean; lineEnding: LineEnding }
  | { ok: false; error: string };

let lastReadError: string | null = null;

export function lastWorkspaceReadError(): string | null {
  return lastReadError;
}

function tooLargeReason(lines: number | null, bytes: number | null, error: string): string {
  const size =
    lines !== null && bytes !== null
      ? `(${lines} строк / ${bytes} байт)`
      : lines !== null
        ? `(${lines} строк)`
        : bytes !== null
          ? `(${bytes} байт)`
          : '(размер не сообщён)';
  return `файл больше, чем можно прочитать целиком ${size} — редактирование недоступно${error ? `: ${error}` : ''}`;
}

function bytesIn(error: string): number | null {
  const match = /(\d+)\s*bytes/.exec(error);
  return match ? Number(match[1]) : null;
}

export function lineEndingOf(text: string): LineEnding {
  const crlf = (text.match(/\r\n/g) ?? []).length;
  const lf = (text.match(/(?<!\r)\n/g) ?? []).length;
  const cr = (text.match(/\r(?!\n)/g) ?? []).length;
  const kinds = [crlf > 0, lf > 0, cr > 0].filter(Boolean).length;
  if (kinds === 0) return 'none';
  if (kinds > 1) return 'mixed';
  return crlf > 0 ? 'crlf' : lf > 0 ? 'lf' : 'cr';
}

const HEADER = /^\[read_file\] .* — строки \d+-\d+ из \d+$/;

/** A page's lines without the tool's own header and footer. */
function pageBody(content: string): string {
  const lines = content.split('\n');
  if (lines.length >= 2 && HEADER.test(lines[0]!) && lines[1] === '') lines.splice(0, 2);
  if (lines.length >= 2 && lines[lines.length - 1]!.startsWith('[read_file] ') && lines[lines.length - 2] === '')
    lines.splice(-2, 2);
  return lines.join('\n');
}

function fail(error: string): EditorRead {
  lastReadError = error;
  return { ok: false, error };
}

export async function readWorkspaceFileForEditor(
  workspace: string,
  path: string,
  signal?: AbortSignal | null,
): Promise<EditorRead> {
  if (!workspace || !path) return fail('не указан путь к файлу или рабочая область');
  const pages: string[] = [];
  let offset = 1;
  let totalLines: number | null = null;
  let endsWithNewline = false;
  for (let page = 0; ; page += 1) {
    if (page >= EDITOR_MAX_PAGES) {
      return fail(
        `файл больше, чем можно прочитать целиком (${totalLines ?? 0} строк; редактор читает не более 128000 строк) — редактирование недоступно`,
      );
    }
    const path_ = `/tools/read_file${queryString({ path, workspace, offset: String(offset), limit: String(EDITOR_PAGE_LINES) })}`;
    const url = toolsUrl(path_);
    let response: Response;
    let text: string;
    try {
      response = await toolsFetch(path_, { method: 'GET', daemonToken: true, signal: signal ?? null });
      text = await readBodyCapped(response, MAX_PAGE_REPLY_BYTES, { signal: signal ?? undefined });
    } catch (error) {
      if (signal?.aborted) throw error;
      return fail(isToolsUnreachable(error) ? errorText(error) : `${url}: ${errorText(error)}`);
    }
    let reply: unknown;
    try {
      reply = JSON.parse(text);
    } catch (error) {
      if (response.ok) return fail(`${url}: ${errorText(error)}`);
      reply = null;
    }
    const obj = objectOf(reply);
    if (!response.ok) {
      const code = textOf(obj?.code);
      const error = trimmedTextOf(obj?.error);
      if (response.status === 413 || code === 'TOO_LARGE')
        return fail(tooLargeReason(totalLines, bytesIn(error), error));
      const status = `HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ''}`;
      return fail(`${url}: ${status}${error ? ` — ${error}` : ''}`);
    }
    if (!obj) return fail(`${url}: пустой ответ инструмента`);
    if (obj.isError === true) {
      const error = trimmedTextOf(obj.error);
      if (obj.code === 'TOO_LARGE') return fail(tooLargeReason(totalLines, bytesIn(error), error));
      return fail(error || `${url}: инструмент вернул ошибку без описания`);
    }
    if (typeof obj.content !== 'string') return fail(`${url}: ответ инструмента без содержимого`);
    if (typeof obj.totalLines === 'number') totalLines = obj.totalLines;
    if (typeof obj.endsWithNewline === 'boolean') endsWithNewline = obj.endsWithNewline;
    const body = pageBody(obj.content);
    pages.push(body);
    if (obj.truncated !== true) break;
    const returned =
      typeof obj.returnedLines === 'number' ? obj.returnedLines : body === '' ? 0 : body.split('\n').length;
    if (returned <= 0) {
      return fail(
        `чтение остановлено: файл продолжается, но страница не вернула ни одной строки (${totalLines ?? 0} строк) — редактирование недоступно`,
      );
    }
    offset += returned;
    if (totalLines !== null && offset > totalLines) {
      return fail(
        `чтение остановлено: рантайм сообщил о продолжении за концом файла (${totalLines} строк) — редактирование недоступно`,
      );
    }
  }
  const joined = pages.join('\n') + (endsWithNewline && pages.some((p) => p !== '') ? '\n' : '');
  const bytes = utf8Bytes(joined);
  const lines = totalLines ?? (joined === '' ? 0 : joined.split('\n').length - (endsWithNewline ? 1 : 0));
  if (bytes > EDITOR_MAX_BYTES) return fail(tooLargeReason(lines, bytes, ''));
  lastReadError = null;
  return { ok: true, text: joined, totalLines: lines, bytes, endsWithNewline, lineEnding: lineEndingOf(joined) };
}

export type FileListing = { ok: true; files: string[] } | { ok: false; error: string };

/** Every file of the workspace as the tool service's glob lists it, or the failure. */
export async function listWorkspaceFilesResult(workspace: string, signal?: AbortSignal | null): Promise<FileListing> {
  const path = `/tools/glob${queryString({ pattern: '**/*', workspace })}`;
  const url = toolsUrl(path);
  try {
    const response = await toolsFetch(path, { method: 'GET', daemonToken: true, signal: signal ?? null });
    if (!response.ok)
      return {
        ok: false,
        error: `${url}: HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ''}`,
      };
    const reply: unknown = JSON.parse(
      await readBodyCapped(response, MAX_PAGE_REPLY_BYTES, { signal: signal ?? undefined }),
    );
    const files = isObject(reply) && Array.isArray(reply.files) ? reply.files.filter(isFilledText) : [];
    return { ok: true, files };
  } catch (error) {
    if (signal?.aborted) throw error;
    return { ok: false, error: `${url}: ${errorText(error)}` };
  }
}

/** The workspace's files, or an empty list when they cannot be listed (`listWorkspaceFilesResult` says why). */
export async function listWorkspaceFiles(workspace: string, signal?: AbortSignal | null): Promise<string[]> {
  const listing = await listWorkspaceFilesResult(workspace, signal);
  return listing.ok ? listing.files : [];
}

export interface FileTreeNode {
  name: string;
  path: string;
  isDir: boolean;
  children: FileTreeNode[];
}

/** Folders before files, then by name in locale order, at every level. */
export function buildFileTree(paths: readonly string[]): FileTreeNode[] {
  const root: FileTreeNode = { name: '', path: '', isDir: true, children: [] };
  for (const full of paths) {
    const parts = full.split('/').filter((p) => p !== '');
    let node = root;
    parts.forEach((part, i) => {
      const isDir = i < parts.length - 1;
      const path = parts.slice(0, i + 1).join('/');
      let child = node.children.find((c) => c.name === part && c.isDir === isDir);
      if (!child) {
        child = { name: part, path, isDir, children: [] };
        node.children.push(child);
      }
      node = child;
    });
  }
  const sort = (nodes: FileTreeNode[]) => {
    nodes.sort((a, b) => (a.isDir === b.isDir ? a.name.localeCompare(b.name) : a.isDir ? -1 : 1));
    for (const n of nodes) sort(n.children);
  };
  sort(root.children);
  return root.children;
}
