import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './lib/page.mjs';
import { hostCalls } from './lib/bridge.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const shipped = shippedPageSuite();

const PHONE_UA =
  'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';
const WEBKITGTK_UA = 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

async function assertClean(view) {
  assert.deepEqual(await view.violations(), []);
  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
}

test('browser mode: the workspace root passes the account gate as a guest and shows the tour', async () => {
  const view = await openPage(shipped.browser, shipped.url);
  const { page } = view;
  try {
    await page.getByRole('button', { name: 'Без входа' }).click();
    await page.waitForSelector('.app-frame');
    await page.getByRole('dialog', { name: 'QuorBench — рабочий кабинет для агентов' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('quorbench.entry-choice')), 'guest');
    await page.getByRole('button', { name: 'Пропустить' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.reload();
    // Remembered: neither the sign-in screen nor the tour comes back.
    await page.waitForSelector('.app-frame');
    assert.equal(await page.getByRole('button', { name: 'Без входа' }).count(), 0);
    assert.equal(await page.getByRole('dialog').count(), 0);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('?companion=1 picks the companion root even in a desktop browser', async () => {
  const view = await openPage(shipped.browser, shipped.url, { path: '/?companion=1' });
  try {
    await view.page.waitForSelector('[data-root="companion"]');
    await view.page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
    assert.equal(await view.page.locator('.app-frame, .quor-login').count(), 0);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('the bridge name holding undefined counts as the host but gives no invoke: nothing breaks', async () => {
  // A phone user agent inside "the host" proves the host flag: only then is the companion chosen.
  const phone = await openPage(shipped.browser, shipped.url, { host: { mode: 'undefined' }, userAgent: PHONE_UA });
  try {
    await phone.page.waitForSelector('[data-root="companion"]');
    assert.equal(await phone.page.evaluate(() => '__QUOR_INTERNALS__' in window && window.__QUOR_INTERNALS__ === undefined), true);
    await assertClean(phone);
  } finally {
    await phone.close();
  }
  const desktop = await openPage(shipped.browser, shipped.url, { host: { mode: 'undefined' } });
  try {
    await desktop.page.getByRole('button', { name: 'Без входа' }).waitFor();
    await assertClean(desktop);
  } finally {
    await desktop.close();
  }
});

test('with a working fake bridge the start reaches the host only for its stores and the vendor', async () => {
  const view = await openPage(shipped.browser, shipped.url, { host: {} });
  try {
    await view.page.getByRole('button', { name: 'Без входа' }).waitFor();
    await view.page.waitForTimeout(300);
    // Start-up asks the session store and the keyring, may fetch the public model list and looks for an
    // update and the notification permission; nothing that acts (writes, installs, restarts) goes out by itself.
    const allowed = /^(session_store_(info|list|read|index)|companion_store_read|installed_update_state|fetch_update_manifest|host_package_family|companion_notification_permission|plugin:secret-store\|(read|write|delete)|plugin:http\|(fetch|fetch_send|fetch_read_body|fetch_cancel|fetch_cancel_body)|plugin:event\|(listen|unlisten)|daemon_bootstrap)$/;
    const calls = (await hostCalls(view.page)).map((c) => (typeof c === 'string' ? c : c.cmd));
    for (const cmd of calls) assert.match(cmd, allowed);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('render profile: the host webview is lite from the first frame unless "full" is pinned; "lite" is kept anywhere', async () => {
  const cases = [
    { userAgent: WEBKITGTK_UA, storage: undefined, expected: 'lite' },
    { userAgent: WEBKITGTK_UA, storage: { 'quor.render-profile': 'full' }, expected: 'full' },
    { userAgent: undefined, storage: { 'quor.render-profile': 'lite' }, expected: 'lite' },
  ];
  for (const { userAgent, storage, expected } of cases) {
    const view = await openPage(shipped.browser, shipped.url, { userAgent, storage });
    try {
      await view.page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
      assert.equal(await view.page.getAttribute('html', 'data-render'), expected, `${userAgent ?? 'chromium'} ${JSON.stringify(storage)}`);
    } finally {
      await view.close();
    }
  }
});

/**
 * Records when the app first put content into its root, when the splash got "is-leaving" and when it left the
 * document, in page-clock milliseconds.
 */
async function splashTimes(page) {
  await page.waitForFunction(() => window.__quorSplashTimes?.removed !== undefined, null, { timeout: 5000 });
  return page.evaluate(() => window.__quorSplashTimes);
}

const SPLASH_OBSERVER = () => {
  window.__quorSplashTimes = {};
  new MutationObserver(() => {
    const el = document.getElementById('quor-splash');
    const t = window.__quorSplashTimes;
    if (el && el.classList.contains('is-leaving') && t.leaving === undefined) t.leaving = performance.now();
    if (!el && t.seen && t.removed === undefined) {
      if (t.leaving === undefined) t.leaving = performance.now();
      t.removed = performance.now();
    }
    if (el) t.seen = true;
    if (t.mounted === undefined && document.getElementById('root')?.firstElementChild) t.mounted = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
};

test('splash hand-over: at least 900 ms after start, removed after the 480 ms fade; at once under reduced motion', async () => {
  const normal = await openPage(shipped.browser, shipped.url, { init: SPLASH_OBSERVER });
  try {
    const t = await splashTimes(normal.page);
    assert.ok(t.leaving >= 895, `left at ${t.leaving}`);
    assert.ok(t.removed - t.leaving >= 475, `removed ${t.removed - t.leaving} ms after leaving`);
  } finally {
    await normal.close();
  }
  const reduced = await openPage(shipped.browser, shipped.url, { init: SPLASH_OBSERVER, reducedMotion: 'reduce' });
  try {
    const t = await splashTimes(reduced.page);
    assert.ok(t.removed - t.leaving < 50, `removed ${t.removed - t.leaving} ms after leaving`);
    // Measured from the app's first content, not from page start: a loaded machine may take longer than the
    // minimum wait just to mount the app, and the splash must then leave at once.
    assert.ok(t.leaving - t.mounted < 300, `no minimum wait under reduced motion (left ${t.leaving - t.mounted} ms after the app mounted)`);
  } finally {
    await reduced.close();
  }
});
