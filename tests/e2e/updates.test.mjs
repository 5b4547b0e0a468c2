// The update banner in Chromium, with the fake host bridge answering the update commands or, without a
// bridge, a fake update host on loopback behind the manifest's address; and the notification bridge over a
// fed hub, counting the notices the host is asked to show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchBrowser } from './lib/browser.mjs';
import { hostCalls } from './lib/bridge.mjs';
import { buildHarness } from './lib/harness.mjs';
import { openPage } from './lib/page.mjs';
import { startPageServer } from './lib/server.mjs';

const MANIFEST_URL = 'https://relay.plenara.dev/updates/latest.json';
const SHA = 'c'.repeat(64);
const DEB = { os: 'linux', arch: 'x86_64', kind: 'deb', name: 'quorbench_0.11.0_amd64.deb', url: 'https://updates.plenara.dev/quorbench_0.11.0_amd64.deb', size: 52428800, sha256: SHA };
const RPM = { ...DEB, kind: 'rpm', name: 'quorbench-0.11.0.x86_64.rpm', url: 'https://updates.plenara.dev/quorbench-0.11.0.x86_64.rpm' };
const PATH = '/home/u/.cache/dev.quorbench.ide/updates/quorbench_0.11.0_amd64.deb';
const ARGS = ['/usr/bin/apt-get', 'install', '-y', PATH];

let browser;
let server;
let harnessServer;
let harness;
let updateHost;
let manifestBody = '';

before(async () => {
  harness = await buildHarness('notifications', { title: 'notification bridge harness' });
  server = await startPageServer();
  harnessServer = await startPageServer({ root: harness.outDir });
  // The update host: serves whatever manifest the test set, as the vendor's would.
  updateHost = createServer((req, res) => {
    if (req.url === '/updates/latest.json') res.writeHead(200, { 'content-type': 'application/json' }).end(manifestBody);
    else res.writeHead(404).end();
  });
  await new Promise((ok) => updateHost.listen(0, '127.0.0.1', ok));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await harnessServer?.close();
  await new Promise((ok) => (updateHost ? updateHost.close(ok) : ok()));
  harness?.remove();
});

const manifest = (version, archives) => JSON.stringify({ version, pub_date: '2026-12-01T10:00:00Z', downloads: { archives } });

/** The product page as a guest, with the host answering the update commands from `answers`. */
async function openWorkspace({ answers, storage = {}, host = true } = {}) {
  const view = await openPage(browser, server.url, {
    storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1', ...storage },
    ...(host ? { host: { answers: { host_package_family: { resolve: { family: 'debian', distro: 'debian', appimage: false, arch: 'x86_64' } }, ...answers } } } : {}),
  });
  if (!host) {
    // Without a bridge the page fetches the manifest itself; its address is served from loopback.
    await view.context.route(MANIFEST_URL, async (route) => {
      const port = updateHost.address().port;
      const answer = await fetch(`http://127.0.0.1:${port}/updates/latest.json`);
      await route.fulfill({ status: answer.status, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: await answer.text() });
    });
    await view.page.reload();
  }
  return view;
}

const fetched = (version, archives) => ({ fetch_update_manifest: { resolve: { ok: true, code: 'ok', status: 200, body: manifest(version, archives), detail: null } } });

test('0.11.0 with deb and rpm: one button per kind; "Скрыть" stores 0.11.0, which stays hidden; 0.12.0 shows again', async () => {
  const first = await openWorkspace({ answers: fetched('0.11.0', [DEB, RPM]) });
  try {
    const banner = first.page.getByTestId('update-banner');
    await banner.waitFor();
    assert.equal(await banner.getAttribute('data-version'), '0.11.0');
    assert.equal(await banner.getAttribute('data-date'), '01.12.2026');
    assert.equal(await banner.getByRole('button', { name: 'Установить .deb (50,0 МиБ)' }).textContent(), 'Установить .deb');
    assert.equal(await banner.getByRole('button', { name: 'Установить .rpm (50,0 МиБ)' }).textContent(), 'Установить .rpm');
    const calls = await hostCalls(first.page);
    assert.deepEqual(calls.find((c) => c.cmd === 'fetch_update_manifest')?.args, { url: MANIFEST_URL });
    await banner.getByRole('button', { name: 'Скрыть' }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal(await first.page.evaluate(() => localStorage.getItem('quorbench.update-dismissed-version')), '0.11.0');
    assert.deepEqual(first.pageErrors, []);
  } finally {
    await first.close();
  }
  const same = await openWorkspace({ answers: fetched('0.11.0', [DEB, RPM]), storage: { 'quorbench.update-dismissed-version': '0.11.0' } });
  try {
    await same.page.waitForFunction(() => window.__quorFakeHost.calls.some((c) => c.cmd === 'fetch_update_manifest'));
    await same.page.waitForTimeout(300);
    assert.equal(await same.page.getByTestId('update-banner').count(), 0);
  } finally {
    await same.close();
  }
  const newer = await openWorkspace({ answers: fetched('0.12.0', [DEB]), storage: { 'quorbench.update-dismissed-version': '0.11.0' } });
  try {
    await newer.page.getByTestId('update-banner').waitFor();
    assert.equal(await newer.page.getByTestId('update-banner').getAttribute('data-version'), '0.12.0');
    assert.equal(await newer.page.evaluate(() => localStorage.getItem('quorbench.update-dismissed-version')), '');
  } finally {
    await newer.close();
  }
});

for (const [name, install, expected] of [
  ['an install answer with an extra argv element ends in argv-mismatch', { argv: [...ARGS, '--reinstall'], exitCode: 0, ok: true, code: 'ok' }, 'argv-mismatch'],
  ['exit code 1 reads as the pkexec status', { argv: ARGS, exitCode: 1, ok: true, code: 'ok' }, 'pkexec exited with status 1'],
]) {
  test(name, async () => {
    const view = await openWorkspace({
      answers: {
        ...fetched('0.11.0', [DEB]),
        fetch_update_package: { resolve: { ok: true, code: 'ok', path: PATH, size: 1, sha256: SHA, detail: null }, delayMs: 50 },
        plan_local_package_install: { resolve: { ok: true, code: 'ok', program: 'pkexec', args: ARGS, command: `pkexec /usr/bin/apt-get install -y '${PATH}'`, manager: 'apt-get', detail: null } },
        install_local_package: { resolve: { program: 'pkexec', stdoutTail: '', stderrTail: '', detail: null, ...install }, delayMs: 300 },
      },
    });
    try {
      const banner = view.page.getByTestId('update-banner');
      await banner.getByRole('button', { name: 'Скачать и установить' }).click();
      await view.page.getByTestId('update-banner-command').waitFor();
      await view.page.locator('[data-testid="update-banner"][data-step="failed"]').waitFor();
      assert.equal(await banner.getAttribute('role'), 'alert');
      assert.match(await banner.locator('.update-banner-install').textContent(), new RegExp(expected));
      assert.equal(await banner.getByRole('button', { name: 'Перезапустить' }).count(), 0);
      const steps = ['fetch_update_package', 'plan_local_package_install', 'install_local_package'];
      const cmds = (await hostCalls(view.page)).map((c) => c.cmd).filter((c) => steps.includes(c));
      assert.deepEqual(cmds, steps);
    } finally {
      await view.close();
    }
  });
}

test('without a bridge the manifest comes from the update host, and a deb install shows the manual command', async () => {
  manifestBody = manifest('0.11.0', [DEB]);
  const view = await openWorkspace({ host: false });
  try {
    const banner = view.page.getByTestId('update-banner');
    await banner.getByRole('button', { name: 'Скачать и установить' }).click();
    assert.equal(await view.page.getByTestId('update-banner-manual-command').textContent(), `sudo apt-get install -y '${DEB.name}'`);
    assert.equal(await banner.getByRole('link', { name: `Скачать ${DEB.name}` }).getAttribute('href'), DEB.url);
    assert.equal(await view.page.getByTestId('restart-notice').count(), 0);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('a newer installed version asks for a restart; "Позже" puts it off', async () => {
  const view = await openWorkspace({
    answers: { installed_update_state: { resolve: { running: '0.10.2', installed: '0.11.0', source: 'dpkg', needs_restart: true } }, relaunch_app: { rejectText: 'relaunch is impossible: gone' } },
  });
  try {
    const notice = view.page.getByTestId('restart-notice');
    await notice.waitFor();
    await notice.getByRole('button', { name: 'Перезапустить' }).click();
    assert.equal(await view.page.getByTestId('restart-notice-error').textContent(), 'relaunch is impossible: gone');
    await notice.getByRole('button', { name: 'Позже' }).click();
    await notice.waitFor({ state: 'detached' });
    assert.equal(await view.page.evaluate(() => localStorage.getItem('quorbench.restart-notice-dismissed-version')), '0.11.0');
  } finally {
    await view.close();
  }
});

test('seven approvals while the window is out of focus: five desktop notices, then the cap line', async () => {
  const view = await openPage(browser, harnessServer.url, {
    host: {
      answers: {
        notify_companion: { resolve: { delivered: true, permission: 'granted', reason: null } },
        companion_notification_permission: { resolve: { permission: 'prompt', granted: false } },
      },
    },
    init: () => {
      window.__focused = false;
      document.hasFocus = () => window.__focused;
    },
  });
  try {
    await view.page.getByTestId('ready').waitFor();
    await view.page.evaluate(() => {
      const approvals = Array.from({ length: 7 }, (_, i) => ({ approvalId: `a${i}`, callId: `c${i}`, command: `npm run step${i}`, origin: 'main', askedAt: i }));
      window.quorFeed({ activeRunId: 'run-1', pendingApprovals: approvals });
    });
    await view.page.getByText('Достигнут предел уведомлений (5): новые решения показываются только в приложении.').waitFor();
    const notices = (await hostCalls(view.page)).filter((c) => c.cmd === 'notify_companion');
    assert.deepEqual(
      notices.map((c) => c.args.payload),
      [0, 1, 2, 3, 4].map((i) => ({ title: 'Нужно решение', body: `npm run step${i}` })),
    );
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
