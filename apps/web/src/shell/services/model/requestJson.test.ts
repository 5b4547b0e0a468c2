import { describe, expect, it } from 'vitest';
import { requestBodyJson, serialiseMessagesOnce, type MessageJsonCache } from './requestJson';

const lent = (request: object): MessageJsonCache => {
  const cache: MessageJsonCache = new WeakMap();
  serialiseMessagesOnce(request, cache);
  return cache;
};

describe('the JSON of a request body', () => {
  it.each([
    ['messages in the middle', { model: 'm', messages: [{ role: 'user', content: 'привет "мир"\n' }], stream: true }],
    ['members that JSON leaves out', { model: 'm', skip: undefined, fn: () => 1, messages: [], max_tokens: 5 }],
    ['odd messages', { messages: [null, 3, 'text', undefined, [{ a: 1 }]], tools: [{ type: 'function' }] }],
    ['no messages at all', { model: 'm', input: [{ role: 'user' }] }],
  ])('reads as JSON.stringify does: %s', (_name, body) => {
    const request = {};
    lent(request);
    expect(requestBodyJson(request, body)).toBe(JSON.stringify(body));
    expect(requestBodyJson({}, body)).toBe(JSON.stringify(body));
  });

  it('carries a replaced message as it is now, a kept one as it was', () => {
    const kept = { role: 'user', content: 'task' };
    const first = { role: 'tool', tool_call_id: 'c1', content: 'long output' };
    const cache: MessageJsonCache = new WeakMap();
    const step1 = { model: 'm', messages: [kept, first] };
    serialiseMessagesOnce(step1, cache);
    expect(JSON.parse(requestBodyJson(step1, step1))).toEqual(step1);
    // The same call's result, shortened: a new object with the same role and id.
    const step2 = { model: 'm', messages: [kept, { ...first, content: 'short' }, { role: 'assistant', content: 'x' }] };
    serialiseMessagesOnce(step2, cache);
    expect(requestBodyJson(step2, step2)).toBe(JSON.stringify(step2));
  });

  it('carries the tool list offered now', () => {
    const cache: MessageJsonCache = new WeakMap();
    const all = [{ name: 'read_file' }, { name: 'shell' }];
    const bodies = [all, all, all.slice(0, 1)].map((tools) => ({ model: 'm', messages: [], tools }));
    for (const body of bodies) {
      serialiseMessagesOnce(body, cache);
      expect(requestBodyJson(body, body)).toBe(JSON.stringify(body));
    }
  });
});
