// Full-text search over the saved sessions: occurrence counting, ranking and the snippet around the first hit.
import type { SearchDoc } from '../../shell/app-state/types';

export const SEARCH_DEBOUNCE_MS = 120;
export const SEARCH_HIT_LIMIT = 20;
export const SNIPPET_RADIUS = 80;

export interface SearchHit {
  sessionId: string;
  workspaceId: string;
  title: string;
  updatedAt: string;
  score: number;
  snippet: string;
}

export interface Snippet {
  snippet: string;
  /** Where the mark starts inside `snippet`; -1 without a mark. */
  start: number;
  length: number;
}

export const searchTerm = (query: string): string => query.trim().toLowerCase();

/**
 * Positions of the term in the text, without overlap. Lower-casing can change a text's length, so a hit of
 * the lower-cased text counts only when the original slice lower-cases to the term too.
 */
function forEachOccurrence(text: string, term: string, lower: string, visit: (at: number) => boolean): void {
  if (term === '') return;
  let from = 0;
  for (;;) {
    const at = lower.indexOf(term, from);
    if (at < 0) return;
    if (text.slice(at, at + term.length).toLowerCase() === term) {
      if (!visit(at)) return;
      from = at + term.length;
    } else {
      from = at + 1;
    }
  }
}

export function countOccurrences(text: string, term: string): number {
  let count = 0;
  forEachOccurrence(text, term, text.toLowerCase(), () => {
    count += 1;
    return true;
  });
  return count;
}

function firstOccurrence(text: string, term: string): number {
  let found = -1;
  forEachOccurrence(text, term, text.toLowerCase(), (at) => {
    found = at;
    return false;
  });
  return found;
}

export function searchSnippet(text: string, query: string, radius: number = SNIPPET_RADIUS): Snippet {
  const term = searchTerm(query);
  const at = term === '' || text === '' ? -1 : firstOccurrence(text, term);
  if (at < 0) return { snippet: text.slice(0, 2 * radius), start: -1, length: 0 };
  const from = Math.max(0, at - radius);
  const to = Math.min(text.length, at + term.length + radius);
  const head = from > 0 ? '…' : '';
  const tail = to < text.length ? '…' : '';
  return { snippet: `${head}${text.slice(from, to)}${tail}`, start: at - from + head.length, length: term.length };
}

function dateValue(text: string): number {
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : 0;
}

function readLimit(limit: number): number {
  if (Number.isNaN(limit) || limit <= 0) return 0;
  return limit === Infinity ? Infinity : Math.floor(limit);
}

export function searchSessionDocs(
  query: string,
  documents: readonly SearchDoc[],
  limit: number = SEARCH_HIT_LIMIT,
): SearchHit[] {
  const term = searchTerm(query);
  const max = readLimit(limit);
  if (term === '' || max === 0 || documents.length === 0) return [];
  const counted: { doc: SearchDoc; inTitle: number; total: number; updated: number }[] = [];
  let most = 0;
  for (const doc of documents) {
    const inTitle = countOccurrences(doc.title, term);
    const total = inTitle + countOccurrences(doc.text, term);
    if (total === 0) continue;
    most = Math.max(most, total);
    counted.push({ doc, inTitle, total, updated: dateValue(doc.updatedAt) });
  }
  counted.sort(
    (a, b) =>
      Number(b.inTitle > 0) - Number(a.inTitle > 0) ||
      b.total - a.total ||
      b.updated - a.updated ||
      a.doc.sessionId.localeCompare(b.doc.sessionId),
  );
  return counted.slice(0, max).map(({ doc, inTitle, total }) => ({
    sessionId: doc.sessionId,
    workspaceId: doc.workspaceId,
    title: doc.title,
    updatedAt: doc.updatedAt,
    score: (inTitle > 0 ? most + 1 : 0) + total,
    snippet: searchSnippet(doc.text, term).snippet,
  }));
}
