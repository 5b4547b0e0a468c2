// What the settings sections reach outside the hub: the page's data store and the provider endpoints.
// The panel's tests hand in their own; the page uses its one store.
import { createContext, useContext } from 'react';
import { getSessionDataStore, type SessionDataStore } from '../../sessions/dataStore';
import type { ProviderRecord } from '../services/settings/types';
import { discardPendingWriters, flushPendingWriters } from '../../daemon/diagnostics';
import {
  adminConsoleUrl,
  fetchTelemetryStatus,
  openExternalLink,
  setTelemetryConfig,
  type TelemetryStatus,
} from '../../daemon/settingsClients';
import { isSignedIn } from '../services/api/vendor';
import type { SaveDeps } from './data/archiveFile';
import { pageResetDeps, type ResetDeps } from './data/reset';
import { listProviderModels } from '../services/api/providerClient';
import type { MarketDeps } from '../extensions/market';

export interface SettingsPanelDeps {
  store: SessionDataStore;
  listModelIds(provider: ProviderRecord, signal?: AbortSignal): Promise<string[]>;
  uuid(): string;
  /** Opens an outside address in the system browser (a new browsing context outside the host). */
  openExternal(url: string): Promise<void>;
  adminConsoleUrl(): string;
  /** Hands pending saves (the open session's journal) to the store before it is read or reset. */
  flushPendingWrites(): void;
  /** Drops pending saves so that none writes data back after a reset. */
  discardPendingWrites(): void;
  saveDeps?: SaveDeps;
  resetDeps(): ResetDeps;
  /** Starts the page again from what is stored (after a reset). */
  reload(): void;
  fetchTelemetryStatus(signal?: AbortSignal): Promise<TelemetryStatus>;
  setTelemetryConfig(change: { enabled: boolean } | { autoUpdate: boolean }): Promise<TelemetryStatus>;
  isSignedIn(): boolean;
  /** The market host, its key and its requests; the page's own unless a test gives them. */
  marketDeps: MarketDeps;
}

export function defaultPanelDeps(): SettingsPanelDeps {
  return {
    store: getSessionDataStore(),
    listModelIds: async (provider, signal) => (await listProviderModels(provider, signal)).map((m) => m.id),
    uuid: () => crypto.randomUUID(),
    openExternal: openExternalLink,
    adminConsoleUrl,
    flushPendingWrites: flushPendingWriters,
    discardPendingWrites: discardPendingWriters,
    resetDeps: () => pageResetDeps(discardPendingWriters),
    reload: () => window.location.reload(),
    fetchTelemetryStatus,
    setTelemetryConfig,
    isSignedIn,
    marketDeps: {},
  };
}

export const PanelDepsContext = createContext<SettingsPanelDeps | null>(null);

export function usePanelDeps(): SettingsPanelDeps {
  const deps = useContext(PanelDepsContext);
  if (!deps) throw new Error('usePanelDeps must be used within SettingsPanel');
  return deps;
}

export { errorMessage as messageOf } from '../../values';
