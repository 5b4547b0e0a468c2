// The page's application log: a ring of the last entries, kept only for the page's life and read by
// problem reports. Entries are scrubbed as they are recorded, so a secret never sits in the ring.
import { scrubReportText } from './sanitize';

export const APP_LOG_MAX_ENTRIES = 50;
export const APP_LOG_KIND_MAX = 40;
export const APP_LOG_MESSAGE_MAX = 300;
/** The tail's text is kept under this many characters by dropping its oldest lines. */
export const APP_LOG_TAIL_MAX_CHARS = 4000;

export interface AppLogEntry {
  time: number;
  kind: string;
  message: string;
}

export interface AppLogTailText {
  text: string;
  /** True when lines were dropped to fit the character limit. */
  cut: boolean;
}

const entries: AppLogEntry[] = [];

function oneLine(text: string, max: number): string {
  return [...scrubReportText(text.replace(/[\r\n]+/g, ' ').trim())].slice(0, max).join('');
}

export function recordAppLog(kind: string, message: string): void {
  entries.push({
    time: Date.now(),
    kind: oneLine(String(kind), APP_LOG_KIND_MAX),
    message: oneLine(String(message), APP_LOG_MESSAGE_MAX),
  });
  if (entries.length > APP_LOG_MAX_ENTRIES) entries.splice(0, entries.length - APP_LOG_MAX_ENTRIES);
}

/** The last `max` entries, oldest first. */
export function appLogTail(max: number = APP_LOG_MAX_ENTRIES): AppLogEntry[] {
  return max <= 0 ? [] : entries.slice(-max);
}

function entryLine(e: AppLogEntry): string {
  return `${new Date(e.time).toISOString()} ${e.kind}: ${e.message}`;
}

export function appLogText(max?: number): string {
  return appLogTail(max).map(entryLine).join('\n');
}

/** The tail as reports attach it: at most 50 lines, the oldest dropped while the text is over 4000 characters. */
export function appLogTailText(max: number = APP_LOG_MAX_ENTRIES): AppLogTailText {
  const lines = appLogTail(Math.min(max, APP_LOG_MAX_ENTRIES)).map(entryLine);
  let length = lines.reduce((sum, line) => sum + [...line].length, 0) + Math.max(0, lines.length - 1);
  let cut = false;
  while (lines.length > 1 && length > APP_LOG_TAIL_MAX_CHARS) {
    length -= [...lines.shift()!].length + 1;
    cut = true;
  }
  return { text: lines.join('\n'), cut };
}
