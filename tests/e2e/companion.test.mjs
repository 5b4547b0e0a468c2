// The phone pairing from outside: a desktop page and a phone page, both headless, through a loopback relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startPageServer } from './lib/server.mjs';
import { openPage } from './lib/page.mjs';
import { startRelay } from './lib/relay.mjs';

const ENTERED = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' };
/** The phone's root asks for the account first; a stored access token passes it. */
const PHONE = { 'quor.token': 'phone-access-token' };

let browser;
let server;
let relay;

before(async () => {
  server = await startPageServer({ root: process.env.QUOR_E2E_DIST || undefined });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openDesktop() {
  const view = await openPage(browser, server.url, { storage: { ...ENTERED, 'quor.companion.relayOrigin': relay.origin } });
  await view.page.waitForSelector('.app-frame');
  return view;
}

async function openDevices(page) {
  await page.keyboard.press('Control+KeyK');
  await page.getByRole('dialog', { name: 'Команды' }).waitFor();
  await page.keyboard.type('Устройства');
  await page.keyboard.press('Enter');
  await page.locator('[data-panel="companion"]').waitFor();
}

test('the phone and the desktop show one code; "Принять" connects the phone', async () => {
  relay = await startRelay();
  const desktop = await openDesktop();
  const phone = await openPage(browser, server.url, { path: '/?companion=1', storage: PHONE });
  try {
    await openDevices(desktop.page);
    await desktop.page.getByRole('button', { name: '+ Телефон' }).click();
    const link = await desktop.page.getByTestId('companion-link').textContent();
    const waitingCode = await desktop.page.getByTestId('companion-code').textContent();
    assert.match(waitingCode, /^\d{3} \d{3}$/);

    await phone.page.getByLabel('Ссылка из QR').fill(link);
    await phone.page.getByRole('button', { name: 'Подключить', exact: true }).click();
    await desktop.page.getByRole('button', { name: 'Принять' }).waitFor({ timeout: 10000 });
    assert.equal(await phone.page.getByTestId('mobile-code').textContent(), waitingCode);
    assert.equal(await desktop.page.getByTestId('companion-code').textContent(), waitingCode);

    await desktop.page.getByRole('button', { name: 'Принять' }).click();
    await phone.page.getByTestId('mobile-connected').waitFor({ timeout: 10000 });
    await desktop.page.getByTestId('companion-status').waitFor();
    await phone.page.getByTestId('mobile-status').waitFor({ timeout: 10000 });
    assert.ok(relay.latest().snapshot.sequence >= 1);
  } finally {
    await desktop.context.close();
    await phone.context.close();
    await relay.close();
  }
});

test('a reload restores the pairing without a new QR and the snapshots keep rising', async () => {
  relay = await startRelay();
  const desktop = await openDesktop();
  const phone = await openPage(browser, server.url, { path: '/?companion=1', storage: PHONE });
  try {
    await openDevices(desktop.page);
    await desktop.page.getByRole('button', { name: '+ Телефон' }).click();
    const link = await desktop.page.getByTestId('companion-link').textContent();
    await phone.page.getByLabel('Ссылка из QR').fill(link);
    await phone.page.getByRole('button', { name: 'Подключить', exact: true }).click();
    await desktop.page.getByRole('button', { name: 'Принять' }).click({ timeout: 10000 });
    await desktop.page.getByTestId('companion-status').waitFor({ timeout: 10000 });
    // The status line may show before the first snapshot has reached the relay.
    const published = Date.now() + 10000;
    while (!relay.latest()?.snapshot && Date.now() < published) await new Promise((r) => setTimeout(r, 100));
    const before = relay.latest().snapshot.sequence;
    const creates = relay.calls('create').length;

    await desktop.page.reload();
    await desktop.page.waitForSelector('.app-frame');
    await openDevices(desktop.page);
    await desktop.page.getByTestId('companion-status').waitFor({ timeout: 10000 });
    await phone.page.getByTestId('mobile-connected').waitFor();
    const deadline = Date.now() + 10000;
    while (relay.latest().snapshot.sequence <= before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok(relay.latest().snapshot.sequence > before, 'the restored desktop publishes with a later sequence');
    assert.equal(relay.calls('create').length, creates);
  } finally {
    await desktop.context.close();
    await phone.context.close();
    await relay.close();
  }
});

test('a relay on protocol 1 gets no pairing request and the protocol message shows', async () => {
  relay = await startRelay({ protocol: 1 });
  const desktop = await openDesktop();
  try {
    await openDevices(desktop.page);
    await desktop.page.getByRole('button', { name: '+ Телефон' }).click();
    await desktop.page.getByText('Релей работает по протоколу 1.', { exact: false }).waitFor();
    assert.equal(relay.calls('create').length, 0);
  } finally {
    await desktop.context.close();
    await relay.close();
  }
});

test('an expired pairing says so, and after a reload the panel is idle', async () => {
  relay = await startRelay();
  const desktop = await openDesktop();
  try {
    await openDevices(desktop.page);
    await desktop.page.getByRole('button', { name: '+ Телефон' }).click();
    await desktop.page.getByTestId('companion-link').waitFor();
    relay.state.faults.push({ action: 'desktop-poll', status: 410, code: 'pairing_expired' });
    await desktop.page.getByText('Пара истекла — нужен новый QR', { exact: true }).waitFor({ timeout: 10000 });
    await desktop.page.reload();
    await desktop.page.waitForSelector('.app-frame');
    await openDevices(desktop.page);
    await desktop.page.getByText('Телефон не подключён', { exact: true }).waitFor();
  } finally {
    await desktop.context.close();
    await relay.close();
  }
});
