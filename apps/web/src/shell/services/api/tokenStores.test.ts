import { beforeEach, describe, expect, it } from 'vitest';
import { memorySecretBackend } from '../settings/secretBackend';
import { FakeKeyring, settle } from '../settings/testing/fakes';
import { createSecretTokenStore } from './tokenStores';

const PAIR = { access_token: 'acc-1', refresh_token: 'ref-1' };

beforeEach(() => localStorage.clear());

describe('the account token store', () => {
  it('without a secret store the pair lives in local storage, the declared fallback', async () => {
    const store = createSecretTokenStore(memorySecretBackend());
    await store.ready();
    store.set(PAIR);
    await settle();
    expect([localStorage.getItem('quor.token'), localStorage.getItem('quor.refresh_token')]).toEqual([
      'acc-1',
      'ref-1',
    ]);
    expect(store.location()).toBe('local-storage');
    store.clear();
    await settle();
    expect(localStorage.length).toBe(0);
  });

  it('an older plain pair moves into the keyring once and leaves local storage; a restart reads it back', async () => {
    localStorage.setItem('quor.token', 'acc-old');
    localStorage.setItem('quor.refresh_token', 'ref-old');
    const keyring = new FakeKeyring();
    const store = createSecretTokenStore(keyring);
    expect(store.getAccessToken()).toBe('acc-old');
    await store.ready();
    expect(keyring.json('quor.account-tokens')).toEqual({ access_token: 'acc-old', refresh_token: 'ref-old' });
    expect(localStorage.getItem('quor.token')).toBeNull();
    expect(localStorage.getItem('quor.refresh_token')).toBeNull();

    const restarted = createSecretTokenStore(keyring);
    const heard: Array<string | null> = [];
    restarted.onLoaded(() => heard.push(restarted.getAccessToken()));
    expect(restarted.getAccessToken()).toBeNull();
    await restarted.ready();
    expect([restarted.getAccessToken(), restarted.getRefreshToken()]).toEqual(['acc-old', 'ref-old']);
    expect(heard).toEqual(['acc-old']);
    expect(restarted.location()).toBe('secret-store');
  });

  it('a pair accepted before the keyring answered wins over the stored one and never lands in local storage', async () => {
    const keyring = new FakeKeyring({ 'quor.account-tokens': { access_token: 'stale', refresh_token: 'stale-r' } });
    keyring.hold = true;
    const store = createSecretTokenStore(keyring);
    store.set(PAIR);
    keyring.release();
    await store.ready();
    await settle();
    expect(store.getAccessToken()).toBe('acc-1');
    expect(keyring.json('quor.account-tokens')).toEqual(PAIR);
    expect(localStorage.getItem('quor.token')).toBeNull();
  });

  it('a locked keyring falls back to local storage; signing out clears both places', async () => {
    const keyring = new FakeKeyring();
    keyring.unavailable = true;
    const store = createSecretTokenStore(keyring);
    await store.ready();
    store.set(PAIR);
    await settle();
    expect(store.location()).toBe('local-storage');
    expect(localStorage.getItem('quor.refresh_token')).toBe('ref-1');
    store.clear();
    await settle();
    expect(store.getAccessToken()).toBeNull();
    expect(localStorage.getItem('quor.token')).toBeNull();
  });
});
