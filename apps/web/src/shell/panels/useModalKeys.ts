// The keyboard of a modal list overlay (the command palette, the session search): while active it is the top of
// the modal stack, the frame is silenced, its field has the focus and Tab cycles inside the panel. Its other keys
// are taken on the window in the capture phase, and only while it is the topmost modal.
import { useEffect, useRef, type RefObject } from 'react';
import { cycleTarget, liveFocus, visibleFocusables } from './focusables';
import { isTopModal, makeInert, popModal, pushModal } from './overlayStacks';

export interface ModalKeysOptions {
  /** Where the focus goes back to; the focused element unless told otherwise. */
  opener?: () => HTMLElement | null;
}

export function useModalKeys(
  active: boolean,
  panelRef: RefObject<HTMLElement | null>,
  fieldRef: RefObject<HTMLElement | null>,
  onKey: (event: KeyboardEvent) => void,
  { opener: openerOf = liveFocus }: ModalKeysOptions = {},
): void {
  const onKeyRef = useRef(onKey);
  onKeyRef.current = onKey;
  const openerRef = useRef(openerOf);
  openerRef.current = openerOf;

  useEffect(() => {
    if (!active) return undefined;
    const token = Symbol('modal-keys');
    const opener = openerRef.current();
    pushModal(token);
    const release = makeInert(document.querySelector('.app-frame'));
    fieldRef.current?.focus();
    const listener = (event: KeyboardEvent) => {
      if (!isTopModal(token)) return;
      if (event.key === 'Tab') {
        const panel = panelRef.current;
        if (!panel) return;
        event.preventDefault();
        cycleTarget(visibleFocusables(panel), document.activeElement, event.shiftKey)?.focus();
        return;
      }
      onKeyRef.current(event);
    };
    const panel = panelRef.current;
    window.addEventListener('keydown', listener, true);
    return () => {
      window.removeEventListener('keydown', listener, true);
      popModal(token);
      release();
      // Back to the opener when the focus was lost or is still inside the closing panel.
      const focus = liveFocus();
      const lost = focus === null || (panel?.contains(focus) ?? false);
      if (lost && opener && opener.isConnected) opener.focus();
    };
  }, [active, panelRef, fieldRef]);
}
