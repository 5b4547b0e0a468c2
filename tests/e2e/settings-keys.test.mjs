// Remembered keys, the key purge and the vendor API client in a real browser: the configuration store with a
// keyring behind the host bridge that outlives a reload, and the vendor client against a loopback fake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { fakeKeyring, openHarness, startFakeVendor, startHarnessServer } from './fixtures/settings-harness/harness.mjs';

let browser;
let harness;

before(async () => {
  harness = await startHarnessServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await harness?.close();
});

const PROVIDER = { id: 'custom-e2e', name: 'Мой провайдер', base_url: 'https://llm.example/v1', enabled: true, models: [], configured_models: [] };

/** Waits (at most 2 s) for the keyring calls the page issued in the background. */
async function until(condition) {
  for (let i = 0; i < 100 && !condition(); i += 1) await new Promise((ok) => setTimeout(ok, 20));
  assert.ok(condition(), 'the keyring call did not arrive');
}

function localStorageText(page) {
  return page.evaluate(() => Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k)}`).join('\n'));
}

test('a key remembered with "Запомнить ключ" survives a restart outside local storage; forgotten, it is gone', async () => {
  const keyring = fakeKeyring();
  const view = await openHarness(browser, harness.url, { keyring });
  const { page } = view;
  try {
    await page.evaluate(async (provider) => {
      const { store } = window.__quorHarness;
      await store.secretsReady();
      store.setProviderKeyPersistence(true);
      store.updateProvider({ ...provider, api_key: 'sk-e2e-remember' });
    }, PROVIDER);
    await until(() => keyring.entries.has('quor.provider-secrets'));
    assert.deepEqual(JSON.parse(keyring.entries.get('quor.provider-secrets')), { 'custom-e2e': 'sk-e2e-remember' });

    await view.reload();
    const after = await page.evaluate(async () => {
      const { store } = window.__quorHarness;
      const providers = await store.listProvidersWhenReady();
      return { key: providers[0]?.api_key, status: store.providerSecretStatus() };
    });
    assert.deepEqual(after, {
      key: 'sk-e2e-remember',
      status: { backend: 'desktop-keyring', enabled: true, durable: true, known: 1, persisted: 1 },
    });
    assert.ok(!(await localStorageText(page)).includes('sk-e2e-remember'));

    await page.evaluate(() => window.__quorHarness.store.setProviderKeyPersistence(false));
    await until(() => !keyring.entries.has('quor.provider-secrets'));
    await view.reload();
    const forgotten = await page.evaluate(async () => {
      const { store } = window.__quorHarness;
      const providers = await store.listProvidersWhenReady();
      return { key: providers[0]?.api_key, status: store.providerSecretStatus() };
    });
    assert.deepEqual(forgotten, { key: '', status: { backend: 'desktop-keyring', enabled: false, durable: true, known: 0, persisted: 0 } });
    assert.equal(keyring.entries.size, 0);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('with a locked keyring the key works in memory only and the store says so', async () => {
  const keyring = fakeKeyring();
  keyring.locked = true;
  const view = await openHarness(browser, harness.url, { keyring, storage: { 'quor.settings': { remember_provider_keys: true } } });
  try {
    const status = await view.page.evaluate(async (provider) => {
      const { store } = window.__quorHarness;
      await store.secretsReady();
      return store.updateProvider({ ...provider, api_key: 'sk-memory' }) && store.providerSecretStatus();
    }, PROVIDER);
    assert.deepEqual(status, { backend: 'desktop-keyring', enabled: true, durable: false, known: 1, persisted: 0 });
    assert.ok(!(await localStorageText(view.page)).includes('sk-memory'));
  } finally {
    await view.close();
  }
});

test('a provider stored with its api_key is purged on load and the notice shows once', async () => {
  const view = await openHarness(browser, harness.url, {
    storage: { 'quor.providers': [{ ...PROVIDER, api_key: 'sk-plain-text' }] },
  });
  const { page } = view;
  try {
    assert.equal(await page.evaluate(() => window.__quorHarness.purgeNotice), true);
    assert.equal(await page.evaluate(() => window.__quorHarness.store.listProviders()[0].api_key), 'sk-plain-text');
    assert.ok(!(await localStorageText(page)).includes('sk-plain-text'));
    await view.reload();
    assert.equal(await page.evaluate(() => window.__quorHarness.purgeNotice), false);
  } finally {
    await view.close();
  }
});

const SIGNED_IN = { 'quor.token': 'acc-secret-123', 'quor.refresh_token': 'ref-secret-456' };

test('two concurrent 401s make one refresh and both requests are sent again with the new token', async () => {
  const vendor = await startFakeVendor(async (req) => {
    if (req.path === '/v1/auth/refresh') {
      await new Promise((ok) => setTimeout(ok, 150));
      return { status: 200, body: { access_token: 'acc-new', refresh_token: 'ref-new' } };
    }
    return req.auth === 'Bearer acc-new' ? { status: 200, body: { path: req.path } } : { status: 401, body: { error: 'expired' } };
  });
  const view = await openHarness(browser, harness.url, { storage: SIGNED_IN, vendorUrl: vendor.url });
  try {
    const results = await view.page.evaluate(() => window.__quorHarness.vendorRequests(['/me', '/usage/self/summary']));
    assert.deepEqual(results, [
      { ok: true, value: { path: '/v1/me' } },
      { ok: true, value: { path: '/v1/usage/self/summary' } },
    ]);
    const refreshes = vendor.requests.filter((r) => r.path === '/v1/auth/refresh');
    assert.deepEqual(refreshes.map((r) => [r.method, r.body]), [['POST', { refresh_token: 'ref-secret-456' }]]);
    for (const path of ['/v1/me', '/v1/usage/self/summary']) {
      assert.deepEqual(vendor.requests.filter((r) => r.path === path).map((r) => r.auth), ['Bearer acc-secret-123', 'Bearer acc-new']);
    }
    assert.deepEqual(await view.page.evaluate(() => window.__quorHarness.tokenEvents), ['acc-new']);
  } finally {
    await view.close();
    await vendor.close();
  }
});

test('a refresh answered 401 returns the page to guest mode', async () => {
  const vendor = await startFakeVendor(() => ({ status: 401, body: { error: { message: 'unauthorized' } } }));
  const view = await openHarness(browser, harness.url, { storage: SIGNED_IN, vendorUrl: vendor.url });
  try {
    assert.equal(await view.page.evaluate(() => window.__quorHarness.isSignedIn()), true);
    const [result] = await view.page.evaluate(() => window.__quorHarness.vendorRequests(['/auth/me']));
    assert.equal(result.status, 401);
    assert.equal(await view.page.evaluate(() => window.__quorHarness.isSignedIn()), false);
    assert.deepEqual(await view.page.evaluate(() => window.__quorHarness.tokenEvents), [null]);
    assert.ok(!(await localStorageText(view.page)).includes('secret'));
    assert.deepEqual(vendor.requests.map((r) => r.path), ['/v1/auth/me', '/v1/auth/refresh']);
  } finally {
    await view.close();
    await vendor.close();
  }
});

test('an error body that echoes the token shows "[скрыто]" and never the token', async () => {
  const vendor = await startFakeVendor((req) => ({
    status: 400,
    body: { error: { message: `token ${req.auth?.slice(7)} rejected; refresh ref-secret-456 also` } },
  }));
  const view = await openHarness(browser, harness.url, { storage: SIGNED_IN, vendorUrl: vendor.url });
  try {
    await view.page.evaluate(() => window.__quorHarness.vendorRequests(['/me']));
    const shown = await view.page.locator('p.shown').innerText();
    assert.equal(shown, 'token [скрыто] rejected; refresh [скрыто] also');
    assert.ok(!(await view.page.content()).includes('acc-secret-123'));
  } finally {
    await view.close();
    await vendor.close();
  }
});
