// The terminal tab in Chromium against the real stand-in daemon: two panels of one workspace share one
// terminal, typed commands run in it, and Cyrillic output arrives whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { buildHarness } from './lib/harness.mjs';
import { openPage } from './lib/page.mjs';
import { REPO_ROOT, startPageServer } from './lib/server.mjs';
import { startFakeDaemon } from './lib/daemon.mjs';

// The suites' runner names the build folder; by hand the default one.
const DAEMON = join(process.env.QUOR_BUILD_DIR ?? join(REPO_ROOT, 'build'), 'quor');
const token = randomBytes(16).toString('hex');

let browser;
let harness;
let work;
let daemon;
let server;
let view;
const posts = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForHealth(url) {
  for (let i = 0; i < 100; i += 1) {
    try {
      if ((await fetch(`${url}/health`)).ok) return;
    } catch {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the daemon did not come up');
}

before(async () => {
  if (!existsSync(DAEMON)) throw new Error(`build the daemon first (${DAEMON})`);
  work = mkdtempSync(join(tmpdir(), 'quor-terminal-ws-'));
  mkdirSync(join(work, 'ws'));
  mkdirSync(join(work, 'home'));
  harness = await buildHarness('terminal', { title: 'terminal harness' });
  const port = await freePort();
  server = await startPageServer({ root: harness.outDir });
  // The daemon shares its answers only with the origins it is told of: here the harness's page server.
  daemon = spawn(DAEMON, [join(work, 'ws'), '--home', join(work, 'home'), '--port', String(port)], {
    env: { ...process.env, QUOR_DAEMON_TOKEN: token, QUOR_UI_ORIGINS: server.url, SHELL: '/bin/sh' },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  const tools = `http://127.0.0.1:${port}`;
  await waitForHealth(tools);
  browser = await launchBrowser();
  const query = new URLSearchParams({ tools, token, ws: join(work, 'ws') });
  view = await openPage(browser, server.url, { path: `/?${query}` });
  // Counted from a fresh page life: the first load's terminal stays in the daemon, unknown to the reloaded page.
  await view.page.waitForFunction(() => document.querySelectorAll('[data-phase="live"]').length === 2, null, { timeout: 10_000 });
  view.page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/tools/terminal') posts.push(r.url());
  });
  await view.page.reload();
});

after(async () => {
  await view?.close();
  await browser?.close();
  await server?.close();
  daemon?.kill('SIGTERM');
  harness?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

const rows = (panel) => view.page.locator(`#${panel} .xterm-rows`).innerText();

test('two panels of one workspace make one start and show what is typed in either', async () => {
  await view.page.waitForFunction(() => document.querySelectorAll('[data-phase="live"]').length === 2, null, { timeout: 10_000 });
  await view.page.locator('#first .xterm').click();
  await view.page.keyboard.type('echo h""i');
  await view.page.keyboard.press('Enter');
  await view.page.waitForFunction(() => /^hi$/m.test(document.querySelector('#first .xterm-rows')?.textContent ?? '') || /\nhi\n/.test(document.querySelector('#first .xterm-rows')?.innerText ?? ''), null, { timeout: 10_000 });
  assert.match(await rows('first'), /^hi$/m);
  // The second panel adopted the same terminal, so the command shows there too.
  await view.page.waitForFunction(() => /^hi$/m.test(document.querySelector('#second .xterm-rows')?.innerText ?? ''), null, { timeout: 10_000 });
  assert.equal(posts.length, 1);
});

test('Cyrillic output arrives whole', async () => {
  await view.page.locator('#first .xterm').click();
  // Octal escapes keep the typed line ASCII: only the output holds the Cyrillic letters.
  await view.page.keyboard.type("printf '\\320\\277\\321\\200\\320\\270\\320\\262\\320\\265\\321\\202\\n'");
  await view.page.keyboard.press('Enter');
  try {
    await view.page.waitForFunction(() => /^привет$/m.test(document.querySelector('#first .xterm-rows')?.innerText ?? ''), null, { timeout: 10_000 });
  } catch (error) {
    assert.fail(`${error}\n${await rows('first')}`);
  }
  assert.doesNotMatch(await rows('first'), /\uFFFD/);
});

test('a daemon without terminals (501) switches the tab to the command console, which runs a typed command', async () => {
  const fake = await startFakeDaemon({ root: harness.outDir, tools: { 'POST /tools/terminal': { status: 501, body: { error: 'no terminals here', code: 'NOT_IMPLEMENTED' } } } });
  const query = new URLSearchParams({ tools: fake.url, token: fake.token, ws: join(work, 'ws'), console: '1' });
  const page = await openPage(browser, fake.url, { path: `/?${query}` });
  try {
    await page.page.getByText('Интерактивный PTY недоступен на текущем сервере', { exact: false }).waitFor({ timeout: 10_000 });
    await page.page.waitForFunction(() => (document.querySelector('#console .xterm-rows')?.textContent ?? '').includes('command console'), null, { timeout: 10_000 });
    await page.page.locator('#console .xterm').click();
    await page.page.keyboard.type('echo hi');
    await page.page.keyboard.press('Enter');
    for (let i = 0; i < 50 && !fake.requests.some((r) => r.path === '/tools/shell'); i += 1) await new Promise((r) => setTimeout(r, 100));
    fake.releaseShell();
    await page.page.waitForFunction(() => /Exit 0/.test(document.querySelector('#console .xterm-rows')?.textContent ?? ''), null, { timeout: 10_000 });
    assert.equal(fake.requests.filter((r) => r.path === '/tools/terminal').length, 1);
  } finally {
    await page.close();
    await fake.close();
  }
});
