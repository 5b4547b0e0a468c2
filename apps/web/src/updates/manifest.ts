// Whether a newer version exists and which downloadable file suits this machine. The host only fetches
// the manifest and reports the package family; every decision is taken here.
import { COMPANION_RELAY_HOST } from '../daemon/endpoints';
import { callHost, hostInvoke, isHostWebview, type InvokeFn } from '../shell/services/bridge';
import { releaseDate } from '../shell/help-about/updateText';
import { errorText, isAbortFailure } from '../values';

// The manifest is served next to the companion relay; it is not resolved through the service registry,
// whose "update-manifest" entry names the vendor API's own release endpoint.
export const UPDATE_MANIFEST_URL = `${COMPANION_RELAY_HOST}/updates/latest.json`;
export const UPDATE_CHECK_TIMEOUT_MS = 15_000;

export type UpdateOs = 'linux' | 'windows' | 'android';
export type PackageKind = 'appimage' | 'deb' | 'rpm' | 'nsis' | 'msi' | 'apk';

const OSES: readonly string[] = ['linux', 'windows', 'android'];
const KINDS: readonly string[] = ['appimage', 'deb', 'rpm', 'nsis', 'msi', 'apk'];

export interface ManifestArchive {
  os: UpdateOs;
  arch: string;
  kind: PackageKind;
  name: string;
  url: string;
  size: number;
  sha256: string;
  signatureUrl: string | null;
}

export interface UpdateManifest {
  version: string;
  notes: string;
  pubDate: string | null;
  downloads: ManifestArchive[];
  hasInventory: boolean;
}

export interface UpdatePlatform {
  os: UpdateOs | 'macos' | 'unknown';
  arch: string;
  linuxFamily: 'debian' | 'rpm' | 'unknown';
  appimage: boolean;
  inShell: boolean;
}

export type UnavailableReason =
  'invalid-current-version' | 'network' | 'timeout' | 'http' | 'malformed-response' | 'malformed-version';

export type UpdateDecision =
  | { status: 'up-to-date'; currentVersion: string; manifest: UpdateManifest }
  | {
      status: 'available';
      currentVersion: string;
      manifest: UpdateManifest;
      target: ManifestArchive | null;
      candidates: ManifestArchive[];
    }
  | { status: 'unavailable'; currentVersion: string; reason: UnavailableReason; detail: string };

export interface ParsedVersion {
  major: number;
  minor: number;
  patch: number;
  prerelease: (number | string)[];
  build: string | null;
}

/** What a fetch function answers: enough of a Response for the check. */
export interface ManifestResponse {
  status: number;
  text(): Promise<string>;
}
export type ManifestFetch = (url: string, signal: AbortSignal) => Promise<ManifestResponse>;

const VERSION = /^v?(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$/;

export function parseUpdateVersion(text: unknown): ParsedVersion | null {
  if (typeof text !== 'string') return null;
  const m = VERSION.exec(text.trim());
  if (!m) return null;
  const prerelease =
    m[4] === undefined ? [] : m[4].split('.').map((part) => (/^\d+$/.test(part) ? Number(part) : part));
  return { major: Number(m[1]), minor: Number(m[2] ?? 0), patch: Number(m[3] ?? 0), prerelease, build: m[5] ?? null };
}

function sign(n: number): -1 | 0 | 1 {
  return n < 0 ? -1 : n > 0 ? 1 : 0;
}

function comparePrerelease(a: (number | string)[], b: (number | string)[]): -1 | 0 | 1 {
  if (a.length === 0 && b.length === 0) return 0;
  if (a.length === 0) return 1;
  if (b.length === 0) return -1;
  for (let i = 0; i < Math.min(a.length, b.length); i += 1) {
    const x = a[i]!;
    const y = b[i]!;
    if (typeof x === 'number' && typeof y === 'number') {
      if (x !== y) return sign(x - y);
    } else if (typeof x === 'number') {
      return -1;
    } else if (typeof y === 'number') {
      return 1;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return sign(a.length - b.length);
}

export function compareUpdateVersions(a: unknown, b: unknown): -1 | 0 | 1 | null {
  const x = parseUpdateVersion(a);
  const y = parseUpdateVersion(b);
  if (!x || !y) return null;
  return (
    sign(x.major - y.major) ||
    sign(x.minor - y.minor) ||
    sign(x.patch - y.patch) ||
    comparePrerelease(x.prerelease, y.prerelease)
  );
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function trimmedText(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function httpsUrl(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  try {
    return new URL(text).protocol === 'https:' ? text : null;
  } catch {
    return null;
  }
}

function parseArchive(value: unknown): ManifestArchive | null {
  if (!isPlainObject(value)) return null;
  const { os, kind, size, sha256 } = value;
  if (typeof os !== 'string' || !OSES.includes(os)) return null;
  if (typeof kind !== 'string' || !KINDS.includes(kind)) return null;
  const arch = trimmedText(value['arch']);
  const name = trimmedText(value['name']);
  const url = httpsUrl(value['url']);
  if (arch === null || name === null || url === null) return null;
  if (typeof size !== 'number' || !Number.isFinite(size) || size < 0) return null;
  const digest = typeof sha256 === 'string' ? sha256.trim() : '';
  if (!/^[0-9a-fA-F]{64}$/.test(digest)) return null;
  return {
    os: os as UpdateOs,
    arch,
    kind: kind as PackageKind,
    name,
    url,
    size,
    sha256: digest.toLowerCase(),
    signatureUrl: trimmedText(value['signature_url']),
  };
}

export function parseUpdateManifest(value: unknown): UpdateManifest | null {
  if (!isPlainObject(value)) return null;
  const version = typeof value['version'] === 'string' ? value['version'].trim() : '';
  if (!parseUpdateVersion(version)) return null;
  const downloads = isPlainObject(value['downloads']) ? value['downloads'] : null;
  const archives = downloads && Array.isArray(downloads['archives']) ? (downloads['archives'] as unknown[]) : null;
  const seen = new Set<string>();
  const list: ManifestArchive[] = [];
  for (const entry of archives ?? []) {
    const archive = parseArchive(entry);
    if (!archive || seen.has(archive.url)) continue;
    seen.add(archive.url);
    list.push(archive);
  }
  return {
    version,
    notes: typeof value['notes'] === 'string' ? value['notes'] : '',
    pubDate: typeof value['pub_date'] === 'string' ? value['pub_date'] : null,
    downloads: list,
    hasInventory: archives !== null,
  };
}

export function detectUpdatePlatform(
  userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent,
): UpdatePlatform {
  const ua = (userAgent ?? '').trim().toLowerCase();
  const os: UpdatePlatform['os'] = ua.includes('android')
    ? 'android'
    : ua.includes('windows')
      ? 'windows'
      : ua.includes('linux') || ua.includes('x11')
        ? 'linux'
        : ua.includes('mac os x') || ua.includes('macintosh')
          ? 'macos'
          : 'unknown';
  const arch =
    ua.includes('aarch64') || ua.includes('arm64')
      ? 'aarch64'
      : ['x86_64', 'win64', 'wow64', 'x64'].some((t) => ua.includes(t))
        ? 'x86_64'
        : '';
  return { os, arch, linuxFamily: 'unknown', appimage: false, inShell: isHostWebview() };
}

export function preferredPackageKinds(platform: UpdatePlatform): PackageKind[] {
  switch (platform.os) {
    case 'linux':
      if (platform.appimage) return ['appimage'];
      return platform.linuxFamily === 'debian' ? ['deb'] : platform.linuxFamily === 'rpm' ? ['rpm'] : ['deb', 'rpm'];
    case 'windows':
      return ['nsis', 'msi'];
    case 'android':
      return ['apk'];
    default:
      return [];
  }
}

export function selectUpdateCandidates(manifest: UpdateManifest, platform: UpdatePlatform): ManifestArchive[] {
  if (!OSES.includes(platform.os)) return [];
  return manifest.downloads.filter(
    (a) => a.os === platform.os && (a.arch === platform.arch || a.arch === 'universal' || platform.arch === ''),
  );
}

function browserFetch(): ManifestFetch {
  return (url, signal) => fetch(url, { signal, cache: 'no-store' });
}

export async function checkForUpdate(
  currentVersion: string | null | undefined,
  manifestUrl: string,
  platform: UpdatePlatform,
  fetchFn?: ManifestFetch,
): Promise<UpdateDecision> {
  const current = (currentVersion ?? '').trim();
  const unavailable = (reason: UnavailableReason, detail: string): UpdateDecision => ({
    status: 'unavailable',
    currentVersion: current,
    reason,
    detail,
  });
  if (!parseUpdateVersion(current)) return unavailable('invalid-current-version', current === '' ? '(empty)' : current);
  const invoke = hostInvoke();
  const doFetch = fetchFn ?? (invoke ? createHostManifestFetch(invoke) : browserFetch());
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), UPDATE_CHECK_TIMEOUT_MS);
  let body: string;
  try {
    let response: ManifestResponse;
    try {
      response = await doFetch(manifestUrl, controller.signal);
    } catch (error) {
      return isAbortFailure(error, controller.signal)
        ? unavailable('timeout', `no response in ${UPDATE_CHECK_TIMEOUT_MS}ms`)
        : unavailable('network', errorText(error));
    }
    if (response.status !== 200) return unavailable('http', `HTTP ${response.status}`);
    try {
      body = await response.text();
    } catch (error) {
      return controller.signal.aborted
        ? unavailable('timeout', `no response in ${UPDATE_CHECK_TIMEOUT_MS}ms`)
        : unavailable('malformed-response', errorText(error));
    }
  } finally {
    clearTimeout(timer);
  }
  let value: unknown;
  try {
    if (body.trim() === '') throw new Error('empty response body');
    value = JSON.parse(body);
  } catch (error) {
    return unavailable('malformed-response', errorText(error));
  }
  const manifest = parseUpdateManifest(value);
  if (!manifest) {
    const version = isPlainObject(value) ? trimmedText(value['version']) : null;
    return version !== null
      ? unavailable('malformed-version', version)
      : unavailable('malformed-response', 'manifest shape invalid');
  }
  const order = compareUpdateVersions(manifest.version, current);
  if (order === null) return unavailable('malformed-version', manifest.version);
  if (order <= 0) return { status: 'up-to-date', currentVersion: current, manifest };
  const candidates = selectUpdateCandidates(manifest, platform);
  const kinds = preferredPackageKinds(platform);
  const target = candidates.find((c) => c.kind === kinds[0]) ?? candidates.find((c) => kinds.includes(c.kind)) ?? null;
  if (platform.os === 'android' && target?.kind !== 'apk')
    return { status: 'up-to-date', currentVersion: current, manifest };
  return { status: 'available', currentVersion: current, manifest, target, candidates };
}

export function formatReleaseDate(text: unknown): string | null {
  return typeof text === 'string' && text.trim() !== '' ? releaseDate(text.trim()) : null;
}

const REASON_TEXTS: Record<UnavailableReason, string> = {
  'invalid-current-version': 'некорректная установленная версия',
  network: 'нет связи с сервером обновлений',
  timeout: 'сервер обновлений не ответил вовремя',
  http: 'сервер обновлений вернул ошибку',
  'malformed-response': 'сервер обновлений вернул некорректный ответ',
  'malformed-version': 'сервер обновлений вернул некорректную версию',
};

export function describeUpdateDecision(decision: UpdateDecision): string {
  if (decision.status === 'up-to-date')
    return `Обновлений нет: установлена последняя версия ${decision.currentVersion}.`;
  if (decision.status === 'unavailable')
    return `Не удалось проверить обновления: ${REASON_TEXTS[decision.reason]}. Попробуйте позже.`;
  const { manifest } = decision;
  const date = formatReleaseDate(manifest.pubDate);
  const head = `Доступна версия ${manifest.version}${date ? ` (от ${date})` : ''}`;
  const sentence =
    decision.target || !manifest.hasInventory
      ? `${head}.`
      : `${head}, но в манифесте нет файла для вашей системы — скачайте вручную.`;
  const notes = manifest.notes.trim();
  return notes ? `${sentence}\n${notes}` : sentence;
}

function abortError(): Error {
  const error = new Error('The operation was aborted.');
  error.name = 'AbortError';
  return error;
}

export function createHostManifestFetch(invoke: InvokeFn): ManifestFetch {
  return (url, signal) =>
    new Promise<ManifestResponse>((resolve, reject) => {
      if (signal.aborted) {
        reject(abortError());
        return;
      }
      const onAbort = () => reject(abortError());
      signal.addEventListener('abort', onAbort, { once: true });
      callHost(invoke, 'fetch_update_manifest', { url }).then(
        (answer) => {
          signal.removeEventListener('abort', onAbort);
          if (!isPlainObject(answer)) {
            reject(new Error('fetch_update_manifest returned a malformed result'));
            return;
          }
          if (answer['ok'] !== true) {
            const code = trimmedText(answer['code']) ?? 'unknown';
            const detail = typeof answer['detail'] === 'string' ? answer['detail'].trim() : '';
            reject(new Error(`fetch_update_manifest ${code}${detail ? `: ${detail}` : ''}`));
            return;
          }
          const body = typeof answer['body'] === 'string' ? answer['body'] : '';
          const status = answer['status'];
          const code =
            typeof status === 'number' && Number.isInteger(status) && status >= 200 && status <= 599 ? status : 200;
          resolve({ status: code, text: async () => body });
        },
        (error) => {
          signal.removeEventListener('abort', onAbort);
          reject(error);
        },
      );
    });
}

export interface HostPackageFamily {
  family: 'debian' | 'rpm' | 'unknown';
  distro: string;
  appimage: boolean;
  arch: string;
}

export async function readHostPackageFamily(invoke: InvokeFn | null = hostInvoke()): Promise<HostPackageFamily | null> {
  if (!invoke) return null;
  let answer: unknown;
  try {
    answer = await callHost(invoke, 'host_package_family');
  } catch {
    return null;
  }
  if (!isPlainObject(answer)) return null;
  const family = answer['family'];
  const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  return {
    family: family === 'debian' || family === 'rpm' || family === 'unknown' ? family : 'unknown',
    distro: text(answer['distro']),
    appimage: answer['appimage'] === true,
    arch: text(answer['arch']),
  };
}
