// The generic dialogs' own stack: only the dialog on top takes Escape and Tab.
const stack: symbol[] = [];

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

/** True while any generic dialog backdrop is open (the palette's overlay does not count). */
export function isDialogOpen(): boolean {
  if (typeof document === 'undefined') return false;
  return document.querySelector('.quor-overlay[data-state="open"]:not(.command-palette-overlay)') !== null;
}
