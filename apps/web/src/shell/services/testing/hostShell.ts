// Test helpers: the desktop shell's bridge on the page's window, put there and taken away. Only tests import this.
import { BRIDGE_INTERNAL_NAME, type InvokeFn } from '../bridge';

export function installShell(invoke: InvokeFn | null): void {
  (window as unknown as Record<string, unknown>)[BRIDGE_INTERNAL_NAME] = invoke ? { invoke } : {};
}

export function removeShell(): void {
  delete (window as unknown as Record<string, unknown>)[BRIDGE_INTERNAL_NAME];
}
