// The session store client, the browser data store and the state hub in Chromium: a small page that
// mounts the real hub (harness/sessions) is built once, served under the page policy and driven with
// and without the fake host bridge. The shipped page is checked for a full local storage too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { buildHarness } from './lib/harness.mjs';
import { startPageServer } from './lib/server.mjs';
import { openPage } from './lib/page.mjs';
import { hostCalls } from './lib/bridge.mjs';

const STORAGE_FULL = 'Локальное хранилище заполнено: изменения журнала остаются только в памяти и пропадут при перезагрузке.';
const PROJECT = '/home/u/proj';

let browser;
let harness;
let shipped;
let built;

before(async () => {
  built = await buildHarness('sessions', { title: 'session store harness' });
  harness = await startPageServer({ root: built.outDir });
  shipped = await startPageServer();
  // Every page opens through openPage, whose context answers the vendor's model list from a stand-in.
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await harness?.close();
  await shipped?.close();
  built?.remove();
});

const CONVERSATION = {
  messages: [
    { role: 'user', content: 'Собери проект' },
    {
      role: 'assistant',
      content: null,
      tool_calls: [{ id: 'c1', type: 'function', function: { name: 'shell', arguments: '{"command":"make"}' } }],
    },
    { role: 'tool', content: 'ok', tool_call_id: 'c1' },
    { role: 'assistant', content: 'Готово' },
  ],
  trajectory: [
    { id: 'traj-a-0', ts: 1, kind: 'message', role: 'user', content: 'Собери проект' },
    { id: 'traj-a-1', ts: 2, kind: 'tool_call', toolName: 'shell', content: '{"command":"make"}', phase: 'tool' },
    { id: 'traj-a-2', ts: 3, kind: 'tool_result', toolName: 'shell', content: 'ok', parentId: 'traj-a-1', phase: 'observe' },
  ],
  plan: [
    { id: 'p0', text: 'Собрать', status: 'done' },
    { id: 'p1', text: 'Проверить', status: 'in_progress' },
  ],
};

const okHost = (extra = {}) => ({
  answers: {
    session_store_info: { resolve: { available: true, home: '/home/u/.quorbench', layout: 'v1', gitignore: '*' } },
    session_store_list: { resolve: { sessions: [], skipped: 0 } },
    session_store_read: { resolve: null },
    session_store_delete: { resolve: { deleted: true } },
    ...extra,
  },
});

async function ready(page) {
  await page.waitForSelector('main[data-booting="false"]');
  await page.waitForFunction(() => window.__hub && window.__store);
}

/** Creates a project with a folder and a session in it; answers the session id. */
function newSession(page, folder = PROJECT) {
  return page.evaluate((path) => {
    const ws = window.__hub.createWorkspace('Проект', 'code', path);
    return window.__hub.createSession(ws.id, 'Задача').id;
  }, folder);
}

async function assertClean(view) {
  assert.deepEqual(await view.violations(), []);
  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
}

async function shown(page) {
  return page.evaluate(() => ({
    session: document.querySelector('[data-testid="session"]').textContent,
    messages: [...document.querySelectorAll('[data-testid="messages"] li')].map((li) => li.textContent),
    plan: [...document.querySelectorAll('[data-testid="plan"] li')].map((li) => li.textContent),
    steps: Number(document.querySelector('[data-testid="steps"]').textContent),
    trajectory: window.__hub.trajectory,
  }));
}

test('file transport: 8 MiB + 1 byte is refused locally, path_escape keeps the disk, a plain-text rejection degrades with the notice', async () => {
  const view = await openPage(browser, harness.url, {
    host: okHost({
      session_store_write: [{ reject: { code: 'path_escape', message: 'path escapes the workspace' } }, { rejectText: 'session store task failed: gone' }],
    }),
  });
  const { page } = view;
  try {
    await ready(page);
    await page.waitForFunction(() => document.querySelector('[data-testid="storage-kind"]').textContent === 'file');

    const tooLarge = await page.evaluate(async () => {
      const t = window.__store.transport;
      const answer = await t.write('/home/u/proj', 's-x', 'a'.repeat(8388609), t.buildMeta({ sessionId: 's-x', session: null, workspacePath: '/home/u/proj', transcript: {} }));
      return { answer, kind: t.kind, available: t.available() };
    });
    assert.deepEqual(tooLarge, {
      answer: { ok: false, bytes: 0, indexEntries: 0, error: { code: 'payload_too_large', message: 'Журнал больше 8 МиБ: файл не записан.' } },
      kind: 'file',
      available: true,
    });
    assert.equal((await hostCalls(page)).filter((c) => c.cmd === 'session_store_write').length, 0);

    const id = await newSession(page);
    const first = await page.evaluate(async ([sid, t]) => window.__store.saveTranscript(sid, t).settled, [id, CONVERSATION]);
    assert.equal(first.disk, 'failed');
    assert.match(first.reason, /^path_escape: /);
    assert.equal(await page.evaluate(() => window.__store.transport.kind), 'file');

    await page.evaluate(([sid, t]) => window.__hub.saveSessionTranscript(sid, t), [id, CONVERSATION]);
    await page.waitForFunction(() => document.querySelector('[data-testid="storage-kind"]').textContent === 'local-storage');
    assert.equal(
      await page.textContent('[data-testid="storage-reason"]'),
      'Файловое хранилище проекта недоступно (session_store_write): session store task failed: gone',
    );
    const writes = (await hostCalls(page)).filter((c) => c.cmd === 'session_store_write');
    assert.equal(writes.length, 2);
    assert.deepEqual(Object.keys(writes[0].args), ['workspace', 'id', 'transcript', 'meta']);
    assert.deepEqual(JSON.parse(writes[0].args.transcript), CONVERSATION);
    // Degraded: the next save stays in the browser and asks the host nothing.
    await page.evaluate(([sid, t]) => window.__hub.saveSessionTranscript(sid, t), [id, CONVERSATION]);
    assert.equal((await hostCalls(page)).filter((c) => c.cmd === 'session_store_write').length, 2);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('a plain browser: a saved conversation comes back after a reload with its messages, trajectory and plan', async () => {
  const view = await openPage(browser, harness.url);
  const { page } = view;
  try {
    await ready(page);
    const id = await newSession(page);
    assert.equal(await page.evaluate(([sid, t]) => window.__hub.saveSessionTranscript(sid, t), [id, CONVERSATION]), true);
    await page.reload();
    await ready(page);
    await page.waitForFunction((sid) => document.querySelector('[data-testid="session"]').textContent === sid, id);
    const after = await shown(page);
    assert.deepEqual(after.messages, ['Собери проект', '', 'ok', 'Готово']);
    assert.deepEqual(after.plan, ['Собрать', 'Проверить']);
    assert.deepEqual(after.trajectory, CONVERSATION.trajectory);
    assert.equal(await page.textContent('[data-testid="storage-kind"]'), 'local-storage');
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('inside the host: the transcript goes to session_store_write and comes back from the disk store into a browser that lost its copy', async () => {
  const first = await openPage(browser, harness.url, { host: okHost({ session_store_write: { resolve: { bytes: 10, indexEntries: 1 } } }) });
  let id;
  let written;
  let workspaces;
  try {
    await ready(first.page);
    id = await newSession(first.page);
    const settled = await first.page.evaluate(async ([sid, t]) => window.__store.saveTranscript(sid, t).settled, [id, CONVERSATION]);
    assert.equal(settled.disk, 'written');
    assert.equal(settled.storage, 'file');
    written = (await hostCalls(first.page)).find((c) => c.cmd === 'session_store_write').args;
    assert.equal(written.workspace, PROJECT);
    assert.equal(written.id, id);
    assert.equal(written.meta.messageCount, 4);
    assert.equal(written.meta.trajectorySteps, 3);
    workspaces = await first.page.evaluate(() => localStorage.getItem('quor.workspaces'));
  } finally {
    await first.close();
  }

  // A new browser profile that knows the project and the last place, but holds no session copies.
  const entry = { ...written.meta };
  const second = await openPage(browser, harness.url, {
    storage: { 'quor.workspaces': workspaces, 'quor.last-location': JSON.stringify({ workspaceId: entry.workspaceId, sessionId: id }) },
    host: okHost({
      session_store_list: { resolve: { sessions: [entry], skipped: 0 } },
      session_store_read: { resolve: written.transcript },
    }),
  });
  try {
    await ready(second.page);
    await second.page.waitForFunction(() => document.querySelectorAll('[data-testid="messages"] li').length === 4);
    const after = await shown(second.page);
    assert.equal(after.session, id);
    assert.deepEqual(after.plan, ['Собрать', 'Проверить']);
    assert.deepEqual(after.trajectory, CONVERSATION.trajectory);
    const reads = (await hostCalls(second.page)).filter((c) => c.cmd === 'session_store_read');
    assert.deepEqual(reads[0].args, { workspace: PROJECT, id });
    await assertClean(second);
  } finally {
    await second.close();
  }
});

/** Fills local storage to its quota with filler keys. */
const FILL_STORAGE = () => {
  if (sessionStorage.getItem('__quor-filled')) return;
  sessionStorage.setItem('__quor-filled', '1');
  let chunk = 'x'.repeat(1 << 20);
  for (let i = 0; chunk.length > 0; i++) {
    try {
      localStorage.setItem(`filler-${i}`, chunk);
    } catch {
      chunk = chunk.slice(0, chunk.length >> 1);
    }
  }
};

test('a full local storage keeps the page working and shows the storage notice', async () => {
  const view = await openPage(browser, harness.url, { init: FILL_STORAGE });
  const { page } = view;
  try {
    await ready(page);
    const id = await newSession(page);
    const saved = await page.evaluate(([sid, t]) => window.__hub.saveSessionTranscript(sid, t), [id, CONVERSATION]);
    assert.equal(saved, false);
    await page.waitForFunction((text) => document.querySelector('[data-testid="chat-error"]').textContent === text, STORAGE_FULL);
    // The conversation still lives in the page and the hub still works.
    assert.deepEqual(await page.evaluate((sid) => window.__store.loadTranscript(sid)?.plan.length, id), 2);
    await page.evaluate(() => window.__hub.goHome());
    assert.equal(await page.textContent('[data-testid="session"]'), '');
    await assertClean(view);
  } finally {
    await view.close();
  }
  const app = await openPage(browser, shipped.url, { init: FILL_STORAGE });
  try {
    await app.page.getByRole('button', { name: 'Без входа' }).click();
    await app.page.waitForSelector('.app-frame');
    await assertClean(app);
  } finally {
    await app.close();
  }
});
