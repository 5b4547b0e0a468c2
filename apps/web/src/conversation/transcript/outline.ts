// The turn outline: the daemon's durable index of a session's turns when it has one, else an outline
// read from the turns loaded in the page.
import { shortenText } from '../../engine/tools/text';
import { isObject } from '../../values';

export const DURABLE_TURNS_PAGE_LIMIT = 20;
const PREVIEW_LIMIT = 200;
const PREVIEW_CACHE_LIMIT = 4096;

// The loaded-turn outline is rebuilt whenever the trajectory changes (every step of a run); the texts of
// the turns are the same string objects each time, so their previews are looked up instead of folded again.
const previews = new Map<string, string>();

function preview(text: string): string {
  const known = previews.get(text);
  if (known !== undefined) return known;
  const shown = shortenText(text, PREVIEW_LIMIT);
  if (previews.size >= PREVIEW_CACHE_LIMIT) previews.clear();
  previews.set(text, shown);
  return shown;
}

export interface OutlineEntry {
  turn: number;
  preview: string;
  response: string | null;
  startedAt: string | null;
  settled: boolean;
  fromEventIndex: number;
}

export type DurableOutlineState =
  | { status: 'loading'; entries: OutlineEntry[]; nextBefore: null }
  | { status: 'unavailable'; entries: OutlineEntry[]; nextBefore: null }
  | { status: 'durable'; entries: OutlineEntry[]; nextBefore: number | null };

export function durableTurnOutlinePath(sessionId: string, before?: number | null): string {
  const base = `/sessions/${encodeURIComponent(sessionId)}/turns?limit=${DURABLE_TURNS_PAGE_LIMIT}`;
  return typeof before === 'number' ? `${base}&before=${before}` : base;
}

const isInt = (v: unknown, min: number): v is number => typeof v === 'number' && Number.isInteger(v) && v >= min;

function validPreview(v: unknown): boolean {
  if (v === null || v === undefined) return true;
  return (
    isObject(v) &&
    isInt(v.seq, 1) &&
    typeof v.preview === 'string' &&
    isInt(v.length, 0) &&
    typeof v.truncated === 'boolean'
  );
}

function previewText(v: unknown): string {
  return isObject(v) && typeof v.preview === 'string' ? shortenText(v.preview, PREVIEW_LIMIT) : '';
}

function entryOf(turn: unknown): OutlineEntry | null {
  if (!isObject(turn)) return null;
  if (!isInt(turn.turn, 1) || !isInt(turn.start_seq, 1)) return null;
  if (turn.end_seq !== undefined && turn.end_seq !== null && !isInt(turn.end_seq, 1)) return null;
  if (!validPreview(turn.prompt) || !validPreview(turn.answer)) return null;
  if (typeof turn.settled !== 'boolean') return null;
  const started =
    typeof turn.started_at_ms === 'number' && Number.isFinite(turn.started_at_ms)
      ? new Date(turn.started_at_ms).toISOString()
      : null;
  return {
    turn: turn.turn,
    preview: previewText(turn.prompt),
    response: turn.settled && isObject(turn.answer) ? previewText(turn.answer) : null,
    startedAt: started,
    settled: turn.settled,
    fromEventIndex: turn.start_seq,
  };
}

interface ReadPage {
  entries: OutlineEntry[];
  nextBefore: number | null;
}

function readPage(page: unknown): ReadPage | null {
  if (!isObject(page)) return null;
  if (typeof page.session_id !== 'string' || page.session_id.trim() === '') return null;
  if (typeof page.latest !== 'number' || !Array.isArray(page.turns)) return null;
  if (page.next_before !== undefined && page.next_before !== null && !isInt(page.next_before, 1)) return null;
  const entries = page.turns.map(entryOf).filter((e): e is OutlineEntry => e !== null);
  return {
    entries: entries.sort((a, b) => a.turn - b.turn),
    nextBefore: isInt(page.next_before, 1) ? page.next_before : null,
  };
}

export function applyDurableOutlinePage(page: unknown): DurableOutlineState {
  const read = readPage(page);
  if (!read) return { status: 'unavailable', entries: [], nextBefore: null };
  return { status: 'durable', entries: read.entries, nextBefore: read.nextBefore };
}

export function applyDurableOutlineEarlierPage(state: DurableOutlineState, page: unknown): DurableOutlineState {
  const read = readPage(page);
  if (!read || state.status !== 'durable') return state;
  const known = new Set(state.entries.map((e) => e.fromEventIndex));
  const merged = [...state.entries, ...read.entries.filter((e) => !known.has(e.fromEventIndex))].sort(
    (a, b) => a.turn - b.turn,
  );
  return { status: 'durable', entries: merged, nextBefore: read.nextBefore };
}

// ---------------------------------------------------------------- the outline of loaded turns

export type OutlineEvent =
  | { type: 'turn/start'; turn?: unknown }
  | { type: 'user/message'; text: string; role?: string; source?: string; origin?: string; author?: string }
  | { type: 'assistant/message'; text: string }
  | { type: 'turn/end' };

export interface LoadedTurn {
  userText: string;
  /** App-written turns (continuations, notices) carry a note kind. */
  note?: string | null;
  answer: string;
  settled: boolean;
}

export function turnOutlineEvents(turns: readonly LoadedTurn[]): OutlineEvent[] {
  const events: OutlineEvent[] = [];
  for (const turn of turns) {
    events.push({ type: 'turn/start' });
    events.push(
      turn.note
        ? { type: 'user/message', text: turn.userText, role: 'user', source: 'injected' }
        : { type: 'user/message', text: turn.userText, role: 'user' },
    );
    if (turn.answer !== '') events.push({ type: 'assistant/message', text: turn.answer });
    if (turn.settled) events.push({ type: 'turn/end' });
  }
  return events;
}

const FROM_USER = new Set(['user', 'human']);

function fromUser(event: Extract<OutlineEvent, { type: 'user/message' }>): boolean {
  // Every stated origin must say the user: an injected source never counts.
  const stated = [event.role, event.source, event.origin, event.author].filter(
    (v): v is string => typeof v === 'string',
  );
  return stated.length > 0 && stated.every((v) => FROM_USER.has(v.toLowerCase()));
}

export function outlineFromEvents(events: readonly OutlineEvent[]): OutlineEntry[] {
  const entries: OutlineEntry[] = [];
  let open: (OutlineEntry & { draft: string; hasPreview: boolean }) | null = null;
  const close = () => {
    if (!open) return;
    const { draft: _draft, hasPreview: _has, ...entry } = open;
    entries.push(entry);
    open = null;
  };
  events.forEach((event, index) => {
    if (event.type === 'turn/start') {
      const last = open?.turn ?? entries[entries.length - 1]?.turn ?? 0;
      if (event.turn !== undefined && !isInt(event.turn, 1)) return;
      close();
      const number = isInt(event.turn, 1) && event.turn > last ? event.turn : last + 1;
      open = {
        turn: number,
        preview: '',
        response: null,
        startedAt: null,
        settled: false,
        fromEventIndex: index,
        draft: '',
        hasPreview: false,
      };
      return;
    }
    if (!open) return;
    const current: OutlineEntry & { draft: string; hasPreview: boolean } = open;
    if (event.type === 'user/message') {
      if (!current.hasPreview && fromUser(event)) {
        current.preview = preview(event.text);
        current.hasPreview = true;
      }
    } else if (event.type === 'assistant/message') {
      current.draft = event.text;
    } else {
      current.settled = true;
      current.response = current.draft ? preview(current.draft) : null;
      close();
    }
  });
  close();
  return entries;
}
