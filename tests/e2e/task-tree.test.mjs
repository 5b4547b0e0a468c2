import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

// The sidebar's task list, the header and the inspector in the shipped page, with a project and tasks
// seeded into local storage.
const SHOTS = join(fileURLToPath(new URL('.', import.meta.url)), 'screenshots');
const HOUR = 3600_000;

function seeded() {
  const now = Date.now();
  const at = (ms) => new Date(now - ms).toISOString();
  const midnight = new Date(now).setHours(0, 0, 0, 0);
  const session = (id, title, ago, extra = {}) => ({
    id,
    workspace_id: 'ws-e2e',
    title,
    title_source: 'manual',
    model: 'plenara-fast',
    priority: 'normal',
    status: 'idle',
    created_at: at(ago),
    updated_at: at(ago),
    last_opened_at: at(ago),
    ttl_label: '',
    message_count: 2,
    ...extra,
  });
  return {
    'quorbench.entry-choice': 'guest',
    'quorbench.onboarding-complete': '1',
    'quor.workspaces': JSON.stringify([
      { id: 'ws-e2e', name: 'ArcEngine', domain: 'code', path: '/home/u/arc-engine', updated_at: at(0) },
    ]),
    'quor.sessions': JSON.stringify([
      session('s-1', 'Починить сборку под Debian', 5 * 60_000),
      session('s-2', 'Разобрать отчёт профайлера', 2 * HOUR),
      session('s-3', 'Обновить зависимости React', now - midnight + HOUR), // yesterday, 23:00
      session('s-4', 'Черновик заметок к релизу', 20 * 24 * HOUR),
      session('s-5', 'Старый эксперимент с кешем', 40 * 24 * HOUR, { archived_at: at(HOUR) }),
    ]),
    'quor.last-location': JSON.stringify({ workspaceId: 'ws-e2e', sessionId: 's-1' }),
  };
}

const shipped = shippedPageSuite();

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
});

async function openWorkspace(viewport) {
  const view = await openPage(shipped.browser, shipped.url, { viewport, storage: seeded() });
  await view.page.waitForSelector('.app-frame');
  await view.page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
  await view.page.getByRole('list', { name: 'Проекты и задачи' }).waitFor();
  return view;
}

const rowIds = (page) => page.$$eval('.task-session-row', (rows) => rows.map((r) => r.getAttribute('data-session-id')));

test('a task delete button disarms after 5 s without deleting, and a second click within 5 s deletes', async () => {
  const view = await openWorkspace({ width: 1440, height: 900 });
  const { page } = view;
  try {
    assert.deepEqual(await rowIds(page), ['s-1', 's-2', 's-3', 's-4']);
    const row = page.locator('.task-session-row[data-session-id="s-2"]');
    await row.hover();
    await row.getByRole('button', { name: 'Удалить задачу: Разобрать отчёт профайлера' }).click();
    const armed = row.getByRole('button', { name: 'Подтвердить удаление задачи: Разобрать отчёт профайлера' });
    await armed.waitFor();
    assert.equal(await armed.textContent(), 'Удалить?');

    // Left alone, the confirmation ends by itself and nothing is deleted.
    await page.waitForTimeout(5300);
    await row.getByRole('button', { name: 'Удалить задачу: Разобрать отчёт профайлера' }).waitFor();
    assert.equal(await armed.count(), 0);
    assert.deepEqual(await rowIds(page), ['s-1', 's-2', 's-3', 's-4']);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('quor.sessions')));
    assert.ok(stored.some((s) => s.id === 's-2'));

    // Two clicks within the 5 s delete it.
    await row.hover();
    await row.getByRole('button', { name: 'Удалить задачу: Разобрать отчёт профайлера' }).click();
    await page.waitForTimeout(1500);
    await armed.click();
    await page.waitForFunction(() => !document.querySelector('.task-session-row[data-session-id="s-2"]'));
    assert.deepEqual(await rowIds(page), ['s-1', 's-3', 's-4']);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});

for (const viewport of [
  { width: 1440, height: 900 },
  { width: 1200, height: 640 },
]) {
  test(`the workspace with a project, tasks and the inspector open looks finished at ${viewport.width}x${viewport.height}`, async () => {
    const view = await openWorkspace(viewport);
    const { page } = view;
    try {
      // Groups by age, the archive, the crumbs and the idle status pill.
      for (const title of ['Сегодня', 'Вчера', 'Раньше']) await page.getByRole('group', { name: title }).waitFor();
      await page.getByRole('button', { name: 'Открыть архив (1)' }).click();
      await page.locator('.task-session-row[data-session-id="s-5"][data-archived="true"]').waitFor();
      const crumbs = page.getByRole('navigation', { name: 'Навигация по задаче' });
      assert.match(await crumbs.innerText(), /arc-engine\s*›\s*Починить сборку под Debian/);
      assert.equal(await page.locator('.header-status').getAttribute('data-state'), 'idle');

      await page.getByRole('button', { name: 'Показать инспектор' }).click();
      const tabs = page.getByRole('tablist', { name: 'Инспектор' });
      await tabs.waitFor();
      await tabs.getByRole('tab', { name: 'Контекст' }).click();
      await page.getByRole('tab', { name: /Треды/ }).click();
      await page.getByText('Задачи этого проекта').waitFor();
      await page.getByText('Текущая задача').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(SHOTS, `task-tree-inspector-${viewport.width}x${viewport.height}.png`) });

      // Without a daemon (the page's server answers /jobs with the page) the jobs say the list was not read
      // instead of showing an empty list.
      await page.getByRole('tab', { name: /Фоновые/ }).click();
      await page.locator('.jobs-panel__failure').getByText('Ответ не по контракту заданий').waitFor();
      assert.equal(await page.getByText('Фоновых заданий нет').count(), 0);
      assert.equal(await page.locator('.jobs-panel__failure').evaluate((el) => getComputedStyle(el).display), 'flex');

      // Nothing in the sidebar or the header spills out of its box.
      const overflow = await page.evaluate(() =>
        [...document.querySelectorAll('.task-session-row, .frame-header')]
          .filter((el) => el.scrollWidth > el.clientWidth + 1)
          .map((el) => el.className),
      );
      assert.deepEqual(overflow, []);
      assert.deepEqual(view.pageErrors, []);
      assert.deepEqual(view.consoleErrors, []);
    } finally {
      await view.close();
    }
  });
}
