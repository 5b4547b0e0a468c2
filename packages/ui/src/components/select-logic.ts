// Pure parts of Select: where the list goes and which option a typed letter reaches.

export const SELECT_EDGE_GAP = 8;
export const SELECT_MIN_WIDTH = 180;
export const SELECT_VIEWPORT_MARGIN = 12;
export const SELECT_OPEN_UP_BELOW = 160;
export const SELECT_MIN_HEIGHT = 120;
export const SELECT_MAX_HEIGHT = 280;
export const SELECT_TRIGGER_GAP = 4;

export interface TriggerRect {
  left: number;
  top: number;
  bottom: number;
  width: number;
}

export interface ListPlacement {
  left: number;
  width: number;
  maxHeight: number;
  /** Distance from the viewport top (opening downwards) … */
  top?: number;
  /** … or from the viewport bottom (opening upwards). */
  bottom?: number;
  up: boolean;
}

export function placeSelectList(trigger: TriggerRect, viewport: { width: number; height: number }): ListPlacement {
  const width = Math.max(trigger.width, SELECT_MIN_WIDTH);
  const left = Math.max(SELECT_EDGE_GAP, Math.min(trigger.left, viewport.width - width - SELECT_EDGE_GAP));
  const below = viewport.height - trigger.bottom - SELECT_VIEWPORT_MARGIN;
  const above = trigger.top - SELECT_VIEWPORT_MARGIN;
  const up = below < SELECT_OPEN_UP_BELOW && above > below;
  const maxHeight = Math.min(SELECT_MAX_HEIGHT, Math.max(SELECT_MIN_HEIGHT, up ? above : below));
  return up
    ? { left, width, maxHeight, bottom: viewport.height - trigger.top + SELECT_TRIGGER_GAP, up }
    : { left, width, maxHeight, top: trigger.bottom + SELECT_TRIGGER_GAP, up };
}

/** The next option after `active` (wrapping round) whose label begins with `char`; `active` when none does. */
export function typeaheadIndex(labels: readonly string[], active: number, char: string): number {
  const wanted = char.toLowerCase();
  const count = labels.length;
  for (let step = 1; step <= count; step += 1) {
    const at = (((active + step) % count) + count) % count;
    if ((labels[at] ?? '').toLowerCase().startsWith(wanted)) return at;
  }
  return active;
}
