// The chat panel in Chromium against a fake OpenAI-compatible provider on loopback: a typed prompt streams
// into a turn card whose status goes from "running" to "ok", and Esc during a stream leaves the part
// received so far marked as interrupted, with no error banner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, VENDOR_HOST } from './lib/page.mjs';
import { guestWithProvider, startFakeProvider } from './lib/provider.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const SLOW_PROMPT = 'Расскажи длинную историю';

const shipped = shippedPageSuite();
let provider;

before(async () => {
  // A short answer with a code block, or, for the slow prompt, a chunk every 200 ms until the page hangs up.
  // The prompt is the last user message but for the run's time note after it.
  provider = await startFakeProvider({
    reply: (chat) =>
      String(chat.messages?.findLast((m) => m.role === 'user' && !String(m.content).startsWith('Сейчас '))?.content ?? '').includes(SLOW_PROMPT)
        ? { text: 'Глава', slow: true, every: 200 }
        : { text: ['Запустите ', 'тесты так:\n\n', '```sh\nnpm test\n', '```\n\nГотово.'], every: 300 },
  });
});

after(async () => {
  await provider?.close();
});

async function openChat() {
  const view = await openPage(shipped.browser, shipped.url, { storage: guestWithProvider(provider.url, { workspace: 'Сборка', session: 'Тесты' }) });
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

test('"/help" answers with one command a line, and × closes the answer', async () => {
  const view = await openChat();
  const { page } = view;
  try {
    await typePrompt(page, '/help');
    const message = page.locator('.chat-command-message');
    await message.waitFor({ timeout: 10000 });
    const text = message.locator('span');
    assert.equal((await text.innerText()).split('\n').length, 6);
    const { height, line } = await text.evaluate((el) => ({
      height: el.getBoundingClientRect().height,
      line: parseFloat(getComputedStyle(el).lineHeight),
    }));
    assert.ok(height >= 6 * line - 1, `the six commands take six lines: ${height}px at ${line}px a line`);
    await page.getByRole('button', { name: 'Закрыть сообщение команды' }).click();
    await message.waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
