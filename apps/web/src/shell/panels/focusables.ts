// The library's own record of the focus that makeInert blurred; the package index does not export it.
import { displacedFocus } from '../../../../../packages/ui/src/overlay/inert';

// The two focusable lists of the overlays: the drawer's and palette's visible ones, and the focus trap's.
const DRAWER_FOCUSABLE =
  'button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), a[href], summary, [tabindex="0"]';

export const TRAP_FOCUSABLE =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";

function isVisible(el: HTMLElement): boolean {
  if (el.closest('[hidden], [inert]')) return false;
  if (typeof getComputedStyle !== 'function') return true;
  const style = getComputedStyle(el);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

export function visibleFocusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(DRAWER_FOCUSABLE)].filter(isVisible);
}

/** Where Tab or Shift+Tab goes from the current element, wrapping; a focus outside the list enters it at the edge. */
export function cycleTarget(items: HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | null {
  if (items.length === 0) return null;
  const at = current ? items.indexOf(current as HTMLElement) : -1;
  if (at === -1) return backwards ? items[items.length - 1]! : items[0]!;
  if (backwards) return at === 0 ? items[items.length - 1]! : items[at - 1]!;
  return at === items.length - 1 ? items[0]! : items[at + 1]!;
}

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
