// The reminders dialog in a real browser against a stand-in daemon that serves the page: an interval of
// 4,5 minutes is refused before anything is sent, 5 minutes is created with the token, listed and cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readJsonBody, sendJson } from './lib/server.mjs';
import { bootstrapAnswer, DAEMON_ROUTES } from './lib/daemon.mjs';
import { openPage } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const TOKEN = randomBytes(16).toString('hex');
const shipped = shippedPageSuite({ handle: daemon });
const requests = [];
let schedules = [];

// Only the bootstrap and the schedules of one session; every other daemon call finds nothing.
async function daemon(req, res, url) {
  const path = url.pathname;
  if (req.method === 'POST' && path === '/daemon/bootstrap') {
    sendJson(res, 200, bootstrapAnswer(shipped.url, TOKEN));
    return true;
  }
  const match = /^\/sessions\/([^/]+)\/schedules(?:\/([^/]+))?$/.exec(path);
  if (!match) {
    if (!DAEMON_ROUTES.test(path)) return false;
    sendJson(res, 404, { error: 'not here', code: 'NOT_FOUND' });
    return true;
  }
  const body = await readJsonBody(req);
  requests.push({ method: req.method, session: decodeURIComponent(match[1]), id: match[2] ?? null, token: req.headers['x-quor-token'] ?? null, body });
  if (req.method === 'POST' && !match[2]) {
    const schedule = {
      schedule_id: `sch-${schedules.length + 1}`,
      prompt: body.prompt,
      due_at_millis: body.dueAtMillis,
      interval_millis: body.intervalMillis,
      created_at_millis: Date.now(),
      fired_count: 0,
      state: 'pending',
    };
    schedules.push(schedule);
    sendJson(res, 200, { schedule, schedules });
  } else if (req.method === 'DELETE' && match[2]) {
    schedules = schedules.filter((s) => s.schedule_id !== match[2]);
    sendJson(res, 200, { schedules });
  } else {
    sendJson(res, 200, { schedules });
  }
  return true;
}

function seeded() {
  const at = new Date().toISOString();
  return {
    'quorbench.entry-choice': 'guest',
    'quorbench.onboarding-complete': '1',
    'quor.workspaces': JSON.stringify([{ id: 'w1', name: 'Проект', domain: 'code', updated_at: at }]),
    'quor.sessions': JSON.stringify([
      { id: 's 1', workspace_id: 'w1', title: 'Сессия', title_source: 'manual', model: 'm', priority: 'normal', status: 'idle', created_at: at, updated_at: at, last_opened_at: at, ttl_label: '', message_count: 0 },
    ]),
    'quor.transcripts': JSON.stringify({ 's 1': { messages: [], trajectory: [], plan: [] } }),
    'quor.last-location': JSON.stringify({ workspaceId: 'w1', sessionId: 's 1' }),
  };
}

test('an interval of 4,5 minutes gets the five-minute message and sends nothing; 5 minutes is created, listed and cancelled', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: seeded() });
  const { page } = view;
  try {
    await page.locator('.app-frame').waitFor({ timeout: 20000 });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'extensions' } })));
    const settings = page.getByRole('dialog', { name: 'Настройки' });
    await settings.getByRole('heading', { name: 'Интеграции', level: 2 }).waitFor({ timeout: 15000 });
    await settings.getByRole('button', { name: 'Открыть напоминания' }).click();

    const dialog = page.getByRole('dialog', { name: 'Напоминания' });
    await dialog.getByText('Напоминаний нет').waitFor({ timeout: 15000 });
    assert.equal(await dialog.getByText('живая сессия').count(), 1);
    assert.deepEqual(requests.map((r) => [r.method, r.session]), [['GET', 's 1']]);

    await dialog.getByLabel('Текст напоминания').fill('Проверить ночную сборку');
    await dialog.getByLabel('Повторять каждые, минут (необязательно)').fill('4,5');
    await dialog.getByRole('button', { name: 'Создать' }).click();
    const refused = dialog.getByRole('alert');
    await refused.waitFor({ timeout: 5000 });
    assert.equal(await refused.innerText(), 'Напоминание не создано: Интервал повторения должен быть не меньше 5 минут. (код: interval-too-short)');
    assert.equal(requests.filter((r) => r.method === 'POST').length, 0);

    await dialog.getByLabel('Повторять каждые, минут (необязательно)').fill('5');
    const before = Date.now();
    await dialog.getByRole('button', { name: 'Создать' }).click();
    const row = dialog.getByRole('listitem');
    await row.waitFor({ timeout: 10000 });
    const created = requests.find((r) => r.method === 'POST');
    assert.equal(created.token, TOKEN);
    assert.equal(created.body.prompt, 'Проверить ночную сборку');
    assert.equal(created.body.intervalMillis, 300000);
    assert.ok(Math.abs(created.body.dueAtMillis - (before + 30 * 60000)) < 10000, String(created.body.dueAtMillis - before));
    assert.match(await row.innerText(), /Проверить ночную сборку[\s\S]*ожидает срока[\s\S]*каждые 5 минут/);
    assert.equal(await dialog.getByRole('alert').count(), 0);
    assert.equal(await dialog.getByLabel('Текст напоминания').inputValue(), '');

    await row.getByRole('button', { name: 'Отменить' }).click();
    await dialog.getByText('Напоминаний нет').waitFor({ timeout: 10000 });
    const cancelled = requests.find((r) => r.method === 'DELETE');
    assert.deepEqual([cancelled.session, cancelled.id, cancelled.token], ['s 1', 'sch-1', TOKEN]);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
