// What the providers section asks of a provider endpoint: its base URL made canonical (HTTPS unless the
// host is this machine) and the ids of its /models, fetched with the provider's own key.
import { defaultHubServices } from '../../app-state/services';
import type { ModelListClient } from '../../app-state/catalog';
import type { ProviderRecord } from '../../settings/types';

export const BASE_URL_UNPARSABLE = 'Укажите полный Base URL провайдера (https://…)';
export const BASE_URL_SHAPE = 'Base URL должен быть HTTP(S)-адресом без пароля, параметров и фрагмента';
export const BASE_URL_NEEDS_HTTPS = 'Base URL провайдера должен использовать HTTPS (HTTP разрешён только для localhost/loopback)';

const ENDPOINT_SUFFIX = /\/(chat\/completions|responses|models)$/i;

function isLoopbackHost(hostname: string): boolean {
  const h = hostname.toLowerCase();
  if (h === 'localhost' || h.endsWith('.localhost') || h === '[::1]' || h === '::1') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

/** The base URL without trailing slash or endpoint suffix; a key is never sent over plain HTTP off this machine. */
export function normalizeProviderBaseUrl(text: string): string {
  const raw = text.trim();
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new Error(BASE_URL_UNPARSABLE);
  }
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '' || raw.includes('?') || raw.includes('#')) {
    throw new Error(BASE_URL_SHAPE);
  }
  if (url.protocol === 'http:' && !isLoopbackHost(url.hostname)) throw new Error(BASE_URL_NEEDS_HTTPS);
  let path = url.pathname.replace(/\/+$/u, '');
  path = path.replace(ENDPOINT_SUFFIX, '').replace(/\/+$/u, '');
  if (path === '') path = '/v1';
  return `${url.origin}${path}`;
}

export type ProviderClientFactory = (provider: ProviderRecord) => ModelListClient;

function idsOf(reply: unknown): string[] {
  const data = Array.isArray(reply) ? reply : (reply as { data?: unknown } | null)?.data;
  if (!Array.isArray(data)) return [];
  const ids: string[] = [];
  for (const item of data) {
    const id = typeof item === 'string' ? item : (item as { id?: unknown } | null)?.id;
    if (typeof id === 'string' && id.trim() !== '') ids.push(id.trim());
  }
  return ids;
}

/** The provider's model ids from its /models with its key as bearer token; throws what the client throws. */
export async function listProviderModelIds(
  provider: ProviderRecord,
  signal?: AbortSignal,
  createClient: ProviderClientFactory = defaultHubServices.createProviderClient,
): Promise<string[]> {
  const client = createClient({ ...provider, base_url: normalizeProviderBaseUrl(provider.base_url) });
  return idsOf(await client.models.list(signal));
}
