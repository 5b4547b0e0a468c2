// Counts and one-line summaries of a proposed write, cached because approval cards and tool rows ask
// for the same preview on every render.
import { MAX_DIFF_LINES, countChanges, lineDiff, type DiffLine } from './lineDiff';

/** A proposed write: the whole file before and after. */
export interface DiffPreviewData {
  path: string;
  before: string;
  after: string;
}

export interface DiffPreviewStats {
  lines: DiffLine[];
  added: number;
  removed: number;
  changed: number;
  complete: boolean;
  note: string | null;
}

export const DIFF_STATS_CACHE_LIMIT = 25;
export const INCOMPLETE_DIFF_NOTE = `показаны не все изменения — файл слишком большой для полного диффа (лимит ${MAX_DIFF_LINES} строк)`;

const statsCache = new Map<string, DiffPreviewStats>();

export function diffPreviewStats(preview: DiffPreviewData): DiffPreviewStats {
  const key = `${preview.before.length}:${preview.after.length}:${preview.before}${preview.after}`;
  const cached = statsCache.get(key);
  if (cached) return cached;
  const { lines, complete } = lineDiff(preview.before, preview.after);
  const { added, removed } = countChanges(lines);
  const stats: DiffPreviewStats = {
    lines,
    added,
    removed,
    changed: added + removed,
    complete,
    note: complete ? null : INCOMPLETE_DIFF_NOTE,
  };
  // The oldest inserted entry goes first; a hit does not refresh an entry.
  if (statsCache.size >= DIFF_STATS_CACHE_LIMIT) statsCache.delete(statsCache.keys().next().value!);
  statsCache.set(key, stats);
  return stats;
}

export function diffSummary(preview: DiffPreviewData): string {
  const stats = diffPreviewStats(preview);
  if (stats.complete) return `${preview.path} · +${stats.added} −${stats.removed}`;
  return `${preview.path} · +≥${stats.added} −≥${stats.removed} · ${stats.note}`;
}

/** Reads a diff preview out of an untyped record (tool steps and approvals carry it as plain data). */
export function asDiffPreview(value: unknown): DiffPreviewData | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  if (typeof record.path !== 'string' || typeof record.before !== 'string' || typeof record.after !== 'string')
    return null;
  return { path: record.path, before: record.before, after: record.after };
}
