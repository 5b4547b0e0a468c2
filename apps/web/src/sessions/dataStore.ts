// The page's one local data store. This file is its session side (session list, transcripts in memory,
// the bounded local-storage mirror, the disk store through the transport) and its projects; the
// configuration collections (settings, agents, presets, providers, files, last location) are composed
// in and forwarded.
import { createConfigCollections } from '../shell/services/settings/configCollections';
import { createLocalConfigStorage } from '../shell/services/settings/configStorage';
import type {
  ConfigCollections,
  ConfigStorage,
  FileScope,
  LastLocation,
  NewAgentInput,
  NewPresetInput,
  AgentRecord,
  PresetRecord,
  ProviderRecord,
  SettingsRecord,
} from '../shell/services/settings/types';
import { TRUNCATION_MARKER } from './transcript';
import { errorMessage, listOf, textOf, textOr, trimmedTextOf } from '../values';
import {
  APP_VERSION,
  DISK_TRANSCRIPT_LIMIT_BYTES,
  type MetaInput,
  type SessionIndexEntry,
  type SessionTransport,
} from './transport';
import {
  currentLocalStorage,
  dateMs,
  hasStored,
  isPlainObject,
  isValidDateText,
  newId,
  normaliseTitle,
  nowIso,
  utf8ByteLength,
  writeStoredText,
} from './storage';

export const SESSIONS_KEY = 'quor.sessions';
export const TRANSCRIPTS_KEY = 'quor.transcripts';
export const WORKSPACES_KEY = 'quor.workspaces';

export { DISK_TRANSCRIPT_LIMIT_BYTES, APP_VERSION, TRUNCATION_MARKER };
export const HYDRATE_TRANSCRIPTS = 12;
export const DISK_TRANSCRIPT_CACHE = 16;
export const MEMORY_TRANSCRIPT_CACHE = 16;
export const MIRROR_DEFER_MS = 10000;
export const PERSISTED_TRANSCRIPTS_MAX = 24;
export const PERSISTED_TRANSCRIPTS_CHARS = 3000000;
export const TRUNCATE_MESSAGES = 40;
export const TRUNCATE_STEPS = 200;
export const ORPHAN_SWEEP_LIMIT = 200;

export const NO_TRANSPORT_REASON = 'Файловое хранилище проекта не подключено: сессии остаются в localStorage браузера.';
export const NO_DISK_REASON = 'Файловое хранилище проекта не подключено.';
export const NO_FOLDER_REASON = 'Проект не привязан к папке на компьютере: сессия сохраняется только в localStorage.';
export const UNSERIALISABLE_REASON = 'Журнал не удалось сериализовать: копия осталась только в localStorage.';
export const TOO_LARGE_REASON = `Журнал больше ${Math.floor(DISK_TRANSCRIPT_LIMIT_BYTES / 1048576)} МиБ: файл не записан, копия осталась в localStorage.`;
export const WRITE_FAILED_REASON = 'Файл сессии не записан.';

export type TitleSource = 'auto' | 'manual' | 'generated';
const TITLE_SOURCES: ReadonlySet<string> = new Set(['auto', 'manual', 'generated']);

export interface SessionRecord {
  id: string;
  workspace_id: string;
  title: string;
  title_source: TitleSource;
  model: string;
  priority: string;
  status: string;
  created_at: string;
  updated_at: string;
  last_opened_at: string;
  ttl_label: string;
  message_count: number;
  archived_at?: string;
  source?: 'disk';
  [member: string]: unknown;
}

export interface WorkspaceRecord {
  id: string;
  name: string;
  domain: string;
  path?: string;
  updated_at: string;
  [member: string]: unknown;
}

export type DiskWriteState = 'unavailable' | 'failed' | 'too-large' | 'pending' | 'written';

export interface SaveResult {
  saved: boolean;
  truncated: boolean;
  evicted: number;
  cache: boolean;
  storage: 'local-storage' | 'file';
  disk: DiskWriteState;
  reason?: string;
  settled: Promise<SaveResult>;
}

export interface SessionStorageStatus {
  kind: 'file' | 'local-storage';
  available: boolean;
  reason: string | null;
  home: string | null;
}

export interface HydrationResult extends SessionStorageStatus {
  indexed: number;
  hydrated: number;
}

export type TitleUpdate =
  | { status: 'invalid' }
  | { status: 'not_found' }
  | { status: 'source_conflict'; session: SessionRecord }
  | { status: 'updated'; session: SessionRecord };

type StoredTranscript = Record<string, unknown>;

interface DiskOutcome {
  state: DiskWriteState;
  reason?: string;
}

interface DiskWrite extends DiskOutcome {
  done?: Promise<DiskOutcome>;
}

/** Cuts messages and trajectory to their last elements and marks the copy; the plan is never cut. */
export function truncateTranscript<T>(
  t: T,
  messages = TRUNCATE_MESSAGES,
  steps = TRUNCATE_STEPS,
): { data: T; truncated: boolean } {
  if (!isPlainObject(t)) return { data: t, truncated: false };
  const m = Math.max(1, messages);
  const s = Math.max(1, steps);
  let cut = false;
  const copy: Record<string, unknown> = { ...t };
  if (Array.isArray(t.messages) && t.messages.length > m) {
    copy.messages = t.messages.slice(-m);
    cut = true;
  }
  if (Array.isArray(t.trajectory) && t.trajectory.length > s) {
    copy.trajectory = t.trajectory.slice(-s);
    cut = true;
  }
  if (!cut) return { data: t, truncated: false };
  copy[TRUNCATION_MARKER] = true;
  return { data: copy as T, truncated: true };
}

export function isTruncatedTranscript(t: unknown): boolean {
  return isPlainObject(t) && t[TRUNCATION_MARKER] === true;
}

function serialise(value: unknown): string | undefined {
  try {
    const text = JSON.stringify(value);
    return textOr(text, undefined);
  } catch {
    return undefined;
  }
}

function decode(text: string | undefined): StoredTranscript | null {
  if (typeof text !== 'string') return null;
  try {
    const value = JSON.parse(text) as unknown;
    return isPlainObject(value) ? value : null;
  } catch {
    return null;
  }
}

/** Trailing slashes go, except on a drive root; a path that would become empty stays as it was. */
export function normaliseFolder(path: string): string {
  const trimmed = path.trim();
  if (/^[A-Za-z]:[\\/]*$/.test(trimmed)) return trimmed;
  const stripped = trimmed.replace(/[\\/]+$/, '');
  return stripped === '' ? trimmed : stripped;
}

function arrayLength(value: unknown): number {
  return Array.isArray(value) ? value.length : 0;
}

/** Keys in the order a plain object built from them would list them: integer-like ascending, then the rest. */
function objectKeyOrder(ids: Iterable<string>): string[] {
  const integers: string[] = [];
  const rest: string[] = [];
  for (const id of ids) {
    if (/^(0|[1-9]\d*)$/.test(id) && Number(id) < 4294967295) integers.push(id);
    else rest.push(id);
  }
  integers.sort((a, b) => Number(a) - Number(b));
  return [...integers, ...rest];
}

function lastOpenedMs(s: SessionRecord | undefined): number {
  if (!s) return 0;
  return dateMs(s.last_opened_at) || dateMs(s.updated_at) || dateMs(s.created_at);
}

export interface SessionDataStoreOptions {
  config: ConfigCollections;
  storage?: ConfigStorage;
}

export class SessionDataStore {
  readonly config: ConfigCollections;
  readonly #storage: ConfigStorage;

  sessions: SessionRecord[] = [];
  workspaces: WorkspaceRecord[] = [];
  transcripts = new Map<string, StoredTranscript>();
  serializedTranscripts = new Map<string, string | undefined>();
  truncatedPersistedIds = new Set<string>();
  unserializablePersistedId: string | null = null;
  transcriptOrder = new Map<string, number>();
  orderCounter = 0;
  orphansSwept = false;
  createdSessionIds = new Set<string>();
  transport: SessionTransport | null = null;
  diskIndex = new Map<string, SessionIndexEntry[]>();
  diskById = new Map<string, SessionIndexEntry>();
  diskTranscripts = new Map<string, StoredTranscript>();
  diskKnown = new Set<string>();
  diskHydratedEmpty = new Set<string>();
  diskReads = new Map<string, Promise<StoredTranscript | null>>();
  diskIndexHydrated = false;
  hydration: Promise<HydrationResult> | null = null;
  sessionStoreHome: string | null = null;
  lastDiskMirrorWriteAt = 0;
  pendingLocalStorageMirror = false;
  lastLocalStorageMirrorOk = true;
  lastSavedTranscriptId: string | null = null;
  localStorageMirrorTimer: ReturnType<typeof setTimeout> | null = null;
  unloadMirrorFlushBound = false;
  // Ids whose newest save has not (yet) reached the disk: a disk copy of them is older than what the
  // page holds, so it is neither cached nor read back.
  readonly #diskBehind = new Set<string>();
  readonly #diskWriteSeq = new Map<string, number>();
  #mirrorWrittenBefore = false;

  constructor({ config, storage = createLocalConfigStorage() }: SessionDataStoreOptions) {
    this.config = config;
    this.#storage = storage;
    this.#loadWorkspaces();
    this.#loadSessions();
    this.#loadTranscripts();
  }

  // ---- loading -------------------------------------------------------------------------------

  #loadWorkspaces(): void {
    const stored = this.#storage.read<unknown>(WORKSPACES_KEY, []);
    this.workspaces = Array.isArray(stored) ? (stored.filter(isPlainObject) as WorkspaceRecord[]) : [];
  }

  #loadSessions(): void {
    const { value, status } = this.#storage.readWithStatus<unknown>(SESSIONS_KEY, []);
    const list = listOf(value);
    let rewrite = false;
    const now = nowIso();
    this.sessions = [];
    for (const item of list) {
      if (!isPlainObject(item) || typeof item.id !== 'string') continue;
      const record = { ...item } as SessionRecord;
      record.last_opened_at = [item.last_opened_at, item.updated_at, item.created_at].find(isValidDateText) ?? now;
      if (typeof item.title_source !== 'string' || !TITLE_SOURCES.has(item.title_source)) {
        record.title_source = 'auto';
        rewrite = true;
      }
      this.sessions.push(record);
    }
    if (status === 'present' && rewrite) this.#writeSessions();
  }

  #loadTranscripts(): void {
    const stored = this.#storage.read<unknown>(TRANSCRIPTS_KEY, {});
    if (!isPlainObject(stored)) return;
    const ids = Object.keys(stored);
    for (const id of ids) this.#setPersistedTranscriptEntry(id, stored[id]);
    const byId = new Map(this.sessions.map((s) => [s.id, s]));
    const ordered = ids
      .map((id, index) => ({ id, index, at: lastOpenedMs(byId.get(id)) }))
      .sort((a, b) => a.at - b.at || a.index - b.index);
    for (const { id } of ordered) this.transcriptOrder.set(id, ++this.orderCounter);
    for (const { id } of ordered.slice(-HYDRATE_TRANSCRIPTS)) {
      const value = stored[id];
      if (isPlainObject(value)) this.transcripts.set(id, value);
    }
  }

  #writeSessions(): boolean {
    return this.#storage.write(SESSIONS_KEY, this.sessions);
  }

  #writeWorkspaces(): boolean {
    return this.#storage.write(WORKSPACES_KEY, this.workspaces);
  }

  // ---- configuration side (forwarded) --------------------------------------------------------

  getSettings(): SettingsRecord {
    return this.config.getSettings();
  }
  updateSettings(patch: Partial<SettingsRecord>): SettingsRecord {
    return this.config.updateSettings(patch);
  }
  clearDefaultModel(): SettingsRecord {
    return this.config.clearDefaultModel();
  }
  listAgents(): AgentRecord[] {
    return this.config.listAgents();
  }
  createAgent(input: NewAgentInput): AgentRecord {
    return this.config.createAgent(input);
  }
  updateAgent(id: string, patch: Partial<AgentRecord>): AgentRecord | null {
    return this.config.updateAgent(id, patch);
  }
  removeAgent(id: string): void {
    this.config.removeAgent(id);
  }
  listPresets(): PresetRecord[] {
    return this.config.listPresets();
  }
  createPreset(fields: NewPresetInput): PresetRecord {
    return this.config.createPreset(fields);
  }
  removePreset(id: string): void {
    this.config.removePreset(id);
  }
  listProviders(): ProviderRecord[] {
    return this.config.listProviders();
  }
  listProvidersWhenReady(): Promise<ProviderRecord[]> {
    return this.config.listProvidersWhenReady();
  }
  isProviderKeyPersistenceEnabled(): boolean {
    return this.config.isProviderKeyPersistenceEnabled();
  }
  consumeSecretPurgeNotice(): boolean {
    return this.config.consumeSecretPurgeNotice();
  }
  getFiles(scope: FileScope): Record<string, string> {
    return this.config.getFiles(scope);
  }

  getLastLocation(): LastLocation | null {
    return this.config.getLastLocation();
  }

  setLastLocation(location: LastLocation | null): void {
    this.#flushPendingMirror();
    this.config.setLastLocation(
      location ? { workspaceId: location.workspaceId ?? null, sessionId: location.sessionId ?? null } : null,
    );
  }

  // ---- projects ------------------------------------------------------------------------------

  listWorkspaces(): WorkspaceRecord[] {
    return this.workspaces.map((w) => ({ ...w }));
  }

  workspacePath(id: string | null | undefined): string | null {
    if (!id) return null;
    const path = this.workspaces.find((w) => w.id === id)?.path;
    const trimmed = trimmedTextOf(path);
    return trimmed === '' ? null : trimmed;
  }

  createWorkspace(name: string, domain: string, path?: string | null): WorkspaceRecord {
    const record: WorkspaceRecord = { id: newId('ws'), name, domain, updated_at: nowIso() };
    const trimmed = trimmedTextOf(path);
    if (trimmed !== '') record.path = trimmed;
    this.workspaces.unshift(record);
    this.#writeWorkspaces();
    return { ...record };
  }

  updateWorkspace(id: string, patch: { name?: string; path?: string }): WorkspaceRecord | null {
    const record = this.workspaces.find((w) => w.id === id);
    if (!record) return null;
    const name = trimmedTextOf(patch.name);
    if (name !== '') record.name = name;
    if (typeof patch.path === 'string') {
      const path = normaliseFolder(patch.path);
      if (path !== '') record.path = path;
    }
    record.updated_at = nowIso();
    this.#writeWorkspaces();
    return { ...record };
  }

  /** Removes the project, its sessions, their transcripts everywhere (disk folders included) and its files. */
  removeWorkspace(id: string): void {
    const workspace = this.workspaces.find((w) => w.id === id);
    const folder = this.workspacePath(id);
    const ids = this.#sessionIdsOfWorkspace(id, folder);
    this.workspaces = this.workspaces.filter((w) => w.id !== id);
    this.sessions = this.sessions.filter((s) => s.workspace_id !== id);
    if (workspace) this.config.removeWorkspaceFiles(id);
    this.#writeWorkspaces();
    this.#writeSessions();
    this.#forgetSessions(ids, folder);
    this.diskIndex.delete(id);
  }

  /** The session part of removing a project: forget its transcripts and delete them on disk. */
  forgetSessionsOfProject(id: string): void {
    const folder = this.workspacePath(id);
    this.#forgetSessions(this.#sessionIdsOfWorkspace(id, folder), folder);
    this.diskIndex.delete(id);
  }

  #sessionIdsOfWorkspace(id: string, folder: string | null): Map<string, string | null> {
    const ids = new Map<string, string | null>();
    const add = (sid: string, cwd?: string) => {
      if (sid && !ids.has(sid)) ids.set(sid, cwd && cwd.trim() !== '' ? cwd.trim() : folder);
    };
    for (const s of this.sessions) if (s.workspace_id === id) add(s.id, this.diskById.get(s.id)?.cwd);
    for (const e of this.diskIndex.get(id) ?? []) add(e.id, e.cwd);
    const folderShared =
      folder !== null && this.workspaces.some((w) => w.id !== id && this.workspacePath(w.id) === folder);
    for (const e of this.diskById.values()) {
      if (e.workspaceId === id) add(e.id, e.cwd);
      else if (e.workspaceId === '' && folder !== null && !folderShared && e.cwd.trim() === folder) add(e.id, e.cwd);
    }
    return ids;
  }

  #forgetSessions(ids: Map<string, string | null>, fallbackFolder: string | null): void {
    let had = false;
    for (const [sid, folder] of ids) {
      if (this.#forget(sid)) had = true;
      this.#removeOnDisk(sid, folder ?? fallbackFolder);
    }
    if (had) this.#writeTranscripts();
  }

  // ---- sessions ------------------------------------------------------------------------------

  listSessions(workspaceId?: string | null): SessionRecord[] {
    const local = this.sessions.filter((s) => !workspaceId || s.workspace_id === workspaceId).map((s) => ({ ...s }));
    const present = new Set(this.sessions.map((s) => s.id));
    const fromDisk: SessionRecord[] = [];
    const seen = new Set<string>();
    const take = (entry: SessionIndexEntry, workspace: string) => {
      if (present.has(entry.id) || seen.has(entry.id)) return;
      seen.add(entry.id);
      fromDisk.push(this.#recordFromDisk(entry, workspace));
    };
    if (workspaceId) {
      const folder = this.workspacePath(workspaceId);
      for (const e of this.diskIndex.get(workspaceId) ?? []) take(e, workspaceId);
      if (folder !== null)
        for (const e of this.diskById.values())
          if (e.workspaceId === '' && e.cwd.trim() === folder) take(e, workspaceId);
    } else {
      for (const [ws, entries] of this.diskIndex) for (const e of entries) take(e, e.workspaceId || ws);
      for (const e of this.diskById.values()) take(e, e.workspaceId || this.#workspaceOfFolder(e.cwd));
    }
    fromDisk.sort((a, b) => dateMs(b.last_opened_at) - dateMs(a.last_opened_at));
    return [...local, ...fromDisk];
  }

  #workspaceOfFolder(cwd: string): string {
    const folder = cwd.trim();
    if (folder === '') return '';
    return this.workspaces.find((w) => this.workspacePath(w.id) === folder)?.id ?? '';
  }

  #recordFromDisk(entry: SessionIndexEntry, workspace: string): SessionRecord {
    const created = isValidDateText(entry.createdAt) ? entry.createdAt : nowIso();
    const updated = isValidDateText(entry.updatedAt) ? entry.updatedAt : created;
    return {
      id: entry.id,
      workspace_id: workspace,
      title: entry.title || entry.id,
      title_source: 'auto',
      model: entry.model || '',
      priority: 'normal',
      status: 'idle',
      created_at: created,
      updated_at: updated,
      last_opened_at: updated,
      ttl_label: '',
      message_count: Math.max(0, entry.messageCount),
      source: 'disk',
    };
  }

  createSession(input: {
    workspace_id: string;
    title: string;
    title_source?: TitleSource;
    model: string;
  }): SessionRecord {
    this.#flushPendingMirror();
    const now = nowIso();
    const record: SessionRecord = {
      id: newId('s'),
      workspace_id: input.workspace_id,
      title: input.title,
      title_source: input.title_source ?? 'auto',
      model: input.model,
      priority: 'normal',
      status: 'active',
      created_at: now,
      updated_at: now,
      last_opened_at: now,
      ttl_label: '',
      message_count: 0,
    };
    this.createdSessionIds.add(record.id);
    this.sessions.unshift(record);
    this.#writeSessions();
    return { ...record };
  }

  updateSessionTitle(
    id: string,
    title: string,
    source: TitleSource = 'manual',
    options: { expectedSource?: TitleSource } = {},
  ): TitleUpdate {
    const normalised = normaliseTitle(title);
    if (normalised === null) return { status: 'invalid' };
    const record = this.sessions.find((s) => s.id === id);
    if (!record) return { status: 'not_found' };
    if (options.expectedSource !== undefined && options.expectedSource !== record.title_source)
      return { status: 'source_conflict', session: { ...record } };
    if (source === 'generated' && record.title_source === 'manual')
      return { status: 'source_conflict', session: { ...record } };
    const now = nowIso();
    record.title = normalised;
    record.title_source = source;
    record.updated_at = now;
    record.last_opened_at = now;
    this.#writeSessions();
    this.#flushPendingMirror();
    return { status: 'updated', session: { ...record } };
  }

  touchSession(id: string): void {
    this.#flushPendingMirror();
    const record = this.sessions.find((s) => s.id === id);
    if (!record) return;
    record.last_opened_at = nowIso();
    this.#writeSessions();
  }

  archiveSession(id: string): void {
    this.#flushPendingMirror();
    const now = nowIso();
    const record = this.sessions.find((s) => s.id === id);
    if (record) {
      record.archived_at = now;
    } else {
      const entry = this.diskById.get(id);
      if (!entry) return;
      let workspace = entry.workspaceId;
      if (!workspace) for (const [ws, list] of this.diskIndex) if (list.some((e) => e.id === id)) workspace = ws;
      if (!workspace) workspace = this.#workspaceOfFolder(entry.cwd);
      this.sessions.unshift({ ...this.#recordFromDisk(entry, workspace), archived_at: now });
    }
    this.#writeSessions();
  }

  unarchiveSession(id: string): void {
    this.#flushPendingMirror();
    const record = this.sessions.find((s) => s.id === id);
    if (!record) return;
    delete record.archived_at;
    this.#writeSessions();
  }

  removeSession(id: string): void {
    const record = this.sessions.find((s) => s.id === id);
    const entry = this.diskById.get(id);
    const workspace = record?.workspace_id || entry?.workspaceId || '';
    this.sessions = this.sessions.filter((s) => s.id !== id);
    if (workspace) {
      const scope = { workspaceId: workspace, sessionId: id };
      for (const path of Object.keys(this.config.getFiles(scope))) this.config.deleteFile(scope, path);
    }
    this.#writeSessions();
    const folder = entry?.cwd?.trim() || this.workspacePath(workspace);
    this.deleteTranscript(id, folder);
  }

  // ---- transcripts ---------------------------------------------------------------------------

  /** Forgets a transcript everywhere and deletes its folder on disk without waiting; true when one was held. */
  deleteTranscript(id: string, path?: string | null): boolean {
    const had = this.#forget(id);
    this.#removeOnDisk(id, path ?? null);
    if (had) this.#writeTranscripts();
    return had;
  }

  #forget(id: string): boolean {
    const had =
      this.transcripts.has(id) ||
      this.serializedTranscripts.has(id) ||
      this.diskKnown.has(id) ||
      this.diskTranscripts.has(id) ||
      [...this.diskIndex.values()].some((list) => list.some((e) => e.id === id));
    this.transcripts.delete(id);
    this.serializedTranscripts.delete(id);
    this.truncatedPersistedIds.delete(id);
    if (this.unserializablePersistedId === id) this.unserializablePersistedId = null;
    this.transcriptOrder.delete(id);
    this.createdSessionIds.delete(id);
    this.diskById.delete(id);
    this.diskTranscripts.delete(id);
    this.diskKnown.delete(id);
    this.diskHydratedEmpty.delete(id);
    this.#diskBehind.delete(id);
    for (const [ws, list] of this.diskIndex) {
      if (list.some((e) => e.id === id))
        this.diskIndex.set(
          ws,
          list.filter((e) => e.id !== id),
        );
    }
    return had;
  }

  #removeOnDisk(id: string, folder: string | null): void {
    const transport = this.#usableTransport();
    if (!transport || !folder) return;
    try {
      void transport.remove(folder, id).catch(() => false);
    } catch {
      /* the outcome of a delete is not waited for */
    }
  }

  pruneOrphanTranscripts(limit: number = ORPHAN_SWEEP_LIMIT): number {
    if (this.orphansSwept) return 0;
    this.orphansSwept = true;
    const known = new Set(this.sessions.map((s) => s.id));
    const ids = [...this.serializedTranscripts.keys()].slice(0, Math.max(0, limit));
    let forgotten = 0;
    for (const id of ids) {
      if (known.has(id)) continue;
      this.transcripts.delete(id);
      this.serializedTranscripts.delete(id);
      this.truncatedPersistedIds.delete(id);
      this.transcriptOrder.delete(id);
      forgotten += 1;
    }
    if (forgotten > 0) this.#writeTranscripts();
    return forgotten;
  }

  localSessionSnapshot(): { sessions: SessionRecord[]; transcripts: Record<string, StoredTranscript> } {
    const transcripts: Record<string, StoredTranscript> = {};
    for (const [id, text] of this.serializedTranscripts) {
      const value = this.transcripts.get(id) ?? decode(text);
      if (value) transcripts[id] = value;
    }
    for (const [id, value] of this.transcripts) if (!(id in transcripts)) transcripts[id] = value;
    return { sessions: this.sessions.map((s) => ({ ...s })), transcripts };
  }

  /** Whether the page holds a copy of the transcript (memory, mirror or disk cache) without reading anything. */
  hasTranscriptCopy(id: string): boolean {
    return this.diskTranscripts.has(id) || this.transcripts.has(id) || this.serializedTranscripts.get(id) !== undefined;
  }

  loadTranscript(id: string): StoredTranscript | null {
    const disk = this.diskTranscripts.get(id);
    if (disk) {
      this.diskTranscripts.delete(id);
      this.diskTranscripts.set(id, disk);
      return disk;
    }
    const memory = this.transcripts.get(id);
    if (memory) {
      this.#setMemoryTranscript(id, memory);
      if (this.diskKnown.has(id)) void this.#readDiskJournal(id);
      return memory;
    }
    const decoded = decode(this.serializedTranscripts.get(id));
    if (decoded) {
      this.#setMemoryTranscript(id, decoded);
      if (this.diskKnown.has(id)) void this.#readDiskJournal(id);
      return decoded;
    }
    if (this.diskKnown.has(id)) void this.#readDiskJournal(id);
    return null;
  }

  saveTranscript(id: string, transcript: unknown): SaveResult {
    const local = this.sessions.find((s) => s.id === id);
    // A session known only from the disk index is saved back where it was found.
    const entry = local ? undefined : this.diskById.get(id);
    const session =
      local ?? (entry ? this.#recordFromDisk(entry, entry.workspaceId || this.#workspaceOfFolder(entry.cwd)) : null);
    const path = local
      ? (this.workspacePath(local.workspace_id) ?? '')
      : entry
        ? entry.cwd.trim() || (this.workspacePath(entry.workspaceId) ?? '')
        : '';
    const wasTruncated = this.truncatedPersistedIds.has(id);
    const toDisk = this.#usableTransport() !== null && path !== '';
    const text = toDisk || !wasTruncated ? serialise(transcript) : undefined;

    const disk = this.#beginDiskWrite(id, transcript, path, text, session);
    const object = isPlainObject(transcript) ? transcript : {};
    this.#setMemoryTranscript(id, object);
    this.transcriptOrder.set(id, ++this.orderCounter);
    this.lastSavedTranscriptId = id;

    if (wasTruncated) {
      const { data } = truncateTranscript(transcript, TRUNCATE_MESSAGES, TRUNCATE_STEPS);
      this.#setPersistedTranscriptEntry(id, data);
    } else {
      this.#setPersistedTranscriptEntry(id, transcript, text);
    }

    let evicted = this.#evictOverLimits(id);
    let cache: boolean;
    let deferred = false;
    const length = this.#mirrorLength();
    const now = Date.now();
    if (
      disk.state === 'pending' &&
      this.lastDiskMirrorWriteAt > 0 &&
      this.lastLocalStorageMirrorOk &&
      now - this.lastDiskMirrorWriteAt < MIRROR_DEFER_MS &&
      length !== null &&
      length <= PERSISTED_TRANSCRIPTS_CHARS
    ) {
      this.pendingLocalStorageMirror = true;
      this.#scheduleMirrorFlush(MIRROR_DEFER_MS - (now - this.lastDiskMirrorWriteAt));
      deferred = true;
      cache = true;
    } else {
      const written = this.#writeMirrorWithFallback(id, transcript);
      evicted += written.evicted;
      cache = written.ok;
      this.pendingLocalStorageMirror = false;
      this.lastLocalStorageMirrorOk = written.ok;
      if (disk.state === 'pending' || this.lastDiskMirrorWriteAt > 0) this.lastDiskMirrorWriteAt = Date.now();
    }

    const result: SaveResult = {
      saved: cache,
      truncated: cache && this.truncatedPersistedIds.has(id),
      evicted,
      cache,
      storage: 'local-storage',
      disk: disk.state,
      ...(disk.reason !== undefined ? { reason: disk.reason } : {}),
      settled: Promise.resolve(undefined as unknown as SaveResult),
    };
    if (!disk.done) {
      result.settled = Promise.resolve(result);
      return result;
    }
    result.settled = disk.done.then((final) => {
      const written = final.state === 'written';
      let mirrored = cache;
      if (deferred) {
        // A deferred mirror write only counts once it has really happened.
        if (!written) mirrored = this.flushLocalStorageMirror(id, transcript) && this.serializedTranscripts.has(id);
        else
          mirrored =
            !this.pendingLocalStorageMirror && this.lastLocalStorageMirrorOk && this.serializedTranscripts.has(id);
      }
      const settled: SaveResult = {
        saved: mirrored || written,
        truncated: mirrored && this.truncatedPersistedIds.has(id),
        evicted,
        cache: mirrored,
        storage: written ? 'file' : 'local-storage',
        disk: final.state,
        ...(final.reason !== undefined ? { reason: final.reason } : {}),
        settled: Promise.resolve(undefined as unknown as SaveResult),
      };
      settled.settled = Promise.resolve(settled);
      return settled;
    });
    return result;
  }

  #fallbackMeta({ sessionId, session, workspacePath, transcript }: MetaInput): SessionIndexEntry {
    const s = (session ?? {}) as Partial<SessionRecord>;
    const t = isPlainObject(transcript) ? transcript : {};
    const createdAt = typeof s.created_at === 'string' && s.created_at ? s.created_at : nowIso();
    return {
      id: sessionId,
      title: textOf(s.title),
      workspaceId: textOf(s.workspace_id),
      cwd: workspacePath,
      model: textOf(s.model),
      createdAt,
      updatedAt: typeof s.updated_at === 'string' && s.updated_at ? s.updated_at : createdAt,
      messageCount: Math.max(arrayLength(t.messages), typeof s.message_count === 'number' ? s.message_count : 0),
      trajectorySteps: arrayLength(t.trajectory),
      planItems: arrayLength(t.plan),
      appVersion: APP_VERSION,
    };
  }

  #beginDiskWrite(
    id: string,
    transcript: unknown,
    path: string,
    text: string | undefined,
    session: SessionRecord | null,
  ): DiskWrite {
    // Whatever happens below, the disk copy of this id is now older than the page's until a write lands.
    this.#diskBehind.add(id);
    this.diskTranscripts.delete(id);
    const transport = this.#usableTransport();
    if (!transport) return { state: 'unavailable', reason: this.sessionStorageStatus().reason ?? NO_DISK_REASON };
    if (path === '') return { state: 'unavailable', reason: NO_FOLDER_REASON };
    if (text === undefined) return { state: 'failed', reason: UNSERIALISABLE_REASON };
    if (utf8ByteLength(text) > DISK_TRANSCRIPT_LIMIT_BYTES) return { state: 'too-large', reason: TOO_LARGE_REASON };
    const input: MetaInput = { sessionId: id, session, workspacePath: path, transcript };
    const meta = transport.buildMeta ? transport.buildMeta(input) : this.#fallbackMeta(input);
    const seq = (this.#diskWriteSeq.get(id) ?? 0) + 1;
    this.#diskWriteSeq.set(id, seq);
    let call: Promise<Awaited<ReturnType<SessionTransport['write']>>>;
    try {
      call = Promise.resolve(transport.write(path, id, text, meta));
    } catch (error) {
      return { state: 'failed', reason: errorMessage(error) || WRITE_FAILED_REASON };
    }
    const done = call.then(
      (answer): DiskOutcome => {
        if (!answer.ok) {
          const reason = answer.error ? `${answer.error.code}: ${answer.error.message}` : WRITE_FAILED_REASON;
          return { state: 'failed', reason };
        }
        this.diskKnown.add(id);
        this.diskById.set(id, meta);
        const list = this.diskIndex.get(meta.workspaceId);
        if (list) {
          const index = list.findIndex((e) => e.id === id);
          if (index >= 0) list[index] = meta;
          else list.push(meta);
        }
        // Only the newest write of an id may put its copy in the cache.
        if (this.#diskWriteSeq.get(id) === seq) {
          this.#diskBehind.delete(id);
          if (isPlainObject(transcript)) this.#setDiskTranscript(id, transcript);
        }
        return { state: 'written' };
      },
      (error): DiskOutcome => ({ state: 'failed', reason: errorMessage(error) || WRITE_FAILED_REASON }),
    );
    return { state: 'pending', done };
  }

  #setMemoryTranscript(id: string, t: StoredTranscript): void {
    this.transcripts.delete(id);
    this.transcripts.set(id, t);
    if (this.transcripts.size <= MEMORY_TRANSCRIPT_CACHE) return;
    for (const key of [...this.transcripts.keys()]) {
      if (this.transcripts.size <= MEMORY_TRANSCRIPT_CACHE) break;
      if (key === id) continue;
      // Entries held nowhere else stay: dropping them would lose the page's only copy.
      if (this.serializedTranscripts.get(key) !== undefined || this.diskKnown.has(key)) this.transcripts.delete(key);
    }
  }

  #setDiskTranscript(id: string, t: StoredTranscript): void {
    this.diskHydratedEmpty.delete(id);
    this.diskTranscripts.delete(id);
    this.diskTranscripts.set(id, t);
    for (const key of [...this.diskTranscripts.keys()]) {
      if (this.diskTranscripts.size <= DISK_TRANSCRIPT_CACHE) break;
      if (key !== id) this.diskTranscripts.delete(key);
    }
  }

  // ---- the local-storage mirror --------------------------------------------------------------

  #setPersistedTranscriptEntry(id: string, t: unknown, serialised?: string): boolean {
    const text = serialised ?? serialise(t);
    if (text === undefined) {
      this.serializedTranscripts.set(id, undefined);
      this.truncatedPersistedIds.delete(id);
      this.unserializablePersistedId = id;
      return false;
    }
    this.serializedTranscripts.set(id, text);
    if (isTruncatedTranscript(t)) this.truncatedPersistedIds.add(id);
    else this.truncatedPersistedIds.delete(id);
    if (this.unserializablePersistedId === id) this.unserializablePersistedId = null;
    return true;
  }

  #dropPersistedEntry(id: string): void {
    this.serializedTranscripts.delete(id);
    this.truncatedPersistedIds.delete(id);
    if (this.unserializablePersistedId === id) this.unserializablePersistedId = null;
  }

  #mirrorLength(): number | null {
    if (this.unserializablePersistedId !== null) return null;
    let length = 2;
    let entries = 0;
    for (const [id, text] of this.serializedTranscripts) {
      if (text === undefined) continue;
      length += JSON.stringify(id).length + 1 + text.length;
      entries += 1;
    }
    return length + Math.max(0, entries - 1);
  }

  #mirrorText(): string | null {
    if (this.unserializablePersistedId !== null) return null;
    const pairs: string[] = [];
    for (const id of objectKeyOrder(this.serializedTranscripts.keys())) {
      const text = this.serializedTranscripts.get(id);
      if (text !== undefined) pairs.push(`${JSON.stringify(id)}:${text}`);
    }
    return `{${pairs.join(',')}}`;
  }

  #evictOldestTranscript(keepId: string): boolean {
    let oldest: string | null = null;
    let oldestOrder = Infinity;
    for (const id of this.serializedTranscripts.keys()) {
      if (id === keepId) continue;
      const order = this.transcriptOrder.get(id) ?? 0;
      if (order < oldestOrder) {
        oldest = id;
        oldestOrder = order;
      }
    }
    if (oldest === null) return false;
    if (!this.transcripts.has(oldest) && !this.diskKnown.has(oldest)) {
      const decoded = decode(this.serializedTranscripts.get(oldest));
      this.#dropPersistedEntry(oldest);
      if (decoded) this.#setMemoryTranscript(oldest, decoded);
    } else {
      this.#dropPersistedEntry(oldest);
    }
    this.transcriptOrder.delete(oldest);
    return true;
  }

  #evictOverLimits(keepId: string): number {
    let evicted = 0;
    while (this.serializedTranscripts.size > PERSISTED_TRANSCRIPTS_MAX && this.#evictOldestTranscript(keepId))
      evicted += 1;
    for (;;) {
      const length = this.#mirrorLength();
      if (length === null || length <= PERSISTED_TRANSCRIPTS_CHARS) break;
      if (!this.#evictOldestTranscript(keepId)) break;
      evicted += 1;
    }
    return evicted;
  }

  #writeTranscripts(): boolean {
    this.#clearMirrorTimer();
    const text = this.#mirrorText();
    if (text === null) return false;
    const ok = writeStoredText(TRANSCRIPTS_KEY, text);
    if (ok) {
      this.#mirrorWrittenBefore = true;
      this.pendingLocalStorageMirror = false;
      this.lastLocalStorageMirrorOk = true;
      if (this.lastDiskMirrorWriteAt > 0) this.lastDiskMirrorWriteAt = Date.now();
    }
    return ok;
  }

  #tryWriteMirror(): boolean {
    const length = this.#mirrorLength();
    if (length === null || length > PERSISTED_TRANSCRIPTS_CHARS) return false;
    return this.#writeTranscripts();
  }

  /**
   * Writes the mirror; while storage refuses: evict other transcripts, then cut this one with halving
   * limits from (40, 200) down to (1, 1); when nothing fits, this transcript leaves the mirror.
   */
  #writeMirrorWithFallback(keepId: string, source: unknown): { ok: boolean; evicted: number } {
    let evicted = 0;
    let ok = this.#tryWriteMirror();
    let messages = TRUNCATE_MESSAGES;
    let steps = TRUNCATE_STEPS;
    let passesDone = false;
    while (!ok && !passesDone) {
      // An unserialisable entry of this transcript blocks every write; evicting others would not help.
      const blockedBySelf = this.unserializablePersistedId === keepId;
      if (!blockedBySelf && this.#evictOldestTranscript(keepId)) {
        evicted += 1;
        ok = this.#tryWriteMirror();
        continue;
      }
      if (blockedBySelf) break;
      const { data, truncated } = truncateTranscript(source, messages, steps);
      if (truncated) {
        this.#setPersistedTranscriptEntry(keepId, data);
        ok = this.#tryWriteMirror();
      }
      if (ok) break;
      if (messages === 1 && steps === 1) passesDone = true;
      messages = Math.max(1, Math.floor(messages / 2));
      steps = Math.max(1, Math.floor(steps / 2));
    }
    if (!ok) this.#dropPersistedEntry(keepId);
    return { ok, evicted };
  }

  #clearMirrorTimer(): void {
    if (this.localStorageMirrorTimer !== null) {
      clearTimeout(this.localStorageMirrorTimer);
      this.localStorageMirrorTimer = null;
    }
  }

  #scheduleMirrorFlush(delay: number): void {
    const storage = currentLocalStorage();
    this.#bindUnloadFlush(storage);
    if (this.localStorageMirrorTimer !== null) return;
    this.localStorageMirrorTimer = setTimeout(
      () => {
        this.localStorageMirrorTimer = null;
        if (currentLocalStorage() === storage) this.flushLocalStorageMirror();
      },
      Math.max(0, delay),
    );
  }

  #bindUnloadFlush(storage: Storage | null): void {
    if (this.unloadMirrorFlushBound || typeof window === 'undefined') return;
    this.unloadMirrorFlushBound = true;
    const flush = () => {
      if (currentLocalStorage() === storage) this.flushLocalStorageMirror();
    };
    window.addEventListener('pagehide', flush);
    window.addEventListener('beforeunload', flush);
    if (typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'hidden') flush();
      });
    }
  }

  #flushPendingMirror(): void {
    if (this.pendingLocalStorageMirror) this.flushLocalStorageMirror();
  }

  flushLocalStorageMirror(keepId?: string, transcript?: unknown): boolean {
    this.#clearMirrorTimer();
    if (!this.pendingLocalStorageMirror) return this.lastLocalStorageMirrorOk;
    // The user cleared the site's storage while the page ran: do not bring the transcripts back.
    if (
      this.#mirrorWrittenBefore &&
      this.lastLocalStorageMirrorOk &&
      this.sessions.length > 0 &&
      !hasStored(SESSIONS_KEY)
    ) {
      this.pendingLocalStorageMirror = false;
      this.lastDiskMirrorWriteAt = 0;
      return false;
    }
    const keep = keepId ?? this.lastSavedTranscriptId ?? '';
    this.#evictOverLimits(keep);
    const source = transcript ?? this.transcripts.get(keep);
    const { ok } = this.#writeMirrorWithFallback(keep, source);
    this.pendingLocalStorageMirror = false;
    this.lastLocalStorageMirrorOk = ok;
    this.lastDiskMirrorWriteAt = Date.now();
    return ok;
  }

  flushTranscriptCache(): boolean {
    return this.flushLocalStorageMirror();
  }

  // ---- the disk store ------------------------------------------------------------------------

  #usableTransport(): SessionTransport | null {
    const t = this.transport;
    return t && t.kind === 'file' && t.available() ? t : null;
  }

  setSessionTransport(transport: SessionTransport | null): void {
    this.#flushPendingMirror();
    this.#clearMirrorTimer();
    this.lastDiskMirrorWriteAt = 0;
    this.lastLocalStorageMirrorOk = true;
    this.transport = transport;
    this.diskIndex.clear();
    this.diskById.clear();
    this.diskTranscripts.clear();
    this.diskKnown.clear();
    this.diskHydratedEmpty.clear();
    this.diskReads.clear();
    this.hydration = null;
    this.diskIndexHydrated = false;
    this.sessionStoreHome = null;
  }

  sessionStorageStatus(): SessionStorageStatus {
    const t = this.transport;
    if (!t) return { kind: 'local-storage', available: false, reason: NO_TRANSPORT_REASON, home: null };
    const usable = t.kind === 'file' && t.available();
    return {
      kind: usable ? 'file' : 'local-storage',
      available: usable,
      reason: usable ? null : (t.reason() ?? 'Файловое хранилище недоступно.'),
      home: this.sessionStoreHome,
    };
  }

  hydrateSessionStorage(): Promise<HydrationResult> {
    if (!this.#usableTransport()) return Promise.resolve({ indexed: 0, hydrated: 0, ...this.sessionStorageStatus() });
    if (!this.hydration) {
      const transport = this.transport as SessionTransport;
      this.hydration = this.#hydrate(transport);
    }
    return this.hydration;
  }

  async #hydrate(transport: SessionTransport): Promise<HydrationResult> {
    let indexed = 0;
    let hydrated = 0;
    try {
      const info = await transport.info();
      if (this.transport !== transport) return { indexed, hydrated, ...this.sessionStorageStatus() };
      if (info.home) this.sessionStoreHome = info.home;
    } catch {
      /* the home folder is only shown; its absence changes nothing */
    }
    for (const workspace of [...this.workspaces]) {
      const path = this.workspacePath(workspace.id);
      if (path === null || !this.#usableTransport()) continue;
      try {
        const listed = await transport.list(path);
        if (this.transport !== transport || listed.error) continue;
        this.diskIndex.set(workspace.id, listed.sessions);
        for (const entry of listed.sessions) {
          if (!entry.id) continue;
          this.diskById.set(entry.id, entry);
          this.diskKnown.add(entry.id);
          indexed += 1;
        }
      } catch {
        /* a folder that cannot be listed contributes nothing */
      }
    }
    const newest = [...this.diskById.values()]
      .sort((a, b) => dateMs(b.updatedAt) - dateMs(a.updatedAt))
      .slice(0, HYDRATE_TRANSCRIPTS);
    const reads = await Promise.all(newest.map((entry) => this.#readDiskJournal(entry.id)));
    hydrated = reads.filter((t) => t !== null).length;
    if (this.transport === transport) this.diskIndexHydrated = true;
    return { indexed, hydrated, ...this.sessionStorageStatus() };
  }

  #readDiskJournal(id: string): Promise<StoredTranscript | null> {
    const inFlight = this.diskReads.get(id);
    if (inFlight) return inFlight;
    const transport = this.#usableTransport();
    // A disk copy older than the page's newest save is never read back over it.
    if (!transport || this.#diskBehind.has(id)) return Promise.resolve(null);
    const entry = this.diskById.get(id);
    const record = this.sessions.find((s) => s.id === id);
    const path = entry?.cwd?.trim() || this.workspacePath(record?.workspace_id ?? entry?.workspaceId);
    if (!path) {
      this.diskHydratedEmpty.add(id);
      return Promise.resolve(null);
    }
    const read = (async () => {
      try {
        const text = await transport.read(path, id);
        const value = typeof text === 'string' ? decode(text) : null;
        if (!value) {
          this.diskHydratedEmpty.add(id);
          return null;
        }
        if (this.diskKnown.has(id) && !this.#diskBehind.has(id)) this.#setDiskTranscript(id, value);
        return value;
      } catch {
        this.diskHydratedEmpty.add(id);
        return null;
      } finally {
        this.diskReads.delete(id);
      }
    })();
    this.diskReads.set(id, read);
    return read;
  }

  isTranscriptHydrating(id: string | null | undefined): boolean {
    if (!id) return false;
    if (this.createdSessionIds.has(id) || !this.#usableTransport()) return false;
    if (
      this.diskTranscripts.has(id) ||
      this.diskHydratedEmpty.has(id) ||
      this.transcripts.has(id) ||
      this.serializedTranscripts.has(id)
    )
      return false;
    if (this.diskIndexHydrated) return this.diskKnown.has(id);
    return this.workspaces.some((w) => this.workspacePath(w.id) !== null);
  }

  async hydrateSessionTranscript(id: string | null | undefined): Promise<StoredTranscript | null> {
    if (!id) return null;
    const cached = this.diskTranscripts.get(id);
    if (cached) return cached;
    if (!this.diskIndexHydrated && this.#usableTransport()) {
      await this.hydrateSessionStorage();
      const again = this.diskTranscripts.get(id);
      if (again) return again;
    }
    if (this.diskKnown.has(id) && !this.diskHydratedEmpty.has(id)) {
      const read = await this.#readDiskJournal(id);
      if (read) return read;
    }
    return this.loadTranscript(id);
  }
}

let instance: SessionDataStore | null = null;

/** The page's one store, built on first use with the configuration collections over the same storage. */
export function getSessionDataStore(): SessionDataStore {
  if (!instance) {
    const storage = createLocalConfigStorage();
    instance = new SessionDataStore({ config: createConfigCollections({ storage, newId }), storage });
  }
  return instance;
}
