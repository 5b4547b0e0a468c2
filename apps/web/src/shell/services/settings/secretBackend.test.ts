import { describe, expect, it } from 'vitest';
import type { InvokeFn } from '../bridge';
import { createConfigCollections } from './configCollections';
import { hostSecretBackend, pageSecretBackend } from './secretBackend';
import { MemoryStorage } from './testing/fakes';

describe('the keyring through the host', () => {
  it.each<[string, InvokeFn, { ok: boolean; unavailable?: boolean }]>([
    ['an ok answer', async () => ({ status: 'ok', value: '{"a":"k"}' }), { ok: true }],
    [
      'an unavailable answer',
      async () => ({ status: 'unavailable', reason: 'locked' }),
      { ok: false, unavailable: true },
    ],
    [
      'a shell without the grant',
      async () => Promise.reject('Command plugin:secret-store|read not allowed by ACL'),
      { ok: false, unavailable: true },
    ],
    ['another rejection', async () => Promise.reject('dbus went away'), { ok: false, unavailable: false }],
  ])('%s', async (_, invoke, expected) => {
    expect(await hostSecretBackend({ invoke }).read('quor.provider-secrets')).toMatchObject(expected);
  });

  it('an unavailable keyring makes the store non-durable, and a plain browser has none at all', async () => {
    const invoke: InvokeFn = async () => ({ status: 'unavailable', reason: 'no collection' });
    const storage = new MemoryStorage({ 'quor.settings': { remember_provider_keys: true } });
    const store = createConfigCollections({ storage: storage.config(), secrets: hostSecretBackend({ invoke }) });
    expect(store.providerSecretStatus().durable).toBe(true);
    await store.secretsReady();
    expect(store.providerSecretStatus()).toMatchObject({ durable: false, backend: 'desktop-keyring', enabled: true });
    expect(pageSecretBackend()).toMatchObject({ backend: 'memory', reachable: false });
  });
});
