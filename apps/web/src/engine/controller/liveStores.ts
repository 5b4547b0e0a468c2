// The observable texts the chat view follows while an answer streams: the live answer, coalesced to one
// update per animation frame, and the live reasoning texts keyed by their row id, each with its thinking time.

type Frame = (callback: () => void) => unknown;

/** An observable text, read with `get` and followed with `subscribe`. */
export interface TextStore {
  get(): string;
  subscribe(listener: () => void): () => void;
}

/** A live reasoning row: its text so far and the thinking time as of that text. */
export interface LiveRow {
  readonly content: string;
  readonly reasoningMs: number;
}

/** A keyed store for the live texts of steps that are still streaming. */
export interface KeyedTextStore {
  get(key: string): string;
  /** The row under `key`, the same object until it changes; null when the store holds none. */
  row(key: string): LiveRow | null;
  subscribe(listener: () => void): () => void;
}

export type FrameId = ReturnType<typeof setTimeout> | number;

/** One animation frame where there is one; 16 ms otherwise. */
export const nextFrame = (callback: () => void): FrameId =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => callback()) : setTimeout(callback, 16);

/** Cancels what `nextFrame` scheduled. */
export function cancelFrame(id: FrameId): void {
  if (typeof cancelAnimationFrame === 'function' && typeof id === 'number') cancelAnimationFrame(id);
  else clearTimeout(id);
}

export interface LiveTextStore extends TextStore {
  /** Shows `text` at the next frame; later sets in the same frame replace it. */
  set(text: string): void;
  /** Shows `text` at once. */
  setNow(text: string): void;
}

export function createLiveTextStore(frame: Frame = nextFrame): LiveTextStore {
  let shown = '';
  let pending: string | null = null;
  const listeners = new Set<() => void>();
  const publish = (text: string) => {
    if (text === shown) return;
    shown = text;
    for (const listener of [...listeners]) listener();
  };
  return {
    get: () => shown,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(text) {
      const scheduled = pending !== null;
      pending = text;
      if (scheduled) return;
      frame(() => {
        const next = pending;
        pending = null;
        if (next !== null) publish(next);
      });
    },
    setNow(text) {
      pending = null;
      publish(text);
    },
  };
}

export interface LiveKeyedStore extends KeyedTextStore {
  /** The row's text and its thinking time as of that text. */
  set(key: string, text: string, reasoningMs: number): void;
  clear(): void;
}

export function createLiveKeyedStore(): LiveKeyedStore {
  // Each row is replaced, never changed in place, so a view of one row sees the same object while others change.
  const rows = new Map<string, LiveRow>();
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    get: (key) => rows.get(key)?.content ?? '',
    row: (key) => rows.get(key) ?? null,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(key, text, reasoningMs) {
      const held = rows.get(key);
      if (held && held.content === text && held.reasoningMs === reasoningMs) return;
      rows.set(key, Object.freeze({ content: text, reasoningMs }));
      notify();
    },
    clear() {
      if (rows.size === 0) return;
      rows.clear();
      notify();
    },
  };
}
