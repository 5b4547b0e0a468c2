import { useEffect, useState } from 'react';

// Script copies of the motion and stacking tokens of tokens.css; a unit test keeps them equal.
export const MOTION_MS = { fast: 140, base: 180, slow: 260, settle: 360 } as const;
export const RADIUS_SMALL = '6px';
export const Z_LAYER = { overlay: 230, nested: 260 } as const;

/** Overlays wait for their exit animation plus a frame before they unmount. */
export const EXIT_FRAME_SLACK_MS = 16;
export const DIALOG_EXIT_MS = MOTION_MS.fast + EXIT_FRAME_SLACK_MS;
export const DRAWER_EXIT_MS = MOTION_MS.slow + EXIT_FRAME_SLACK_MS;

const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

/** A duration text in milliseconds: "140ms" → 140, ".14s" → 140; anything not a number → 0. */
export function parseDurationMs(text: string): number {
  const trimmed = text.trim();
  const isMs = trimmed.endsWith('ms');
  const number = Number.parseFloat(isMs ? trimmed.slice(0, -2) : trimmed.replace(/s$/, ''));
  if (!Number.isFinite(number)) return 0;
  // toFixed drops float noise such as 0.14 * 1000 = 140.00000000000003.
  return isMs ? number : Number((number * 1000).toFixed(3));
}

// The query list is live, so it is asked for once per `matchMedia` (views ask on every render and frame).
let reducedQuery: { matchMedia: Window['matchMedia']; list: MediaQueryList } | null = null;

export function prefersReducedMotion(): boolean {
  try {
    if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return false;
    if (reducedQuery?.matchMedia !== window.matchMedia) {
      reducedQuery = { matchMedia: window.matchMedia, list: window.matchMedia(REDUCED_MOTION_QUERY) };
    }
    return reducedQuery.list.matches;
  } catch {
    return false;
  }
}

export function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(prefersReducedMotion);
  useEffect(() => {
    let query: MediaQueryList | null = null;
    try {
      query = typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION_QUERY) : null;
    } catch {
      query = null;
    }
    if (!query) return undefined;
    const update = () => setReduced(prefersReducedMotion());
    query.addEventListener?.('change', update);
    return () => query?.removeEventListener?.('change', update);
  }, []);
  return reduced;
}
