// Test helpers for the daemon client: a fresh copy of its page-wide state, the page's address, the shell's
// bridge. Only tests import this file.
import { vi } from 'vitest';
import { removeShell } from '../shell/services/testing/hostShell';

export { installShell, removeShell } from '../shell/services/testing/hostShell';

type JsdomGlobal = { jsdom: { reconfigure(options: { url: string }): void } };

export function setPageUrl(url: string): void {
  (globalThis as unknown as JsdomGlobal).jsdom.reconfigure({ url });
}

/** A production build unless told otherwise, with the given build presets. */
export function stubBuild(presets: Record<string, string> = {}, dev = false): void {
  vi.stubEnv('DEV', dev);
  for (const [name, value] of Object.entries(presets)) vi.stubEnv(name, value);
}

/** Fresh module state: the bootstrap cache, the token store and the limiter start empty. */
export async function freshClient() {
  vi.resetModules();
  const endpoints = await import('./endpoints');
  const transport = await import('./transport');
  return { ...endpoints, ...transport };
}

export function resetPage(): void {
  removeShell();
  // Storage belongs to an origin: clear the one the test used, then the default page's.
  try {
    localStorage.clear();
  } catch {
    /* an opaque origin has none */
  }
  setPageUrl('http://localhost:3000/');
  localStorage.clear();
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
}
