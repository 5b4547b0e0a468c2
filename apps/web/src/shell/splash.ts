// Hands the screen over from the start page's inline splash to the first mounted root.
import { prefersReducedMotion } from '@quor/ui';

export const SPLASH_ELEMENT_ID = 'quor-splash';
/** The splash stays at least this long after page start so it never just flickers. */
export const SPLASH_MIN_VISIBLE_MS = 900;
/** The splash's own fade (0.42 s in the start page's style) plus a frame or so of slack. */
export const SPLASH_REMOVE_AFTER_MS = 420 + 60;

let handedOver = false;

/** Milliseconds to wait before the splash starts leaving, given the time since page start. */
export function splashLeaveDelay(sincePageStartMs: number, reducedMotion: boolean): number {
  if (reducedMotion) return 0;
  if (!Number.isFinite(sincePageStartMs) || sincePageStartMs < 0) return SPLASH_MIN_VISIBLE_MS;
  return Math.max(0, Math.round(SPLASH_MIN_VISIBLE_MS - sincePageStartMs));
}

function pageClock(): number {
  try {
    return typeof performance !== 'undefined' ? performance.now() : Number.NaN;
  } catch {
    return Number.NaN;
  }
}

/** Fades the start page's splash out and removes it; acts once per page load. */
export function removeStartupSplash(): void {
  if (handedOver || typeof document === 'undefined') return;
  const splash = document.getElementById(SPLASH_ELEMENT_ID);
  if (!splash) return;
  handedOver = true;
  const reduced = prefersReducedMotion();
  const leave = () => {
    splash.classList.add('is-leaving');
    splash.setAttribute('aria-busy', 'false');
    if (reduced) splash.remove();
    else setTimeout(() => splash.remove(), SPLASH_REMOVE_AFTER_MS);
  };
  const delay = splashLeaveDelay(pageClock(), reduced);
  if (delay === 0) leave();
  else setTimeout(leave, delay);
}
