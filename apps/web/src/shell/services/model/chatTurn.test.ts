import { describe, expect, it } from 'vitest';
import { contentTextOf, mergeToolCallDelta, TurnFields, type PendingToolCall } from './chatTurn';
import { reasoningTextOf } from './responses';

const fn = (name: string | undefined, args: string | undefined) => ({
  ...(name !== undefined ? { name } : {}),
  ...(args !== undefined ? { arguments: args } : {}),
});

function merged(fragments: unknown[]) {
  const calls: PendingToolCall[] = [];
  for (const f of fragments) mergeToolCallDelta(calls, f);
  return calls.map((call) => [call.id, call.function.name, call.function.arguments]);
}

describe('tool-call fragments', () => {
  it.each([
    {
      shape: 'the usual: index, then id and name on the first fragment only',
      fragments: [
        { index: 0, id: 'a', type: 'function', function: fn('read_file', '') },
        { index: 0, function: fn(undefined, '{"path":') },
        { index: 1, id: 'b', type: 'function', function: fn('grep', '{"q":"x"}') },
        { index: 0, function: fn(undefined, '"a"}') },
      ],
      calls: [
        ['a', 'read_file', '{"path":"a"}'],
        ['b', 'grep', '{"q":"x"}'],
      ],
    },
    {
      shape: 'every whole call at index 0 with its own id and name',
      fragments: [
        { index: 0, id: 'a', type: 'function', function: fn('read_file', '{"path":"a"}') },
        { index: 0, id: 'b', type: 'function', function: fn('read_file', '{"path":"b"}') },
      ],
      calls: [
        ['a', 'read_file', '{"path":"a"}'],
        ['b', 'read_file', '{"path":"b"}'],
      ],
    },
    {
      shape: 'no index at all',
      fragments: [
        { id: 'a', function: fn('read_file', '{"pa') },
        { function: fn(undefined, 'th":"a"}') },
        { id: 'b', function: fn('shell', '') },
        { function: fn(undefined, '{"command":"ls"}') },
      ],
      calls: [
        ['a', 'read_file', '{"path":"a"}'],
        ['b', 'shell', '{"command":"ls"}'],
      ],
    },
    {
      shape: 'no index and no id, each whole call with its name',
      fragments: [{ function: fn('read_file', '{"path":"a"}') }, { function: fn('read_file', '{"path":"b"}') }],
      calls: [
        ['', 'read_file', '{"path":"a"}'],
        ['', 'read_file', '{"path":"b"}'],
      ],
    },
    {
      shape: 'the first fragment without arguments, the last on the finish chunk',
      fragments: [
        { index: 0, id: 'a', type: 'function', function: fn('read_file', undefined) },
        { index: 0, function: fn(undefined, '{"path":"a"}') },
        { index: 0, function: fn(undefined, '') },
      ],
      calls: [['a', 'read_file', '{"path":"a"}']],
    },
    {
      shape: 'gaps in the indices',
      fragments: [
        { index: 0, id: 'a', function: fn('read_file', '{"path":"a"}') },
        { index: 2, id: 'c', function: fn('read_file', '{"path":') },
        { index: 2, function: fn(undefined, '"c"}') },
      ],
      calls: [
        ['a', 'read_file', '{"path":"a"}'],
        ['c', 'read_file', '{"path":"c"}'],
      ],
    },
    {
      shape: 'id, type and name repeated on every fragment of one call',
      fragments: [
        { index: 0, id: 'a', type: 'function', function: fn('read_file', '{"pa') },
        { index: 0, id: 'a', type: 'function', function: fn('read_file', 'th":"a"}') },
        { index: 0, id: 'a', type: 'function', function: fn('read_file', '') },
      ],
      calls: [['a', 'read_file', '{"path":"a"}']],
    },
    {
      shape: 'a fresh id on every fragment, the name only on the first',
      fragments: [
        { index: 0, id: 'a1', function: fn('read_file', '{"pa') },
        { index: 0, id: 'a2', function: fn(undefined, 'th":"a"}') },
        { index: 0, id: 'a3', function: fn(undefined, '') },
      ],
      calls: [['a1', 'read_file', '{"path":"a"}']],
    },
    {
      shape: 'the first fragment without an index, the rest under one',
      fragments: [
        { id: 'a', type: 'function', function: fn('read_file', '{"pa') },
        { index: 0, function: fn(undefined, 'th":') },
        { index: 0, function: fn(undefined, '"a"}') },
      ],
      calls: [['a', 'read_file', '{"path":"a"}']],
    },
    {
      shape: 'a name split over two fragments before the arguments',
      fragments: [
        { index: 0, id: 'a', function: fn('read_', '') },
        { index: 0, function: fn('file', '{}') },
      ],
      calls: [['a', 'read_file', '{}']],
    },
    {
      // Bad input stays apart: the second whole call with a repeated id is a call of its own.
      shape: 'a repeated id on a second whole call',
      fragments: [
        { index: 0, id: 'a', function: fn('shell', '{"command":"ls"}') },
        { index: 0, id: 'a', function: fn('shell', '{"command":"pwd"}') },
      ],
      calls: [
        ['a', 'shell', '{"command":"ls"}'],
        ['a', 'shell', '{"command":"pwd"}'],
      ],
    },
    {
      shape: 'arguments that never parse keep arriving on the open call',
      fragments: [
        { index: 0, id: 'a', function: fn('shell', '{"command":') },
        { index: 0, function: fn(undefined, '"ls"}}') },
      ],
      calls: [['a', 'shell', '{"command":"ls"}}']],
    },
  ])('$shape', ({ fragments, calls }) => {
    expect(merged(fragments)).toEqual(calls);
  });

  it('keeps the unknown members of a call as they came', () => {
    const calls: PendingToolCall[] = [];
    const signature = { google: { thought_signature: 'c2lnbg==' } };
    mergeToolCallDelta(calls, { index: 0, id: 'a', type: 'function', extra_content: signature, function: fn('f', '') });
    mergeToolCallDelta(calls, { index: 0, function: { arguments: '{}', strict: true } });
    expect(calls[0]).toEqual({
      index: 0,
      id: 'a',
      type: 'function',
      extra_content: signature,
      function: { name: 'f', arguments: '{}', strict: true },
    });
  });
});

describe('the text and reasoning of a delta', () => {
  it.each([
    { delta: { content: 'a' }, text: 'a', reasoning: '' },
    {
      delta: {
        content: [
          { type: 'thinking', thinking: [{ type: 'text', text: 'hmm' }] },
          { type: 'text', text: 'yes' },
        ],
      },
      text: 'yes',
      reasoning: 'hmm',
    },
    { delta: { content: null, refusal: 'I cannot help with that.' }, text: 'I cannot help with that.', reasoning: '' },
    { delta: { reasoning: 'r', content: '' }, text: '', reasoning: 'r' },
    {
      delta: { reasoning_details: [{ type: 'reasoning.text', text: 'd', index: 0 }], refusal: '' },
      text: '',
      reasoning: 'd',
    },
  ])('$delta', ({ delta, text, reasoning }) => {
    expect(contentTextOf(delta)).toBe(text);
    expect(reasoningTextOf(delta)).toBe(reasoning);
  });
});

describe('the provider members of a turn', () => {
  const fields = (deltas: unknown[]) => {
    const f = new TurnFields();
    for (const d of deltas) f.add(d);
    return f.members();
  };

  it.each([
    {
      provider: 'reasoning_content in pieces (DeepSeek, Kimi)',
      deltas: [
        { role: 'assistant', content: null, reasoning_content: 'Let me ' },
        { content: null, reasoning_content: 'look.' },
        { content: '', reasoning_content: null, tool_calls: [{ index: 0 }] },
      ],
      members: { reasoning_content: 'Let me look.' },
    },
    {
      provider: 'thinking blocks with their signature (a LiteLLM proxy)',
      deltas: [
        { thinking_blocks: [{ type: 'thinking', thinking: 'Plan', signature: '' }], reasoning_content: 'Plan' },
        { thinking_blocks: [{ type: 'thinking', thinking: ' it' }], reasoning_content: ' it' },
        { thinking_blocks: [{ type: 'thinking', thinking: '', signature: 'EqQBCkYI' }] },
        { thinking_blocks: [{ type: 'redacted_thinking', data: 'opaque' }] },
      ],
      members: {
        thinking_blocks: [
          { type: 'thinking', thinking: 'Plan it', signature: 'EqQBCkYI' },
          { type: 'redacted_thinking', data: 'opaque' },
        ],
        reasoning_content: 'Plan it',
      },
    },
    {
      provider: 'reasoning and reasoning_details by index (OpenRouter)',
      deltas: [
        {
          reasoning: 'Think',
          reasoning_details: [{ type: 'reasoning.text', text: 'Think', format: 'anthropic-claude-v1', index: 0 }],
        },
        { reasoning: 'ing', reasoning_details: [{ type: 'reasoning.text', text: 'ing', index: 0 }] },
        {
          reasoning: null,
          reasoning_details: [{ type: 'reasoning.text', text: '', signature: 'sig', index: 0 }],
        },
        { reasoning_details: [{ type: 'reasoning.encrypted', data: 'blob', index: 1 }] },
      ],
      members: {
        reasoning: 'Thinking',
        reasoning_details: [
          { type: 'reasoning.text', text: 'Thinking', format: 'anthropic-claude-v1', index: 0, signature: 'sig' },
          { type: 'reasoning.encrypted', data: 'blob', index: 1 },
        ],
      },
    },
    {
      provider: 'a label repeated on every delta (a channel name)',
      deltas: [
        { reasoning: 'a', channel: 'analysis' },
        { reasoning: 'b', channel: 'analysis' },
      ],
      members: { reasoning: 'ab' },
    },
  ])('$provider', ({ deltas, members }) => {
    expect(fields(deltas)).toEqual(members);
  });
});
