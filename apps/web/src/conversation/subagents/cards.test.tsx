import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { TrajectoryStep } from '../../sessions/transcript';
import { isWorkerFocused } from '../../engine/workers/focusedWorkers';
import {
  loopStepOutcome,
  mergeTurnWorkers,
  resultSummary,
  subagentLiveLine,
  workerClock,
  type WorkerRecord,
} from './cards';
import { SubagentCard } from './SubagentCard';

const step = (id: string, extra: Partial<TrajectoryStep>): TrajectoryStep =>
  ({ id, ts: 0, kind: 'tool_call', ...extra }) as TrajectoryStep;

const turn = [
  step('l1', { toolName: 'subagent:launch', content: 'Проверить   тесты' }),
  step('c1', { toolName: 'shell', parentId: 'l1', content: '{"command":"npm test"}' }),
  step('r1', { kind: 'tool_result', toolName: 'shell', parentId: 'c1', content: 'ok', exitCode: 0 }),
  step('l2', { toolName: 'subagent:launch', content: 'Второй' }),
];

describe('worker cards', () => {
  it('a journal worker takes the live record with its task; one without a live record reads "unknown"; spare live records come last', () => {
    const live = [
      { id: 'w9', task: 'отдельный', status: 'running', result: '', log: [] },
      { id: 'w1', task: 'проверить тесты', status: 'done', result: 'всё', log: [] },
    ];
    const merged = mergeTurnWorkers(turn, live);
    expect(merged.map((w) => [w.id, w.status, w.journalOnly === true])).toEqual([
      ['w1', 'done', false],
      ['l2', 'unknown', true],
      ['w9', 'running', false],
    ]);
    expect(mergeTurnWorkers(turn, [])[0]!.log).toMatchObject([{ name: 'shell', result: 'ok', exitCode: 0 }]);
    expect(mergeTurnWorkers([], live)).toHaveLength(2);
  });

  it.each([
    [
      { id: 's', name: 'shell', args: '{"command":"sleep 9","run_in_background":true}', result: 'started' },
      '→ запуск не подтверждён',
    ],
    [
      {
        id: 's',
        name: 'shell',
        args: '{"command":"x","run_in_background":true}',
        result: 'job-12 started',
        jobStatus: 'running',
      },
      '→ job-12: выполняется',
    ],
    [{ id: 's', name: 'shell', result: 'fail', exitCode: 2 }, '→ exit 2'],
    [{ id: 's', name: 'write_file', needsApproval: true }, 'ждёт подтверждения'],
    [
      { id: 's', name: 'write_file', result: 'нет', isError: true, policyDenied: true, code: 'POLICY_DENIED' },
      'отказ политики',
    ],
    [{ id: 's', name: 'job_output', result: 'line' }, '→ вывод задания'],
    [{ id: 's', name: 'grep' }, '→ нет результата'],
  ])('a log step %o reads %j', (s, outcome) => {
    expect(loopStepOutcome(s)).toBe(outcome);
  });

  it('clock, live line and result summary', () => {
    expect(workerClock({ status: 'running', startedAt: 1000 }, 66_500)).toBe('01:05');
    expect(workerClock({ status: 'done', startedAt: 1000, finishedAt: 126_000 }, 0)).toBe('2 мин 5 с');
    expect(workerClock({ status: 'done', startedAt: 0 }, 0)).toBeNull();
    const worker = {
      id: 'w',
      task: 't',
      status: 'running',
      result: '',
      log: [{ id: 'a', name: 'grep', args: '{"pattern":"TODO"}' }],
    } as WorkerRecord;
    expect(subagentLiveLine(worker)).toEqual({ name: 'grep', detail: 'TODO' });
    expect(subagentLiveLine({ ...worker, currentTool: 'shell', currentToolDetail: 'npm   test' })).toEqual({
      name: 'shell',
      detail: 'npm test',
    });
    expect(resultSummary('\n## **Итог**: `готово`\nдальше')).toBe('Итог: готово');
  });

  it('a worker running in the journal alone shows "Нет результата"; an opened card holds the worker in focus', () => {
    const [, orphan] = mergeTurnWorkers(turn, [
      { id: 'w1', task: 'проверить тесты', status: 'done', result: 'Готово', log: [] },
    ]);
    const view = render(<SubagentCard s={orphan!} live={false} />);
    expect(screen.getByText('Нет результата')).toBeTruthy();
    expect(screen.queryByText('Работает')).toBeNull();
    view.unmount();
    render(
      <SubagentCard
        s={{ id: 'w5', task: '# План\nСобрать отчёт', status: 'done', result: 'Отчёт собран', log: [] }}
        live
      />,
    );
    const head = screen.getByRole('button', { expanded: false });
    fireEvent.keyDown(head, { key: 'Enter' });
    expect(isWorkerFocused('w5')).toBe(true);
    expect(screen.getByText('Результат')).toBeTruthy();
    fireEvent.click(head);
    expect(isWorkerFocused('w5')).toBe(false);
  });
});
