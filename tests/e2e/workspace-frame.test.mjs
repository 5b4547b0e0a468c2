import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, openPalette } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

// The workspace frame from outside: docking, the stored layout, the palette, the drawers and the keys.
const SHOTS = join(fileURLToPath(new URL('.', import.meta.url)), 'screenshots');
const ENTERED = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' };
const PROJECT = JSON.stringify([{ id: 'ws-e2e', name: 'ArcEngine', domain: 'code', path: '/home/u/arc-engine', updated_at: '2024-01-01T00:00:00.000Z' }]);

const shipped = shippedPageSuite();

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
});

async function openWorkspace(viewport, storage = ENTERED) {
  const view = await openPage(shipped.browser, shipped.url, { viewport, storage });
  await view.page.waitForSelector('.app-frame');
  await view.page.waitForSelector('#quor-splash', { state: 'detached', timeout: 5000 });
  return view;
}

async function assertClean(view) {
  assert.deepEqual(await view.violations(), []);
  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
}

const frameClasses = (page) => page.evaluate(() => [...document.querySelector('.app-frame').classList]);
const frameInert = (page) => page.evaluate(() => document.querySelector('.app-frame').hasAttribute('inert'));

test('at 1300 px the inspector opens as a drawer, docks once the sidebar folds, and the layout survives a reload', async () => {
  const view = await openWorkspace({ width: 1300, height: 800 });
  const { page } = view;
  try {
    await page.getByRole('button', { name: 'Показать инспектор' }).click();
    const drawer = page.getByRole('dialog', { name: 'Инспектор' });
    await drawer.waitFor();
    assert.equal((await frameClasses(page)).includes('details-open'), false);

    // The toggle-sidebar shortcut still works from inside the drawer: the rail folds to 66 px and the
    // inspector finds its 720 px and docks.
    await page.keyboard.press('Control+KeyB');
    await drawer.waitFor({ state: 'detached' });
    const docked = page.getByRole('complementary', { name: 'Инспектор' });
    await docked.waitFor();
    assert.ok((await frameClasses(page)).includes('details-open'));
    await page.waitForFunction(() => document.querySelector('aside.frame-sidebar')?.getBoundingClientRect().width === 66);

    // Widen the docked inspector by dragging its handle 40 px to the left (it keeps its room to stay docked).
    const handle = page.getByRole('separator', { name: 'Ширина инспектора' });
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 20, box.y + 200, { steps: 3 });
    await page.mouse.move(box.x + box.width / 2 - 40, box.y + 200, { steps: 3 });
    await page.mouse.up();
    assert.equal(await handle.getAttribute('aria-valuenow'), '470');
    await page.waitForTimeout(300); // the layout is stored 200 ms after the last change
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('quor.layout.v3'))), {
      sidebarWidth: 240,
      sidebarCollapsed: true,
      detailsWidth: 470,
    });

    await page.reload();
    await page.waitForSelector('.app-frame');
    await page.getByRole('button', { name: 'Развернуть боковую панель' }).waitFor();
    await page.getByRole('button', { name: 'Показать инспектор' }).click();
    await docked.waitFor();
    assert.equal(await docked.evaluate((el) => el.getBoundingClientRect().width), 470);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('Ctrl+K, "тур", Enter opens the tour', async () => {
  const view = await openWorkspace({ width: 1440, height: 900 });
  const { page } = view;
  try {
    const palette = await openPalette(page);
    await page.keyboard.type('тур');
    assert.deepEqual(await page.locator('[role="option"] .command-palette__row-label').allTextContents(), ['Обучение']);
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await page.waitForSelector('[role="dialog"][aria-modal="true"]:not(.command-palette)');
    // The tour covers the workspace, which the gate silences.
    assert.equal(await page.evaluate(() => document.querySelector('.workspace-gate').hasAttribute('inert')), true);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('Ctrl+K works with a Russian keyboard layout', async () => {
  const view = await openWorkspace({ width: 1440, height: 900 });
  const { page } = view;
  try {
    const cdp = await view.context.newCDPSession(page);
    // What the browser reports for Ctrl and the physical K key under a Russian layout.
    const key = { modifiers: 2, key: 'л', code: 'KeyK', windowsVirtualKeyCode: 75, nativeVirtualKeyCode: 75 };
    await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...key });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
    await page.getByRole('dialog', { name: 'Команды' }).waitFor();
    assert.equal(await frameInert(page), true);
    // Ctrl+Shift+K is not the palette shortcut, and it must not close it either.
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Команды' }).waitFor({ state: 'detached' });
    await page.keyboard.press('Control+Shift+KeyK');
    await page.waitForTimeout(200);
    assert.equal(await page.getByRole('dialog', { name: 'Команды' }).count(), 0);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('with two drawers open, Escape closes only the top one', async () => {
  const view = await openWorkspace({ width: 1300, height: 800 });
  const { page } = view;
  try {
    await page.getByRole('button', { name: 'Показать инспектор' }).click();
    const inspector = page.getByRole('dialog', { name: 'Инспектор' });
    await inspector.waitFor();
    // The palette opens above the drawer and puts the settings sheet on top of it.
    await openPalette(page);
    await page.keyboard.type('настройки');
    await page.keyboard.press('Enter');
    const settings = page.getByRole('dialog', { name: 'Настройки' });
    await settings.waitFor();
    await page.waitForTimeout(300);

    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    assert.equal(await inspector.isVisible(), true);
    assert.equal(await frameInert(page), true);

    await page.keyboard.press('Escape');
    await inspector.waitFor({ state: 'detached' });
    assert.equal(await frameInert(page), false);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Показать инспектор');
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('the frame at 1440×900 and 1200×640 (pictures for a person)', async () => {
  const storage = { ...ENTERED, 'quor.workspaces': PROJECT };
  for (const [width, height] of [
    [1440, 900],
    [1200, 640],
  ]) {
    const view = await openWorkspace({ width, height }, storage);
    const { page } = view;
    try {
      await page.evaluate(() => document.fonts.ready);
      await page.getByRole('heading', { name: /^Что делаем/ }).waitFor();
      await page.screenshot({ path: join(SHOTS, `workspace-${width}x${height}.png`) });
      await page.getByRole('button', { name: 'Показать инспектор' }).click();
      await page.getByText('Субагенты в этой задаче не запускались.').waitFor();
      await page.waitForTimeout(350);
      // Docked at 1440 (740 px left), a drawer at 1200.
      const docked = await page.getByRole('complementary', { name: 'Инспектор' }).count();
      assert.equal(docked, width === 1440 ? 1 : 0);
      await page.screenshot({ path: join(SHOTS, `workspace-inspector-${width}x${height}.png`) });
      await page.keyboard.press('Escape');
      await openPalette(page);
      await page.waitForTimeout(250);
      await page.screenshot({ path: join(SHOTS, `palette-${width}x${height}.png`) });
      await assertClean(view);
    } finally {
      await view.close();
    }
  }
});

test('bento: 10 px padding and gaps and rounded regions from 768 px; below it the plain grid', async () => {
  const storage = { ...ENTERED, 'quor.workspaces': PROJECT, 'quor.settings': JSON.stringify({ frame_style: 'bento' }) };
  const view = await openWorkspace({ width: 1440, height: 900 }, storage);
  const { page } = view;
  const look = () =>
    page.evaluate(() => {
      const frame = getComputedStyle(document.querySelector('.app-frame'));
      const side = getComputedStyle(document.querySelector('.frame-sidebar'));
      const work = getComputedStyle(document.querySelector('.work-panel'));
      const radius = getComputedStyle(document.documentElement).getPropertyValue('--r-xl').trim();
      return {
        attr: document.documentElement.getAttribute('data-frame'),
        padding: frame.paddingTop,
        gap: frame.columnGap,
        radius,
        sideRadius: side.borderTopLeftRadius,
        workRadius: work.borderTopLeftRadius,
        workBorder: work.borderTopWidth,
        workOverflow: work.overflow,
        sideOverflow: side.overflow,
      };
    });
  try {
    const wide = await look();
    assert.equal(wide.attr, 'bento');
    assert.equal(wide.padding, '10px');
    assert.equal(wide.gap, '10px');
    assert.notEqual(wide.radius, '');
    assert.equal(wide.sideRadius, wide.radius);
    assert.equal(wide.workRadius, wide.radius);
    assert.equal(wide.workBorder, '1px');
    assert.equal(wide.workOverflow, 'hidden');
    assert.equal(wide.sideOverflow, 'visible');

    await page.setViewportSize({ width: 700, height: 900 });
    const narrow = await page.evaluate(() => {
      const frame = getComputedStyle(document.querySelector('.app-frame'));
      const work = getComputedStyle(document.querySelector('.work-panel'));
      return { padding: frame.paddingTop, gap: frame.columnGap, workRadius: work.borderTopLeftRadius };
    });
    assert.deepEqual(narrow, { padding: '0px', gap: 'normal', workRadius: '0px' });
    await assertClean(view);
  } finally {
    await view.close();
  }
});
