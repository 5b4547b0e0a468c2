import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  ScheduleError,
  type ScheduleDraft,
  type ScheduleRecord,
  type SchedulesClient,
} from '../../../daemon/schedules';
import { ScheduleSettingsPanel } from './RemindersDialog';
import { cadenceText, checkReminderForm, dueDateText, overdueText } from './remindersLogic';

const NOW = new Date(2026, 2, 5, 9, 7, 0).getTime();
const MIN = 60_000;

describe('the reminder form', () => {
  it.each([
    [{ prompt: '  ', minutes: '30', interval: '' }, 'prompt-blank'],
    [{ prompt: 'a', minutes: 'скоро', interval: '' }, 'invalid-due-at'],
    [{ prompt: 'a', minutes: '0', interval: '' }, 'invalid-due-at'],
    [{ prompt: 'a', minutes: '', interval: '' }, 'invalid-due-at'],
    [{ prompt: 'a', minutes: '30', interval: '4,5' }, 'interval-too-short'],
    [{ prompt: 'a', minutes: '30', interval: '-10' }, 'interval-too-short'],
    [{ prompt: 'a', minutes: '30', interval: 'часто' }, 'interval-too-short'],
  ])('%j is refused with %s', (form, code) => {
    expect(checkReminderForm(form, NOW)).toMatchObject({ ok: false, code });
  });

  it.each([
    [
      { prompt: 'a', minutes: '30', interval: '5' },
      { dueAtMillis: NOW + 30 * MIN, intervalMillis: 300_000 },
    ],
    [
      { prompt: 'a', minutes: ' 1,5 ', interval: '' },
      { dueAtMillis: NOW + 90_000, intervalMillis: null },
    ],
    [
      { prompt: 'a', minutes: '2', interval: '7,25' },
      { dueAtMillis: NOW + 2 * MIN, intervalMillis: 435_000 },
    ],
  ])('%j is sent as %j', (form, draft) => {
    expect(checkReminderForm(form, NOW)).toEqual({ ok: true, draft: { prompt: 'a', ...draft } });
  });
});

describe('a reminder row', () => {
  it.each([
    [90 * MIN, 'просрочено на 1 ч 30 мин'],
    [59_000, 'просрочено на 59 с'],
    [200, 'просрочено на 1 с'],
    [45 * MIN, 'просрочено на 45 мин'],
    [120 * MIN + 30_000, 'просрочено на 2 ч'],
  ])('due %d ms ago reads %s', (late, text) => expect(overdueText(NOW, NOW - late)).toBe(text));

  it.each([
    [null, 'один раз'],
    [MIN, 'каждую минуту'],
    [21 * MIN, 'каждые 21 минуту'],
    [22 * MIN, 'каждые 22 минуты'],
    [5 * MIN, 'каждые 5 минут'],
    [435_000, 'каждые 435 с'],
    [0, 'интервал повторения не указан'],
  ])('interval %j reads %s', (interval, text) => expect(cadenceText(interval)).toBe(text));

  it('writes the due date in local time, and says when there is none', () => {
    expect(dueDateText(NOW)).toBe('05.03.2026, 09:07');
    expect(dueDateText(Number.NaN)).toBe('срок не указан');
  });
});

const record = (id: string, due: number, extra: Partial<ScheduleRecord> = {}): ScheduleRecord => ({
  scheduleId: id,
  prompt: `текст ${id}`,
  dueAtMillis: due,
  intervalMillis: null,
  createdAtMillis: 1,
  firedCount: 0,
  state: 'pending',
  ...extra,
});

/** A client over an in-memory list; `list` answers can be held back per session. */
function fakeClient(initial: ScheduleRecord[]) {
  let list = [...initial];
  const created: { sessionId: string; draft: ScheduleDraft }[] = [];
  const listed: string[] = [];
  const held = new Map<string, (records: ScheduleRecord[]) => void>();
  const client: SchedulesClient = {
    list: (sessionId) => {
      listed.push(sessionId);
      if (sessionId.startsWith('slow')) return new Promise((resolve) => held.set(sessionId, resolve));
      return Promise.resolve([...list]);
    },
    create: async (sessionId, draft) => {
      created.push({ sessionId, draft });
      const schedule = record(`new-${created.length}`, draft.dueAtMillis, {
        prompt: draft.prompt,
        intervalMillis: draft.intervalMillis,
      });
      list = [...list, schedule];
      return { schedule, schedules: [...list] };
    },
    cancel: async (_sessionId, id) => {
      if (id === 'stuck') throw new ScheduleError('already-fired', 'already fired', 409);
      list = list.filter((r) => r.scheduleId !== id);
      return [...list];
    },
    fire: async () => {
      throw new Error('not used');
    },
  };
  return { client, created, listed, held };
}

afterEach(() => vi.useRealTimers());

function openDialog(client: SchedulesClient, sessionId: string | null = 's1', live = true) {
  const view = render(
    <ScheduleSettingsPanel open onClose={() => {}} sessionId={sessionId} live={live} client={client} now={() => NOW} />,
  );
  const dialog = () => within(screen.getByRole('dialog', { name: 'Напоминания' }));
  const field = (label: string) => dialog().getByLabelText(label) as HTMLInputElement;
  return { view, dialog, field };
}

describe('the reminders dialog', () => {
  it('refuses an interval of 4,5 minutes with the five-minute message, then creates one every 5 minutes', async () => {
    const fake = fakeClient([]);
    const { dialog, field } = openDialog(fake.client);
    expect(await dialog().findByText('Напоминаний нет')).toBeTruthy();
    expect(field('Через сколько минут').value).toBe('30');

    fireEvent.change(field('Текст напоминания'), { target: { value: 'проверить сборку' } });
    fireEvent.change(field('Повторять каждые, минут (необязательно)'), { target: { value: '4,5' } });
    act(() => dialog().getByRole('button', { name: 'Создать' }).click());
    expect(dialog().getByRole('alert').textContent).toBe(
      'Напоминание не создано: Интервал повторения должен быть не меньше 5 минут. (код: interval-too-short)',
    );
    expect(fake.created).toEqual([]);

    fireEvent.change(field('Повторять каждые, минут (необязательно)'), { target: { value: '5' } });
    await act(async () => dialog().getByRole('button', { name: 'Создать' }).click());
    expect(fake.created).toEqual([
      { sessionId: 's1', draft: { prompt: 'проверить сборку', dueAtMillis: NOW + 30 * MIN, intervalMillis: 300_000 } },
    ]);
    const row = within(await dialog().findByRole('listitem'));
    expect(row.getByText('проверить сборку')).toBeTruthy();
    expect(row.getByText('каждые 5 минут')).toBeTruthy();
    expect(row.getByText('ожидает срока; доставка — обычным сообщением в эту сессию')).toBeTruthy();
    expect(dialog().queryByRole('alert')).toBeNull();
    expect(field('Текст напоминания').value).toBe('');
    expect(field('Повторять каждые, минут (необязательно)').value).toBe('');
  });

  it('shows overdue rows, a failed cancel on its row and above the list, and drops a row that was cancelled', async () => {
    const fake = fakeClient([
      record('late', NOW - 90 * MIN),
      record('stuck', NOW - 59_000, { prompt: '' }),
      record('gone', NOW - 1, { state: 'fired' }),
    ]);
    const { dialog } = openDialog(fake.client, 's1', false);
    const rows = await dialog().findAllByRole('listitem');
    expect(rows.map((r) => r.getAttribute('data-schedule-id'))).toEqual(['late', 'stuck']);
    expect(within(rows[0]!).getByText('срок: 05.03.2026, 07:37 · просрочено на 1 ч 30 мин')).toBeTruthy();
    expect(within(rows[1]!).getByText('(текст напоминания не передан)')).toBeTruthy();
    expect(within(rows[1]!).getByText(/просрочено на 59 с/)).toBeTruthy();
    expect(within(rows[0]!).getByText(/демон не держит живую сессию/)).toBeTruthy();

    await act(async () => within(rows[1]!).getByRole('button', { name: 'Отменить' }).click());
    const failed =
      'Напоминание не отменено: Напоминание уже сработало: одноразовое напоминание нельзя ни сработать, ни отменить повторно. (код: already-fired)';
    expect(dialog().getByRole('alert').textContent).toBe(failed);
    expect(within(dialog().getAllByRole('listitem')[1]!).getByText(failed)).toBeTruthy();

    await act(async () =>
      within(dialog().getAllByRole('listitem')[0]!).getByRole('button', { name: 'Отменить' }).click(),
    );
    expect(
      dialog()
        .getAllByRole('listitem')
        .map((r) => r.getAttribute('data-schedule-id')),
    ).toEqual(['stuck']);
  });

  it('reads the list again every 15 s and drops an answer that belongs to the previous session', async () => {
    vi.useFakeTimers();
    const fake = fakeClient([record('a', NOW + MIN)]);
    const { view, dialog } = openDialog(fake.client, 'slow-1');
    expect(dialog().getByText('Загрузка напоминаний…')).toBeTruthy();
    view.rerender(
      <ScheduleSettingsPanel open onClose={() => {}} sessionId="s2" live client={fake.client} now={() => NOW} />,
    );
    await act(async () => fake.held.get('slow-1')!([record('old', NOW)]));
    expect(
      dialog()
        .getAllByRole('listitem')
        .map((r) => r.getAttribute('data-schedule-id')),
    ).toEqual(['a']);
    expect(fake.listed).toEqual(['slow-1', 's2']);
    await act(async () => vi.advanceTimersByTimeAsync(15_000));
    expect(fake.listed).toEqual(['slow-1', 's2', 's2']);
  });

  it('a failed first read offers a retry; without a session there is nothing to list', async () => {
    const failing: SchedulesClient = {
      ...fakeClient([]).client,
      list: () => Promise.reject(new ScheduleError('unreachable', 'daemon unreachable')),
    };
    const { dialog, view } = openDialog(failing);
    await waitFor(() =>
      expect(dialog().getByRole('alert').textContent).toContain(
        'Напоминания не прочитаны: Не удалось связаться с локальным демоном: действие с напоминанием не выполнено. (код: unreachable)',
      ),
    );
    expect(within(dialog().getByRole('alert')).getByRole('button', { name: 'Обновить' })).toBeTruthy();
    view.unmount();
    openDialog(failing, null);
    expect(screen.getByText('Напоминания привязаны к сессии')).toBeTruthy();
    expect(screen.queryByLabelText('Текст напоминания')).toBeNull();
  });
});
