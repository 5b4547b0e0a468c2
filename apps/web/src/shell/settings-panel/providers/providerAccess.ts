// What the providers section asks of a provider endpoint: its base URL made canonical (HTTPS unless the
// host is this machine) and the ids of its /models, fetched with the provider's own key.
import { defaultHubServices } from '../../app-state/services';
import type { ModelListClient } from '../../app-state/catalog';
import type { ProviderRecord } from '../../settings/types';

// The one reading of a provider base URL is the provider client's.
export {
  BASE_URL_NEEDS_HTTPS,
  BASE_URL_NOT_A_URL as BASE_URL_UNPARSABLE,
  BASE_URL_NOT_PLAIN as BASE_URL_SHAPE,
  normalizeProviderBaseUrl,
} from '../../api/providerClient';
import { normalizeProviderBaseUrl } from '../../api/providerClient';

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
