// Whether the daemon searches the web by itself: the built-in provider sends no search header and leaves the
// search to it, and a daemon without a search of its own refuses such a call with SEARCH_PROVIDER_REQUIRED.
import { toolsBaseUrl } from './endpoints';
import { toolsFetch } from './transport';
import { isObject } from '../values';

export type NativeSearch = 'available' | 'missing' | 'unknown';

const probes = new Map<string, Promise<NativeSearch>>();

async function probe(): Promise<NativeSearch> {
  try {
    const response = await toolsFetch('/tools/web_search', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ query: 'quorbench', count: 1 }),
    });
    const body: unknown = await response.json().catch(() => null);
    if (isObject(body) && body['code'] === 'SEARCH_PROVIDER_REQUIRED') return 'missing';
    return response.ok && !(isObject(body) && body['isError'] === true) ? 'available' : 'unknown';
  } catch {
    return 'unknown';
  }
}

/** Asked once per tool service for the page's life; a failed or unclear answer is "unknown". */
export function nativeSearchState(): Promise<NativeSearch> {
  const key = toolsBaseUrl();
  let known = probes.get(key);
  if (!known) {
    known = probe();
    probes.set(key, known);
    // An unclear answer may be a daemon that was still starting: the next look asks again.
    void known.then((state) => state === 'unknown' && probes.delete(key));
  }
  return known;
}
