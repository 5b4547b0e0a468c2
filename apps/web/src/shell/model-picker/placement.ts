// Where the pickers' floating panels go: the task popovers next to their trigger, the picker's list under
// (or above) its trigger inside the enclosing section.

export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export interface PopoverPlace {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
  side: 'below' | 'above';
}

export const POPOVER_MARGIN = 12;
export const POPOVER_GAP = 8;
export const POPOVER_MIN_HEIGHT = 160;

/** Below when the panel fits there, or fits on neither side and below has more room; else above. */
export function placeTaskPopover(
  trigger: Box,
  panelHeight: number,
  viewport: { width: number; height: number },
  controlWidth: number,
): PopoverPlace {
  const width = Math.max(0, Math.min(controlWidth, viewport.width - 2 * POPOVER_MARGIN));
  const below = viewport.height - trigger.bottom - POPOVER_GAP - POPOVER_MARGIN;
  const above = trigger.top - POPOVER_GAP - POPOVER_MARGIN;
  const fitsBelow = panelHeight <= below;
  const fitsAbove = panelHeight <= above;
  const side = fitsBelow || (!fitsAbove && below >= above) ? 'below' : 'above';
  const maxHeight = Math.max(POPOVER_MIN_HEIGHT, side === 'below' ? below : above);
  const height = Math.min(panelHeight, maxHeight);
  const top =
    side === 'below' ? trigger.bottom + POPOVER_GAP : Math.max(POPOVER_MARGIN, trigger.top - POPOVER_GAP - height);
  const left = Math.min(
    Math.max(trigger.left, POPOVER_MARGIN),
    Math.max(POPOVER_MARGIN, viewport.width - POPOVER_MARGIN - width),
  );
  return { left, top, width, maxHeight, side };
}

export const LIST_MARGIN = 14;
export const LIST_GAP = 6;
export const LIST_MAX_HEIGHT = 360;

/** The picker's list in a column: above only when there is more room there and less than needed below.
 *  It starts at the trigger's left edge and moves left (`shift`, never past the container's left margin) when
 *  it would stick out on the right: a list wider than the container's room makes a scrolling section jump
 *  sideways once its search field takes the focus. */
export function placeColumnList(
  trigger: Box,
  container: Box,
  needed: number,
  width = 0,
): { side: 'below' | 'above'; maxHeight: number; shift: number } {
  const below = container.bottom - trigger.bottom - LIST_GAP - LIST_MARGIN;
  const above = trigger.top - container.top - LIST_GAP - LIST_MARGIN;
  const want = Math.min(needed, LIST_MAX_HEIGHT);
  const side = below < want && above > below ? 'above' : 'below';
  const over = trigger.left + width - (container.right - LIST_MARGIN);
  const shift = over > 0 ? -Math.min(over, Math.max(0, trigger.left - container.left - LIST_MARGIN)) : 0;
  return { side, maxHeight: Math.max(0, Math.min(LIST_MAX_HEIGHT, side === 'below' ? below : above)), shift };
}
