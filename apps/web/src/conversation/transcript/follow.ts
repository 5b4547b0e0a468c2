// When the transcript follows new content to its bottom and when it holds still because the reader
// scrolled away. Pure rules; the panel's hook feeds them scroll events and geometry.

export const FOLLOW_THRESHOLD_PX = 80;
export const USER_SCROLL_INTENT_MS = 450;
/** How long an animated jump counts as the page's own scrolling. */
export const SMOOTH_JUMP_PROGRAMMATIC_MS = 700;
/** Pinning goes on this long after a stream ends, while the last content settles. */
export const STREAM_TAIL_PIN_MS = 1500;
export const FIRST_OPEN_RETRY_MS = 220;

export type FollowKind = 'jump' | 'stream';
export type FollowAnswer = 'hold' | 'pin' | 'smooth';

export function transcriptFollow(input: {
  kind: FollowKind;
  userPinned: boolean;
  nearBottom: boolean;
  reducedMotion: boolean;
}): FollowAnswer {
  if (input.userPinned || !input.nearBottom) return 'hold';
  return input.kind === 'stream' || input.reducedMotion ? 'pin' : 'smooth';
}

export interface ScrollInput {
  distanceFromBottom: number;
  movedUp: boolean;
  userIntent: boolean;
  userPinned: boolean;
  programmatic: boolean;
}

export function transcriptScroll(input: ScrollInput): { nearBottom: boolean; userPinned: boolean } {
  if (input.distanceFromBottom < FOLLOW_THRESHOLD_PX) {
    return { nearBottom: true, userPinned: input.movedUp ? input.userPinned : false };
  }
  if (input.userIntent) return { nearBottom: false, userPinned: input.movedUp ? true : input.userPinned };
  if (input.userPinned && !input.programmatic) return { nearBottom: false, userPinned: true };
  return { nearBottom: !input.userPinned, userPinned: input.userPinned };
}

export interface Geometry {
  scrollHeight: number;
  clientHeight: number;
}

export function bottomScrollTop(geometry: Geometry): number {
  return Math.max(0, geometry.scrollHeight - geometry.clientHeight);
}

export interface TranscriptGeometryStore {
  measure(element: { scrollHeight: number; clientHeight: number }): Geometry;
  observe(size: Geometry): void;
  get(): Geometry;
  measured(): boolean;
  setLive(live: boolean): void;
  isLive(): boolean;
}

export function createTranscriptGeometryStore(): TranscriptGeometryStore {
  let geometry: Geometry = { scrollHeight: 0, clientHeight: 0 };
  let wasMeasured = false;
  let live = false;
  return {
    measure(element) {
      geometry = { scrollHeight: element.scrollHeight, clientHeight: element.clientHeight };
      wasMeasured = true;
      return geometry;
    },
    observe(size) {
      geometry = { scrollHeight: size.scrollHeight, clientHeight: size.clientHeight };
      wasMeasured = true;
    },
    get: () => geometry,
    measured: () => wasMeasured,
    setLive(value) {
      live = value;
    },
    isLive: () => live,
  };
}

/** Keys that scroll the transcript when pressed outside a text field. */
export const SCROLL_KEYS: ReadonlySet<string> = new Set([
  'PageUp',
  'PageDown',
  'ArrowUp',
  'ArrowDown',
  'Home',
  'End',
  ' ',
  'Spacebar',
]);
