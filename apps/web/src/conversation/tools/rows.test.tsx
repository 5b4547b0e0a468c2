import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createLiveKeyedStore } from '../../engine/controller/liveStores';
import { createReasoningRows } from '../../engine/controller/reasoningRows';
import type { TrajectoryStep } from '../../sessions/transcript';
import { LiveTextByKeyContext } from '../../shell/app-state/contexts';
import { ExecutionStatusSummary } from './ExecutionStatusSummary';
import { ReasoningBlock } from './ReasoningBlock';
import { StepTabs } from './StepTabs';
import { ToolStreamRow } from './ToolStreamRow';
import { rowDuration, type ToolRowStep } from './rowText';

const tool = (over: Partial<ToolRowStep>): ToolRowStep => ({
  kind: 'tool',
  name: 'read_file',
  detail: '{"path":"src/a.ts"}',
  result: '',
  ...over,
});

function head(container: HTMLElement) {
  const row = container.querySelector('.dsh-tool-stream') as HTMLElement;
  return {
    status: row.dataset.status,
    outcome: row.dataset.outcome,
    verb: row.querySelector('.dsh-tool-verb')?.textContent,
    object: row.querySelector('.dsh-tool-object')?.textContent,
    word: row.querySelector('.dsh-tool-status')?.textContent,
  };
}

describe('ToolStreamRow', () => {
  it.each<[Partial<ToolRowStep>, Record<string, string>]>([
    [{ result: '1: x' }, { status: 'done', outcome: 'success', verb: 'Прочитал', object: 'src/a.ts', word: 'готово' }],
    [{}, { status: 'running', outcome: 'unobserved', verb: 'Читаю', word: 'выполняется' }],
    [{ result: 'Error: нет файла' }, { status: 'error', verb: 'Не удалось прочитать', word: 'ошибка' }],
    [{ unresolved: 'interrupted' }, { status: 'interrupted', word: 'прервано' }],
    [{ unresolved: 'no_result' }, { status: 'no_result', word: 'нет результата' }],
    [
      { policyDenied: true, code: 'POLICY_DENIED', result: 'refused' },
      { status: 'policy', outcome: 'policy' },
    ],
    [
      { policyDenied: true, result: 'Отклонено пользователем' },
      { status: 'denied', outcome: 'userDenied' },
    ],
    [
      { kind: 'bash', name: 'shell', detail: 'npm test', result: 'ok' },
      { verb: 'Запустил', object: 'npm test' },
    ],
    [
      { name: 'custom_tool', detail: '{"n":1,"flag":true}' },
      { verb: 'custom_tool', object: '2 параметров' },
    ],
    [
      { name: 'job_kill', detail: '{"id":"j1"}' },
      { verb: 'Остановить задание', object: 'id: j1' },
    ],
    [
      { name: 'ask_user_question', detail: '{"question":"Да?"}' },
      { verb: 'Вопрос', object: 'Да?', word: 'ждёт ответа' },
    ],
  ])('%j', (step, expected) => {
    const { container } = render(<ToolStreamRow {...tool(step)} />);
    expect(head(container)).toMatchObject(expected);
  });

  it('gives the reason of a failure and hides it for a recovered one until opened', () => {
    const { container, rerender } = render(<ToolStreamRow {...tool({ result: '{"error":"no such file\\nmore"}' })} />);
    expect(container.querySelector('.dsh-tool-reason')?.textContent).toBe('no such file');
    rerender(<ToolStreamRow {...tool({ result: 'Error:   bad\t\tpath', recovered: true })} />);
    expect(container.querySelector('.dsh-tool-reason')).toBeNull();
    fireEvent.click(screen.getByRole('button', { expanded: false }));
    expect(container.querySelector('.dsh-tool-reason')?.textContent).toBe('Error: bad path');
  });

  it('opens an awaiting write with its diff and counts the changed lines', () => {
    const preview = { path: 'a.txt', before: 'one\ntwo\n', after: 'one\n2\nthree\n' };
    const { container } = render(
      <ToolStreamRow {...tool({ name: 'write_file', needsApproval: true, preview, command: 'write a.txt' })} />,
    );
    expect(head(container).status).toBe('awaiting');
    expect(container.querySelector('.dsh-tool-changes')?.textContent).toBe('+2 −1');
    expect(screen.getByText('будет записано')).toBeTruthy();
    expect(container.querySelector('.dsh-tool-fix-diff')).not.toBeNull();
    expect(screen.getByText('команда: write a.txt')).toBeTruthy();
    expect(screen.getByText('a.txt · +2 −1')).toBeTruthy();
  });

  it('counts an edit by its two strings only when both are given', () => {
    const edit = (args: object) => tool({ name: 'edit_file', detail: JSON.stringify(args), result: 'applied' });
    const { container, rerender } = render(
      <ToolStreamRow {...edit({ path: 'a', old_string: 'x', new_string: 'y\nz' })} />,
    );
    expect(container.querySelector('.dsh-tool-changes')?.textContent).toBe('+2 −1');
    rerender(<ToolStreamRow {...edit({ path: 'a', new_string: 'y' })} />);
    expect(container.querySelector('.dsh-tool-changes')).toBeNull();
  });

  it('shows test counts of a shell run and pretty-prints its input', () => {
    const { container } = render(
      <ToolStreamRow
        {...tool({ kind: 'bash', name: 'shell', detail: 'npm test', result: '3 passed\nTests 2 failed, 10 passed' })}
      />,
    );
    expect(container.querySelector('.quor-badge')?.textContent).toBe('2 failed');
    fireEvent.click(screen.getByRole('button', { expanded: false }));
    expect(screen.getByRole('button', { name: 'команда: скопировать в буфер обмена' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'результат: скопировать в буфер обмена' })).toBeTruthy();
  });

  it('notes raw arguments and an auto-approval', () => {
    render(<ToolStreamRow {...tool({ detail: '{not json', autoApproved: true, result: 'ok' })} initiallyOpen />);
    expect(screen.getByText('Аргументы инструмента пришли в необработанном формате')).toBeTruthy();
    expect(screen.getByRole('img', { name: 'одобрено автоматически (Full Access)' })).toBeTruthy();
  });

  it.each([
    [640, '640 мс'],
    [2440, '2,4 с'],
    [59_940, '59,9 с'],
    [185_000, '3 мин 5 с'],
  ])('writes %d ms as %s', (ms, text) => {
    expect(rowDuration(ms)).toBe(text);
  });
});

describe('ExecutionStatusSummary', () => {
  const call = (id: string, extra: Partial<TrajectoryStep> = {}): TrajectoryStep => ({
    id,
    ts: 1,
    kind: 'tool_call',
    toolName: 'shell',
    content: '{}',
    ...extra,
  });
  const result = (id: string, content: string, extra: Partial<TrajectoryStep> = {}): TrajectoryStep => ({
    id: `${id}-r`,
    ts: 2,
    kind: 'tool_result',
    toolName: 'shell',
    parentId: id,
    content,
    ...extra,
  });

  it('stays hidden when all results came back and lists them when one failed', () => {
    const { container, rerender } = render(
      <ExecutionStatusSummary steps={[call('a'), result('a', 'ok')]} running={false} />,
    );
    expect(container.firstChild).toBeNull();
    rerender(
      <ExecutionStatusSummary
        steps={[
          call('a'),
          result('a', 'Error: boom'),
          call('b'),
          result('b', 'ok (вывод обрезан)', { duplicate: true }),
        ]}
        running={false}
      />,
    );
    expect(container.querySelector('[data-status="error"]')).not.toBeNull();
    fireEvent.click(screen.getByRole('button'));
    expect([...container.querySelectorAll('.dsh-exec-outcome')].map((e) => e.textContent)).toEqual([
      'Ошибка',
      'Повтор — не выполнялся · вывод обрезан',
    ]);
  });
});

describe('StepTabs', () => {
  it('shows only tabs with entries, opens the running kind and de-duplicates tool calls', () => {
    const t = { id: '1', name: 'grep', args: '{"pattern":"x"}', result: '' };
    const { container } = render(
      <StepTabs
        think={['a']}
        tool={[t, t]}
        bash={[{ id: 'b', name: 'shell', command: 'ls', output: 'Error: x' }]}
        subagents={[]}
        running
        runningKind="tool"
      />,
    );
    expect([...container.querySelectorAll('.dsh-step-tab')].map((b) => b.textContent)).toEqual([
      'Think',
      'Tool call1',
      'Bash1 · 1 ошиб',
    ]);
    expect(container.querySelectorAll('[data-tab="tool"].dsh-step-panel .dsh-step-row')).toHaveLength(1);
    expect(container.querySelector('.dsh-step-panel[data-tab="bash"]')).toBeNull();
  });
});

describe('ReasoningBlock', () => {
  it('previews the first line with the measured time, the text opening on click', () => {
    const { container } = render(<ReasoningBlock text={'\nFirst idea\nSecond'} ms={2500} />);
    expect(container.querySelector('.dsh-reasoning-preview')?.textContent).toBe('First idea');
    expect(screen.getByTitle('Размышлял 2.5 с')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Мысли/ }));
    expect(container.querySelector('.message-markdown')?.textContent).toContain('Second');
  });

  it('shimmers while live and previews the last line', () => {
    const { container } = render(<ReasoningBlock text={'one\ntwo'} live ms={5000} />);
    expect(container.querySelector('.gv-shimmer')?.textContent).toContain('Думает…');
    expect(container.querySelector('.dsh-reasoning-preview')?.textContent).toBe('two');
    expect(screen.queryByTitle(/Размышлял/)).toBeNull();
  });

  it('takes its text and thinking time from the live row, which runs ahead of the stored row', () => {
    let now = 10_000;
    const timers: (() => void)[] = [];
    const stored = { content: '', reasoningMs: 0 };
    const live = createLiveKeyedStore();
    const rows = createReasoningRows({
      addRow: (row) => (Object.assign(stored, row), 'r1'),
      updateRow: (_id, patch) => Object.assign(stored, patch),
      publish: (id, text, ms) => live.set(id, text, ms),
      now: () => now,
      setTimer: (fn) => timers.push(fn),
    });
    const tick = () => act(() => timers.splice(0).forEach((fn) => fn()));
    const block = () => (
      <LiveTextByKeyContext.Provider value={live}>
        <ReasoningBlock text={stored.content} ms={stored.reasoningMs} rowId="r1" />
      </LiveTextByKeyContext.Provider>
    );
    act(() => rows.text(1, 'Сначала'));
    now += 600;
    rows.text(1, 'Сначала план');
    tick(); // shown and stored: nothing was stored yet
    now += 700;
    rows.text(1, 'Сначала план\nпотом код');
    tick(); // shown only: the stored row waits for its second
    expect(stored).toMatchObject({ content: 'Сначала план', reasoningMs: 600 });
    const { container, rerender } = render(block());
    expect(screen.getByTitle('Размышлял 1.3 с')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Мысли/ }));
    expect(container.querySelector('.message-markdown')?.textContent).toContain('потом код');
    // Without a live row (another session, a reload) the stored row stands.
    act(() => live.clear());
    expect(screen.getByTitle('Размышлял 0.6 с')).toBeTruthy();
    expect(container.querySelector('.message-markdown')?.textContent).not.toContain('потом код');
    now += 900;
    rows.text(1, 'Сначала план\nпотом код\nи тесты');
    tick();
    rerender(block());
    expect(screen.getByTitle('Размышлял 2.2 с')).toBeTruthy();
    expect(container.querySelector('.message-markdown')?.textContent).toContain('и тесты');
  });
});
