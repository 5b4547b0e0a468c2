// Short texts shared by the tool answers: one-line cuts and durations in Russian units.
import { collapseWhitespace } from '../../shell/api/redact';

/** Whitespace folded to single spaces; longer than `limit` keeps limit−1 characters and ends with "…". */
export function shortenText(text: string, limit: number): string {
  const folded = collapseWhitespace(text);
  const points = Array.from(folded);
  if (points.length <= limit) return folded;
  return `${points.slice(0, Math.max(0, limit - 1)).join('').trimEnd()}…`;
}

/** "2.5 с", "42 с", "3 мин 5 с", "1 ч 2 мин"; empty for a negative or non-finite value. */
export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return '';
  const tenths = Math.round(ms / 100);
  const seconds = tenths / 10;
  if (seconds < 10) return `${seconds.toFixed(1)} с`;
  const whole = Math.floor(seconds);
  if (whole < 60) return `${whole} с`;
  const minutes = Math.floor(whole / 60);
  if (minutes < 60) {
    const rest = whole % 60;
    return rest === 0 ? `${minutes} мин` : `${minutes} мин ${rest} с`;
  }
  const hours = Math.floor(minutes / 60);
  const restMinutes = minutes % 60;
  return restMinutes === 0 ? `${hours} ч` : `${hours} ч ${restMinutes} мин`;
}
