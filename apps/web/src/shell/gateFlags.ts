// The two remembered answers of the start-up gates: the guest choice and the finished first-run tour.
import { readStorage, writeStorage } from './services/storage';

export const ENTRY_CHOICE_KEY = 'quorbench.entry-choice';
export const ONBOARDING_COMPLETE_KEY = 'quorbench.onboarding-complete';
export const ENTRY_CHOICE_EVENT = 'quorbench:entry-choice';

export function readGuestChoice(): boolean {
  return readStorage(ENTRY_CHOICE_KEY) === 'guest';
}

/** Remembers "continue without an account" and tells the page (the haze host re-reads it). */
export function storeGuestChoice(): void {
  writeStorage(ENTRY_CHOICE_KEY, 'guest');
  try {
    window.dispatchEvent(new Event(ENTRY_CHOICE_EVENT));
  } catch {
    /* no window */
  }
}

export function isOnboardingComplete(): boolean {
  return readStorage(ONBOARDING_COMPLETE_KEY) === '1';
}

export function markOnboardingComplete(): void {
  writeStorage(ONBOARDING_COMPLETE_KEY, '1');
}

export function needsOnboarding(): boolean {
  return !isOnboardingComplete();
}
