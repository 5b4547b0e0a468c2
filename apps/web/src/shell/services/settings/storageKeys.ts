// Every local-storage key of the page with what it holds and which area owns it; the configuration
// collections' own keys and secret-store entry names are the constants below.

export const SETTINGS_KEY = 'quor.settings';
export const AGENTS_KEY = 'quor.agents';
export const PRESETS_KEY = 'quor.presets';
export const PROVIDERS_KEY = 'quor.providers';
export const SEARCH_PROVIDER_KEY = 'quor.search-provider';
export const VIRTUAL_FILES_KEY = 'quor.virtual-files.v2';
export const LEGACY_FILES_KEY = 'quor.files';
export const LAST_LOCATION_KEY = 'quor.last-location';
export const ACCESS_TOKEN_STORAGE_KEY = 'quor.token';
export const REFRESH_TOKEN_STORAGE_KEY = 'quor.refresh_token';

/** Secret-store entries; older versions kept the same names in plain local storage. */
export const PROVIDER_SECRETS_ENTRY = 'quor.provider-secrets';
export const SEARCH_SECRETS_ENTRY = 'quor.search-secrets';
export const SEARCH_OVERRIDES_ENTRY = 'quor.search-overrides';
/** The vendor account's token pair, kept in the secret store when one is there. */
export const ACCOUNT_TOKENS_ENTRY = 'quor.account-tokens';

export type StorageOwner =
  | 'settings'
  | 'projects'
  | 'sessions'
  | 'account'
  | 'layout'
  | 'start-up'
  | 'onboarding'
  | 'reports'
  | 'statistics'
  | 'model-picker'
  | 'agent-runtime'
  | 'daemon'
  | 'companion'
  | 'updates';

export interface StorageKeyEntry {
  key: string;
  content: string;
  owner: StorageOwner;
  /** Older data only: read once, moved or migrated, then removed. */
  legacy?: boolean;
}

export const LOCAL_STORAGE_KEYS: readonly StorageKeyEntry[] = Object.freeze([
  { key: SETTINGS_KEY, content: 'settings record', owner: 'settings' },
  { key: AGENTS_KEY, content: 'agent profile list', owner: 'settings' },
  { key: PRESETS_KEY, content: 'preset list', owner: 'settings' },
  { key: PROVIDERS_KEY, content: 'provider records without keys', owner: 'settings' },
  {
    key: PROVIDER_SECRETS_ENTRY,
    content: 'remembered provider keys, moved to the secret store',
    owner: 'settings',
    legacy: true,
  },
  {
    key: SEARCH_SECRETS_ENTRY,
    content: 'remembered search keys, moved to the secret store',
    owner: 'settings',
    legacy: true,
  },
  { key: SEARCH_PROVIDER_KEY, content: 'chosen web-search provider', owner: 'settings' },
  {
    key: SEARCH_OVERRIDES_ENTRY,
    content: 'remembered Jina key and SearXNG URL, moved to the secret store',
    owner: 'settings',
    legacy: true,
  },
  { key: VIRTUAL_FILES_KEY, content: 'virtual files', owner: 'settings' },
  { key: LEGACY_FILES_KEY, content: 'older flat virtual files, migrated once', owner: 'settings', legacy: true },
  { key: LAST_LOCATION_KEY, content: 'last workspace and session', owner: 'settings' },
  { key: 'quor.workspaces', content: 'workspace list', owner: 'projects' },
  { key: 'quor.sessions', content: 'session list', owner: 'sessions' },
  { key: 'quor.transcripts', content: 'cached transcripts', owner: 'sessions' },
  { key: ACCESS_TOKEN_STORAGE_KEY, content: 'vendor access token (only without a secret store)', owner: 'account' },
  { key: REFRESH_TOKEN_STORAGE_KEY, content: 'vendor refresh token (only without a secret store)', owner: 'account' },
  { key: 'quor.layout.v3', content: 'workspace layout', owner: 'layout' },
  { key: 'quor.layout.v2', content: 'older workspace layout', owner: 'layout', legacy: true },
  { key: 'quor.layout.v1', content: 'older workspace layout', owner: 'layout', legacy: true },
  { key: 'quor.render-profile', content: 'render profile override', owner: 'start-up' },
  { key: 'quorbench.entry-choice', content: 'guest choice', owner: 'start-up' },
  { key: 'quorbench.onboarding-complete', content: 'first-run tour done', owner: 'onboarding' },
  { key: 'quor.client_id', content: 'problem-report client id', owner: 'reports' },
  {
    key: 'quor.telemetry.link_account',
    content: '"on" while usage statistics are linked to the account (off by default)',
    owner: 'statistics',
  },
  { key: 'quor.admin_key', content: 'older daemon administrator key, removed', owner: 'settings', legacy: true },
  { key: 'quorbench:model-favorites:v1', content: 'favourite models', owner: 'model-picker' },
  { key: 'quor.wire_router.v1', content: 'protocol router state', owner: 'agent-runtime' },
  { key: 'quor.run.inflight', content: 'in-flight run record', owner: 'agent-runtime' },
  { key: 'quor.runs.active.v1', content: 'active runs', owner: 'agent-runtime' },
  { key: 'quor.runs.credential-source.v1', content: 'run credential sources', owner: 'agent-runtime' },
  { key: 'quor.project-approvals.v1', content: 'remembered project commands', owner: 'agent-runtime' },
  { key: 'quor.daemon_url', content: 'daemon URL override', owner: 'daemon' },
  { key: 'quor.tools_url', content: 'tool-service URL override', owner: 'daemon' },
  { key: 'quor.companion.pairing.v2', content: 'companion pairing', owner: 'companion' },
  { key: 'quor.companion.mobile.v2', content: 'phone companion state', owner: 'companion' },
  { key: 'quor.companion.relayOrigin', content: 'relay origin', owner: 'companion' },
  {
    key: 'quor.companion.relayKey',
    content: 'older relay key, moved to the secret store',
    owner: 'companion',
    legacy: true,
  },
  { key: 'quor.companion.relayKey.remember', content: 'remember the relay key', owner: 'companion' },
  { key: 'quorbench.update-dismissed-version', content: 'dismissed update notice', owner: 'updates' },
  { key: 'quorbench.restart-notice-dismissed-version', content: 'dismissed restart notice', owner: 'updates' },
]);
