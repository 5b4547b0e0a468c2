// Page-wide registries of the shell's open overlays: only the token on top of a stack takes Escape.
// The generic dialogs of the component library keep a stack of their own (isDialogOpen tells about them),
// unless they are given the shell's modal stack to join.
import type { OverlayStack } from '@quor/ui';

export { isDialogOpen, isSelectListOpen, makeInert, setInert, installStyle } from '@quor/ui';

function createStack() {
  const tokens: symbol[] = [];
  const pushed = new Set<(token: symbol) => void>();
  return {
    push(token: symbol): void {
      tokens.push(token);
      for (const listener of [...pushed]) listener(token);
    },
    /** Calls the listener with every token pushed from now on; returns the unsubscribe function. */
    onPush(listener: (token: symbol) => void): () => void {
      pushed.add(listener);
      return () => void pushed.delete(listener);
    },
    /** Removes the last occurrence, so a token pushed twice needs two pops. */
    pop(token: symbol): void {
      const at = tokens.lastIndexOf(token);
      if (at >= 0) tokens.splice(at, 1);
    },
    isTop(token: symbol): boolean {
      return tokens.length > 0 && tokens[tokens.length - 1] === token;
    },
    size(): number {
      return tokens.length;
    },
  };
}

const modals = createStack();
const popovers = createStack();

export const pushModal = modals.push;
export const popModal = modals.pop;
export const isTopModal = modals.isTop;
export const modalCount = modals.size;
export const onModalPush = modals.onPush;
/** The modal stack in the shape a library dialog joins (the project dialog, the full-access confirmation). */
export const shellModalStack: OverlayStack = { push: pushModal, pop: popModal, isTop: isTopModal };

export const pushPopover = popovers.push;
export const popPopover = popovers.pop;
export const isTopPopover = popovers.isTop;
