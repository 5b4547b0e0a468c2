// The subagent notices in Chromium: five workers finishing at once show the last four notices, and a
// focused window sends none of them as a desktop notification.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { buildHarness } from './lib/harness.mjs';
import { openPage } from './lib/page.mjs';
import { startPageServer } from './lib/server.mjs';

let browser;
let harness;
let server;

before(async () => {
  harness = await buildHarness('subagents', { title: 'subagent notices harness' });
  server = await startPageServer({ root: harness.outDir });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  harness?.remove();
});

test('five workers finishing at once show four notices and, with the window focused, no desktop notification', async () => {
  const view = await openPage(browser, server.url, { path: '/' });
  try {
    await view.page.bringToFront();
    await view.page.waitForFunction(() => typeof window.finishAll === 'function');
    assert.equal(await view.page.evaluate(() => document.hasFocus()), true);
    await view.page.evaluate(() => window.finishAll());
    const region = view.page.getByRole('region', { name: 'Уведомления о субагентах' }).or(view.page.locator('[aria-label="Уведомления о субагентах"]'));
    await region.getByText('Субагент «Задача 5» завершил работу').waitFor({ timeout: 5_000 });
    const titles = await region.getByText(/^Субагент «Задача \d» завершил работу$/).allInnerTexts();
    assert.deepEqual(titles, ['2', '3', '4', '5'].map((id) => `Субагент «Задача ${id}» завершил работу`));
    assert.deepEqual(await view.page.evaluate(() => window.sent), []);
  } finally {
    await view.close();
  }
});
