// The dismiss shortcut (Escape) for the tour, the help dialog and the media drawers.
import { useShortcut } from '../shortcuts/useShortcut';

export function useDismiss(enabled: boolean, handler: () => void): void {
  useShortcut('dismiss', handler, enabled);
}
