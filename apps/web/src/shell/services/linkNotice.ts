// Links the desktop could not open (no browser on the machine, say) are told to the user with the address,
// whichever way they were opened: a link followed in the window (the host's event) or the daemon's opener.
import { listenHostEvent } from './bridge';

/** The host's event for a link followed in the window that the desktop could not open: {url}. */
export const LINK_NOT_OPENED_HOST_EVENT = 'quor://link-not-opened';
/** The same for a link the page had opened some other way. */
export const LINK_NOT_OPENED_EVENT = 'quorbench:link-not-opened';

/** Tells the notice that `url` could not be opened. */
export function reportUnopenedLink(url: string): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(LINK_NOT_OPENED_EVENT, { detail: { url } }));
}

function urlOf(value: unknown): string | null {
  if (value === null || typeof value !== 'object') return null;
  const url = (value as { url?: unknown }).url;
  return typeof url === 'string' && url !== '' ? url : null;
}

/** Calls `handler` with the address of every link that could not be opened; answers the removal. */
export function onUnopenedLink(handler: (url: string) => void): () => void {
  if (typeof window === 'undefined') return () => undefined;
  const onPageEvent = (event: Event) => {
    const url = urlOf((event as CustomEvent<unknown>).detail);
    if (url) handler(url);
  };
  window.addEventListener(LINK_NOT_OPENED_EVENT, onPageEvent);
  const stopHost = listenHostEvent(LINK_NOT_OPENED_HOST_EVENT, (payload) => {
    const url = urlOf(payload);
    if (url) handler(url);
  });
  return () => {
    window.removeEventListener(LINK_NOT_OPENED_EVENT, onPageEvent);
    stopHost();
  };
}
