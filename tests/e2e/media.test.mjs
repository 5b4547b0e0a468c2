// The media workspace against a stateful stand-in of the vendor's media service: the media library made once,
// a quoted launch that reaches "Готово" with its preview, the launch key kept across a network failure and
// renewed after an edit, and an upload the service cannot take directly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, VENDOR_HOST } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const FILES_HOST = 'https://files.plenara.test';
// A 1×1 transparent PNG.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

const shipped = shippedPageSuite();

/** The media service as state: workspaces, operations that finish after a few status reads, their assets. */
function mediaService({ failWorkspaceCreation = 0 } = {}) {
  const state = { workspaces: [], operations: [], assets: [], requests: [], failCreate: failWorkspaceCreation, dropNextLaunch: false };
  let serial = 0;
  const now = () => new Date().toISOString();
  const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*', 'access-control-allow-methods': 'GET, POST, DELETE, PUT, OPTIONS' };
  const reply = (route, status, body) =>
    route.fulfill({ status, contentType: 'application/json', headers: cors, body: body === undefined ? '' : JSON.stringify(body) });

  async function handle(route) {
    const request = route.request();
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const url = new URL(request.url());
    const path = url.pathname;
    const method = request.method();
    const body = request.postData() ? JSON.parse(request.postData()) : undefined;
    state.requests.push({ method, path, key: request.headers()['idempotency-key'] ?? null, body });
    if (path === '/v1/media/models') {
      return reply(route, 200, { data: [{ id: 'painter-1', display_name: 'Painter', kind: 'image', provider_family: 'Acme', operations: ['generate'], pricing: { from_microusd: 40000, unit: 'image' } }] });
    }
    if (path === '/v1/media/billing/summary') return reply(route, 200, { balance: { available_microusd: 9_000_000 }, default_funding_policy: 'payg_only' });
    if (path === '/v1/media/workspaces' && method === 'GET') return reply(route, 200, { data: state.workspaces });
    if (path === '/v1/media/workspaces' && method === 'POST') {
      if (state.failCreate > 0) {
        state.failCreate -= 1;
        return reply(route, 503, { error: { code: 'busy', message: 'Try again' } });
      }
      const ws = { id: `ws-${++serial}`, name: body.name };
      state.workspaces.push(ws);
      return reply(route, 201, ws);
    }
    if (path === '/v1/media/projects') return reply(route, 200, { data: [] });
    if (path === '/v1/media/assets' && method === 'GET') return reply(route, 200, { data: state.assets, has_more: false, next_cursor: null });
    if (path === '/v1/media/quotes') {
      return reply(route, 200, {
        quote: { id: `q-${++serial}`, maximum_price_microusd: 2_500_000, retail_price_microusd: 2_000_000, expires_at: new Date(Date.now() + 600_000).toISOString() },
        funding_preview: { package_allowance_microusd: null, payg_microusd: 2_500_000 },
      });
    }
    if (path === '/v1/media/operations' && method === 'GET') return reply(route, 200, { data: state.operations, has_more: false, next_cursor: null });
    if (path === '/v1/media/operations' && method === 'POST') {
      if (state.dropNextLaunch) {
        state.dropNextLaunch = false;
        return route.abort('failed');
      }
      const op = { id: `op-${++serial}`, status: 'queued', kind: body.kind, model: body.model, input: body.input, max_price_microusd: body.max_price_microusd, created_at: now(), reads: 0 };
      state.operations.unshift(op);
      return reply(route, 201, { operation: op });
    }
    const operation = /^\/v1\/media\/operations\/([^/]+)$/.exec(path);
    if (operation) {
      const op = state.operations.find((o) => o.id === decodeURIComponent(operation[1]));
      if (!op) return reply(route, 404, { error: { code: 'not_found', message: 'No such operation' } });
      op.reads += 1;
      if (op.reads === 1) op.status = 'running';
      if (op.reads >= 2 && op.status === 'running') {
        op.status = 'succeeded';
        state.assets.unshift({ id: `asset-${op.id}`, kind: 'image', prompt: op.input.prompt, operation_id: op.id, mime_type: 'image/png', created_at: now() });
      }
      return reply(route, 200, op);
    }
    const sign = /^\/v1\/media\/assets\/([^/]+)\/sign$/.exec(path);
    if (sign) return reply(route, 200, { url: `${FILES_HOST}/${sign[1]}.png`, expires_at: new Date(Date.now() + 600_000).toISOString() });
    if (path === '/v1/media/uploads' && method === 'POST') return reply(route, 201, { upload_id: 'up-1', upload_url: null });
    if (path.startsWith('/v1/media/uploads/') && method === 'DELETE') return reply(route, 204);
    return reply(route, 404, { error: { code: 'not_found', message: `${method} ${path}` } });
  }
  return { state, handle, of: (method, path) => state.requests.filter((r) => r.method === method && r.path === path) };
}

async function openMedia(service) {
  const view = await openPage(shipped.browser, shipped.url, { storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' } });
  await view.context.route(`${VENDOR_HOST}/v1/media/**`, service.handle);
  await view.context.route(`${FILES_HOST}/**`, (route) => route.fulfill({ status: 200, contentType: 'image/png', body: PIXEL }));
  await view.page.reload();
  await view.page.getByRole('button', { name: 'Медиастудия' }).first().click();
  return view;
}

async function quote(page, prompt) {
  await page.getByRole('textbox', { name: 'Описание' }).fill(prompt);
  await page.getByRole('button', { name: 'Рассчитать стоимость' }).click();
  return page.getByRole('button', { name: 'Создать · $2.50' });
}

test('the media library is created once; a retry sends the same key; a quoted launch ends in "Готово" with its picture', async () => {
  const service = mediaService({ failWorkspaceCreation: 1 });
  const view = await openMedia(service);
  const { page } = view;
  try {
    await page.getByText('Не удалось подготовить медиатеку').waitFor();
    await page.getByRole('button', { name: 'Повторить' }).click();
    await page.getByRole('group', { name: 'Режим рабочей области' }).waitFor();
    const creations = service.of('POST', '/v1/media/workspaces');
    assert.equal(creations.length, 2);
    assert.deepEqual(creations.map((r) => r.body), [{ name: 'Личная медиатека' }, { name: 'Личная медиатека' }]);
    assert.ok(creations[0].key);
    assert.equal(creations[1].key, creations[0].key);
    assert.equal(service.state.workspaces.length, 1);

    const panelToggle = page.getByRole('button', { name: 'Показать параметры' });
    if (await panelToggle.count()) await panelToggle.click();
    const launch = await quote(page, 'Маяк на рассвете');
    await launch.click();
    const turn = page.locator('[data-operation]').first();
    await turn.getByText('Готово', { exact: true }).waitFor({ timeout: 20000 });
    await turn.getByRole('img', { name: 'Маяк на рассвете' }).waitFor({ timeout: 10000 });
    const launched = service.of('POST', '/v1/media/operations');
    assert.equal(launched.length, 1);
    assert.deepEqual(launched[0].body.input, { prompt: 'Маяк на рассвете' });
    assert.equal(launched[0].body.max_price_microusd, 2_500_000);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('a launch lost on the network is sent again with the same key; after an edit the key is new', async () => {
  const service = mediaService();
  const view = await openMedia(service);
  const { page } = view;
  try {
    await page.getByRole('group', { name: 'Режим рабочей области' }).waitFor();
    const panelToggle = page.getByRole('button', { name: 'Показать параметры' });
    if (await panelToggle.count()) await panelToggle.click();
    service.state.dropNextLaunch = true;
    const launch = await quote(page, 'Кот-астронавт');
    await launch.click();
    await page.waitForFunction(() => !document.querySelector('.media-ws')?.textContent?.includes('Запускаем…'));
    await page.getByRole('button', { name: 'Создать · $2.50' }).click();
    await page.getByText('Создание запущено.').first().waitFor();
    const [lost, again] = service.of('POST', '/v1/media/operations');
    assert.ok(lost.key);
    assert.equal(again.key, lost.key);

    const edited = await quote(page, 'Кот-астронавт на Марсе');
    await edited.click();
    await page.waitForFunction(() => document.querySelectorAll('[data-operation]').length === 2);
    const third = service.of('POST', '/v1/media/operations')[2];
    assert.notEqual(third.key, lost.key);
    assert.equal(third.body.input.prompt, 'Кот-астронавт на Марсе');
  } finally {
    await view.close();
  }
});

test('an upload without a direct address is reported and deleted', async () => {
  const service = mediaService();
  service.state.workspaces.push({ id: 'ws-own', name: 'Личная медиатека' });
  const view = await openMedia(service);
  const { page } = view;
  try {
    await page.getByRole('group', { name: 'Режим рабочей области' }).waitFor();
    await page.locator('input[data-media-files]').setInputFiles({ name: 'sunset.png', mimeType: 'image/png', buffer: PIXEL });
    await page.getByRole('alert').filter({ hasText: 'Прямой импорт на этом сервере пока недоступен.' }).waitFor();
    assert.equal(service.of('POST', '/v1/media/workspaces').length, 0);
    assert.deepEqual(service.of('POST', '/v1/media/uploads')[0].body, {
      workspace_id: 'ws-own',
      filename: 'sunset.png',
      content_type: 'image/png',
      mime_type: 'image/png',
      size_bytes: PIXEL.length,
    });
    assert.equal(service.of('DELETE', '/v1/media/uploads/up-1').length, 1);
  } finally {
    await view.close();
  }
});
