// Where the vendor account's tokens live. The client reads and writes them only through a `TokenStore`.
// The page's vendor client uses `createSecretTokenStore`: the pair sits in the device's secret store and in
// memory; plain local storage is used only where no secret store can be reached.
import { readStorage, removeStorage, writeStorage } from '../storage';
import { RememberedEntry, type EntryHealth } from '../settings/rememberedEntry';
import { ACCESS_TOKEN_STORAGE_KEY, ACCOUNT_TOKENS_ENTRY, REFRESH_TOKEN_STORAGE_KEY } from '../settings/storageKeys';
import type { SecretBackend } from '../settings/types';
import { filledTextOf } from '../../../values';

export { ACCESS_TOKEN_STORAGE_KEY, REFRESH_TOKEN_STORAGE_KEY };

export interface TokenPair {
  access_token: string;
  refresh_token: string;
}

export interface TokenStore {
  getAccessToken(): string | null;
  getRefreshToken(): string | null;
  set(pair: TokenPair): void;
  clear(): void;
}

/** The two local-storage keys; null when absent or outside a window. */
export const localTokenStore: TokenStore = {
  getAccessToken: () => filledTextOf(readStorage(ACCESS_TOKEN_STORAGE_KEY)),
  getRefreshToken: () => filledTextOf(readStorage(REFRESH_TOKEN_STORAGE_KEY)),
  set(pair) {
    writeStorage(ACCESS_TOKEN_STORAGE_KEY, pair.access_token);
    writeStorage(REFRESH_TOKEN_STORAGE_KEY, pair.refresh_token);
  },
  clear() {
    removeStorage(ACCESS_TOKEN_STORAGE_KEY);
    removeStorage(REFRESH_TOKEN_STORAGE_KEY);
  },
};

export function memoryTokenStore(): TokenStore {
  let access: string | null = null;
  let refresh: string | null = null;
  return {
    getAccessToken: () => access,
    getRefreshToken: () => refresh,
    set(pair) {
      access = filledTextOf(pair.access_token);
      refresh = filledTextOf(pair.refresh_token);
    },
    clear() {
      access = null;
      refresh = null;
    },
  };
}

export interface SecretTokenStore extends TokenStore {
  /** Resolves once the stored pair was read (and an older plain copy moved). */
  ready(): Promise<void>;
  /** Where the pair is kept now. */
  location(): 'secret-store' | 'local-storage';
  /** Called when the pair read from the secret store differs from what was shown before it arrived. */
  onLoaded(listener: () => void): () => void;
}

function pairOf(map: Record<string, string>): TokenPair | null {
  const access = filledTextOf(map.access_token);
  const refresh = filledTextOf(map.refresh_token);
  return access || refresh ? { access_token: access ?? '', refresh_token: refresh ?? '' } : null;
}

/**
 * The account tokens in the secret store, cached in memory. Until the entry has been read, and for good when
 * the secret store is unavailable, the plain local-storage copy (the fallback) is what the store answers.
 */
export function createSecretTokenStore(backend: SecretBackend): SecretTokenStore {
  const health: EntryHealth = { durable: backend.reachable };
  const entry = new RememberedEntry(backend, ACCOUNT_TOKENS_ENTRY, health);
  let pair: TokenPair | null = pairOf({
    access_token: readStorage(ACCESS_TOKEN_STORAGE_KEY) ?? '',
    refresh_token: readStorage(REFRESH_TOKEN_STORAGE_KEY) ?? '',
  });
  let useSecretStore = backend.reachable;
  let changedBeforeLoad = false;
  const listeners = new Set<() => void>();

  const asMap = (): Record<string, string> => {
    if (!pair) return {};
    const map: Record<string, string> = {};
    if (pair.access_token) map.access_token = pair.access_token;
    if (pair.refresh_token) map.refresh_token = pair.refresh_token;
    return map;
  };

  const persist = async (): Promise<void> => {
    if (!useSecretStore) {
      if (pair) localTokenStore.set(pair);
      else localTokenStore.clear();
      return;
    }
    const saved = await entry.save(asMap);
    if (saved) {
      localTokenStore.clear();
    } else if (!health.durable) {
      // No keyring after all: keep the session usable across reloads the declared way.
      useSecretStore = false;
      if (pair) localTokenStore.set(pair);
      else localTokenStore.clear();
    }
  };

  const loaded = !backend.reachable
    ? Promise.resolve()
    : entry
        .load((stored, answered) => {
          if (!answered) {
            if (!health.durable) useSecretStore = false;
            return false;
          }
          if (changedBeforeLoad) return true;
          const fromKeyring = pairOf(stored);
          if (fromKeyring) {
            const before = JSON.stringify(pair);
            pair = fromKeyring;
            // A plain copy beside a keyring copy is only older data.
            localTokenStore.clear();
            return JSON.stringify(pair) !== before ? 'changed' : false;
          }
          // Nothing in the keyring yet: an older plain copy moves there.
          return pair ? true : false;
        })
        .then(async (outcome) => {
          if (outcome === true) await persist();
          if (outcome === 'changed') for (const listener of [...listeners]) listener();
        })
        .catch(() => undefined);

  return {
    getAccessToken: () => filledTextOf(pair?.access_token),
    getRefreshToken: () => filledTextOf(pair?.refresh_token),
    set(next) {
      changedBeforeLoad = true;
      pair = { access_token: next.access_token, refresh_token: next.refresh_token };
      void persist();
    },
    clear() {
      changedBeforeLoad = true;
      pair = null;
      // Both places: an older plain copy must not bring a signed-out account back.
      localTokenStore.clear();
      void persist();
    },
    ready: () => loaded,
    location: () => (useSecretStore ? 'secret-store' : 'local-storage'),
    onLoaded(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
