// Web search, documentation search and page fetches: the provider the owner chose, the headers that carry
// its values to the daemon's tool service, and the argument checks done before anything is sent.
import { isLoopbackHost, isPrivateNetworkUrl } from '../../daemon/endpoints';
import { getSessionDataStore } from '../../sessions/dataStore';
import type { SearchConfigDraft, SearchConfigStatus, SearchConfigValues } from '../../shell/services/settings/types';
import { callToolEndpoint } from './endpoint';
import { invalidArgument, policyDenied, type ToolResult } from './types';
import { trimmedTextOf } from '../../values';

export const MAX_SEARCH_QUERY_CHARS = 400;
export const MAX_SEARCH_COUNT = 20;
export const MAX_DOCS_LIMIT = 12;
export const MAX_DOCS_LIB_CHARS = 64;

/** The part of the page's data store that keeps the search choice and its values. */
export interface SearchSettingsStore {
  currentSearchValues(): SearchConfigValues;
  saveSearchConfig(draft: SearchConfigDraft): SearchConfigStatus;
  searchPersistenceChanged(on: boolean): SearchConfigStatus;
  searchConfigStatus(): SearchConfigStatus;
}

const pageSearchStore = (): SearchSettingsStore => getSessionDataStore().config;

export function searchSettings(store: SearchSettingsStore = pageSearchStore()): SearchConfigValues {
  const values = store.currentSearchValues();
  return {
    provider: values.provider,
    jinaKey: values.jinaKey.trim(),
    searxngUrl: values.searxngUrl.trim(),
    braveKey: values.braveKey.trim(),
  };
}

export function searchHeaders(settings: SearchConfigValues): Record<string, string> {
  if (settings.provider === 'jina' && settings.jinaKey !== '') return { 'x-quor-jina-key': settings.jinaKey };
  if (settings.provider === 'searxng' && settings.searxngUrl !== '')
    return { 'x-quor-searxng-url': settings.searxngUrl };
  if (settings.provider === 'brave' && settings.braveKey !== '') return { 'x-quor-brave-key': settings.braveKey };
  return {};
}

export function updateSearchSettings(
  draft: SearchConfigDraft,
  store: SearchSettingsStore = pageSearchStore(),
): SearchConfigStatus {
  return store.saveSearchConfig(draft);
}

export function setSearchRemembering(on: boolean, store: SearchSettingsStore = pageSearchStore()): SearchConfigStatus {
  return store.searchPersistenceChanged(on === true);
}

export function searchStatus(store: SearchSettingsStore = pageSearchStore()): SearchConfigStatus {
  return store.searchConfigStatus();
}

export interface WebToolContext {
  accessMode: string;
  workspace?: string | null;
  sessionId?: string | null;
  signal?: AbortSignal | null;
  store?: SearchSettingsStore;
}

type Args = Record<string, unknown>;

function queryCheck(tool: string, value: unknown): { ok: true; query: string } | { ok: false; result: ToolResult } {
  const query = trimmedTextOf(value);
  if (query === '')
    return {
      ok: false,
      result: invalidArgument(`${tool}: укажите непустой query — поиск не выполнен, запрос никуда не отправлен.`),
    };
  if (query.length > MAX_SEARCH_QUERY_CHARS) {
    return {
      ok: false,
      result: invalidArgument(`${tool}: query длиннее 400 символов (${query.length}) — поиск не выполнен.`),
    };
  }
  return { ok: true, query };
}

const present = (value: unknown) => value !== undefined && value !== null;
const integerIn = (value: unknown, min: number, max: number) =>
  typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;

export async function webSearchTool(args: Args, context: WebToolContext): Promise<ToolResult> {
  const checked = queryCheck('web_search', args.query);
  if (!checked.ok) return checked.result;
  if (present(args.count) && !integerIn(args.count, 1, MAX_SEARCH_COUNT)) {
    return invalidArgument('web_search: count должен быть целым числом от 1 до 20 — поиск не выполнен.');
  }
  const body: Args = { query: checked.query };
  if (present(args.count)) body.count = args.count;
  body.accessMode = context.accessMode;
  const headers = { 'Content-Type': 'application/json', ...searchHeaders(searchSettings(context.store)) };
  const result = await callToolEndpoint(
    'web_search',
    { method: 'POST', headers, body },
    context.workspace,
    context.sessionId,
    undefined,
    context.signal,
  );
  // The daemon cannot know where the window keeps the choice of search provider; the page can.
  if (result.code === 'SEARCH_PROVIDER_REQUIRED') {
    return { ...result, content: `${result.content} Поисковый сервис выбирается в ${SEARCH_PROVIDER_SETTING}.` };
  }
  return result;
}

/** Where the window keeps the search provider. */
export const SEARCH_PROVIDER_SETTING = 'Настройки → Провайдеры → Веб-поиск';

const LIB_CHARS = /^[A-Za-z0-9._/@-]+$/;

export async function docsSearchTool(args: Args, context: WebToolContext): Promise<ToolResult> {
  const checked = queryCheck('docs_search', args.query);
  if (!checked.ok) return checked.result;
  const body: Args = { query: checked.query };
  if (present(args.lib)) {
    if (typeof args.lib !== 'string')
      return invalidArgument('docs_search: lib должен быть строкой длиной 1..64 символов — поиск не выполнен.');
    const lib = args.lib.trim();
    if (lib === '' || lib.length > MAX_DOCS_LIB_CHARS || !LIB_CHARS.test(lib)) {
      return invalidArgument(
        'docs_search: lib должен содержать 1..64 допустимых символов (a-z, 0-9, ., _, /, @, -) — поиск не выполнен.',
      );
    }
    body.lib = lib.toLowerCase();
  }
  if (present(args.limit)) {
    if (!integerIn(args.limit, 1, MAX_DOCS_LIMIT))
      return invalidArgument('docs_search: limit должен быть целым числом от 1 до 12 — поиск не выполнен.');
    body.limit = args.limit;
  }
  if (present(args.expand_dag)) {
    if (typeof args.expand_dag !== 'boolean') {
      return invalidArgument('docs_search: expand_dag должен быть булевым значением (true/false) — поиск не выполнен.');
    }
    body.expand_dag = args.expand_dag;
  }
  body.accessMode = context.accessMode;
  return callToolEndpoint(
    'docs_search',
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body },
    context.workspace,
    context.sessionId,
    undefined,
    context.signal,
  );
}

function isBlockedIpv6(host: string): boolean {
  const bare = host.replace(/^\[|\]$/g, '').toLowerCase();
  if (!bare.includes(':')) return false;
  if (bare === '::' || bare === '::1') return true;
  // Unique-local fc00::/7, link-local fe80::/10, and IPv4-mapped addresses of any kind.
  return /^f[cd]/.test(bare) || /^fe[89ab]/.test(bare) || bare.startsWith('::ffff:');
}

/** Why a page address may not be fetched, or null: only http(s) to public hosts goes to the daemon. */
export function webFetchRefusal(value: unknown): ToolResult | null {
  const text = trimmedTextOf(value);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return invalidArgument('web_fetch: url должен быть абсолютным адресом http(s) — ничего не отправлено.');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return invalidArgument('web_fetch: принимаются только адреса http(s) — ничего не отправлено.');
  }
  // "localhost." is localhost: the checks read the name without its trailing dots.
  const host = url.hostname.replace(/\.+$/, '');
  const local =
    host === '' ||
    isLoopbackHost(host) ||
    isPrivateNetworkUrl(`${url.protocol}//${host.includes(':') ? `[${host.replace(/^\[|\]$/g, '')}]` : host}/`) ||
    isBlockedIpv6(host) ||
    host.endsWith('.local') ||
    host.endsWith('.internal') ||
    (!host.includes('.') && !host.includes(':'));
  if (local) {
    return policyDenied(
      `web_fetch: адрес ${host} относится к локальной или частной сети — такие страницы не загружаются. Ничего не отправлено.`,
    );
  }
  return null;
}

export async function webFetchTool(args: Args, context: WebToolContext): Promise<ToolResult> {
  const refusal = webFetchRefusal(args.url);
  if (refusal) return refusal;
  const jina = searchSettings(context.store).jinaKey;
  return callToolEndpoint(
    'web_fetch',
    {
      method: 'GET',
      query: { url: String(args.url).trim(), accessMode: context.accessMode },
      ...(jina ? { headers: { 'x-quor-jina-key': jina } } : {}),
    },
    context.workspace,
    context.sessionId,
    undefined,
    context.signal,
  );
}
