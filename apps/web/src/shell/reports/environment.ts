// What a report says about the running build and machine, and the install's random report id.
import { readStorage, writeStorage } from '../services/storage';

/** The release version of this build; the build environment may override it (an empty value means "dev"). */
const BUILD_VERSION: string = (() => {
  const fromEnv = (import.meta as { env?: Record<string, unknown> }).env?.['VITE_QUOR_APP_VERSION'];
  return typeof fromEnv === 'string' ? fromEnv : '0.10.2';
})();

export const DEV_VERSION = 'dev';
export const PLATFORM_MAX = 120;
export const USER_AGENT_MAX = 120;
export const UNKNOWN_PLATFORM = 'неизвестна';
export const CLIENT_ID_KEY = 'quor.client_id';

export interface ReportEnvironment {
  appVersion: string;
  platform: string;
}

export function appVersionOf(buildText: string | null | undefined): string {
  const text = (buildText ?? '').trim();
  return text === '' ? DEV_VERSION : text;
}

export function appVersion(): string {
  return appVersionOf(BUILD_VERSION);
}

export function appVersionLine(version: string = appVersion()): string {
  return version === DEV_VERSION ? `Версия ${version} (номер сборки не передан)` : `Версия ${version}`;
}

interface NavigatorLike {
  platform?: unknown;
  userAgent?: unknown;
}

function currentNavigator(): NavigatorLike | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator;
}

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function reportEnvironment(
  nav: NavigatorLike | undefined = currentNavigator(),
  version: string = appVersion(),
): ReportEnvironment {
  const platform = trimmedText(nav?.platform) || trimmedText(nav?.userAgent);
  return { appVersion: version, platform: platform ? [...platform].slice(0, PLATFORM_MAX).join('') : UNKNOWN_PLATFORM };
}

/** The first 120 characters of the user agent (what the local copy records as its OS). */
export function userAgentHead(nav: NavigatorLike | undefined = currentNavigator()): string {
  return [...(typeof nav?.userAgent === 'string' ? nav.userAgent : '')].slice(0, USER_AGENT_MAX).join('');
}

interface CryptoLike {
  randomUUID?: () => string;
  getRandomValues?: (array: Uint8Array<ArrayBuffer>) => Uint8Array<ArrayBuffer>;
}

export function newClientId(source: CryptoLike | undefined = globalThis.crypto): string {
  try {
    if (typeof source?.randomUUID === 'function') return `quor-${source.randomUUID()}`;
  } catch {
    /* next source */
  }
  try {
    if (typeof source?.getRandomValues === 'function') {
      const bytes = source.getRandomValues(new Uint8Array(16));
      return `quor-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
    }
  } catch {
    /* next source */
  }
  return `quor-${Math.random().toString(36).slice(2)}${Math.random().toString(36).slice(2)}`;
}

let clientId: string | null = null;

/** The install's report id: reused from local storage when stored, remembered for the page's life. */
export function reportClientId(): string {
  if (clientId) return clientId;
  const stored = readStorage(CLIENT_ID_KEY);
  if (stored !== null && stored.trim() !== '') {
    clientId = stored;
    return clientId;
  }
  clientId = newClientId();
  writeStorage(CLIENT_ID_KEY, clientId);
  return clientId;
}
