import { describe, expect, it } from 'vitest';
import { estimateMessageTokens, isCompactionDue, measureContext, repairConversation, textTokens } from './context';
import type { ModelMessage } from './types';

describe('token estimate', () => {
  it.each([
    ['', 0],
    ['abc', 1],
    ['abcdefghi', 3],
    ['ё', 1], // 2 bytes
    ['😀😀', 2], // 8 bytes
  ])('%j counts %i tokens', (text, tokens) => {
    expect(textTokens(text)).toBe(tokens);
  });

  it('counts message overheads, typed parts and tool calls', () => {
    expect(estimateMessageTokens({ role: 'user', content: 'abcdefgh' })).toBe(2 + 4);
    expect(estimateMessageTokens({ role: 'system', content: '' })).toBe(0);
    expect(
      estimateMessageTokens({
        role: 'user',
        content: [
          { type: 'text', text: 'abcd' },
          { type: 'reasoning', text: 'abcd' },
        ],
      }),
    ).toBe(4 + 1 + 4 + 1 + 4);
    const call = { id: 'c', type: 'function', function: { name: 'x', arguments: '{}' } };
    const withCall = estimateMessageTokens({ role: 'assistant', content: null, tool_calls: [call] });
    expect(withCall).toBe(4 + Math.ceil(JSON.stringify(call).length / 4) + 4);
    // Deep nesting stops at depth 8 and counts the rest as one JSON value.
    let deep: unknown = 'x';
    for (let i = 0; i < 12; i += 1) deep = [deep];
    expect(estimateMessageTokens({ role: 'user', content: deep })).toBeGreaterThan(4);
  });

  it('measures system, tools and messages separately and does not count a leading system message twice', () => {
    const messages: ModelMessage[] = [
      { role: 'system', content: 'abcdefgh' },
      { role: 'user', content: 'abcd' },
    ];
    const m = measureContext(messages, 'abcdefgh', [{ type: 'function' }], 120, 100, { provider: 'p', model: 'm' });
    expect(m.breakdown).toEqual({ systemTokens: 6, toolsTokens: 4 + 6, messageTokens: 5 });
    expect(m.projectedTokens).toBe(21);
    expect(m.occupancy).toBeCloseTo(0.21);
    expect(m.reportedTokens).toBe(120);
    expect(m.route).toEqual({ provider: 'p', model: 'm' });
    const noPrompt = measureContext(messages, '', [], null, null);
    expect(noPrompt.breakdown).toEqual({ systemTokens: 6, toolsTokens: 0, messageTokens: 5 });
    expect(noPrompt.occupancy).toBeNull();
    expect(noPrompt.route).toBeNull();
  });

  it('is due from 70% of a known window', () => {
    expect(isCompactionDue(70, 100)).toBe(true);
    expect(isCompactionDue(69, 100)).toBe(false);
    expect(isCompactionDue(10_000, null)).toBe(false);
  });

  it('repairs a tool answer without its call and keeps system messages', () => {
    const out = repairConversation([
      { role: 'system', content: 's' },
      { role: 'user', content: 'u' },
      { role: 'tool', content: 'orphan', tool_call_id: 'c1' },
    ]);
    expect(out.droppedToolMessages).toBe(1);
    expect(out.messages.map((m) => m.role)).toEqual(['system', 'user']);
  });
});
