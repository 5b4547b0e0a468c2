import { describe, expect, it, vi } from 'vitest';
import type { PlanItem } from '../../sessions/transcript';
import { planTool, runPlanTool, sessionPlanBlock, stripSessionPlanBlock, todoTool } from './plan';

const THREE: PlanItem[] = [
  { id: 'p0', text: 'Прочитать', status: 'in_progress' },
  { id: 'p1', text: 'Исправить', status: 'pending' },
  { id: 'p2', text: 'Проверить', status: 'pending' },
];

describe('plan', () => {
  it('replaces the plan, the first item in progress', () => {
    const answer = planTool(JSON.stringify({ items: [' Прочитать ', 'Исправить', 'Проверить'] }));
    expect(answer.plan).toEqual(THREE);
    expect(answer.content).toBe('План создан: 3 пункта; пункт 1 «Прочитать» — в работе, остальные 2 — ожидают.');
    expect(planTool('{"items":[]}').content).toBe('План создан: 0 пунктов — план пуст.');
    expect(planTool('{"items":["Один"]}').content).toBe('План создан: 1 пункт; пункт 1 «Один» — в работе.');
  });

  it.each<[string, string]>([
    ['{', 'plan: некорректные JSON-аргументы — план не изменён.'],
    ['[1]', 'plan: аргументы должны быть объектом с полем items — план не изменён.'],
    ['{"items":"a"}', 'plan: поле items должно быть массивом строк — план не изменён.'],
    ['{"items":["a"," "]}', 'plan: пункт 2 не является непустой строкой — план не изменён.'],
  ])('refuses %s and keeps the old plan', (args, content) => {
    const updatePlan = vi.fn();
    expect(runPlanTool('plan', args, { plan: THREE, updatePlan })).toEqual({ content, isError: true });
    expect(updatePlan).not.toHaveBeenCalled();
  });
});

describe('todo', () => {
  it.each<[unknown, number]>([
    ['2', 1],
    [2, 1],
    ['p2', 2],
    ['P2', 2],
    ['t3', 2],
    ['0', 0],
    [' item-1 ', 1],
  ])('id %j changes item %i', (id, index) => {
    const answer = todoTool(JSON.stringify({ id, status: 'done' }), THREE);
    expect(answer.plan?.[index]?.status).toBe('done');
    expect(answer.content).toBe(`Пункт ${index + 1} «${THREE[index]!.text}» → выполнено.`);
  });

  it.each<[string, string]>([
    ['{"id":"1"}', 'todo: не указан status — допустимы pending, in_progress, done; план не изменён.'],
    [
      '{"id":"1","status":"finished"}',
      'todo: недопустимый status "finished" — допустимы pending, in_progress, done; план не изменён.',
    ],
    ['{"id":" ","status":"done"}', 'todo: не указан id пункта — план не изменён.'],
    ['{"id":"p9","status":"done"}', 'todo: пункт с id=p9 не найден; в плане 3 пункта — план не изменён.'],
    ['{"id":"4","status":"done"}', 'todo: пункт с id=4 не найден; в плане 3 пункта — план не изменён.'],
  ])('refuses %s', (args, content) => {
    expect(todoTool(args, THREE)).toEqual({ content, isError: true });
  });

  it('answers an unchanged status without changing the plan, and an empty plan or missing context as errors', () => {
    expect(todoTool('{"id":"1","status":"in_progress"}', THREE)).toEqual({
      content: 'Пункт 1 «Прочитать» уже «в работе» — ничего не изменилось.',
      isError: false,
    });
    expect(todoTool('{"id":"1","status":"done"}', []).content).toMatch(/^todo: план пуст/);
    expect(runPlanTool('todo', '{}', { plan: THREE })).toMatchObject({
      isError: true,
      content: expect.stringMatching(/^todo: план текущей сессии недоступен/),
    });
  });
});

describe('session plan block', () => {
  it('shows unfinished plans and is stripped from the user text', () => {
    expect(sessionPlanBlock([])).toBe('');
    expect(sessionPlanBlock(THREE.map((p) => ({ ...p, status: 'done' as const })))).toBe('');
    const block = sessionPlanBlock(THREE);
    expect(block.split('\n').slice(3)).toEqual([
      '1. [в работе] Прочитать',
      '2. [ожидает] Исправить',
      '3. [ожидает] Проверить',
      '</session_plan>',
    ]);
    const sent = `Продолжай\n${block}`;
    expect(stripSessionPlanBlock(sent)).toBe('Продолжай');
    expect(stripSessionPlanBlock(`А\n\n${block.trimStart()} Б${block}`)).toBe('А Б');
    expect(stripSessionPlanBlock('<session_plan> my own tag </session_plan>')).toBe(
      '<session_plan> my own tag </session_plan>',
    );
  });
});
