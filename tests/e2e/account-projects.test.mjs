import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { VENDOR_HOST, openPage } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

// Sign-in, guest entry and projects from outside: the guest road through the tour, the human check under
// the page policy (admitted, and nothing wider), a sign-in against a stand-in vendor, and a project added through the folder browser
// of a fake tool service on loopback.
const TURNSTILE = 'https://challenges.cloudflare.com/turnstile/v0/api.js';

const shipped = shippedPageSuite();
let tools;

// The fake tool service: a small tree with one folder it refuses to list.
const HOME = { cwd: '/home/u', parent: '/home', dirs: ['/home/u/app', '/home/u/locked'] };
const TREE = {
  '': HOME,
  '/home/u': HOME,
  '/home/u/app': { cwd: '/home/u/app', parent: '/home/u', dirs: [] },
};

function startTools() {
  const seen = [];
  const http = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const cors = { 'access-control-allow-origin': req.headers.origin ?? '*', vary: 'Origin' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors, 'access-control-allow-headers': 'content-type, x-quor-token', 'access-control-allow-methods': 'GET' });
      return res.end();
    }
    if (url.pathname !== '/tools/list_dir') {
      res.writeHead(404, cors);
      return res.end();
    }
    const path = url.searchParams.get('path') ?? '';
    // The header's repository pill lists the open project's root too (with `workspace`); only the folder
    // browser's own listings are recorded.
    if (!url.searchParams.has('workspace')) seen.push(path);
    if (path === '/home/u/locked') {
      res.writeHead(403, { ...cors, 'content-type': 'application/json' });
      return res.end('{"isError":true}');
    }
    const listing = TREE[path];
    res.writeHead(listing ? 200 : 404, { ...cors, 'content-type': 'application/json' });
    res.end(JSON.stringify(listing ?? { isError: true }));
  });
  return new Promise((resolve) =>
    http.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${http.address().port}`, seen, close: () => new Promise((ok) => http.close(ok)) }),
    ),
  );
}

before(async () => {
  tools = await startTools();
});

after(async () => {
  await tools?.close();
});

const loginRegion = (page) => page.getByRole('region', { name: /Добро пожаловать в QuorBench|Вход в QuorBench/ });
const tourDialog = (page) => page.getByRole('dialog', { name: 'QuorBench — рабочий кабинет для агентов' });

test('"Без входа" → tour → workspace, and after a reload neither the sign-in screen nor the tour shows again', async () => {
  const view = await openPage(shipped.browser, shipped.url);
  const { page } = view;
  try {
    await page.getByRole('region', { name: 'Добро пожаловать в QuorBench' }).waitFor();
    await page.getByRole('button', { name: 'Без входа' }).click();
    await tourDialog(page).waitFor();
    assert.equal(await loginRegion(page).count(), 0);
    await page.getByRole('button', { name: 'Пропустить' }).click();
    await tourDialog(page).waitFor({ state: 'detached' });
    await page.waitForSelector('.app-frame');

    await page.reload();
    await page.waitForSelector('.app-frame');
    await page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
    await page.waitForTimeout(300);
    assert.equal(await loginRegion(page).count(), 0);
    assert.equal(await tourDialog(page).count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('quorbench.entry-choice')), 'guest');
    assert.deepEqual(view.pageErrors, []);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('the page policy admits the human check: its script loads and its frame opens; other origins stay out', async () => {
  const view = await openPage(shipped.browser, shipped.url);
  const { page, context } = view;
  const CHALLENGE = 'https://challenges.cloudflare.com';
  const FRAME = `${CHALLENGE}/cdn-cgi/challenge-platform/widget`;
  const loaded = [];
  // Stand-ins of the challenge host and of another https origin.
  await context.route(`${CHALLENGE}/**`, (route) => {
    loaded.push(route.request().url());
    if (route.request().url() === TURNSTILE) {
      return route.fulfill({
        contentType: 'text/javascript',
        headers: { 'access-control-allow-origin': '*' },
        body: 'window.turnstile = { render() { return "w1"; }, remove() {} };',
      });
    }
    return route.fulfill({ contentType: 'text/html', body: '<p>check</p>' });
  });
  await context.route('https://other.example.org/**', (route) =>
    route.fulfill({ contentType: 'text/javascript', body: 'window.__otherRan = true;' }),
  );
  const add = (tag, src) =>
    page.evaluate(
      ([t, u]) =>
        new Promise((done) => {
          const el = document.createElement(t);
          el.src = u;
          el.addEventListener('load', () => done('load'));
          el.addEventListener('error', () => done('error'));
          document.body.appendChild(el);
          setTimeout(() => done('none'), 1500);
        }),
      [tag, src],
    );
  try {
    // The registration form asks for the script itself, and the policy lets it in.
    await page.getByRole('button', { name: 'Создать аккаунт' }).click();
    await page.locator('#quorbench-turnstile').waitFor({ state: 'attached' });
    for (let i = 0; i < 20 && !loaded.includes(TURNSTILE); i++) await page.waitForTimeout(100);
    assert.ok(loaded.includes(TURNSTILE), JSON.stringify(loaded));
    assert.equal(await page.getByText('Не удалось загрузить проверку (captcha).', { exact: false }).count(), 0);
    // The widget's frame comes from the same host.
    assert.equal(await add('iframe', FRAME), 'load');
    assert.ok(loaded.includes(FRAME));
    assert.deepEqual(await view.violations(), []);
    // Nothing wider: a script or a frame of another https origin is refused.
    assert.equal(await add('script', 'https://other.example.org/x.js'), 'error');
    await add('iframe', 'https://other.example.org/frame');
    const refused = (await view.violations()).map((v) => v.directive).sort();
    assert.deepEqual(refused, ['frame-src', 'script-src-elem']);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('sign-in against the vendor reaches the workspace; a refused sign-in shows the client message', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: { 'quorbench.onboarding-complete': '1' } });
  const { page, context } = view;
  const logins = [];
  const json = (route, status, body) =>
    route.fulfill({
      status,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' },
      body: JSON.stringify(body),
    });
  try {
    await context.route(`${VENDOR_HOST}/v1/auth/login`, async (route) => {
      if (route.request().method() === 'OPTIONS') return json(route, 204, {});
      const body = route.request().postDataJSON();
      logins.push(body);
      if (body.password !== 'right') return json(route, 401, { error: 'invalid credentials' });
      return json(route, 200, { access_token: 'acc-1', refresh_token: 'ref-1' });
    });
    await context.route(`${VENDOR_HOST}/v1/auth/me`, (route) => json(route, 200, { id: 'u1', name: 'Анна', email: 'anna@example.com', status: 'active' }));
    await context.route(`${VENDOR_HOST}/v1/me`, (route) => json(route, 200, { balance: { amount: 5, currency: 'USD' }, token_packages: [] }));
    const byModel = [
      { model: 'plenara-fast', tokens: 5000, cost_usd: 0.4 },
      { model: 'plenara-pro', tokens: 400, cost_usd: 0.02 },
    ];
    await context.route(`${VENDOR_HOST}/v1/usage/self/summary`, (route) =>
      json(route, 200, { today: { tokens: 1 }, month: { tokens: 2 }, by_model: byModel }),
    );

    await page.getByRole('button', { name: /^Войти/ }).click();
    await page.getByLabel('Email').fill('anna@example.com');
    await page.getByLabel('Пароль').fill('wrong');
    await page.locator('.auth-submit').click();
    const refused = page.locator('.auth-server-error');
    await refused.waitFor();
    assert.notEqual((await refused.textContent()).trim(), '');
    assert.equal(await page.getByText('wrong').count(), 0);

    await page.getByLabel('Пароль').fill('right');
    await page.locator('.auth-submit').click();
    await page.waitForSelector('.app-frame');
    assert.equal(await loginRegion(page).count(), 0);
    assert.deepEqual(logins.map((l) => l.password), ['wrong', 'right']);

    // The cabinet's usage by model: a short model name stays whole beside its bar and figures.
    await page.getByRole('button', { name: 'Аккаунт anna@example.com: меню' }).click();
    await page.getByRole('menuitem', { name: 'Кабинет' }).click();
    const models = page.getByRole('list', { name: 'Использование по моделям' });
    await models.getByText('plenara-fast', { exact: true }).waitFor();
    const names = await models
      .locator('.account-model__name')
      .evaluateAll((els) => els.map((el) => ({ text: el.textContent, cut: el.scrollWidth > el.clientWidth })));
    assert.deepEqual(names, [
      { text: 'plenara-fast', cut: false },
      { text: 'plenara-pro', cut: false },
    ]);
    await page.keyboard.press('Escape');

    // With the rail collapsed to its icons the account menu still holds its items inside its frame.
    await page.getByRole('button', { name: 'Свернуть боковую панель' }).click();
    await page.getByRole('button', { name: 'Аккаунт anna@example.com: меню' }).click();
    const menu = page.getByRole('menu', { name: 'Аккаунт' });
    await menu.getByRole('menuitem', { name: 'Выйти' }).waitFor();
    const spill = await menu.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return [...el.querySelectorAll('[role="menuitem"]')]
        .filter((item) => item.getBoundingClientRect().right > box.right || item.scrollWidth > item.clientWidth)
        .map((item) => item.textContent);
    });
    assert.deepEqual(spill, []);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('a project added through the folder browser (a 403 shown on the way) and its task survive a reload', async () => {
  const storage = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1', 'quor.tools_url': tools.url };
  const view = await openPage(shipped.browser, shipped.url, { storage });
  const { page } = view;
  try {
    await page.waitForSelector('.app-frame');
    await page.getByRole('button', { name: 'Нет проекта. Добавить проект' }).click();
    await page.getByRole('dialog', { name: 'Проекты' }).getByRole('button', { name: 'Добавить проект' }).click();
    const dialog = page.getByRole('dialog', { name: 'Добавить проект' });
    await dialog.waitFor();

    await dialog.getByRole('button', { name: 'locked', exact: true }).click();
    await dialog.getByText('Нет доступа к этой папке').waitFor();
    // The failed folder is not shown: the field still names the last listed one, and the retry lists it.
    assert.equal(await dialog.getByLabel('Путь к папке').inputValue(), '/home/u');
    await dialog.getByRole('button', { name: 'Повторить' }).click();
    await dialog.getByRole('button', { name: 'app', exact: true }).click();
    await dialog.getByText('Папок нет — внутри только файлы, эту папку можно выбрать.').waitFor();
    await dialog.getByRole('button', { name: 'Выбрать app' }).click();
    assert.equal(await dialog.getByPlaceholder('Например, ArcEngine').inputValue(), 'app');
    await dialog.getByRole('button', { name: 'Создать' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(tools.seen, ['', '/home/u/locked', '/home/u', '/home/u/app']);

    // The rail's primary action creates a task in the new project.
    await page.getByRole('button', { name: /создать задачу в проекте app/ }).click();
    await page.waitForFunction(() => (JSON.parse(localStorage.getItem('quor.sessions') ?? '[]')).length === 1);

    await page.reload();
    await page.waitForSelector('.app-frame');
    await page.getByRole('button', { name: 'Проект: app. Сменить проект' }).waitFor();
    const stored = await page.evaluate(() => ({
      workspaces: JSON.parse(localStorage.getItem('quor.workspaces')),
      sessions: JSON.parse(localStorage.getItem('quor.sessions')),
    }));
    assert.equal(await page.locator('.frame-crumb--project').getAttribute('title'), '/home/u/app');
    assert.equal(stored.workspaces.length, 1);
    assert.equal(stored.workspaces[0].path, '/home/u/app');
    assert.equal(stored.workspaces[0].domain, 'code');
    assert.equal(stored.sessions.length, 1);
    assert.equal(stored.sessions[0].workspace_id, stored.workspaces[0].id);
    assert.equal(stored.sessions[0].title, 'Новая задача');
    await page.getByRole('list', { name: 'Проекты и задачи' }).getByText('Новая задача', { exact: true }).first().waitFor({ timeout: 5000 });
    // The task is the current one again: the stored place still names it after the hub restored it.
    const place = await page.evaluate(() => JSON.parse(localStorage.getItem('quor.last-location')));
    assert.deepEqual(place, { workspaceId: stored.workspaces[0].id, sessionId: stored.sessions[0].id });
    assert.deepEqual(view.pageErrors, []);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

// A host whose keyring answers late: the stored account pair arrives after start-up, and every vendor
// request goes through the host's HTTP plug-in, which records what it was asked to send.
function lateKeyringHost({ delayMs, pair }) {
  const bodies = {
    '/v1/auth/me': { id: 'u1', name: 'Анна', email: 'anna@example.com', status: 'active' },
    '/v1/models': { object: 'list', data: [{ id: 'plenara-pro' }] },
    '/v1/me': { balance: { amount: 5, currency: 'USD' }, token_packages: [] },
    '/v1/usage/self/summary': { today: { tokens: 1 }, month: { tokens: 2 }, by_model: [] },
  };
  const script = ({ delayMs, pair, bodies }) => {
    const requests = [];
    const open = new Map();
    let next = 1;
    window.__httpRequests = requests;
    window.__sawSignIn = false;
    new MutationObserver(() => {
      if (document.body?.textContent?.includes('Добро пожаловать в QuorBench')) window.__sawSignIn = true;
    }).observe(document, { childList: true, subtree: true, characterData: true });
    const b64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
    window.__QUOR_INTERNALS__ = {
      invoke(cmd, args = {}) {
        if (cmd === 'plugin:secret-store|read') {
          const tokens = args.name === 'quor.account-tokens';
          return new Promise((ok) => setTimeout(() => ok({ status: 'ok', value: tokens ? JSON.stringify(pair) : null }), tokens ? delayMs : 0));
        }
        if (cmd === 'plugin:secret-store|write' || cmd === 'plugin:secret-store|delete') return Promise.resolve({ status: 'ok' });
        if (cmd === 'plugin:event|listen') return Promise.resolve(next++);
        if (cmd === 'plugin:event|unlisten') return Promise.resolve(null);
        if (cmd === 'plugin:http|fetch') {
          const rid = next++;
          const path = new URL(args.url).pathname;
          const auth = (args.headers ?? []).find(([n]) => n.toLowerCase() === 'authorization');
          requests.push({ path, authorization: auth ? auth[1] : null, at: performance.now() });
          open.set(rid, path);
          return Promise.resolve(rid);
        }
        if (cmd === 'plugin:http|fetch_send') {
          const path = open.get(args.rid);
          const body = 1_000_000 + args.rid;
          open.set(body, JSON.stringify(bodies[path] ?? {}));
          return Promise.resolve({ status: path in bodies ? 200 : 404, statusText: 'OK', url: path, headers: [['content-type', 'application/json']], rid: body });
        }
        if (cmd === 'plugin:http|fetch_read_body') return Promise.resolve({ data: b64(open.get(args.rid) ?? ''), done: true });
        if (cmd === 'plugin:http|fetch_cancel' || cmd === 'plugin:http|fetch_cancel_body') return Promise.resolve(null);
        return Promise.reject(`Command ${cmd} not found`);
      },
    };
  };
  return { content: `(${script})(${JSON.stringify({ delayMs, pair, bodies })});` };
}

test('the add-project dialog opened from the switcher menu takes the focus into its first field and gives it back to the switcher', async () => {
  const storage = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1', 'quor.tools_url': tools.url };
  const view = await openPage(shipped.browser, shipped.url, { storage });
  const { page } = view;
  try {
    await page.waitForSelector('.app-frame');
    const switcher = page.getByRole('button', { name: 'Нет проекта. Добавить проект' });
    await switcher.click();
    await page.getByRole('dialog', { name: 'Проекты' }).getByRole('button', { name: 'Добавить проект' }).click();
    const dialog = page.getByRole('dialog', { name: 'Добавить проект' });
    await dialog.waitFor();
    await page.waitForFunction(() => document.activeElement?.matches('.quor-dialog input'));
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Нет проекта. Добавить проект');
  } finally {
    await view.close();
  }
});

test('stored tokens from a keyring that answers 2 s late: no sign-in screen, then /auth/me and /models with the bearer', async () => {
  const view = await openPage(shipped.browser, shipped.url, {
    storage: { 'quorbench.onboarding-complete': '1' },
    init: lateKeyringHost({ delayMs: 2000, pair: { access_token: 'acc-kr-1', refresh_token: 'ref-kr-1' } }),
  });
  const { page } = view;
  try {
    await page.waitForSelector('.app-frame', { timeout: 10_000 });
    await page.waitForFunction(
      () => {
        const list = window.__httpRequests;
        const me = list.findIndex((r) => r.path === '/v1/auth/me' && r.authorization === 'Bearer acc-kr-1');
        return me >= 0 && list.slice(me + 1).some((r) => r.path === '/v1/models' && r.authorization === 'Bearer acc-kr-1');
      },
      null,
      { timeout: 10_000 },
    );
    assert.equal(await page.evaluate(() => window.__sawSignIn), false);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test("a project without a folder: its tree row's new-task button opens the folder dialog, and no task is made", async () => {
  const projects = [
    { id: 'ws-a', name: 'ArcEngine', domain: 'code', path: '/home/u/arc', updated_at: '2024-01-01T00:00:00.000Z' },
    { id: 'ws-n', name: 'Notes', domain: 'writing', updated_at: '2024-01-01T00:00:00.000Z' },
  ];
  const storage = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1', 'quor.workspaces': JSON.stringify(projects) };
  const view = await openPage(shipped.browser, shipped.url, { storage });
  const { page } = view;
  try {
    const tree = page.getByRole('list', { name: 'Проекты и задачи' });
    // The row's buttons show on hover.
    await tree.getByRole('button', { name: 'Notes: раскрыть проект' }).hover();
    await tree.getByRole('button', { name: 'Новая задача в проекте Notes' }).click();
    const dialog = page.getByRole('dialog', { name: 'Папка проекта' });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Привязать' }).isDisabled(), true);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('quor.sessions') ?? '[]').length), 0);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
