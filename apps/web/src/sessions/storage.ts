// What the session side of the data store needs beyond the shared JSON primitives of the configuration
// side: raw text writes for the transcript mirror, and the time, title and size helpers.
import { isNonBlankText, isObject as isPlainObject } from '../values';
import { readStorage } from '../shell/services/storage';
export { newId } from '../shell/services/settings/ids';
// Raw text writes, and the storage object itself so deferred work can tell whether it still talks to the same one.
export { writeStorage as writeStoredText, pageStorage as currentLocalStorage } from '../shell/services/storage';

/** Whether the key is currently present; false when storage cannot be read. */
export function hasStored(key: string): boolean {
  return readStorage(key) !== null;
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

/** The date of a text as milliseconds; null when it is missing, blank or unparsable. */
export function parsedDateMs(value: unknown): number | null {
  if (!isNonBlankText(value)) return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

/** A non-empty text that the page's date parser accepts. */
export function isValidDateText(value: unknown): value is string {
  return parsedDateMs(value) !== null;
}

/** The date of a text as milliseconds; unparsable or missing counts 0. */
export function dateMs(value: unknown): number {
  return parsedDateMs(value) ?? 0;
}

export { isPlainObject };
