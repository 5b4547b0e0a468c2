// What the hub talks to outside itself. The defaults are the page's own services; tests and the later
// clients (vendor API, provider clients) hand in theirs.
import { getSessionDataStore, type SessionDataStore } from '../../sessions/dataStore';
import { createSessionTransport, type SessionTransport } from '../../sessions/transport';
import { createProviderClient } from '../services/api/providerClient';
import { isSignedIn, onVendorTokenChange, vendorApiClient } from '../services/api/vendor';
import { logDiagnostic } from '../../daemon/diagnostics';
import type { ProviderRecord } from '../services/settings/types';
import { BUILT_IN_PROVIDER_PRESET_IDS, type ModelListClient } from './catalog';

export type { AccountProfile } from '../services/api/apiClient';

export interface TokenPair {
  access_token: string;
  refresh_token: string;
}

/** The vendor client as far as the hub uses it. */
export interface VendorAccountClient extends ModelListClient {
  auth: {
    login(email: string, password: string): Promise<unknown>;
    registerInit(name: string, email: string, password: string, humanCheckToken: string): Promise<unknown>;
    registerVerify(pendingToken: string, code: string): Promise<unknown>;
    me(): Promise<unknown>;
    acceptTokens(pair: TokenPair): void;
    logout(): void;
  };
  usage: { selfSummary(): Promise<unknown> };
  billing: { snapshot(): Promise<unknown> };
}

export interface DiagnosticEntry {
  level: 'error' | 'warning' | 'info';
  source: string;
  message: string;
}

export interface HubServices {
  store(): SessionDataStore;
  createTransport(): SessionTransport;
  vendor(): VendorAccountClient | null;
  isSignedIn(): boolean;
  onVendorTokenChange(listener: () => void): () => void;
  createProviderClient(provider: ProviderRecord): ModelListClient;
  providerPresetIds: readonly string[];
  logDiagnostic(entry: DiagnosticEntry): void;
}

export const defaultHubServices: HubServices = {
  store: getSessionDataStore,
  createTransport: () => createSessionTransport(),
  vendor: vendorApiClient,
  isSignedIn,
  onVendorTokenChange: (listener) => onVendorTokenChange(() => listener()),
  createProviderClient: (provider) => createProviderClient(provider),
  providerPresetIds: BUILT_IN_PROVIDER_PRESET_IDS,
  // The hub's notices belong to the diagnostics view's masked log, not to the problem-report log.
  logDiagnostic: ({ level, source, message }) => {
    logDiagnostic(level === 'warning' ? 'warn' : level, source, message);
  },
};
