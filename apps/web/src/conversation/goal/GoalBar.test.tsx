import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { Goal, GoalClient, GoalResult } from '../../engine/goals/goalClient';
import { GoalBar, readMaxRounds } from './GoalBar';

const GOAL: Goal = {
  goalId: 'g1',
  revision: 4,
  phase: 'active',
  objective: 'Зелёные тесты',
  successCriteria: null,
  roundsUsed: 1,
  maxRounds: 5,
  blockedReason: null,
  armed: true,
};

function fakeClient(goal: Goal | null = GOAL) {
  const acts: { action: string; revision: unknown; edit: unknown }[] = [];
  const client: GoalClient = {
    get: vi.fn(async (): Promise<GoalResult> => ({ ok: true, goal })),
    create: vi.fn(async (objective: string): Promise<GoalResult> => ({ ok: true, goal: { ...GOAL, objective } })),
    act: vi.fn(async (action: string, revision: unknown, edit?: unknown): Promise<GoalResult> => {
      acts.push({ action, revision, edit });
      return {
        ok: true,
        goal: action === 'clear' ? null : { ...GOAL, phase: action === 'block' ? 'blocked' : GOAL.phase },
      };
    }),
  };
  return { client, acts };
}

// The goal on screen with its effects run: a menu opened before the shown goal's own effect would be closed by it.
const goalShown = async () => {
  await screen.findByText('Зелёные тесты');
  await act(async () => {});
};
const openMenu = () => fireEvent.click(screen.getByRole('button', { name: 'Другие действия с целью' }));
const item = (name: string) => screen.getByRole('menuitem', { name });

describe('GoalBar', () => {
  it('"Удалить" sends nothing before "Да, удалить", which sends the clear with the revision', async () => {
    const { client, acts } = fakeClient();
    render(<GoalBar client={client} workspace="/w" />);
    await goalShown();
    expect(screen.getByRole('button', { name: 'Пауза' })).toBeTruthy();
    openMenu();
    fireEvent.click(item('Удалить'));
    expect(acts).toEqual([]);
    expect(screen.getByText(/^Удалить цель\? Демон выполнит clear/)).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Подтвердить удаление' })));
    expect(acts).toEqual([{ action: 'clear', revision: 4, edit: {} }]);
  });

  it('a block with a blank reason is refused locally; a reason is confirmed once and sent', async () => {
    const { client, acts } = fakeClient();
    render(<GoalBar client={client} workspace="/w" />);
    await goalShown();
    openMenu();
    fireEvent.click(item('В блок…'));
    fireEvent.click(screen.getByRole('button', { name: 'Заблокировать цель' }));
    expect(screen.getByText('Запрос не отправлен.')).toBeTruthy();
    expect(screen.getByText('Блокировка требует причины: без неё демон не примет запрос.')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Почему цикл не может продолжать честно'), {
      target: { value: ' нет доступа ' },
    });
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Заблокировать цель' })));
    expect(acts).toEqual([{ action: 'block', revision: 4, edit: { reason: 'нет доступа' } }]);
  });

  it('closing hides the bar for that goal until its phase changes; a summon opens the create form', async () => {
    let goal: Goal | null = { ...GOAL, phase: 'blocked', blockedReason: 'x' };
    const client: GoalClient = { ...fakeClient().client, get: vi.fn(async () => ({ ok: true as const, goal })) };
    const view = render(<GoalBar client={client} workspace="/w" refreshKey={0} />);
    await screen.findByText('Причина блокировки: x');
    fireEvent.click(screen.getByRole('button', { name: 'Скрыть карточку цели' }));
    expect(screen.queryByText('Цель')).toBeNull();
    await act(async () => void view.rerender(<GoalBar client={client} workspace="/w" refreshKey={1} />));
    expect(screen.queryByText('Цель')).toBeNull();
    goal = { ...GOAL };
    await act(async () => void view.rerender(<GoalBar client={client} workspace="/w" refreshKey={2} />));
    expect(screen.getByText('Зелёные тесты')).toBeTruthy();

    goal = null;
    await act(async () => void view.rerender(<GoalBar client={client} workspace="/w" refreshKey={3} />));
    expect(screen.queryByText('Цель')).toBeNull();
    await act(async () => void view.rerender(<GoalBar client={client} workspace="/w" refreshKey={3} summonKey={1} />));
    expect(screen.getByPlaceholderText('Что должно быть сделано')).toBeTruthy();
  });

  it('of two quick reads only the second is applied', async () => {
    const answers: ((r: GoalResult) => void)[] = [];
    const client: GoalClient = {
      ...fakeClient().client,
      get: vi.fn(() => new Promise<GoalResult>((resolve) => answers.push(resolve))),
    };
    const view = render(<GoalBar client={client} workspace="/w" refreshKey={0} />);
    view.rerender(<GoalBar client={client} workspace="/w" refreshKey={1} />);
    await act(async () => answers[1]!({ ok: true, goal: { ...GOAL, objective: 'вторая' } }));
    await act(async () => answers[0]!({ ok: true, goal: { ...GOAL, objective: 'первая' } }));
    expect(screen.getByText('вторая')).toBeTruthy();
    expect(screen.queryByText('первая')).toBeNull();
  });

  it.each([
    ['', { ok: true }],
    ['7', { ok: true, value: 7 }],
    ['0', { ok: false, reason: 'Максимум раундов должен быть целым положительным числом (получено «0»).' }],
    ['2.5', { ok: false, reason: 'Максимум раундов должен быть целым положительным числом (получено «2.5»).' }],
  ])('the maximum of rounds %j reads as %j', (text, expected) => {
    expect(readMaxRounds(text)).toEqual(expected);
  });
});
