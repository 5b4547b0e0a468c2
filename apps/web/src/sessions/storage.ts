// What the session side of the data store needs beyond the shared JSON primitives of the configuration
// side: raw text writes for the transcript mirror, and the time, title and size helpers.
import { isObject as isPlainObject } from '../values';
export { newId } from '../shell/settings/ids';

function localStore(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function writeStoredText(key: string, text: string): boolean {
  const store = localStore();
  if (!store) return false;
  try {
    store.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

/** Whether the key is currently present; false when storage cannot be read. */
export function hasStored(key: string): boolean {
  try {
    return localStore()?.getItem(key) != null;
  } catch {
    return false;
  }
}

/** The storage object itself, so deferred work can tell whether it still talks to the same one. */
export function currentLocalStorage(): Storage | null {
  return localStore();
}

export function nowIso(): string {
  return new Date().toISOString();
}

export const TITLE_MAX = 200;

/** Trimmed with whitespace runs collapsed; null when empty or longer than TITLE_MAX characters. */
export function normaliseTitle(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const title = text.trim().replace(/\s+/g, ' ');
  if (title === '' || [...title].length > TITLE_MAX) return null;
  return title;
}

const encoder = typeof TextEncoder !== 'undefined' ? new TextEncoder() : null;

/** UTF-8 length in bytes (the character length where no encoder exists). */
export function utf8ByteLength(text: string): number {
  return encoder ? encoder.encode(text).length : text.length;
}

/** A non-empty text that the page's date parser accepts. */
export function isValidDateText(value: unknown): value is string {
  return typeof value === 'string' && value !== '' && !Number.isNaN(Date.parse(value));
}

/** The date of a text as milliseconds; unparsable or missing counts 0. */
export function dateMs(value: unknown): number {
  if (typeof value !== 'string' || value === '') return 0;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? 0 : ms;
}

export { isPlainObject };
