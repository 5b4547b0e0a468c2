// Short texts shared by the tool answers: one-line cuts and durations in Russian units.
import { collapseWhitespace } from '../../shell/services/api/redact';

/** Whitespace folded to single spaces; longer than `limit` keeps limit−1 characters and ends with "…". */
export function shortenText(text: string, limit: number): string {
  const folded = collapseWhitespace(text);
  if (folded.length <= limit) return folded;
  // Characters are counted only as far as the cut: a long text is not split into an array of them.
  const keep = Math.max(0, limit - 1);
  let units = 0;
  let points = 0;
  let cut = 0;
  for (const ch of folded) {
    if (points === keep) cut = units;
    points += 1;
    if (points > limit) break;
    units += ch.length;
  }
  if (points <= limit) return folded;
  return `${folded.slice(0, cut).trimEnd()}…`;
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
