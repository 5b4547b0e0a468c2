// The daemon's extension services the settings panel uses: skills, MCP servers, the market inventory and
// local catalogue, install offers, and the local administrator's report and publishing calls.
import {
  errorMessage,
  filledTextOf,
  isFilledText,
  isFiniteNumber,
  isObject,
  readEach,
  textOf,
  textsOf,
} from '../values';
import { daemonUrl, withWorkspaceQuery } from './endpoints';
import {
  DAEMON_NOT_JSON_TEXT,
  DaemonRequestError,
  notProxiedHint,
  readDaemonAnswer,
  readJsonObject,
} from './interface';
import { daemonJson } from './settingsClients';
import { DaemonUnreachableError, daemonErrorText, daemonFetch, withDaemonToken } from './transport';

export type ExtensionKind = 'skill' | 'mcp' | 'plugin';
export const EXTENSION_KINDS: readonly ExtensionKind[] = ['skill', 'mcp', 'plugin'];
export const isExtensionKind = (v: unknown): v is ExtensionKind =>
  typeof v === 'string' && (EXTENSION_KINDS as readonly string[]).includes(v);

/** A path segment from outside: encoded so it can never change the route. */
const seg = (v: string): string => encodeURIComponent(v);

// ---- shapes -----------------------------------------------------------------------------------------

export type SkillSource = 'user' | 'project' | 'market' | 'builtin';
export interface SkillEntry {
  name: string;
  description: string;
  version: string | null;
  tags: string[];
  source: SkillSource;
  shadowedBy: string | null;
}
export interface SkillDocument {
  name: string;
  description: string;
  body: string;
  path: string;
}
export const skillKey = (s: Pick<SkillEntry, 'name' | 'source'>): string => `${s.name}:${s.source}`;

export interface McpServerConfig {
  server_name: string;
  id: string;
  transport: 'stdio' | 'http';
  command: string | null;
  args: string[];
  url: string | null;
  enabled: boolean;
}
export interface McpServerEntry {
  config: McpServerConfig;
  state: string;
  lastError: string;
}
export interface McpTool {
  name: string;
  description: string;
}

export interface CatalogItem {
  id: string;
  kind: ExtensionKind;
  name: string;
  display_name?: string;
  description?: string;
  version?: string;
  author?: string;
  tags: string[];
  sha256: string;
  size_bytes?: number;
  download_url: string;
  mcp?: unknown;
}

export interface InstalledExtension {
  id: string;
  kind: ExtensionKind;
  version: string;
  sha256: string;
  installed_at: string;
}

/** How an extension describes itself, in the market, an install from it and a publication. */
export interface ExtensionDescription {
  kind: ExtensionKind;
  name: string;
  display_name: string;
  description: string;
  version: string;
  author: string;
  tags: string[];
}

/** What a market entry and an install from it both say of the extension. */
export interface ExtensionItemBase extends ExtensionDescription {
  id: string;
  sha256: string;
  download_url: string;
}

/** How an MCP server from the market is started. */
export interface McpLaunchBase {
  transport: string;
  command?: string;
  args?: string[];
  url?: string;
}

export interface RemoteInstallItem extends ExtensionItemBase {
  size_bytes: number;
  mcp?: McpLaunchBase & { env: Record<string, string>; headers: Record<string, string> };
}

export interface OfferLaunch {
  transport: string;
  command: string | null;
  args: string[];
  url: string | null;
  env_keys: string[];
  header_keys: string[];
}
export type OfferReason = 'default_install' | 'launch_changed';
export interface MarketOffer {
  id: string;
  kind: ExtensionKind;
  reason: OfferReason;
  version: string;
  fromVersion: string | null;
  displayName: string;
  description: string;
  changelog: string;
  launch: OfferLaunch | null;
}
export interface MarketOffers {
  offers: MarketOffer[];
  autoUpdate: boolean;
  lastCheckAt: string | null;
  lastError: string | null;
}
export interface OfferAnswer {
  accepted: boolean;
  serverName: string | null;
  envKeys: string[];
}

export type ReportKind = 'bug' | 'issue' | 'feature';
export type ReportStatus = 'new' | 'triage' | 'fixed' | 'closed';
export interface ReportEntry {
  id: string;
  kind: ReportKind;
  status: ReportStatus;
  title: string;
  description: string;
  app_version: string;
  os: string;
  created_at: string;
  admin_note: string;
}
export interface PublishItem extends ExtensionDescription {
  artifact_files: Record<string, string>;
  mcp?: { transport: 'stdio'; command: string; args: string[] } | { transport: 'http'; url: string };
}
export interface PublishResult {
  id: string;
  version: string;
  sha256: string;
}

// ---- normalisers ------------------------------------------------------------------------------------

const SKILL_SOURCES: readonly SkillSource[] = ['user', 'project', 'market', 'builtin'];

export function normalizeSkill(v: unknown): SkillEntry | null {
  if (!isObject(v) || !isFilledText(v['name'])) return null;
  const source = SKILL_SOURCES.find((s) => s === v['source']) ?? 'builtin';
  return {
    name: v['name'],
    description: textOf(v['description']),
    version: filledTextOf(v['version']),
    tags: textsOf(v['tags']),
    source,
    shadowedBy: filledTextOf(v['shadowedBy']),
  };
}

export function normalizeMcpServer(v: unknown): McpServerEntry | null {
  if (!isObject(v)) return null;
  const c = isObject(v['config']) ? v['config'] : v;
  const name = filledTextOf(c['server_name']) ?? filledTextOf(c['serverName']);
  if (!name) return null;
  return {
    config: {
      server_name: name,
      id: filledTextOf(c['id']) ?? name,
      transport: c['transport'] === 'http' ? 'http' : 'stdio',
      command: filledTextOf(c['command']),
      args: textsOf(c['args']),
      url: filledTextOf(c['url']),
      enabled: c['enabled'] !== false,
    },
    state: filledTextOf(v['state']) ?? 'stopped',
    lastError: textOf(v['lastError']),
  };
}

function normalizeTool(v: unknown): McpTool | null {
  return isObject(v) && isFilledText(v['name']) ? { name: v['name'], description: textOf(v['description']) } : null;
}

/** Installed entries; the inventory drops unknown kinds, the local catalogue keeps them as skills. */
export function normalizeInstalled(v: unknown, anyKind = false): InstalledExtension | null {
  if (!isObject(v) || !isFilledText(v['id'])) return null;
  const kind = isExtensionKind(v['kind']) ? v['kind'] : anyKind ? 'skill' : null;
  if (!kind) return null;
  return {
    id: v['id'],
    kind,
    version: textOf(v['version']),
    sha256: textOf(v['sha256']),
    installed_at: textOf(v['installed_at']),
  };
}

export function normalizeCatalogItem(v: unknown): CatalogItem | null {
  if (!isObject(v) || !isFilledText(v['id']) || !isExtensionKind(v['kind'])) return null;
  const item: CatalogItem = {
    id: v['id'],
    kind: v['kind'],
    name: filledTextOf(v['name']) ?? v['id'],
    tags: textsOf(v['tags']),
    sha256: textOf(v['sha256']),
    download_url: textOf(v['download_url']),
  };
  for (const key of ['display_name', 'description', 'version', 'author'] as const) {
    if (typeof v[key] === 'string') item[key] = v[key];
  }
  if (isFiniteNumber(v['size_bytes'])) item.size_bytes = v['size_bytes'];
  if (v['mcp'] !== undefined) item.mcp = v['mcp'];
  return item;
}

function normalizeLaunch(v: unknown): OfferLaunch | null {
  if (!isObject(v)) return null;
  return {
    transport: textOf(v['transport']),
    command: filledTextOf(v['command']),
    args: textsOf(v['args']),
    url: filledTextOf(v['url']),
    env_keys: textsOf(v['env_keys']),
    header_keys: textsOf(v['header_keys']),
  };
}

export function normalizeOffer(v: unknown): MarketOffer | null {
  if (!isObject(v) || !isFilledText(v['id']) || !isExtensionKind(v['kind'])) return null;
  const reason = v['reason'];
  if (reason !== 'default_install' && reason !== 'launch_changed') return null;
  return {
    id: v['id'],
    kind: v['kind'],
    reason,
    version: textOf(v['version']),
    fromVersion: filledTextOf(v['fromVersion']),
    displayName: filledTextOf(v['displayName']) ?? v['id'],
    description: textOf(v['description']),
    changelog: textOf(v['changelog']),
    launch: normalizeLaunch(v['launch']),
  };
}

const REPORT_KINDS: readonly ReportKind[] = ['bug', 'issue', 'feature'];
const REPORT_STATUSES: readonly ReportStatus[] = ['new', 'triage', 'fixed', 'closed'];

export function normalizeReport(v: unknown): ReportEntry | null {
  if (!isObject(v) || !isFilledText(v['id'])) return null;
  return {
    id: v['id'],
    kind: REPORT_KINDS.find((k) => k === v['kind']) ?? 'issue',
    status: REPORT_STATUSES.find((s) => s === v['status']) ?? 'new',
    title: filledTextOf(v['title']) ?? '(без заголовка)',
    description: textOf(v['description']),
    app_version: textOf(v['app_version']),
    os: textOf(v['os']),
    created_at: textOf(v['created_at']),
    admin_note: textOf(v['admin_note']),
  };
}

// ---- the reading rules ------------------------------------------------------------------------------

interface CallInit {
  method?: 'GET' | 'POST' | 'DELETE';
  body?: unknown;
  signal?: AbortSignal | undefined;
  headers?: Record<string, string>;
}

function send(path: string, init: CallInit): Promise<Response> {
  const method = init.method ?? 'GET';
  const hasBody = init.body !== undefined;
  const base: Record<string, string> = {
    Accept: 'application/json',
    ...(hasBody ? { 'Content-Type': 'application/json' } : {}),
    ...init.headers,
  };
  return daemonFetch(path, {
    method,
    headers: withDaemonToken(base),
    ...(hasBody ? { body: JSON.stringify(init.body) } : {}),
    ...(init.signal ? { signal: init.signal } : {}),
  });
}

/** Skills, MCP servers and the inventory: one JSON object or a clear refusal, no retry. */
async function daemonObject(path: string, init: CallInit = {}): Promise<Record<string, unknown>> {
  return readDaemonAnswer(await send(path, init), daemonUrl(path));
}

export const MARKET_NOT_JSON_TEXT = 'Маркет ответил не JSON';

/** Local catalogue reads: the daemon's own `error` text, `isError` not consulted. */
async function localCatalogRead(path: string, signal?: AbortSignal): Promise<Record<string, unknown>> {
  const response = await send(path, { signal });
  const body = await readJsonObject(response);
  if (!body) {
    if (response.ok) throw new Error(MARKET_NOT_JSON_TEXT);
    throw new DaemonUnreachableError(daemonUrl(path));
  }
  if (!response.ok) {
    const error = filledTextOf(body['error']);
    throw new DaemonRequestError(
      error ?? `Маркет ответил ошибкой ${response.status}`,
      response.status,
      textOf(body['code']),
    );
  }
  return body;
}

/** Local catalogue install and uninstall: an answer that is not an object reads as an empty one. */
async function localCatalogChange(path: string, id: string): Promise<Record<string, unknown>> {
  const response = await send(path, { method: 'POST', body: { id } });
  const body = await readJsonObject(response);
  if (body?.['isError'] === true || !response.ok)
    throw new DaemonRequestError(daemonErrorText(response.status, body), response.status, textOf(body?.['code']));
  return body ?? {};
}

/** Reports and the administrator's calls: the route hint when a development server answered instead. */
async function adminObject(path: string, route: string, init: CallInit): Promise<Record<string, unknown>> {
  return readDaemonAnswer(await send(path, init), daemonUrl(path), { htmlHint: notProxiedHint(route) });
}

const adminHeader = (key: string): Record<string, string> => (key !== '' ? { 'X-Admin-Key': key } : {});

// ---- skills -----------------------------------------------------------------------------------------

// The registry is the project's when a workspace is named, else the daemon's own workspace's.
export async function listSkills(signal?: AbortSignal, workspace?: string | null): Promise<SkillEntry[]> {
  return readEach((await daemonObject(withWorkspaceQuery('/skills', workspace), { signal }))['skills'], normalizeSkill);
}

export async function readSkill(name: string, signal?: AbortSignal, workspace?: string | null): Promise<SkillDocument> {
  const body = await daemonObject(withWorkspaceQuery(`/skills/${seg(name)}`, workspace), { signal });
  return {
    name: textOf(body['name']) || name,
    description: textOf(body['description']),
    body: textOf(body['body']),
    path: textOf(body['path']),
  };
}

export async function reloadSkills(workspace?: string | null): Promise<SkillEntry[]> {
  return readEach(
    (await daemonObject(withWorkspaceQuery('/skills/reload', workspace), { method: 'POST' }))['skills'],
    normalizeSkill,
  );
}

// ---- MCP servers ------------------------------------------------------------------------------------

export async function listMcpServers(signal?: AbortSignal): Promise<McpServerEntry[]> {
  return readEach((await daemonObject('/mcp/servers', { signal }))['servers'], normalizeMcpServer);
}

export interface NewMcpServer {
  id: string;
  server_name: string;
  transport: 'stdio' | 'http';
  enabled: boolean;
  command?: string;
  args?: string[];
  url?: string;
}

export async function addMcpServer(config: NewMcpServer): Promise<void> {
  await daemonObject('/mcp/servers', { method: 'POST', body: config });
}

export async function deleteMcpServer(id: string): Promise<void> {
  await daemonObject(`/mcp/servers/${seg(id)}`, { method: 'DELETE' });
}

export interface McpStartAnswer {
  state: string;
  lastError: string;
  tools: McpTool[];
}

export async function startMcpServer(name: string): Promise<McpStartAnswer> {
  const body = await daemonObject(`/mcp/${seg(name)}/start`, { method: 'POST' });
  return {
    state: textOf(body['state']),
    lastError: textOf(body['lastError']),
    tools: readEach(body['tools'], normalizeTool),
  };
}

export async function stopMcpServer(name: string): Promise<{ state: string }> {
  const body = await daemonObject(`/mcp/${seg(name)}/stop`, { method: 'POST' });
  return { state: textOf(body['state']) };
}

// ---- market: inventory and the local catalogue ------------------------------------------------------

export async function listInstalled(signal?: AbortSignal): Promise<InstalledExtension[]> {
  return readEach((await daemonObject('/market/installed', { signal }))['installed'], (v) => normalizeInstalled(v));
}

export async function installRemote(item: RemoteInstallItem, artifactBase64: string): Promise<void> {
  await daemonObject('/market/install-remote', { method: 'POST', body: { item, artifact_base64: artifactBase64 } });
}

export async function uninstallExtension(id: string): Promise<void> {
  await daemonObject('/market/uninstall', { method: 'POST', body: { id } });
}

export async function listLocalCatalog(signal?: AbortSignal): Promise<CatalogItem[]> {
  return readEach((await localCatalogRead('/market/catalog', signal))['items'], normalizeCatalogItem);
}

export async function listLocalInstalled(signal?: AbortSignal): Promise<InstalledExtension[]> {
  return readEach((await localCatalogRead('/market/installed', signal))['installed'], (v) =>
    normalizeInstalled(v, true),
  );
}

/** The entry the daemon installed, each field falling back to the catalogue item's. */
export async function installFromLocalCatalog(item: CatalogItem): Promise<InstalledExtension> {
  const body = await localCatalogChange('/market/install', item.id);
  const got = isObject(body['installed']) ? body['installed'] : {};
  return {
    id: filledTextOf(got['id']) ?? item.id,
    kind: isExtensionKind(got['kind']) ? got['kind'] : item.kind,
    version: filledTextOf(got['version']) ?? item.version ?? '',
    sha256: filledTextOf(got['sha256']) ?? item.sha256,
    installed_at: textOf(got['installed_at']),
  };
}

export async function uninstallFromLocalCatalog(id: string): Promise<void> {
  await localCatalogChange('/market/uninstall', id);
}

/** The first server whose id is the item's id, else whose name is the item's id, else the item's name. */
export function findInstalledServer(
  item: { id: string; name?: string | undefined },
  servers: readonly McpServerEntry[],
): McpServerEntry | null {
  return (
    servers.find((s) => s.config.id === item.id) ??
    servers.find((s) => s.config.server_name === item.id) ??
    (item.name ? servers.find((s) => s.config.server_name === item.name) : undefined) ??
    null
  );
}

const STATE_WORDS: Record<string, string> = {
  ready: 'подключён',
  failed: 'ошибка',
  stopped: 'остановлен',
  configured: 'настроен',
  starting: 'запуск',
  initialized: 'инициализация',
};

/** A server state in install and inventory outcomes. */
export function serverStateWord(state: string): string {
  return STATE_WORDS[state] ?? (state === '' ? 'состояние неизвестно' : state);
}

// ---- install offers ---------------------------------------------------------------------------------

export async function listMarketOffers(signal?: AbortSignal): Promise<MarketOffers> {
  const body = await daemonJson('/market/offers', signal ? { signal } : {});
  return {
    offers: readEach(body['offers'], normalizeOffer),
    autoUpdate: body['autoUpdate'] !== false,
    lastCheckAt: filledTextOf(body['lastCheckAt']),
    lastError: filledTextOf(body['lastError']),
  };
}

export async function answerMarketOffer(id: string, accept: boolean): Promise<OfferAnswer> {
  const body = await daemonJson(`/market/offers/${seg(id)}`, { method: 'POST', body: { accept } });
  return {
    accepted: body['accepted'] === true,
    serverName: filledTextOf(body['serverName']),
    envKeys: textsOf(body['envKeys']),
  };
}

/** Starts the server an accepted offer registered; the result is the outcome text. */
export async function startOfferedServer(server: string): Promise<string> {
  const path = `/mcp/${seg(server)}/start`;
  const response = await daemonFetch(path, {
    method: 'POST',
    headers: withDaemonToken({ Accept: 'application/json' }),
  });
  const body = await readJsonObject(response);
  if (!response.ok || !body || body['isError'] === true)
    throw new DaemonRequestError(daemonErrorText(response.status, body), response.status, textOf(body?.['code']));
  const state = textOf(body['state']);
  return startOutcomeText(state, textOf(body['lastError']), state || 'неизвестно');
}

/** The outcome of starting a freshly installed server; `shownState` is the state as the view words it. */
export function startOutcomeText(state: string, lastError: string, shownState: string): string {
  if (state === 'ready') return 'Установлено и подключено';
  if (state === 'failed')
    return lastError ? `Установлено, но подключить не удалось: ${lastError}` : 'Установлено, но подключить не удалось';
  return `Установлено, сервер подключается — состояние: ${shownState}`;
}

/** What a server runs: the URL for HTTP, else the command and its arguments. */
export function offerLaunchText(
  launch:
    | {
        transport: string;
        command?: string | null | undefined;
        args?: readonly string[] | undefined;
        url?: string | null | undefined;
      }
    | null
    | undefined,
): string {
  if (!launch) return '';
  if (launch.transport === 'http') return launch.url ?? '';
  return [launch.command ?? '', ...(launch.args ?? [])].filter((part) => part !== '').join(' ');
}

export function offerReasonText(offer: MarketOffer): string {
  if (offer.reason === 'launch_changed') {
    const from = offer.fromVersion ? ` (сейчас ${offer.fromVersion})` : '';
    return `Новая версия ${offer.version}${from} запускает другую команду — обновление ждёт вашего согласия.`;
  }
  return offer.kind === 'mcp'
    ? 'Рекомендуется всем пользователям. MCP-сервер ставится только с вашего согласия.'
    : 'Рекомендуется всем пользователям. Плагин ставится только с вашего согласия.';
}

/** The names of values an MCP server needs from the user: env and header keys, trimmed, no blanks, once each. */
export function neededKeys(
  launch: { env_keys?: readonly string[] | undefined; header_keys?: readonly string[] | undefined } | null | undefined,
): string[] {
  if (!launch) return [];
  const keys = [...(launch.env_keys ?? []), ...(launch.header_keys ?? [])].map((k) => k.trim()).filter((k) => k !== '');
  return [...new Set(keys)];
}

export const neededKeysNote = (keys: readonly string[]): string =>
  `Этому MCP нужны свои значения: ${keys.join(', ')} — задайте их в разделе MCP-серверы`;

// ---- the MCP form -----------------------------------------------------------------------------------

const SERVER_NAME = /^[a-z0-9_-]+$/;
const HTTPS_URL = /^https:\/\/[^/\s]/;
const LOCAL_HTTP_URL = /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?(\/|$)/;

export function validateMcpServerForm(name: string, transport: 'stdio' | 'http', command: string, url: string): string {
  const trimmed = name.trim();
  if (trimmed === '') return 'Укажите имя сервера';
  if (!SERVER_NAME.test(trimmed)) return 'Имя сервера: только a-z, 0-9, «_» и «-»';
  if (transport === 'stdio' && command.trim() === '') return 'Для stdio нужна команда запуска';
  if (transport === 'http') {
    const u = url.trim();
    if (u === '') return 'Для HTTP нужен URL';
    if (!HTTPS_URL.test(u) && !LOCAL_HTTP_URL.test(u)) return 'URL: https://… либо http://localhost (локальный сервер)';
  }
  return '';
}

/** The configuration a valid form sends. */
export function mcpServerConfigFromForm(form: {
  name: string;
  transport: 'stdio' | 'http';
  command: string;
  args: string;
  url: string;
  enabled: boolean;
}): NewMcpServer {
  const name = form.name.trim();
  const base = { id: `mcp-${name}`, server_name: name, transport: form.transport, enabled: form.enabled };
  return form.transport === 'stdio'
    ? { ...base, command: form.command.trim(), args: form.args.split(/\s+/).filter((a) => a !== '') }
    : { ...base, url: form.url.trim() };
}

// ---- reports and publishing (local administrator) ---------------------------------------------------

export type ReportFilter = ReportStatus | 'all';

export async function listReports(filter: ReportFilter, key: string, signal?: AbortSignal): Promise<ReportEntry[]> {
  const path = filter === 'all' ? '/reports' : `/reports?status=${seg(filter)}`;
  return readEach(
    (await adminObject(path, '/reports', { signal, headers: adminHeader(key) }))['reports'],
    normalizeReport,
  );
}

export async function setReportStatus(id: string, status: Exclude<ReportStatus, 'new'>, key: string): Promise<void> {
  await adminObject(`/reports/${seg(id)}/status`, '/reports', {
    method: 'POST',
    body: { status },
    headers: adminHeader(key),
  });
}

export async function publishToLocalCatalog(item: PublishItem, key: string): Promise<PublishResult> {
  const body = await adminObject('/admin/publish', '/admin', { method: 'POST', body: item, headers: adminHeader(key) });
  const got = isObject(body['item']) ? body['item'] : {};
  return { id: textOf(got['id']), version: textOf(got['version']), sha256: textOf(got['sha256']) };
}

/** The artifact field of the publisher: a JSON object from file name to file text. */
export function parseArtifactFiles(input: string): { files: Record<string, string> } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(input);
  } catch (error) {
    return {
      error: `Артефакт: некорректный JSON — ${errorMessage(error) || 'ошибка разбора'}`,
    };
  }
  if (!isObject(value)) return { error: `Артефакт: нужен JSON-объект вида ${JSON.stringify({ 'SKILL.md': '…' })}` };
  const files: Record<string, string> = {};
  for (const [name, content] of Object.entries(value)) {
    if (typeof content !== 'string') return { error: `Артефакт: содержимое «${name}» должно быть строкой` };
    files[name] = content;
  }
  if (Object.keys(files).length === 0) return { error: 'Артефакт: нужен хотя бы один файл' };
  return { files };
}

export { DAEMON_NOT_JSON_TEXT };
