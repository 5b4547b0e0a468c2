import { describe, expect, it } from 'vitest';
import { journalStats } from './journalStats';

const ev = (type: string, at: number, extra: Record<string, unknown> = {}) => ({
  envelope: { timestamp_millis: at },
  kind: { kind: type, ...extra },
});

describe('journalStats', () => {
  it('counts turns with steps, steps, calls and the measured times over the whole log', () => {
    const stats = journalStats([
      ev('turn_started', 1000),
      ev('step_started', 1000),
      ev('request_header', 1100),
      ev('assistant_chunk', 1150, { delta: '' }),
      ev('assistant_chunk', 1300, { delta: 'При' }),
      ev('assistant_message', 1500),
      ev('assistant_message', 9000),
      ev('tool_call', 1600, { call_id: 'c1', name: 'shell', arguments: '{"command":"ls"}' }),
      ev('tool_result', 1900, { call_id: 'c1' }),
      ev('tool_result', 2000, { call_id: 'never-called' }),
      ev('step_ended', 2000),
      ev('turn/start', 3000),
      ev('turn_ended', 3100),
      ev('schedule_created', 50_000, { schedule_id: 'r1' }),
      ev('schedule_fired', 90_000, { schedule_id: 'r1' }),
      ev('feedback_set', 95_000, { message_id: 'm', rating: 'up', version: 1 }),
    ]);
    expect(stats).toMatchObject({
      scope: 'whole-log',
      turns: 1,
      steps: 1,
      toolCalls: 1,
      llmMs: 400,
      firstTokenMs: 200,
      decodeMs: 200,
      toolMs: 300,
    });
    expect(stats!.startedAt).toBe(new Date(1000).toISOString());
    expect(stats!.endedAt).toBe(new Date(3100).toISOString());
  });

  it('a tool-{digits} call repeating a real call of the same turn is not counted, nor its result', () => {
    const stats = journalStats([
      ev('turn_started', 0),
      ev('tool_call', 10, { call_id: 'call_a', name: 'shell', arguments: '{"command":"make"}' }),
      ev('tool_call', 20, { call_id: 'tool-3', name: 'shell', arguments: { cmd: 'make' } }),
      ev('tool_result', 500, { call_id: 'tool-3' }),
      ev('tool_result', 30, { call_id: 'call_a' }),
      ev('step_ended', 40),
    ]);
    expect(stats).toMatchObject({ toolCalls: 1, toolMs: 20 });
  });

  it.each([
    ['no turn and no step', [ev('assistant_message', 5), 'junk', null]],
    [
      'turns without steps, as a local run mirrors them',
      [
        ev('turn_started', 1),
        ev('user_message', 2, { content: 'привет' }),
        ev('assistant_message', 3, { content: 'Готово.' }),
        ev('terminal', 4, { reason: 'completed' }),
        ev('turn_ended', 5, { terminal: 'completed' }),
      ],
    ],
  ])('a journal with %s gives nothing', (_case, events) => {
    expect(journalStats(events)).toBeNull();
  });
});
