// The page's daemon client against a stand-in daemon on loopback that serves the page itself: the shipped
// page asks it once for its address and token, the tool transport admits four long calls per origin, and
// the diagnostics log keeps its ids and masks credentials. A production build of the client (harness/daemon)
// is served by the same stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startFakeDaemon } from './lib/daemon.mjs';
import { buildHarness } from './lib/harness.mjs';
import { openPage } from './lib/page.mjs';

let browser;
let harness;

before(async () => {
  harness = await buildHarness('daemon', { title: 'daemon client harness', react: false });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  harness?.remove();
});

const bootstraps = (daemon) => daemon.requests.filter((r) => r.path === '/daemon/bootstrap');

test('the shipped page served by the daemon asks it exactly once for its address, from its own origin', async () => {
  const daemon = await startFakeDaemon();
  const view = await openPage(browser, daemon.url, { storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' } });
  try {
    await view.page.waitForSelector('.app-frame');
    await view.page.waitForTimeout(500);
    assert.equal(bootstraps(daemon).length, 1);
    assert.equal(bootstraps(daemon)[0].origin, daemon.url);
    assert.deepEqual(await view.violations(), []);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
    await daemon.close();
  }
});

test('five long tool calls at once: the daemon never has more than four open; the fifth, aborted while queued, is never sent', async () => {
  const daemon = await startFakeDaemon({ root: harness.outDir });
  const view = await openPage(browser, daemon.url);
  const { page } = view;
  try {
    await page.waitForFunction(() => window.quorDaemonClient);
    const bootstrap = await page.evaluate(() => window.quorDaemonClient.bootstrapDaemon());
    assert.deepEqual(bootstrap, { url: daemon.url, hasToken: true, source: 'daemon-http' });
    await page.evaluate(() => {
      const client = window.quorDaemonClient;
      const call = (signal) =>
        client.toolsFetch('/tools/shell', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"command":"sleep 9"}', signal }).then(
          (response) => response.status,
          (error) => [error.name, error.message],
        );
      window.stopFifth = new AbortController();
      window.first = Promise.all([call(), call(), call(), call()]);
      window.fifth = call(window.stopFifth.signal);
    });
    await waitUntil(() => daemon.state.openShell === 4);
    await page.waitForTimeout(200);
    await page.evaluate(() => window.stopFifth.abort());
    assert.deepEqual(await page.evaluate(() => window.fifth), ['AbortError', 'The request was aborted while waiting for a connection.']);
    daemon.releaseShell();
    assert.deepEqual(await page.evaluate(() => window.first), [200, 200, 200, 200]);
    const shells = daemon.requests.filter((r) => r.path === '/tools/shell');
    assert.equal(shells.length, 4);
    assert.equal(daemon.state.maxOpenShell, 4);
    assert.ok(shells.every((r) => r.token === daemon.token));
    assert.equal(bootstraps(daemon).length, 1);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
    await daemon.close();
  }
});

test('205 diagnostics leave ids 6 to 205, clearing keeps counting, and a bearer credential is stored masked', async () => {
  const daemon = await startFakeDaemon({ root: harness.outDir });
  const view = await openPage(browser, daemon.url);
  try {
    await view.page.waitForFunction(() => window.quorDaemonClient);
    const seen = await view.page.evaluate(() => {
      const client = window.quorDaemonClient;
      for (let i = 1; i <= 205; i += 1) client.logDiagnostic('error', 'runtime', `failure ${i}`);
      const ids = client.listDiagnostics().map((e) => e.id);
      client.clearDiagnostics();
      const next = client.logDiagnostic('warn', 'app', 'Authorization: Bearer xyz');
      return { first: ids[0], last: ids.at(-1), count: ids.length, next };
    });
    assert.deepEqual([seen.first, seen.last, seen.count], [6, 205, 200]);
    assert.equal(seen.next.id, 206);
    assert.equal(seen.next.message, 'Authorization: Bearer «скрыто»');
  } finally {
    await view.close();
    await daemon.close();
  }
});

async function waitUntil(check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((ok) => setTimeout(ok, 20));
  }
}
