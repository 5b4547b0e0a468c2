import { describe, expect, it } from 'vitest';
import {
  fromResponsesAnswer,
  normalizeUsage,
  reasoningTextOf,
  ResponsesStreamAdapter,
  toResponsesBody,
} from './responses';

type Events = Array<[string | null, unknown]>;

/** Feeds events and gathers what the chunks carry. */
function run(events: Events) {
  const adapter = new ResponsesStreamAdapter();
  const out = {
    text: '',
    reasoning: '',
    calls: [] as Array<{ index: number; id?: string; name: string; args: string }>,
    finish: null as string | null,
    usage: undefined as unknown,
    done: false,
    errors: [] as unknown[],
    ttft: 0,
  };
  for (const [name, data] of events) {
    const r = adapter.feed(name, data);
    if (r.countsAsTtft) out.ttft += 1;
    if (r.error) out.errors.push(r.error);
    if (r.done) out.done = true;
    const choice = r.delta?.choices?.[0];
    if (!choice) continue;
    const delta = choice.delta ?? {};
    if (typeof delta.content === 'string') out.text += delta.content;
    if (typeof delta.reasoning_content === 'string') out.reasoning += delta.reasoning_content;
    for (const call of delta.tool_calls ?? []) {
      let entry = out.calls.find((c) => c.index === call.index);
      if (!entry) out.calls.push((entry = { index: call.index!, name: '', args: '' }));
      if (call.id) entry.id = call.id;
      entry.name += call.function?.name ?? '';
      entry.args += call.function?.arguments ?? '';
    }
    if (choice.finish_reason) out.finish = choice.finish_reason;
    if (r.delta?.usage) out.usage = r.delta.usage;
  }
  return out;
}

const ev = (type: string, data: Record<string, unknown> = {}): [string, unknown] => [type, { type, ...data }];

describe('ResponsesStreamAdapter', () => {
  it('a call added empty, streamed in pieces and repeated whole at the end is given once', () => {
    const item = { id: 'fc_1', type: 'function_call', call_id: 'call_1', name: 'read_file', arguments: '' };
    const got = run([
      ev('response.created', { response: { id: 'resp_1', model: 'gpt-x' } }),
      ev('response.output_item.added', { output_index: 1, item }),
      ev('response.function_call_arguments.delta', { item_id: 'fc_1', output_index: 1, delta: '{"path":' }),
      ev('response.function_call_arguments.delta', { item_id: 'fc_1', output_index: 1, delta: '"a.txt"}' }),
      ev('response.function_call_arguments.done', { item_id: 'fc_1', output_index: 1, arguments: '{"path":"a.txt"}' }),
      ev('response.output_item.done', {
        output_index: 1,
        item: { ...item, arguments: '{"path":"a.txt"}', status: 'completed' },
      }),
      ev('response.completed', { response: { id: 'resp_1', usage: { input_tokens: 5, output_tokens: 7 } } }),
    ]);
    expect(got.calls).toEqual([{ index: 0, id: 'call_1', name: 'read_file', args: '{"path":"a.txt"}' }]);
    expect(got).toMatchObject({
      finish: 'tool_calls',
      done: true,
      usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 },
    });
  });

  it('a call that only arrives done is given whole; a changed call id is passed on', () => {
    const got = run([
      ev('response.function_call_arguments.done', {
        item_id: 'fc_2',
        output_index: 0,
        name: 'glob',
        arguments: '{"p":"*"}',
      }),
      ev('response.output_item.done', {
        output_index: 0,
        item: { id: 'fc_2', type: 'function_call', call_id: 'call_9', name: 'glob', arguments: { p: '*' } },
      }),
    ]);
    expect(got.calls).toEqual([{ index: 0, id: 'call_9', name: 'glob', args: '{"p":"*"}' }]);
  });

  it.each([
    {
      what: 'a done text after its deltas adds nothing',
      events: [
        ev('response.output_text.delta', { item_id: 'msg', output_index: 0, content_index: 0, delta: 'Hel' }),
        ev('response.output_text.delta', { item_id: 'msg', output_index: 0, content_index: 0, delta: 'lo' }),
        ev('response.output_text.done', { item_id: 'msg', output_index: 0, content_index: 0, text: 'Hello' }),
        ev('response.output_item.done', {
          output_index: 0,
          item: { id: 'msg', type: 'message', content: [{ type: 'output_text', text: 'Hello' }] },
        }),
      ],
      text: 'Hello',
    },
    {
      what: 'a done text without deltas is given whole, once',
      events: [
        ev('response.output_text.done', { item_id: 'msg', output_index: 0, content_index: 0, text: 'Whole' }),
        ev('response.output_item.done', {
          output_index: 0,
          item: { id: 'msg', type: 'message', content: [{ type: 'output_text', text: 'Whole' }] },
        }),
      ],
      text: 'Whole',
    },
    {
      what: 'a message item with a part never streamed gives that part',
      events: [
        ev('response.output_text.delta', { item_id: 'msg', content_index: 0, delta: 'A' }),
        ev('response.output_item.done', {
          item: {
            id: 'msg',
            type: 'message',
            content: [
              { type: 'output_text', text: 'A' },
              { type: 'refusal', refusal: 'B' },
            ],
          },
        }),
      ],
      text: 'AB',
    },
  ])('$what', ({ events, text }) => {
    expect(run(events).text).toBe(text);
  });

  it('keeps summary parts apart, within one reasoning item and across items', () => {
    const part = (item: string, index: number, delta: string) =>
      ev('response.reasoning_summary_text.delta', { item_id: item, output_index: 0, summary_index: index, delta });
    const got = run([
      part('rs1', 0, '**One**'),
      part('rs1', 0, ' first.'),
      part('rs1', 1, '**Two**'),
      part('rs2', 0, '**Three**'),
    ]);
    expect(got.reasoning).toBe('**One** first.\n**Two**\n**Three**');
  });

  it('reasoning summaries are not repeated by their done events or the finished item', () => {
    const got = run([
      ev('response.reasoning_summary_text.delta', { item_id: 'rs', output_index: 0, summary_index: 0, delta: 'Think' }),
      ev('response.reasoning_summary_text.done', { item_id: 'rs', output_index: 0, summary_index: 0, text: 'Think' }),
      ev('response.reasoning_summary_text.done', { item_id: 'rs', output_index: 0, summary_index: 1, text: 'More' }),
      ev('response.output_item.done', {
        output_index: 0,
        item: {
          id: 'rs',
          type: 'reasoning',
          summary: [
            { type: 'summary_text', text: 'Think' },
            { type: 'summary_text', text: 'More' },
          ],
        },
      }),
    ]);
    expect(got.reasoning).toBe('Think\nMore');
    const unstreamed = run([
      ev('response.output_item.done', {
        output_index: 0,
        item: { id: 'rs', type: 'reasoning', content: [{ text: 'a' }, { text: 'b' }] },
      }),
    ]);
    expect(unstreamed.reasoning).toBe('a\nb');
  });

  it.each([
    {
      event: ev('response.incomplete', { response: { incomplete_details: { reason: 'max_output_tokens' } } }),
      finish: 'length',
    },
    {
      event: ev('response.incomplete', { response: { incomplete_details: { reason: 'content_filter' } } }),
      finish: 'content_filter',
    },
    { event: ev('response.incomplete', { response: {} }), finish: 'length' },
    { event: ev('response.completed', { response: { output: [{ type: 'message' }] } }), finish: 'stop' },
  ])('ends with finish reason $finish', ({ event, finish }) => {
    expect(run([event])).toMatchObject({ finish, done: true });
  });

  it.each([
    {
      events: [ev('response.failed', { response: { error: { message: 'boom', code: 'server_error' } } })],
      error: { message: 'boom', code: 'server_error' },
    },
    { events: [ev('response.failed', { response: {} })], error: { message: 'Response failed' } },
    {
      events: [ev('error', { message: 'bad', code: 429, error_type: 'rate_limit' })],
      error: { message: 'bad', code: '429', type: 'rate_limit' },
    },
    { events: [['error', 'plain text'] as [string, unknown]], error: { message: 'plain text' } },
    { events: [['error', null] as [string, unknown]], error: { message: 'Responses API error' } },
  ])('errors become error results (#$#)', ({ events, error }) => {
    expect(run(events).errors).toEqual([error]);
  });

  it('ignores lifecycle and unknown events and keeps the response id and model', () => {
    const adapter = new ResponsesStreamAdapter();
    for (const type of [
      'response.created',
      'response.in_progress',
      'response.content_part.added',
      'response.something_new',
    ]) {
      expect(adapter.feed(type, { type, response: { id: 'r7', model: 'mx' } })).toEqual({ countsAsTtft: false });
    }
    expect(adapter.feed(null, { type: 'response.output_text.delta', delta: 'x' }).delta).toMatchObject({
      id: 'r7',
      model: 'mx',
      object: 'chat.completion.chunk',
    });
  });
});

describe('toResponsesBody', () => {
  it('moves leading system text into instructions and converts every role', () => {
    const body = toResponsesBody(
      {
        model: 'gpt-x',
        messages: [
          { role: 'system', content: 'Be brief.' },
          { role: 'system', content: '  ' },
          { role: 'system', content: [{ type: 'text', text: 'Use tools.' }] },
          {
            role: 'user',
            content: [
              { type: 'text', text: 'Look' },
              { type: 'image_url', image_url: { url: 'data:x', detail: 'low' } },
              { type: '' },
            ],
          },
          {
            role: 'assistant',
            content: 'Reading',
            tool_calls: [{ id: 'c1', type: 'function', function: { name: 'read_file', arguments: '{"p":1}' } }],
          },
          { role: 'tool', tool_call_id: 'c1', content: null },
          { role: 'system', content: 'Later note' },
        ],
        max_tokens: 100,
        tools: [{ type: 'function', function: { name: 'read_file', description: '', parameters: undefined } }],
        tool_choice: { type: 'function', function: { name: 'read_file' } },
        response_format: { type: 'json_schema', json_schema: { name: 's', schema: { type: 'object' }, strict: true } },
        wire_api: 'responses',
      },
      true,
    );
    expect(body).toEqual({
      model: 'gpt-x',
      stream: true,
      store: false,
      instructions: 'Be brief.\n\nUse tools.',
      input: [
        {
          type: 'message',
          role: 'user',
          content: [
            { type: 'input_text', text: 'Look' },
            { type: 'input_image', image_url: 'data:x', detail: 'low' },
          ],
        },
        { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Reading' }] },
        { type: 'function_call', call_id: 'c1', name: 'read_file', arguments: '{"p":1}' },
        { type: 'function_call_output', call_id: 'c1', output: '' },
        { type: 'message', role: 'developer', content: 'Later note' },
      ],
      max_output_tokens: 100,
      text: { format: { type: 'json_schema', name: 's', schema: { type: 'object' }, strict: true } },
      tools: [{ type: 'function', name: 'read_file', parameters: { type: 'object', properties: {} }, strict: false }],
      tool_choice: { type: 'function', name: 'read_file' },
    });
  });
});

describe('fromResponsesAnswer', () => {
  it('gives text, reasoning, tool calls, finish reason and usage in chat form', () => {
    const answer = fromResponsesAnswer({
      id: 'r1',
      created_at: 42,
      model: 'gpt-x',
      status: 'completed',
      output: [
        { type: 'reasoning', summary: [{ type: 'summary_text', text: 'hm' }] },
        { type: 'message', content: [{ type: 'output_text', text: 'Hi' }] },
        { type: 'function_call', name: 'glob', arguments: { p: '*' } },
      ],
      usage: { input_tokens: 1, output_tokens: 2, total_tokens: 3, output_tokens_details: { reasoning_tokens: 1 } },
    });
    expect(answer).toEqual({
      id: 'r1',
      object: 'chat.completion',
      created: 42,
      model: 'gpt-x',
      choices: [
        {
          index: 0,
          message: {
            role: 'assistant',
            content: 'Hi',
            reasoning_content: 'hm',
            tool_calls: [{ id: 'call_0', type: 'function', function: { name: 'glob', arguments: '{"p":"*"}' } }],
          },
          finish_reason: 'tool_calls',
        },
      ],
      usage: {
        prompt_tokens: 1,
        completion_tokens: 2,
        total_tokens: 3,
        completion_tokens_details: { reasoning_tokens: 1 },
      },
    });
    const calls = fromResponsesAnswer({ output: [{ type: 'function_call', call_id: 'c', name: 'x', arguments: null }] })
      .choices[0]!;
    expect(calls.message.content).toBeNull();
    expect(
      fromResponsesAnswer({ status: 'incomplete', incomplete_details: { reason: 'max_tokens' }, output_text: 'cut' })
        .choices[0],
    ).toMatchObject({
      finish_reason: 'length',
      message: { content: 'cut' },
    });
  });

  it.each([
    [null, 'Invalid Responses API response: expected a JSON object'],
    [
      { status: 'failed', error: { message: 'nope', code: 'x', type: 'server_error' } },
      'Responses API error: nope (code: x) [server_error]',
    ],
    [{ error: { message: 'same', code: 'e', type: 'e' } }, 'Responses API error: same (code: e)'],
    [{ status: 'failed' }, 'Responses API error: Responses API request failed'],
  ])('%j throws "%s"', (answer, message) => {
    expect(() => fromResponsesAnswer(answer)).toThrow(message);
  });
});

describe('usage and reasoning of chat deltas', () => {
  it.each([
    [{ prompt_tokens: 3 }, { prompt_tokens: 3, completion_tokens: 0, total_tokens: 3 }],
    [
      {
        input_tokens: 2,
        output_tokens: 5,
        total_tokens: 9,
        input_tokens_details: { cached_tokens: 1 },
        cost: 0.5,
        junk: 1,
      },
      {
        prompt_tokens: 2,
        completion_tokens: 5,
        total_tokens: 9,
        prompt_tokens_details: { cached_tokens: 1 },
        cost: 0.5,
      },
    ],
    [{ cost: 1 }, undefined],
    ['x', undefined],
  ])('normalizeUsage(%j)', (usage, want) => {
    expect(normalizeUsage(usage)).toEqual(want);
  });

  it.each([
    [{ reasoning_content: 'a', reasoning: 'b' }, 'a'],
    [{ reasoning_content: '', reasoning: 'b' }, 'b'],
    [{ reasoning: { summary: 's' } }, 's'],
    [{ thinking: { text: 't' } }, 't'],
    [{ reasoning: null, reasoning_details: [{ text: 'x' }, { summary: [{ text: 'y' }, { text: 'z' }] }] }, 'xyz'],
    [{ content: 'only text' }, ''],
  ])('reasoningTextOf(%j) is "%s"', (delta, want) => {
    expect(reasoningTextOf(delta)).toBe(want);
  });
});
