// The generic dialogs' own stack: only the dialog on top takes Escape and Tab.
const stack: symbol[] = [];

/** A stack of open overlays that a dialog can join in place of the generic dialogs' own one. */
export interface OverlayStack {
  push(token: symbol): void;
  pop(token: symbol): void;
  isTop(token: symbol): boolean;
}

export function pushDialog(token: symbol): void {
  stack.push(token);
}

export function popDialog(token: symbol): void {
  const at = stack.lastIndexOf(token);
  if (at >= 0) stack.splice(at, 1);
}

export function isTopDialog(token: symbol): boolean {
  return stack.length > 0 && stack[stack.length - 1] === token;
}

const OPEN_DIALOG = '.quor-overlay[data-state="open"]:not(.command-palette-overlay)';

/** True while any generic dialog backdrop is open (the palette's overlay does not count). */
export function isDialogOpen(): boolean {
  if (typeof document === 'undefined') return false;
  return document.querySelector(OPEN_DIALOG) !== null;
}

/** True while a generic dialog backdrop other than `own` is open. */
export function isOtherDialogOpen(own: Element | null): boolean {
  if (typeof document === 'undefined') return false;
  return [...document.querySelectorAll(OPEN_DIALOG)].some((el) => el !== own);
}
