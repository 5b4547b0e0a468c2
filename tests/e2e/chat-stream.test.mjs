// The chat panel in Chromium against a fake OpenAI-compatible provider on loopback: a typed prompt streams
// into a turn card whose status goes from "running" to "ok", and Esc during a stream leaves the part
// received so far marked as interrupted, with no error banner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchBrowser } from './lib/browser.mjs';
import { startPageServer } from './lib/server.mjs';
import { openPage, VENDOR_HOST } from './lib/page.mjs';

const MODEL = 'provider:e2e:e2e-coder';
const SLOW_PROMPT = 'Расскажи длинную историю';

let browser;
let server;
let provider;

const chunk = (delta, finish = null) => `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

/** Streams a short answer with a code block, or, for the slow prompt, a chunk every 200 ms until the page hangs up. */
async function startFakeProvider() {
  const http = createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'authorization, content-type',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    };
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
    if (req.url === '/v1/models') {
      return res.writeHead(200, { 'Content-Type': 'application/json', ...cors }).end(JSON.stringify({ object: 'list', data: [{ id: 'e2e-coder' }] }));
    }
    if (req.url !== '/v1/chat/completions') return res.writeHead(404, cors).end();
    let body = '';
    req.on('data', (part) => (body += part));
    req.on('end', () => {
      const messages = JSON.parse(body).messages ?? [];
      const last = [...messages].reverse().find((m) => m.role === 'user')?.content ?? '';
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', ...cors });
      if (String(last).includes(SLOW_PROMPT)) {
        let n = 0;
        const timer = setInterval(() => {
          n += 1;
          res.write(chunk({ content: `Глава ${n}. ` }));
          if (n >= 150) {
            clearInterval(timer);
            res.write(chunk({}, 'stop'));
            res.end('data: [DONE]\n\n');
          }
        }, 200);
        res.on('close', () => clearInterval(timer));
        return;
      }
      const parts = ['Запустите ', 'тесты так:\n\n', '```sh\nnpm test\n', '```\n\nГотово.'];
      let i = 0;
      const timer = setInterval(() => {
        if (i < parts.length) {
          res.write(chunk(i === 0 ? { role: 'assistant', content: parts[i] } : { content: parts[i] }));
          i += 1;
          return;
        }
        clearInterval(timer);
        res.write(chunk({}, 'stop'));
        res.end('data: [DONE]\n\n');
      }, 300);
    });
  });
  await new Promise((ok) => http.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${http.address().port}`, close: () => new Promise((ok) => http.close(() => ok())) };
}

before(async () => {
  server = await startPageServer({ root: process.env.QUOR_E2E_DIST || undefined });
  provider = await startFakeProvider();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await provider?.close();
});

/** A guest with one own provider and an empty session open. */
function guestWithProvider() {
  const at = new Date(Date.now() - 60_000).toISOString();
  return {
    'quorbench.entry-choice': 'guest',
    'quorbench.onboarding-complete': '1',
    'quor.providers': JSON.stringify([
      { id: 'e2e', name: 'E2E', enabled: true, base_url: `${provider.url}/v1`, api_key: '', wire_api: 'chat_completions', configured_models: ['e2e-coder'], models: [] },
    ]),
    'quor.settings': JSON.stringify({ default_model: MODEL }),
    'quor.workspaces': JSON.stringify([{ id: 'w1', name: 'Сборка', domain: 'code', updated_at: at }]),
    'quor.sessions': JSON.stringify([
      { id: 's1', workspace_id: 'w1', title: 'Тесты', title_source: 'manual', model: MODEL, priority: 'normal', status: 'active', created_at: at, updated_at: at, last_opened_at: at, ttl_label: '', message_count: 0 },
    ]),
    'quor.last-location': JSON.stringify({ workspaceId: 'w1', sessionId: 's1' }),
  };
}

async function openChat() {
  const view = await openPage(browser, server.url, { storage: guestWithProvider() });
  await view.context.route(`${VENDOR_HOST}/**`, (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"error":"unauthorized"}' }),
  );
  await view.page.getByRole('heading', { name: 'Что делаем в Сборка?' }).waitFor({ timeout: 15000 });
  return view;
}

async function typePrompt(page, text) {
  const field = page.getByRole('textbox', { name: 'Задача для агента' });
  await field.fill(text);
  // The send button waits for the model catalogue to list the provider's model.
  await page.getByRole('button', { name: 'Отправить', exact: true }).waitFor({ timeout: 15000 });
  await field.press('Enter');
}

test('a typed prompt streams: the turn runs, then settles "ok" with the answer and a copyable code block', async () => {
  const view = await openChat();
  const { page } = view;
  try {
    await typePrompt(page, 'Как запустить тесты?');
    const card = page.locator('.turn-card').last();
    await page.locator('.turn-card[data-turn-status="running"]').waitFor({ timeout: 15000 });
    await page.locator('.turn-card[data-turn-status="ok"]').waitFor({ timeout: 20000 });
    assert.equal(await page.locator('.turn-card').count(), 1);
    assert.match(await card.locator('.msg.user').innerText(), /Как запустить тесты\?/);
    assert.match(await card.locator('.msg.assistant').innerText(), /Готово\./);
    assert.equal(await card.getByRole('button', { name: 'Скопировать код' }).textContent(), 'Копировать');
    assert.equal(await card.locator('.chat-caret').count(), 0);
    assert.equal(await page.locator('.chat-error').count(), 0);
    assert.deepEqual(view.pageErrors, []);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('Esc during a stream stops it: the part received so far stays, marked as interrupted, with no error banner', async () => {
  const view = await openChat();
  const { page } = view;
  try {
    await typePrompt(page, SLOW_PROMPT);
    const card = page.locator('.turn-card').last();
    await page.locator('.turn-card[data-turn-status="running"]').waitFor({ timeout: 15000 });
    await card.getByText(/Глава 3\./).waitFor({ timeout: 15000 });
    // Focus stays in the composer: Esc works from inside it.
    await page.getByRole('textbox', { name: 'Задача для агента' }).press('Escape');
    await card.getByText('ответ прерван — показана только полученная часть').waitFor({ timeout: 10000 });
    assert.equal(await card.getAttribute('data-turn-status'), 'truncated');
    assert.match(await card.locator('.msg.assistant').innerText(), /Глава 1\. Глава 2\. Глава 3\./);
    assert.equal(await page.locator('.chat-error').count(), 0);
    // The composer is back to sending: its stop button is gone.
    await page.locator('.composer-capsule').getByRole('button', { name: /^Остановить/ }).waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
