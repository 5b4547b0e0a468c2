import { describe, expect, it, vi } from 'vitest';
import {
  TRUNCATION_MARKER,
  appendTrajectoryStep,
  parseTranscriptText,
  repairConversation,
  repairTranscript,
  replaceTrajectoryStep,
  transcriptSearchText,
  type ChatMessage,
  type TrajectoryStep,
} from './transcript';

const user = (content: string): ChatMessage => ({ role: 'user', content });
const calls = (...ids: string[]): ChatMessage => ({
  role: 'assistant',
  content: null,
  tool_calls: ids.map((id) => ({ id, type: 'function', function: { name: 'read_file', arguments: '{}' } })),
});
const answer = (id: string): ChatMessage => ({ role: 'tool', content: 'out', tool_call_id: id });

describe('repairConversation', () => {
  it.each([
    {
      name: 'well-formed stays the same array',
      input: [user('a'), calls('c1'), answer('c1')],
      ids: null,
      dropped: [0, 0, 0],
    },
    {
      name: 'an answer without its call is dropped',
      input: [user('a'), answer('c9')],
      ids: [['user']],
      dropped: [1, 0, 0],
    },
    {
      name: 'a call without answer is dropped with its blank message',
      input: [user('a'), calls('c1'), user('b')],
      ids: [['user'], ['user']],
      dropped: [0, 1, 1],
    },
    {
      name: 'only answered calls remain',
      input: [calls('c1', 'c2'), answer('c2')],
      ids: [['assistant', 'c2'], ['tool']],
      dropped: [0, 1, 0],
    },
    {
      name: 'a second answer to one call is dropped',
      input: [calls('c1'), answer('c1'), answer('c1')],
      ids: [['assistant', 'c1'], ['tool']],
      dropped: [1, 0, 0],
    },
    {
      name: 'an answer after the group closed is dropped',
      input: [calls('c1'), user('x'), answer('c1')],
      ids: [['user']],
      dropped: [1, 1, 1],
    },
    {
      name: 'a repeated call id keeps only its first call',
      input: [calls('c1', 'c1'), answer('c1')],
      ids: [['assistant', 'c1'], ['tool']],
      dropped: [0, 1, 0],
    },
    {
      name: 'a message with text keeps its text when its calls go',
      input: [{ ...calls('c1'), content: 'thinking aloud' }, user('y')],
      ids: [['assistant'], ['user']],
      dropped: [0, 1, 0],
    },
    {
      name: 'an empty tool_calls array goes, and so does a blank message',
      input: [{ role: 'assistant', content: ' ', tool_calls: [] }],
      ids: [],
      dropped: [0, 0, 1],
    },
  ] as { name: string; input: ChatMessage[]; ids: string[][] | null; dropped: number[] }[])(
    '$name',
    ({ input, ids, dropped }) => {
      const out = repairConversation(input);
      expect([out.droppedToolMessages, out.droppedToolCalls, out.droppedAssistantMessages]).toEqual(dropped);
      if (ids === null) {
        expect(out.messages).toBe(input);
        expect(out.changed).toBe(false);
        return;
      }
      expect(out.messages.map((m) => [m.role, ...(m.tool_calls ?? []).map((c) => c.id)])).toEqual(ids);
    },
  );
});

describe('reading a stored transcript', () => {
  it('treats missing or non-array members as empty, warns once about a repair and reports the marker', () => {
    const warn = vi.fn();
    const repaired = repairTranscript(
      { messages: [user('a'), answer('lost')], plan: 'x', extra: 1, [TRUNCATION_MARKER]: true },
      warn,
    );
    expect(repaired).toEqual({ messages: [user('a')], trajectory: [], plan: [], truncated: true });
    expect(warn).toHaveBeenCalledExactlyOnceWith(
      'История сессии исправлена при чтении: удалено ответов инструментов без вызова — 1, вызовов без ответа — 0.',
    );
    const clean = vi.fn();
    repairTranscript({ messages: [user('a')] }, clean);
    expect(clean).not.toHaveBeenCalled();
  });

  it.each([['not json'], ['[1,2]'], ['null'], [42]])('%s is no transcript', (text) => {
    expect(parseTranscriptText(text, () => {})).toBeNull();
  });

  it('a transcript with only a plan reads back with its plan', () => {
    expect(parseTranscriptText('{"plan":[{"id":"p0","text":"a","status":"done"}]}', () => {})).toMatchObject({
      messages: [],
      trajectory: [],
      plan: [{ id: 'p0' }],
    });
  });
});

describe('trajectory writing rules', () => {
  const step = (id: string, extra: Partial<TrajectoryStep> = {}): TrajectoryStep => ({
    id,
    ts: 1,
    kind: 'message',
    role: 'assistant',
    ...extra,
  });

  it('rawUsage stays only on the newest step that carries it', () => {
    let t = appendTrajectoryStep([], step('a', { rawUsage: { total: 1 } }));
    t = appendTrajectoryStep(t, step('b'));
    expect(t.map((s) => 'rawUsage' in s)).toEqual([true, false]);
    t = appendTrajectoryStep(t, step('c', { rawUsage: { total: 2 } }));
    expect(t.map((s) => 'rawUsage' in s)).toEqual([false, false, true]);
    t = replaceTrajectoryStep(t, step('a', { content: 'edited', rawUsage: { total: 3 } }));
    expect(t.map((s) => s.rawUsage?.total ?? null)).toEqual([3, null, null]);
  });

  it('search text lists message contents, then step tool names and contents, then plan texts', () => {
    expect(
      transcriptSearchText({
        messages: [user('hello'), { role: 'assistant', content: null }],
        trajectory: [step('s', { kind: 'tool_call', toolName: 'grep', content: '{"q":1}' })],
        plan: [{ id: 'p0', text: 'ship it', status: 'pending' }],
      }),
    ).toBe('hello\ngrep\n{"q":1}\nship it');
  });
});
