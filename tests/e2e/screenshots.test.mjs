import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

// Pictures for a person to look at (written to tests/e2e/screenshots/, not compared by the test).
const SHOTS = join(fileURLToPath(new URL('.', import.meta.url)), 'screenshots');

const shipped = shippedPageSuite();

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
});

/** Fonts in use are loaded (faces load on first use) and the tokens reached the page. */
async function assertFinishedLook(page, { display = false } = {}) {
  await page.evaluate(() => document.fonts.ready);
  const look = await page.evaluate(() => ({
    inter: document.fonts.check('400 14px Inter', 'Рабочее'),
    unbounded: document.fonts.check('600 28px Unbounded', 'Вход'),
    accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
    body: getComputedStyle(document.body).backgroundColor,
    bodyFont: getComputedStyle(document.body).fontFamily,
  }));
  assert.equal(look.inter, true, 'Inter is loaded');
  if (display) assert.equal(look.unbounded, true, 'Unbounded is loaded');
  assert.equal(look.accent, '#26c6b5');
  assert.equal(look.body, 'rgb(6, 7, 9)');
  assert.match(look.bodyFont, /^"?Inter"?/);
}

test('the start page at 1440×900 looks finished', async () => {
  const view = await openPage(shipped.browser, shipped.url);
  try {
    const { page } = view;
    await page.getByRole('button', { name: 'Без входа' }).waitFor();
    await page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
    await assertFinishedLook(page, { display: true });
    await page.screenshot({ path: join(SHOTS, 'start-page.png') });
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('a dialog at 1440×900 looks finished and gives the focus back on Escape', async () => {
  const view = await openPage(shipped.browser, shipped.url, {
    storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' },
  });
  try {
    const { page } = view;
    // F1 opens the help from anywhere outside a text field; the focus sits on a rail row first.
    await page.getByRole('button', { name: 'Поиск и команды' }).focus();
    await page.keyboard.press('F1');
    const dialog = page.getByRole('dialog', { name: 'Справка' });
    await dialog.waitFor();
    await page.waitForTimeout(250); // the entrance animation
    await assertFinishedLook(page);
    // The gate silences the workspace while the help covers it.
    assert.equal(await page.getAttribute('.workspace-gate', 'inert'), '');
    await page.screenshot({ path: join(SHOTS, 'help-dialog.png') });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Поиск и команды');
    assert.equal(await page.getAttribute('.workspace-gate', 'inert'), null);
    assert.deepEqual(await view.violations(), []);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
