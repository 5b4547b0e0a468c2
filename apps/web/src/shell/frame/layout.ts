// The frame's size rules and their persistence. Pure functions; WorkspaceShell holds the live values.
import { isObject } from '../../values';

export const CONVERSATION_MIN = 720;
export const CONVERSATION_DEFAULT = 800;
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 400;
export const SIDEBAR_DEFAULT = 240;
export const DETAILS_MIN = 360;
export const DETAILS_MAX = 640;
export const DETAILS_DEFAULT = 430;
export const COLLAPSED_RAIL_WIDTH = 66;
export const NARROW_BREAKPOINT = 1199;
export const NARROW_QUERY = `(max-width: ${NARROW_BREAKPOINT}px)`;
export const FRAME_SLACK = 30;
export const SIDE_KEY_STEP = 24;
export const CONVERSATION_KEY_STEP = 80;
export const LAYOUT_PERSIST_DELAY_MS = 200;

export const LAYOUT_KEY = 'quor.layout.v3';
export const OLDER_LAYOUT_KEYS = ['quor.layout.v2', 'quor.layout.v1'] as const;

export interface FrameLayout {
  /** 0: no explicit width, the column keeps its default maximum. */
  conversationWidth: number;
  sidebarWidth: number;
  sidebarCollapsed: boolean;
  detailsWidth: number;
}

export interface LayoutStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function readObject(storage: LayoutStorage | null, key: string): Record<string, unknown> | null {
  if (!storage) return null;
  try {
    const text = storage.getItem(key);
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

/** The record loading would use now: the current key whole, or from an older key only its three fields. */
export function readStoredLayout(storage: LayoutStorage | null): Record<string, unknown> {
  const current = readObject(storage, LAYOUT_KEY);
  if (current) return current;
  for (const key of OLDER_LAYOUT_KEYS) {
    const older = readObject(storage, key);
    if (!older) continue;
    const picked: Record<string, unknown> = {};
    for (const field of ['sidebarWidth', 'sidebarCollapsed', 'detailsWidth'] as const) {
      if (field in older) picked[field] = older[field];
    }
    return picked;
  }
  return {};
}

export function loadLayout(storage: LayoutStorage | null): FrameLayout {
  const stored = readStoredLayout(storage);
  const conversation = stored.conversationWidth;
  return {
    conversationWidth:
      isNumber(conversation) && conversation > 0 ? Math.max(CONVERSATION_MIN, Math.round(conversation)) : 0,
    sidebarWidth: clamp(
      isNumber(stored.sidebarWidth) ? stored.sidebarWidth : SIDEBAR_DEFAULT,
      SIDEBAR_MIN,
      SIDEBAR_MAX,
    ),
    sidebarCollapsed: typeof stored.sidebarCollapsed === 'boolean' ? stored.sidebarCollapsed : false,
    detailsWidth: clamp(
      isNumber(stored.detailsWidth) ? stored.detailsWidth : DETAILS_DEFAULT,
      DETAILS_MIN,
      DETAILS_MAX,
    ),
  };
}

/** Writes the layout over what loading would read now, so an older key's values move into the current key. */
export function saveLayout(storage: LayoutStorage | null, layout: FrameLayout): boolean {
  if (!storage) return false;
  const record: Record<string, unknown> = {
    ...readStoredLayout(storage),
    sidebarWidth: layout.sidebarWidth,
    sidebarCollapsed: layout.sidebarCollapsed,
    detailsWidth: layout.detailsWidth,
  };
  if (layout.conversationWidth > 0) record.conversationWidth = layout.conversationWidth;
  try {
    storage.setItem(LAYOUT_KEY, JSON.stringify(record));
    return true;
  } catch {
    return false;
  }
}

export function sameLayout(a: FrameLayout, b: FrameLayout): boolean {
  return (
    a.conversationWidth === b.conversationWidth &&
    a.sidebarWidth === b.sidebarWidth &&
    a.sidebarCollapsed === b.sidebarCollapsed &&
    a.detailsWidth === b.detailsWidth
  );
}

/**
 * Saves 200 ms after the last change and never while a handle is dragged; a drag's end saves what it left.
 * A failed write stays pending and is tried again with the next change.
 */
export class LayoutSaver {
  private saved: FrameLayout;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: FrameLayout | null = null;

  constructor(
    initial: FrameLayout,
    private readonly write: (layout: FrameLayout) => boolean,
    private readonly delayMs: number = LAYOUT_PERSIST_DELAY_MS,
  ) {
    this.saved = initial;
  }

  update(layout: FrameLayout, dragging: boolean): void {
    this.cancel();
    this.pending = sameLayout(layout, this.saved) ? null : layout;
    if (!this.pending) return;
    if (dragging) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.store();
    }, this.delayMs);
  }

  /** Writes a change still waiting (the frame unmounts); nothing when everything is stored. */
  flush(): void {
    this.cancel();
    this.store();
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private store(): void {
    const layout = this.pending;
    if (!layout) return;
    if (this.write(layout)) {
      this.saved = layout;
      this.pending = null;
    }
  }
}

/** The conversation column against the measured width W: never wider than W, never under min(720, W). */
export function clampConversationWidth(width: number, measured: number): number {
  const room = Math.max(0, measured);
  const least = Math.min(CONVERSATION_MIN, room);
  return Math.min(room, Math.max(least, width));
}

/** Before the main element is measured the stored value stands; after, 0 stays 0 and the rest is clamped. */
export function effectiveConversationWidth(stored: number, measured: number): number {
  if (measured <= 0) return stored;
  return stored === 0 ? 0 : clampConversationWidth(stored, measured);
}

/** Where a resize of the column starts from. */
export function conversationStartWidth(effective: number, measured: number): number {
  return effective > 0 ? effective : Math.min(Math.max(0, measured), CONVERSATION_DEFAULT);
}

/** The handle sits left of the centred column, which grows on both sides: moving it left by dx widens by 2·dx. */
export function draggedConversationWidth(start: number, dx: number, measured: number): number {
  return clampConversationWidth(start - 2 * dx, measured);
}

export function conversationKeyWidth(key: string, start: number, measured: number): number | null {
  switch (key) {
    case 'ArrowLeft':
      return clampConversationWidth(start - CONVERSATION_KEY_STEP, measured);
    case 'ArrowRight':
      return clampConversationWidth(start + CONVERSATION_KEY_STEP, measured);
    case 'Home':
      return clampConversationWidth(CONVERSATION_MIN, measured);
    case 'End':
      return clampConversationWidth(measured, measured);
    default:
      return null;
  }
}

export function sidebarKeyWidth(key: string, width: number): number | null {
  if (key === 'ArrowRight') return clamp(width + SIDE_KEY_STEP, SIDEBAR_MIN, SIDEBAR_MAX);
  if (key === 'ArrowLeft') return clamp(width - SIDE_KEY_STEP, SIDEBAR_MIN, SIDEBAR_MAX);
  return null;
}

/** The inspector handle is on its left edge: left widens it. */
export function detailsKeyWidth(key: string, width: number): number | null {
  if (key === 'ArrowLeft') return clamp(width + SIDE_KEY_STEP, DETAILS_MIN, DETAILS_MAX);
  if (key === 'ArrowRight') return clamp(width - SIDE_KEY_STEP, DETAILS_MIN, DETAILS_MAX);
  return null;
}

export function dockedSidebarWidth(
  layout: Pick<FrameLayout, 'sidebarCollapsed' | 'sidebarWidth'>,
  narrow: boolean,
): number {
  if (narrow) return 0;
  return layout.sidebarCollapsed ? COLLAPSED_RAIL_WIDTH : layout.sidebarWidth;
}

export interface DockInput {
  open: boolean;
  surface: 'task' | 'media';
  narrow: boolean;
  innerWidth: number;
  sidebarWidth: number;
  detailsWidth: number;
}

export type InspectorPlace = 'docked' | 'drawer' | 'hidden';

/** Docked when the main surface keeps its 720 px beside it; a drawer otherwise; never on the media surface. */
export function inspectorPlace(input: DockInput): InspectorPlace {
  if (!input.open || input.surface !== 'task') return 'hidden';
  if (input.narrow) return 'drawer';
  const room = input.innerWidth - input.sidebarWidth - input.detailsWidth - FRAME_SLACK;
  return room >= CONVERSATION_MIN ? 'docked' : 'drawer';
}
