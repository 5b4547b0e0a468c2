import { fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import type { JournalValue, SettingsValue } from '../../shell/app-state/types';
import type { TrajectoryStep } from '../../sessions/transcript';
import { TrajectoryPanel } from './TrajectoryPanel';
import { callIndex, sinceFirstLabel, stepObject, stepMatches, summaryCells, timingLanes, waterfallBar } from './rows';

const step = (id: string, extra: Partial<TrajectoryStep>): TrajectoryStep =>
  ({ id, ts: 0, kind: 'message', ...extra }) as TrajectoryStep;

afterEach(() => vi.restoreAllMocks());

describe('timeline rows', () => {
  it('steps that all share one time draw every bar at 0 with 14% and no lanes', () => {
    const steps = [
      step('c', { kind: 'tool_call', toolName: 'shell', ts: 5 }),
      step('r', { kind: 'tool_result', parentId: 'c', ts: 5 }),
    ];
    const index = callIndex(steps);
    expect(steps.map((s) => waterfallBar(s, 5, 0, index))).toEqual([
      { left: 0, width: 14, tone: 'ok' },
      { left: 0, width: 14, tone: 'ok' },
    ]);
    expect(timingLanes(steps, index)).toBeNull();
  });

  it('a call with a result spans its time; a waiting call runs to the end; a failed check is bad, an edit is info', () => {
    const steps = [
      step('u', { role: 'user', ts: 0 }),
      step('c1', { kind: 'tool_call', toolName: 'edit_file', ts: 1000 }),
      step('r1', { kind: 'tool_result', parentId: 'c1', ts: 1100 }),
      step('c2', { kind: 'tool_call', toolName: 'shell', ts: 2000 }),
      step('r2', { kind: 'tool_result', parentId: 'c2', ts: 6000, isError: true }),
      step('c3', { kind: 'tool_call', toolName: 'shell', ts: 9000, needsApproval: true }),
      step('a', { role: 'assistant', ts: 10_000 }),
    ];
    const index = callIndex(steps);
    const bar = (id: string) =>
      waterfallBar(
        steps.find((s) => s.id === id)!,
        0,
        10_000,
        index,
      );
    expect(bar('c1')).toEqual({ left: 10, width: 6, tone: 'info' });
    expect(bar('c2')).toEqual({ left: 20, width: 40, tone: 'bad' });
    expect(bar('c3')).toEqual({ left: 90, width: 10, tone: 'warn' });
    expect(bar('a')).toEqual({ left: 100, width: 0, tone: 'info' });
    expect(timingLanes(steps, index)).toEqual({
      input: [0],
      model: [100],
      tools: [
        { left: 10, width: 1 },
        { left: 20, width: 40 },
        { left: 90, width: 10 },
      ],
    });
  });

  it.each([
    [0, '+0:00.0'],
    [61_550, '+1:01.5'],
    [-5, '+0:00.0'],
  ])('%i ms since the first step reads %s', (ms, text) => {
    expect(sinceFirstLabel(ms)).toBe(text);
  });

  it("a call's object is its first named argument, else the content's first line; the search reads display names", () => {
    expect(
      stepObject(
        step('c', { kind: 'tool_call', content: JSON.stringify({ pattern: ' ', command: 'npm test\nmore' }) }),
      ),
    ).toBe('npm test');
    expect(stepObject(step('m', { content: '\n\n' + 'я'.repeat(300) }))).toBe(`${'я'.repeat(240)}…`);
    expect(stepMatches(step('c', { kind: 'tool_call', toolName: 'read_file' }), '  ЧТЕНИЕ ')).toBe(true);
    expect(stepMatches(step('m', { role: 'assistant', content: 'x' }), 'агент')).toBe(true);
    expect(stepMatches(step('m', { role: 'user', content: 'x' }), 'агент')).toBe(false);
  });

  it('the summary counts the waiting time from the earliest question and sums step costs', () => {
    const cells = summaryCells({
      steps: [
        step('c', { kind: 'tool_call', cost: 0.5 }),
        step('r', { kind: 'tool_result', cost: 0.75, tokensIn: 10, tokensOut: 5 }),
      ],
      metrics: { llmMs: 2000, toolMs: null },
      usage: null,
      pending: [{ askedAt: 10_000 }, { askedAt: 40_000 }],
      now: 75_000,
    });
    expect(cells.map((c) => [c.label, c.value, c.sub])).toEqual([
      ['Работа агента', '2 с', 'модель 2 с'],
      ['Ждёт вас', '1:05', 'ожидает решений: 2'],
      ['Инструменты', '1', 'шагов в ленте: 2'],
      ['Токены', '15', 'вх. 10 · вых. 5'],
      ['Стоимость', '$1.25', 'за текущую задачу'],
    ]);
  });
});

function mount(trajectory: TrajectoryStep[]) {
  const journal = {
    trajectory,
    pendingApprovals: [],
    pendingQuestions: [],
    sessionMetrics: null,
    tokenUsage: null,
  } as unknown as JournalValue;
  const settings = {
    currentSessionId: 's1',
    sessions: [{ id: 's1', title: 'Починка: CI' }],
  } as unknown as SettingsValue;
  return render(
    <SettingsContext.Provider value={settings}>
      <JournalContext.Provider value={journal}>
        <textarea aria-label="composer" />
        <TrajectoryPanel />
      </JournalContext.Provider>
    </SettingsContext.Provider>,
  );
}

describe('the trajectory panel', () => {
  const many = Array.from({ length: 450 }, (_, i) =>
    step(
      `s${i}`,
      i % 3 === 0
        ? { role: 'user', content: `запрос ${i}`, ts: i }
        : { kind: 'tool_call', toolName: 'grep', content: '{}', ts: i },
    ),
  );

  it('shows the last 200 steps with "Ещё" and "Все"; the filter and search narrow them', () => {
    mount(many);
    const rows = () => document.querySelectorAll('.trajectory-row').length;
    expect(rows()).toBe(200);
    // The controls are looked up once, each inside its own bar: a role query over the whole page walks every row
    // (each one a button whose name is computed), seconds in jsdom.
    const more = within(document.querySelector<HTMLElement>('.trajectory-more')!);
    const filter = within(screen.getByRole('group', { name: 'Фильтр событий' }));
    const search = screen.getByRole('searchbox', { name: 'Найти в событиях' }) as HTMLInputElement;
    expect(more.getByRole('button', { name: 'Ещё 200' }).title).toBe('Показать ещё 200 из 250 ранних шагов');
    fireEvent.click(more.getByRole('button', { name: 'Все (450)' }));
    expect(rows()).toBe(450);
    fireEvent.click(filter.getByRole('button', { name: /Сообщения/ }));
    expect(rows()).toBe(150);
    fireEvent.change(search, { target: { value: 'запрос 42' } });
    // 42 and 420 to 429 among the prompts (every third step).
    expect(rows()).toBe(5);
    fireEvent.change(search, { target: { value: 'нет такого' } });
    expect(screen.getByText('Нет событий по этому фильтру')).toBeTruthy();
    fireEvent.keyDown(search, { key: 'Escape' });
    expect(search.value).toBe('');
  });

  it('"/" focuses the search, but not while typing in the composer', () => {
    mount(many.slice(0, 3));
    const composer = screen.getByRole('textbox', { name: 'composer' });
    composer.focus();
    fireEvent.keyDown(composer, { key: '/' });
    expect(document.activeElement).toBe(composer);
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: '/' });
    expect(document.activeElement).toBe(screen.getByRole('searchbox'));
  });

  it('the tabs switch views with the arrow keys, and the export downloads the whole timeline', () => {
    const created: Blob[] = [];
    URL.createObjectURL = vi.fn((blob: Blob) => (created.push(blob), 'blob:x'));
    URL.revokeObjectURL = vi.fn();
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
    mount(many);
    const tab = screen.getByRole('tab', { name: 'Лента' });
    tab.focus();
    fireEvent.keyDown(tab, { key: 'ArrowLeft' });
    expect(screen.getByRole('tab', { name: 'Шаги' }).getAttribute('aria-selected')).toBe('true');
    expect(document.querySelectorAll('.trajectory-ball')).toHaveLength(200);
    fireEvent.click(screen.getByRole('button', { name: 'Экспорт' }));
    const menu = screen.getByRole('menu', { name: 'Формат экспорта' });
    expect(document.activeElement?.textContent).toBe('JSON');
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('Markdown');
    fireEvent.click(screen.getByRole('menuitem', { name: 'JSON' }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(click).toHaveBeenCalledOnce();
    expect(created[0]!.type).toBe('application/json;charset=utf-8');
    expect(created[0]!.size).toBeGreaterThan(450 * 20);
  });

  it('the Markdown export carries the seconds into the minute', async () => {
    const created: Blob[] = [];
    URL.createObjectURL = vi.fn((blob: Blob) => (created.push(blob), 'blob:x'));
    URL.revokeObjectURL = vi.fn();
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
    mount([
      step('a', { role: 'user', content: 'начало', ts: 1000 }),
      step('b', { role: 'assistant', content: 'почти минута', ts: 1000 + 59_960 }),
      step('c', { role: 'assistant', content: 'две минуты', ts: 1000 + 119_999 }),
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Экспорт' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Markdown' }));
    const rows = (await created[0]!.text()).split('\n').filter((line) => line.startsWith('| +'));
    expect(rows.map((line) => line.split(' | ')[0])).toEqual(['| +0:00.0', '| +1:00.0', '| +2:00.0']);
  });

  it('an empty session says when the timeline appears, and the export is off', () => {
    mount([]);
    expect(screen.getByText('Лента появится после первого шага агента')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Экспорт' })).toHaveProperty('disabled', true);
  });
});
