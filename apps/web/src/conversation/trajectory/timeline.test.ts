import { describe, expect, it } from 'vitest';
import type { TrajectoryStep } from '../../sessions/transcript';
import {
  exportMenuArrowIndex,
  stepDepths,
  timelineFileName,
  timelineJson,
  timelineMarkdown,
  trajectoryIndent,
  trajectoryIndentLevel,
} from './timeline';

const step = (id: string, extra: Partial<TrajectoryStep> = {}): TrajectoryStep => ({
  id,
  ts: 0,
  kind: 'message',
  ...extra,
});

describe('timeline rules', () => {
  it('a parent chain that loops does not hang and counts as depth 0', () => {
    const depths = stepDepths([
      step('a', { parentId: 'c' }),
      step('b', { parentId: 'a' }),
      step('c', { parentId: 'b' }),
      step('d', { parentId: 'x' }),
      step('e', { parentId: 'd' }),
    ]);
    expect(Object.fromEntries(depths)).toEqual({ a: 0, b: 0, c: 0, d: 0, e: 1 });
  });

  it.each([
    [3, 3, 50],
    [12, 9, 134],
    [-2, 0, 8],
    [NaN, 0, 8],
    [2.9, 2, 36],
  ])('depth %s indents at level %i (%i px)', (depth, level, px) => {
    expect(trajectoryIndentLevel(depth)).toBe(level);
    expect(trajectoryIndent(depth)).toBe(px);
  });

  it.each([
    [0, 0, 'ArrowDown', -1],
    [2, 0, 'ArrowDown', 1],
    [2, 1, 'ArrowDown', 0],
    [2, 0, 'ArrowUp', 1],
    [2, -1, 'ArrowUp', 1],
  ])('a menu of %i at %i with %s goes to %i', (count, index, key, expected) => {
    expect(exportMenuArrowIndex(count, index, key)).toBe(expected);
  });

  it.each([
    ['!!! ??? ...', 'хронология-2026-03-05.json'],
    ['Починить CI: шаг 2', 'починить-ci-шаг-2-2026-03-05.json'],
  ])('the title %j exports as %s', (title, name) => {
    expect(timelineFileName({ title, exportedAt: '2026-03-05T23:00:00.000Z' }, 'json')).toBe(name);
  });

  it('Markdown keeps the table intact around "|" and cuts long events; JSON keeps its key order', () => {
    const steps = [
      step('1', { ts: 1000, role: 'user', content: 'a | b\n\nc' }),
      step('2', { ts: 62_500, kind: 'tool_call', toolName: 'shell', command: 'x'.repeat(200), needsApproval: true }),
      step('3', { ts: 63_000, kind: 'tool_result', policyDenied: true, content: 'нет' }),
    ];
    const meta = { title: '', sessionId: 's1', exportedAt: '2026-03-05T00:00:00.000Z' };
    const md = timelineMarkdown(steps, meta).split('\n');
    expect(md[0]).toBe('# Хронология: задача');
    expect(md[2]).toBe('Экспорт: 2026-03-05T00:00:00.000Z · шагов: 3 · сессия `s1`');
    expect(md[6]).toBe('| +0:00.0 | Пользователь | a \\| b c |');
    expect(md[7]).toBe(`| +1:01.5 | Разрешение | shell ${'x'.repeat(134)}… |`);
    expect(md[8]).toBe('| +1:02.0 | Отказ политики | нет |');
    expect(md[9]).toBe('');
    expect(Object.keys(JSON.parse(timelineJson(steps, meta)))).toEqual([
      'kind',
      'version',
      'exportedAt',
      'task',
      'stepCount',
      'steps',
    ]);
  });
});
