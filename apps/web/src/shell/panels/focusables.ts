// The overlays' focus helpers: the visible focusables and the Tab cycle are the library's own.
import { displacedFocus } from '@quor/ui';

export { focusableWithin as visibleFocusables, nextInCycle as cycleTarget } from '@quor/ui';

export const TRAP_FOCUSABLE =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";

/** The focused element, or null when the focus is lost (on the body, nowhere, or on a removed node). */
export function liveFocus(): HTMLElement | null {
  if (typeof document === 'undefined') return null;
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body || !active.isConnected) return null;
  return active;
}

/**
 * Where the focus was before an overlay opened: the focused element, else the one that an inert owner
 * (the gate silencing the workspace a moment before a lazily loaded overlay mounts) took the focus from.
 */
export function focusBeforeOverlay(): HTMLElement | null {
  return liveFocus() ?? displacedFocus();
}

/** An overlay's first focus: its [data-autofocus] element, else its first focusable, else the container itself. */
export function focusFirstIn(root: HTMLElement, focusables: () => HTMLElement[]): void {
  const first = root.querySelector<HTMLElement>('[data-autofocus]') ?? focusables()[0];
  if (first) first.focus();
  else {
    if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
    root.focus();
  }
}
