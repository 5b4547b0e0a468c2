// Window events through which any part of the page asks the frame to open something.

export const REPLAY_ONBOARDING_EVENT = 'quorbench:replay-onboarding';
export const OPEN_HELP_EVENT = 'quorbench:open-help';

function fire(name: string, detail: unknown): boolean {
  if (typeof window === 'undefined' || typeof window.dispatchEvent !== 'function') return false;
  window.dispatchEvent(new CustomEvent(name, { detail }));
  return true;
}

export function requestOnboardingReplay(): boolean {
  return fire(REPLAY_ONBOARDING_EVENT, {});
}

export function requestHelp(): boolean {
  return fire(OPEN_HELP_EVENT, {});
}

/** Subscribes to a shell event; the handler gets the event's detail. Returns the unsubscribe. */
export function onShellEvent<T = unknown>(name: string, handler: (detail: T) => void): () => void {
  if (typeof window === 'undefined') return () => {};
  const listener = (event: Event) => handler((event as CustomEvent<T>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
