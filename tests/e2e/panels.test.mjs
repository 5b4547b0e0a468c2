// The first-run tour walked with the keyboard alone, and a problem report sent from the render-error screen
// to a fake daemon and a fake vendor report service, both small servers on loopback.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const SHOTS = join(fileURLToPath(new URL('.', import.meta.url)), 'screenshots');
const MARKET_HOST = 'https://market.plenara.dev';
const DAEMON_TOKEN = '5f0c2a9d8e7b6a5f4c3d2e1f0a9b8c7d';
const HOME = '/home/alice';

const shipped = shippedPageSuite();

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
});

/** A loopback JSON server that records every request and answers with `reply(request)`. */
async function startRecorder(reply) {
  const requests = [];
  const srv = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const cors = {
        'Access-Control-Allow-Origin': req.headers.origin ?? '*',
        'Access-Control-Allow-Methods': 'POST, OPTIONS',
        'Access-Control-Allow-Headers': 'content-type, accept, x-quor-token',
      };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors).end();
        return;
      }
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const { status, json } = reply(req);
      res.writeHead(status, { 'Content-Type': 'application/json', ...cors }).end(JSON.stringify(json));
    });
  });
  await new Promise((ok) => srv.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    requests,
    close: () => new Promise((ok) => srv.close(() => ok())),
  };
}

async function activeText(page) {
  return page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
}

test('the six onboarding steps can be walked with the keyboard alone', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: { 'quorbench.entry-choice': 'guest' } });
  const { page } = view;
  try {
    const tour = page.getByRole('dialog', { name: 'QuorBench — рабочий кабинет для агентов' });
    await tour.waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent?.includes('Далее'));
    await page.waitForTimeout(700); // the scene's entrance
    await page.screenshot({ path: join(SHOTS, 'onboarding-1440x900.png') });

    const titles = [];
    for (let step = 1; step <= 6; step += 1) {
      titles.push(await page.locator('.quor-tour__title').textContent());
      assert.equal(await page.getByRole('progressbar', { name: `Шаг ${step} из 6` }).count(), 1);
      if (step < 6) await page.keyboard.press('Enter');
    }
    assert.deepEqual(titles, [
      'QuorBench — рабочий кабинет для агентов',
      'Подключите модель или провайдера',
      'Выберите папку проекта',
      'Отправьте первую задачу',
      'Подтвердите команду агента',
      'Подключите телефон',
    ]);
    // The arrows move too, and Tab never leaves the card.
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.locator('.quor-tour__title').textContent(), 'Подтвердите команду агента');
    await page.keyboard.press('ArrowRight');
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.quor-tour__card')), true);
    }
    await page.getByRole('button', { name: 'В рабочее пространство' }).focus();
    assert.match(await activeText(page), /^Начать/);
    await page.keyboard.press('Enter');
    await tour.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('quorbench.onboarding-complete')), '1');
    assert.deepEqual(view.pageErrors, []);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('Escape skips the tour and stores that it was seen', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: { 'quorbench.entry-choice': 'guest' }, reducedMotion: 'reduce' });
  const { page } = view;
  try {
    const tour = page.getByRole('dialog', { name: 'QuorBench — рабочий кабинет для агентов' });
    await tour.waitFor();
    await page.keyboard.press('Escape');
    await tour.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('quorbench.onboarding-complete')), '1');
  } finally {
    await view.close();
  }
});

test('a render error → "Сообщить" sends to the daemon and the vendor host, with no token or home path in either body', async () => {
  const daemon = await startRecorder(() => ({ status: 200, json: { report: { id: 'local-7' } } }));
  const vendor = await startRecorder(() => ({ status: 201, json: { id: 'rep-42', status: 'received', created_at: '2026-01-01T00:00:00Z' } }));
  const view = await openPage(shipped.browser, shipped.url, {
    storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' },
    host: { answers: { daemon_bootstrap: { resolve: { url: daemon.url, token: DAEMON_TOKEN, source: 'sidecar', detail: null } } } },
    // The first time the page writes its accent attribute after loading, the write fails: a render-time error
    // whose message carries a key and a home path.
    init: () => {
      const original = Element.prototype.setAttribute;
      let failed = false;
      Element.prototype.setAttribute = function patched(name, value) {
        if (!failed && this === document.documentElement && name === 'data-accent' && document.readyState !== 'loading') {
          failed = true;
          throw new Error('accent write failed: api_key=sk-live-0123456789abcdef in /home/alice/.config/quorbench/settings.json');
        }
        return original.call(this, name, value);
      };
    },
  });
  const { page } = view;
  await page.route(`${MARKET_HOST}/**`, async (route) => {
    const request = route.request();
    const answer = await fetch(vendor.url + new URL(request.url()).pathname, {
      method: request.method(),
      headers: { 'content-type': request.headers()['content-type'] ?? 'application/json' },
      body: request.postData() ?? undefined,
    });
    await route.fulfill({ status: answer.status, headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' }, body: await answer.text() });
  });
  try {
    const screenEl = page.getByRole('alert').filter({ hasText: 'Что-то сломалось' });
    await screenEl.waitFor();
    // A logged page error with a bearer token and a home path joins the diagnostics.
    await page.evaluate(() =>
      window.dispatchEvent(
        new ErrorEvent('error', { message: 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc failed for ~/work/secret', filename: 'file:///home/alice/app.js', lineno: 3 }),
      ),
    );
    await page.getByRole('button', { name: 'Сообщить о проблеме' }).click();
    const dialog = page.getByRole('dialog', { name: 'Сообщить о проблеме' });
    await dialog.waitFor();
    assert.match(await page.getByRole('textbox', { name: 'Заголовок' }).inputValue(), /^Сбой: accent write failed: api_key=\[секрет скрыт\]/);
    await page.getByRole('textbox', { name: 'Описание' }).press('Control+End');
    await page.keyboard.type('Открыл приложение.');
    await dialog.locator('summary').click();
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(SHOTS, 'report-dialog-1440x900.png') });
    await page.getByRole('button', { name: 'Отправить' }).click();
    await dialog.getByText('Отправлено').waitFor();
    assert.equal(await dialog.getByText('Отчёт отправлен на сервер QuorBench. Локальная копия: local-7.').count(), 1);

    // Besides the report the daemon only sees the page's run-mode probe.
    const sent = daemon.requests.filter((r) => !(r.method === 'GET' && r.url.split('?')[0] === '/runs'));
    assert.equal(sent.length, 1);
    assert.equal(vendor.requests.length, 1);
    const local = sent[0];
    const remote = vendor.requests[0];
    assert.equal(local.url, '/reports');
    assert.equal(local.headers['x-quor-token'], DAEMON_TOKEN);
    assert.equal(remote.url, '/v1/reports');
    assert.equal(remote.headers['x-quor-token'], undefined);
    const localBody = JSON.parse(local.body);
    const remoteBody = JSON.parse(remote.body);
    assert.match(localBody.description, /--- Диагностика ---/);
    assert.match(remoteBody.diagnostics, /Источник: render/);
    assert.match(remoteBody.client_id, /^quor-/);
    for (const body of [local.body, remote.body]) {
      assert.equal(body.includes(DAEMON_TOKEN), false, 'no daemon token');
      assert.equal(body.includes('sk-live'), false, 'no key');
      assert.equal(body.includes('eyJhbGci'), false, 'no bearer token');
      assert.equal(body.includes(HOME), false, 'no home path');
      assert.equal(body.includes('~/work'), false, 'no home path');
    }
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
    await daemon.close();
    await vendor.close();
  }
});
