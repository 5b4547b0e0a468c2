import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  UPDATE_CHECK_TIMEOUT_MS,
  UPDATE_MANIFEST_URL,
  checkForUpdate,
  compareUpdateVersions,
  createHostManifestFetch,
  describeUpdateDecision,
  detectUpdatePlatform,
  parseUpdateManifest,
  readHostPackageFamily,
  type ManifestFetch,
  type UpdatePlatform,
} from './manifest';

const SHA = 'AB'.repeat(32);
const LINUX: UpdatePlatform = { os: 'linux', arch: 'x86_64', linuxFamily: 'unknown', appimage: false, inShell: true };

function archive(over: Record<string, unknown> = {}) {
  return {
    os: 'linux',
    arch: 'x86_64',
    kind: 'deb',
    name: 'q.deb',
    url: 'https://dl.example/q.deb',
    size: 10,
    sha256: SHA,
    ...over,
  };
}

function serve(body: string, status = 200): ManifestFetch {
  return async () => ({ status, text: async () => body });
}

const manifest = (over: Record<string, unknown> = {}) =>
  JSON.stringify({ version: '0.11.0', downloads: { archives: [archive()] }, ...over });

describe('versions', () => {
  it.each<[string, string, number | null]>([
    ['v1.2', '1.2.0', 0],
    ['1.2.0-rc.2', '1.2.0-rc.10', -1],
    ['1.2.0-rc.2', '1.2.0', -1],
    ['1.2.0-1', '1.2.0-alpha', -1],
    ['1.2.0-alpha', '1.2.0-alpha.1', -1],
    ['1.2.0-b', '1.2.0-a', 1],
    ['1.2.0+build.5', '1.2.0+other', 0],
    ['1.10.0', '1.9.9', 1],
    ['latest', '1.0.0', null],
    ['1.2.3.4', '1.0.0', null],
  ])('%s vs %s → %s', (a, b, order) => {
    expect(compareUpdateVersions(a, b)).toBe(order);
  });
});

describe('parseUpdateManifest', () => {
  it('keeps valid archives once by address, lower-cases the digest and drops every broken one', () => {
    const parsed = parseUpdateManifest({
      version: ' 0.11.0 ',
      notes: 5,
      pub_date: '2026-03-05',
      downloads: {
        archives: [
          archive({ signature_url: '  ' }),
          archive({ name: 'second.deb' }),
          archive({ url: 'http://dl.example/a.deb' }),
          archive({ url: 'https://dl.example/b.deb', sha256: SHA.slice(1) }),
          archive({ url: 'https://dl.example/c.deb', size: -1 }),
          archive({ url: 'https://dl.example/d.dmg', kind: 'dmg' }),
          archive({ url: 'https://dl.example/e.deb', os: 'Linux' }),
          archive({ url: 'https://dl.example/f.deb', arch: ' ' }),
          archive({
            url: ' https://dl.example/g.rpm ',
            kind: 'rpm',
            arch: 'universal',
            signature_url: ' https://dl.example/g.sig ',
          }),
        ],
      },
    });
    expect(parsed).toMatchObject({ version: '0.11.0', notes: '', pubDate: '2026-03-05', hasInventory: true });
    expect(parsed!.downloads.map((a) => [a.name, a.url, a.sha256, a.signatureUrl])).toEqual([
      ['q.deb', 'https://dl.example/q.deb', 'ab'.repeat(32), null],
      ['q.deb', 'https://dl.example/g.rpm', 'ab'.repeat(32), 'https://dl.example/g.sig'],
    ]);
  });

  it('a list, a missing version or a non-version is no manifest; no downloads means no inventory', () => {
    expect(parseUpdateManifest([])).toBeNull();
    expect(parseUpdateManifest({ version: 'latest' })).toBeNull();
    expect(parseUpdateManifest({ version: '1.0.0' })!.hasInventory).toBe(false);
    expect(parseUpdateManifest({ version: '1.0.0', downloads: { archives: [] } })!.hasInventory).toBe(true);
  });
});

describe('detectUpdatePlatform', () => {
  it.each<[string, string, string]>([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux', 'x86_64'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel) arm64', 'android', 'aarch64'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows', 'x86_64'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos', ''],
    ['', 'unknown', ''],
  ])('%s', (ua, os, arch) => {
    expect(detectUpdatePlatform(ua)).toMatchObject({ os, arch, linuxFamily: 'unknown', appimage: false });
  });
});

describe('checkForUpdate', () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, string | null, ManifestFetch, Record<string, unknown>]>([
    ['the same version is current', '0.10.2', serve(manifest({ version: '0.10.2' })), { status: 'up-to-date' }],
    ['v0.11 is newer', '0.10.2', serve(manifest({ version: 'v0.11' })), { status: 'available' }],
    [
      'a pre-release of the running version is older',
      '0.11.0',
      serve(manifest({ version: '0.11.0-beta' })),
      { status: 'up-to-date' },
    ],
    ['a broken current version', '  ', serve(manifest()), { reason: 'invalid-current-version', detail: '(empty)' }],
    [
      'a version that is no version',
      '0.10.2',
      serve(manifest({ version: 'latest' })),
      { reason: 'malformed-version', detail: 'latest' },
    ],
    ['a list', '0.10.2', serve('[]'), { reason: 'malformed-response', detail: 'manifest shape invalid' }],
    ['an empty body', '0.10.2', serve('  \n'), { reason: 'malformed-response', detail: 'empty response body' }],
    ['a body that is no JSON', '0.10.2', serve('<html>'), { reason: 'malformed-response' }],
    ['a refusal', '0.10.2', serve('', 404), { reason: 'http', detail: 'HTTP 404' }],
    [
      'a transport failure',
      '0.10.2',
      async () => Promise.reject(new Error('refused')),
      { reason: 'network', detail: 'refused' },
    ],
  ])('%s', async (_name, current, fetchFn, expected) => {
    expect(await checkForUpdate(current, UPDATE_MANIFEST_URL, LINUX, fetchFn)).toMatchObject(expected);
  });

  it('a fetch that never answers is aborted after 15000 ms as a timeout', async () => {
    vi.useFakeTimers();
    let seen: AbortSignal | null = null;
    const pending = checkForUpdate('0.10.2', UPDATE_MANIFEST_URL, LINUX, (_url, signal) => {
      seen = signal;
      return new Promise((_ok, fail) =>
        signal.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError'))),
      );
    });
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_TIMEOUT_MS - 1);
    expect(seen!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toMatchObject({ status: 'unavailable', reason: 'timeout', detail: 'no response in 15000ms' });
  });

  it.each<[string, Partial<UpdatePlatform>, unknown[], string | null, number]>([
    [
      'an rpm host prefers the rpm',
      { linuxFamily: 'rpm' },
      [archive(), archive({ kind: 'rpm', arch: 'universal', url: 'https://d/q.rpm' })],
      'rpm',
      2,
    ],
    ['an unknown family takes what there is', {}, [archive({ kind: 'rpm', url: 'https://d/q.rpm' })], 'rpm', 1],
    ['an AppImage run wants only an AppImage', { appimage: true }, [archive()], null, 1],
    ['another architecture is no candidate', {}, [archive({ arch: 'aarch64' })], null, 0],
  ])('%s', async (_name, over, archives, kind, count) => {
    const decision = await checkForUpdate(
      '0.10.2',
      UPDATE_MANIFEST_URL,
      { ...LINUX, ...over },
      serve(manifest({ downloads: { archives } })),
    );
    expect(decision.status).toBe('available');
    if (decision.status !== 'available') return;
    expect(decision.target?.kind ?? null).toBe(kind);
    expect(decision.candidates).toHaveLength(count);
  });

  it('on Android a newer version without an APK counts as current', async () => {
    const android: UpdatePlatform = {
      os: 'android',
      arch: 'aarch64',
      linuxFamily: 'unknown',
      appimage: false,
      inShell: false,
    };
    const archives = [archive({ os: 'android', arch: 'aarch64', kind: 'appimage' })];
    expect(
      (await checkForUpdate('0.10.2', UPDATE_MANIFEST_URL, android, serve(manifest({ downloads: { archives } }))))
        .status,
    ).toBe('up-to-date');
  });
});

describe('describeUpdateDecision', () => {
  it('names the version, the date, a missing file and the notes', async () => {
    const text = async (body: string) =>
      describeUpdateDecision(await checkForUpdate('0.10.2', UPDATE_MANIFEST_URL, LINUX, serve(body)));
    expect(await text(manifest({ version: '0.10.2' }))).toBe('Обновлений нет: установлена последняя версия 0.10.2.');
    expect(await text(manifest({ pub_date: '2026-03-05T10:00:00Z', notes: ' Исправления \n' }))).toBe(
      'Доступна версия 0.11.0 (от 05.03.2026).\nИсправления',
    );
    expect(await text(manifest({ downloads: { archives: [] } }))).toBe(
      'Доступна версия 0.11.0, но в манифесте нет файла для вашей системы — скачайте вручную.',
    );
    expect(await text(manifest({ downloads: undefined, pub_date: 'soon' }))).toBe('Доступна версия 0.11.0.');
    expect(await text('')).toBe(
      'Не удалось проверить обновления: сервер обновлений вернул некорректный ответ. Попробуйте позже.',
    );
  });
});

describe('host manifest fetch', () => {
  it.each<[string, unknown, string | null, number | null]>([
    ['a body with its status', { ok: true, status: 304, body: 'x' }, null, 304],
    ['an odd status reads as 200', { ok: true, status: 99, body: 'x' }, null, 200],
    [
      'a refusal with its code and detail',
      { ok: false, code: 'invalid-url', detail: ' not allowed ' },
      'fetch_update_manifest invalid-url: not allowed',
      null,
    ],
    ['a refusal without a code', { ok: false, code: '' }, 'fetch_update_manifest unknown', null],
    ['no object', 'x', 'fetch_update_manifest returned a malformed result', null],
  ])('%s', async (_name, answer, error, status) => {
    const invoke = vi.fn(async () => answer);
    const request = createHostManifestFetch(invoke)(UPDATE_MANIFEST_URL, new AbortController().signal);
    if (error) await expect(request).rejects.toThrow(error);
    else expect((await request).status).toBe(status);
    expect(invoke).toHaveBeenCalledWith('fetch_update_manifest', { url: UPDATE_MANIFEST_URL });
  });

  it('an abort rejects at once and the late answer is ignored; a host failure reaches the check as "network"', async () => {
    const controller = new AbortController();
    const request = createHostManifestFetch(() => new Promise(() => {}))('u', controller.signal);
    controller.abort();
    await expect(request).rejects.toMatchObject({ name: 'AbortError' });
    const decision = await checkForUpdate(
      '0.10.2',
      'u',
      LINUX,
      createHostManifestFetch(async () => ({ ok: false, code: 'network', detail: 'dns' })),
    );
    expect(decision).toMatchObject({ reason: 'network', detail: 'fetch_update_manifest network: dns' });
  });

  it('the package family: no bridge or a throw is null; odd fields are normalised', async () => {
    expect(await readHostPackageFamily(null)).toBeNull();
    expect(await readHostPackageFamily(async () => Promise.reject(new Error('x')))).toBeNull();
    expect(
      await readHostPackageFamily(async () => ({ family: 'arch', distro: ' debian ', appimage: 'yes', arch: 5 })),
    ).toEqual({
      family: 'unknown',
      distro: 'debian',
      appimage: false,
      arch: '',
    });
  });
});
