// The configuration collections of the page's data store. Loading is synchronous (settings, virtual files,
// agents, presets, providers); remembered keys come from the device's secret store afterwards, and
// `secretsReady` / `listProvidersWhenReady` let readers wait for them. Every change is applied to memory and
// written through at once.
import { isObject } from '../../../values';
import { forgetProviderOrigin } from '../hostFetch';
import { BUILT_IN_AGENT_IDS, DEFAULT_SETTINGS, builtInAgents, defaultPresets, LEGACY_SAMPLE_FILES } from './defaults';
import { createLocalConfigStorage } from './configStorage';
import { newId as pageNewId } from './ids';
import { RememberedEntry, textMapOf, type EntryHealth, type TextMap } from './rememberedEntry';
import { pageSecretBackend } from './secretBackend';
import {
  AGENTS_KEY,
  LAST_LOCATION_KEY,
  LEGACY_FILES_KEY,
  PRESETS_KEY,
  PROVIDERS_KEY,
  PROVIDER_SECRETS_ENTRY,
  SEARCH_OVERRIDES_ENTRY,
  SEARCH_PROVIDER_KEY,
  SEARCH_SECRETS_ENTRY,
  SETTINGS_KEY,
  VIRTUAL_FILES_KEY,
} from './storageKeys';
import type {
  AgentRecord,
  ConfigCollections,
  ConfigCollectionsOptions,
  ConfigStorage,
  FileScope,
  LastLocation,
  NewAgentInput,
  NewPresetInput,
  PresetRecord,
  ProviderKeyStatus,
  ProviderRecord,
  SearchConfigDraft,
  SearchConfigStatus,
  SearchConfigValues,
  SearchKeyStatus,
  SearchProviderId,
  SecretBackend,
  SettingsRecord,
  VirtualFiles,
  WireApi,
} from './types';

const WIRE_APIS: readonly string[] = ['auto', 'chat_completions', 'responses'];
const SEARCH_PROVIDERS: readonly string[] = ['native', 'jina', 'searxng', 'brave'];
const DEFAULT_SEARCH_ID = 'brave';

type Obj = Record<string, unknown>;

function clone<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** Trimmed texts, blanks dropped, first of each duplicate kept. */
export function normalizeIdList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  for (const item of value) {
    const text = trimmed(item);
    if (text !== '') seen.add(text);
  }
  return [...seen];
}

export function isWireApi(value: unknown): value is WireApi {
  return typeof value === 'string' && WIRE_APIS.includes(value);
}

/** Step 1 of loading: stored members over the defaults, `permission` dropped, the access mode forced. */
export function normalizeSettings(stored: unknown): SettingsRecord {
  const source: Obj = isObject(stored) ? { ...stored } : {};
  delete source.permission;
  const merged = { ...DEFAULT_SETTINGS, ...source };
  merged.access_mode =
    source.access_mode === 'full_access' || source.access_mode === 'workspace_write' ? source.access_mode : 'read_only';
  return merged;
}

/** Step 4 of loading: the stored list with the built-in profiles restored; `changed` asks for a write back. */
export function normalizeAgents(stored: unknown): { agents: AgentRecord[]; changed: boolean } {
  if (!Array.isArray(stored)) return { agents: builtInAgents(), changed: true };
  const list = stored.filter(isObject) as AgentRecord[];
  const dropped = list.length !== stored.length;
  if (list.length === 0) return { agents: builtInAgents(), changed: true };
  const only = list[0];
  if (list.length === 1 && only && only.id === 'default' && only.name === 'Quor')
    return { agents: builtInAgents(), changed: true };
  const ids = new Set(list.map((a) => a.id));
  if (!BUILT_IN_AGENT_IDS.some((id) => ids.has(id))) return { agents: list, changed: dropped };
  const missing = builtInAgents().filter((a) => !ids.has(a.id));
  return { agents: [...list, ...missing], changed: dropped || missing.length > 0 };
}

/** Step 5 of loading: presets whose agent is gone point at the first agent (null when there is none). */
export function normalizePresets(
  stored: unknown,
  agents: readonly AgentRecord[],
  missing = stored === undefined,
): { presets: PresetRecord[]; changed: boolean } {
  let changed = false;
  let list: PresetRecord[];
  if (!Array.isArray(stored)) {
    // A fresh profile keeps the default list in memory only; a damaged value is replaced in storage too.
    list = defaultPresets();
    changed = !missing;
  } else {
    list = stored.filter(isObject) as PresetRecord[];
    changed = list.length !== stored.length;
  }
  const ids = new Set(agents.map((a) => a.id));
  const first = agents[0]?.id ?? null;
  for (const preset of list) {
    if (preset.agent_id !== null && !(typeof preset.agent_id === 'string' && ids.has(preset.agent_id))) {
      if (preset.agent_id !== first) {
        preset.agent_id = first;
        changed = true;
      }
    }
  }
  return { presets: list, changed };
}

/** Step 6 of loading: object records only, `wire_api` checked, keys taken out of the records. */
export function normalizeStoredProviders(stored: unknown): {
  providers: ProviderRecord[];
  keys: TextMap;
  changed: boolean;
} {
  const keys: TextMap = {};
  const providers: ProviderRecord[] = [];
  let changed = false;
  if (!Array.isArray(stored)) return { providers, keys, changed };
  for (const item of stored) {
    if (!isObject(item)) {
      changed = true;
      continue;
    }
    const record = { ...item } as ProviderRecord;
    if ('wire_api' in record && !isWireApi(record.wire_api)) {
      delete record.wire_api;
      changed = true;
    }
    const key = trimmed(item.api_key);
    if (key !== '') {
      if (typeof record.id === 'string' && record.id !== '') keys[record.id] = key;
      changed = true;
    }
    if (record.api_key !== '') {
      record.api_key = '';
      changed = true;
    }
    providers.push(record);
  }
  return { providers, keys, changed };
}

/** The normalisation of `updateProvider`. */
export function normalizeProvider(input: Partial<ProviderRecord> & { id?: string }): ProviderRecord {
  const record: ProviderRecord = {
    ...(input as Obj),
    id: trimmed(input.id),
    name: trimmed(input.name),
    base_url: trimmed(input.base_url).replace(/\/+$/, ''),
    api_key: trimmed(input.api_key),
    enabled: typeof input.enabled === 'boolean' ? input.enabled : true,
    models: normalizeIdList(input.models),
    configured_models: normalizeIdList(input.configured_models),
  };
  if (!isWireApi(record.wire_api)) delete record.wire_api;
  if ('listed_models' in record) record.listed_models = normalizeIdList(record.listed_models);
  if (record.id === '') record.id = `custom-${crypto.randomUUID()}`;
  return record;
}

function isFilesShape(value: unknown): value is VirtualFiles {
  if (!isObject(value)) return false;
  for (const sessions of Object.values(value)) {
    if (!isObject(sessions)) return false;
    for (const files of Object.values(sessions)) {
      if (!isObject(files)) return false;
      for (const content of Object.values(files)) if (typeof content !== 'string') return false;
    }
  }
  return true;
}

/** The user's own files of the older flat store: text members that are not an unchanged sample file. */
export function legacyFilesToMigrate(value: unknown): Record<string, string> | null {
  if (!isObject(value)) return null;
  const out: Record<string, string> = {};
  for (const [path, content] of Object.entries(value)) {
    if (typeof content !== 'string') continue;
    if (LEGACY_SAMPLE_FILES[path] === content) continue;
    out[path] = content;
  }
  return Object.keys(out).length > 0 ? out : null;
}

function lastLocationOf(value: unknown): LastLocation | null {
  if (!isObject(value)) return null;
  const ws = value.workspaceId;
  const s = value.sessionId;
  const ok = (v: unknown) => v === null || v === undefined || typeof v === 'string';
  if (!ok(ws) || !ok(s)) return null;
  return { workspaceId: (ws as string | undefined) ?? null, sessionId: (s as string | undefined) ?? null };
}

class Collections implements ConfigCollections {
  private readonly storage: ConfigStorage;
  private readonly secrets: SecretBackend;
  private readonly makeId: (prefix: string) => string;
  private readonly health: EntryHealth;
  private readonly providerEntry: RememberedEntry;
  private readonly searchEntry: RememberedEntry;
  private readonly overridesEntry: RememberedEntry;

  private settings: SettingsRecord;
  private agents: AgentRecord[];
  private presets: PresetRecord[];
  private providers: ProviderRecord[];
  private files: VirtualFiles = {};
  private pendingFileMigration: Record<string, string> | null = null;
  private lastLocation: LastLocation | null;

  private readonly providerSecrets = new Map<string, string>();
  private readonly persistedProviderSecrets = new Map<string, string>();
  private readonly searchSecrets = new Map<string, string>();
  private readonly persistedSearchSecrets = new Map<string, string>();
  private secretsPurged = false;

  // Ids changed by the user since loading: remembered values arriving later never overwrite them.
  private readonly touchedProviders = new Set<string>();
  private readonly touchedSearch = new Set<string>();
  private readonly touchedOverrides = new Set<'jinaKey' | 'searxngUrl'>();

  private searchLoaded = false;
  private searchChoice: SearchProviderId | null = null;
  private jinaKey = '';
  private searxngUrl = '';
  private rememberedJina = '';
  private rememberedSearxng = '';

  private readonly ready: Promise<void>;
  private loaded = false;
  private readonly loadedListeners = new Set<() => void>();

  constructor(options: ConfigCollectionsOptions = {}) {
    this.storage = options.storage ?? createLocalConfigStorage();
    this.secrets = options.secrets ?? pageSecretBackend();
    this.makeId = options.newId ?? ((prefix) => pageNewId(prefix));
    this.health = { durable: this.secrets.reachable };
    this.providerEntry = new RememberedEntry(this.secrets, PROVIDER_SECRETS_ENTRY, this.health);
    this.searchEntry = new RememberedEntry(this.secrets, SEARCH_SECRETS_ENTRY, this.health);
    this.overridesEntry = new RememberedEntry(this.secrets, SEARCH_OVERRIDES_ENTRY, this.health);

    // 1. Settings.
    this.settings = normalizeSettings(this.storage.read<unknown>(SETTINGS_KEY, {}));
    // 2. Virtual files.
    this.loadFiles();
    // 4. Agents.
    const agentsRead = this.storage.readWithStatus<unknown>(AGENTS_KEY, undefined);
    const agents = normalizeAgents(agentsRead.status === 'present' ? agentsRead.value : undefined);
    this.agents = agents.agents;
    if (agents.changed || agentsRead.status !== 'present') this.storage.write(AGENTS_KEY, this.agents);
    // 5. Presets.
    const presetsRead = this.storage.readWithStatus<unknown>(PRESETS_KEY, undefined);
    const presets = normalizePresets(
      presetsRead.value,
      this.agents,
      presetsRead.status !== 'present' && presetsRead.status !== 'invalid',
    );
    this.presets = presets.presets;
    if (presets.changed) this.storage.write(PRESETS_KEY, this.presets);
    // 6. Providers.
    const providers = normalizeStoredProviders(this.storage.read<unknown>(PROVIDERS_KEY, []));
    this.providers = providers.providers;
    for (const [id, key] of Object.entries(providers.keys)) this.providerSecrets.set(id, key);
    if (Object.keys(providers.keys).length > 0) this.secretsPurged = true;
    if (providers.changed) this.storage.write(PROVIDERS_KEY, this.providers);
    this.lastLocation = lastLocationOf(this.storage.read<unknown>(LAST_LOCATION_KEY, null));
    // 7 and 8. Remembered keys, read from the secret store after construction.
    this.ready = this.loadRemembered(providers.keys).finally(() => {
      this.loaded = true;
      for (const listener of [...this.loadedListeners]) {
        try {
          listener();
        } catch {
          /* a listener's failure is its own */
        }
      }
    });
  }

  // ---- Settings

  getSettings(): SettingsRecord {
    return clone(this.settings);
  }

  updateSettings(patch: Partial<SettingsRecord>): SettingsRecord {
    const next: Obj = { ...this.settings };
    for (const [key, value] of Object.entries(patch ?? {})) {
      if (value === undefined) continue;
      // Only an explicit clear empties the default model.
      if (key === 'default_model' && value === '' && trimmed(this.settings.default_model) !== '') continue;
      next[key] = value;
    }
    this.settings = next as SettingsRecord;
    this.storage.write(SETTINGS_KEY, this.settings);
    return this.getSettings();
  }

  clearDefaultModel(): SettingsRecord {
    this.settings = { ...this.settings, default_model: '' };
    this.storage.write(SETTINGS_KEY, this.settings);
    return this.getSettings();
  }

  // ---- Agents and presets

  listAgents(): AgentRecord[] {
    return clone(this.agents);
  }

  createAgent(input: NewAgentInput): AgentRecord {
    const agent: AgentRecord = {
      id: this.makeId('agent'),
      name: input.name,
      description: input.description,
      system_prompt: input.system_prompt,
      model: input.model ?? '',
      tools: input.tools ? [...input.tools] : [],
    };
    this.agents.push(agent);
    this.storage.write(AGENTS_KEY, this.agents);
    return clone(agent);
  }

  updateAgent(id: string, patch: Partial<AgentRecord>): AgentRecord | null {
    const index = this.agents.findIndex((a) => a.id === id);
    const current = this.agents[index];
    if (!current) return null;
    const next = { ...current, ...clone(patch), id: current.id } as AgentRecord;
    this.agents[index] = next;
    this.storage.write(AGENTS_KEY, this.agents);
    return clone(next);
  }

  removeAgent(id: string): void {
    this.agents = this.agents.filter((a) => a.id !== id);
    this.storage.write(AGENTS_KEY, this.agents);
  }

  listPresets(): PresetRecord[] {
    return clone(this.presets);
  }

  createPreset(fields: NewPresetInput): PresetRecord {
    const { id: _ignored, ...rest } = fields as NewPresetInput & { id?: unknown };
    const preset = { id: this.makeId('preset'), ...clone(rest) } as PresetRecord;
    this.presets.push(preset);
    this.storage.write(PRESETS_KEY, this.presets);
    return clone(preset);
  }

  removePreset(id: string): void {
    this.presets = this.presets.filter((p) => p.id !== id);
    this.storage.write(PRESETS_KEY, this.presets);
  }

  // ---- Providers

  listProviders(): ProviderRecord[] {
    return this.providers.map((p) => {
      const copy = clone(p);
      copy.models = normalizeIdList(p.models);
      copy.configured_models = normalizeIdList(p.configured_models);
      if (!isWireApi(copy.wire_api)) delete copy.wire_api;
      copy.api_key = (typeof p.id === 'string' && this.providerSecrets.get(p.id)) || '';
      return copy;
    });
  }

  async listProvidersWhenReady(): Promise<ProviderRecord[]> {
    await this.ready;
    return this.listProviders();
  }

  updateProvider(input: Partial<ProviderRecord> & { id: string }): ProviderRecord {
    const record = normalizeProvider(input);
    record.key_entered = record.api_key !== '';
    const stored = { ...record, api_key: '' };
    const index = this.providers.findIndex((p) => p.id === record.id);
    if (index >= 0) this.providers[index] = stored;
    else this.providers.push(stored);
    this.touchedProviders.add(record.id);
    if (record.api_key !== '') this.providerSecrets.set(record.id, record.api_key);
    else this.providerSecrets.delete(record.id);
    const hadRemembered = this.persistedProviderSecrets.has(record.id);
    if (this.remembering() && record.api_key !== '') this.persistedProviderSecrets.set(record.id, record.api_key);
    else this.persistedProviderSecrets.delete(record.id);
    if (this.remembering() || hadRemembered) void this.saveProviderEntry();
    this.storage.write(PROVIDERS_KEY, this.providers);
    return clone(record);
  }

  removeProvider(id: string): void {
    const removed = this.providers.find((p) => p.id === id);
    this.providers = this.providers.filter((p) => p.id !== id);
    if (removed?.base_url) {
      void forgetProviderOrigin(
        removed.base_url,
        this.providers.map((p) => p.base_url),
      );
    }
    this.touchedProviders.add(id);
    this.providerSecrets.delete(id);
    if (this.persistedProviderSecrets.delete(id) || this.remembering()) void this.saveProviderEntry();
    this.storage.write(PROVIDERS_KEY, this.providers);
  }

  isProviderKeyPersistenceEnabled(): boolean {
    return this.remembering();
  }

  setProviderKeyPersistence(on: boolean): ProviderKeyStatus {
    this.settings = { ...this.settings, remember_provider_keys: on === true };
    this.storage.write(SETTINGS_KEY, this.settings);
    this.persistedProviderSecrets.clear();
    this.persistedSearchSecrets.clear();
    if (on === true) {
      for (const [id, key] of this.providerSecrets) this.persistedProviderSecrets.set(id, key);
      for (const [id, key] of this.searchSecrets) this.persistedSearchSecrets.set(id, key);
      void this.saveProviderEntry();
      void this.saveSearchEntry();
    } else {
      void this.providerEntry.remove();
      void this.searchEntry.remove();
    }
    // The Jina key and SearXNG URL follow the same switch.
    this.searchPersistenceChanged(on === true);
    return this.providerSecretStatus();
  }

  providerSecretStatus(): ProviderKeyStatus {
    return {
      backend: this.secrets.backend,
      enabled: this.remembering(),
      durable: this.durable(),
      known: this.providerSecrets.size,
      persisted: this.durable() ? this.persistedProviderSecrets.size : 0,
    };
  }

  consumeSecretPurgeNotice(): boolean {
    const purged = this.secretsPurged;
    this.secretsPurged = false;
    return purged;
  }

  // ---- Search keys

  getSearchKey(id: string = DEFAULT_SEARCH_ID): string {
    return trimmed(this.searchSecrets.get(id));
  }

  setSearchKey(value: string, id: string = DEFAULT_SEARCH_ID): SearchKeyStatus {
    const key = trimmed(value);
    this.touchedSearch.add(id);
    const hadRemembered = this.persistedSearchSecrets.has(id);
    if (key !== '') {
      this.searchSecrets.set(id, key);
      if (this.remembering()) this.persistedSearchSecrets.set(id, key);
      else this.persistedSearchSecrets.delete(id);
    } else {
      this.searchSecrets.delete(id);
      this.persistedSearchSecrets.delete(id);
    }
    if (this.remembering() || hadRemembered) void this.saveSearchEntry();
    return this.searchKeyStatus(id);
  }

  searchKeyStatus(id: string = DEFAULT_SEARCH_ID): SearchKeyStatus {
    return {
      present: this.getSearchKey(id) !== '',
      persisted: this.durable() && trimmed(this.persistedSearchSecrets.get(id)) !== '',
      durable: this.durable(),
      backend: this.secrets.backend,
    };
  }

  // ---- Search configuration

  searchConfigStatus(): SearchConfigStatus {
    this.loadSearchChoice();
    const provider = this.effectiveSearchProvider();
    const brave = this.searchKeyStatus(DEFAULT_SEARCH_ID);
    let present = false;
    let persisted = false;
    if (provider === 'jina') {
      present = this.jinaKey !== '';
      persisted = this.durable() && this.rememberedJina !== '';
    } else if (provider === 'searxng') {
      present = this.searxngUrl !== '';
      persisted = this.durable() && this.rememberedSearxng !== '';
    } else if (provider === 'brave') {
      present = brave.present;
      persisted = brave.persisted;
    }
    return {
      provider,
      present,
      persisted,
      durable: this.durable(),
      backend: this.secrets.backend,
      searxngUrl: this.searxngUrl,
      jinaPresent: this.jinaKey !== '',
      searxngPresent: this.searxngUrl !== '',
      bravePresent: brave.present,
    };
  }

  saveSearchConfig(draft: SearchConfigDraft): SearchConfigStatus {
    this.loadSearchChoice();
    if (typeof draft.provider === 'string' && SEARCH_PROVIDERS.includes(draft.provider)) {
      this.searchChoice = draft.provider;
      this.storage.write(SEARCH_PROVIDER_KEY, draft.provider);
    }
    let overridesChanged = false;
    if (typeof draft.jinaKey === 'string') {
      this.jinaKey = draft.jinaKey.trim();
      this.rememberedJina = this.remembering() && this.jinaKey !== '' ? this.jinaKey : '';
      this.touchedOverrides.add('jinaKey');
      overridesChanged = true;
    }
    if (typeof draft.searxngUrl === 'string') {
      this.searxngUrl = draft.searxngUrl.trim();
      this.rememberedSearxng = this.remembering() && this.searxngUrl !== '' ? this.searxngUrl : '';
      this.touchedOverrides.add('searxngUrl');
      overridesChanged = true;
    }
    if (overridesChanged) void this.saveOverridesEntry();
    if (typeof draft.braveKey === 'string') this.setSearchKey(draft.braveKey, DEFAULT_SEARCH_ID);
    return this.searchConfigStatus();
  }

  searchPersistenceChanged(on: boolean): SearchConfigStatus {
    this.loadSearchChoice();
    this.rememberedJina = on ? this.jinaKey : '';
    this.rememberedSearxng = on ? this.searxngUrl : '';
    this.touchedOverrides.add('jinaKey');
    this.touchedOverrides.add('searxngUrl');
    void this.saveOverridesEntry();
    return this.searchConfigStatus();
  }

  currentSearchValues(): SearchConfigValues {
    this.loadSearchChoice();
    return {
      provider: this.effectiveSearchProvider(),
      jinaKey: this.jinaKey,
      searxngUrl: this.searxngUrl,
      braveKey: this.getSearchKey(DEFAULT_SEARCH_ID),
    };
  }

  // ---- Virtual files

  getFiles(scope: FileScope): Record<string, string> {
    this.claimLegacyFiles(scope);
    return { ...(this.files[scope.workspaceId]?.[scope.sessionId] ?? {}) };
  }

  readFile(scope: FileScope, path: string): string | null {
    this.claimLegacyFiles(scope);
    return this.files[scope.workspaceId]?.[scope.sessionId]?.[path] ?? null;
  }

  writeFile(scope: FileScope, path: string, content: string): void {
    const sessions = (this.files[scope.workspaceId] ??= {});
    const files = (sessions[scope.sessionId] ??= {});
    files[path] = content;
    this.writeFiles();
  }

  deleteFile(scope: FileScope, path: string): void {
    const sessions = this.files[scope.workspaceId];
    const files = sessions?.[scope.sessionId];
    if (!sessions || !files || !Object.prototype.hasOwnProperty.call(files, path)) return;
    delete files[path];
    if (Object.keys(files).length === 0) delete sessions[scope.sessionId];
    if (Object.keys(sessions).length === 0) delete this.files[scope.workspaceId];
    this.writeFiles();
  }

  removeWorkspaceFiles(workspaceId: string): void {
    if (!Object.prototype.hasOwnProperty.call(this.files, workspaceId)) return;
    delete this.files[workspaceId];
    this.writeFiles();
  }

  // ---- Last location

  getLastLocation(): LastLocation | null {
    return this.lastLocation ? { ...this.lastLocation } : null;
  }

  setLastLocation(location: LastLocation | null): void {
    this.lastLocation = lastLocationOf(location);
    if (this.lastLocation) this.storage.write(LAST_LOCATION_KEY, this.lastLocation);
    else this.storage.remove(LAST_LOCATION_KEY);
  }

  // ---- Readiness

  secretsReady(): Promise<void> {
    return this.ready;
  }

  onSecretsLoaded(listener: () => void): () => void {
    if (this.loaded) {
      queueMicrotask(listener);
      return () => undefined;
    }
    this.loadedListeners.add(listener);
    return () => {
      this.loadedListeners.delete(listener);
    };
  }

  // ---- Inside

  private remembering(): boolean {
    return this.settings.remember_provider_keys === true;
  }

  private durable(): boolean {
    return this.secrets.reachable && this.health.durable;
  }

  private saveProviderEntry(): Promise<boolean> {
    return this.providerEntry.save(() => Object.fromEntries(this.persistedProviderSecrets));
  }

  private saveSearchEntry(): Promise<boolean> {
    return this.searchEntry.save(() => Object.fromEntries(this.persistedSearchSecrets));
  }

  private saveOverridesEntry(): Promise<boolean> {
    return this.overridesEntry.save(() => {
      const map: TextMap = {};
      if (this.rememberedJina !== '') map.jinaKey = this.rememberedJina;
      if (this.rememberedSearxng !== '') map.searxngUrl = this.rememberedSearxng;
      return map;
    });
  }

  private effectiveSearchProvider(): SearchProviderId {
    return this.searchChoice ?? (this.getSearchKey(DEFAULT_SEARCH_ID) !== '' ? 'brave' : 'native');
  }

  private loadSearchChoice(): void {
    if (this.searchLoaded) return;
    this.searchLoaded = true;
    const stored = this.storage.read<unknown>(SEARCH_PROVIDER_KEY, null);
    this.searchChoice =
      typeof stored === 'string' && SEARCH_PROVIDERS.includes(stored) ? (stored as SearchProviderId) : null;
  }

  /** Reads and removes an older plain local-storage copy of a remembered map. */
  private takeLegacy(key: string): { map: TextMap; present: boolean } {
    const read = this.storage.readWithStatus<unknown>(key, null);
    return {
      map: read.status === 'present' ? textMapOf(read.value) : {},
      present: read.status === 'present' || read.status === 'invalid',
    };
  }

  /**
   * Older copies leave local storage once they are safe: written to the secret store, or not to be
   * remembered at all, or with no secret store that could ever take them.
   */
  private dropLegacy(key: string, present: boolean, saved: boolean | null): void {
    if (!present) return;
    if (saved === null || saved || !this.durable()) this.storage.remove(key);
  }

  private async loadRemembered(purgedKeys: TextMap): Promise<void> {
    const legacyProviders = this.takeLegacy(PROVIDER_SECRETS_ENTRY);
    const legacySearch = this.takeLegacy(SEARCH_SECRETS_ENTRY);
    const legacyOverrides = this.takeLegacy(SEARCH_OVERRIDES_ENTRY);
    if (!this.remembering()) {
      // Not remembering: nothing may stay behind, neither in the keyring nor in plain storage.
      this.dropLegacy(PROVIDER_SECRETS_ENTRY, legacyProviders.present, null);
      this.dropLegacy(SEARCH_SECRETS_ENTRY, legacySearch.present, null);
      this.dropLegacy(SEARCH_OVERRIDES_ENTRY, legacyOverrides.present, null);
      if (this.secrets.reachable) {
        await Promise.all([this.providerEntry.remove(), this.searchEntry.remove(), this.overridesEntry.remove()]);
      }
      return;
    }
    const existing = new Set(this.providers.map((p) => p.id));
    const providers = this.providerEntry.load((stored) => {
      // Older copies and keys purged from the records go under what the keyring holds.
      let rewrite =
        Object.keys(legacyProviders.map).length > 0 || Object.keys(purgedKeys).some((id) => !(id in stored));
      for (const [id, key] of Object.entries({ ...legacyProviders.map, ...purgedKeys, ...stored })) {
        if (!existing.has(id)) {
          rewrite = true;
          continue;
        }
        if (this.touchedProviders.has(id)) continue;
        this.providerSecrets.set(id, key.trim());
        this.persistedProviderSecrets.set(id, key.trim());
      }
      return rewrite;
    });
    const search = this.searchEntry.load((stored) => {
      for (const [id, key] of Object.entries({ ...legacySearch.map, ...stored })) {
        if (this.touchedSearch.has(id)) continue;
        this.searchSecrets.set(id, key.trim());
        this.persistedSearchSecrets.set(id, key.trim());
      }
      return Object.keys(legacySearch.map).length > 0;
    });
    const overrides = this.overridesEntry.load((stored) => {
      const values: TextMap = { ...legacyOverrides.map, ...stored };
      if (!this.touchedOverrides.has('jinaKey') && values.jinaKey) {
        this.jinaKey = values.jinaKey.trim();
        this.rememberedJina = this.jinaKey;
      }
      if (!this.touchedOverrides.has('searxngUrl') && values.searxngUrl) {
        this.searxngUrl = values.searxngUrl.trim();
        this.rememberedSearxng = this.searxngUrl;
      }
      return Object.keys(legacyOverrides.map).length > 0;
    });
    const [saveProviders, saveSearch, saveOverrides] = await Promise.all([providers, search, overrides]);
    const [providersSaved, searchSaved, overridesSaved] = await Promise.all([
      saveProviders ? this.saveProviderEntry() : true,
      saveSearch ? this.saveSearchEntry() : true,
      saveOverrides ? this.saveOverridesEntry() : true,
    ]);
    this.dropLegacy(PROVIDER_SECRETS_ENTRY, legacyProviders.present, providersSaved);
    this.dropLegacy(SEARCH_SECRETS_ENTRY, legacySearch.present, searchSaved);
    this.dropLegacy(SEARCH_OVERRIDES_ENTRY, legacyOverrides.present, overridesSaved);
  }

  private loadFiles(): void {
    const read = this.storage.readWithStatus<unknown>(VIRTUAL_FILES_KEY, null);
    if (read.status === 'present') {
      // A malformed value starts empty and stays in storage until the first write replaces it.
      this.files = isFilesShape(read.value) ? read.value : {};
      return;
    }
    if (read.status !== 'missing') return;
    this.pendingFileMigration = legacyFilesToMigrate(this.storage.read<unknown>(LEGACY_FILES_KEY, null));
  }

  private claimLegacyFiles(scope: FileScope): void {
    const pending = this.pendingFileMigration;
    if (!pending) return;
    // Claimed once, by the first scope opened, even when the write fails: the older key then stays for the
    // next load instead of being merged again into every scope opened in this page.
    this.pendingFileMigration = null;
    const sessions = (this.files[scope.workspaceId] ??= {});
    sessions[scope.sessionId] = { ...pending, ...(sessions[scope.sessionId] ?? {}) };
    if (this.writeFiles()) this.storage.remove(LEGACY_FILES_KEY);
  }

  private writeFiles(): boolean {
    if (Object.keys(this.files).length === 0) {
      this.storage.remove(VIRTUAL_FILES_KEY);
      return true;
    }
    return this.storage.write(VIRTUAL_FILES_KEY, this.files);
  }
}

/** The configuration collections of one store instance; loading runs now, remembered keys follow. */
export function createConfigCollections(options: ConfigCollectionsOptions = {}): ConfigCollections {
  return new Collections(options);
}
