// The page's one client of the vendor account and model service, its tokens, and who hears of their changes.
import { isHostWebview } from '../bridge';
import { pageSecretBackend } from '../settings/secretBackend';
import { ApiClient, type FetchLike } from './apiClient';
import { shellFetch } from './shellFetch';
import { createSecretTokenStore, type SecretTokenStore, type TokenPair } from './tokenStores';
import { acquireOriginSlot } from '../limiter';
import type { StreamSlot } from './chatStream';
import { VENDOR_API_HOST } from './vendorHost';

export { VENDOR_API_HOST };
export const VENDOR_SERVICE_ID = 'plenara-api';
export const VENDOR_SERVICE_LABEL = 'Сервис Plenara';
export const VENDOR_REQUEST_TIMEOUT_MS = 123_000;
export const VENDOR_STREAM_TIMEOUT_MS = 95_000;

/**
 * The vendor API entry resolved with `configured` as its configured address: a configured http(s) address
 * wins, else the public default; the empty text when neither gives an address.
 */
export function resolveApiBase(configured: string | null | undefined = VENDOR_API_HOST): string {
  const text = (configured ?? '').trim().replace(/\/+$/, '');
  if (/^https?:\/\/[^/\s]+/i.test(text)) return text;
  return VENDOR_API_HOST;
}

type TokenListener = (pair: TokenPair | null) => void;
const tokenListeners: TokenListener[] = [];

/** Adds a listener of vendor token changes (called in registration order); returns its remover. */
export function onVendorTokenChange(listener: TokenListener): () => void {
  tokenListeners.push(listener);
  return () => {
    const index = tokenListeners.indexOf(listener);
    if (index >= 0) tokenListeners.splice(index, 1);
  };
}

function notifyTokenChange(pair: TokenPair | null): void {
  for (const listener of [...tokenListeners]) {
    try {
      listener(pair);
    } catch {
      /* one listener's failure does not stop the others */
    }
  }
}

let tokens: SecretTokenStore | null = null;

/** The vendor account's token store: the secret store with memory, plain storage only without one. */
export function vendorTokenStore(): SecretTokenStore {
  if (!tokens) {
    tokens = createSecretTokenStore(pageSecretBackend());
    // A pair that arrives from the keyring after start-up is a token change for the page.
    tokens.onLoaded(() => {
      const access = tokens?.getAccessToken() ?? null;
      const refresh = tokens?.getRefreshToken() ?? null;
      notifyTokenChange(access ? { access_token: access, refresh_token: refresh ?? '' } : null);
    });
  }
  return tokens;
}

/** Resolves once the stored account tokens have been read; start-up waits for it before its gates. */
export function vendorTokensReady(): Promise<void> {
  return vendorTokenStore().ready();
}

/** The access token of the signed-in account: the one reader for every part of the page. */
export function vendorAccessToken(): string | null {
  return vendorTokenStore().getAccessToken();
}

/** Signed in exactly while an access token is stored. */
export function isSignedIn(): boolean {
  return vendorAccessToken() !== null;
}

function pageTransport(): FetchLike | null {
  if (isHostWebview()) return shellFetch();
  return typeof fetch === 'function' ? (url, init) => fetch(url, init) : null;
}

/**
 * A plain browser keeps few connections per origin: there each streaming chat first takes a slot of the
 * page's per-origin limiter. Inside the desktop shell the host's HTTP plug-in carries them, unlimited.
 */
export function vendorStreamSlot(base: string): StreamSlot {
  return (signal) =>
    isHostWebview() ? Promise.resolve(() => {}) : acquireOriginSlot(`${base}/v1/chat/completions`, signal);
}

let vendor: ApiClient | null = null;

/** The vendor client, created on first use and kept for the life of the page. */
export function vendorApiClient(): ApiClient {
  if (!vendor) {
    const base = resolveApiBase();
    vendor = new ApiClient({
      baseUrl: base,
      streamSlot: vendorStreamSlot(base),
      fetch: pageTransport(),
      tokenStore: vendorTokenStore(),
      requestTimeoutMs: VENDOR_REQUEST_TIMEOUT_MS,
      streamIdleTimeoutMs: VENDOR_STREAM_TIMEOUT_MS,
      streamContentTimeoutMs: VENDOR_STREAM_TIMEOUT_MS,
      onTokenChange: notifyTokenChange,
    });
  }
  return vendor;
}
