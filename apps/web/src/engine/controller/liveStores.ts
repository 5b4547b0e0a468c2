// The observable texts the chat view follows while an answer streams: the live answer, coalesced to one
// update per animation frame, and the live reasoning texts keyed by their row id.
import type { KeyedTextStore, TextStore } from '../../shell/app-state/slots';

type Frame = (callback: () => void) => unknown;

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
  set(key: string, text: string): void;
  clear(): void;
}

export function createLiveKeyedStore(): LiveKeyedStore {
  const texts = new Map<string, string>();
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    get: (key) => texts.get(key) ?? '',
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(key, text) {
      if (texts.get(key) === text) return;
      texts.set(key, text);
      notify();
    },
    clear() {
      if (texts.size === 0) return;
      texts.clear();
      notify();
    },
  };
}
