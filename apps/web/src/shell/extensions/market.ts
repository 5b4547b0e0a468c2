// The public extension market: its catalogue, read straight from the market host, and artifacts that are
// downloaded, checked against their SHA-256 digest and the market's signature, and only then handed on.
import { VENDOR_MARKET_HOST } from '../../daemon/endpoints';
import { isGenericTransportText, transportCause } from '../services/api/apiClient';
import { recordAppLog } from '../services/appLog';
import {
  isExtensionKind,
  type ExtensionItemBase,
  type McpLaunchBase,
  type RemoteInstallItem,
} from '../../daemon/extensionClients';
import {
  errorMessage,
  errorText,
  finiteOr,
  isAbortFailure,
  isFilledText,
  isNonBlankText,
  isObject,
  readEach,
  textOf,
  textsOf,
} from '../../values';
import { verifySignature, type VerifyResult } from './minisign';

/** The market's signing key, fixed at build time; a build for another market sets VITE_QUOR_MARKET_PUBLIC_KEY. */
const BUILT_IN_MARKET_KEY = 'RWSCCT12hs+SfRLNDK6ycET6yvgURlto84Y/MDEYR26MUkL5p7ryKF3u';
export const MARKET_PUBLIC_KEY: string =
  (typeof import.meta.env?.VITE_QUOR_MARKET_PUBLIC_KEY === 'string' &&
    import.meta.env.VITE_QUOR_MARKET_PUBLIC_KEY.trim()) ||
  BUILT_IN_MARKET_KEY;

export const MARKET_CATALOG_PATH = '/v1/market/catalog';
export const MAX_ARTIFACT_BYTES = 8388608;

export type MarketErrorCode = 'offline' | 'http' | 'shape' | 'checksum' | 'signature';

export class MarketError extends Error {
  override name = 'MarketError';
  constructor(
    readonly code: MarketErrorCode,
    message: string,
  ) {
    super(message);
  }
}

export interface MarketMcpLaunch extends McpLaunchBase {
  env_keys?: string[];
  header_keys?: string[];
}

export interface MarketItem extends ExtensionItemBase {
  size: number;
  signature: string;
  signature_url: string;
  updated_at: string;
  mcp?: MarketMcpLaunch;
  featured?: boolean;
  defaultInstall?: boolean;
  changelog?: string;
  minAppVersion?: string | null;
  updatedAt?: string;
}

export interface MarketCatalog {
  version: number;
  updated_at: string;
  items: MarketItem[];
}

function readLaunch(v: unknown): MarketMcpLaunch | undefined {
  if (!isObject(v)) return undefined;
  const launch: MarketMcpLaunch = { transport: textOf(v['transport']) };
  if (typeof v['command'] === 'string') launch.command = v['command'];
  if (Array.isArray(v['args'])) launch.args = textsOf(v['args']);
  if (typeof v['url'] === 'string') launch.url = v['url'];
  if (Array.isArray(v['env_keys'])) launch.env_keys = textsOf(v['env_keys']);
  if (Array.isArray(v['header_keys'])) launch.header_keys = textsOf(v['header_keys']);
  return launch;
}

/** A catalogue entry, or null when it lacks what an install needs. */
export function normalizeMarketItem(v: unknown): MarketItem | null {
  if (
    !isObject(v) ||
    !isNonBlankText(v['id']) ||
    !isExtensionKind(v['kind']) ||
    !isNonBlankText(v['sha256']) ||
    !isNonBlankText(v['download_url'])
  )
    return null;
  const item: MarketItem = {
    id: v['id'] as string,
    kind: v['kind'],
    name: textOf(v['name']),
    display_name: textOf(v['display_name']),
    description: textOf(v['description']),
    version: textOf(v['version']),
    author: textOf(v['author']),
    tags: textsOf(v['tags']),
    sha256: v['sha256'] as string,
    download_url: v['download_url'] as string,
    size: finiteOr(v['size'], 0),
    signature: textOf(v['signature']),
    signature_url: textOf(v['signature_url']),
    updated_at: textOf(v['updated_at']),
  };
  const mcp = item.kind === 'mcp' ? readLaunch(v['mcp']) : undefined;
  if (mcp) item.mcp = mcp;
  if (typeof v['featured'] === 'boolean') item.featured = v['featured'];
  if (typeof v['defaultInstall'] === 'boolean') item.defaultInstall = v['defaultInstall'];
  if (isNonBlankText(v['changelog'])) item.changelog = v['changelog'] as string;
  if (typeof v['minAppVersion'] === 'string' || v['minAppVersion'] === null) item.minAppVersion = v['minAppVersion'];
  if (isFilledText(v['updatedAt'])) item.updatedAt = v['updatedAt'];
  return item;
}

export type FetchFn = (url: string, init: RequestInit) => Promise<Response>;

export interface MarketDeps {
  fetch?: FetchFn;
  marketHost?: string;
  publicKey?: string;
  /** The SHA-256 of bytes as lowercase hex; the platform's Web Crypto unless a test gives one. */
  sha256?: (bytes: Uint8Array) => Promise<string>;
}

const statusSuffix = (response: Response): string =>
  `${response.status}${response.statusText ? ` ${response.statusText}` : ''}`;
const platformFetch: FetchFn = (url, init) => fetch(url, init);

export async function fetchMarketCatalog(signal?: AbortSignal, deps: MarketDeps = {}): Promise<MarketCatalog> {
  const host = (deps.marketHost ?? VENDOR_MARKET_HOST).replace(/\/+$/, '');
  let response: Response;
  try {
    response = await (deps.fetch ?? platformFetch)(`${host}${MARKET_CATALOG_PATH}`, {
      headers: { accept: 'application/json' },
      cache: 'no-store',
      credentials: 'omit',
      ...(signal ? { signal } : {}),
    });
  } catch (error) {
    if (isAbortFailure(error, signal)) throw error;
    // The transport's words are English and technical: the page names the cause, the log keeps the words.
    const text = errorText(error);
    if (text.trim() !== '' && !isGenericTransportText(text)) recordAppLog('market-transport', text);
    throw new MarketError(
      'offline',
      `Каталог QuorBench недоступен: ${transportCause(text) ?? 'нет связи с сервером'}.`,
    );
  }
  if (!response.ok) throw new MarketError('http', `Каталог QuorBench ответил ошибкой ${statusSuffix(response)}.`);
  let body: unknown;
  try {
    body = await response.json();
  } catch (error) {
    if (isAbortFailure(error, signal)) throw error;
    throw new MarketError('shape', `Каталог QuorBench вернул не JSON: ${errorText(error)}`);
  }
  if (!isObject(body)) throw new MarketError('shape', 'Каталог QuorBench вернул не объект.');
  if (!Array.isArray(body['items'])) throw new MarketError('shape', 'В каталоге QuorBench нет массива items.');
  try {
    return {
      version: typeof body['version'] === 'number' ? body['version'] : 1,
      updated_at: textOf(body['updated_at']),
      items: readEach(body['items'], normalizeMarketItem),
    };
  } catch (error) {
    throw new MarketError('shape', `Каталог QuorBench не разобран: ${errorText(error)}`);
  }
}

async function webCryptoSha256(bytes: Uint8Array): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle)
    throw new MarketError('shape', 'В этой среде нет WebCrypto (crypto.subtle) — контрольная сумма не вычислена.');
  let digest: ArrayBuffer;
  try {
    digest = await subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>);
  } catch (error) {
    throw new MarketError('shape', `SHA-256 не вычислен: ${errorText(error)}`);
  }
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

const TOO_BIG = 'Артефакт больше 8 МиБ (8388608 байт) — загрузка остановлена.';

async function signatureText(item: MarketItem, fetchFn: FetchFn, signal?: AbortSignal): Promise<string> {
  if (isNonBlankText(item.signature)) return item.signature;
  if (!isNonBlankText(item.signature_url))
    throw new MarketError('signature', 'У материала нет подписи — установка отменена');
  let response: Response;
  try {
    response = await fetchFn(item.signature_url, { credentials: 'omit', ...(signal ? { signal } : {}) });
  } catch (error) {
    if (isAbortFailure(error, signal)) throw error;
    throw new MarketError('offline', `Не удалось получить подпись: ${errorText(error)}`);
  }
  if (!response.ok)
    throw new MarketError('signature', `Не удалось получить подпись: сервер ответил ${statusSuffix(response)}.`);
  let got: string;
  try {
    got = await response.text();
  } catch (error) {
    if (isAbortFailure(error, signal)) throw error;
    throw new MarketError('offline', `Подпись не дочитана: ${errorText(error)}`);
  }
  if (got.trim() === '') throw new MarketError('signature', 'Сервер вернул пустую подпись — установка отменена');
  return got;
}

export function signatureFailure(result: VerifyResult): MarketError {
  return result.reason === 'ok'
    ? new MarketError('signature', 'Подпись не прошла проверку: верификатор вернул противоречивый результат.')
    : new MarketError('signature', `Подпись не прошла проверку (${result.reason}).`);
}

/** The artifact's bytes, once both the digest and the signature are right; a MarketError otherwise. */
export async function downloadAndVerify(
  item: MarketItem,
  signal?: AbortSignal,
  deps: MarketDeps = {},
): Promise<Uint8Array> {
  const fetchFn = deps.fetch ?? platformFetch;
  let response: Response;
  try {
    response = await fetchFn(item.download_url, { credentials: 'omit', ...(signal ? { signal } : {}) });
  } catch (error) {
    if (isAbortFailure(error, signal)) throw error;
    throw new MarketError('offline', `Артефакт не скачан: ${errorText(error)}`);
  }
  if (!response.ok)
    throw new MarketError('http', `Не удалось скачать артефакт: сервер ответил ${statusSuffix(response)}.`);
  const declared = Number(response.headers.get('content-length') ?? '');
  if (response.headers.has('content-length') && Number.isFinite(declared) && declared > MAX_ARTIFACT_BYTES) {
    await response.body?.cancel().catch(() => {});
    throw new MarketError('shape', TOO_BIG);
  }
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (error) {
    if (isAbortFailure(error, signal)) throw error;
    throw new MarketError('offline', `Артефакт не дочитан: ${errorText(error)}`);
  }
  if (bytes.length > MAX_ARTIFACT_BYTES) throw new MarketError('shape', TOO_BIG);
  const digest = await (deps.sha256 ?? webCryptoSha256)(bytes);
  if (digest !== item.sha256.trim().toLowerCase())
    throw new MarketError('checksum', 'Файл повреждён или подменён: контрольная сумма не совпала');
  const result = verifySignature(
    bytes,
    await signatureText(item, fetchFn, signal),
    deps.publicKey ?? MARKET_PUBLIC_KEY,
  );
  if (!result.ok) throw signatureFailure(result);
  return bytes;
}

/** What the daemon is told about an item it installs from verified bytes. */
export function remoteInstallItem(item: MarketItem): RemoteInstallItem {
  const payload: RemoteInstallItem = {
    id: item.id,
    kind: item.kind,
    name: item.name,
    display_name: item.display_name,
    description: item.description,
    version: item.version,
    author: item.author,
    tags: [...item.tags],
    sha256: item.sha256,
    size_bytes: item.size,
    download_url: item.download_url,
  };
  if (item.kind === 'mcp' && item.mcp) {
    payload.mcp = {
      transport: item.mcp.transport,
      env: {},
      headers: {},
      ...(item.mcp.command !== undefined ? { command: item.mcp.command } : {}),
      ...(item.mcp.args !== undefined ? { args: [...item.mcp.args] } : {}),
      ...(item.mcp.url !== undefined ? { url: item.mcp.url } : {}),
    };
  }
  return payload;
}

/** The install error's shown text. */
export function installErrorText(error: unknown): string {
  if (error instanceof MarketError && error.code === 'checksum')
    return 'Файл повреждён или подменён: контрольная сумма не совпала — установка отменена';
  if (error instanceof MarketError && error.code === 'signature')
    return 'Подпись не совпала: файл подписан не нашим ключом — установка отменена';
  return errorMessage(error) || 'Не удалось выполнить запрос';
}
