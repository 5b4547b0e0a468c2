// Guarded local storage: a store that is missing or throws reads as absent and drops writes.

/** The page's local storage, or null where it is missing or refuses to be touched. */
export function pageStorage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readStorage(key: string): string | null {
  try {
    return pageStorage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): boolean {
  try {
    const s = pageStorage();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeStorage(key: string): void {
  try {
    pageStorage()?.removeItem(key);
  } catch {
    /* dropped: the store is unavailable */
  }
}
