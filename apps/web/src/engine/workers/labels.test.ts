import { describe, expect, it } from 'vitest';
import {
  briefPlainText,
  pendingWorkerOperations,
  requestWorkerStop,
  stopWorkerLabel,
  subagentShortLabel,
  workerLabel,
  workerStopState,
} from './labels';

describe('worker labels', () => {
  it('flattens a Markdown brief to one plain line', () => {
    const brief =
      '## Цель\n\nПочинить `parse()` в **lexer**\n\n## Что сделать\n- Прочитать __tests__ и код\n2) Запустить `npm test`\n   ### Итог';
    expect(briefPlainText(brief)).toBe(
      'Цель Починить parse() в lexer Что сделать Прочитать tests и код Запустить npm test Итог',
    );
  });

  it.each([
    ['## \n##   \n', 'Остановить субагента'],
    ['```', 'Остановить субагента'],
    ['- **Собрать** отчёт', 'Остановить субагента: Собрать отчёт'],
  ])('labels a task %j as %j', (task, label) => {
    expect(workerLabel('Остановить субагента', task)).toBe(label);
  });

  it('takes the first line of substance and cuts it at a word within the limit', () => {
    const sentence = 'Проверить миграцию таблицы заказов и отчитаться о расхождениях';
    const label = subagentShortLabel(`## Цель\n${sentence}`);
    expect(label.text).toBe('Проверить миграцию таблицы заказов и…');
    expect([...label.text].length).toBeLessThanOrEqual(39);
    expect(label.title).toBe(`Цель ${sentence}`);
    // Only headings with words: the heading's text is used.
    expect(subagentShortLabel('## Обзор').text).toBe('Обзор');
    expect(subagentShortLabel('## ')).toEqual({ text: 'Субагент', title: 'Субагент' });
  });

  it('drops punctuation left at the cut, unless nothing but punctuation would remain', () => {
    expect(subagentShortLabel('Сначала, затем: прочитать всё очень-очень внимательно сейчас').text).toBe(
      'Сначала, затем: прочитать всё…',
    );
    expect(subagentShortLabel('a'.repeat(50)).text).toBe(`${'a'.repeat(38)}…`);
    expect(subagentShortLabel(`1 ${'—'.repeat(45)}`, 10).text).toBe('1…');
  });

  it('shows the stop control only for a running worker', () => {
    expect(workerStopState('done', false)).toBe('hidden');
    expect(stopWorkerLabel('done', false, 'x')).toBeNull();
    expect(stopWorkerLabel('running', true, 'Тесты')).toBe('Остановка субагента: Тесты');
    expect(stopWorkerLabel('running', false, '##')).toBe('Остановить субагента');
  });

  it('reports the id only for an accepted stop', async () => {
    expect(await requestWorkerStop({ id: 'sub-1' }, () => true)).toBe('sub-1');
    expect(await requestWorkerStop({ id: 'sub-1' }, async () => false)).toBeNull();
  });

  it('lists the steps that wait for a decision with their note', () => {
    const ops = pendingWorkerOperations([
      { id: 'a', name: 'read_file', result: 'ok' },
      {
        id: 'b',
        name: 'write_file',
        awaiting: true,
        result: 'Ожидает подтверждения',
        preview: { path: 'x', after: 'y' },
      },
      { id: 'c', name: 'shell', needsApproval: true, command: 'npm test' },
    ]);
    expect(ops).toEqual([
      { id: 'b', name: 'write_file', preview: { path: 'x', after: 'y' }, note: 'Ожидает подтверждения' },
      { id: 'c', name: 'shell', command: 'npm test', note: '' },
    ]);
  });
});
