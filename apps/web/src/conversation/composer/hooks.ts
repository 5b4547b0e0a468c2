// Small behaviours of the composer: a field that grows with its text, and pop-ups that close on
// an outside press or Escape.
import { useEffect, useLayoutEffect, type RefObject } from 'react';

export const FIELD_MIN_PX = 32;
export const FIELD_MAX_PX = 156;
const LAYOUT_RETRY_FRAMES = 30;
const LAYOUT_LAST_RETRY_MS = 120;

export function useComposerAutosize(fieldRef: RefObject<HTMLTextAreaElement | null>, value: string): void {
  useLayoutEffect(() => {
    const field = fieldRef.current;
    if (!field) return undefined;
    let frames = 0;
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const fit = (): boolean => {
      if (field.clientWidth === 0 && field.offsetWidth === 0) return false;
      if (value === '') {
        if (field.style.height === `${FIELD_MIN_PX}px`) return true;
        field.style.height = '';
        return true;
      }
      field.style.height = 'auto';
      field.style.height = `${Math.min(FIELD_MAX_PX, Math.max(FIELD_MIN_PX, field.scrollHeight))}px`;
      return true;
    };
    if (fit()) return undefined;
    // No layout width yet (a hidden panel): try on each frame for a while, then once more a moment later.
    const retry = () => {
      if (fit()) return;
      frames += 1;
      if (frames < LAYOUT_RETRY_FRAMES) frame = requestAnimationFrame(retry);
      else timer = setTimeout(fit, LAYOUT_LAST_RETRY_MS);
    };
    frame = requestAnimationFrame(retry);
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [fieldRef, value]);
}

const FOCUSABLE = 'a[href], button:not([disabled]), input, select, textarea, summary, [tabindex]:not([tabindex^="-"])';

export function usePopoverDismiss({
  open,
  panelRef,
  triggerRef,
  onClose,
}: {
  open: boolean;
  panelRef: RefObject<HTMLElement | null>;
  triggerRef: RefObject<HTMLElement | null>;
  onClose: () => void;
}): void {
  useEffect(() => {
    if (!open) return undefined;
    const onPointer = (event: PointerEvent | MouseEvent) => {
      const target = event.target instanceof Element ? event.target : null;
      if (!target || panelRef.current?.contains(target) || triggerRef.current?.contains(target)) return;
      onClose();
      if (!target.closest(FOCUSABLE)) requestAnimationFrame(() => triggerRef.current?.focus());
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      onClose();
      triggerRef.current?.focus();
    };
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, panelRef, triggerRef, onClose]);
}
