// Clients of the user's own OpenAI-compatible providers: the base URL the user typed, checked and
// normalised; the provider's key as a fixed bearer token; no refresh; the provider's protocol choice.
import { isHostWebview } from '../bridge';
import type { ProviderRecord } from '../settings/types';
import { ApiClient, type FetchLike } from './apiClient';
import { shellFetch } from './shellFetch';
import type { ModelRecord } from './models';
import type { TokenStore } from './tokenStores';

export const BASE_URL_NOT_A_URL = 'Укажите полный Base URL провайдера (https://…)';
export const BASE_URL_NOT_PLAIN = 'Base URL должен быть HTTP(S)-адресом без пароля, параметров и фрагмента';
export const BASE_URL_NEEDS_HTTPS =
  'Base URL провайдера должен использовать HTTPS (HTTP разрешён только для localhost/loopback)';

const ENDPOINT_SUFFIX = /\/(chat\/completions|responses|models)$/i;

/** Plain http is allowed only to this machine. */
export function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase().replace(/^\[|\]$/g, '');
  if (host === 'localhost' || host.endsWith('.localhost') || host === '::1') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

/** The provider's base URL as requests use it; throws an `Error` with the text the settings show. */
export function normalizeProviderBaseUrl(text: string): string {
  const raw = (text ?? '').trim();
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new Error(BASE_URL_NOT_A_URL);
  }
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.username !== '' || url.password !== '') {
    throw new Error(BASE_URL_NOT_PLAIN);
  }
  // The URL class drops an empty "?" or "#"; the text still shows them.
  if (url.search !== '' || url.hash !== '' || /[?#]/.test(raw)) throw new Error(BASE_URL_NOT_PLAIN);
  if (url.protocol === 'http:' && !isLoopbackHost(url.hostname)) throw new Error(BASE_URL_NEEDS_HTTPS);
  let path = url.pathname.replace(/\/+$/, '').replace(ENDPOINT_SUFFIX, '').replace(/\/+$/, '');
  if (path === '') path = '/v1';
  return `${url.origin}${path}`;
}

function keyStore(key: string): TokenStore {
  const token = key.trim() === '' ? null : key.trim();
  return { getAccessToken: () => token, getRefreshToken: () => null, set: () => undefined, clear: () => undefined };
}

export type ProviderTransport = (provider: { base_url: string; name?: string }) => FetchLike | null;

/**
 * Inside the desktop window provider requests go through the host's HTTP plug-in, so providers that send
 * no CORS headers still answer; the host asks the user once before it reaches a provider's origin, and the
 * provider's name is what it shows. Elsewhere the page's fetch.
 */
/** How the owner knows a provider: the name given in the settings, else the host of its address. */
export function providerLabel(provider: { base_url: string; name?: string | undefined }): string {
  return provider.name?.trim() || new URL(provider.base_url).host;
}

export const defaultProviderTransport: ProviderTransport = (provider) => {
  if (isHostWebview()) {
    const host = shellFetch();
    if (host) {
      const label = providerLabel(provider);
      return (url, init) => host(url, { ...init, consentLabel: label });
    }
  }
  return typeof fetch === 'function' ? (url, init) => fetch(url, init) : null;
};

/** A client of one own provider; throws the base URL's error when the address is not usable. */
export function createProviderClient(
  provider: Pick<ProviderRecord, 'base_url' | 'api_key'> & { wire_api?: string | undefined; name?: string },
  options: { fetch?: FetchLike | null } = {},
): ApiClient {
  const baseUrl = normalizeProviderBaseUrl(provider.base_url);
  return new ApiClient({
    baseUrl,
    pathPrefix: '',
    refreshAuth: false,
    tokenStore: keyStore(typeof provider.api_key === 'string' ? provider.api_key : ''),
    // A failure to reach the owner's own provider names that provider, not the vendor's service.
    transportPeer: `провайдером ${providerLabel({ base_url: baseUrl, name: provider.name })}`,
    wire_api: provider.wire_api ?? 'auto',
    fetch:
      options.fetch !== undefined
        ? options.fetch
        : defaultProviderTransport({
            base_url: baseUrl,
            ...(typeof provider.name === 'string' ? { name: provider.name } : {}),
          }),
  });
}

/** The provider's catalogue entries. */
export async function listProviderModels(
  provider: Pick<ProviderRecord, 'base_url' | 'api_key'> & { wire_api?: string },
  signal?: AbortSignal,
): Promise<ModelRecord[]> {
  return (await createProviderClient(provider).models.list(signal)).data;
}
