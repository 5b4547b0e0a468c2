// The phone pairing from outside: a desktop page and a phone page, both headless, through a loopback relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openPalette } from './lib/page.mjs';
import { startRelay } from './lib/relay.mjs';
import { startFakeDaemon } from './lib/daemon.mjs';
import { guestWithProvider, startFakeProvider } from './lib/provider.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const ENTERED = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' };
/** The phone's root asks for the account first; a stored access token passes it. */
const PHONE = { 'quor.token': 'phone-access-token' };

const shipped = shippedPageSuite();
let relay;

async function openDesktop() {
  const view = await openPage(shipped.browser, shipped.url, { storage: { ...ENTERED, 'quor.companion.relayOrigin': relay.origin } });
  await view.page.waitForSelector('.app-frame');
  return view;
}

/** The phone's page, past its account check. */
const openPhone = () => openPage(shipped.browser, shipped.url, { path: '/?companion=1', storage: PHONE });

/** The pairing panel's buttons that are not the design's buttons (the browser's grey default ones). */
const plainButtons = (page) => page.locator('[data-panel="companion"] button:not(.quor-btn)').allInnerTexts();

async function openDevices(page) {
  await openPalette(page);
  await page.keyboard.type('Устройства');
  await page.keyboard.press('Enter');
  await page.locator('[data-panel="companion"]').waitFor();
}

test('the phone and the desktop show one code; "Принять" connects the phone', async () => {
  relay = await startRelay();
  const desktop = await openDesktop();
  const phone = await openPhone();
  try {
    await openDevices(desktop.page);
    assert.deepEqual(await plainButtons(desktop.page), []);
    await desktop.page.getByRole('button', { name: '+ Телефон' }).click();
    const link = await desktop.page.getByTestId('companion-link').textContent();
    assert.deepEqual(await plainButtons(desktop.page), []);
    const waitingCode = await desktop.page.getByTestId('companion-code').textContent();
    assert.match(waitingCode, /^\d{3} \d{3}$/);

    await phone.page.getByLabel('Ссылка из QR').fill(link);
    await phone.page.getByRole('button', { name: 'Подключить', exact: true }).click();
    await desktop.page.getByRole('button', { name: 'Принять' }).waitFor({ timeout: 10000 });
    assert.equal(await phone.page.getByTestId('mobile-code').textContent(), waitingCode);
    assert.equal(await desktop.page.getByTestId('companion-code').textContent(), waitingCode);
    assert.deepEqual(await plainButtons(desktop.page), []);

    await desktop.page.getByRole('button', { name: 'Принять' }).click();
    await phone.page.getByTestId('mobile-connected').waitFor({ timeout: 10000 });
    await desktop.page.getByTestId('companion-status').waitFor();
    assert.deepEqual(await plainButtons(desktop.page), []);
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
  const phone = await openPhone();
  try {
    await pairPhone(desktop, phone);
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

// The phone's end through the same relay ---------------------------------------------------------------

/** Pairs a phone page with the desktop page through the relay; the phone ends connected. */
async function pairPhone(desktop, phone) {
  await openDevices(desktop.page);
  await desktop.page.getByRole('button', { name: '+ Телефон' }).click();
  const link = await desktop.page.getByTestId('companion-link').textContent();
  await phone.page.getByLabel('Ссылка из QR').fill(link);
  await phone.page.getByRole('button', { name: 'Подключить', exact: true }).click();
  await desktop.page.getByRole('button', { name: 'Принять' }).click({ timeout: 10000 });
  await phone.page.getByTestId('mobile-connected').waitFor({ timeout: 10000 });
  await phone.page.getByText('Подключено к Harness', { exact: true }).waitFor({ timeout: 10000 });
}

const waitFor = async (check, timeout = 15000) => {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 100));
  }
};

/** A model provider on loopback: the first turn asks for a shell call, the next one answers in text. */
const startToolProvider = () =>
  startFakeProvider({
    reply: (chat) =>
      chat.messages.some((m) => m.role === 'tool')
        ? { text: 'Рабочее дерево чистое.' }
        : { calls: [{ id: 'call-git', name: 'shell', arguments: '{"command":"git status"}' }] },
  });

function projectStorage(providerUrl) {
  return {
    ...guestWithProvider(providerUrl, {
      path: '/home/u/proj',
      session: 'Проверка',
      settings: { max_output_tokens: 0, access_mode: 'workspace_write' },
    }),
    'quor.companion.relayOrigin': relay.origin,
    'quor.transcripts': JSON.stringify({}),
  };
}

test('the phone starts a run and approves its shell call: the daemon gets the approval once, also when the relay delivers the commands twice', async () => {
  relay = await startRelay();
  const provider = await startToolProvider();
  // The daemon holds the command for the owner's decision and runs it once approved.
  const daemon = await startFakeDaemon({
    tools: {
      'POST /tools/shell': { body: { needsApproval: true, approvalId: 'ap-git', command: 'git status' } },
      'POST /tools/approvals/ap-git': { body: { content: 'nothing to commit, working tree clean', exitCode: 0 } },
    },
  });
  const desktop = await openPage(shipped.browser, daemon.url, { storage: projectStorage(provider.url) });
  const phone = await openPhone();
  try {
    await desktop.page.waitForSelector('.app-frame');
    await pairPhone(desktop, phone);
    await phone.page.getByPlaceholder('Короткое сообщение агенту').fill('Проверь статус git');
    await phone.page.getByRole('button', { name: 'Отправить' }).click();
    await phone.page.getByText('Сообщение передано агенту.').waitFor({ timeout: 15000 });

    const card = phone.page.locator('.cm-decision[data-decision="call-git"]');
    await card.waitFor({ timeout: 15000 });
    await card.getByRole('button', { name: 'Разрешить' }).click();
    await waitFor(() => daemon.requests.some((r) => r.path === '/tools/approvals/ap-git'));
    await phone.page.getByText('Разрешение принято компьютером.').first().waitFor({ timeout: 15000 });
    await desktop.page.getByText('Рабочее дерево чистое.').first().waitFor({ timeout: 15000 });

    // Every command handed out again: the desktop acknowledges them and runs nothing twice.
    const polls = relay.calls('desktop-poll').length;
    relay.state.redeliver = true;
    await waitFor(() => relay.calls('desktop-poll').length >= polls + 3);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(daemon.requests.filter((r) => r.path === '/tools/approvals/ap-git').length, 1);
    // The chat that opens the turn ends with the prompt, or with the prompt and then the run's time note.
    const opensTurn = (c) => {
      const [before, last] = c.messages.slice(-2).map((m) => m.content);
      return last === 'Проверь статус git' || (before === 'Проверь статус git' && /^Сейчас /.test(last ?? ''));
    };
    assert.equal(provider.chats.filter(opensTurn).length, 1);
    assert.equal(await desktop.page.getByText('Проверь статус git', { exact: true }).count(), 1);
    assert.deepEqual(phone.pageErrors, []);
  } finally {
    await desktop.context.close();
    await phone.context.close();
    await relay.close();
    await provider.close();
    await daemon.close();
  }
});

test('a link whose key has 42 characters is refused before any claim', async () => {
  relay = await startRelay();
  const phone = await openPhone();
  try {
    const link = `${relay.origin}/companion#pair=${'A'.repeat(22)}&secret=${'B'.repeat(43)}&key=${'C'.repeat(42)}`;
    await phone.page.getByLabel('Ссылка из QR').fill(link);
    await phone.page.getByRole('button', { name: 'Подключить', exact: true }).click();
    await phone.page.getByText('Ключ шифрования в ссылке повреждён: нужно 43 символа.').waitFor();
    assert.equal(relay.calls('claim').length, 0);
  } finally {
    await phone.context.close();
    await relay.close();
  }
});

test('a desktop last seen more than 12 s ago makes the phone stale and its buttons disabled', async () => {
  relay = await startRelay();
  const desktop = await openDesktop();
  const phone = await openPhone();
  try {
    await pairPhone(desktop, phone);
    await phone.page.getByPlaceholder('Короткое сообщение агенту').fill('привет');
    assert.equal(await phone.page.getByRole('button', { name: 'Отправить' }).isEnabled(), true);
    relay.state.desktopSeenAt = Date.now() - 13_000;
    await phone.page.getByText('Свежие данные недоступны. Команды с телефона временно недоступны.').waitFor({ timeout: 10000 });
    const send = phone.page.getByRole('button', { name: 'Отправить' });
    assert.equal(await send.isDisabled(), true);
    assert.equal(await send.getAttribute('title'), 'Нет свежей связи с компьютером — отправка недоступна.');
    assert.equal(await phone.page.getByText('Ожидание компьютера', { exact: true }).count(), 1);
  } finally {
    await desktop.context.close();
    await phone.context.close();
    await relay.close();
  }
});

test('a command without a receipt for 30 s says so, and sending it again reuses its request id', async () => {
  relay = await startRelay();
  const desktop = await openDesktop();
  const phone = await openPhone();
  try {
    await pairPhone(desktop, phone);
    // A phone restarted under a clock the test moves; the desktop republishes for it once asked.
    await phone.page.clock.install();
    await phone.page.reload();
    await phone.page.getByText('Подключено к Harness', { exact: true }).waitFor({ timeout: 10000 });
    await phone.page.getByText('Нет активного запуска', { exact: true }).waitFor({ timeout: 10000 });
    // From now on the desktop hears nothing, while the relay keeps vouching for it: only the receipt is missing.
    relay.state.faults.push({ action: 'desktop-poll', status: 503, code: 'desktop_offline', times: 1000 });
    Object.defineProperty(relay.state, 'desktopSeenAt', { get: () => Date.now(), configurable: true });
    const composer = phone.page.getByPlaceholder('Короткое сообщение агенту');
    await composer.fill('есть кто?');
    await phone.page.getByRole('button', { name: 'Отправить' }).click();
    await waitFor(() => relay.calls('command').length === 1);
    await phone.page.clock.fastForward(31_000);
    await phone.page.getByText('Компьютер не ответил. Проверьте Harness.').first().waitFor({ timeout: 10000 });
    await phone.page.getByText('Подключено к Harness', { exact: true }).waitFor({ timeout: 10000 });
    await composer.fill('есть кто?');
    await phone.page.getByRole('button', { name: 'Отправить' }).click();
    await waitFor(() => relay.calls('command').length === 2);
    const [first, second] = relay.calls('command').map((c) => c.body.requestId);
    assert.equal(second, first);
  } finally {
    await desktop.context.close();
    await phone.context.close();
    await relay.close();
  }
});
