// Favourite models, kept as a JSON list of item values; a broken value reads as none, a failed write is ignored.
import { readStorage, writeStorage } from '../services/storage';

export const FAVORITES_KEY = 'quorbench:model-favorites:v1';

export function readFavorites(): Set<string> {
  const stored = readStorage(FAVORITES_KEY);
  if (stored === null) return new Set();
  try {
    const parsed: unknown = JSON.parse(stored);
    if (!Array.isArray(parsed)) return new Set();
    return new Set(parsed.filter((v): v is string => typeof v === 'string' && v !== ''));
  } catch {
    return new Set();
  }
}

/** Toggles one value and writes the whole set; answers the new set. */
export function toggleFavorite(favorites: ReadonlySet<string>, value: string): Set<string> {
  const next = new Set(favorites);
  if (next.has(value)) next.delete(value);
  else next.add(value);
  writeStorage(FAVORITES_KEY, JSON.stringify([...next]));
  return next;
}
