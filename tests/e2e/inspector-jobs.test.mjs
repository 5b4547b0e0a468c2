// The inspector's background jobs in Chromium, against a stand-in daemon on loopback that serves the page and
// keeps one running job of the task s1: the list is asked for that task in its project folder, the row shows
// the command with its status badge on one line, and opening the row reads the job's output tail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { DAEMON_ROUTES, bootstrapAnswer } from './lib/daemon.mjs';
import { openPage } from './lib/page.mjs';
import { fakeProvider, guestWithProvider } from './lib/provider.mjs';
import { sendJson } from './lib/server.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const PROJECT = '/home/u/proj';
const token = randomBytes(16).toString('hex');
const provider = fakeProvider();
const asked = [];
const job = {
  id: 'job-1',
  status: 'running',
  command: 'for i in 1 2 3; do echo tick $i; sleep 2; done',
  startedAt: new Date(Date.now() - 5000).toISOString(),
  kind: 'shell',
  bytesOut: 7,
  bytesErr: 0,
  lastLine: 'tick 1',
};

const shipped = shippedPageSuite({
  handle: async (req, res, url) => {
    const path = url.pathname;
    if (req.method === 'POST' && path === '/daemon/bootstrap') {
      sendJson(res, 200, bootstrapAnswer(`http://${req.headers.host}`, token));
      return true;
    }
    if (provider.handle(req, res)) return true;
    if (!DAEMON_ROUTES.test(path)) return false;
    if (path.startsWith('/jobs')) asked.push({ path, query: Object.fromEntries(url.searchParams) });
    // The daemon lists a job only for the session that started it.
    const mine = url.searchParams.get('session_id') === 's1';
    if (path === '/jobs') sendJson(res, 200, { jobs: mine ? [job] : [] });
    else if (path === '/jobs/job-1' && mine) sendJson(res, 200, { job, tail: 'tick 1\n' });
    else sendJson(res, 404, { error: 'not here', code: 'NOT_FOUND' });
    return true;
  },
});

test("the task's running job is listed from the daemon, with its status on the command's line, and opens its output", async () => {
  const view = await openPage(shipped.browser, shipped.url, {
    storage: guestWithProvider(shipped.url, { path: PROJECT }),
  });
  const { page } = view;
  try {
    await page.getByRole('button', { name: 'Показать инспектор' }).click({ timeout: 15000 });
    await page.getByRole('tablist', { name: 'Инспектор' }).getByRole('tab', { name: 'Контекст' }).click();
    await page.getByRole('tab', { name: /Фоновые/ }).click();
    const row = page.locator('.jobs-panel__row[data-job-id="job-1"]');
    await row.waitFor({ timeout: 15000 });
    assert.equal(await page.getByText('Задания недоступны').count(), 0);
    assert.deepEqual(asked[0], { path: '/jobs', query: { workspace: PROJECT, session_id: 's1' } });

    const box = (selector) => row.locator(selector).first().boundingBox();
    const [toggle, command, badge, meta] = [
      await box('.jobs-panel__toggle'),
      await box('.jobs-panel__command'),
      await box('.quor-badge'),
      await box('.jobs-panel__meta'),
    ];
    assert.ok(badge.y < meta.y, `the badge (top ${badge.y}) is on the command's line, above the meta line (${meta.y})`);
    assert.ok(badge.x > command.x, 'the badge is right of the command');
    assert.ok(command.x - toggle.x < 40, `the command starts right after the status dot (${command.x - toggle.x} px in)`);

    await row.locator('.jobs-panel__toggle').click();
    await row.getByLabel('Вывод задания job-1').getByText('tick 1').waitFor({ timeout: 15000 });
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
