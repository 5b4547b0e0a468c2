// Long transcripts render only their last turns; older ones come back on request, 40 at a time.
import { pluralRu } from '@quor/ui';

export const TRANSCRIPT_WINDOW_TURNS = 40;
export const DEFAULT_TURN_HEIGHT_PX = 260;
export const LAST_TURN_GAP_PX = 24;
export const REVEAL_MARGIN_PX = 640;

export function initialWindowStart(turns: number): number {
  return Math.max(0, turns - TRANSCRIPT_WINDOW_TURNS);
}

export function revealedStart(start: number): number {
  return Math.max(0, start - TRANSCRIPT_WINDOW_TURNS);
}

export function medianHeight(heights: readonly number[]): number {
  const sorted = heights.filter((h) => Number.isFinite(h) && h > 0).sort((a, b) => a - b);
  if (sorted.length === 0) return DEFAULT_TURN_HEIGHT_PX;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

/** Heights of rendered cards from their tops: the gap to the next card; the last card with its gap. */
export function cardHeights(cards: readonly { top: number; height: number }[]): number[] {
  return cards.map((card, i) => {
    const next = cards[i + 1];
    return next ? next.top - card.top : card.height + LAST_TURN_GAP_PX;
  });
}

const TURNS: [string, string, string] = ['ход', 'хода', 'ходов'];

export function revealTexts(hidden: number): { label: string; title: string; aria: string } {
  const k = Math.min(TRANSCRIPT_WINDOW_TURNS, hidden);
  return {
    label: `Ещё ${k}`,
    title: `Выше скрыто ${hidden} ${pluralRu(hidden, TURNS)} — нажмите или прокрутите вверх, чтобы показать`,
    aria: `Показать ещё ${k} ${pluralRu(k, TURNS)}`,
  };
}
