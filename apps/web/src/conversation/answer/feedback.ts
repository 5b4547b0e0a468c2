// Ratings of answers, kept by the local daemon in the session's journal under the assistant message's
// event id, with optimistic versions: a write names the version it replaces, so two windows never overwrite
// each other silently. Ratings never reach the model.
import { daemonFetch } from '../../daemon/transport';

export type Rating = 'up' | 'down';

export const FEEDBACK_CATEGORIES: readonly { id: string; label: string }[] = [
  { id: 'task-result', label: 'Результат задачи' },
  { id: 'instruction-following', label: 'Понимание и выполнение инструкций' },
  { id: 'product-interaction', label: 'Возможности и взаимодействие' },
  { id: 'service-stability', label: 'Стабильность сервиса' },
  { id: 'resource-cost', label: 'Расход ресурсов и стоимость' },
  { id: 'security-privacy-permission', label: 'Безопасность и доступы' },
  { id: 'other', label: 'Другое' },
];
const CATEGORY_IDS = new Set(FEEDBACK_CATEGORIES.map((c) => c.id));

export interface RatingItem {
  messageId: string;
  rating: Rating;
  category: string | null;
  note: string | null;
  version: number;
  createdAt: number;
  updatedAt: number;
}

export type FeedbackErrorCode =
  | 'unreachable'
  | 'session-not-found'
  | 'target-not-found'
  | 'version-conflict'
  | 'note-blank'
  | 'note-too-large'
  | 'invalid-category'
  | 'invalid-rating'
  | 'invalid-body'
  | 'method-not-allowed'
  | 'store-error'
  | 'malformed-response';

const DAEMON_CODES: Record<string, FeedbackErrorCode> = {
  SESSION_NOT_FOUND: 'session-not-found',
  TARGET_NOT_FOUND: 'target-not-found',
  INVALID_MESSAGE_ID: 'target-not-found',
  VERSION_CONFLICT: 'version-conflict',
  NOTE_BLANK: 'note-blank',
  NOTE_TOO_LARGE: 'note-too-large',
  INVALID_CATEGORY: 'invalid-category',
  INVALID_RATING: 'invalid-rating',
  INVALID_BODY: 'invalid-body',
  METHOD_NOT_ALLOWED: 'method-not-allowed',
};

const SHOWN_TEXTS: Record<FeedbackErrorCode, string> = {
  unreachable: 'Не удалось связаться с локальным демоном: оценка не сохранена.',
  'session-not-found': 'Демон не знает эту сессию: оценка не сохранена.',
  'target-not-found': 'Демон не нашёл это сообщение в журнале сессии: оценка не сохранена.',
  'version-conflict': 'Оценку изменили в другом месте: показана актуальная версия, повторите.',
  'note-blank': 'Заметка пустая: напишите текст или уберите заметку.',
  'note-too-large': 'Заметка слишком длинная: сократите её.',
  'invalid-category': 'Такой категории нет в списке: выберите категорию из списка.',
  'invalid-rating': 'Демон отклонил оценку: допустимы только «полезно» и «не помогло».',
  'invalid-body': 'Демон не принял запрос оценки: оценка не сохранена.',
  'method-not-allowed': 'Демон не поддерживает это действие для оценки.',
  'store-error': 'Демон не смог записать оценку в журнал сессии.',
  'malformed-response': 'Демон ответил неразборчиво: показать оценку нельзя.',
};

export class MessageFeedbackError extends Error {
  override name = 'MessageFeedbackError';
  constructor(
    readonly code: FeedbackErrorCode,
    message: string,
    readonly status: number | null = null,
    readonly current: RatingItem | null = null,
  ) {
    super(message);
  }
}

/** The text the footer shows for a failure of the rating client. */
export function feedbackErrorText(error: unknown): string {
  return error instanceof MessageFeedbackError ? SHOWN_TEXTS[error.code] : 'Не удалось сохранить оценку.';
}

export function readRatingItem(v: unknown): RatingItem | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.message_id !== 'string' || o.message_id === '') return null;
  if (o.rating !== 'up' && o.rating !== 'down') return null;
  if (typeof o.version !== 'number' || !Number.isFinite(o.version)) return null;
  const category =
    o.category === null || o.category === undefined
      ? null
      : typeof o.category === 'string' && CATEGORY_IDS.has(o.category)
        ? o.category
        : undefined;
  if (category === undefined) return null;
  const note = o.note === null || o.note === undefined ? null : typeof o.note === 'string' ? o.note : undefined;
  if (note === undefined) return null;
  const ms = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  const createdAt = ms(o.created_at_ms) ?? 0;
  return {
    messageId: o.message_id,
    rating: o.rating,
    category,
    note,
    version: o.version,
    createdAt,
    updatedAt: ms(o.updated_at_ms) ?? createdAt,
  };
}

const readItems = (v: unknown): RatingItem[] =>
  Array.isArray(v) ? v.map(readRatingItem).filter((i): i is RatingItem => i !== null) : [];

async function send(path: string, init: { method: string; body?: unknown }): Promise<Record<string, unknown>> {
  let response: Response;
  try {
    response = await daemonFetch(path, {
      method: init.method,
      ...(init.body !== undefined
        ? { body: JSON.stringify(init.body), headers: { 'content-type': 'application/json' } }
        : {}),
    });
  } catch {
    throw new MessageFeedbackError('unreachable', 'daemon unreachable');
  }
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    if (response.ok)
      throw new MessageFeedbackError('malformed-response', 'daemon returned a body that is not JSON', response.status);
    body = null;
  }
  const obj =
    typeof body === 'object' && body !== null && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  if (!response.ok) {
    const code = typeof obj.code === 'string' ? obj.code : '';
    const error =
      typeof obj.error === 'string' && obj.error !== ''
        ? obj.error
        : `daemon refused the feedback request (${response.status})`;
    throw new MessageFeedbackError(
      DAEMON_CODES[code] ?? 'store-error',
      error,
      response.status,
      readRatingItem(obj.current),
    );
  }
  return obj;
}

const feedbackPath = (sessionId: string, messageId?: string) =>
  `/sessions/${encodeURIComponent(sessionId)}/feedback${messageId !== undefined ? `/${encodeURIComponent(messageId)}` : ''}`;

const inFlightLists = new Map<string, Promise<RatingItem[]>>();

/** The session's ratings; concurrent lists of one session share one request. */
export function listFeedback(sessionId: string): Promise<RatingItem[]> {
  const running = inFlightLists.get(sessionId);
  if (running) return running;
  const work = send(feedbackPath(sessionId), { method: 'GET' }).then((b) => readItems(b.items));
  inFlightLists.set(sessionId, work);
  const drop = () => {
    if (inFlightLists.get(sessionId) === work) inFlightLists.delete(sessionId);
  };
  work.then(drop, drop);
  return work;
}

export interface RatingWrite {
  rating: Rating;
  category: string | null;
  note: string | null;
  /** The version being replaced, or null for a new rating. */
  ifVersion: number | null;
}

export async function putFeedback(
  sessionId: string,
  messageId: string,
  write: RatingWrite,
): Promise<{ item: RatingItem; items: RatingItem[] }> {
  // A write makes any list in flight stale.
  inFlightLists.delete(sessionId);
  const note = write.note !== null && write.note.trim() !== '' ? write.note : null;
  const body = await send(feedbackPath(sessionId, messageId), {
    method: 'PUT',
    body: { rating: write.rating, category: write.category, note, ifVersion: write.ifVersion },
  });
  const items = readItems(body.items);
  const item = readRatingItem(body.item) ?? items.find((i) => i.messageId === messageId) ?? null;
  if (!item)
    throw new MessageFeedbackError('malformed-response', 'daemon confirmed a feedback write without a readable item');
  return { item, items };
}

export async function deleteFeedback(
  sessionId: string,
  messageId: string,
  ifVersion: number | null,
): Promise<RatingItem[]> {
  inFlightLists.delete(sessionId);
  const body = await send(feedbackPath(sessionId, messageId), { method: 'DELETE', body: { ifVersion } });
  return readItems(body.items);
}

/** A thumb press: the same rating again withdraws it, another one replaces it without category or note. */
export function thumbPress(
  sessionId: string,
  messageId: string,
  current: RatingItem | null,
  rating: Rating,
): Promise<RatingItem[]> {
  if (current && current.rating === rating) return deleteFeedback(sessionId, messageId, current.version);
  return putFeedback(sessionId, messageId, {
    rating,
    category: null,
    note: null,
    ifVersion: current?.version ?? null,
  }).then(({ items }) => items);
}

/** After a version conflict the footer shows the server's current item alone (or nothing). */
export function itemsAfterFailure(error: unknown, items: RatingItem[]): RatingItem[] {
  if (error instanceof MessageFeedbackError && error.code === 'version-conflict')
    return error.current ? [error.current] : [];
  return items;
}

/**
 * The journal's event id of an answer: the n-th assistant message event whose content equals the answer
 * text, n being the answer's place among the turn's equal messages (1 when none matches).
 */
export function messageEventId(events: readonly unknown[], answer: string, nth: number): string | null {
  let seen = 0;
  const want = Math.max(1, Math.floor(nth) || 1);
  for (const event of events) {
    if (typeof event !== 'object' || event === null) continue;
    const e = event as { kind?: { kind?: unknown; content?: unknown }; envelope?: { event_id?: unknown } };
    if (e.kind?.kind !== 'assistant_message' || e.kind.content !== answer) continue;
    seen += 1;
    if (seen === want) return typeof e.envelope?.event_id === 'string' ? e.envelope.event_id : null;
  }
  return null;
}
