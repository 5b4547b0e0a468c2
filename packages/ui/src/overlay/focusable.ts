const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), a[href], summary, [tabindex="0"]';

function isShown(el: HTMLElement): boolean {
  if (el.closest('[hidden], [inert]')) return false;
  const style = getComputedStyle(el);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

/** The visible, enabled elements inside a container that Tab should reach, in document order. */
export function focusableWithin(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(isShown);
}

/** The element that Tab (or Shift+Tab) moves to, wrapping at both ends. */
export function nextInCycle(items: HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | null {
  if (items.length === 0) return null;
  const at = current ? items.indexOf(current as HTMLElement) : -1;
  if (backwards) return at <= 0 ? items[items.length - 1]! : items[at - 1]!;
  return at === -1 || at === items.length - 1 ? items[0]! : items[at + 1]!;
}

export function accessibleName(el: HTMLElement): string {
  return (el.getAttribute('aria-label') ?? el.getAttribute('title') ?? el.textContent ?? '').trim();
}

/**
 * On the next frame, when the focus was lost (the element that held it was removed), gives it to the first
 * focusable element of the container, else to the fallback.
 */
export function keepFocusWithin(container: () => HTMLElement | null, fallback?: () => HTMLElement | null): void {
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if (active !== null && active !== document.body) return;
    const box = container();
    ((box ? focusableWithin(box)[0] : undefined) ?? fallback?.() ?? null)?.focus();
  });
}
