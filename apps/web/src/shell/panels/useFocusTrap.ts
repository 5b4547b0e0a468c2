// Keeps the keyboard focus inside a container while enabled and gives it back when released.
import { useEffect, type RefObject } from 'react';
import { TRAP_FOCUSABLE, cycleTarget, focusBeforeOverlay, focusFirstIn } from './focusables';

export function useFocusTrap(container: RefObject<HTMLElement | null>, enabled: boolean): void {
  useEffect(() => {
    if (!enabled || typeof document === 'undefined') return undefined;
    const root = container.current;
    if (!root) return undefined;
    const previous = focusBeforeOverlay();
    const items = () => [...root.querySelectorAll<HTMLElement>(TRAP_FOCUSABLE)];
    focusFirstIn(root, items);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab') return;
      event.preventDefault();
      const target = cycleTarget(items(), document.activeElement, event.shiftKey);
      (target ?? root).focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      // After the whole commit: the owner that silenced the background may give it back only then.
      queueMicrotask(() => {
        if (previous && previous.isConnected) previous.focus();
      });
    };
  }, [container, enabled]);
}
