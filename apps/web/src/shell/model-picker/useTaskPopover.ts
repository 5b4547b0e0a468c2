// The task controls' pop-overs: placed beside the trigger, on the shell's pop-over stack, closed by a press or
// focus outside and by Escape when on top, Tab kept inside, and mounted a little longer for the exit.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { modalCount } from '../panels/overlayStacks';
import { dismissPopover } from '../panels/usePopover';
import { TRAP_FOCUSABLE, cycleTarget } from '../panels/focusables';
import { useMountedForExit } from './ModelPicker';
import { placeTaskPopover } from './placement';

export interface TaskPopover {
  open: boolean;
  mounted: boolean;
  style: CSSProperties;
  triggerRef: (el: HTMLButtonElement | null) => void;
  panelRef: (el: HTMLDivElement | null) => void;
  toggle: () => void;
  /** Closes; focus goes back to the trigger unless told otherwise. */
  close: (refocus?: boolean) => void;
}

export function useTaskPopover(width: number, disabled = false): TaskPopover {
  const [open, setOpen] = useState(false);
  const mounted = useMountedForExit(open);
  const [style, setStyle] = useState<CSSProperties>({ position: 'fixed', visibility: 'hidden' });
  const trigger = useRef<HTMLButtonElement | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);
  const [panelEl, setPanelEl] = useState<HTMLDivElement | null>(null);

  const close = useCallback((refocus = true) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  }, []);
  const toggle = useCallback(() => {
    if (disabled) return;
    setOpen((o) => !o);
  }, [disabled]);

  useLayoutEffect(() => {
    if (!open || !panelEl) return undefined;
    const place = () => {
      const t = trigger.current?.getBoundingClientRect();
      if (!t) return;
      const vw = window.visualViewport?.width ?? window.innerWidth;
      const vh = window.visualViewport?.height ?? window.innerHeight;
      const p = placeTaskPopover(t, panelEl.scrollHeight, { width: vw, height: vh }, width);
      setStyle({ position: 'fixed', left: p.left, top: p.top, width: p.width, maxHeight: p.maxHeight });
    };
    place();
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(place) : null;
    observer?.observe(panelEl);
    window.addEventListener('resize', place);
    window.visualViewport?.addEventListener('resize', place);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', place);
      window.visualViewport?.removeEventListener('resize', place);
    };
  }, [open, panelEl, width]);

  useEffect(() => {
    if (!open || !panelEl) return undefined;
    const stop = dismissPopover({
      inside: (node) => panelEl.contains(node) || !!trigger.current?.contains(node),
      onOutside: () => setOpen(false),
      onEscape: () => close(),
      escapeHeld: () => modalCount() > 0,
    });
    (
      panelEl.querySelector<HTMLElement>('[data-autofocus]') ?? panelEl.querySelector<HTMLElement>(TRAP_FOCUSABLE)
    )?.focus();
    // Tab goes round the panel's own controls.
    const onTab = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !panelEl.contains(document.activeElement)) return;
      e.preventDefault();
      cycleTarget(
        [...panelEl.querySelectorAll<HTMLElement>(TRAP_FOCUSABLE)],
        document.activeElement,
        e.shiftKey,
      )?.focus();
    };
    window.addEventListener('keydown', onTab, true);
    return () => {
      stop();
      window.removeEventListener('keydown', onTab, true);
    };
  }, [open, panelEl, close]);

  const triggerRef = useCallback((el: HTMLButtonElement | null) => {
    trigger.current = el;
  }, []);
  const panelRef = useCallback((el: HTMLDivElement | null) => {
    panel.current = el;
    setPanelEl(el);
  }, []);
  return { open, mounted, style, triggerRef, panelRef, toggle, close };
}
