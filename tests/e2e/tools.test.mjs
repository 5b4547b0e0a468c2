// The agent's tool executor in Chromium against a stand-in daemon that serves the page: policy refusals
// never reach the daemon, a reply that is not an object is an unconfirmed runtime failure, and a virtual
// grep runs in a worker so that a catastrophic pattern leaves the page's timer ticking.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startFakeDaemon } from './lib/daemon.mjs';
import { buildHarness } from './lib/harness.mjs';
import { openPage } from './lib/page.mjs';

const DISK = { accessMode: 'read_only', fsBinding: { kind: 'disk', workspace: '/home/u/proj' }, sessionId: 's1' };
const VIRTUAL = { accessMode: 'workspace_write', fsBinding: { kind: 'virtual', scope: { workspaceId: 'w', sessionId: 's' } } };

let browser;
let harness;
let daemon;
let view;

before(async () => {
  harness = await buildHarness('tools', { title: 'agent tools harness', react: false });
  browser = await launchBrowser();
  daemon = await startFakeDaemon({
    root: harness.outDir,
    tools: {
      'GET /tools/read_file': { raw: '[1,2,3]' },
      'GET /tools/glob': { body: { files: ['a.ts'] } },
    },
  });
  view = await openPage(browser, daemon.url);
  await view.page.waitForFunction(() => window.quorTools);
});

after(async () => {
  await view?.close();
  await daemon?.close();
  await browser?.close();
  harness?.remove();
});

const run = (name, args, context, budget) =>
  view.page.evaluate(([n, a, c, b]) => window.quorTools.run(n, JSON.stringify(a), c, b), [name, args, context, budget]);

test('write_file in read-only is refused as a policy denial and the daemon never sees it', async () => {
  const result = await run('write_file', { path: 'a.txt', content: 'x' }, DISK);
  assert.equal(result.code, 'POLICY_DENIED');
  assert.equal(result.policyDenied, true);
  assert.match(result.content, /^write_file: запись недоступна в режиме Read-Only/);
  // The page did reach the daemon for other calls, so the silence above is the policy's.
  assert.deepEqual((await run('glob', { pattern: '*.ts' }, DISK)).files, ['a.ts']);
  assert.deepEqual(
    daemon.requests.filter((r) => r.path.startsWith('/tools/')).map((r) => r.path),
    ['/tools/glob'],
  );
});

test('a daemon reply that is not an object is reported as an unconfirmed runtime failure', async () => {
  const result = await run('read_file', { path: 'a.txt' }, DISK);
  assert.deepEqual(result, { content: 'Runtime недоступен: Runtime returned an invalid object. Операция не подтверждена.', isError: true });
});

test('a catastrophic pattern in a virtual grep is stopped while the page keeps ticking', async () => {
  await view.page.evaluate(() => window.quorTools.seed({ 'src/a.txt': `${'a'.repeat(40)}!\nneedle here` }));
  const found = await run('grep', { pattern: 'needle' }, VIRTUAL);
  assert.deepEqual(found.matches, ['src/a.txt:2: needle here']);

  const before = await view.page.evaluate(() => window.quorTools.ticks());
  const started = Date.now();
  const result = await run('grep', { pattern: '(a+)+$' }, VIRTUAL, 2000);
  const elapsed = Date.now() - started;
  const ticked = (await view.page.evaluate(() => window.quorTools.ticks())) - before;
  assert.equal(result.code, 'GREP_TIMEOUT');
  assert.ok(elapsed >= 1900, `stopped after ${elapsed} ms`);
  // A 50 ms timer over two seconds: a frozen page would show next to nothing.
  assert.ok(ticked >= 20, `the timer ticked ${ticked} times in ${elapsed} ms`);
  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(await view.violations(), []);
});
