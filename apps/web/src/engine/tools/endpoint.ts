// One request to the daemon's tool service and the reading of its reply into a tool result.
import { refreshDaemonBootstrap } from '../../daemon/endpoints';
import { isToolsUnreachable, toolsFetch } from '../../daemon/transport';
import { readBodyCapped } from '../../shell/services/api/bodies';
import { listingText } from './virtualWorkspace';
import { jobStartedResult, parseJobRecord } from './jobs';
import type { ToolResult } from './types';
import { errorText, finiteOr, isFilledText, isFiniteNumber, isObject, textOf, textsOf } from '../../values';

/** Tool replies are capped (their output is cut again for the model); this only bounds memory. */
export const MAX_TOOL_REPLY_BYTES = 64 * 1024 * 1024;
export const INVALID_OBJECT = 'Runtime returned an invalid object';

export interface ToolRequest {
  method?: string;
  query?: Record<string, string>;
  body?: Record<string, unknown>;
  headers?: Record<string, string>;
}

type Obj = Record<string, unknown>;

export function queryString(query: Record<string, string>): string {
  const text = new URLSearchParams(query).toString();
  return text === '' ? '' : `?${text}`;
}

export function runtimeFailureText(message: string): string {
  return `Runtime недоступен: ${message}. Операция не подтверждена.`;
}

/**
 * Whether a failed request certainly never reached the service: no address was known (the transport then
 * fails before sending), or the connection itself was refused. A mutation is repeated only then.
 */
export function nothingWasSent(error: unknown): boolean {
  if (!(error instanceof Error)) return false;
  let cause: unknown = error.cause;
  if (cause === undefined) return true;
  for (let depth = 0; depth < 4 && cause && typeof cause === 'object'; depth += 1) {
    const code = (cause as { code?: unknown }).code;
    if (code === 'ECONNREFUSED' || code === 'ENOTFOUND' || code === 'EAI_AGAIN' || code === 'UND_ERR_CONNECT_TIMEOUT')
      return true;
    cause = (cause as { cause?: unknown }).cause;
  }
  return false;
}

export interface SentReply {
  status: number;
  ok: boolean;
  /** The parsed body; undefined when it was not JSON. */
  body: unknown;
}

/** Sends once, and once more when the daemon moved and a repeat cannot run a side effect twice. */
export async function sendToService(
  path: string,
  init: Parameters<typeof toolsFetch>[1] & { method: string },
  signal?: AbortSignal | null,
): Promise<SentReply> {
  const mutation = init.method !== 'GET' && init.method !== 'HEAD';
  const once = async () => {
    const response = await toolsFetch(path, { ...init, signal: signal ?? null });
    const text = await readBodyCapped(response, MAX_TOOL_REPLY_BYTES, { signal: signal ?? undefined });
    let body: unknown;
    try {
      body = text === '' ? undefined : JSON.parse(text);
    } catch {
      body = undefined;
    }
    return { status: response.status, ok: response.ok, body };
  };
  try {
    return await once();
  } catch (error) {
    if (signal?.aborted) throw error;
    const retryable =
      isToolsUnreachable(error) && !errorText(error).includes('тайм-ауту') && (!mutation || nothingWasSent(error));
    if (retryable && (await refreshDaemonBootstrap())) return once();
    throw error;
  }
}

function failureText(error: unknown): string {
  return isToolsUnreachable(error) ? errorText(error) : runtimeFailureText(errorText(error));
}

/** A request to "/tools/{path}"; every failure becomes an error result, only an abort of the run propagates. */
export async function callToolEndpoint(
  path: string,
  request: ToolRequest = {},
  workspace?: string | null,
  sessionId?: string | null,
  deadline?: number,
  signal?: AbortSignal | null,
): Promise<ToolResult> {
  const method = (request.method ?? 'GET').toUpperCase();
  const mutation = method !== 'GET' && method !== 'HEAD';
  const query: Record<string, string> = { ...(request.query ?? {}) };
  let body: Obj | undefined = request.body ? { ...request.body } : undefined;
  if (workspace) {
    if (mutation) body = { ...(body ?? {}), workspace };
    else query.workspace = workspace;
  }
  if (sessionId) {
    if (body) body.session_id = sessionId;
    else query.session_id = sessionId;
  }
  const headers: Record<string, string> = mutation
    ? { 'Content-Type': 'application/json', ...(request.headers ?? {}) }
    : { ...(request.headers ?? {}) };
  const init = {
    method,
    headers,
    ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
    ...(workspace || mutation ? { daemonToken: true } : {}),
    ...(deadline !== undefined ? { timeoutMs: deadline } : {}),
  };
  let reply: SentReply;
  try {
    reply = await sendToService(`/tools/${path}${queryString(query)}`, init, signal);
  } catch (error) {
    if (signal?.aborted) throw error;
    return { content: failureText(error), isError: true };
  }
  if (!isObject(reply.body)) return { content: runtimeFailureText(INVALID_OBJECT), isError: true };
  return toolResultFromReply(reply.status, reply.ok, reply.body);
}

interface Listing {
  dirs: string[];
  files: string[];
}

function relativeTo(cwd: string, name: string): string {
  if (cwd === '') return name;
  for (const sep of ['/', '\\']) if (name.startsWith(cwd + sep)) return name.slice(cwd.length + 1);
  return name;
}

function entryName(entry: unknown, cwd: string): { name: string; dir: boolean } | null {
  if (typeof entry === 'string') return { name: relativeTo(cwd, entry), dir: false };
  if (!isObject(entry)) return null;
  const kind = entry.kind ?? entry.type;
  const dir = kind === 'dir' || kind === 'directory' || entry.isDir === true;
  const name = isFilledText(entry.name) ? entry.name : isFilledText(entry.path) ? relativeTo(cwd, entry.path) : null;
  return name === null ? null : { name, dir };
}

/** A reply's folder listing (`dirs` with optional `files`, else `entries`), or null. */
export function listingOf(reply: Obj): Listing | null {
  const cwd = textOf(reply.cwd);
  if (Array.isArray(reply.dirs)) {
    const names = (list: unknown) =>
      Array.isArray(list) ? list.map((e) => entryName(e, cwd)?.name).filter(isFilledText) : [];
    return { dirs: names(reply.dirs), files: names(reply.files) };
  }
  if (Array.isArray(reply.entries)) {
    const listing: Listing = { dirs: [], files: [] };
    for (const entry of reply.entries) {
      const named = entryName(entry, cwd);
      if (named) (named.dir ? listing.dirs : listing.files).push(named.name);
    }
    return listing;
  }
  return null;
}

function textList(value: unknown): string[] | null {
  return Array.isArray(value) ? textsOf(value) : null;
}

function fallbackText(reply: Obj, status: number, isError: boolean): string {
  if (reply.needsApproval === true) return 'Операция ожидает подтверждения; на диске ничего не изменено.';
  if (reply.timedOut === true) {
    const ms = finiteOr(reply.timeoutMs, null);
    let text =
      ms === null
        ? 'Команда остановлена по тайм-ауту; вывода нет.'
        : `Команда остановлена по тайм-ауту ${ms} мс; вывода нет.`;
    const from = reply.timeoutClampedFrom;
    if (ms !== null && typeof from === 'number' && from > ms) text += ` Запрошено ${from} мс, максимум ${ms} мс.`;
    return text;
  }
  if (reply.code === 'TRUNCATED') return 'Вывод превысил лимит; процесс остановлен, вывода нет.';
  if (typeof reply.exitCode === 'number' && reply.exitCode !== 0)
    return `Команда завершилась с кодом ${reply.exitCode}; вывода нет.`;
  if (isError) {
    const code = isFilledText(reply.code) ? `, код ${reply.code}` : '';
    return `Инструмент завершился ошибкой (HTTP ${status}${code}), сервер не передал текст ошибки.`;
  }
  return 'Операция завершена (нет вывода).';
}

export function toolResultFromReply(status: number, ok: boolean, reply: Obj): ToolResult {
  const isError = !ok || reply.isError === true || isFilledText(reply.error);
  if (!isError && isFilledText(reply.jobId)) {
    const job = parseJobRecord(reply, reply.jobId);
    if (job) return jobStartedResult(job);
  }
  const listing = listingOf(reply);
  const files = textList(reply.files);
  const matches = textList(reply.matches);
  const output = [reply.stdout, reply.stderr].filter(isFilledText).join('\n');
  let content: string;
  if (isFilledText(reply.content)) content = reply.content;
  else if (isFilledText(reply.error)) content = reply.error;
  else if (isFilledText(reply.text)) content = reply.text;
  else if (output !== '') content = output;
  else if (listing) content = listingText(listing.dirs, listing.files);
  else if (files) content = files.length ? files.join('\n') : '(нет совпадений)';
  else if (matches) content = matches.length ? matches.join('\n') : '(нет совпадений)';
  else content = fallbackText(reply, status, isError);

  const result: ToolResult = { content, isError };
  if (reply.needsApproval === true) result.needsApproval = true;
  if (typeof reply.approvalId === 'string') result.approvalId = reply.approvalId;
  if (typeof reply.command === 'string') result.command = reply.command;
  if (typeof reply.exitCode === 'number') result.exitCode = reply.exitCode;
  const preview = reply.preview;
  if (
    isObject(preview) &&
    typeof preview.path === 'string' &&
    typeof preview.before === 'string' &&
    typeof preview.after === 'string'
  ) {
    result.preview = { path: preview.path, before: preview.before, after: preview.after };
  }
  if (listing) {
    result.dirs = listing.dirs;
    result.files = listing.files;
  } else if (files) result.files = files;
  if (matches) result.matches = matches;
  if (reply.denied === true || reply.code === 'POLICY_DENIED') result.policyDenied = true;
  if (isFilledText(reply.code)) result.code = reply.code;
  if (reply.truncated === true) result.truncated = true;
  if (reply.timedOut === true) result.timedOut = true;
  if (isFiniteNumber(reply.timeoutMs)) result.timeoutMs = reply.timeoutMs;
  return result;
}
