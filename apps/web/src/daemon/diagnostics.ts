// The page's diagnostics log (the last warnings and errors it noticed, credentials masked as they are
// recorded) and the registry of components that hold delayed writes.
import { collapseWhitespace, cutCodePoints } from '../shell/services/api/redact';
import { maskJsonSecretMembers } from '../shell/services/sanitize';
import { isFiniteNumber } from '../values';

export const DIAGNOSTICS_MAX_ENTRIES = 200;
export const DIAGNOSTIC_MESSAGE_MAX = 500;
export const MASKED = '«скрыто»';

export interface DiagnosticEntry {
  id: number;
  at: number;
  level: string;
  source: string;
  message: string;
}

const entries: DiagnosticEntry[] = [];
const listeners = new Set<() => void>();
let nextId = 1;

const VALUE = `("[^"]*"|'[^']*'|[^\\s,;]+)`;
const SEPARATOR = `(\\s*[:=]\\s*)`;
const CREDENTIAL_NAMES =
  '(?:api[_-]?key|access[_-]?token|refresh[_-]?token|auth[_-]?token|client[_-]?secret|apikey|token|secret|password|passwd|pwd)';

const MASKS: ReadonlyArray<[RegExp, string]> = [
  [/\bBearer\s+[^\s,;]+/gi, `Bearer ${MASKED}`],
  [new RegExp(`\\b(${CREDENTIAL_NAMES})${SEPARATOR}${VALUE}`, 'gi'), `$1$2${MASKED}`],
  [new RegExp(`\\b(key|secret|password|passwd)${SEPARATOR}[A-Za-z0-9+/=_-]{40,}`, 'gi'), `$1$2${MASKED}`],
  // A model provider's key and a code host's personal token in their usual forms.
  [/(?<![A-Za-z0-9_-])sk-[A-Za-z0-9_-]{6,}/g, MASKED],
  [/(?<![A-Za-z0-9_])ghp_[A-Za-z0-9]{6,}/g, MASKED],
];

function masked(message: unknown): string {
  try {
    // JSON members first: the named rule below stops at the quote that closes a member's name.
    let text = maskJsonSecretMembers(message === undefined || message === null ? '' : String(message), MASKED);
    for (const [pattern, replacement] of MASKS) text = text.replace(pattern, replacement);
    return text;
  } catch {
    // Nothing of a message that could not be read or masked is kept.
    return MASKED;
  }
}

function notify(): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch {
      /* a failing listener does not stop the others */
    }
  }
}

export function logDiagnostic(level: string, source: string, message: unknown): DiagnosticEntry {
  const entry: DiagnosticEntry = {
    id: nextId,
    at: Date.now(),
    level,
    source,
    message: cutCodePoints(collapseWhitespace(masked(message)), DIAGNOSTIC_MESSAGE_MAX),
  };
  nextId += 1;
  entries.push(entry);
  if (entries.length > DIAGNOSTICS_MAX_ENTRIES) entries.splice(0, entries.length - DIAGNOSTICS_MAX_ENTRIES);
  notify();
  return entry;
}

export function listDiagnostics(): DiagnosticEntry[] {
  return entries.map((entry) => ({ ...entry }));
}

export function onDiagnosticsChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Ids keep counting after a clear, so a copied line never names two entries. */
export function clearDiagnostics(): void {
  if (entries.length === 0) return;
  entries.length = 0;
  notify();
}

export function recentDiagnosticErrors(count: number = 20): DiagnosticEntry[] {
  if (!isFiniteNumber(count) || count <= 0) return [];
  return entries
    .filter((entry) => entry.level === 'error')
    .reverse()
    .slice(0, Math.floor(count))
    .map((entry) => ({ ...entry }));
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDiagnosticLine(entry: DiagnosticEntry): string {
  const at = new Date(entry.at);
  const time = Number.isFinite(entry.at)
    ? `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`
    : '--:--:--';
  return `[${time}] ${entry.level.toUpperCase()} ${entry.source}: ${entry.message}`;
}

// Pending writers ----------------------------------------------------------------------------------------

export interface PendingWriter {
  flush(): void;
  discard(): void;
}

const writers = new Set<PendingWriter>();

export function registerPendingWriter(writer: PendingWriter): () => void {
  writers.add(writer);
  return () => {
    writers.delete(writer);
  };
}

function eachWriter(call: (writer: PendingWriter) => void): void {
  for (const writer of [...writers]) {
    try {
      call(writer);
    } catch {
      /* a failing writer does not stop the others, and is not reported */
    }
  }
}

export function flushPendingWriters(): void {
  eachWriter((writer) => writer.flush());
}

export function discardPendingWriters(): void {
  eachWriter((writer) => writer.discard());
}
