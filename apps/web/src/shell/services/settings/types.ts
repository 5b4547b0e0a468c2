// The configuration side of the page's one data store: settings, agents, presets, own model providers with
// their keys, the web-search configuration, virtual files and the last location. `SessionDataStore` composes
// a `ConfigCollections` (made by `createConfigCollections`) and forwards these methods; the state hub, the
// settings panel, the data archive and the agent runtime read them through it.

export type AccessModeSetting = 'read_only' | 'workspace_write' | 'full_access';
export type AgentPresetSetting = 'fast' | 'balanced' | 'max';
export type EnterBehavior = 'send' | 'newline';

/** The settings record under "quor.settings". Unknown members survive loading and saving. */
export interface SettingsRecord {
  access_mode: AccessModeSetting;
  agent_preset: AgentPresetSetting | string;
  /** Interface language; only "ru" exists today. */
  language: string;
  appearance: string;
  enter_behavior: EnterBehavior | string;
  priority: string;
  /** Empty means none. */
  default_model: string;
  /** Used by runs only when greater than 0. */
  max_output_tokens: number;
  confirm_even_in_full_access: boolean;
  auto_continue_after_background: boolean;
  remember_provider_keys: boolean;
  /** Absent means "teal". */
  accent_theme?: 'teal' | 'mono';
  /** Absent means "ide". */
  frame_style?: 'ide' | 'bento';
  /** Absent means on; off only when false. */
  haze_enabled?: boolean;
  [member: string]: unknown;
}

export type CapabilityDecision = 'allow' | 'ask' | 'deny';

/** The capability profile of an agent; the agents section edits it and runs act on it. */
export interface AgentProfileSettings {
  model?: string;
  mode?: 'primary' | 'subagent';
  accessCeiling?: AccessModeSetting;
  canDelegate?: boolean;
  permissions?: Record<string, CapabilityDecision>;
  budget?: { maxSteps?: number; maxTokens?: number; maxSeconds?: number; maxChildren?: number };
  context?: { skills?: string[]; readPaths?: string[]; includeRepoMap?: boolean };
  [member: string]: unknown;
}

/** A stored agent profile (list under "quor.agents"). */
export interface AgentRecord {
  id: string;
  name: string;
  description: string;
  system_prompt: string;
  /** Empty means: inherit the session's model. */
  model: string;
  /** Legacy list that can only narrow the profile; empty means all. */
  tools: string[];
  role?: string;
  profile?: AgentProfileSettings;
  invariants?: string;
  [member: string]: unknown;
}

export interface NewAgentInput {
  name: string;
  description: string;
  system_prompt: string;
  model?: string;
  tools?: string[];
}

/** A run preset (list under "quor.presets"). */
export interface PresetRecord {
  id: string;
  name: string;
  agent_id: string | null;
  model: string;
  priority: string;
  domain: string | null;
  [member: string]: unknown;
}

export type NewPresetInput = Omit<PresetRecord, 'id'>;

export type WireApi = 'auto' | 'chat_completions' | 'responses';

/** An own OpenAI-compatible endpoint (list under "quor.providers"; `api_key` is always empty at rest). */
export interface ProviderRecord {
  id: string;
  name: string;
  base_url: string;
  api_key: string;
  enabled: boolean;
  /** Model ids hidden from the catalog. */
  models: string[];
  /** The provider's catalog; empty means its /models is asked each time. */
  configured_models: string[];
  wire_api?: WireApi;
  /** The ids of `configured_models` that came from the provider's /models rather than typed in. */
  listed_models?: string[];
  /** A key was entered for it; with no key at hand now, the key was lost with the memory it lived in. */
  key_entered?: boolean;
  [member: string]: unknown;
}

/** `backend` names where remembered keys live: "desktop-keyring" inside the host, "memory" elsewhere. */
export type SecretBackendName = 'desktop-keyring' | 'memory';

export interface ProviderKeyStatus {
  backend: SecretBackendName;
  /** The `remember_provider_keys` setting. */
  enabled: boolean;
  /** Remembering is possible on this device (a reachable, unlocked keyring). */
  durable: boolean;
  /** Keys in memory. */
  known: number;
  /** Remembered keys. */
  persisted: number;
}

export interface SearchKeyStatus {
  present: boolean;
  persisted: boolean;
  durable: boolean;
  backend: SecretBackendName;
}

export type SearchProviderId = 'native' | 'jina' | 'searxng' | 'brave';

export interface SearchConfigStatus {
  /** The effective provider. */
  provider: SearchProviderId;
  present: boolean;
  persisted: boolean;
  durable: boolean;
  backend: SecretBackendName;
  searxngUrl: string;
  jinaPresent: boolean;
  searxngPresent: boolean;
  bravePresent: boolean;
}

export interface SearchConfigDraft {
  provider?: SearchProviderId;
  jinaKey?: string;
  searxngUrl?: string;
  braveKey?: string;
}

/** What the web tools send with each search or page fetch. */
export interface SearchConfigValues {
  provider: SearchProviderId;
  jinaKey: string;
  searxngUrl: string;
  braveKey: string;
}

/** Workspace id → session id → file path → content. */
export type VirtualFiles = Record<string, Record<string, Record<string, string>>>;

export interface FileScope {
  workspaceId: string;
  sessionId: string;
}

export interface LastLocation {
  workspaceId: string | null;
  sessionId: string | null;
}

export type StoredStatus = 'unavailable' | 'missing' | 'present' | 'invalid';

export interface StoredRead<T> {
  value: T;
  status: StoredStatus;
}

/** The JSON primitives over local storage that every collection uses (injected by `SessionDataStore`). */
export interface ConfigStorage {
  /** The parsed value, or the fallback when storage is missing or throws, the key is absent or empty, or not JSON. */
  read<T>(key: string, fallback: T): T;
  readWithStatus<T>(key: string, fallback: T): StoredRead<T>;
  /** false when serialising or storing fails; the change then stays in memory only. */
  write(key: string, value: unknown): boolean;
  remove(key: string): void;
}

/** Answer of a secret-store call as the collections see it. */
export type SecretResult<T> = { ok: true; value: T } | { ok: false; unavailable: boolean; message: string };

/** The device's secret store: one named text entry per call. */
export interface SecretBackend {
  readonly backend: SecretBackendName;
  /** false when there is no secret store at all (a plain browser); a keyring may still answer unavailable. */
  readonly reachable: boolean;
  read(name: string): Promise<SecretResult<string | null>>;
  write(name: string, value: string): Promise<SecretResult<null>>;
  delete(name: string): Promise<SecretResult<null>>;
}

export interface ConfigCollectionsOptions {
  storage?: ConfigStorage;
  secrets?: SecretBackend;
  /** The page's id maker (prefix "-" base-36 time "-" page counter); shared with workspaces and sessions. */
  newId?: (prefix: string) => string;
}

export interface ConfigCollections {
  // Settings
  getSettings(): SettingsRecord;
  /** Merges the patch (no validation); an empty `default_model` never replaces a stored one. */
  updateSettings(patch: Partial<SettingsRecord>): SettingsRecord;
  /** The one way to empty `default_model`. */
  clearDefaultModel(): SettingsRecord;

  // Agents and presets
  listAgents(): AgentRecord[];
  createAgent(input: NewAgentInput): AgentRecord;
  updateAgent(id: string, patch: Partial<AgentRecord>): AgentRecord | null;
  removeAgent(id: string): void;
  listPresets(): PresetRecord[];
  createPreset(fields: NewPresetInput): PresetRecord;
  removePreset(id: string): void;

  // Own providers and their keys
  listProviders(): ProviderRecord[];
  /**
   * `listProviders` once the remembered keys have been read from the secret store: the model catalog's
   * first load goes through this so remembered keys are never reported missing.
   */
  listProvidersWhenReady(): Promise<ProviderRecord[]>;
  updateProvider(provider: Partial<ProviderRecord> & { id: string }): ProviderRecord;
  removeProvider(id: string): void;
  isProviderKeyPersistenceEnabled(): boolean;
  setProviderKeyPersistence(on: boolean): ProviderKeyStatus;
  providerSecretStatus(): ProviderKeyStatus;
  consumeSecretPurgeNotice(): boolean;

  // Search keys (id defaults to "brave")
  getSearchKey(id?: string): string;
  setSearchKey(value: string, id?: string): SearchKeyStatus;
  searchKeyStatus(id?: string): SearchKeyStatus;

  // Search configuration
  searchConfigStatus(): SearchConfigStatus;
  saveSearchConfig(draft: SearchConfigDraft): SearchConfigStatus;
  searchPersistenceChanged(on: boolean): SearchConfigStatus;
  currentSearchValues(): SearchConfigValues;

  // Virtual files
  getFiles(scope: FileScope): Record<string, string>;
  readFile(scope: FileScope, path: string): string | null;
  writeFile(scope: FileScope, path: string, content: string): void;
  deleteFile(scope: FileScope, path: string): void;
  /** Drops every file of a workspace (removing a project). */
  removeWorkspaceFiles(workspaceId: string): void;

  // Last location (SessionDataStore flushes its pending transcript mirror before calling the setter)
  getLastLocation(): LastLocation | null;
  setLastLocation(location: LastLocation | null): void;

  /** Resolves when remembered keys (and older local-storage copies) have been read and moved. */
  secretsReady(): Promise<void>;
  /** Called after remembered keys arrived from the secret store; returns the unsubscribe function. */
  onSecretsLoaded(listener: () => void): () => void;
}
