import { describe, expect, it } from 'vitest';
import type { TrajectoryStep } from '../../sessions/transcript';
import { isQuietNote, parseInternalNote, turnAnchorLabel, turnNoteKind } from './notes';
import {
  buildTurnBlocks,
  callEnterSignatures,
  classifySteps,
  thinkingTexts,
  failureCardInTranscript,
  groupTurnActivityBlocks,
  groupTurns,
  liveAnswerFloor,
  liveCallBlocks,
  recoveredBlockKeys,
  subagentNesting,
  summarizeWorkActivity,
  formatWorkDuration,
  type TurnBlock,
} from './turns';

let counter = 0;
function step(fields: Partial<TrajectoryStep>): TrajectoryStep {
  counter += 1;
  return { id: `s${counter}`, ts: 1000 + counter, kind: 'message', ...fields };
}
const user = (content: string, extra: Partial<TrajectoryStep> = {}) => step({ role: 'user', content, ...extra });
const call = (toolName: string, args: object | string, extra: Partial<TrajectoryStep> = {}) =>
  step({ kind: 'tool_call', toolName, content: typeof args === 'string' ? args : JSON.stringify(args), ...extra });
const result = (toolName: string, content: string, extra: Partial<TrajectoryStep> = {}) =>
  step({ kind: 'tool_result', toolName, content, ...extra });

const shape = (blocks: TurnBlock[]) =>
  blocks.map((b) => {
    if (b.kind === 'text') return `text:${b.text}`;
    if (b.kind === 'tool') return `tool:${b.step.name}`;
    if (b.kind === 'bash') return `bash:${b.step.command}`;
    if (b.kind === 'notice') return `notice:${b.text}`;
    if (b.kind === 'steer') return `steer:${b.text}`;
    if (b.kind === 'subagent') return `subagent:${b.task}`;
    return b.kind;
  });

describe('groupTurns', () => {
  it('drops steps before the first prompt, keeps steers inside their turn and collects subagent tasks once', () => {
    const early = step({ role: 'assistant', content: 'orphan' });
    const first = user('first');
    const steer = user('[steering] faster');
    const spawn1 = call('spawn_subagent', { task: 'audit' });
    const spawn2 = call('spawn_subagent', { task: 'audit' });
    const second = user('second', {
      attachments: [
        {
          id: 'a',
          name: 'f.txt',
          mimeType: 'text/plain',
          size: 3,
          kind: 'text',
          truncated: false,
          text: 'abc',
        } as never,
      ],
    });
    const turns = groupTurns([early, first, steer, spawn1, spawn2, second]);
    expect(turns.map((t) => t.id)).toEqual([first.id, second.id]);
    expect(turns[0]!.steps).toEqual([steer, spawn1, spawn2]);
    expect(turns[0]!.subagentTasks).toEqual(['audit']);
    expect(turns[1]!.attachments[0]!.text).toBe('');
  });

  it('strips the appended plan block from a prompt, and notes app-written prompts', () => {
    const plan = 'Fix it\n\n<session_plan>\nignored\n</session_plan>';
    const turns = groupTurns([
      user(plan),
      user('x', { continuation: true }),
      user('y', { continuationNotice: true }),
      user('<session_plan>a</session_plan>'),
    ]);
    expect(turns.map((t) => t.note)).toEqual([null, 'continuation', 'notice', 'continuation']);
    // The stripping helper knows the exact block the controller writes; a foreign block stays as typed.
    expect(turns[0]!.userText.startsWith('Fix it')).toBe(true);
  });
});

describe('classifySteps', () => {
  it('pairs results with the newest open call of the name and skips the answer, quiet notes and subagent work', () => {
    const spawn = call('spawn_subagent', { task: 't' });
    const inner = call('read_file', { path: 'inner' }, { parentId: spawn.id });
    const a = call('read_file', { path: 'a' });
    const b = call('read_file', { path: 'b' });
    const sh = call('shell', { command: 'ls' });
    const steps = [
      step({ role: 'assistant', content: 'thinking aloud' }),
      step({ role: 'assistant', content: 'Запуск завершён: stop' }),
      step({ role: 'assistant', content: 'invalid api key', continuationNotice: true, turnFailure: { details: null } }),
      step({ role: 'assistant', content: 'Провайдер сменил модель', providerNote: true }),
      spawn,
      inner,
      step({ role: 'assistant', content: 'the worker thinking', parentId: inner.id }),
      a,
      b,
      sh,
      result('read_file', 'B', { isError: true }),
      result('read_file', 'A'),
      result('shell', 'out', { parentId: sh.id, exitCode: 0 }),
      step({ id: 'answer', role: 'assistant', content: 'done' }),
    ];
    const classes = classifySteps(steps, 'answer');
    expect(classes.think).toEqual(['thinking aloud']);
    // The card's tabs read the texts on their own, without the calls.
    expect(thinkingTexts(steps, 'answer')).toEqual(['thinking aloud']);
    expect(classes.tool.map((t) => [t.args, t.result, t.isError])).toEqual([
      ['{"path":"a"}', 'A', undefined],
      ['{"path":"b"}', 'B', true],
    ]);
    expect(classes.bash).toMatchObject([{ command: 'ls', output: 'out', exitCode: 0 }]);
  });
});

describe('subagentNesting', () => {
  it('hangs descendants of a subagent call under it, not the call itself, and stops at a result', () => {
    const spawn = call('spawn_subagent', { task: 't' });
    const child = call('read_file', {}, { parentId: spawn.id });
    const grandchild = call('grep', {}, { parentId: child.id });
    const plain = call('read_file', {});
    const res = result('read_file', 'x', { parentId: plain.id });
    const afterResult = call('glob', {}, { parentId: res.id });
    const n = subagentNesting([spawn, child, grandchild, plain, res, afterResult]);
    expect([...n.nested].sort()).toEqual([child.id, grandchild.id].sort());
    expect(n.nestedUnder.get(grandchild.id)).toBe(spawn.id);
  });
});

describe('buildTurnBlocks', () => {
  it('cuts the answer where each row appeared', () => {
    const answer = 'Let me look. Found it. All good.';
    const steps = [
      call('read_file', { path: 'a' }, { textOffset: 12 }),
      result('read_file', 'A'),
      call('grep', { pattern: 'x' }, { textOffset: 22 }),
      result('grep', 'G'),
    ];
    const blocks = buildTurnBlocks(steps, answer);
    expect(shape(blocks)).toEqual([
      'text:Let me look.',
      'tool:read_file',
      'text:Found it.',
      'tool:grep',
      'text:All good.',
    ]);
    expect(blocks.map((b) => b.key)).toEqual(['t:0', `c:${steps[0]!.id}`, 't:1', `c:${steps[2]!.id}`, 't:2']);
  });

  it('an offset that splits a word puts the whole answer before the first non-reasoning block', () => {
    const steps = [
      step({ role: 'reasoning', content: 'hmm', textOffset: 0 }),
      call('read_file', { path: 'a' }, { textOffset: 3 }),
      result('read_file', 'A'),
    ];
    expect(shape(buildTurnBlocks(steps, 'hello world'))).toEqual(['reasoning', 'text:hello world', 'tool:read_file']);
    // A missing offset on a row invalidates the cut too; offsets on word boundaries are fine.
    expect(shape(buildTurnBlocks([call('glob', {}), result('glob', 'g')], 'hello'))).toEqual([
      'text:hello',
      'tool:glob',
    ]);
    expect(shape(buildTurnBlocks([call('glob', {}, { textOffset: 5 }), result('glob', 'g')], 'hello world'))).toEqual([
      'text:hello',
      'tool:glob',
      'text:world',
    ]);
  });

  it('shows a steer at the next offset, or after the final text when no later step has one', () => {
    const answer = 'First part. Second part.';
    const placed = buildTurnBlocks(
      [
        call('glob', {}, { textOffset: 0 }),
        result('glob', 'g'),
        user('[steering] go on'),
        call('grep', {}, { textOffset: 11 }),
      ],
      answer,
    );
    expect(shape(placed)).toEqual(['tool:glob', 'text:First part.', 'steer:go on', 'tool:grep', 'text:Second part.']);
    const held = buildTurnBlocks(
      [call('glob', {}, { textOffset: 11 }), result('glob', 'g'), user('wait', { steer: true })],
      answer,
    );
    expect(shape(held)).toEqual(['text:First part.', 'tool:glob', 'text:Second part.', 'steer:wait']);
  });

  it('drops a result without an open call and closes two calls of one tool newest first', () => {
    const steps = [
      result('grep', 'stray'),
      call('read_file', { path: 'a' }),
      call('read_file', { path: 'b' }),
      result('read_file', 'second'),
      result('read_file', 'first'),
    ];
    const tools = buildTurnBlocks(steps, '').filter(
      (b): b is Extract<TurnBlock, { kind: 'tool' }> => b.kind === 'tool',
    );
    expect(tools.map((b) => [b.step.args, b.step.result])).toEqual([
      ['{"path":"a"}', 'first'],
      ['{"path":"b"}', 'second'],
    ]);
  });

  it('gives parallel calls of one tool the results that name them', () => {
    // As the run loop records them: each call's parent is the step before it, each result names its call.
    const first = call('read_file', { path: 'notes.txt' });
    const second = call('read_file', { path: 'missing.txt' }, { parentId: first.id });
    const steps = [
      first,
      second,
      result('read_file', 'Заметки проекта', { parentId: first.id, isError: false }),
      result('read_file', 'missing.txt: файл не найден.', { parentId: second.id, isError: true }),
    ];
    const tools = buildTurnBlocks(steps, '').filter(
      (b): b is Extract<TurnBlock, { kind: 'tool' }> => b.kind === 'tool',
    );
    expect(tools.map((b) => [b.step.args, b.step.result, b.step.isError])).toEqual([
      ['{"path":"notes.txt"}', 'Заметки проекта', false],
      ['{"path":"missing.txt"}', 'missing.txt: файл не найден.', true],
    ]);
    expect(classifySteps(steps, null).tool.map((t) => t.result)).toEqual(tools.map((b) => b.step.result));
  });

  it('places quiet notes after the entry they followed, a failure with its details', () => {
    const steps = [
      step({ role: 'assistant', content: 'provider hiccup', providerNote: true }),
      call('glob', {}),
      result('glob', 'g'),
      step({ role: 'assistant', content: 'Boom', continuationNotice: true, turnFailure: { details: { status: 500 } } }),
      call('grep', {}),
    ];
    const blocks = buildTurnBlocks(steps, 'answer');
    expect(shape(blocks)).toEqual(['notice:provider hiccup', 'text:answer', 'tool:glob', 'notice:Boom', 'tool:grep']);
    expect(blocks[3]).toMatchObject({ failure: true, details: { status: 500 } });
  });

  it('times calls from their journal stamps and appends the live rows last', () => {
    const c = call('read_file', {}, { ts: 2000 });
    const blocks = buildTurnBlocks(
      [c, result('read_file', 'x', { ts: 2450 })],
      '',
      [{ id: 'live:1', name: 'grep', args: '{}', result: '' }],
      [{ id: 'live:2', name: 'shell', command: 'ls', output: '' }],
    );
    expect(blocks[0]).toMatchObject({ kind: 'tool', step: { durationMs: 450 } });
    expect(blocks.slice(1).map((b) => b.key)).toEqual(['live:t:0', 'live:b:0']);
  });

  it('skips a subagent launch that repeats a spawn of the same task', () => {
    const steps = [
      call('spawn_subagent', { task: 'Audit  Code' }),
      call('subagent:launch', ' audit code'),
      call('subagent:launch', 'other'),
    ];
    expect(shape(buildTurnBlocks(steps, ''))).toEqual(['subagent:Audit  Code', 'subagent:other']);
  });
});

describe('activity groups and summaries', () => {
  const tool = (key: string, name: string, res: string, extra: object = {}): TurnBlock => ({
    kind: 'tool',
    key,
    step: { id: key, name, args: '{}', result: res, ...extra },
  });
  const text = (key: string, t: string): TurnBlock => ({ kind: 'text', key, text: t });

  it('a single settled call stays a row; two form a group, active only while streaming with no text after it', () => {
    const one = groupTurnActivityBlocks([tool('a', 'glob', 'x'), text('t', 'hi')], {
      streaming: true,
      liveReasoningKey: null,
    });
    expect(one.map((i) => i.kind)).toEqual(['tool', 'text']);
    const blocks = [tool('a', 'glob', 'x'), tool('b', 'grep', 'y')];
    expect(groupTurnActivityBlocks(blocks, { streaming: true, liveReasoningKey: null })).toMatchObject([
      { kind: 'group', key: 'wg:a', active: true },
    ]);
    expect(
      groupTurnActivityBlocks([...blocks, text('t', 'done')], { streaming: true, liveReasoningKey: null })[0],
    ).toMatchObject({ active: false });
    // Awaiting and unfinished calls break a group.
    const broken = groupTurnActivityBlocks(
      [tool('a', 'glob', 'x'), tool('w', 'write_file', '', { needsApproval: true }), tool('b', 'grep', 'y')],
      {
        streaming: true,
        liveReasoningKey: null,
      },
    );
    expect(broken.map((i) => i.kind)).toEqual(['tool', 'tool', 'tool']);
  });

  it.each([
    [
      [tool('a', 'read_file', 'x'), tool('b', 'read_file', 'x'), tool('c', 'grep', 'x')],
      'Просмотрел 2 файла, провёл 1 поиск',
    ],
    [[tool('a', 'edit_file', 'x'), tool('b', 'mcp_x', 'x')], 'Изменил 1 файл, ещё 1 шаг'],
    [[tool('a', 'mcp_x', 'x'), tool('b', 'mcp_y', 'x')], 'Выполнено 2 шага'],
    // A write refused in read-only mode, a failed edit and a repeat changed nothing.
    [
      [
        tool('a', 'read_file', 'x'),
        tool('b', 'edit_file', 'Отказ: режим только для чтения', {
          isError: true,
          policyDenied: true,
          code: 'POLICY_DENIED',
        }),
      ],
      'Просмотрел 1 файл, ещё 1 шаг',
    ],
    [
      [
        tool('a', 'write_file', 'error: disk full', { isError: true }),
        tool('b', 'edit_file', 'ok', { duplicate: true }),
      ],
      'Выполнено 2 шага',
    ],
    [
      [tool('a', 'write_file', 'refused', { policyDenied: true, isError: true }), tool('b', 'write_file', 'ok')],
      'Изменил 1 файл, ещё 1 шаг',
    ],
    [[{ kind: 'reasoning', key: 'r', stepId: 'r', text: 'hm' } as TurnBlock], 'Размышлял'],
    [
      [{ kind: 'bash', key: 'b', step: { id: 'b', name: 'bash', command: 'ls', output: 'x' } } as TurnBlock],
      'Выполнил 1 команду',
    ],
  ])('summarises settled work (%#)', (blocks, label) => {
    expect(summarizeWorkActivity(blocks, { active: false }).label).toBe(label);
  });

  it('counts steps while active and sums known durations', () => {
    const blocks = [
      tool('a', 'glob', 'x', { durationMs: 1500 }),
      { kind: 'reasoning', key: 'r', stepId: 'r', text: 'x', ms: 1000 } as TurnBlock,
      tool('b', 'grep', 'y'),
    ];
    expect(summarizeWorkActivity(blocks, { active: true })).toEqual({
      label: 'Работает · 2 шага',
      duration: '2,5 с',
      stepCount: 2,
    });
  });

  it.each([
    [50, ''],
    [340, '340 мс'],
    [2000, '2 с'],
    [2540, '2,5 с'],
    [42_900, '42 с'],
    [65_000, '1м 5с'],
    [120_000, '2м'],
  ])('formats %d ms as "%s"', (ms, text) => {
    expect(formatWorkDuration(ms)).toBe(text);
  });

  it('marks a failed call followed by a successful retry as recovered', () => {
    const blocks = [
      tool('a', 'read_file', 'error: no such file', { isError: true }),
      tool('b', 'read_file', 'content'),
    ];
    expect([...recoveredBlockKeys(blocks, true)]).toEqual(['a']);
    expect([...recoveredBlockKeys([tool('a', 'read_file', 'x', { isError: true })], false)]).toEqual([]);
  });

  it('numbers repeated call signatures within the turn', () => {
    const sigs = callEnterSignatures([tool('a', 'glob', 'x'), tool('b', 'glob', 'x')], 'turn1');
    expect([...sigs.values()]).toEqual(['turn1/tool|glob|{}#1', 'turn1/tool|glob|{}#2']);
  });
});

describe('notes', () => {
  it.each([
    ['<session_plan>x</session_plan>', { label: 'План сессии', hidden: true }],
    ['Автоматический раунд цели 2 из 5.', { label: 'Продолжение цели', title: 'раунд 2 из 5' }],
    ['<goal_round>\nЦель (objective): "Ship it"\nРаунд: 3 из 4\n</goal_round>', { title: 'раунд 3 из 4 — Ship it' }],
    [
      'background job j1 (shell) finished [status: done, exit code 0]. Read its output',
      { title: 'j1 завершено (done, код 0)' },
    ],
    ['<system-reminder>x</system-reminder>', { label: 'Контекст хука', hidden: true }],
    ['<time>now</time>', { label: 'Время', hidden: true }],
  ])('reads the internal note %j', (text, expected) => {
    expect(parseInternalNote(text)).toMatchObject(expected);
  });

  it('recognises run-status lines only as whole words', () => {
    const a = (content: string) => isQuietNote({ id: 'x', ts: 1, kind: 'message', role: 'assistant', content });
    expect([
      a('Запуск завершён: stop'),
      a('run completed'),
      a('Status: done'),
      a('run completedly'),
      a('Running fine'),
    ]).toEqual([true, true, true, false, false]);
  });

  it('labels anchors and notes', () => {
    expect(turnAnchorLabel('   ', null)).toBe('без текста');
    expect(turnAnchorLabel('x'.repeat(70), null)).toBe(`${'x'.repeat(60)}…`);
    expect(turnAnchorLabel('Автоматический раунд цели 1 из 2', 'continuation')).toBe('Продолжение цели · раунд 1 из 2');
    expect(
      turnNoteKind({ id: 'x', ts: 1, kind: 'message', role: 'user', content: '[steering] x', steer: true }),
    ).toBeNull();
  });
});

describe('the chat error and live calls', () => {
  it('finds the failure notice of the current turn only', () => {
    const failure = step({
      role: 'assistant',
      content: 'Boom',
      continuationNotice: true,
      turnFailure: { details: null },
    });
    expect(failureCardInTranscript([user('a'), failure], 'Boom')).toBe(true);
    expect(failureCardInTranscript([user('a'), failure, user('b')], 'Boom')).toBe(false);
    expect(failureCardInTranscript([user('a'), failure, user('note', { continuationNotice: true })], 'Boom')).toBe(
      true,
    );
  });

  it('shows in-flight calls not yet recorded, except those waiting for approval', () => {
    const recorded = call('write_file', { path: 'a' }, { needsApproval: true });
    const { liveTools, liveBash } = liveCallBlocks(
      [recorded],
      [
        { id: '1', name: 'write_file', arguments: recorded.content! },
        { id: '2', name: 'grep', arguments: '{"pattern":"x"}' },
        { id: '3', name: 'shell', arguments: '{"command":"ls"}' },
      ],
    );
    expect(liveTools.map((t) => t.id)).toEqual(['live:2']);
    expect(liveBash.map((b) => b.command)).toEqual(['ls']);
    expect(liveAnswerFloor([call('x', {}, { textOffset: 7 }), call('y', {}, { textOffset: 3 })], [], [])).toBe(7);
    expect(liveAnswerFloor([], liveTools, [])).toBe(Number.POSITIVE_INFINITY);
  });
});
