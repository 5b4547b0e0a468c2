// The page's road to the host's session store. Inside the desktop shell the file transport calls the
// session commands; it degrades itself to browser storage for the rest of the page's life when the
// host store is missing or broken, but ordinary data errors leave it on disk.
import {
  callHost,
  normalizeStoreError,
  resolveInvoke,
  type InvokeFn,
  type InvokeOption,
  type StoreError,
} from '../shell/services/bridge';
import { isPlainObject, isValidDateText, utf8ByteLength } from './storage';
import { finiteOr, isFiniteNumber, textOf, textOr } from '../values';

export const SESSION_STORE_COMMANDS = {
  info: 'session_store_info',
  list: 'session_store_list',
  index: 'session_store_index',
  read: 'session_store_read',
  write: 'session_store_write',
  remove: 'session_store_delete',
  search: 'session_store_search',
} as const;

/** Rejections with these codes are failures of one call; anything else means the host store is unusable. */
export const NON_DEGRADING_STORE_CODES: ReadonlySet<string> = new Set([
  'invalid_workspace',
  'invalid_id',
  'path_escape',
  'payload_too_large',
  'invalid_json',
  'store_io',
]);

export const BROWSER_STORAGE_REASON =
  'Приложение открыто в браузере: задачи сохраняются в localStorage этого браузера, а не в папке проекта.';
export const STORE_DISABLED_REASON =
  'Файловое хранилище проекта выключено в этой сборке: задачи остаются в localStorage.';

export const DISK_TRANSCRIPT_LIMIT_BYTES = 8 * 1024 * 1024;
export const APP_VERSION = '0.1.0';
/** The page-side code of answers from a transport that cannot reach the disk. */
export const UNAVAILABLE_CODE = 'unavailable';

export type StoreFailure = StoreError;

export interface SessionIndexEntry {
  id: string;
  title: string;
  workspaceId: string;
  cwd: string;
  model: string;
  createdAt: string;
  updatedAt: string;
  messageCount: number;
  trajectorySteps: number;
  planItems: number;
  appVersion: string;
}

export interface StoreInfo {
  available: boolean;
  home: string;
  layout: string;
  gitignore: string;
  reason?: string;
}

export interface ListResult {
  sessions: SessionIndexEntry[];
  skipped: number;
  error?: StoreFailure;
}

export interface WriteResult {
  ok: boolean;
  bytes: number;
  indexEntries: number;
  error?: StoreFailure;
}

export interface SearchResult {
  matches: SessionIndexEntry[];
  error?: StoreFailure;
}

/** The page's session record as far as the meta record reads it. */
export interface MetaSession {
  title?: unknown;
  workspace_id?: unknown;
  model?: unknown;
  created_at?: unknown;
  updated_at?: unknown;
  message_count?: unknown;
}

export interface MetaInput {
  sessionId: string;
  session: MetaSession | null;
  workspacePath: string;
  transcript: unknown;
}

export interface SessionTransport {
  readonly kind: 'file' | 'local-storage';
  available(): boolean;
  reason(): string | null;
  info(): Promise<StoreInfo>;
  list(workspace: string): Promise<ListResult>;
  read(workspace: string, id: string): Promise<string | null>;
  write(workspace: string, id: string, transcript: string, meta: SessionIndexEntry): Promise<WriteResult>;
  remove(workspace: string, id: string): Promise<boolean>;
  search(query: string): Promise<SearchResult>;
  buildMeta?(input: MetaInput): SessionIndexEntry;
  lastError?(): StoreFailure | null;
}

function count(value: unknown): number {
  return isFiniteNumber(value) ? Math.max(0, value) : 0;
}

function arrayLength(value: unknown): number {
  return Array.isArray(value) ? value.length : 0;
}

/** The meta record that accompanies every transcript write, keys in their stored order. */
export function buildMeta({ sessionId, session, workspacePath, transcript }: MetaInput): SessionIndexEntry {
  const t = isPlainObject(transcript) ? transcript : {};
  const title = textOf(session?.title).trim();
  const createdAt = isValidDateText(session?.created_at) ? session.created_at : new Date().toISOString();
  const updatedAt = isValidDateText(session?.updated_at) ? session.updated_at : createdAt;
  const messages = arrayLength(t.messages);
  return {
    id: sessionId,
    title: title || sessionId,
    workspaceId: textOf(session?.workspace_id),
    cwd: workspacePath,
    model: textOf(session?.model),
    createdAt,
    updatedAt,
    messageCount: messages || count(session?.message_count),
    trajectorySteps: arrayLength(t.trajectory),
    planItems: arrayLength(t.plan),
    appVersion: APP_VERSION,
  };
}

/** One index entry as the page keeps it; null for a non-object or an entry without id. */
export function normaliseIndexEntry(value: unknown): SessionIndexEntry | null {
  if (!isPlainObject(value)) return null;
  const id = textOf(value.id).trim();
  if (id === '') return null;
  let createdAt = isValidDateText(value.createdAt) ? value.createdAt : '';
  const updatedAt = isValidDateText(value.updatedAt) ? value.updatedAt : createdAt;
  if (createdAt === '') createdAt = new Date().toISOString();
  return {
    id,
    title: textOr(value.title, id),
    workspaceId: textOf(value.workspaceId),
    cwd: textOf(value.cwd),
    model: textOf(value.model),
    createdAt,
    updatedAt: updatedAt === '' ? createdAt : updatedAt,
    messageCount: count(value.messageCount),
    trajectorySteps: count(value.trajectorySteps),
    planItems: count(value.planItems),
    appVersion: textOr(value.appVersion, APP_VERSION),
  };
}

function normaliseEntries(value: unknown): SessionIndexEntry[] {
  if (!Array.isArray(value)) return [];
  const out: SessionIndexEntry[] = [];
  for (const item of value) {
    const entry = normaliseIndexEntry(item);
    if (entry) out.push(entry);
  }
  return out;
}

export const toStoreFailure = normalizeStoreError;

function tooLargeFailure(): StoreFailure {
  return {
    code: 'payload_too_large',
    message: `Журнал больше ${Math.floor(DISK_TRANSCRIPT_LIMIT_BYTES / 1048576)} МиБ: файл не записан.`,
  };
}

export class LocalStorageSessionTransport implements SessionTransport {
  readonly kind = 'local-storage' as const;
  readonly #reason: string;

  constructor(reason: string = BROWSER_STORAGE_REASON) {
    this.#reason = reason;
  }

  available(): boolean {
    return false;
  }

  reason(): string {
    return this.#reason;
  }

  #error(): StoreFailure {
    return { code: UNAVAILABLE_CODE, message: this.#reason };
  }

  async info(): Promise<StoreInfo> {
    return { available: false, home: '', layout: '', gitignore: '', reason: this.#reason };
  }

  async list(): Promise<ListResult> {
    return { sessions: [], skipped: 0, error: this.#error() };
  }

  async read(): Promise<string | null> {
    return null;
  }

  async write(): Promise<WriteResult> {
    return { ok: false, bytes: 0, indexEntries: 0, error: this.#error() };
  }

  async remove(): Promise<boolean> {
    return false;
  }

  async search(): Promise<SearchResult> {
    return { matches: [], error: this.#error() };
  }
}

class UnexpectedReply extends Error {}

export class FileSessionTransport implements SessionTransport {
  degraded = false;
  degradeReason: string | null = null;
  lastFailure: StoreFailure | null = null;
  readonly #invoke: InvokeFn;

  constructor(invoke: InvokeFn) {
    this.#invoke = invoke;
  }

  get kind(): 'file' | 'local-storage' {
    return this.degraded ? 'local-storage' : 'file';
  }

  available(): boolean {
    return !this.degraded;
  }

  reason(): string | null {
    return this.degraded ? (this.degradeReason ?? BROWSER_STORAGE_REASON) : null;
  }

  lastError(): StoreFailure | null {
    return this.lastFailure;
  }

  buildMeta(input: MetaInput): SessionIndexEntry {
    return buildMeta(input);
  }

  #unavailable(): StoreFailure {
    return { code: UNAVAILABLE_CODE, message: this.reason() ?? BROWSER_STORAGE_REASON };
  }

  noteFailure(command: string, rejection: unknown): StoreFailure {
    const failure = toStoreFailure(rejection);
    this.lastFailure = failure;
    const keepsDisk =
      isPlainObject(rejection) &&
      !(rejection instanceof UnexpectedReply) &&
      typeof rejection.code === 'string' &&
      NON_DEGRADING_STORE_CODES.has(rejection.code);
    if (!keepsDisk) {
      this.degraded = true;
      this.degradeReason = `Файловое хранилище проекта недоступно (${command}): ${failure.message}`;
    }
    return failure;
  }

  async #call(command: string, args?: Record<string, unknown>): Promise<Record<string, unknown>> {
    const reply = await callHost(this.#invoke, command, args);
    if (!isPlainObject(reply)) throw new UnexpectedReply(`${command} вернул неожиданный ответ.`);
    return reply;
  }

  async info(): Promise<StoreInfo> {
    if (this.degraded)
      return { available: false, home: '', layout: '', gitignore: '', reason: this.reason() ?? BROWSER_STORAGE_REASON };
    const command = SESSION_STORE_COMMANDS.info;
    try {
      const reply = await this.#call(command);
      const info: StoreInfo = {
        available: reply.available === true,
        home: textOf(reply.home),
        layout: textOf(reply.layout),
        gitignore: textOf(reply.gitignore),
      };
      if (info.available) {
        this.degraded = false;
        this.degradeReason = null;
        return info;
      }
      this.degraded = true;
      this.degradeReason = STORE_DISABLED_REASON;
      return { ...info, reason: STORE_DISABLED_REASON };
    } catch (error) {
      const failure = this.noteFailure(command, error);
      return { available: false, home: '', layout: '', gitignore: '', reason: failure.message };
    }
  }

  async list(workspace: string): Promise<ListResult> {
    if (this.degraded) return { sessions: [], skipped: 0, error: this.#unavailable() };
    const command = SESSION_STORE_COMMANDS.list;
    try {
      const reply = await this.#call(command, { workspace });
      const skipped = finiteOr(reply.skipped, 0);
      return { sessions: normaliseEntries(reply.sessions), skipped };
    } catch (error) {
      return { sessions: [], skipped: 0, error: this.noteFailure(command, error) };
    }
  }

  async read(workspace: string, id: string): Promise<string | null> {
    if (this.degraded) return null;
    const command = SESSION_STORE_COMMANDS.read;
    try {
      const reply = await callHost(this.#invoke, command, { workspace, id });
      return textOr(reply, null);
    } catch (error) {
      this.noteFailure(command, error);
      return null;
    }
  }

  async write(workspace: string, id: string, transcript: string, meta: SessionIndexEntry): Promise<WriteResult> {
    // The size is checked first and locally: an oversized journal is this call's failure, never the store's.
    const size = utf8ByteLength(transcript);
    if (size > DISK_TRANSCRIPT_LIMIT_BYTES) {
      const failure = tooLargeFailure();
      this.lastFailure = failure;
      return { ok: false, bytes: 0, indexEntries: 0, error: failure };
    }
    if (this.degraded) return { ok: false, bytes: 0, indexEntries: 0, error: this.#unavailable() };
    const command = SESSION_STORE_COMMANDS.write;
    try {
      const reply = await this.#call(command, { workspace, id, transcript, meta });
      this.lastFailure = null;
      const bytes = isFiniteNumber(reply.bytes) ? reply.bytes : size;
      const indexEntries = finiteOr(reply.indexEntries, 0);
      return { ok: true, bytes, indexEntries };
    } catch (error) {
      return { ok: false, bytes: 0, indexEntries: 0, error: this.noteFailure(command, error) };
    }
  }

  async remove(workspace: string, id: string): Promise<boolean> {
    if (this.degraded) return false;
    const command = SESSION_STORE_COMMANDS.remove;
    try {
      const reply = await this.#call(command, { workspace, id });
      return reply.deleted === true;
    } catch (error) {
      this.noteFailure(command, error);
      return false;
    }
  }

  async search(query: string): Promise<SearchResult> {
    if (this.degraded) return { matches: [], error: this.#unavailable() };
    const command = SESSION_STORE_COMMANDS.search;
    try {
      const reply = await this.#call(command, { query });
      return { matches: normaliseEntries(reply.matches) };
    } catch (error) {
      return { matches: [], error: this.noteFailure(command, error) };
    }
  }
}

/** The file transport over the given (else the host's) invoke function; without one, browser storage. */
export function createSessionTransport(options?: InvokeOption): SessionTransport {
  const invoke = resolveInvoke(options);
  return invoke ? new FileSessionTransport(invoke) : new LocalStorageSessionTransport();
}
