import { describe, expect, it } from 'vitest';
import type { RunEvent } from './runEvents';
import { normalizeCompactionMeta, RunEventReducer, turnTimingRecord, type RunEffect } from './runReducer';

/** Applies events with rising sequences (unless given) and returns every effect. */
function play(reducer: RunEventReducer, events: Array<Partial<RunEvent> & { kind: string }>): RunEffect[] {
  let n = reducer.lastSequence;
  return events.flatMap((e) => reducer.apply({ at: 1, ...e, sequence: e.sequence ?? (n += 1) } as RunEvent));
}

const last = (effects: RunEffect[], type: string) =>
  effects.filter((e) => e.type === type).at(-1) as Record<string, unknown>;

describe('run event reducer', () => {
  it('applies a repeated event once and joins turns with a blank line', () => {
    const r = new RunEventReducer({
      runId: 'r',
      seedMessages: [
        { role: 'system', content: 'sys' },
        { role: 'user', content: 'hi' },
      ],
    });
    play(r, [{ kind: 'token', turn: 1, text: 'One' }]);
    expect(r.apply({ sequence: 1, kind: 'token', at: 1, turn: 1, text: 'One' })).toEqual([]);
    const effects = play(r, [
      { kind: 'tool_call', turn: 1, callId: 'c1', name: 'read_file', args: '{"path":"a"}' },
      { kind: 'turn_end', turn: 1, text: 'One', hasToolCalls: true },
      {
        kind: 'tool_result',
        turn: 1,
        callId: 'c1',
        result: 'shown',
        modelResult: 'for model',
        durationMs: 5,
        isError: false,
      },
      { kind: 'token', turn: 2, text: 'Two' },
      { kind: 'turn_end', turn: 2, text: 'Two' },
      { kind: 'done' },
    ]);
    expect(last(effects, 'token')['fullText']).toBe('One\n\nTwo');
    expect(r.answer).toBe('One\n\nTwo');
    expect(last(effects, 'tool_result')['details']).toEqual({ durationMs: 5 });
    expect(r.terminal).toMatchObject({ status: 'done', answer: 'One\n\nTwo', partialAnswer: 'One\n\nTwo', code: null });
    expect(r.messages).toEqual([
      { role: 'user', content: 'hi' },
      {
        role: 'assistant',
        content: 'One',
        tool_calls: [{ id: 'c1', type: 'function', function: { name: 'read_file', arguments: '{"path":"a"}' } }],
      },
      { role: 'tool', content: 'for model', tool_call_id: 'c1' },
      { role: 'assistant', content: 'Two' },
    ]);
  });

  it('rolls a retried turn back to its first output', () => {
    const r = new RunEventReducer({ runId: 'r' });
    play(r, [
      { kind: 'token', turn: 1, text: 'A' },
      { kind: 'turn_end', turn: 1, text: 'A', hasToolCalls: true, toolCalls: [{ id: 'c', name: 'x', args: null }] },
      { kind: 'token', turn: 2, text: 'broken' },
      { kind: 'reasoning', turn: 2, delta: 'think' },
    ]);
    const [retry] = play(r, [{ kind: 'turn_retry', turn: 2, attempt: 2 }]);
    expect(retry).toMatchObject({
      type: 'turn_retry',
      turn: 2,
      attempt: 2,
      fullText: 'A',
      answerText: '',
      segmentText: 'A',
    });
    const after = play(r, [
      { kind: 'reasoning', turn: 2, delta: 'again' },
      { kind: 'token', turn: 2, text: 'B' },
    ]);
    expect(last(after, 'reasoning')['full']).toBe('again');
    expect(last(after, 'token')['fullText']).toBe('A\n\nB');
    const [resumed] = play(r, [{ kind: 'resumed', reason: 'daemon_restart' }]);
    expect(resumed).toMatchObject({ discardedTurn: 2, fullText: 'A' });
    expect(r.messages[0]!.tool_calls![0]!.function.arguments).toBe('{}');
  });

  it('places early, late and repeated tool calls in the right assistant message', () => {
    const r = new RunEventReducer({ runId: 'r' });
    play(r, [
      { kind: 'tool_call', turn: 1, callId: 'early', name: 'a' },
      {
        kind: 'turn_end',
        turn: 1,
        text: '',
        hasToolCalls: true,
        toolCalls: [
          { id: 'given', name: 'g', arguments: { x: 1 } },
          { id: 'early', name: 'a' },
        ],
      },
      { kind: 'tool_call', turn: 1, callId: 'late', name: 'b', args: '{"q":1}' },
      { kind: 'tool_call', turn: 1, callId: 'late', name: 'b' },
      { kind: 'tool_call', turn: 1, callId: 'given', name: 'g' },
    ]);
    const [assistant] = r.messages;
    expect(assistant!.content).toBeNull();
    expect(assistant!.tool_calls!.map((c) => [c.id, c.function.arguments])).toEqual([
      ['given', '{"x":1}'],
      ['early', '{}'],
      ['late', '{"q":1}'],
    ]);
  });

  it('writes steering into the transcript before the next turn’s first output, or at the end', () => {
    const r = new RunEventReducer({ runId: 'r' });
    play(r, [
      { kind: 'token', turn: 3, text: 'x' },
      { kind: 'steering', text: 'go left' },
      { kind: 'turn_end', turn: 3, text: 'x' },
      { kind: 'token', turn: 4, text: 'y' },
      { kind: 'turn_end', turn: 4, text: 'y' },
      { kind: 'steering', text: 'stop soon' },
      { kind: 'done' },
    ]);
    expect(r.messages.map((m) => m.content)).toEqual(['x', '[steering] go left', 'y', '[steering] stop soon']);
  });

  it('replaces the transcript on a compaction and does not announce its calls again', () => {
    const r = new RunEventReducer({ runId: 'r' });
    const messages = [
      { role: 'assistant', content: null, tool_calls: [{ id: 'old', function: { name: 'f', arguments: '{}' } }] },
      { role: 'system', content: 's' },
    ];
    const [effect] = play(r, [
      { kind: 'context_compacted', summary: 'sum', messages, afterTokens: 500, contextWindow: 1000 },
    ]);
    expect(effect).toMatchObject({
      summary: 'sum',
      messagesIncluded: true,
      meter: { projectedTokens: 500, contextWindow: 1000, occupancy: 0.5 },
    });
    play(r, [{ kind: 'turn_end', turn: 1, text: 't', toolCalls: [{ id: 'old', name: 'f' }] }]);
    expect(r.messages).toHaveLength(2);
    expect(r.messages[1]!.tool_calls).toBeUndefined();
  });

  it.each([
    [{ code: 'MODEL_RETRY', attempt: 1, attempts: 3 }, 'Повтор запроса к провайдеру (#2 из 3).'],
    [{ retry: true, attempt: 2.7, attempts: 2 }, 'Повтор запроса к провайдеру (#3).'],
    [{ code: 'MODEL_RETRY', attempt: 0 }, null],
    [{ code: 'X', message: '  slow provider ' }, 'slow provider'],
    [{ code: 'AUTH_EXPIRED' }, 'Провайдер отклонил вход: доступ обновляется, запуск ждёт и продолжит сам.'],
    [{ code: 'AUTH_EXPIRED', reason: 'restart' }, ''],
    [{ code: 'X' }, null],
  ])('a non-fatal error %j gives the notice %j', (event, text) => {
    const effects = play(new RunEventReducer({ runId: 'r' }), [{ kind: 'error', ...event }]);
    if (text === null) expect(effects).toEqual([]);
    else expect(effects).toEqual([expect.objectContaining({ type: 'notice', text })]);
  });

  it('ends failed with the partial answer, cancelled with the run’s answer; a truncation does not move the sequence', () => {
    const r = new RunEventReducer({ runId: 'r' });
    play(r, [
      { kind: 'token', turn: 1, text: 'half' },
      { kind: 'turn_end', turn: 1, text: 'half' },
    ]);
    expect(r.apply({ sequence: 1, kind: 'truncated', at: 1, earliestAvailable: 7 })).toEqual([
      { type: 'journal_truncated', requestedAfter: 1, earliestAvailable: 7, dropped: null },
    ]);
    expect(r.lastSequence).toBe(2);
    const failed = new RunEventReducer({ runId: 'r' });
    play(failed, [
      { kind: 'error', fatal: true, partialAnswer: 'so far', code: 'BOOM', goalStop: { reason: 'x', note: '  ' } },
    ]);
    expect(failed.terminal).toMatchObject({
      status: 'failed',
      answer: '',
      partialAnswer: 'so far',
      code: 'BOOM',
      message: null,
      goalStop: null,
    });
    play(r, [{ kind: 'cancelled', reason: 'user', goalStop: { note: 'n' } }]);
    expect(r.terminal).toMatchObject({
      status: 'cancelled',
      answer: '',
      partialAnswer: 'half',
      reason: 'user',
      goalStop: { reason: null, note: 'n' },
    });
  });

  it('normalises compaction meta and turn timing', () => {
    expect(
      normalizeCompactionMeta({
        beforeTokens: 900.6,
        afterTokens: -3,
        contextWindow: 1000,
        instruction: '  ',
        method: 'x',
      }),
    ).toEqual({
      trigger: 'auto',
      method: 'llm',
      beforeTokens: 901,
      afterTokens: 0,
      contextWindow: 1000,
      beforePercent: 90,
      afterPercent: 0,
      compactedMessages: 0,
      keptMessages: 0,
    });
    expect(turnTimingRecord({ turn: 1, ttftMs: 10, genMs: 50, totalMs: -1, usage: { completion_tokens: 20 } })).toEqual(
      { turn: 1, ttftMs: 10, totalMs: 0, genMs: 50, outputTokens: 20, genTokens: 20 },
    );
    expect(turnTimingRecord({ turn: 1, ttftMs: null, genMs: 50, totalMs: 100, usage: null })).toMatchObject({
      genMs: null,
      outputTokens: 0,
    });
  });
});
