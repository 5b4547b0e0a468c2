// Where each outside service lives, and the page's bootstrap of the local daemon: the same bundle runs in
// the desktop shell (the host knows the daemon), in a browser opened from the daemon, and in a dev server.
import { callHost, hostInvoke, isHostWebview } from '../shell/services/bridge';
import { readStorage } from '../shell/services/storage';
import { VENDOR_API_HOST } from '../shell/services/api/vendorHost';
import { setDaemonToken } from './token';
import { isNonBlankText, objectOf } from '../values';

export const VENDOR_MARKET_HOST = 'https://market.plenara.dev';
export const COMPANION_RELAY_HOST = 'https://relay.plenara.dev';
export const DAEMON_URL_KEY = 'quor.daemon_url';
export const TOOLS_URL_KEY = 'quor.tools_url';
export const DAEMON_BOOTSTRAP_PATH = '/daemon/bootstrap';
/** While no daemon is known, requests ask for it again at most this often. */
export const BOOTSTRAP_RETRY_MS = 3000;
/** The HTTP bootstrap must not hold a refresh forever when the page's daemon hangs. */
export const HTTP_BOOTSTRAP_TIMEOUT_MS = 20_000;

export type ServiceId = 'plenara-api' | 'tools' | 'daemon' | 'companion-relay' | 'admin' | 'update-manifest';
export type ServiceSource = 'override' | 'same-origin' | 'dev-default' | 'public-default' | 'missing';
export type ConfiguredFrom = 'runtime' | 'build-env';

interface ServiceEntry {
  id: ServiceId;
  label: string;
  envVar: string;
  /** '' is the page's own origin with the request path appended; null: never through the page's origin. */
  sameOriginPath: string | null;
  publicDefault: string | null;
  internal: boolean;
  /** null: no development default. */
  devDefault: string | null;
}

export const SERVICE_REGISTRY: readonly ServiceEntry[] = [
  {
    id: 'plenara-api',
    label: 'Сервис Plenara',
    envVar: 'VITE_QUOR_API_URL',
    sameOriginPath: '',
    publicDefault: VENDOR_API_HOST,
    internal: false,
    devDefault: null,
  },
  {
    id: 'tools',
    label: 'Сервис инструментов',
    envVar: 'VITE_QUOR_TOOLS_URL',
    sameOriginPath: '',
    publicDefault: null,
    internal: true,
    devDefault: '',
  },
  {
    id: 'daemon',
    label: 'Локальный демон',
    envVar: 'VITE_QUOR_DAEMON_URL',
    sameOriginPath: '',
    publicDefault: null,
    internal: true,
    devDefault: '',
  },
  {
    id: 'companion-relay',
    label: 'Релей Companion',
    envVar: 'VITE_QUOR_RELAY_URL',
    sameOriginPath: null,
    publicDefault: COMPANION_RELAY_HOST,
    internal: true,
    devDefault: null,
  },
  {
    id: 'admin',
    label: 'Админ-консоль',
    envVar: 'VITE_QUOR_ADMIN_URL',
    sameOriginPath: null,
    publicDefault: `${VENDOR_MARKET_HOST}/admin`,
    internal: false,
    devDefault: null,
  },
  {
    id: 'update-manifest',
    label: 'Манифест обновлений',
    envVar: 'VITE_QUOR_UPDATE_MANIFEST_URL',
    sameOriginPath: '/v1/app/latest',
    publicDefault: `${VENDOR_API_HOST}/v1/app/latest`,
    internal: false,
    devDefault: null,
  },
];

export interface RuntimeFacts {
  dev: boolean;
  inShell: boolean;
  /** The page's origin, or null when it has none. */
  origin: string | null;
}

export interface ServiceResolution {
  id: ServiceId;
  label: string;
  value: string | null;
  source: ServiceSource;
  productionSafe: boolean;
  internalAddress: boolean;
  envVar: string;
  internal: boolean;
  sameOriginPath: string | null;
}

export interface DaemonBootstrapResult {
  url: string | null;
  hasToken: boolean;
  source: 'host-env' | 'daemon-http' | 'unavailable';
}

function entryOf(id: ServiceId): ServiceEntry {
  const entry = SERVICE_REGISTRY.find((e) => e.id === id);
  if (!entry) throw new Error(`unknown service ${id}`);
  return entry;
}

/** Trimmed, trailing slashes removed; empty afterwards counts as absent. */
export function normalizeAddress(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim().replace(/\/+$/, '');
  return text === '' ? null : text;
}

function pageOrigin(): string | null {
  try {
    const origin = typeof location !== 'undefined' ? location.origin : '';
    return origin && origin !== 'null' ? origin : null;
  } catch {
    return null;
  }
}

/** Read at each use, so a bridge that appears later (or a test's environment) is seen. */
export function runtimeFacts(): RuntimeFacts {
  return { dev: import.meta.env.DEV === true, inShell: isHostWebview(), origin: pageOrigin() };
}

function buildPreset(envVar: string): string | null {
  const env = import.meta.env as Record<string, unknown>;
  return normalizeAddress(env[envVar]);
}

// Address classification ---------------------------------------------------------------------------------

function ipv4(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((n) => n <= 255) ? parts : null;
}

export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '::1' || h === '[::1]') return true;
  const parts = ipv4(h);
  return parts !== null && (parts[0] === 0 || parts[0] === 127);
}

export function isPrivateNetworkUrl(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (host.endsWith('.localhost') || isLoopbackHost(host)) return true;
  const parts = ipv4(host);
  if (!parts) return false;
  const [a = -1, b = -1] = parts;
  return (
    a === 10 ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 169 && b === 254) ||
    (a === 100 && b >= 64 && b <= 127)
  );
}

export function isLocalHostName(host: string): boolean {
  const h = host.toLowerCase();
  return isLoopbackHost(h) || h.endsWith('.localhost') || h.endsWith('.local');
}

/** True for an absolute http(s) address on this machine's loopback interface. */
export function isLoopbackUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && isLoopbackHost(parsed.hostname);
  } catch {
    return false;
  }
}

/** The desktop shell serves the page from its own scheme or from these reserved names. */
const SHELL_HOSTS = new Set(['quor.localhost', 'asset.localhost']);

function isShellOrigin(origin: string): boolean {
  try {
    const url = new URL(origin);
    return url.protocol === 'quor:' || SHELL_HOSTS.has(url.hostname.toLowerCase());
  } catch {
    return /^quor:/i.test(origin);
  }
}

function sameOriginAllowed(runtime: RuntimeFacts): boolean {
  if (runtime.dev) return true;
  const origin = runtime.origin;
  if (!origin || isShellOrigin(origin)) return false;
  return /^https?:\/\//i.test(origin);
}

// Resolution ---------------------------------------------------------------------------------------------

export interface ResolveServiceInput {
  id: ServiceId;
  configuredUrl?: string | null;
  configuredFrom?: ConfiguredFrom;
  runtime?: RuntimeFacts;
}

export function resolveService({
  id,
  configuredUrl,
  configuredFrom = 'runtime',
  runtime = runtimeFacts(),
}: ResolveServiceInput): ServiceResolution {
  const entry = entryOf(id);
  const result = (value: string | null, source: ServiceSource): ServiceResolution => ({
    id,
    label: entry.label,
    value,
    source,
    productionSafe: source !== 'dev-default' && source !== 'missing',
    internalAddress: value !== null && value !== '' && isPrivateNetworkUrl(value),
    envVar: entry.envVar,
    internal: entry.internal,
    sameOriginPath: source === 'same-origin' ? entry.sameOriginPath : null,
  });
  const configured = normalizeAddress(configuredUrl);
  if (configured !== null) {
    // A production bundle must not carry a private-network address baked in for a service on this machine.
    const ignored = entry.internal && isPrivateNetworkUrl(configured) && !runtime.dev && configuredFrom === 'build-env';
    if (!ignored) return result(configured, 'override');
  }
  if (entry.sameOriginPath !== null && sameOriginAllowed(runtime)) return result(entry.sameOriginPath, 'same-origin');
  if (runtime.dev && entry.devDefault !== null && entry.devDefault !== '')
    return result(entry.devDefault, 'dev-default');
  return entry.publicDefault !== null ? result(entry.publicDefault, 'public-default') : result(null, 'missing');
}

export type ServiceOverrides = Partial<Record<ServiceId, { url?: string | null; from?: ConfiguredFrom }>>;

export function listServiceResolutions(overrides: ServiceOverrides = {}): ServiceResolution[] {
  const runtime = runtimeFacts();
  return SERVICE_REGISTRY.map((entry) => {
    const override = overrides[entry.id];
    return override
      ? resolveService({
          id: entry.id,
          configuredUrl: override.url ?? null,
          configuredFrom: override.from ?? 'runtime',
          runtime,
        })
      : resolveService({
          id: entry.id,
          configuredUrl: buildPreset(entry.envVar),
          configuredFrom: 'build-env',
          runtime,
        });
  });
}

let runtimeDaemonUrl: string | null = null;

/**
 * A stored override is honoured only for a loopback address: the daemon receives the token, file and shell
 * tools, so a value planted in local storage must not send them to another machine.
 */
function storedLoopbackAddress(key: string): string | null {
  const value = normalizeAddress(readStorage(key));
  return value !== null && isLoopbackUrl(value) ? value : null;
}

type Configured = { url: string; from: ConfiguredFrom } | null;

function daemonConfigured(): Configured {
  if (runtimeDaemonUrl !== null) return { url: runtimeDaemonUrl, from: 'runtime' };
  const stored = storedLoopbackAddress(DAEMON_URL_KEY);
  if (stored !== null) return { url: stored, from: 'runtime' };
  const preset = buildPreset(entryOf('daemon').envVar);
  return preset !== null ? { url: preset, from: 'build-env' } : null;
}

function toolsConfigured(): Configured {
  const stored = storedLoopbackAddress(TOOLS_URL_KEY);
  if (stored !== null) return { url: stored, from: 'runtime' };
  const preset = buildPreset(entryOf('tools').envVar);
  return preset !== null ? { url: preset, from: 'build-env' } : daemonConfigured();
}

// Every daemon and tool request resolves its service: the answer is kept while what it is worked out from
// (the configured address and the page's facts, read each time) stays the same.
const lastResolved = new Map<ServiceId, { key: string; resolution: ServiceResolution }>();

function resolveFrom(id: ServiceId, configured: Configured): ServiceResolution {
  const runtime = runtimeFacts();
  const key = JSON.stringify([configured?.url, configured?.from, runtime.dev, runtime.inShell, runtime.origin]);
  const last = lastResolved.get(id);
  if (last?.key === key) return last.resolution;
  const resolution = Object.freeze(
    resolveService({
      id,
      configuredUrl: configured?.url ?? null,
      configuredFrom: configured?.from ?? 'runtime',
      runtime,
    }),
  );
  lastResolved.set(id, { key, resolution });
  return resolution;
}

export const resolveDaemonService = (): ServiceResolution => resolveFrom('daemon', daemonConfigured());
export const resolveToolsService = (): ServiceResolution => resolveFrom('tools', toolsConfigured());
export const daemonBaseUrl = (): string => resolveDaemonService().value ?? '';
export const toolsBaseUrl = (): string => resolveToolsService().value ?? '';

function joinPath(base: string, path: string): string {
  const rest = path.startsWith('/') ? path : `/${path}`;
  return base === '' ? rest : `${base}${rest}`;
}

/** The request path with the workspace after any query it already has; none without a workspace. */
export function withWorkspaceQuery(path: string, workspace: string | null | undefined): string {
  if (!workspace) return path;
  return `${path}${path.includes('?') ? '&' : '?'}workspace=${encodeURIComponent(workspace)}`;
}

/** `path` under a resolved service's address; under the page's own origin when it has none. */
export const serviceUrl = (service: ServiceResolution, path: string): string => joinPath(service.value ?? '', path);
export const daemonUrl = (path: string): string => serviceUrl(resolveDaemonService(), path);
export const toolsUrl = (path: string): string => serviceUrl(resolveToolsService(), path);

export function daemonAddressLabel(): string {
  const r = resolveDaemonService();
  if (r.value === null) return 'адрес не настроен';
  if (r.value !== '') return r.value;
  const origin = pageOrigin();
  return origin ? `${origin} (через dev-прокси)` : 'тот же origin (через dev-прокси)';
}

export function toolsAddressLabel(): string {
  const r = resolveToolsService();
  if (r.value === null) return 'адрес не настроен';
  if (r.value !== '') return r.value;
  const origin = pageOrigin();
  return origin ? `${origin}/tools` : 'тот же origin';
}

/** The vendor API base: always the vendor host configured from the build. */
export function apiBaseUrl(): string {
  return (
    resolveService({
      id: 'plenara-api',
      configuredUrl: buildPreset('VITE_QUOR_API_URL') ?? VENDOR_API_HOST,
      configuredFrom: 'build-env',
    }).value ?? ''
  );
}

export function apiAddressLabel(base: string = apiBaseUrl()): string {
  if (base !== '') return base;
  const origin = pageOrigin();
  return origin ? `${origin} (тот же origin)` : 'тот же origin';
}

// Bootstrap ----------------------------------------------------------------------------------------------

const UNAVAILABLE: DaemonBootstrapResult = { url: null, hasToken: false, source: 'unavailable' };

let pending: Promise<DaemonBootstrapResult> | null = null;
let lastUnavailableAt: number | null = null;
let lastSource: DaemonBootstrapResult['source'] | null = null;
let lastUrl: string | null = null;
const listeners = new Set<() => void>();

function readBootstrapReply(reply: unknown, source: 'host-env' | 'daemon-http'): DaemonBootstrapResult {
  const record = objectOf(reply) ?? {};
  const url = normalizeAddress(record['url']);
  const token = isNonBlankText(record['token']) ? record['token'] : null;
  if (url !== null) runtimeDaemonUrl = url;
  if (token !== null) setDaemonToken(token);
  if (url === null && token === null) return UNAVAILABLE;
  return { url, hasToken: token !== null, source };
}

async function hostBootstrap(): Promise<DaemonBootstrapResult> {
  const invoke = isHostWebview() ? hostInvoke() : null;
  if (!invoke) return UNAVAILABLE;
  let reply: unknown;
  try {
    reply = await callHost(invoke, 'daemon_bootstrap');
  } catch {
    return UNAVAILABLE;
  }
  return readBootstrapReply(reply, 'host-env');
}

const LOOPBACK_PAGE_ORIGIN = /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?\/?$/;

async function httpBootstrap(): Promise<DaemonBootstrapResult> {
  const runtime = runtimeFacts();
  if (runtime.dev || !runtime.origin || !LOOPBACK_PAGE_ORIGIN.test(runtime.origin) || daemonConfigured() !== null)
    return UNAVAILABLE;
  if (typeof fetch !== 'function') return UNAVAILABLE;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HTTP_BOOTSTRAP_TIMEOUT_MS);
  try {
    const response = await fetch(DAEMON_BOOTSTRAP_PATH, {
      method: 'POST',
      signal: controller.signal,
      credentials: 'same-origin',
    });
    if (!response.ok) return UNAVAILABLE;
    return readBootstrapReply(JSON.parse(await response.text()), 'daemon-http');
  } catch {
    return UNAVAILABLE;
  } finally {
    clearTimeout(timer);
  }
}

function settle(result: DaemonBootstrapResult, now: number): void {
  const changed =
    (lastSource === 'unavailable' && result.source !== 'unavailable') ||
    (lastUrl !== null && result.url !== null && result.url !== lastUrl);
  lastSource = result.source;
  if (result.url !== null) lastUrl = result.url;
  lastUnavailableAt = result.source === 'unavailable' ? now : null;
  if (!changed) return;
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch {
      /* a failing listener does not stop the others */
    }
  }
}

/** The cached bootstrap answer; the first call asks the host, then (in a plain browser) the page's daemon. */
export function bootstrapDaemon(now: () => number = Date.now): Promise<DaemonBootstrapResult> {
  if (!pending) {
    pending = (async () => {
      let result = await hostBootstrap();
      if (result.source === 'unavailable') result = await httpBootstrap();
      settle(result, now());
      return result;
    })();
  }
  return pending;
}

/** Before each daemon or tool request inside the shell: a missing daemon is asked for again every 3 s at most. */
export async function ensureDaemonBootstrap(now: () => number = Date.now): Promise<void> {
  if (!isHostWebview()) return;
  const result = await bootstrapDaemon(now);
  if (result.source !== 'unavailable' || lastUnavailableAt === null || now() - lastUnavailableAt < BOOTSTRAP_RETRY_MS)
    return;
  pending = null;
  await bootstrapDaemon(now);
}

/** A forced bootstrap (after a failed tool call): true when the daemon is now at another, known address. */
export async function refreshDaemonBootstrap(now: () => number = Date.now): Promise<boolean> {
  if (!isHostWebview()) return false;
  const before = daemonBaseUrl();
  pending = null;
  lastUnavailableAt = null;
  const result = await bootstrapDaemon(now);
  const after = daemonBaseUrl();
  return result.source !== 'unavailable' && after !== '' && after !== before;
}

/** Called when the daemon appears after being unavailable, or answers at a new address. */
export function onDaemonChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
