// A non-modal pop-over (the sidebar's project and account menus): closes on a press or a focus move
// outside it, and on Escape when it is the top pop-over and no generic dialog is open.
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
    const token = Symbol('popover');
    pushPopover(token);
    const outside = (target: EventTarget | null) => {
      const node = target instanceof Node ? target : null;
      if (!node) return true;
      return !rootRef.current?.contains(node) && !triggerRef.current?.contains(node);
    };
    const onPointer = (event: PointerEvent) => {
      if (outside(event.target)) setOpenState(false);
    };
    const onFocus = (event: FocusEvent) => {
      if (outside(event.target)) setOpenState(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || !isTopPopover(token) || isDialogOpen()) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      setOpenState(false);
      triggerRef.current?.focus();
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
  }, [open]);

  return { open, setOpen, rootRef, triggerRef };
}
