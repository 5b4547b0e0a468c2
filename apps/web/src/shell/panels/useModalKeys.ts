// The keyboard of a modal overlay (the command palette, the session search, the drawers, the help dialog, the model
// catalogue): while active it is the top of the modal stack, the frame is silenced, its field has the focus and Tab
// cycles inside the panel. Its other keys are taken on the window in the capture phase, and only while it is the
// topmost modal.
import { useEffect, useRef, type RefObject } from 'react';
import { cycleTarget, focusFirstIn, liveFocus, visibleFocusables } from './focusables';
import { isTopModal, makeInert, popModal, pushModal } from './overlayStacks';

export interface ModalKeysOptions {
  /** Where the focus goes back to; the focused element unless told otherwise. */
  opener?: () => HTMLElement | null;
  /** While true, Tab is left alone (a library dialog above, outside the modal stack, keeps its own Tab cycle). */
  passTab?: () => boolean;
  /**
   * Gives the focus back only after the whole commit, when an owner closing with this one (a lazy overlay's gate)
   * may still be giving the frame back.
   */
  restoreAfterCommit?: boolean;
  /** False leaves the frame live under the overlay (it only takes the keys and the focus). */
  silence?: boolean;
}

export function useModalKeys(
  active: boolean,
  panelRef: RefObject<HTMLElement | null>,
  /** Null: the panel's [data-autofocus] element, else its first focusable. */
  fieldRef: RefObject<HTMLElement | null> | null,
  /** Null when the overlay takes its other keys (Escape) elsewhere. */
  onKey: ((event: KeyboardEvent) => void) | null,
  { opener: openerOf = liveFocus, passTab, restoreAfterCommit = false, silence = true }: ModalKeysOptions = {},
): void {
  const onKeyRef = useRef(onKey);
  onKeyRef.current = onKey;
  const openerRef = useRef(openerOf);
  openerRef.current = openerOf;
  const passTabRef = useRef(passTab);
  passTabRef.current = passTab;

  useEffect(() => {
    if (!active) return undefined;
    const token = Symbol('modal-keys');
    const opener = openerRef.current();
    pushModal(token);
    const release = silence ? makeInert(document.querySelector('.app-frame')) : () => {};
    const panel = panelRef.current;
    if (fieldRef) fieldRef.current?.focus();
    else if (panel) focusFirstIn(panel, () => visibleFocusables(panel));
    const listener = (event: KeyboardEvent) => {
      if (!isTopModal(token)) return;
      if (event.key === 'Tab') {
        if (passTabRef.current?.()) return;
        const now = panelRef.current;
        if (!now) return;
        event.preventDefault();
        cycleTarget(visibleFocusables(now), document.activeElement, event.shiftKey)?.focus();
        return;
      }
      onKeyRef.current?.(event);
    };
    window.addEventListener('keydown', listener, true);
    return () => {
      window.removeEventListener('keydown', listener, true);
      popModal(token);
      release();
      // Back to the opener when the focus was lost or is still inside the closing panel.
      const giveBack = () => {
        const focus = liveFocus();
        const lost = focus === null || (panel?.contains(focus) ?? false);
        if (lost && opener && opener.isConnected) opener.focus();
      };
      if (restoreAfterCommit) queueMicrotask(giveBack);
      else giveBack();
    };
  }, [active, panelRef, fieldRef, restoreAfterCommit, silence]);
}
