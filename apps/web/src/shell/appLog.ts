// The page's application log: a ring of the last entries, kept only for the page's life and read by
// problem reports.

export const APP_LOG_MAX_ENTRIES = 50;
export const APP_LOG_KIND_MAX = 40;
export const APP_LOG_MESSAGE_MAX = 300;

export interface AppLogEntry {
  time: number;
  kind: string;
  message: string;
}

const entries: AppLogEntry[] = [];

function oneLine(text: string, max: number): string {
  return [...text.replace(/[\r\n]+/g, ' ').trim()].slice(0, max).join('');
}

export function recordAppLog(kind: string, message: string): void {
  entries.push({ time: Date.now(), kind: oneLine(String(kind), APP_LOG_KIND_MAX), message: oneLine(String(message), APP_LOG_MESSAGE_MAX) });
  if (entries.length > APP_LOG_MAX_ENTRIES) entries.splice(0, entries.length - APP_LOG_MAX_ENTRIES);
}

/** The last `max` entries, oldest first. */
export function appLogTail(max: number = APP_LOG_MAX_ENTRIES): AppLogEntry[] {
  return max <= 0 ? [] : entries.slice(-max);
}

export function appLogText(max?: number): string {
  return appLogTail(max)
    .map((e) => `${new Date(e.time).toISOString()} ${e.kind}: ${e.message}`)
    .join('\n');
}
