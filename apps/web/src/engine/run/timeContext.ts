// The time note: the model is told the owner's current time and how long ago the last message was,
// at most once a minute per session, and the same note again within one turn.
import { isFiniteNumber } from '../../values';

export const TIME_REFRESH_MS = 60_000;
const MAX_ELAPSED_MS = 365 * 24 * 3600 * 1000;
const EPOCH_TEXT = '1970-01-01T00:00:00+00:00';

const pad = (n: number, width = 2) => String(Math.trunc(Math.abs(n))).padStart(width, '0');

function offsetText(minutes: number): string {
  const sign = minutes < 0 ? '-' : '+';
  return `${sign}${pad(Math.floor(Math.abs(minutes) / 60))}:${pad(Math.abs(minutes) % 60)}`;
}

// One formatter per zone (null for a zone the platform does not know), built on first use: every model
// request asks for the time.
const zoneFormats = new Map<string, Intl.DateTimeFormat | null>();

function zoneFormat(zone: string): Intl.DateTimeFormat | null {
  let format = zoneFormats.get(zone);
  if (format !== undefined) return format;
  try {
    format = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
    });
  } catch {
    format = null;
  }
  if (zoneFormats.size >= 64) zoneFormats.clear();
  zoneFormats.set(zone, format);
  return format;
}

export function isValidTimeZone(zone: string | null | undefined): zone is string {
  return !!zone && zoneFormat(zone) !== null;
}

/** The time in the zone as YYYY-MM-DDTHH:MM:SS±HH:MM; without a usable zone, local time and offset. */
export function zonedTimeText(time: number, zone: string | null | undefined): string {
  const date = new Date(time);
  if (!Number.isFinite(date.getTime())) return EPOCH_TEXT;
  const format = zone ? zoneFormat(zone) : null;
  if (format) {
    const parts = format.formatToParts(date);
    const get = (type: string) => Number(parts.find((p) => p.type === type)?.value ?? '0');
    const hour = get('hour') === 24 ? 0 : get('hour');
    const wall = Date.UTC(get('year'), get('month') - 1, get('day'), hour, get('minute'), get('second'));
    const offset = Math.round((wall - Math.floor(time / 1000) * 1000) / 60_000);
    return `${pad(get('year'), 4)}-${pad(get('month'))}-${pad(get('day'))}T${pad(hour)}:${pad(get('minute'))}:${pad(get('second'))}${offsetText(offset)}`;
  }
  const offset = -date.getTimezoneOffset();
  return (
    `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}${offsetText(offset)}`
  );
}

export function elapsedText(now: number, last: number | null | undefined): string {
  if (!isFiniteNumber(last)) return 'Время с предыдущего сообщения — неизвестно';
  const ms = now - last;
  if (ms < 0 || ms > MAX_ELAPSED_MS) return 'Время с предыдущего сообщения — неизвестно';
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const parts = [...(h > 0 ? [`${h} ч`] : []), ...(h > 0 || m > 0 ? [`${m} мин`] : []), `${s} с`];
  return `прошло ${parts.join(' ')} с предыдущего сообщения`;
}

export function timeNote(
  now: number,
  zone: string | null | undefined,
  lastMessageAt: number | null | undefined,
): string {
  const elapsed = elapsedText(now, lastMessageAt);
  if (isValidTimeZone(zone)) return `Сейчас ${zonedTimeText(now, zone)} (зона ${zone}, источник: браузер). ${elapsed}.`;
  return (
    `Сейчас ${zonedTimeText(now, null)}. Зона пользователя неизвестна (источник: неизвестен), поэтому не считай показанный сдвиг зоной пользователя ` +
    `и не угадывай зону — спроси пользователя, в какой он зоне. ${elapsed}.`
  );
}

export interface TimeContextConfig {
  refreshMs?: number;
  timeZone?: () => string | null | undefined;
  /** The time of the last user or assistant message, not counting automatic notices. */
  lastMessageAt?: () => number | null | undefined;
  now?: () => number;
}

export function pageTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    return undefined;
  }
}

/** Decides the note of a turn: the same note within a turn, none within the refresh time, else a new one. */
export function createTimeContext(config: TimeContextConfig = {}) {
  const refreshMs = config.refreshMs ?? TIME_REFRESH_MS;
  const now = config.now ?? Date.now;
  const zone = config.timeZone ?? pageTimeZone;
  const lastBySession = new Map<string, number>();
  const lastByRun = new WeakMap<object, number>();
  const turnNotes = new WeakMap<object, { turn: number; text: string }>();
  return (turn: number, runScope: object, sessionId: string | null | undefined): string | null => {
    const same = turnNotes.get(runScope);
    if (same && same.turn === turn) return same.text;
    const at = now();
    const last = sessionId ? lastBySession.get(sessionId) : lastByRun.get(runScope);
    if (last !== undefined && at - last < refreshMs) return null;
    const text = timeNote(at, zone(), config.lastMessageAt?.());
    if (sessionId) lastBySession.set(sessionId, at);
    else lastByRun.set(runScope, at);
    turnNotes.set(runScope, { turn, text });
    return text;
  };
}
