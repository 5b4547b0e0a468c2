import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const shipped = shippedPageSuite();

const CAPTION_FAILED = 'Не удалось загрузить приложение. Проверьте соединение и перезагрузите.';

test('the start page boots under the page policy and hands over from the splash', async () => {
  const view = await openPage(shipped.browser, shipped.url);
  const { page } = view;
  try {
    // The splash first leaves (class), then is removed from the document.
    // Read in the same step that sees the class: the element may be gone a moment later.
    const leaving = await page.waitForFunction(
      () => {
        const splash = document.querySelector('#quor-splash.is-leaving');
        return splash ? { busy: splash.getAttribute('aria-busy') } : false;
      },
      null,
      { timeout: 5000 },
    );
    assert.equal((await leaving.jsonValue()).busy, 'false');
    await page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
    assert.ok((await page.locator('#root > *').count()) > 0, 'the root rendered something');
    // Both inline scripts ran under the policy: the watchdog defined its global.
    assert.equal(await page.evaluate(() => typeof window.__quorSplashFail), 'function');
    assert.deepEqual(await view.violations(), []);
    assert.deepEqual(view.consoleErrors, []);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

test('the policy is really enforced: a script without a listed hash is refused and reported', async () => {
  const view = await openPage(shipped.browser, shipped.url);
  const { page } = view;
  try {
    await page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
    const ran = await page.evaluate(async () => {
      window.__quorInjected = false;
      const s = document.createElement('script');
      s.textContent = 'window.__quorInjected = true;';
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 50));
      return window.__quorInjected;
    });
    assert.equal(ran, false);
    const violations = await view.violations();
    assert.equal(violations.length, 1);
    assert.equal(violations[0].directive, 'script-src-elem');
  } finally {
    await view.close();
  }
});

test('a style the page inserts at run time applies', async () => {
  const view = await openPage(shipped.browser, shipped.url);
  const { page } = view;
  try {
    await page.waitForSelector('style[data-quor-style]', { state: 'attached', timeout: 5000 });
    // A refused style element gets no style sheet; an applied one has its rules parsed.
    const sheets = await page.evaluate(() =>
      [...document.querySelectorAll('style[data-quor-style]')].map((el) => ({
        key: el.getAttribute('data-quor-style'),
        rules: el.sheet ? el.sheet.cssRules.length : -1,
      })),
    );
    assert.ok(sheets.length > 0);
    for (const sheet of sheets) assert.ok(sheet.rules > 0, `${sheet.key} applied`);
    // The error screen's rules exist only in the installed style, so an element of that class shows them.
    const display = await page.evaluate(() => {
      const el = document.createElement('div');
      el.className = 'quor-error-screen';
      document.body.appendChild(el);
      const value = getComputedStyle(el).display;
      el.remove();
      return value;
    });
    assert.equal(display, 'flex');
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('a deep link is answered with the start page and its absolute asset paths still load', async () => {
  const view = await openPage(shipped.browser, shipped.url, { path: '/settings/models' });
  try {
    await view.page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
    assert.deepEqual(view.pageErrors, []);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('splash watchdog: a chunk that fails to load shows "failed" and keeps it past the slow timer', async () => {
  const context = await shipped.browser.newContext();
  const page = await context.newPage();
  try {
    await page.clock.install();
    await page.route(/\/assets\/index-[^/]+\.js$/, (route) => route.abort('failed'));
    await page.goto(shipped.url);
    await page.waitForSelector('#quor-splash[data-state="failed"]', { timeout: 5000 });
    assert.equal(await page.textContent('#quor-splash-caption'), CAPTION_FAILED);
    assert.ok(await page.isVisible('#quor-splash-retry'));
    await page.clock.runFor(16000);
    assert.equal(await page.getAttribute('#quor-splash', 'data-state'), 'failed');
    assert.equal(await page.textContent('#quor-splash-caption'), CAPTION_FAILED);
  } finally {
    await context.close();
  }
});

test('splash watchdog: a start that hangs turns "slow" after 15 s and offers the reload button', async () => {
  const context = await shipped.browser.newContext();
  const page = await context.newPage();
  try {
    await page.clock.install();
    // The entry chunk never arrives.
    await page.route(/\/assets\/index-[^/]+\.js$/, () => {});
    await page.goto(shipped.url, { waitUntil: 'commit' });
    await page.waitForSelector('#quor-splash');
    assert.equal(await page.isVisible('#quor-splash-retry'), false);
    await page.clock.runFor(14000);
    assert.equal(await page.getAttribute('#quor-splash', 'data-state'), 'loading');
    await page.clock.runFor(1500);
    assert.equal(await page.getAttribute('#quor-splash', 'data-state'), 'slow');
    assert.equal(await page.textContent('#quor-splash-caption'), 'Запуск занимает больше времени, чем обычно…');
    assert.ok(await page.isVisible('#quor-splash-retry'));
    await page.evaluate(() => window.__quorSplashFail(''));
    assert.equal(await page.textContent('#quor-splash-caption'), 'Приложение не запустилось. Перезагрузите окно.');
  } finally {
    await context.close();
  }
});
