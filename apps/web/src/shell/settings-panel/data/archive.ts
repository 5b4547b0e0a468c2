// The data archive "quorbench-data.json": what the page holds (projects, sessions and their journals,
// agents, presets, own providers, settings) without a single key, token or password, and its import,
// which only adds what is missing.
import type { SessionDataStore, SessionRecord, WorkspaceRecord } from '../../../sessions/dataStore';
import { DEFAULT_SETTINGS } from '../../services/settings/defaults';
import type {
  AgentRecord,
  NewAgentInput,
  NewPresetInput,
  PresetRecord,
  ProviderRecord,
  SettingsRecord,
} from '../../services/settings/types';
import { appVersion } from '../../reports/environment';
import { textOf, textsOf } from '../../../values';

export const ARCHIVE_FORMAT = 'quorbench.data-archive';
export const ARCHIVE_VERSION = 1;
export const ARCHIVE_FILE_NAME = 'quorbench-data.json';
export const MAX_IMPORT_NOTES = 5;

export interface DataArchive {
  format: string;
  version: number;
  appVersion: string;
  exportedAt: string;
  providers: ProviderRecord[];
  settings: SettingsRecord;
  workspaces: WorkspaceRecord[];
  sessions: SessionRecord[];
  transcripts: Record<string, unknown>;
  agents: AgentRecord[];
  presets: PresetRecord[];
}

/** What the archive reads and writes of the page's store. */
export interface ArchiveStore {
  listProviders(): ProviderRecord[];
  getSettings(): SettingsRecord;
  listAgents(): AgentRecord[];
  listPresets(): PresetRecord[];
  createAgent(input: NewAgentInput): AgentRecord;
  createPreset(fields: NewPresetInput): PresetRecord;
  updateProvider(provider: Partial<ProviderRecord> & { id: string }): ProviderRecord;
  listWorkspaces(): WorkspaceRecord[];
  createWorkspace(name: string, domain: string, path?: string | null): WorkspaceRecord;
  localSessionSnapshot(): { sessions: SessionRecord[]; transcripts: Record<string, unknown> };
  listSessions(): SessionRecord[];
  createSession(input: { workspace_id: string; title: string; model: string }): SessionRecord;
  loadTranscript(id: string): unknown;
  saveTranscript(id: string, transcript: unknown): unknown;
}

export function archiveStoreOf(store: SessionDataStore): ArchiveStore {
  return {
    listProviders: () => store.listProviders(),
    getSettings: () => store.getSettings(),
    listAgents: () => store.listAgents(),
    listPresets: () => store.listPresets(),
    createAgent: (input) => store.createAgent(input),
    createPreset: (fields) => store.createPreset(fields),
    updateProvider: (provider) => store.config.updateProvider(provider),
    listWorkspaces: () => store.listWorkspaces(),
    createWorkspace: (name, domain, path) => store.createWorkspace(name, domain, path),
    localSessionSnapshot: () => store.localSessionSnapshot(),
    listSessions: () => store.listSessions(),
    createSession: (input) => store.createSession(input),
    loadTranscript: (id) => store.loadTranscript(id),
    saveTranscript: (id, transcript) => store.saveTranscript(id, transcript),
  };
}

// ---- secrets ---------------------------------------------------------------------------------------

const SECRET_NAME =
  /(?:^|[^a-z0-9])(?:api[_-]?key|key|token|secret|password|authorization|access[_-]?token|refresh[_-]?token|bearer)(?=$|[^a-z0-9])/i;
const RESERVED_NAMES: ReadonlySet<string> = new Set(['__proto__', 'constructor', 'prototype']);

/** A field name that names a credential standing alone: "api_key", "Authorization", "apiKey", but not "keys". */
export function isSecretKey(name: string): boolean {
  return SECRET_NAME.test(name);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) && !(value instanceof Date);
}

/** A deep copy without any secret field (and without the names that could reach an object's prototype). */
export function secretFreeCopy<T>(value: T): T {
  const copy = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(copy);
    if (v instanceof Date) return new Date(v.getTime());
    if (!isPlainObject(v)) return v;
    const out: Record<string, unknown> = {};
    for (const [k, item] of Object.entries(v)) {
      if (isSecretKey(k) || RESERVED_NAMES.has(k)) continue;
      out[k] = copy(item);
    }
    return out;
  };
  return copy(value) as T;
}

function secretNamesIn(value: unknown, into: Set<string>): void {
  if (Array.isArray(value)) {
    for (const item of value) secretNamesIn(item, into);
    return;
  }
  if (!isPlainObject(value)) return;
  for (const [k, item] of Object.entries(value)) {
    if (isSecretKey(k)) into.add(k);
    secretNamesIn(item, into);
  }
}

// A quoted text followed by a colon in JSON text, also when the quotes are escaped inside a string value.
const QUOTED_BEFORE_COLON = /"((?:[^"\\\n]|\\(?!"))*)\\?"\s*:/g;

function quotedNamesIn(text: string, into: Set<string>): void {
  for (const match of text.matchAll(QUOTED_BEFORE_COLON)) {
    const raw = match[1] ?? '';
    let name = raw;
    try {
      const decoded: unknown = JSON.parse(`"${raw}"`);
      if (typeof decoded === 'string') name = decoded;
    } catch {
      /* kept as written */
    }
    if (isSecretKey(name)) into.add(name);
  }
}

// ---- building --------------------------------------------------------------------------------------

function guarded<T>(read: () => T, fallback: () => T, isRight: (v: unknown) => boolean = () => true): T {
  try {
    const value = read();
    return value === undefined || value === null || !isRight(value) ? fallback() : value;
  } catch {
    return fallback();
  }
}

const list = <T>(read: () => T[]): T[] => guarded(read, () => [], Array.isArray);

/** The archive of what the store holds now, already free of secrets. */
export function buildArchive(
  store: ArchiveStore,
  flushPendingWrites: () => void = () => {},
  now: () => Date = () => new Date(),
): DataArchive {
  try {
    flushPendingWrites();
  } catch {
    /* a failed flush still exports what is stored */
  }
  const snapshot = guarded(
    () => store.localSessionSnapshot(),
    () => ({ sessions: [], transcripts: {} }),
    (v) => isPlainObject(v),
  );
  const archive: DataArchive = {
    format: ARCHIVE_FORMAT,
    version: ARCHIVE_VERSION,
    appVersion: appVersion() || 'dev',
    exportedAt: now().toISOString(),
    providers: list(() => store.listProviders()),
    settings: guarded(
      () => store.getSettings(),
      () => ({ ...DEFAULT_SETTINGS }),
      isPlainObject,
    ),
    workspaces: list(() => store.listWorkspaces()),
    sessions: list(() => store.listSessions()),
    transcripts: isPlainObject(snapshot.transcripts) ? snapshot.transcripts : {},
    agents: list(() => store.listAgents()),
    presets: list(() => store.listPresets()),
  };
  return secretFreeCopy(archive);
}

export function archiveText(archive: DataArchive): string {
  return JSON.stringify(archive, null, 2);
}

// ---- parsing ---------------------------------------------------------------------------------------

export type Refusal = 'not_json' | 'malformed' | 'secrets' | 'foreign_format' | 'unsupported_version';

export type ParsedArchive =
  | { kind: 'refused'; refusal: Refusal; message: string }
  | { kind: 'accepted'; archive: DataArchive; report: ImportReport };

function malformed(detail: string): ParsedArchive {
  return { kind: 'refused', refusal: 'malformed', message: `Структура архива повреждена: ${detail}. Импорт отменён.` };
}

function typeName(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'массив';
  return typeof value;
}

function nonBlankText(value: unknown): boolean {
  return typeof value === 'string' && value.trim() !== '';
}

function shapeProblem(root: Record<string, unknown>): string | null {
  const lists: [string, string[]][] = [
    ['providers', ['id']],
    ['settings', []],
    ['workspaces', ['id', 'name', 'domain']],
    ['sessions', ['id', 'workspace_id', 'title']],
    ['transcripts', []],
    ['agents', ['id', 'name']],
    ['presets', ['id', 'name']],
  ];
  for (const [field, required] of lists) {
    const value = root[field];
    if (value === null || value === undefined) return `поле ${field} отсутствует`;
    if (field === 'settings' || field === 'transcripts') {
      if (!isPlainObject(value)) return `поле ${field} не является объектом`;
      continue;
    }
    if (!Array.isArray(value)) return `поле ${field} не является массивом`;
    for (let i = 0; i < value.length; i += 1) {
      const item: unknown = value[i];
      if (!isPlainObject(item)) return `элемент ${i + 1} в поле ${field} не является объектом`;
      for (const name of required)
        if (!nonBlankText(item[name])) return `в элементе ${i + 1} поля ${field} нет строкового поля ${name}`;
    }
  }
  return null;
}

/** Checks the file text in a fixed order; the first problem refuses the whole import. */
export function parseArchive(text: string): ParsedArchive {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { kind: 'refused', refusal: 'not_json', message: 'Файл не является JSON: импорт отменён.' };
  }
  if (!isPlainObject(value)) {
    return {
      kind: 'refused',
      refusal: 'malformed',
      message: `Структура архива повреждена: ожидался объект архива, получено ${typeName(value)}. Импорт отменён.`,
    };
  }
  const secrets = new Set<string>();
  secretNamesIn(value, secrets);
  // Quoted names inside texts are looked for where settings and keys live, not in the journals: a conversation
  // that quotes JSON with a "token" member is the user's own text, and the export keeps it as written.
  const { transcripts: _journals, ...rest } = value;
  quotedNamesIn(JSON.stringify(rest), secrets);
  if (secrets.size > 0) {
    const names = [...secrets].sort().join(', ');
    return {
      kind: 'refused',
      refusal: 'secrets',
      message: `В файле найдены поля с секретами (${names}). Импорт остановлен, чтобы не записать секреты в ваше хранилище.`,
    };
  }
  if (value.format !== ARCHIVE_FORMAT) {
    return {
      kind: 'refused',
      refusal: 'foreign_format',
      message: 'Это не архив QuorBench: поле format не совпадает. Импорт отменён.',
    };
  }
  if (typeof value.version !== 'number' || !Number.isFinite(value.version))
    return malformed('поле version не является числом');
  if (value.version !== ARCHIVE_VERSION) {
    return {
      kind: 'refused',
      refusal: 'unsupported_version',
      message: `Версия архива ${value.version} не поддерживается этой сборкой (поддерживается 1). Импорт отменён.`,
    };
  }
  const problem = shapeProblem(value);
  if (problem) return malformed(problem);
  return { kind: 'accepted', archive: value as unknown as DataArchive, report: emptyReport() };
}

// ---- applying --------------------------------------------------------------------------------------

export interface ImportReport {
  workspacesAdded: number;
  workspacesSkipped: number;
  sessionsAdded: number;
  sessionsSkipped: number;
  transcriptsAdded: number;
  transcriptsSkipped: number;
  agentsAdded: number;
  agentsSkipped: number;
  presetsAdded: number;
  presetsSkipped: number;
  providersAdded: number;
  providersSkipped: number;
  settingsSkipped: true;
  notes: string[];
}

export function emptyReport(): ImportReport {
  return {
    workspacesAdded: 0,
    workspacesSkipped: 0,
    sessionsAdded: 0,
    sessionsSkipped: 0,
    transcriptsAdded: 0,
    transcriptsSkipped: 0,
    agentsAdded: 0,
    agentsSkipped: 0,
    presetsAdded: 0,
    presetsSkipped: 0,
    providersAdded: 0,
    providersSkipped: 0,
    settingsSkipped: true,
    notes: [],
  };
}

const key = (...parts: unknown[]): string =>
  JSON.stringify(parts.map((p) => (p === null || p === undefined ? null : p)));

function note(report: ImportReport, message: string): void {
  if (report.notes.length < MAX_IMPORT_NOTES && !report.notes.includes(message)) report.notes.push(message);
}

/** Adds what the store lacks; never overwrites, deletes or applies settings. */
export function applyArchive(
  archive: DataArchive,
  store: ArchiveStore,
  flushPendingWrites: () => void = () => {},
): ImportReport {
  const report = emptyReport();
  let writeFailed = false;
  try {
    flushPendingWrites();
  } catch {
    /* the import goes on */
  }
  const attempt = <T>(write: () => T): T | null => {
    try {
      return write();
    } catch {
      writeFailed = true;
      return null;
    }
  };

  // Projects: matched by id, or by name and folder.
  const workspaceMap = new Map<string, string>();
  const existingWorkspaces = list(() => store.listWorkspaces());
  const wsById = new Map(existingWorkspaces.map((w) => [w.id, w.id]));
  const wsByPlace = new Map(existingWorkspaces.map((w) => [key(w.name, textOf(w.path)), w.id]));
  // The store puts a new project (and a new session) first, so the archive's lists, newest first, are added from
  // their end to keep their order.
  for (const w of [...archive.workspaces].reverse()) {
    const found = wsById.get(w.id) ?? wsByPlace.get(key(w.name, textOf(w.path)));
    if (found) {
      workspaceMap.set(w.id, found);
      report.workspacesSkipped += 1;
      continue;
    }
    const created = attempt(() => store.createWorkspace(w.name, w.domain, textOf(w.path) || undefined));
    if (!created) {
      report.workspacesSkipped += 1;
      continue;
    }
    workspaceMap.set(w.id, created.id);
    wsById.set(created.id, created.id);
    wsByPlace.set(key(w.name, textOf(w.path)), created.id);
    report.workspacesAdded += 1;
  }

  // Sessions: matched by id, or by project, title and model.
  const sessionMap = new Map<string, string>();
  const existingSessions = list(() => store.listSessions());
  const sById = new Set(existingSessions.map((s) => s.id));
  const sByShape = new Map(existingSessions.map((s) => [key(s.workspace_id, s.title, textOf(s.model)), s.id]));
  for (const s of [...archive.sessions].reverse()) {
    const workspace = workspaceMap.get(s.workspace_id);
    if (!workspace) {
      report.sessionsSkipped += 1;
      note(report, 'сессии без проекта в архиве пропущены');
      continue;
    }
    const found = sById.has(s.id) ? s.id : sByShape.get(key(workspace, s.title, textOf(s.model)));
    if (found) {
      sessionMap.set(s.id, found);
      report.sessionsSkipped += 1;
      continue;
    }
    const created = attempt(() =>
      store.createSession({ workspace_id: workspace, title: s.title, model: textOf(s.model) }),
    );
    if (!created) {
      report.sessionsSkipped += 1;
      continue;
    }
    sessionMap.set(s.id, created.id);
    sById.add(created.id);
    sByShape.set(key(workspace, s.title, textOf(s.model)), created.id);
    report.sessionsAdded += 1;
  }

  // Journals: only for sessions that have none yet.
  for (const [id, transcript] of Object.entries(archive.transcripts)) {
    const target = sessionMap.get(id);
    if (!target) {
      report.transcriptsSkipped += 1;
      note(report, 'журналы без сессии в архиве пропущены');
      continue;
    }
    const present = attempt(() => store.loadTranscript(target));
    if (present !== null && present !== undefined) {
      report.transcriptsSkipped += 1;
      continue;
    }
    const saved = attempt(() => store.saveTranscript(target, secretFreeCopy(transcript)));
    if (saved === null) report.transcriptsSkipped += 1;
    else report.transcriptsAdded += 1;
  }

  // Agents: matched by id, or by name and system prompt; only the plain fields are taken over.
  const agentMap = new Map<string, string>();
  const existingAgents = list(() => store.listAgents());
  const aById = new Set(existingAgents.map((a) => a.id));
  const aByShape = new Map(existingAgents.map((a) => [key(a.name, textOf(a.system_prompt)), a.id]));
  for (const a of archive.agents) {
    const found = aById.has(a.id) ? a.id : aByShape.get(key(a.name, textOf(a.system_prompt)));
    if (found) {
      agentMap.set(a.id, found);
      report.agentsSkipped += 1;
      continue;
    }
    const created = attempt(() =>
      store.createAgent({
        name: a.name,
        description: textOf(a.description),
        system_prompt: textOf(a.system_prompt),
        model: textOf(a.model),
        tools: textsOf(a.tools),
      }),
    );
    if (!created) {
      report.agentsSkipped += 1;
      continue;
    }
    agentMap.set(a.id, created.id);
    aById.add(created.id);
    aByShape.set(key(a.name, textOf(a.system_prompt)), created.id);
    report.agentsAdded += 1;
  }

  // Presets: matched by name, agent, model, priority and domain, the agent read through its new id.
  const presetKey = (p: { name: unknown; agent_id: unknown; model: unknown; priority: unknown; domain: unknown }) =>
    key(textOf(p.name), textOf(p.agent_id), textOf(p.model), textOf(p.priority), textOf(p.domain));
  const presetKeys = new Set(list(() => store.listPresets()).map(presetKey));
  for (const p of archive.presets) {
    const agentId = typeof p.agent_id === 'string' ? (agentMap.get(p.agent_id) ?? p.agent_id) : null;
    const fields: NewPresetInput = {
      name: p.name,
      agent_id: agentId,
      model: textOf(p.model),
      priority: textOf(p.priority),
      domain: typeof p.domain === 'string' ? p.domain : null,
    };
    const k = presetKey(fields as PresetRecord);
    if (presetKeys.has(k)) {
      report.presetsSkipped += 1;
      continue;
    }
    if (attempt(() => store.createPreset(fields))) {
      presetKeys.add(k);
      report.presetsAdded += 1;
    } else {
      report.presetsSkipped += 1;
    }
  }

  // Own providers: matched by id; they arrive without a key.
  const providerIds = new Set(list(() => store.listProviders()).map((p) => p.id));
  for (const p of archive.providers) {
    if (providerIds.has(p.id)) {
      report.providersSkipped += 1;
      continue;
    }
    if (attempt(() => store.updateProvider({ ...secretFreeCopy(p), api_key: '' }))) {
      providerIds.add(p.id);
      report.providersAdded += 1;
    } else {
      report.providersSkipped += 1;
    }
  }

  if (writeFailed) note(report, 'часть записей не удалось записать в хранилище');
  return report;
}

/**
 * What applying the archive would do, nothing written: the same matching over the real store's records,
 * with every create answered by a stand-in record.
 */
export function previewArchive(archive: DataArchive, store: ArchiveStore): ImportReport {
  let n = 0;
  const made = <T>(fields: object): T => ({ ...fields, id: `preview-${(n += 1)}` }) as T;
  const dry: ArchiveStore = {
    ...store,
    createAgent: (input) => made<AgentRecord>(input),
    createPreset: (fields) => made<PresetRecord>(fields),
    updateProvider: (provider) => ({ ...provider }) as ProviderRecord,
    createWorkspace: (name, domain, path) => made<WorkspaceRecord>({ name, domain, path }),
    createSession: (input) => made<SessionRecord>(input),
    loadTranscript: (id) => (id.startsWith('preview-') ? null : store.loadTranscript(id)),
    saveTranscript: () => true,
  };
  return applyArchive(archive, dry);
}

// ---- texts -----------------------------------------------------------------------------------------

export const KIND_LABELS = [
  ['sessions', 'сессий'],
  ['transcripts', 'журналов'],
  ['workspaces', 'проектов'],
  ['agents', 'агентов'],
  ['presets', 'пресетов'],
  ['providers', 'провайдеров'],
] as const;

export type ArchiveKind = (typeof KIND_LABELS)[number][0];

export function archiveCounts(archive: DataArchive): Record<ArchiveKind, number> {
  return {
    sessions: archive.sessions.length,
    transcripts: Object.keys(archive.transcripts).length,
    workspaces: archive.workspaces.length,
    agents: archive.agents.length,
    presets: archive.presets.length,
    providers: archive.providers.length,
  };
}

function countList(counts: Record<ArchiveKind, number>): string {
  return KIND_LABELS.filter(([kind]) => counts[kind] > 0)
    .map(([kind, label]) => `${label} ${counts[kind]}`)
    .join(', ');
}

export function countsText(archive: DataArchive): string {
  return countList(archiveCounts(archive)) || 'нет данных';
}

/** All six kinds, a zero written as "нет данных". */
export function storeCountsText(archive: DataArchive): string {
  const counts = archiveCounts(archive);
  return KIND_LABELS.map(([kind, label]) => `${label} ${counts[kind] > 0 ? counts[kind] : 'нет данных'}`).join(', ');
}

/** The added counts of a report, as the counts text writes them. */
export function addedCountsText(report: ImportReport): string {
  return countList(addedCounts(report)) || 'нет данных';
}

function addedCounts(report: ImportReport): Record<ArchiveKind, number> {
  return {
    sessions: report.sessionsAdded,
    transcripts: report.transcriptsAdded,
    workspaces: report.workspacesAdded,
    agents: report.agentsAdded,
    presets: report.presetsAdded,
    providers: report.providersAdded,
  };
}

export function reportText(report: ImportReport): string {
  const added = countList(addedCounts(report));
  const skipped = countList({
    sessions: report.sessionsSkipped,
    transcripts: report.transcriptsSkipped,
    workspaces: report.workspacesSkipped,
    agents: report.agentsSkipped,
    presets: report.presetsSkipped,
    providers: report.providersSkipped,
  });
  const parts = [added ? `Импортировано: ${added}.` : 'Импортировать нечего: новых записей в архиве нет.'];
  if (skipped) parts.push(`Пропущено (уже есть): ${skipped}.`);
  parts.push('Настройки не применялись — измените их вручную.');
  for (const n of report.notes) parts.push(/[.!?]$/u.test(n) ? n : `${n}.`);
  return parts.join(' ');
}
