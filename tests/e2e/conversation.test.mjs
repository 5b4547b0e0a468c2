// The conversation views in Chromium under the page policy: a code block copies through "Копировать",
// a javascript: link stays text, Ctrl+Y approves a pending write (also from the composer), and the diff worker answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { buildHarness } from './lib/harness.mjs';
import { openPage } from './lib/page.mjs';
import { startPageServer } from './lib/server.mjs';

let browser;
let harness;
let server;
let view;

before(async () => {
  harness = await buildHarness('conversation', { title: 'conversation views harness' });
  server = await startPageServer({ root: harness.outDir });
  browser = await launchBrowser();
  view = await openPage(browser, server.url);
  await view.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await view.page.waitForSelector('.message-markdown');
});

after(async () => {
  await view?.close();
  await browser?.close();
  await server?.close();
  harness?.remove();
});

test('the diff worker is a separate module of the page, and it answers under the policy', async () => {
  assert.ok(readdirSync(join(harness.outDir, 'assets')).some((name) => /diff\.worker.*\.js$/.test(name)), 'worker chunk emitted');
  const viewer = view.page.locator('.diff-viewer[data-status="done"]');
  await viewer.waitFor();
  assert.equal(await viewer.locator('.diff-viewer-counts').textContent(), '+1 −1');
  assert.ok(server.served.some((path) => /diff\.worker/.test(path)), 'the page asked for the worker script');
  assert.deepEqual(await view.violations(), []);
});

test('a code block copies its code through "Копировать"', async () => {
  const button = view.page.getByRole('button', { name: 'Скопировать код' });
  assert.equal(await button.textContent(), 'Копировать');
  await button.click();
  await view.page.getByRole('button', { name: 'Скопировано' }).waitFor();
  assert.equal(await view.page.getByRole('button', { name: 'Скопировано' }).textContent(), 'Готово');
  assert.equal(await view.page.evaluate(() => navigator.clipboard.readText()), 'npm test -- --run');
});

test('a javascript: link renders as plain text, an https link as a link', async () => {
  const answer = view.page.locator('[data-part="answer"]');
  assert.equal(await answer.getByRole('link').count(), 1);
  assert.equal(await answer.getByRole('link').getAttribute('href'), 'https://example.com/docs');
  assert.match(await answer.textContent(), /\[здесь\]\(javascript:alert\(1\)\)/);
});

test("an answer's blocks stand apart: a paragraph, the list right under it, the next paragraph and the code each 10 px below the one before", async () => {
  const gaps = await view.page.locator('[data-part="answer"] .message-markdown').evaluate((root) =>
    [...root.children].map((block) => {
      const previous = block.previousElementSibling;
      return [block.tagName, previous ? Math.round(block.getBoundingClientRect().top - previous.getBoundingClientRect().bottom) : null];
    }),
  );
  assert.deepEqual(gaps, [['P', null], ['UL', 10], ['P', 10], ['DIV', 10]]);
});

test('a pending write shows its diff, and Ctrl+Y approves it', async () => {
  const card = view.page.locator('.approval-card');
  await card.getByText('Агент хочет изменить файл').waitFor();
  assert.equal(await card.locator('.dsh-tool-fix-diff').count(), 1);
  assert.equal(await card.getByRole('button', { name: /Разрешать всегда/ }).count(), 0);
  await view.page.locator('body').click({ position: { x: 5, y: 5 } });
  await view.page.keyboard.press('Control+y');
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(await view.page.evaluate(() => window.quorDecisions), ['allow:call-write']);
  assert.deepEqual(view.pageErrors, []);
});

test('Ctrl+Y approves from inside the composer; Ctrl+Backspace there still deletes a word', async () => {
  const field = view.page.getByRole('textbox', { name: 'Задача' });
  await field.click();
  await field.pressSequentially('проверь тесты');
  await view.page.evaluate(() => window.quorQueueApproval());
  const card = view.page.locator('.approval-card');
  await card.getByText('Агент хочет выполнить команду').waitFor();
  assert.equal(await view.page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Задача');
  await view.page.keyboard.press('Control+Backspace');
  assert.equal(await field.inputValue(), 'проверь ');
  assert.equal(await card.count(), 1);
  await view.page.keyboard.press('Control+y');
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(await view.page.evaluate(() => window.quorDecisions), ['allow:call-write', 'allow:call-shell']);
  assert.equal(await field.inputValue(), 'проверь ');
});

test('a wheel 100 px up during streaming holds the view; back near the bottom it follows again', async () => {
  const scroller = view.page.getByTestId('transcript');
  const geometry = () => scroller.evaluate((el) => ({ top: el.scrollTop, distance: el.scrollHeight - el.scrollTop - el.clientHeight, height: el.scrollHeight }));
  await view.page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="transcript"]');
    return el && el.scrollHeight > el.clientHeight + 200 && el.scrollHeight - el.scrollTop - el.clientHeight < 80;
  });
  const box = await scroller.boundingBox();
  await view.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await view.page.mouse.wheel(0, -100);
  await view.page.waitForTimeout(150);
  const held = await geometry();
  await view.page.waitForTimeout(600);
  const later = await geometry();
  assert.ok(later.height > held.height, 'the transcript kept growing');
  assert.ok(Math.abs(later.top - held.top) <= 2, `the view held still: ${held.top} → ${later.top}`);

  await view.page.mouse.wheel(0, later.distance + 200);
  await view.page.waitForTimeout(600);
  assert.ok((await geometry()).distance < 80, 'following again at the bottom');
  await view.page.evaluate(() => window.quorStopStream());
});

test('a long diff scrolls inside its approval card, so the buttons stay on the screen', async () => {
  await view.page.evaluate(() => window.quorQueueLongWrite());
  const card = view.page.locator('.approval-card', { hasText: 'src/long.ts' });
  await card.waitFor();
  const diff = card.locator('.dsh-tool-fix-diff');
  const box = await diff.evaluate((el) => ({ height: el.clientHeight, content: el.scrollHeight, viewport: window.innerHeight }));
  assert.ok(box.content > box.height, `the diff scrolls: ${box.content}px in ${box.height}px`);
  assert.ok(box.height <= box.viewport * 0.4 + 1, `the diff keeps to its share of the screen: ${box.height}px of ${box.viewport}px`);
  await card.getByRole('button', { name: /^Отклонить/ }).click();
  await card.waitFor({ state: 'detached' });
  assert.ok((await view.page.evaluate(() => window.quorDecisions)).includes('deny:call-long'));
});
