// The run controller in Chromium: a prompt typed in the composer streams its answer and survives a reload; a reload in the middle of an answer leaves the interrupted-run bar; "Продолжить"
// sends the last prompt again with the saved part of the answer, the continuation streams from a fake
// OpenAI-compatible provider on loopback, and the finished answer is still there after another reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, VENDOR_HOST } from './lib/page.mjs';
import { guestWithProvider, startFakeProvider } from './lib/provider.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const PARTIAL = 'Первая строка стиха';

const shipped = shippedPageSuite();
let provider;

before(async () => {
  // Lists one model and streams every chat as two text chunks.
  provider = await startFakeProvider({ reply: { text: [' и вторая', ' строка.'], every: 50 } });
});

after(async () => {
  await provider?.close();
});

/** A guest's page after a reload that cut an answer: the session, its prompt and the in-flight record. */
function reloadedMidStream() {
  const now = Date.now();
  return {
    ...guestWithProvider(provider.url, { workspace: 'Стихи', domain: 'text', session: 'Стих', messageCount: 1, settings: { max_output_tokens: 0 } }),
    'quor.transcripts': JSON.stringify({
      s1: { messages: [{ role: 'user', content: 'Напиши стих' }], trajectory: [{ id: 'traj-1', ts: now - 120_000, kind: 'message', role: 'user', content: 'Напиши стих' }], plan: [] },
    }),
    'quor.run.inflight': JSON.stringify({
      runId: 'run-e2e-1',
      sessionId: 's1',
      startedAt: now - 60_000,
      updatedAt: now - 30_000,
      turnIndex: 0,
      model: 'e2e-coder',
      lastStep: { name: 'model', status: 'running', startedAt: now - 60_000 },
      streamedText: PARTIAL,
      truncated: false,
    }),
  };
}

const storedTrajectory = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quor.transcripts') ?? '{}').s1?.trajectory ?? []);

test('after a reload mid-answer the recovery bar continues the prompt from the saved part, and the answer survives the next reload', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: reloadedMidStream() });
  const { page } = view;
  await view.context.route(`${VENDOR_HOST}/**`, (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"error":"unauthorized"}' }),
  );
  try {
    const bar = page.getByTestId('run-recovery');
    await bar.waitFor({ timeout: 15000 });
    assert.match(await bar.innerText(), /Прерванный запуск/);
    // The bar above the frame leaves the composer on screen.
    const composer = page.locator('.composer-capsule').first();
    await composer.waitFor({ timeout: 15000 });
    const box = await composer.boundingBox();
    const height = await page.evaluate(() => window.innerHeight);
    assert.ok(box && box.y + box.height <= height, `the composer ends at ${box && box.y + box.height} of ${height}`);
    await bar.getByRole('button', { name: 'Продолжить' }).click();

    await bar.waitFor({ state: 'detached', timeout: 15000 });
    const deadline = Date.now() + 15000;
    while (provider.chats.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(provider.chats.length, 1);
    const sent = provider.chats[0];
    assert.equal(sent.max_tokens, 32000);
    const contents = sent.messages.map((m) => m.content);
    assert.ok(contents.includes(`${PARTIAL}\n\n[ответ приостановлен — продолжаю с места остановки]`), JSON.stringify(contents));
    assert.equal(contents.filter((c) => c === 'Напиши стих').length, 1);

    await page.waitForFunction(() => localStorage.getItem('quor.run.inflight') === null, null, { timeout: 15000 });
    await page.reload();
    await page.waitForFunction(
      () => (JSON.parse(localStorage.getItem('quor.transcripts') ?? '{}').s1?.trajectory ?? []).some((r) => r.role === 'assistant' && !r.partial),
      null,
      { timeout: 15000 },
    );
    const rows = await storedTrajectory(page);
    const answer = rows.filter((r) => r.role === 'assistant' && !r.partial).at(-1);
    assert.equal(answer.content, `${PARTIAL} и вторая строка.`);
    assert.equal(rows.filter((r) => r.role === 'user' && r.content === 'Напиши стих').length, 1);
    assert.equal(await page.getByTestId('run-recovery').count(), 0);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('a prompt typed in the workspace streams its answer into the conversation, and it is there after a reload', async () => {
  const storage = reloadedMidStream();
  delete storage['quor.run.inflight'];
  storage['quor.transcripts'] = JSON.stringify({});
  const view = await openPage(shipped.browser, shipped.url, { storage });
  const { page } = view;
  await view.context.route(`${VENDOR_HOST}/**`, (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"error":"unauthorized"}' }),
  );
  try {
    const before = provider.chats.length;
    const field = page.getByRole('textbox', { name: 'Задача для агента' });
    await field.waitFor({ timeout: 15000 });
    await field.fill('Продолжи стих');
    await field.press('Enter');
    await page.getByText('и вторая строка.').first().waitFor({ timeout: 15000 });
    assert.equal(provider.chats.length, before + 1);
    // The prompt, then the run's time note.
    const [prompt, note] = provider.chats.at(-1).messages.slice(-2).map((m) => m.content);
    assert.equal(prompt, 'Продолжи стих');
    assert.match(note, /^Сейчас /);
    await page.waitForFunction(() => (JSON.parse(localStorage.getItem('quor.transcripts') ?? '{}').s1?.trajectory ?? []).length >= 2, null, { timeout: 15000 });
    await page.reload();
    await page.getByText('и вторая строка.').first().waitFor({ timeout: 15000 });
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
