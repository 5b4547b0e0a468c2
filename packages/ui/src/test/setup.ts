// jsdom lacks the layout and graphics APIs the page probes; these stand-ins answer like a plain
// desktop browser without reduced motion or WebGL. Tests that need other answers replace them.
import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

// Lazily loaded views and workers can take seconds to arrive when every core is busy (CI runs the suites
// back to back on one machine); the conditions the tests wait for stay the same, only the patience grows.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
});

type Listener = (event: MediaQueryListEvent) => void;

export function installMatchMedia(matches: (query: string) => boolean): void {
  Object.defineProperty(window, 'matchMedia', {
    configurable: true,
    writable: true,
    value: (query: string): MediaQueryList => {
      const listeners = new Set<Listener>();
      return {
        matches: matches(query),
        media: query,
        onchange: null,
        addEventListener: (_type: string, fn: Listener) => listeners.add(fn),
        removeEventListener: (_type: string, fn: Listener) => listeners.delete(fn),
        addListener: (fn: Listener) => listeners.add(fn),
        removeListener: (fn: Listener) => listeners.delete(fn),
        dispatchEvent: () => false,
      } as unknown as MediaQueryList;
    },
  });
}

installMatchMedia(() => false);

class ResizeObserverStub {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}
Object.defineProperty(window, 'ResizeObserver', { configurable: true, writable: true, value: ResizeObserverStub });

// No WebGL: the render-profile probe then finds no renderer text, as on a machine without GL.
Object.defineProperty(HTMLCanvasElement.prototype, 'getContext', {
  configurable: true,
  writable: true,
  value: () => null,
});
