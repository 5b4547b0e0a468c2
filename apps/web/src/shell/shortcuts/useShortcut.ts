// Components register shortcut handlers by id. Each registration is its own window listener, so handlers
// run in registration order and the first match wins (it prevents the default, later ones skip it).
import { useEffect, useRef } from 'react';
import { findShortcut } from './shortcutTable';
import { isComposing, isEditableElement, shortcutMatches } from './keys';

/**
 * Where a shortcut may still act while focus is in a typing target: a selector of the allowed region, or a
 * test of the focused element (for a key that also edits text, such as Ctrl+Backspace).
 */
export type ShortcutScope = string | ((focused: Element) => boolean);

function allowedInside(focused: Element | null, scope: ShortcutScope | undefined): boolean {
  if (!scope || !(focused instanceof Element)) return false;
  return typeof scope === 'string' ? focused.closest(scope) !== null : scope(focused);
}

export function handleShortcutPress(
  event: KeyboardEvent,
  id: string,
  handler: (event: KeyboardEvent) => void,
  allowInside?: ShortcutScope,
): boolean {
  if (event.defaultPrevented || isComposing(event) || !shortcutMatches(event, id)) return false;
  const focused = (typeof document !== 'undefined' ? document.activeElement : null) ?? (event.target as Element | null);
  if (isEditableElement(focused) && !allowedInside(focused, allowInside)) return false;
  event.preventDefault();
  handler(event);
  return true;
}

export function useShortcut(
  id: string,
  handler: (event: KeyboardEvent) => void,
  enabled: boolean = true,
  allowInside?: ShortcutScope,
): void {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  useEffect(() => {
    if (!enabled || !findShortcut(id) || typeof window === 'undefined') return undefined;
    const onKey = (event: KeyboardEvent) => {
      handleShortcutPress(event, id, (e) => handlerRef.current(e), allowInside);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [id, enabled, allowInside]);
}
