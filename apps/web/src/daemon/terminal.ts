// The page's client of the daemon's terminals: one interactive shell per workspace that lives in the daemon's
// process, its output read by byte offset (UTF-8 bytes on both sides), by polling or as a server-sent stream.
// Daemon terminals do not survive a daemon restart, so a state the page cannot know is never called "ended".
import { withWorkspaceQuery } from './endpoints';
import { workspaceRefusalText } from './interface';
import { isToolsUnreachable, toolsFetch } from './transport';
import { abortReason, errorText, isFiniteNumber, isObject } from '../values';

export const TERMINAL_PATH = '/tools/terminal';
export const TERMINAL_START_TIMEOUT_MS = 20_000;
export const TERMINAL_DETAIL_GRACE_MS = 5000;

export type TerminalStatus = 'running' | 'exited' | 'killed' | 'failed';

export interface TerminalRecord {
  id: string;
  command: string;
  startedAt: string;
  exitedAt: string | null;
  kind?: 'pty' | 'pipe';
  status?: TerminalStatus;
  exitCode?: number;
  bytesOut?: number;
  cols?: number;
  rows?: number;
  lastLine?: string;
}

export interface TerminalStart {
  id: string;
  command: string;
  startedAt: string;
  kind?: 'pty' | 'pipe';
  cols?: number;
  rows?: number;
}

export interface TerminalDetail {
  terminal: TerminalRecord;
  tail: string;
  waited?: 'settled' | 'timeout';
}

export interface TerminalList {
  terminals: TerminalRecord[];
  skipped: number;
}

export interface OutputPage {
  chunk: string;
  nextOffset: number;
  eof: boolean;
  truncated: boolean;
  retainedFrom?: number;
}

export interface TerminalFailure {
  kind: 'not_found' | 'daemon' | 'unreachable' | 'malformed';
  text: string;
  status?: number;
  code?: string;
  denied?: boolean;
}

export type TerminalResult<T> = { ok: true; value: T } | { ok: false; failure: TerminalFailure };

export type StreamEnd =
  | { kind: 'eof'; nextOffset: number }
  | { kind: 'closed'; nextOffset: number }
  | { kind: 'unsupported' }
  | { kind: 'aborted' };

export interface TerminalClient {
  workspace: string;
  start(
    input: { command?: string; cwd?: string; cols?: number; rows?: number },
    signal?: AbortSignal,
  ): Promise<TerminalResult<TerminalStart>>;
  list(signal?: AbortSignal): Promise<TerminalResult<TerminalList>>;
  detail(
    id: string,
    options?: { wait?: boolean; timeoutMs?: number },
    signal?: AbortSignal,
  ): Promise<TerminalResult<TerminalDetail>>;
  output(id: string, offset: number, signal?: AbortSignal): Promise<TerminalResult<OutputPage>>;
  stream?(id: string, offset: number, onPage: (page: OutputPage) => void, signal?: AbortSignal): Promise<StreamEnd>;
  input(id: string, data: string, signal?: AbortSignal): Promise<TerminalResult<{ written: number }>>;
  resize(
    id: string,
    cols: number,
    rows: number,
    signal?: AbortSignal,
  ): Promise<TerminalResult<{ cols: number; rows: number }>>;
  kill(id: string, signal?: AbortSignal): Promise<TerminalResult<{ id: string; status: TerminalStatus }>>;
}

// ---- reading the daemon's answers ----

type Obj = Record<string, unknown>;
const text = (v: unknown): v is string => typeof v === 'string';
const goodId = (v: unknown): v is string => text(v) && v !== '' && !v.includes('/');
const STATUSES: readonly string[] = ['running', 'exited', 'killed', 'failed'];
const kindOf = (v: unknown) => (v === 'pty' || v === 'pipe' ? v : undefined);

export function readTerminalRecord(v: unknown): TerminalRecord | null {
  if (!isObject(v) || !goodId(v.id) || !text(v.command) || !text(v.startedAt) || v.startedAt === '') return null;
  if (!(v.exitedAt === null || (text(v.exitedAt) && v.exitedAt !== ''))) return null;
  const record: TerminalRecord = { id: v.id, command: v.command, startedAt: v.startedAt, exitedAt: v.exitedAt };
  const kind = kindOf(v.kind);
  if (kind) record.kind = kind;
  if (text(v.status) && STATUSES.includes(v.status)) record.status = v.status as TerminalStatus;
  for (const key of ['exitCode', 'bytesOut', 'cols', 'rows'] as const) if (isFiniteNumber(v[key])) record[key] = v[key];
  if (text(v.lastLine) && v.lastLine !== '') record.lastLine = v.lastLine;
  return record;
}

function readStart(v: Obj): TerminalStart | null {
  if (v.isError === true) return null;
  const a = v.terminalId;
  const b = v.id;
  if ((a !== undefined && !goodId(a)) || (b !== undefined && !goodId(b))) return null;
  if (a !== undefined && b !== undefined && a !== b) return null;
  const id = a ?? b;
  if (id === undefined || !text(v.command) || !text(v.startedAt)) return null;
  const start: TerminalStart = { id, command: v.command, startedAt: v.startedAt };
  const kind = kindOf(v.kind);
  if (kind) start.kind = kind;
  if (isFiniteNumber(v.cols)) start.cols = v.cols;
  if (isFiniteNumber(v.rows)) start.rows = v.rows;
  return start;
}

function readDetail(v: Obj): TerminalDetail | null {
  const terminal = readTerminalRecord(isObject(v.terminal) ? v.terminal : v);
  if (!terminal) return null;
  const detail: TerminalDetail = { terminal, tail: text(v.tail) ? v.tail : '' };
  if (v.waited === 'settled' || v.waited === 'timeout') detail.waited = v.waited;
  return detail;
}

function readList(v: Obj): TerminalList | null {
  if (!Array.isArray(v.terminals)) return null;
  const terminals: TerminalRecord[] = [];
  for (const entry of v.terminals) {
    const r = readTerminalRecord(entry);
    if (r) terminals.push(r);
  }
  return { terminals, skipped: v.terminals.length - terminals.length };
}

export function readOutputPage(v: unknown): OutputPage | null {
  if (!isObject(v) || !text(v.chunk) || !isFiniteNumber(v.nextOffset) || v.nextOffset < 0) return null;
  const page: OutputPage = {
    chunk: v.chunk,
    nextOffset: v.nextOffset,
    eof: v.eof === true,
    truncated: v.truncated === true,
  };
  if (isFiniteNumber(v.retainedFrom) && v.retainedFrom >= 0) page.retainedFrom = v.retainedFrom;
  return page;
}

const readInput = (v: Obj) => (isFiniteNumber(v.written) && v.written >= 0 ? { written: v.written } : null);
const readResize = (v: Obj) =>
  isFiniteNumber(v.cols) && v.cols > 0 && isFiniteNumber(v.rows) && v.rows > 0 ? { cols: v.cols, rows: v.rows } : null;
const readKill = (v: Obj) =>
  goodId(v.id) && text(v.status) && STATUSES.includes(v.status)
    ? { id: v.id, status: v.status as TerminalStatus }
    : null;

// ---- failures ----

const MALFORMED_TEXT = 'Ответ демона не соответствует контракту терминала — данные не показаны (ничего не выдумано).';

export function unreachableFailure(error: unknown): TerminalFailure {
  const message = errorText(error);
  if (isToolsUnreachable(error)) return { kind: 'unreachable', text: message };
  return {
    kind: 'unreachable',
    text: `Демон терминалов недоступен: ${message}. Ответа нет — состояние терминала неизвестно, и это не «терминал завершён».`,
  };
}

export function refusalFailure(status: number, body: Obj | null, id?: string): TerminalFailure {
  const code = text(body?.code) ? body.code : '';
  const error = text(body?.error) ? body.error : '';
  if (code === 'TERMINAL_NOT_FOUND') {
    return {
      kind: 'not_found',
      status,
      code,
      text:
        `Терминал ${id ?? 'указанный'} не найден (TERMINAL_NOT_FOUND). Терминалы принадлежат сессии, которая их запустила, и живут в процессе демона: ` +
        'другая сессия их не видит, а после перезапуска демона они не восстанавливаются.',
    };
  }
  const denied = body?.denied === true || code === 'POLICY_DENIED' || status === 403;
  const refusal = workspaceRefusalText(code);
  const detail =
    refusal?.replace(/\.$/u, '') ?? ([code, error].filter((part) => part !== '').join(': ') || `HTTP ${status}`);
  return {
    kind: 'daemon',
    status,
    code,
    denied,
    text: denied
      ? `Демон отказал в запуске терминала: ${detail}. Это отказ по политике доступа — терминал не запущен, ничего не изменено.`
      : `Демон отклонил запрос терминала: ${detail}.`,
  };
}

// ---- the client ----

const JSON_HEADERS = { 'content-type': 'application/json' };

export function createTerminalClient(workspace: string | null | undefined): TerminalClient {
  const ws = workspace ?? '';
  const at = (id: string, rest = '') => `${TERMINAL_PATH}/${encodeURIComponent(id)}${rest}`;

  async function call<T>(
    path: string,
    init: { method?: string; body?: unknown; timeoutMs?: number },
    read: (v: Obj) => T | null,
    id: string | undefined,
    signal: AbortSignal | undefined,
  ): Promise<TerminalResult<T>> {
    let response: Response;
    try {
      response = await toolsFetch(withWorkspaceQuery(path, ws), {
        method: init.method ?? 'GET',
        ...(init.body !== undefined ? { body: JSON.stringify(init.body), headers: JSON_HEADERS } : {}),
        ...(init.timeoutMs !== undefined ? { timeoutMs: init.timeoutMs } : {}),
        // Terminals read and write the user's machine: every request carries the token.
        daemonToken: true,
        signal: signal ?? null,
      });
    } catch (error) {
      if (signal?.aborted) throw abortReason(signal);
      return { ok: false, failure: unreachableFailure(error) };
    }
    let body: unknown = null;
    try {
      body = await response.json();
    } catch (error) {
      if (signal?.aborted) throw abortReason(signal);
      body = null;
    }
    const obj = isObject(body) ? body : null;
    if (!response.ok || obj?.isError === true) return { ok: false, failure: refusalFailure(response.status, obj, id) };
    const value = obj ? read(obj) : null;
    return value === null ? { ok: false, failure: { kind: 'malformed', text: MALFORMED_TEXT } } : { ok: true, value };
  }

  const offsetOf = (offset: number) => (Number.isFinite(offset) && offset > 0 ? Math.floor(offset) : 0);

  return {
    workspace: ws,
    start({ command, cwd, cols, rows }, signal) {
      const body: Obj = {};
      if (text(command) && command !== '') body.command = command;
      if (text(cwd) && cwd !== '') body.cwd = cwd;
      if (isFiniteNumber(cols) && cols > 0) body.cols = Math.floor(cols);
      if (isFiniteNumber(rows) && rows > 0) body.rows = Math.floor(rows);
      return call(
        TERMINAL_PATH,
        { method: 'POST', body, timeoutMs: TERMINAL_START_TIMEOUT_MS },
        readStart,
        undefined,
        signal,
      );
    },
    list(signal) {
      return call(TERMINAL_PATH, {}, readList, undefined, signal);
    },
    detail(id, options = {}, signal) {
      const waitMs =
        options.wait && isFiniteNumber(options.timeoutMs) && options.timeoutMs > 0
          ? Math.round(options.timeoutMs)
          : null;
      const query = options.wait ? `?wait=true${waitMs !== null ? `&timeout_ms=${waitMs}` : ''}` : '';
      const timeoutMs = waitMs !== null ? waitMs + TERMINAL_DETAIL_GRACE_MS : undefined;
      return call(at(id, query), timeoutMs !== undefined ? { timeoutMs } : {}, readDetail, id, signal);
    },
    output(id, offset, signal) {
      return call(at(id, `/output?offset=${offsetOf(offset)}`), {}, (v) => readOutputPage(v), id, signal);
    },
    async stream(id, offset, onPage, signal) {
      let next = offsetOf(offset);
      try {
        const response = await toolsFetch(withWorkspaceQuery(at(id, `/stream?offset=${next}`), ws), {
          headers: { accept: 'text/event-stream' },
          daemonToken: true,
          // A stream holds its connection for as long as the terminal runs; it never waits for a slot.
          admitted: true,
          // The deadline covers the whole read of the body, so it is as long as a terminal may live.
          timeoutMs: Number.MAX_SAFE_INTEGER,
          signal: signal ?? null,
        });
        const type = response.headers.get('content-type') ?? '';
        if (!response.ok || !response.body || !type.includes('text/event-stream')) {
          void response.body?.cancel().catch(() => undefined);
          return { kind: 'unsupported' };
        }
        const reader = response.body.getReader();
        // A streaming decoder keeps a character that a network read cut in two until its last byte comes.
        const decoder = new TextDecoder();
        let pending = '';
        const handle = (block: string): boolean => {
          const data = block
            .split('\n')
            .filter((line) => line.startsWith('data:'))
            .map((line) => line.slice(5).replace(/^ /, ''))
            .join('\n')
            .trim();
          if (data === '' || data === '[DONE]') return false;
          let parsed: unknown;
          try {
            parsed = JSON.parse(data);
          } catch {
            return false;
          }
          const page = readOutputPage(parsed);
          if (!page) return false;
          onPage(page);
          next = page.nextOffset;
          return page.eof;
        };
        for (;;) {
          const { value, done } = await reader.read();
          pending += done ? decoder.decode() : decoder.decode(value, { stream: true });
          pending = pending.replace(/\r\n/g, '\n');
          const blocks = pending.split('\n\n');
          pending = done ? '' : (blocks.pop() ?? '');
          for (const block of blocks) {
            if (handle(block)) {
              void reader.cancel().catch(() => undefined);
              return { kind: 'eof', nextOffset: next };
            }
          }
          if (done) return { kind: 'closed', nextOffset: next };
        }
      } catch {
        return signal?.aborted ? { kind: 'aborted' } : { kind: 'unsupported' };
      }
    },
    input(id, data, signal) {
      return call(at(id, '/input'), { method: 'POST', body: { data } }, readInput, id, signal);
    },
    async resize(id, cols, rows, signal) {
      const c = Math.floor(cols);
      const r = Math.floor(rows);
      if (!(c > 0) || !(r > 0)) {
        return {
          ok: false,
          failure: {
            kind: 'malformed',
            text: `Размер терминала должен быть положительным: cols=${cols}, rows=${rows}. Запрос не отправлен.`,
          },
        };
      }
      return call(at(id, '/resize'), { method: 'POST', body: { cols: c, rows: r } }, readResize, id, signal);
    },
    kill(id, signal) {
      return call(at(id, '/kill'), { method: 'POST' }, readKill, id, signal);
    },
  };
}

// ---- adoption: one terminal per workspace, shared by every panel of it ----

export type OpenOrAdopt =
  { kind: 'adopted' | 'started'; start: TerminalStart } | { kind: 'failed'; failure: TerminalFailure };

const remembered = new Map<string, string>();
const opening = new Map<string, Promise<OpenOrAdopt>>();

export function rememberedTerminal(workspace: string): string | undefined {
  return remembered.get(workspace);
}

/** Test hook: the registry starts empty. */
export function resetTerminalRegistry(): void {
  remembered.clear();
  opening.clear();
}

export function openOrAdoptTerminal(
  client: TerminalClient,
  workspace: string,
  size: { cols: number; rows: number },
): Promise<OpenOrAdopt> {
  const key = workspace;
  const running = opening.get(key);
  if (running) return running;
  const work = (async (): Promise<OpenOrAdopt> => {
    try {
      const known = remembered.get(key);
      if (known !== undefined) {
        const detail = await client.detail(known);
        if (detail.ok && detail.value.terminal.id === known && detail.value.terminal.exitedAt === null) {
          const t = detail.value.terminal;
          const start: TerminalStart = { id: t.id, command: t.command, startedAt: t.startedAt };
          if (t.kind) start.kind = t.kind;
          if (t.cols !== undefined) start.cols = t.cols;
          if (t.rows !== undefined) start.rows = t.rows;
          return { kind: 'adopted', start };
        }
        if (!detail.ok && detail.failure.kind !== 'not_found' && detail.failure.status !== 404) {
          return { kind: 'failed', failure: detail.failure };
        }
        if (remembered.get(key) === known) remembered.delete(key);
      }
      const started = await client.start({ cols: size.cols, rows: size.rows });
      if (!started.ok) return { kind: 'failed', failure: started.failure };
      remembered.set(key, started.value.id);
      return { kind: 'started', start: started.value };
    } catch (error) {
      return { kind: 'failed', failure: unreachableFailure(error) };
    }
  })();
  opening.set(key, work);
  void work.finally(() => {
    if (opening.get(key) === work) opening.delete(key);
  });
  return work;
}

export async function killAndForgetTerminal(
  client: TerminalClient,
  workspace: string,
  id: string,
): Promise<TerminalResult<{ id: string; status: TerminalStatus }>> {
  let result: TerminalResult<{ id: string; status: TerminalStatus }>;
  try {
    result = await client.kill(id);
  } catch (error) {
    result = { ok: false, failure: unreachableFailure(error) };
  }
  if (remembered.get(workspace) === id) remembered.delete(workspace);
  return result;
}

/** Forgets the workspace's terminal when it is still `id` (a stop the daemon confirmed). */
export function forgetTerminal(workspace: string, id: string): void {
  if (remembered.get(workspace) === id) remembered.delete(workspace);
}

// ---- the output reader ----

export interface ByteRange {
  from: number;
  to: number;
}

export interface OutputReader {
  shown: string;
  nextOffset: number;
  initialOffset: number;
  eof: boolean;
  truncated: boolean;
  retainedFrom?: number;
  dropped: ByteRange[];
}

export const EMPTY_READER: OutputReader = Object.freeze({
  shown: '',
  nextOffset: 0,
  initialOffset: 0,
  eof: false,
  truncated: false,
  dropped: [],
});

const encoder = new TextEncoder();
/** Offsets count UTF-8 bytes, so a chunk is measured in bytes too, never in characters. */
export const utf8Length = (s: string): number => encoder.encode(s).length;

export function addRange(ranges: readonly ByteRange[], from: number, to: number): ByteRange[] {
  if (!(to > from)) return [...ranges];
  const all = [...ranges, { from, to }].sort((a, b) => a.from - b.from || a.to - b.to);
  const merged: ByteRange[] = [];
  for (const r of all) {
    const last = merged[merged.length - 1];
    if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
    else merged.push({ ...r });
  }
  return merged;
}

export function mergeOutputPage(reader: OutputReader, page: OutputPage): OutputReader {
  const r = page.retainedFrom ?? reader.retainedFrom;
  if (page.truncated && r !== undefined && reader.nextOffset <= r) {
    return {
      shown: page.chunk,
      nextOffset: page.nextOffset,
      initialOffset: r,
      eof: page.eof,
      truncated: true,
      retainedFrom: r,
      dropped: addRange(reader.dropped, 0, r),
    };
  }
  let dropped = reader.dropped;
  let nextOffset = page.nextOffset;
  // The daemon says more bytes passed than arrived: the difference is lost, and reading goes on from what arrived.
  const received = reader.nextOffset + utf8Length(page.chunk);
  if (nextOffset > received) {
    dropped = addRange(dropped, received, nextOffset);
    nextOffset = received;
  }
  if (page.truncated && r !== undefined) dropped = addRange(dropped, 0, Math.max(r, page.nextOffset));
  if (reader.initialOffset > 0) dropped = addRange(dropped, 0, reader.initialOffset);
  const next: OutputReader = {
    shown: reader.shown + page.chunk,
    nextOffset,
    initialOffset: reader.initialOffset,
    eof: page.eof,
    truncated: reader.truncated || page.truncated,
    dropped,
  };
  if (r !== undefined) next.retainedFrom = r;
  return next;
}

export function truncationNote(reader: OutputReader): string | null {
  if (!reader.truncated) return null;
  let note = 'Вывод ограничен: старшие байты отброшены демоном (его пометка truncated).';
  if (reader.dropped.length > 0) {
    note += ` Возрастные байты отброшены: недоступен диапазон ${reader.dropped.map((d) => `${d.from}–${d.to}`).join(', ')} байт.`;
  } else if ((reader.retainedFrom ?? 0) > 0) {
    note += ` Демон сохраняет вывод начиная с байта ${reader.retainedFrom}.`;
  }
  return `${note} Показана только последняя часть, а не весь вывод.`;
}

export const POLL_BASE_MS = 1000;

/** Polls come quickly right after a keystroke and slow down to the base within two seconds. */
export function pollDelay(lastInputAt: number, now: number, base: number = POLL_BASE_MS): number {
  if (!Number.isFinite(lastInputAt) || lastInputAt <= 0) return base;
  const since = now - lastInputAt;
  if (since < 400) return Math.min(80, base);
  if (since < 900) return Math.min(160, base);
  if (since < 1800) return Math.min(350, base);
  return base;
}
