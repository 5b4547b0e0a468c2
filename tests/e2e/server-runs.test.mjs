// Runs executed by the daemon, in Chromium, against a stand-in daemon on loopback that serves the page and
// plays scripted runs over its event stream: a dropped stream reconnects from its cursor without doubled
// text, a reload re-attaches without doubled tool rows, no more than two run streams are open at once, a
// worker's own stream fills its detail view and card, and lowering the access mode of a running run sends the
// lower policy while raising it is not offered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { launchBrowser } from './lib/browser.mjs';
import { readJsonBody, sendJson, startPageServer } from './lib/server.mjs';
import { bootstrapAnswer } from './lib/daemon.mjs';
import { openPage } from './lib/page.mjs';
import { fakeProvider } from './lib/provider.mjs';

const MODEL = 'provider:local:e2e-coder';
let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * A daemon with a run interface. `script(runId, after, connection)` answers one events request: a list of
 * steps, each an event object, { wait: ms }, { drop: true } (destroys the socket) or { hold: true } (keeps
 * it open). `runs` are the records GET /runs lists.
 */
async function startRunDaemon({ script, runs = () => [] }) {
  const token = randomBytes(16).toString('hex');
  const state = { requests: [], created: [], policies: [], openEvents: 0, maxOpenEvents: 0, eventGets: [] };
  const connections = new Map();
  const provider = fakeProvider();
  let base = '';
  const handle = async (req, res, url) => {
    const path = url.pathname;
    if (req.method === 'POST' && path === '/daemon/bootstrap') {
      sendJson(res, 200, bootstrapAnswer(base, token));
      return true;
    }
    if (provider.handle(req, res)) return true;
    if (path === '/health') {
      sendJson(res, 200, { ok: true });
      return true;
    }
    if (!path.startsWith('/runs')) {
      if (path.startsWith('/tools/') || path.startsWith('/mcp/') || path.startsWith('/skills') || path.startsWith('/sessions/') || path.startsWith('/jobs') || path.startsWith('/goals')) {
        sendJson(res, 404, { error: 'not here', code: 'NOT_FOUND' });
        return true;
      }
      return false;
    }
    const body = req.method === 'POST' ? await readJsonBody(req) : null;
    state.requests.push({ method: req.method, path, query: Object.fromEntries(url.searchParams), body, token: req.headers['x-quor-token'] ?? null });
    if (path === '/runs' && req.method === 'GET') return sendJson(res, 200, { runs: runs(url.searchParams.get('sessionId')) }), true;
    if (path === '/runs' && req.method === 'POST') {
      const runId = `run-${state.created.length + 1}`;
      state.created.push({ runId, body });
      return sendJson(res, 200, { runId, sequence: 0 }), true;
    }
    const m = /^\/runs\/([^/]+)(\/[a-z-]+)?$/.exec(path);
    if (!m) return sendJson(res, 404, { code: 'NOT_FOUND' }), true;
    const runId = decodeURIComponent(m[1]);
    const tail = m[2] ?? '';
    if (tail === '/events') {
      const after = Number(url.searchParams.get('after'));
      state.eventGets.push({ runId, after });
      const n = (connections.get(runId) ?? 0) + 1;
      connections.set(runId, n);
      const steps = script(runId, after, n);
      let open = true;
      state.openEvents += 1;
      state.maxOpenEvents = Math.max(state.maxOpenEvents, state.openEvents);
      const closed = () => {
        if (!open) return;
        open = false;
        state.openEvents -= 1;
      };
      res.on('close', closed);
      let headers = false;
      for (const step of steps) {
        if (!open) return true;
        if (step.headersAfter) {
          await sleep(step.headersAfter);
          continue;
        }
        if (!headers) {
          res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
          headers = true;
        }
        if (step.wait) await sleep(step.wait);
        else if (step.drop) {
          req.socket.destroy();
          return true;
        } else if (step.hold) {
          const keepalive = setInterval(() => open && res.write(': keepalive\n\n'), 1000);
          res.on('close', () => clearInterval(keepalive));
          return true;
        } else res.write(`data: ${JSON.stringify({ at: Date.now(), ...step })}\n\n`);
      }
      if (!headers) res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.end();
      return true;
    }
    if (tail === '/policy') state.policies.push(body);
    if (tail === '/workers') return sendJson(res, 200, { workers: [] }), true;
    if (tail === '/messages') return sendJson(res, 404, { code: 'NOT_FOUND' }), true;
    if (tail === '') {
      const record = runs(null).find((r) => r.runId === runId);
      return record ? sendJson(res, 200, record) : sendJson(res, 404, { code: 'NO_SUCH_RUN' }), true;
    }
    sendJson(res, 200, {});
    return true;
  };
  const server = await startPageServer({ root: process.env.QUOR_E2E_DIST || undefined, handle });
  base = server.url;
  return { url: server.url, state, close: () => server.close() };
}

function storageFor(daemonUrl, { access = 'workspace_write', transcript } = {}) {
  const at = new Date(Date.now() - 60_000).toISOString();
  return {
    'quorbench.entry-choice': 'guest',
    'quorbench.onboarding-complete': '1',
    'quor.providers': JSON.stringify([
      { id: 'local', name: 'Local', enabled: true, base_url: `${daemonUrl}/v1`, api_key: 'sk-local-e2e', wire_api: 'chat_completions', configured_models: ['e2e-coder'], models: [] },
    ]),
    'quor.settings': JSON.stringify({ default_model: MODEL, access_mode: access }),
    'quor.workspaces': JSON.stringify([{ id: 'w1', name: 'Проект', domain: 'code', path: '/tmp/quor-e2e-project', updated_at: at }]),
    'quor.sessions': JSON.stringify([
      { id: 's1', workspace_id: 'w1', title: 'Задача', title_source: 'manual', model: MODEL, priority: 'normal', status: 'active', created_at: at, updated_at: at, last_opened_at: at, ttl_label: '', message_count: 0 },
    ]),
    'quor.transcripts': JSON.stringify(transcript ? { s1: transcript } : {}),
    'quor.last-location': JSON.stringify({ workspaceId: 'w1', sessionId: 's1' }),
  };
}

async function sendPrompt(page, text) {
  const field = page.getByRole('textbox', { name: 'Задача для агента' });
  await field.waitFor({ timeout: 15000 });
  // The run mode is asked once the page is up; a prompt sent before it is answered runs on the device.
  await page.waitForFunction(() => document.body.innerText.length > 0, null, { timeout: 5000 });
  await sleep(800);
  await field.fill(text);
  await field.press('Enter');
}

const storedRows = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quor.transcripts') ?? '{}').s1?.trajectory ?? []);

async function until(check, ms = 15000, what = 'condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

test('a stream dropped after event 3 shows the reconnect row, resumes after=3, and the overlapping replay doubles no text', async () => {
  const daemon = await startRunDaemon({
    script: (_runId, after, n) =>
      n === 1
        ? [
            { sequence: 1, kind: 'run_started', accessMode: 'workspace_write' },
            { sequence: 2, kind: 'token', turn: 1, text: 'Первая часть, ' },
            { sequence: 3, kind: 'token', turn: 1, text: 'вторая часть' },
            { wait: 100 },
            { drop: true },
          ]
        : [
            { headersAfter: 1500 },
            // The daemon replays from before the cursor; the page must skip what it already has.
            { sequence: 2, kind: 'token', turn: 1, text: 'Первая часть, ' },
            { sequence: 3, kind: 'token', turn: 1, text: 'вторая часть' },
            { sequence: 4, kind: 'token', turn: 1, text: ' и конец.' },
            { sequence: 5, kind: 'turn_end', turn: 1, text: 'Первая часть, вторая часть и конец.' },
            { sequence: 6, kind: 'done' },
          ].filter((s) => s.sequence === undefined || s.sequence >= after - 1),
  });
  const view = await openPage(browser, daemon.url, { storage: storageFor(daemon.url) });
  const { page } = view;
  try {
    await sendPrompt(page, 'Сделай дело');
    await page.getByText('Переподключаюсь к демону…').first().waitFor({ timeout: 15000 });
    await page.getByText('Первая часть, вторая часть и конец.').first().waitFor({ timeout: 15000 });
    const gets = daemon.state.eventGets.map((g) => g.after);
    assert.deepEqual(gets.slice(0, 2), [0, 3]);
    await until(async () => (await page.getByText('Переподключаюсь к демону…').count()) === 0, 5000, 'the reconnect row to go');
    const rows = await until(async () => {
      const r = await storedRows(page);
      return r.some((x) => x.role === 'assistant' && typeof x.content === 'string' && x.content.includes('конец')) ? r : null;
    });
    const answer = rows.filter((r) => r.role === 'assistant' && !r.continuationNotice).at(-1);
    assert.equal(answer.content, 'Первая часть, вторая часть и конец.');
    assert.equal(rows.filter((r) => r.content === 'Переподключаюсь к демону…').length, 0);
    const created = daemon.state.created[0].body;
    assert.equal(created.sessionId, 's1');
    assert.equal(created.workspace, '/tmp/quor-e2e-project');
    assert.equal(created.provider.kind, 'byok');
    assert.deepEqual(daemon.state.requests.filter((r) => r.token === null).map((r) => `${r.method} ${r.path}`), [], 'every run request carries the daemon token');
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
    await daemon.close();
  }
});

test('a reload mid-run re-attaches from the stored record and adds no duplicate tool rows', async () => {
  let finished = false;
  const record = () => ({ runId: 'run-1', sessionId: 's1', status: finished ? 'done' : 'running', sequence: finished ? 9 : 4, startedAt: 1, lastActivityAt: 2, workspace: '/tmp/quor-e2e-project', model: 'e2e-coder' });
  const first = [
    { sequence: 1, kind: 'run_started' },
    { sequence: 2, kind: 'tool_call', turn: 1, callId: 'c1', name: 'read_file', args: '{"path":"a.txt"}' },
    { sequence: 3, kind: 'tool_result', turn: 1, callId: 'c1', name: 'read_file', result: 'содержимое a.txt' },
    { sequence: 4, kind: 'token', turn: 1, text: 'Прочитал файл' },
  ];
  const daemon = await startRunDaemon({
    runs: (sessionId) => (daemon?.state.created.length && (sessionId === null || sessionId === 's1') ? [record()] : []),
    script: (_runId, after, n) =>
      n === 1
        ? [...first, { hold: true }]
        : [
            ...first,
            { sequence: 5, kind: 'tool_call', turn: 1, callId: 'c2', name: 'grep', args: '{"pattern":"x"}' },
            { sequence: 6, kind: 'tool_result', turn: 1, callId: 'c2', name: 'grep', result: 'нет совпадений' },
            { sequence: 7, kind: 'token', turn: 1, text: ' и поискал.' },
            { sequence: 8, kind: 'turn_end', turn: 1, text: 'Прочитал файл и поискал.' },
            { sequence: 9, kind: 'done' },
          ].filter((s) => s.sequence > after),
  });
  const view = await openPage(browser, daemon.url, { storage: storageFor(daemon.url) });
  const { page } = view;
  try {
    await sendPrompt(page, 'Прочитай файл');
    await until(async () => (await storedRows(page)).some((r) => r.runRef === 'run-1|result|c1'), 15000, 'the tool rows to be saved');
    await until(() => page.evaluate(() => (JSON.parse(localStorage.getItem('quor.runs.active.v1') ?? '{}').cursor ?? 0) >= 3), 5000, 'the cursor');
    await page.reload();
    await until(async () => (await storedRows(page)).some((r) => r.role === 'assistant' && r.content === 'Прочитал файл и поискал.'), 20000, 'the re-attached answer');
    finished = true;
    const gets = daemon.state.eventGets;
    assert.equal(gets.length, 2);
    assert.equal(gets[1].after, 0);
    const rows = await storedRows(page);
    assert.equal(rows.filter((r) => r.kind === 'tool_call' && r.toolName === 'read_file').length, 1);
    assert.equal(rows.filter((r) => r.kind === 'tool_result' && r.toolName === 'read_file').length, 1);
    assert.equal(rows.filter((r) => r.kind === 'tool_call' && r.toolName === 'grep').length, 1);
    assert.equal(rows.filter((r) => r.role === 'user' && r.content === 'Прочитай файл').length, 1);
    const active = await page.evaluate(() => JSON.parse(localStorage.getItem('quor.runs.active.v1')));
    assert.deepEqual(active, { runId: 'run-1', sessionId: 's1', cursor: 9, ended: true });
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
    await daemon.close();
  }
});

test('a run with two workers never has more than two event streams open', async () => {
  const daemon = await startRunDaemon({
    script: (runId, after) => {
      if (runId === 'run-1') {
        return [
          { sequence: 1, kind: 'run_started' },
          { sequence: 2, kind: 'worker_started', workerId: 'w1', runId: 'wr-1', task: 'Первый воркер' },
          { sequence: 3, kind: 'worker_started', workerId: 'w2', runId: 'wr-2', task: 'Второй воркер' },
          { hold: true },
        ].filter((s) => s.sequence === undefined || s.sequence > after);
      }
      return [{ sequence: 1, kind: 'run_started' }, { sequence: 2, kind: 'token', turn: 1, text: `работаю (${runId})` }, { hold: true }].filter((s) => s.sequence === undefined || s.sequence > after);
    },
  });
  const view = await openPage(browser, daemon.url, { storage: storageFor(daemon.url) });
  const { page } = view;
  try {
    await sendPrompt(page, 'Раздай работу');
    await until(() => daemon.state.eventGets.some((g) => g.runId.startsWith('wr-')), 15000, 'a worker stream');
    await sleep(1500);
    assert.ok(daemon.state.maxOpenEvents <= 2, `at most two streams, saw ${daemon.state.maxOpenEvents}`);
    assert.equal(daemon.state.openEvents, 2);
    assert.ok(daemon.state.eventGets.some((g) => g.runId === 'run-1'));
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
    await daemon.close();
  }
});

test("a server worker's own stream shows its live text and its steps in the worker detail and its card", async () => {
  const daemon = await startRunDaemon({
    script: (runId, after) =>
      (runId === 'run-1'
        ? [
            { sequence: 1, kind: 'run_started' },
            { sequence: 2, kind: 'worker_started', workerId: 'w1', runId: 'wr-1', task: 'Проверь сборку' },
            { hold: true },
          ]
        : [
            { sequence: 1, kind: 'run_started' },
            { sequence: 2, kind: 'token', turn: 1, text: 'Смотрю файлы проекта' },
            { sequence: 3, kind: 'tool_call', turn: 1, callId: 'c1', name: 'read_file', args: '{"path":"src/a.ts"}' },
            { sequence: 4, kind: 'tool_result', turn: 1, callId: 'c1', name: 'read_file', result: 'export const a = 1;' },
            { sequence: 5, kind: 'turn_end', turn: 1, text: 'Смотрю файлы проекта', hasToolCalls: true },
            { sequence: 6, kind: 'token', turn: 2, text: 'Файл прочитан.' },
            { hold: true },
          ]
      ).filter((s) => s.sequence === undefined || s.sequence > after),
  });
  const view = await openPage(browser, daemon.url, { storage: storageFor(daemon.url) });
  const { page } = view;
  try {
    await sendPrompt(page, 'Проверь сборку воркером');
    await page.getByRole('button', { name: /^Субагенты: / }).click({ timeout: 15000 });
    await page.getByRole('dialog', { name: /^Субагенты: / }).locator('.header-workers__open').first().click();
    const detail = page.locator('[data-panel="worker"][data-worker="w1"]');
    await detail.getByText('1 операция в журнале').waitFor({ timeout: 15000 });
    await detail.getByText(/Смотрю файлы проекта\s*Файл прочитан\./).first().waitFor({ timeout: 15000 });
    assert.equal(await detail.locator('.subagent-detail__chip').innerText(), 'Работает');
    await detail.locator('summary', { hasText: 'Операции журнала' }).click();
    const step = detail.locator('.subagent-detail__step').first();
    assert.equal(await step.locator('.subagent-detail__step-name').innerText(), 'read_file');
    await step.locator('summary').click();
    await step.getByText('export const a = 1;').waitFor({ timeout: 5000 });
    await detail.getByRole('button', { name: '← К задаче' }).click();

    // The chat's card of the same worker: its step count and, opened, the same step.
    const card = page.locator('.subagent-card[data-subagent-id="w1"]');
    await card.locator('.subagent-card__steps').getByText('1 шаг').waitFor({ timeout: 15000 });
    assert.equal(await card.locator('.subagent-card__live > span').innerText(), 'Читаю src/a.ts');
    await card.locator('.subagent-card__head').click();
    const row = card.locator('.loop-step').first();
    assert.equal(await row.locator('.loop-step__name').innerText(), 'read_file');
    assert.equal(await row.locator('.loop-step__object').innerText(), 'src/a.ts');
    assert.equal(await row.locator('.loop-step__outcome').innerText(), '→ ок');
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
    await daemon.close();
  }
});

test('lowering the access mode of a running run sends the lower policy; raising it again is not offered', async () => {
  const daemon = await startRunDaemon({
    script: () => [{ sequence: 1, kind: 'run_started', accessMode: 'full_access' }, { sequence: 2, kind: 'token', turn: 1, text: 'Работаю' }, { hold: true }],
  });
  const view = await openPage(browser, daemon.url, { storage: storageFor(daemon.url, { access: 'full_access' }) });
  const { page } = view;
  try {
    await sendPrompt(page, 'Поработай');
    await page.getByText('Работаю').first().waitFor({ timeout: 15000 });
    assert.equal(daemon.state.created[0].body.accessMode, 'full_access');
    assert.equal(daemon.state.created[0].body.autoApprove, true);
    await page.getByRole('button', { name: /^Режим доступа: / }).click();
    await page.getByRole('dialog', { name: 'Режим доступа' }).getByRole('button', { name: /Workspace Work/ }).click();
    await until(() => daemon.state.policies.length > 0, 5000, 'the policy');
    assert.deepEqual(daemon.state.policies, [{ accessMode: 'workspace_write', autoApprove: false }]);

    // While the run goes on the mode may only be lowered: Full Access cannot be chosen again.
    await page.getByRole('button', { name: /^Режим доступа: / }).click();
    const picker = page.getByRole('dialog', { name: 'Режим доступа' });
    assert.equal(await picker.getByRole('button', { name: /Full Access/ }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await sleep(500);
    assert.equal(daemon.state.policies.length, 1);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
    await daemon.close();
  }
});

test('with a daemon that has no run interface the prompt runs on the device', async () => {
  const provider = fakeProvider({ reply: { text: 'Ответ с устройства.' } });
  const daemon = await startPageServer({
    root: process.env.QUOR_E2E_DIST || undefined,
    handle: async (req, res, url) => {
      if (url.pathname === '/daemon/bootstrap') return sendJson(res, 200, bootstrapAnswer(`http://${req.headers.host}`, 't'.repeat(32))), true;
      if (provider.handle(req, res)) return true;
      if (url.pathname.startsWith('/runs') || url.pathname.startsWith('/tools/') || url.pathname.startsWith('/mcp/') || url.pathname.startsWith('/skills') || url.pathname.startsWith('/sessions/') || url.pathname.startsWith('/jobs') || url.pathname.startsWith('/goals')) {
        return sendJson(res, 404, { error: 'not here', code: 'NOT_FOUND' }), true;
      }
      return false;
    },
  });
  const view = await openPage(browser, daemon.url, { storage: storageFor(daemon.url) });
  const { page } = view;
  try {
    await sendPrompt(page, 'Ответь');
    await page.getByText('Ответ с устройства.').first().waitFor({ timeout: 15000 });
    assert.equal(await page.getByText(/Фоновый режим/).count(), 0);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
    await daemon.close();
  }
});
