// The messages between the page and the diff worker, and the one place that computes a reply.
import { countChanges, lineDiff, type DiffLine } from './lineDiff';
import { errorText } from '../../values';

export interface DiffRequest {
  path: string;
  before: string;
  after: string;
}

export type DiffReply =
  | { ok: true; path: string; lines: DiffLine[]; added: number; removed: number; complete: boolean }
  | { ok: false; path: string; error: string };

export function computeDiffReply(request: DiffRequest): DiffReply {
  try {
    const { lines, complete } = lineDiff(request.before, request.after);
    const { added, removed } = countChanges(lines);
    return { ok: true, path: request.path, lines, added, removed, complete };
  } catch (error) {
    return { ok: false, path: request.path, error: errorText(error) };
  }
}

/** A reply as the worker should send it; anything else counts as garbage. */
export function isDiffReply(value: unknown): value is Partial<DiffReply> & { ok: boolean } {
  if (!value || typeof value !== 'object') return false;
  const reply = value as Record<string, unknown>;
  if (reply.path !== undefined && typeof reply.path !== 'string') return false;
  if (reply.ok === true) {
    return (
      Array.isArray(reply.lines) &&
      typeof reply.added === 'number' &&
      typeof reply.removed === 'number' &&
      typeof reply.complete === 'boolean'
    );
  }
  return reply.ok === false && typeof reply.error === 'string';
}
