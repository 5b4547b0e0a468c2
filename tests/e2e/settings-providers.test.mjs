// Connecting a model as a new user: the tour and "+ Провайдер" land on the providers section, an own
// OpenAI-compatible provider on loopback is added with its key and protocol, its models are fetched with
// that key and can be chosen in the task controls; a remembered key goes to the keyring, never to storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, VENDOR_HOST } from './lib/page.mjs';
import { guestWithProvider, startFakeProvider } from './lib/provider.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const KEY = 'sk-e2e-provider-0123';

const shipped = shippedPageSuite();
let provider;

before(async () => {
  // Lists two models for the right bearer key and refuses anything else.
  provider = await startFakeProvider({ key: KEY, models: ['e2e-coder', 'e2e-writer'] });
});

after(async () => {
  await provider?.close();
});

/** A guest without an account: the vendor refuses, so no model is there until a provider is added. */
async function openAsGuest(storage, extra = {}) {
  const view = await openPage(shipped.browser, shipped.url, { storage: { 'quorbench.entry-choice': 'guest', ...storage }, ...extra });
  await view.context.route(`${VENDOR_HOST}/**`, (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"error":"unauthorized"}' }),
  );
  await view.page.reload();
  return view;
}

test('the tour and "+ Провайдер" open the providers section; a provider added there lists its models in the task controls', async () => {
  const view = await openAsGuest({});
  const { page } = view;
  try {
    // The tour's model step sends the user to the providers section.
    const tour = page.locator('.quor-tour__card');
    await tour.waitFor({ timeout: 15000 });
    await tour.getByRole('button', { name: 'Далее' }).click();
    await tour.getByRole('button', { name: 'Открыть Провайдеры' }).click();
    const settings = page.getByRole('dialog', { name: 'Настройки' });
    await settings.getByRole('heading', { name: 'Провайдеры', level: 2 }).waitFor();
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });

    // With no model at all the task controls offer "+ Провайдер", which lands on the same section.
    await page.getByRole('button', { name: /^\+ Провайдер\./ }).click();
    await settings.getByRole('heading', { name: 'Провайдеры', level: 2 }).waitFor();

    await settings.getByRole('button', { name: '+ Свой API' }).click();
    const card = settings.getByRole('region', { name: 'Провайдер Мой провайдер' });
    await card.getByLabel('Base URL').fill(`${provider.url}/v1/chat/completions`);
    const key = card.getByLabel('API key');
    await key.fill(KEY);
    assert.equal(await key.getAttribute('type'), 'password');
    await card.getByRole('combobox', { name: 'Протокол API: Мой провайдер' }).click();
    await page.getByRole('option', { name: 'Chat' }).click();

    await card.getByRole('button', { name: 'Получить модели Мой провайдер' }).click();
    await card.getByText('Найдено 2 модели, добавлено 2. Список и настройки сохранены.').waitFor();
    assert.deepEqual(provider.requests.filter((r) => r.path === '/v1/models').map((r) => r.keyed), [true]);

    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quor.providers') ?? '[]'));
    assert.equal(stored.length, 1);
    assert.equal(stored[0].base_url, `${provider.url}/v1`);
    assert.equal(stored[0].wire_api, 'chat_completions');
    assert.deepEqual(stored[0].configured_models, ['e2e-coder', 'e2e-writer']);
    assert.equal(stored[0].api_key, '');
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes(KEY));

    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: /^Модель:/ }).click();
    const sheet = page.getByRole('dialog', { name: 'Каталог моделей' });
    await sheet.getByRole('option', { name: /e2e-coder/ }).first().click();
    await page.getByRole('button', { name: 'Модель: e2e-coder' }).waitFor();
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('a plain-HTTP address on a remote host is refused before any key leaves the page', async () => {
  const view = await openAsGuest({ 'quorbench.onboarding-complete': '1' });
  const { page } = view;
  try {
    await page.locator('.app-frame').waitFor({ timeout: 20000 });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'providers' } })));
    const settings = page.getByRole('dialog', { name: 'Настройки' });
    await settings.getByRole('button', { name: '+ Свой API' }).click();
    const card = settings.getByRole('region', { name: 'Провайдер Мой провайдер' });
    await card.getByLabel('Base URL').fill('http://llm.example.com/v1');
    await card.getByLabel('API key').fill(KEY);
    await card.getByRole('button', { name: 'Сохранить' }).click();
    await card.getByRole('alert').getByText('Base URL провайдера должен использовать HTTPS (HTTP разрешён только для localhost/loopback)').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('quor.providers')), null);
  } finally {
    await view.close();
  }
});

test('"Запомнить ключ" keeps a saved key in the keyring, never in local storage; switching it off deletes the entry', async () => {
  const view = await openAsGuest(
    { 'quorbench.onboarding-complete': '1' },
    {
      init: () => {
        const entries = new Map();
        window.__keyringEntries = entries;
        window.__QUOR_INTERNALS__ = {
          invoke(cmd, args = {}) {
            if (cmd === 'plugin:secret-store|read') return Promise.resolve({ status: 'ok', value: entries.get(args.name) ?? null });
            if (cmd === 'plugin:secret-store|write') {
              entries.set(args.name, args.value);
              return Promise.resolve({ status: 'ok' });
            }
            if (cmd === 'plugin:secret-store|delete') return Promise.resolve({ status: 'ok', deleted: entries.delete(args.name) });
            return Promise.reject(`Command ${cmd} not found`);
          },
        };
      },
    },
  );
  const { page } = view;
  const keyring = () => page.evaluate(() => Object.fromEntries(window.__keyringEntries));
  try {
    await page.locator('.app-frame').waitFor({ timeout: 20000 });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'providers' } })));
    const settings = page.getByRole('dialog', { name: 'Настройки' });
    await settings.getByRole('switch', { name: 'Запомнить ключ на этом устройстве' }).click();
    await settings.getByText('Включено. Нажмите «Сохранить» у каждого провайдера, чтобы его ключ был записан на этом устройстве.').waitFor();

    await settings.getByRole('button', { name: '+ Свой API' }).click();
    const card = settings.getByRole('region', { name: 'Провайдер Мой провайдер' });
    await card.getByLabel('Base URL').fill(`${provider.url}/v1`);
    await card.getByLabel('API key').fill(KEY);
    await card.getByPlaceholder('model-id — Enter, чтобы добавить').fill('manual-model');
    await card.getByRole('button', { name: 'Добавить' }).click();
    await card.getByRole('button', { name: 'Сохранить' }).click();
    await card.getByText('Настройки сохранены, ключ записан на этом устройстве').waitFor();
    await settings.getByText('На этом устройстве сохранено ключей: 1.').waitFor();
    const remembered = await keyring();
    assert.deepEqual(Object.values(JSON.parse(remembered['quor.provider-secrets'])), [KEY]);
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes(KEY));

    await settings.getByRole('switch', { name: 'Запомнить ключ на этом устройстве' }).click();
    await settings.getByText('Выключено. Сохранённые на устройстве ключи удалены; введённые в этой сессии продолжают работать до перезапуска.').waitFor();
    for (let i = 0; i < 50 && 'quor.provider-secrets' in (await keyring()); i += 1) await new Promise((ok) => setTimeout(ok, 20));
    assert.equal('quor.provider-secrets' in (await keyring()), false);
  } finally {
    await view.close();
  }
});

test('a key kept only in memory is gone after a restart: the card and the composer ask for it again and nothing is sent', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: guestWithProvider(provider.url, { workspace: 'Сборка' }) });
  const { page } = view;
  try {
    await page.locator('.app-frame').waitFor({ timeout: 20000 });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'providers' } })));
    const settings = page.getByRole('dialog', { name: 'Настройки' });
    const card = settings.getByRole('region', { name: 'Провайдер E2E' });
    await card.getByLabel('API key').fill(KEY);
    await card.getByRole('button', { name: 'Сохранить' }).click();
    await card.getByText('Настройки сохранены', { exact: true }).waitFor();

    await page.reload();
    await page.locator('.app-frame').waitFor({ timeout: 20000 });
    const lost = /пропал после перезапуска — введите его заново/;
    await page.getByRole('button', { name: /^\+ Провайдер\./ }).and(page.getByRole('button', { name: lost })).waitFor({ timeout: 15000 });
    const field = page.getByRole('textbox', { name: 'Задача для агента' });
    await field.fill('Проверь сборку');
    const send = page.getByRole('button', { name: 'Ключ провайдера пропал после перезапуска — введите его заново: Настройки → Провайдеры', exact: true });
    assert.equal(await send.isDisabled(), true);
    await field.press('Enter');

    await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'providers' } })));
    await card.getByRole('alert').getByText('Ключ хранился только в памяти и пропал после перезапуска — введите его заново в поле «API key» и нажмите «Сохранить».').waitFor();
    // Only the first page's catalogue and nothing after the restart reached the provider.
    assert.deepEqual(provider.requests.filter((r) => r.path === '/v1/chat/completions'), []);
    assert.ok(provider.requests.every((r) => r.keyed));
  } finally {
    await view.close();
  }
});

test('with a working provider and nothing chosen yet the composer asks to choose, warns of nothing and offers no "+ Провайдер"', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: guestWithProvider(provider.url, { workspace: 'Сборка', settings: { default_model: '' } }) });
  const { page } = view;
  try {
    await page.locator('.app-frame').waitFor({ timeout: 20000 });
    await page.getByRole('textbox', { name: 'Задача для агента' }).fill('Проверь сборку');
    await page.getByRole('button', { name: 'Выберите модель в списке моделей', exact: true }).waitFor({ timeout: 15000 });
    assert.equal(await page.getByRole('button', { name: /^\+ Провайдер/ }).count(), 0);
    assert.equal(await page.getByText(/недоступна/).count(), 0);
    assert.equal(await page.locator('.quor-task-trigger--warn').count(), 0);
  } finally {
    await view.close();
  }
});
