// Mounts the settings panel inside a real hub over a fresh store, with the catalogue's provider client
// and the panel's model listing faked.
import '../../app-state/testing/engineParts';
import { render } from '@testing-library/react';
import { SessionDataStore } from '../../../sessions/dataStore';
import { LocalStorageSessionTransport } from '../../../sessions/transport';
import { AppProvider } from '../../app-state/AppProvider';
import type { HubServices } from '../../app-state/services';
import { createConfigCollections } from '../../services/settings/configCollections';
import { createLocalConfigStorage } from '../../services/settings/configStorage';
import type { SecretBackend } from '../../services/settings/types';
import SettingsPanel from '../SettingsPanel';
import type { SettingsPanelDeps } from '../panelDeps';

export function freshStore(secrets?: SecretBackend): SessionDataStore {
  const storage = createLocalConfigStorage();
  return new SessionDataStore({
    config: createConfigCollections({ storage, ...(secrets ? { secrets } : {}) }),
    storage,
  });
}

/** The hub's services for a test over this store: local sessions, signed out, no vendor, no logging. */
export function localHubServices(store: SessionDataStore): Partial<HubServices> {
  return {
    store: () => store,
    createTransport: () => new LocalStorageSessionTransport(),
    isSignedIn: () => false,
    vendor: () => null,
    onVendorTokenChange: () => () => {},
    logDiagnostic: () => {},
  };
}

export function mountPanel({
  section = 'providers',
  store = freshStore(),
  services = {},
  deps = {},
}: {
  section?: string;
  store?: SessionDataStore;
  services?: Partial<HubServices>;
  deps?: Partial<SettingsPanelDeps>;
} = {}) {
  const hubServices: Partial<HubServices> = {
    ...localHubServices(store),
    createProviderClient: () => ({ models: { list: async () => ({ data: [] }) } }),
    ...services,
  };
  const view = render(
    <AppProvider services={hubServices}>
      <SettingsPanel initialSection={section} deps={{ store, uuid: () => 'u1', ...deps }} />
    </AppProvider>,
  );
  return { ...view, store };
}
