// The data section in a real browser: the exported archive holds no secret at any depth, importing it
// back adds nothing, a file with a refresh token is refused; the reset lists what it removed, reloads
// the page, and leaves neither the data nor a remembered key behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { openPage, routeVendorStandIn } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const shipped = shippedPageSuite();

const NOW = '2026-12-01T10:00:00.000Z';
const SEED = {
  'quorbench.entry-choice': 'guest',
  'quorbench.onboarding-complete': '1',
  'quor.workspaces': JSON.stringify([{ id: 'ws-1', name: 'Arc', domain: 'code', updated_at: NOW }]),
  'quor.sessions': JSON.stringify([
    { id: 's-1', workspace_id: 'ws-1', title: 'Первая', title_source: 'manual', model: 'm', priority: 'normal', status: 'idle', created_at: NOW, updated_at: NOW, last_opened_at: NOW, ttl_label: '', message_count: 1 },
  ]),
  'quor.transcripts': JSON.stringify({
    's-1': { messages: [{ role: 'user', content: 'привет', meta: { api_key: 'sk-deep-secret-1', list: [{ Authorization: 'Bearer zzz', keys: 1 }] } }], trajectory: [], plan: [] },
  }),
  'quor.providers': JSON.stringify([{ id: 'custom-1', name: 'Мой', base_url: 'https://x.example/v1', api_key: '', enabled: true, models: [], configured_models: ['a'] }]),
};

function secretKeys(value, out = []) {
  if (Array.isArray(value)) value.forEach((v) => secretKeys(v, out));
  else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (/(^|[^a-z0-9])(api[_-]?key|key|token|secret|password|authorization|access[_-]?token|refresh[_-]?token|bearer)($|[^a-z0-9])/i.test(k)) out.push(k);
      secretKeys(v, out);
    }
  }
  return out;
}

async function openData(page) {
  // The frame listens for the event only once the workspace is up.
  await page.locator('.app-frame').waitFor({ timeout: 20000 });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'data' } })));
  const settings = page.getByRole('dialog', { name: 'Настройки' });
  await settings.getByRole('heading', { name: 'Данные', level: 2 }).waitFor({ timeout: 15000 });
  return settings;
}

test('an exported archive has no secret field; importing it back adds nothing; a refresh_token file is refused', async () => {
  const storage = Object.fromEntries(Object.entries(SEED).map(([k, v]) => [k, v]));
  const view = await openPage(shipped.browser, shipped.url, { storage });
  const { page } = view;
  try {
    const settings = await openData(page);
    await settings.getByText(/Сейчас в хранилище: сессий 1, журналов 1, проектов 1/).waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), settings.getByRole('button', { name: 'Экспортировать в файл' }).click()]);
    assert.equal(download.suggestedFilename(), 'quorbench-data.json');
    const text = await readFile(await download.path(), 'utf8');
    const archive = JSON.parse(text);
    assert.equal(archive.format, 'quorbench.data-archive');
    assert.deepEqual(secretKeys(archive), []);
    assert.ok(!text.includes('sk-deep-secret-1'));
    assert.equal(archive.transcripts['s-1'].messages[0].meta.list[0].keys, 1);
    await settings.getByText('Файл сохранён стандартной загрузкой браузера: архив записан в папку загрузок.').waitFor();

    const picker = settings.getByLabel('Выбрать архив данных');
    await picker.setInputFiles({ name: 'quorbench-data.json', mimeType: 'application/json', buffer: Buffer.from(text) });
    const confirm = settings.getByRole('group', { name: 'Подтверждение импорта' });
    await confirm.getByRole('button', { name: 'Подтвердить импорт' }).click();
    await settings.getByText(/^Импортировать нечего: новых записей в архиве нет\. Пропущено \(уже есть\): сессий 1, журналов 1, проектов 1, агентов 4, пресетов 1, провайдеров 1\./).waitFor();

    const poisoned = JSON.parse(text);
    poisoned.transcripts['s-1'].messages[0].meta.refresh_token = 'r';
    await picker.setInputFiles({ name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(poisoned)) });
    await settings
      .getByRole('alert')
      .getByText('В файле найдены поля с секретами (refresh_token). Импорт остановлен, чтобы не записать секреты в ваше хранилище.')
      .waitFor();
    assert.equal(await confirm.count(), 0);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('the reset lists the removed keys, reloads, and leaves no data and no remembered key', async () => {
  const context = await shipped.browser.newContext({ viewport: { width: 1440, height: 900 } });
  await routeVendorStandIn(context);
  const keyring = new Map([
    ['quor.provider-secrets', JSON.stringify({ 'custom-1': 'sk-remembered-1' })],
    ['quor.search-overrides', JSON.stringify({ jinaKey: 'jina-remembered' })],
  ]);
  await context.exposeBinding('__fakeKeyring', (_source, cmd, args) => {
    if (cmd === 'plugin:secret-store|read') return { status: 'ok', value: keyring.get(args.name) ?? null };
    if (cmd === 'plugin:secret-store|write') {
      keyring.set(args.name, args.value);
      return { status: 'ok' };
    }
    return { status: 'ok', deleted: keyring.delete(args.name) };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript((seed) => {
    window.__QUOR_INTERNALS__ = {
      invoke(cmd, args = {}) {
        if (cmd.startsWith('plugin:secret-store|')) return window.__fakeKeyring(cmd, args);
        return Promise.reject(`Command ${cmd} not found`);
      },
    };
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
  }, { ...SEED, 'quor.settings': JSON.stringify({ remember_provider_keys: true }) });
  try {
    await page.goto(shipped.url);
    const settings = await openData(page);
    const reset = settings.getByRole('region', { name: 'Сброс данных' });
    await reset.getByText('quor.provider-secrets').waitFor();
    await reset.getByRole('button', { name: 'Сбросить локальные данные' }).click();
    const confirm = reset.getByRole('group', { name: 'Подтверждение сброса локальных данных' });
    const yes = confirm.getByRole('button', { name: 'Удалить локальные данные' });
    assert.equal(await yes.isDisabled(), true);
    await confirm.getByLabel('Понимаю, что данные будут удалены без возможности восстановления').check();
    await Promise.all([page.waitForEvent('framenavigated'), yes.click()]);

    // The reloaded page opens the data section again with the report in place of the action.
    const report = page.getByRole('dialog', { name: 'Настройки' }).getByRole('region', { name: 'Отчёт о сбросе' });
    await report.waitFor({ timeout: 30000 });
    const text = await report.textContent();
    const removed = /Удалённые ключи: ([^\n]*)\./.exec(text)?.[1].split(', ') ?? [];
    for (const key of ['quor.workspaces', 'quor.sessions', 'quor.settings', 'quor.providers', 'quor.provider-secrets', 'quor.search-overrides', 'quor.transcripts']) {
      assert.ok(removed.includes(key), `${key} is not listed: ${removed}`);
    }
    assert.equal(keyring.size, 0);
    const left = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('quor.')).sort());
    for (const gone of ['quor.workspaces', 'quor.sessions', 'quor.transcripts', 'quor.providers', 'quor.provider-secrets']) assert.ok(!left.includes(gone), `${gone} is back: ${left}`);
    const agents = await page.evaluate(() => JSON.parse(localStorage.getItem('quor.agents') ?? '[]').map((a) => a.id));
    assert.deepEqual(agents, ['default', 'implementer', 'researcher', 'verifier']);
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes('sk-remembered-1'));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('inside the desktop shell the archive text goes to the save dialog, which writes the chosen file', async () => {
  const view = await openPage(shipped.browser, shipped.url, {
    storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' },
    host: { answers: { 'plugin:dialog|save': [{ resolve: '/home/u/exports/quorbench-data.json' }, { resolve: null }] } },
  });
  const { page } = view;
  try {
    const settings = await openData(page);
    await settings.getByText(/Сохранение: системный диалог сохранения доступен/).waitFor();
    await settings.getByRole('button', { name: 'Экспортировать в файл' }).click();
    await settings.getByText('Архив записан в файл /home/u/exports/quorbench-data.json.').waitFor();
    const calls = await page.evaluate(() => window.__quorFakeHost.calls.filter((c) => c.cmd === 'plugin:dialog|save'));
    assert.equal(calls.length, 1);
    assert.equal(calls[0].args.defaultPath, 'quorbench-data.json');
    assert.equal(JSON.parse(calls[0].args.contents).format, 'quorbench.data-archive');
    await settings.getByRole('button', { name: 'Экспортировать в файл' }).click();
    await settings.getByText('Сохранение отменено.').waitFor();
  } finally {
    await view.close();
  }
});
