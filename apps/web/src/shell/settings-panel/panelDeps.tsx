// What the settings sections reach outside the hub: the page's data store and the provider endpoints.
// The panel's tests hand in their own; the page uses its one store.
import { createContext, useContext } from 'react';
import { getSessionDataStore, type SessionDataStore } from '../../sessions/dataStore';
import type { ProviderRecord } from '../settings/types';
import { isHostWebview } from '../bridge';
import { VENDOR_MARKET_HOST } from '../reports/delivery';
import { listProviderModelIds } from './providers/providerAccess';

async function openExternal(url: string): Promise<void> {
  if (isHostWebview()) throw new Error('демон не ответил');
  const opened = window.open(url, '_blank', 'noopener,noreferrer');
  void opened;
}

export interface SettingsPanelDeps {
  store: SessionDataStore;
  listModelIds(provider: ProviderRecord, signal?: AbortSignal): Promise<string[]>;
  uuid(): string;
  /** Opens an outside address in the system browser (a new browsing context outside the host). */
  openExternal(url: string): Promise<void>;
  adminConsoleUrl(): string;
}

export function defaultPanelDeps(): SettingsPanelDeps {
  return {
    store: getSessionDataStore(),
    listModelIds: (provider, signal) => listProviderModelIds(provider, signal),
    uuid: () => crypto.randomUUID(),
    openExternal,
    adminConsoleUrl: () => `${VENDOR_MARKET_HOST}/admin`,
  };
}

export const PanelDepsContext = createContext<SettingsPanelDeps | null>(null);

export function usePanelDeps(): SettingsPanelDeps {
  const deps = useContext(PanelDepsContext);
  if (!deps) throw new Error('usePanelDeps must be used within SettingsPanel');
  return deps;
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}
