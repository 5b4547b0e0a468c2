// A live answer store the tests set by hand, in place of the run controller's.
import type { TextStore } from '../../../shell/app-state/slots';

export function liveTextStore(): TextStore & { set(next: string): void } {
  let text = '';
  const listeners = new Set<() => void>();
  return {
    get: () => text,
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    set: (next) => {
      text = next;
      listeners.forEach((l) => l());
    },
  };
}
