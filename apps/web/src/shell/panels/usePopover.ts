// A non-modal pop-over (the sidebar's project and account menus): closes on a press or a focus move
// outside it, and on Escape when it is the top pop-over and no generic dialog is open. `dismissPopover` is that
// closing on its own, for pop-overs that keep their own state (the composer's task controls).
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { isDialogOpen, isTopPopover, popPopover, pushPopover } from './overlayStacks';

export interface Popover<R extends HTMLElement, T extends HTMLElement> {
  open: boolean;
  setOpen: (open: boolean | ((was: boolean) => boolean)) => void;
  rootRef: RefObject<R>;
  triggerRef: RefObject<T>;
}

export function usePopover<
  R extends HTMLElement = HTMLDivElement,
  T extends HTMLElement = HTMLButtonElement,
>(): Popover<R, T> {
  const [open, setOpenState] = useState(false);
  const rootRef = useRef<R>(null);
  const triggerRef = useRef<T>(null);
  const setOpen = useCallback((next: boolean | ((was: boolean) => boolean)) => setOpenState(next), []);

  useEffect(() => {
    if (!open || typeof window === 'undefined') return undefined;
    return dismissPopover({
      inside: (node) => !!rootRef.current?.contains(node) || !!triggerRef.current?.contains(node),
      onOutside: () => setOpenState(false),
      onEscape: (event) => {
        event.stopImmediatePropagation();
        setOpenState(false);
        triggerRef.current?.focus();
      },
    });
  }, [open]);

  return { open, setOpen, rootRef, triggerRef };
}

export interface PopoverDismissal {
  /** Whether a node belongs to the pop-over (its panel or its trigger). */
  inside: (node: Node) => boolean;
  /** A press or a focus move outside it. */
  onOutside: () => void;
  /** Escape while it is the top pop-over and no dialog is open; the event is already default-prevented. */
  onEscape: (event: KeyboardEvent) => void;
  /** Holds Escape back while something else should take it. */
  escapeHeld?: () => boolean;
}

/** Puts an open pop-over on the pop-over stack and closes it as a pop-over closes; returns the clean-up. */
export function dismissPopover({ inside, onOutside, onEscape, escapeHeld }: PopoverDismissal): () => void {
  const token = Symbol('popover');
  pushPopover(token);
  const outside = (target: EventTarget | null) => !(target instanceof Node) || !inside(target);
  const onPointer = (event: PointerEvent) => {
    if (outside(event.target)) onOutside();
  };
  const onFocus = (event: FocusEvent) => {
    if (outside(event.target)) onOutside();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || event.defaultPrevented || !isTopPopover(token) || isDialogOpen()) return;
    if (escapeHeld?.()) return;
    event.preventDefault();
    onEscape(event);
  };
  document.addEventListener('pointerdown', onPointer, true);
  document.addEventListener('focusin', onFocus, true);
  window.addEventListener('keydown', onKey, true);
  return () => {
    popPopover(token);
    document.removeEventListener('pointerdown', onPointer, true);
    document.removeEventListener('focusin', onFocus, true);
    window.removeEventListener('keydown', onKey, true);
  };
}
