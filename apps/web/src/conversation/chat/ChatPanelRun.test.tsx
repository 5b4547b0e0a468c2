// The chat panel over the real hub and the real run engine: what the panel shows while and after a local run
// that a scripted model plays.
import '../../shell/app-state/testing/engineParts';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStore } from '../../shell/settings-panel/testing/mountPanel';
import type { AppValue } from '../../shell/app-state/AppProvider';
import { fakeModel, idle, mount, send } from '../../shell/app-state/testing/runHub';
import { installShell } from '../../shell/services/testing/hostShell';
import { flushPendingWriters } from '../../daemon/diagnostics';
import { ChatPanel } from './ChatPanel';

// The page's notification bridge reads the host once, when the first panel asks for it.
const notified: unknown[] = [];
beforeAll(() =>
  installShell(async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd === 'notify_companion') {
      notified.push(args?.['payload']);
      return { delivered: true, permission: 'granted', reason: null };
    }
    if (cmd.startsWith('companion_notification')) return { permission: 'granted', granted: true };
    throw { code: 'unknown_command', message: cmd };
  }),
);

const mountPanel = (model: ReturnType<typeof fakeModel>, store = freshStore()) =>
  mount(model, store, {}, undefined, <ChatPanel />);

/** A project of its own, the model chosen and the prompt sent from the composer. */
async function start(hub: () => AppValue, prompt: string, access?: 'workspace_write') {
  await waitFor(() => expect(hub().models.map((m) => m.id)).toEqual(['m1']));
  act(() => {
    hub().selectWorkspace(hub().createWorkspace('Проект', 'code').id);
    hub().setSelectedModel('m1');
    if (access) hub().updateSettings({ access_mode: access });
  });
  fireEvent.change(await screen.findByRole('textbox', { name: 'Задача для агента' }), { target: { value: prompt } });
  fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
  await waitFor(() => expect(hub().streaming).toBe(true));
}

const controls = () => within(screen.getByRole('group', { name: 'Параметры задачи' }));

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('the task controls while a local turn runs', () => {
  it('freeze the model, agent, mode, priority, access and delegation, and free them when the turn ends', async () => {
    const model = fakeModel([{ text: ['Думаю'], hang: true }]);
    const { hub } = mountPanel(model);
    await start(hub, 'Разбери проект');
    expect(controls().getByRole('button', { name: /^Модель: / })).toHaveProperty('disabled', true);
    expect(controls().getByRole('button', { name: /^Режим доступа: / })).toHaveProperty('disabled', true);
    fireEvent.click(controls().getByRole('button', { name: 'Параметры задачи' }));
    const settings = await screen.findByRole('dialog', { name: 'Параметры задачи' });
    const delegate = within(settings).getByRole('button', { name: 'Делегировать задачу агенту' });
    expect(delegate.textContent).toBe('Поручить');
    expect(delegate.title).toBe('Делегировать: выбрать агента, собрать бриф, поставить цель');
    expect(delegate).toHaveProperty('disabled', true);
    expect(within(settings).getByRole('button', { name: 'План' }).closest('fieldset')).toHaveProperty('disabled', true);

    fireEvent.click(screen.getByRole('button', { name: /^Остановить/ }));
    await idle(hub);
    expect(controls().getByRole('button', { name: /^Модель: / })).toHaveProperty('disabled', false);
    expect(controls().getByRole('button', { name: /^Режим доступа: / })).toHaveProperty('disabled', false);
  });
});

describe('the answer footer of a finished turn', () => {
  it('branches a session titled after the prompt', async () => {
    const { hub } = mountPanel(fakeModel([{ text: ['Готово.'] }]));
    await start(hub, 'Почини   сборку');
    await idle(hub);
    fireEvent.click(await screen.findByRole('button', { name: 'Создать ветку от этого ответа' }));
    await waitFor(() => expect(hub().sessions.map((s) => s.title)).toContain('Ветка: Почини сборку'));
  });
});

describe('the work summary of a finished turn', () => {
  it('counts a command that did not run as a step, never as run', async () => {
    // Read-only access refuses the command; the read goes through.
    const read = { id: 'r1', name: 'read_file', args: JSON.stringify({ path: 'README.md' }) };
    const shell = { id: 'sh1', name: 'shell', args: JSON.stringify({ command: 'npm test' }) };
    const { hub } = mountPanel(fakeModel([{ tools: [read, shell] }, { text: ['Не вышло.'] }]));
    await start(hub, 'Запусти тесты');
    await idle(hub);
    const card = document.querySelector<HTMLElement>('.turn-card')!;
    expect(card.querySelector('.chat-work-label')?.textContent).toBe('Просмотрел 1 файл, ещё 1 шаг');
  });
});

describe('a worker that finishes while the window has no focus', () => {
  it('raises a desktop notification beside the toast', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const model = fakeModel((request) => {
      const worker = String(request.messages[0]?.content ?? '').includes('субагент не может спросить пользователя');
      if (worker) return { text: ['Заметка записана.'] };
      const spawned = request.messages.some((m) => m.role === 'tool');
      return spawned
        ? { text: ['Готово.'] }
        : { tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'запиши заметку' }) }] };
    });
    const { hub } = mountPanel(model);
    await start(hub, 'Поручи заметку');
    await idle(hub);
    await screen.findByText('Субагент «запиши заметку» завершил работу');
    await waitFor(() =>
      expect(notified).toContainEqual({
        title: 'Субагент «запиши заметку» завершил работу',
        body: 'Заметка записана.',
      }),
    );
  });
});

describe('the changed-files line of an answer', () => {
  it('stands under the turn that wrote the file, not under a later answer, and outlives a restart', async () => {
    const note = JSON.stringify({ path: 'notes.md', content: 'привет\n' });
    const turns = [
      { tools: [{ id: 'w1', name: 'write_file', args: note }] },
      { text: ['Записал.'] },
      { text: ['Всё.'] },
    ];
    const store = freshStore();
    const first = mountPanel(fakeModel(turns), store);
    await start(first.hub, 'Запиши заметку', 'workspace_write');
    await idle(first.hub);
    expect(await send(first.hub, 'Спасибо')).toBe(true);
    await idle(first.hub);
    const lines = () =>
      Array.from(document.querySelectorAll<HTMLElement>('.turn-card')).map(
        (card) => card.querySelector('.answer-review__summary')?.textContent ?? null,
      );
    await waitFor(() => expect(lines()).toEqual(['1 файл изменён+1', null]));
    const session = first.hub().currentSessionId!;
    act(() => flushPendingWriters());
    first.unmount();

    const again = mountPanel(fakeModel([]), store);
    await waitFor(() => expect(again.hub().booting).toBe(false));
    if (again.hub().currentSessionId !== session) act(() => again.hub().selectSession(session));
    await waitFor(() => expect(lines()).toEqual(['1 файл изменён+1', null]));
  });
});
