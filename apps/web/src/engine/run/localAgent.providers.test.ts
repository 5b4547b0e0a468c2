// The run loop over the real model client against a loopback provider that shapes its streams the way
// other OpenAI-compatible servers do, served in small pieces and cut inside characters and between CR and
// LF: which tool calls run, what the next request carries back, and what the user reads at the end.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { ApiClient } from '../../shell/services/api/apiClient';
import {
  awkwardCuts,
  responsesText,
  chatChunk as choice,
  crlfEvents as events,
  SERVINGS,
  sse,
  status,
} from '../../shell/services/api/testing/fakeProvider';
import { WireRouter } from '../../shell/services/model/wireRouter';
import { builtinTools, toolName } from '../tools/catalog';
import { runLocalAgent } from './localAgent';
import { providerPeerPerFile } from './testing/providerPeer';

const peer = providerPeerPerFile();

const CHAT = '/v1/chat/completions';
const RESPONSES = '/v1/responses';

function client(wire: 'chat_completions' | 'responses' = 'chat_completions') {
  return new ApiClient({
    baseUrl: peer.url,
    apiKey: 'sk-test',
    refreshAuth: false,
    streamRetryBaseMs: 1,
    streamAttempts: 1,
    wireRouter: new WireRouter(),
    wire_api: wire,
  });
}

const calls = (fragments: unknown[], finish: string | null = null) => choice({ tool_calls: fragments }, finish);
const read = (path: string) => JSON.stringify({ path });
const answer = events(choice({ content: 'готово' }), choice({}, 'stop'), '[DONE]');

const tools = builtinTools.filter((t) => ['read_file', 'grep'].includes(toolName(t)));

interface Serving {
  mode: string;
  options: (body: Buffer) => Parameters<typeof sse>[1];
}

async function run(first: string, options: { servedAs?: Serving; wire?: 'responses' } = {}) {
  const serving = options.servedAs ?? SERVINGS[1]!;
  const body = Buffer.from(first);
  const path = options.wire === 'responses' ? RESPONSES : CHAT;
  peer.script(
    path,
    sse(body, serving.options(body)),
    sse(options.wire === 'responses' ? responsesText('готово') : answer),
  );
  const executed: Array<[string, unknown]> = [];
  const reasoning: string[] = [];
  const out = await runLocalAgent({
    model: 'm',
    systemPrompt: 'sys',
    task: 'прочитай',
    tools,
    accessMode: 'workspace_write',
    client: client(options.wire ?? 'chat_completions'),
    execute: async (name, args) => {
      executed.push([name, JSON.parse(args)]);
      return { content: `прочитано ${name}`, isError: false };
    },
    callbacks: { onReasoning: (turn, text) => void (reasoning[turn - 1] = text) },
  });
  const next = peer.requests[1]?.body as
    { messages?: Array<Record<string, unknown>>; input?: Array<Record<string, unknown>> } | undefined;
  const assistant = next?.messages?.find((m) => m.role === 'assistant');
  return { out, executed, reasoning, next, assistant };
}

describe.each(SERVINGS)('tool calls served in $mode', (serving) => {
  const A = read('доки/а.md');
  const B = read('доки/б.md');
  it.each([
    {
      shape: 'every whole call at index 0 with its own id and name',
      stream: [
        calls([{ index: 0, id: 'call_a', type: 'function', function: { name: 'read_file', arguments: A } }]),
        calls([{ index: 0, id: 'call_b', type: 'function', function: { name: 'read_file', arguments: B } }]),
        choice({}, 'tool_calls'),
      ],
      ids: ['call_a', 'call_b'],
      args: [A, B],
    },
    {
      shape: 'no index at all',
      stream: [
        calls([{ id: 'call_a', type: 'function', function: { name: 'read_file', arguments: '' } }]),
        calls([{ function: { arguments: A.slice(0, 12) } }]),
        calls([{ function: { arguments: A.slice(12) } }]),
        calls([{ id: 'call_b', type: 'function', function: { name: 'read_file', arguments: B } }]),
        choice({}, 'tool_calls'),
      ],
      ids: ['call_a', 'call_b'],
      args: [A, B],
    },
    {
      shape: 'the first fragment without arguments, the last on the finish chunk',
      stream: [
        calls([{ index: 0, id: 'call_a', type: 'function', function: { name: 'read_file' } }]),
        calls([{ index: 0, function: { arguments: A.slice(0, 10) } }]),
        calls([{ index: 0, function: { arguments: A.slice(10) } }], 'tool_calls'),
      ],
      ids: ['call_a'],
      args: [A],
    },
    {
      shape: 'gaps in the indices',
      stream: [
        calls([{ index: 0, id: 'call_a', type: 'function', function: { name: 'read_file', arguments: A } }]),
        calls([{ index: 3, id: 'call_b', type: 'function', function: { name: 'read_file', arguments: B } }]),
        choice({}, 'tool_calls'),
      ],
      ids: ['call_a', 'call_b'],
      args: [A, B],
    },
    {
      shape: 'id, type and name repeated on every fragment of one call',
      stream: [
        ...[A.slice(0, 9), A.slice(9), ''].map((piece) =>
          calls([{ index: 0, id: 'call_a', type: 'function', function: { name: 'read_file', arguments: piece } }]),
        ),
        choice({}, 'tool_calls'),
      ],
      ids: ['call_a'],
      args: [A],
    },
    {
      shape: 'a fresh id on every fragment, the name only on the first',
      stream: [
        calls([
          { index: 0, id: 'call_a', type: 'function', function: { name: 'read_file', arguments: A.slice(0, 5) } },
        ]),
        calls([{ index: 0, id: 'chunk_2', function: { arguments: A.slice(5) } }]),
        calls([{ index: 1, id: 'call_b', type: 'function', function: { name: 'read_file', arguments: B } }]),
        calls([{ index: 1, id: 'chunk_4', function: { arguments: '' } }]),
        choice({}, 'tool_calls'),
      ],
      ids: ['call_a', 'call_b'],
      args: [A, B],
    },
    {
      shape: 'a call sent as one object instead of a list',
      stream: [
        choice({
          tool_calls: { index: 0, id: 'call_a', type: 'function', function: { name: 'read_file', arguments: A } },
        }),
        choice({}, 'tool_calls'),
      ],
      ids: ['call_a'],
      args: [A],
    },
    {
      shape: 'arguments split inside a character outside the BMP',
      stream: [
        calls([
          { index: 0, id: 'call_a', type: 'function', function: { name: 'read_file', arguments: '{"path":"\uD83D' } },
        ]),
        calls([{ index: 0, function: { arguments: '\uDE00.md"}' } }]),
        choice({}, 'tool_calls'),
      ],
      ids: ['call_a'],
      args: [read('😀.md')],
    },
  ])('$shape', async ({ stream, ids, args }) => {
    const { out, executed, next, assistant } = await run(events(...stream, '[DONE]'), { servedAs: serving });
    expect(executed).toEqual(args.map((a) => ['read_file', JSON.parse(a)]));
    expect(out.answer).toBe('готово');
    expect(assistant?.tool_calls).toEqual(
      ids.map((id, i) => ({ id, type: 'function', function: { name: 'read_file', arguments: args[i] } })),
    );
    expect(next?.messages?.filter((m) => m.role === 'tool').map((m) => m.tool_call_id)).toEqual(ids);
  });
});

describe('what the next request carries back', () => {
  const call = (extra: Record<string, unknown> = {}) =>
    calls([
      { index: 0, id: 'call_a', type: 'function', function: { name: 'read_file', arguments: read('a') }, ...extra },
    ]);
  it.each([
    {
      provider: 'DeepSeek thinking mode, Kimi: reasoning_content',
      stream: [
        choice({ role: 'assistant', content: null, reasoning_content: 'Нужно ' }),
        choice({ content: null, reasoning_content: 'прочитать файл.' }),
        call(),
        choice({}, 'tool_calls'),
      ],
      carried: { reasoning_content: 'Нужно прочитать файл.' },
      shown: 'Нужно прочитать файл.',
    },
    {
      provider: 'Anthropic behind a LiteLLM proxy: thinking blocks with their signature',
      stream: [
        choice({ reasoning_content: 'План', thinking_blocks: [{ type: 'thinking', thinking: 'План' }] }),
        choice({ reasoning_content: ' готов', thinking_blocks: [{ type: 'thinking', thinking: ' готов' }] }),
        choice({ thinking_blocks: [{ type: 'thinking', thinking: '', signature: 'ErUBCkYIBRgCIkD' }] }),
        call(),
        choice({}, 'tool_calls'),
      ],
      carried: {
        reasoning_content: 'План готов',
        thinking_blocks: [{ type: 'thinking', thinking: 'План готов', signature: 'ErUBCkYIBRgCIkD' }],
      },
      shown: 'План готов',
    },
    {
      provider: 'OpenRouter: reasoning with its details',
      stream: [
        choice({ reasoning: 'Ищу', reasoning_details: [{ type: 'reasoning.text', text: 'Ищу', index: 0 }] }),
        choice({
          reasoning: null,
          reasoning_details: [{ type: 'reasoning.text', text: '', signature: 'c2ln', index: 0 }],
        }),
        call(),
        choice({}, 'tool_calls'),
      ],
      carried: {
        reasoning: 'Ищу',
        reasoning_details: [{ type: 'reasoning.text', text: 'Ищу', index: 0, signature: 'c2ln' }],
      },
      shown: 'Ищу',
    },
    {
      provider: "Gemini's OpenAI-compatible endpoint: the call's thought signature",
      stream: [call({ extra_content: { google: { thought_signature: 'CiQBVKhc7g==' } } }), choice({}, 'tool_calls')],
      carried: {},
      call: { extra_content: { google: { thought_signature: 'CiQBVKhc7g==' } } },
      shown: undefined,
    },
    {
      provider: 'Mistral: thinking as typed content parts is shown, and is no member to send back',
      stream: [
        choice({ content: [{ type: 'thinking', thinking: [{ type: 'text', text: 'Думаю' }] }] }),
        call(),
        choice({}, 'tool_calls'),
      ],
      carried: {},
      shown: 'Думаю',
    },
    {
      provider: 'a label on every delta (Groq channel): not sent back',
      stream: [
        choice({ reasoning: 'Читаю', channel: 'analysis' }),
        choice({ reasoning: '.', channel: 'analysis' }),
        call(),
        choice({}, 'tool_calls'),
      ],
      carried: { reasoning: 'Читаю.' },
      shown: 'Читаю.',
    },
  ])('$provider', async ({ stream, carried, call: callExtra, shown }) => {
    const { out, assistant, reasoning } = await run(events(...stream, '[DONE]'));
    expect(out.answer).toBe('готово');
    expect(reasoning[0]).toBe(shown);
    expect(assistant).toEqual({
      role: 'assistant',
      content: null,
      ...carried,
      tool_calls: [
        { id: 'call_a', type: 'function', function: { name: 'read_file', arguments: read('a') }, ...callExtra },
      ],
    });
  });
});

describe('bad input keeps its clear outcome', () => {
  const fragment = (f: Record<string, unknown>) => calls([{ type: 'function', ...f }]);
  it('mixed shapes, a repeated id and arguments that never parse: two calls apart, the broken one refused', async () => {
    const { out, executed, assistant } = await run(
      events(
        fragment({ index: 0, id: 'call_x', function: { name: 'read_file', arguments: '{"path":' } }),
        calls([{ function: { arguments: '"a"}' } }]),
        fragment({ id: 'call_x', function: { name: 'read_file', arguments: '{"path": "b"' } }),
        calls([{ index: 1, function: { arguments: '}}' } }]),
        choice({}, 'tool_calls'),
        '[DONE]',
      ),
    );
    expect(executed).toEqual([['read_file', { path: 'a' }]]);
    expect(out.steps.map((s) => [s.id, s.isError, s.result])).toEqual([
      ['call_x', false, 'прочитано read_file'],
      [
        expect.not.stringMatching(/^call_x$/),
        true,
        expect.stringContaining('Некорректные или неполные JSON-аргументы'),
      ],
    ]);
    expect((assistant?.tool_calls as unknown[]).length).toBe(2);
  });

  it('1 MiB of reasoning in many small events is shown and carried back whole', async () => {
    const piece = 'р'.repeat(256);
    const thinking = Array.from({ length: 2048 }, () => choice({ reasoning_content: piece }));
    const { out, reasoning, assistant } = await run(
      events(
        ...thinking,
        calls([{ index: 0, id: 'call_a', function: { name: 'read_file', arguments: read('a') } }]),
        choice({}, 'tool_calls'),
        '[DONE]',
      ),
      { servedAs: { mode: 'pieces of 4 KiB', options: () => ({ chunk: 4096 }) } },
    );
    expect(out.answer).toBe('готово');
    expect(reasoning[0]).toHaveLength(2048 * 256);
    expect(assistant?.reasoning_content).toBe(reasoning[0]);
  });

  it('1 MiB of reasoning in one event is refused by the size limit', async () => {
    peer.script(CHAT, sse(events(choice({ reasoning_content: 'r'.repeat(1_100_000) }), '[DONE]'), { chunk: 65536 }));
    await expect(
      runLocalAgent({ model: 'm', systemPrompt: 's', task: 't', tools: [], client: client() }),
    ).rejects.toThrow('Провайдер прислал незавершённое SSE-событие слишком большого размера. Запрос остановлен.');
  });
});

describe('how the run ends', () => {
  it('an answer cut by the content filter says so and is not passed off as whole', async () => {
    const { out } = await run(events(choice({ content: 'Начало ответа' }), choice({}, 'content_filter'), '[DONE]'));
    expect(out.terminalReason).toBe('completed');
    expect(out.answer).toBe(
      'Начало ответа\n\nОтвет оборван фильтром содержимого провайдера — показанный текст неполный. Измените формулировку запроса.',
    );
    expect(peer.requests).toHaveLength(1);
  });

  it('a run that only got a refusal ends with the refusal as its answer', async () => {
    const { out } = await run(
      events(
        choice({ role: 'assistant', content: null, refusal: 'Я не могу с этим помочь.' }),
        choice({}, 'stop'),
        '[DONE]',
      ),
    );
    expect(out.answer).toBe('Я не могу с этим помочь.');
    expect(out.terminalReason).toBe('completed');
  });

  it('a quota 429 fails the run at once with the quota text', async () => {
    peer.script(CHAT, status(429, { error: { message: 'Insufficient balance', code: 'insufficient_quota' } }));
    await expect(
      runLocalAgent({ model: 'm', systemPrompt: 's', task: 't', tools: [], client: client() }),
    ).rejects.toThrow(/^Провайдер отказал: квота или баланс аккаунта у провайдера исчерпаны \(Insufficient balance\)/);
    expect(peer.requests).toHaveLength(1);
  });
});

// ---- the recorded streams through the run loop ------------------------------------------------------

const DIR = join(__dirname, '../../shell/services/model/fixtures/provider-streams');
interface Recording {
  fixture: string;
  protocol: string;
  expect: {
    text?: string;
    text_items?: Array<{ text: string }>;
    reasoning?: string | null;
    reasoning_compare?: string;
    tool_calls?: Array<{ id: string; name: string; arguments: unknown }>;
    function_calls?: Array<{ call_id: string; name: string; arguments: string }>;
    errors?: Array<{ message?: string; message_includes?: string }>;
    error?: { message?: string; message_includes?: string } | null;
  };
}
const recordings = readdirSync(DIR)
  .filter((f) => f.endsWith('.json'))
  .map((f) => JSON.parse(readFileSync(join(DIR, f), 'utf8')) as Recording);

describe.each(recordings)('the recording $fixture through the run loop', { timeout: 30_000 }, (recording) => {
  it('runs its calls, carries them back and ends with its answer or its error', async () => {
    const want = recording.expect;
    const wire = recording.protocol === 'responses' ? 'responses' : undefined;
    const body = readFileSync(join(DIR, recording.fixture)).toString('utf8');
    const error = want.error ?? want.errors?.[0];
    if (error) {
      peer.script(CHAT, sse(Buffer.from(body), { cuts: awkwardCuts(Buffer.from(body)), gapMs: 1 }));
      const failed = runLocalAgent({ model: 'm', systemPrompt: 's', task: 't', tools: [], client: client() });
      await expect(failed).rejects.toThrow(error.message ?? error.message_includes ?? '');
      return;
    }
    const { out, executed, reasoning, next } = await run(body, wire ? { wire } : {});
    const expectedCalls = (want.tool_calls ?? []).map((c) => ({
      id: c.id,
      name: c.name,
      args: typeof c.arguments === 'string' ? JSON.parse(c.arguments) : c.arguments,
    }));
    for (const c of want.function_calls ?? [])
      expectedCalls.push({ id: c.call_id, name: c.name, args: JSON.parse(c.arguments) });
    const text = want.text ?? (want.text_items ?? []).map((t) => t.text).join('');
    const squeeze = (t: string | undefined) => (want.reasoning_compare === 'whitespace' ? t?.replace(/\s+/g, ' ') : t);
    if (want.reasoning) expect(squeeze(reasoning[0])).toBe(squeeze(want.reasoning));
    if (expectedCalls.length === 0) {
      expect(out.answer).toBe(text);
      expect(peer.requests).toHaveLength(1);
      return;
    }
    // Tools the run does not offer are answered as unavailable; the calls still go back whole.
    const offered = expectedCalls.filter((c) => c.name === 'read_file' || c.name === 'grep');
    expect(executed).toEqual(offered.map((c) => [c.name, c.args]));
    expect(out.steps.map((s) => s.id)).toEqual(expectedCalls.map((c) => c.id));
    if (wire) {
      const sent = (next?.input ?? []).filter((i) => i.type === 'function_call');
      expect(sent.map((i) => [i.call_id, i.name, JSON.parse(i.arguments as string)])).toEqual(
        expectedCalls.map((c) => [c.id, c.name, c.args]),
      );
    } else {
      const assistant = next?.messages?.find((m) => m.role === 'assistant') as {
        tool_calls: Array<{ id: string; function: { name: string; arguments: string } }>;
      };
      expect(assistant.tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)])).toEqual(
        expectedCalls.map((c) => [c.id, c.name, c.args]),
      );
    }
    expect(out.answer).toBe(text === '' ? 'готово' : `${text}\n\nготово`);
  });
});
