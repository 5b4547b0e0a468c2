// The model catalogue as a guest sees it: a preset provider without a key is explained without being
// asked, and a provider whose error echoes the key shows "[скрыто]" in its place, nowhere the key itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, VENDOR_HOST } from './lib/page.mjs';
import { startFakeProvider } from './lib/provider.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const KEY = 'sk-e2e-echoed-9f8e7d6c5b';

const shipped = shippedPageSuite();
let provider;

before(async () => {
  // Refuses every key the page sends and repeats it in the refusal, as some real providers do.
  provider = await startFakeProvider({ key: 'sk-e2e-the-only-right-key', faults: { echoKey: true } });
});

after(async () => {
  await provider?.close();
});

async function openAsGuest(storage) {
  const view = await openPage(shipped.browser, shipped.url, {
    storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1', ...storage },
  });
  await view.context.route(`${VENDOR_HOST}/**`, (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"error":"unauthorized"}' }),
  );
  return view;
}

/** The whole document as text and markup, attribute values included. */
const wholeDom = (page) => page.evaluate(() => document.documentElement.outerHTML + '\n' + document.body.innerText);

test('a preset provider without a key gets the missing-key text and is never asked for its models', async () => {
  const openaiRequests = [];
  const view = await openAsGuest({
    'quor.providers': JSON.stringify([
      { id: 'openai', name: 'OpenAI', base_url: 'https://api.openai.com/v1', api_key: '', enabled: true, models: [], configured_models: [] },
    ]),
  });
  const { page } = view;
  try {
    await view.context.route('https://api.openai.com/**', (route) => {
      openaiRequests.push(route.request().url());
      return route.fulfill({ status: 500, body: 'must not be asked' });
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.outerHTML.includes('Ключ провайдера OpenAI не задан'), null, { timeout: 15000 });
    assert.deepEqual(openaiRequests, []);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('a refusal that repeats the key shows "[скрыто]" and the key appears nowhere in the page', async () => {
  const view = await openAsGuest({});
  const { page } = view;
  try {
    await page.reload();
    // The frame listens for the event only once the workspace is up.
    await page.locator('.app-frame').waitFor({ timeout: 20000 });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'providers' } })));
    const settings = page.getByRole('dialog', { name: 'Настройки' });
    await settings.getByRole('button', { name: '+ Свой API' }).click();
    const card = settings.getByRole('region', { name: 'Провайдер Мой провайдер' });
    await card.getByLabel('Base URL').fill(`${provider.url}/v1`);
    await card.getByLabel('API key').fill(KEY);
    await card.getByRole('button', { name: 'Получить модели Мой провайдер' }).click();
    await card.getByText(/Incorrect API key provided: \[скрыто\]/).first().waitFor({ timeout: 15000 });
    assert.ok(provider.requests.some((r) => r.path === '/v1/models'));
    // The key field itself holds the key; everything the page wrote must not.
    const shown = await card.evaluate((el) => {
      const copy = el.cloneNode(true);
      for (const input of copy.querySelectorAll('input')) input.remove();
      return copy.outerHTML + '\n' + el.innerText;
    });
    assert.ok(!shown.includes(KEY));
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    assert.ok(!(await wholeDom(page)).includes(KEY));
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes(KEY));
  } finally {
    await view.close();
  }
});
