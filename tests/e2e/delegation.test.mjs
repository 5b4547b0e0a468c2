// Delegation in Chromium: "/delegate" opens the dialog with its objective, "Собрать бриф" compiles the brief
// with one completion of a fake OpenAI-compatible provider on loopback, and "Запустить" starts a background
// worker whose own run gets exactly that brief as its task; its card opens the worker's detail view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, VENDOR_HOST } from './lib/page.mjs';
import { guestWithProvider, startFakeProvider } from './lib/provider.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

const BRIEF = '## Цель\nНайти, где теряется кэш\n\n## Рамки\n- ничего не менять\n\n## Что сделать\n- прочитать\n\n## Готово когда\n- назван файл\n\n## Что проверить\n- вывод';

const shipped = shippedPageSuite();
let provider;

/** The brief's completions and the worker's streamed chats. */
const completions = () => provider.chats.filter((c) => c.stream !== true);
const streams = () => provider.chats.filter((c) => c.stream === true);

before(async () => {
  // Completions answer the brief (with notes); streamed chats are the worker's run and answer one line.
  provider = await startFakeProvider({
    reply: (chat) =>
      chat.stream !== true
        ? { text: `${BRIEF}\n--- notes\n- цель не расширял\nSKILL: \`cache-debug\` — долгая процедура` }
        : { text: ['Кэш теряется в store.ts.'] },
  });
});

after(async () => {
  await provider?.close();
});

test('a brief compiled by the model is launched as a background worker, and the worker detail shows it', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: { ...guestWithProvider(provider.url, { workspace: 'Кэш', session: 'Кэш' }), 'quor.transcripts': '{}' } });
  const { page } = view;
  await view.context.route(`${VENDOR_HOST}/**`, (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"error":"unauthorized"}' }),
  );
  try {
    const field = page.getByRole('textbox', { name: 'Задача для агента' });
    await field.waitFor({ timeout: 15000 });
    await field.fill('/delegate Найти, где теряется кэш');
    await field.press('Enter');

    const dialog = page.getByRole('dialog', { name: 'Делегировать задачу' });
    await dialog.waitFor({ timeout: 15000 });
    assert.equal(await dialog.getByRole('textbox', { name: 'Цель', exact: true }).inputValue(), 'Найти, где теряется кэш');
    assert.equal(await dialog.getByRole('button', { name: 'Запустить' }).isDisabled(), true);

    await dialog.getByRole('button', { name: 'Собрать бриф' }).click();
    const brief = dialog.getByTestId('delegation-brief');
    await brief.waitFor({ timeout: 15000 });
    assert.equal(await brief.innerText(), BRIEF);
    assert.equal(completions().length, 1);
    const [system, user] = completions()[0].messages;
    assert.match(system.content, /Ты — компилятор брифа для делегированной задачи/);
    assert.match(user.content, /^Цель \(одна фраза владельца\):\nНайти, где теряется кэш/);
    await dialog.getByText(/^Возможно, нужен навык: cache-debug — долгая процедура/).waitFor();

    await dialog.getByRole('button', { name: 'Запустить' }).click();
    const receipt = dialog.getByRole('status');
    await receipt.waitFor({ timeout: 15000 });
    const text = await receipt.innerText();
    assert.match(text, /^Воркер sub-[a-z0-9]+-\d+ запущен \(фон\)\. Прогресс — в карточке воркера; бриф: Найти, где теряется кэш\.$/);
    const workerId = /Воркер (\S+) запущен/.exec(text)[1];

    const deadline = Date.now() + 15000;
    while (streams().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const run = streams()[0];
    assert.ok(run, 'the worker run reached the provider');
    assert.equal(run.messages.find((m) => m.role === 'user').content, BRIEF);
    assert.match(run.messages[0].content, /вопрос владельцу недоступен/);
    assert.ok(!run.tools?.some((t) => t.function.name === 'ask_user_question'));

    await dialog.getByRole('button', { name: 'Закрыть' }).first().click();
    await dialog.waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(await page.getByText('Открыто окно делегирования задачи.').count(), 0);
    await page.waitForFunction(
      (id) => (JSON.parse(localStorage.getItem('quor.transcripts') ?? '{}').s1?.trajectory ?? []).some((r) => r.toolName === 'subagent:launch' && r.kind === 'tool_result'),
      workerId,
      { timeout: 15000 },
    );

    // The inspector's overview lists the worker under its "Фоновые задачи" link, not beside it.
    await page.getByRole('button', { name: 'Показать инспектор' }).click();
    const jobsLink = page.getByRole('button', { name: 'Фоновые задачи', exact: true });
    await jobsLink.waitFor({ timeout: 15000 });
    const row = page.locator('.artifact-overview__jobs .artifact-subagent').first();
    await row.waitFor({ timeout: 15000 });
    const [link, under] = [await jobsLink.boundingBox(), await row.boundingBox()];
    assert.ok(under.y >= link.y + link.height, `the row (top ${under.y}) starts under the link (bottom ${link.y + link.height})`);
    await page.getByRole('button', { name: 'Скрыть инспектор' }).click();

    // The header's background list opens the worker's detail in place of the conversation.
    await page.getByRole('button', { name: /^Фоновые задачи:/ }).click();
    await page.getByRole('dialog', { name: /^Фоновые задачи:/ }).locator('.header-workers__open').first().click();
    const detail = page.locator(`[data-panel="worker"][data-worker="${workerId}"]`);
    await detail.getByText('Журнал субагента').waitFor({ timeout: 15000 });
    await detail.getByText('Кэш теряется в store.ts.').waitFor({ timeout: 15000 });
    assert.equal(await detail.locator('.subagent-detail__chip').innerText(), 'Готово');
    await detail.getByRole('button', { name: '← К задаче' }).click();
    await detail.waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
