// The turn rail's arithmetic: which ticks it draws, where, which turn is active, and where the rail
// and its preview card fit.

export const RAIL_MAX_TICKS = 60;
export const RAIL_MIN_WINDOW_PX = 1000;
export const RAIL_CONTENT_GAP_PX = 14;
export const RAIL_EDGE_GAP_PX = 10;
export const RAIL_COLLAPSED_PX = 12;
export const RAIL_UNFOLDED_PX = 30;
export const RAIL_MIN_HEIGHT_PX = 96;
export const RAIL_VERTICAL_INSET_PX = 10;
export const RAIL_EDGE_SNAP_PX = 4;
export const RAIL_ACTIVE_LINE = 0.34;
export const PREVIEW_WIDTH_PX = 248;
export const PREVIEW_GAP_PX = 10;
export const PREVIEW_WINDOW_INSET_PX = 8;
export const SCRUB_START_PX = 3;

/** Indexes of at most 60 ticks spread over `n` turns: round(i × (n − 1) / 59), without repeats. */
export function sampleTickIndexes(n: number): number[] {
  if (n <= RAIL_MAX_TICKS) return Array.from({ length: n }, (_, i) => i);
  const out: number[] = [];
  for (let i = 0; i < RAIL_MAX_TICKS; i += 1) {
    const index = Math.round((i * (n - 1)) / (RAIL_MAX_TICKS - 1));
    if (out[out.length - 1] !== index) out.push(index);
  }
  return out;
}

export function hitBoxHeight(railHeight: number, ticks: number): number {
  const spacing = ticks > 1 ? railHeight / (ticks - 1) : 8;
  return Math.min(8, Math.max(3, Math.round(0.7 * spacing)));
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** A card's place along the rail, from its top within the scrolled content. */
export function cardRatio(cardTop: number, scrollHeight: number, clientHeight: number): number {
  const range = scrollHeight - clientHeight;
  return range > 0 ? clamp01(cardTop / range) : 0;
}

export interface RailPlacement {
  left: number;
  width: number;
  top: number;
  height: number;
}

/**
 * Where the rail sits: in the gutter right of the content, 14 px from it and 10 px from the panel's edge,
 * up to 30 px wide; null when it does not fit.
 */
export function railPlacement(
  panel: { left: number; right: number; top: number; bottom: number },
  contentRight: number,
  windowWidth: number,
): RailPlacement | null {
  if (windowWidth < RAIL_MIN_WINDOW_PX) return null;
  const left = contentRight + RAIL_CONTENT_GAP_PX;
  const room = Math.min(panel.right, windowWidth) - RAIL_EDGE_GAP_PX - left;
  if (room < RAIL_COLLAPSED_PX) return null;
  const height = panel.bottom - panel.top - 2 * RAIL_VERTICAL_INSET_PX;
  if (height < RAIL_MIN_HEIGHT_PX) return null;
  return { left, width: Math.min(RAIL_UNFOLDED_PX, room), top: panel.top + RAIL_VERTICAL_INSET_PX, height };
}

/** The index of the active card: the last at the bottom, the first at the top, else the reading line. */
export function activeCardIndex(
  cardTops: readonly number[],
  scrollTop: number,
  scrollHeight: number,
  clientHeight: number,
): number {
  if (cardTops.length === 0) return -1;
  if (scrollHeight - scrollTop - clientHeight <= RAIL_EDGE_SNAP_PX) return cardTops.length - 1;
  if (scrollTop <= RAIL_EDGE_SNAP_PX) return 0;
  const line = scrollTop + RAIL_ACTIVE_LINE * clientHeight;
  let active = 0;
  cardTops.forEach((top, i) => {
    if (top <= line) active = i;
  });
  return active;
}

export function nearestIndex(values: readonly number[], target: number): number {
  let best = -1;
  let distance = Infinity;
  values.forEach((v, i) => {
    const d = Math.abs(v - target);
    if (d < distance) {
      best = i;
      distance = d;
    }
  });
  return best;
}

/** The preview card right of the rail, or left of it when there is no room, kept inside the window. */
export function previewLeft(rail: RailPlacement, windowWidth: number): number {
  const right = rail.left + rail.width + PREVIEW_GAP_PX;
  if (right + PREVIEW_WIDTH_PX <= windowWidth - PREVIEW_WINDOW_INSET_PX) return right;
  const left = rail.left - PREVIEW_GAP_PX - PREVIEW_WIDTH_PX;
  return Math.max(PREVIEW_WINDOW_INSET_PX, Math.min(left, windowWidth - PREVIEW_WINDOW_INSET_PX - PREVIEW_WIDTH_PX));
}

export type TurnStatus = 'ok' | 'error' | 'truncated' | 'running' | 'pending';

export const STATUS_LINE: Partial<Record<TurnStatus, string>> = {
  error: 'ошибка',
  truncated: 'обрезано',
  running: 'выполняется',
  pending: 'ожидание',
};

export function reachStatement(reach: 'window' | 'durable', hasEarlier: boolean): string {
  if (reach === 'window') return 'Контур: только загруженное окно';
  return hasEarlier ? 'Контур всей сессии; более ранние ходы не подгружены' : 'Контур всей сессии';
}
