// The ways OpenAI-compatible servers other than OpenAI's own shape a stream, served from loopback in small
// pieces and cut inside characters and between CR and LF: what the streaming call makes of each.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { reasoningTextOf } from '../model/responses';
import { WireRouter } from '../model/wireRouter';
import { ApiClient, type ApiClientOptions } from './apiClient';
import { collectStream, type Collected } from './testing/collectStream';
import {
  chatChunk as choice,
  crlfEvents as events,
  SERVINGS,
  sse,
  startFakeProvider,
  status,
  type FakeProvider,
} from './testing/fakeProvider';

const KEY = 'sk-live-9d8e7f6a5b4c';
const CHAT = '/v1/chat/completions';
const ask = { model: 'm', messages: [{ role: 'user', content: 'hi' }] };

let peer: FakeProvider;
beforeAll(async () => {
  peer = await startFakeProvider();
});
afterAll(() => peer.close());
afterEach(() => peer.reset());

function client(options: Partial<ApiClientOptions> = {}) {
  return new ApiClient({
    baseUrl: peer.url,
    apiKey: KEY,
    refreshAuth: false,
    streamRetryBaseMs: 2,
    random: () => 0,
    wireRouter: new WireRouter(),
    wire_api: 'chat_completions',
    ...options,
  });
}

const USAGE = { prompt_tokens: 5, completion_tokens: 4, total_tokens: 9 };

describe.each(SERVINGS)('a stream served in $mode', ({ options }) => {
  const serve = async (body: string, extra: Partial<ApiClientOptions> = {}): Promise<Collected> => {
    peer.script(CHAT, sse(Buffer.from(body), options(Buffer.from(body))));
    return collectStream(client({ streamAttempts: 1, ...extra }), ask);
  };

  it.each([
    {
      shape: 'several choices: only index 0 is the answer',
      body: events(
        {
          choices: [
            { index: 1, delta: { content: 'Другой ' } },
            { index: 0, delta: { content: 'Привет, ' } },
          ],
        },
        { choices: [{ index: 0, delta: { content: 'мир' } }] },
        { choices: [{ index: 1, delta: { content: 'ответ' }, finish_reason: 'stop' }] },
        choice({}, 'stop'),
        '[DONE]',
      ),
      text: 'Привет, мир',
      finish: 'stop',
    },
    {
      shape: 'usage inside the choice',
      body: events(choice({ content: 'ok' }), choice({}, 'stop', { usage: USAGE }), '[DONE]'),
      text: 'ok',
      finish: 'stop',
      usage: USAGE,
    },
    {
      shape: 'a finish reason, then the body ends without [DONE]',
      body: events(choice({ content: 'Готово ✓' }), choice({}, 'stop')),
      text: 'Готово ✓',
      finish: 'stop',
    },
    {
      shape: '"data:" without the space',
      body: events(choice({ content: 'x' }), choice({}, 'stop')).replace(/data: /g, 'data:') + 'data:[DONE]\r\n\r\n',
      text: 'x',
      finish: 'stop',
    },
    {
      shape: 'no finish reason ever, then [DONE]',
      body: events(choice({ content: 'без конца' }), '[DONE]'),
      text: 'без конца',
      finish: null,
    },
    {
      shape: 'a refusal instead of content',
      body: events(
        choice({ role: 'assistant', content: null, refusal: 'Не могу помочь ' }),
        choice({ refusal: 'с этим.' }),
        choice({}, 'stop'),
        '[DONE]',
      ),
      text: 'Не могу помочь с этим.',
      finish: 'stop',
    },
    {
      shape: 'thinking as typed parts of the content, then text',
      body: events(
        choice({ content: [{ type: 'thinking', thinking: [{ type: 'text', text: 'Думаю… ' }] }] }),
        choice({ content: [{ type: 'thinking', thinking: [{ type: 'text', text: 'готово' }] }] }),
        choice({ content: [{ type: 'text', text: 'Ответ' }] }),
        choice({ content: '!' }, 'stop'),
        '[DONE]',
      ),
      text: 'Ответ!',
      reasoning: 'Думаю… готово',
      finish: 'stop',
    },
    {
      shape: 'reasoning under `reasoning` and as reasoning.text details',
      body: events(
        choice({ reasoning: 'раз ' }),
        choice({ reasoning_details: [{ type: 'reasoning.text', text: 'два', index: 0 }] }),
        choice({ content: 'три' }, 'stop'),
        '[DONE]',
      ),
      text: 'три',
      reasoning: 'раз два',
      finish: 'stop',
    },
    {
      shape: 'a tool call sent as one object instead of a list',
      body: events(
        choice({
          tool_calls: { index: 0, id: 'call_1', type: 'function', function: { name: 'grep', arguments: '{"q":' } },
        }),
        choice({ tool_calls: { index: 0, function: { arguments: '"ё"}' } } }),
        choice({}, 'tool_calls'),
        '[DONE]',
      ),
      text: '',
      finish: 'tool_calls',
      calls: [{ index: 0, id: 'call_1', name: 'grep', arguments: '{"q":"ё"}' }],
    },
    {
      shape: 'a prompt filter chunk first and a usage-only chunk last, both without choices',
      body: events(
        { id: '', choices: [], prompt_filter_results: [{ prompt_index: 0, content_filter_results: {} }] },
        choice({ content: 'hi' }, 'stop', { content_filter_results: { hate: { filtered: false } } }),
        { id: 'c1', choices: [], usage: USAGE },
        '[DONE]',
      ),
      text: 'hi',
      finish: 'stop',
      usage: USAGE,
    },
  ])('$shape', async ({ body, text, reasoning, finish, usage, calls }) => {
    const got = await serve(body);
    expect(got.error).toBeNull();
    expect(got.text).toBe(text);
    expect(got.toolCalls).toEqual(calls ?? []);
    expect(got.reasoning).toBe(reasoning ?? '');
    expect(got.info?.finishReason).toBe(finish);
    expect(got.info?.filtered).toBe(false);
    expect(got.usage).toEqual(usage ?? null);
  });

  it('hands on plain deltas: a content list and a refusal as text, thinking parts as reasoning', async () => {
    const got = await serve(
      events(
        choice({ content: [{ type: 'thinking', thinking: [{ type: 'text', text: 'хм' }] }] }),
        choice({ content: [{ type: 'text', text: 'Да' }] }),
        choice({ content: null, refusal: ', но нет.' }, 'stop'),
        '[DONE]',
      ),
    );
    const deltas = got.chunks.map((c) => c.choices![0]!.delta!);
    expect(deltas.map((d) => d.content)).toEqual(['', 'Да', ', но нет.']);
    expect(deltas.map((d) => reasoningTextOf(d))).toEqual(['хм', '', '']);
    // The thinking is read as reasoning but is no member of the provider's delta.
    expect(JSON.parse(JSON.stringify(deltas[0]))).toEqual({ content: '' });
  });

  it.each([
    { shape: 'the content_filter finish reason', last: choice({}, 'content_filter') },
    {
      shape: 'a filter annotation on the choice',
      last: choice({}, 'stop', { content_filter_results: { violence: { filtered: true, severity: 'high' } } }),
    },
  ])('an answer cut by $shape is marked filtered', async ({ last }) => {
    const got = await serve(events(choice({ content: 'Начало ответа' }), last, '[DONE]'));
    expect(got.text).toBe('Начало ответа');
    expect(got.info?.filtered).toBe(true);
  });

  it.each([
    {
      shape: 'an error object inside the stream',
      body: events(choice({ content: '' }), { error: { message: 'Upstream model crashed', code: 'bad_gateway_x' } }),
      message: 'Upstream model crashed',
    },
    {
      shape: 'a bare error object as an event (vLLM)',
      body: events({ object: 'error', message: 'max_tokens is too large', type: 'BadRequestError', code: 400 }),
      message: 'max_tokens is too large',
    },
    {
      shape: 'an error event with a message only',
      body: `event: error\r\ndata: {"message":"model is loading"}\r\n\r\n`,
      message: 'model is loading',
    },
    {
      shape: 'an error list as the body (Gemini)',
      body: JSON.stringify([{ error: { code: 400, message: 'API key not valid.', status: 'INVALID_ARGUMENT' } }]),
      message: 'API key not valid.',
    },
    {
      shape: 'a bare detail as the body',
      body: JSON.stringify({ detail: 'Model not loaded' }),
      message: 'Model not loaded',
    },
    {
      shape: 'a JSON error body instead of a stream',
      body: JSON.stringify(
        { error: { message: 'The model `x` does not exist', type: 'invalid_request_error' } },
        null,
        2,
      ),
      message: 'The model `x` does not exist',
    },
  ])('$shape reaches the user with the provider message', async ({ body, message }) => {
    const got = await serve(body);
    expect(got.error).toMatchObject({ code: 'provider_error', status: 502, message });
  });
});

describe('provider errors as the user reads them', () => {
  it('a JSON error with HTTP 200 and no stream type gives its own message, cut and without the key', async () => {
    const long = `Bad key ${KEY} `.repeat(40);
    peer.script(CHAT, status(200, { error: { message: long, type: 'invalid_request_error' } }));
    const got = await collectStream(client(), ask);
    expect(got.error?.code).toBe('provider_error');
    expect(got.error?.message).not.toContain(KEY.slice(0, 8));
    expect(got.error?.message.startsWith('Bad key [скрыто] ')).toBe(true);
    expect(Array.from(got.error!.message)).toHaveLength(601);
    expect(got.error?.message.endsWith('…')).toBe(true);
    expect(peer.requests).toHaveLength(1);
  });

  it('a 429 saying the quota is used up is not asked again, and says so', async () => {
    const quota = {
      error: {
        message: 'You exceeded your current quota, please check your plan and billing details.',
        type: 'insufficient_quota',
        code: 'insufficient_quota',
      },
    };
    peer.script(CHAT, status(429, quota), status(429, quota));
    const router = new WireRouter();
    const got = await collectStream(client({ wireRouter: router }), ask);
    expect(got.error).toMatchObject({ status: 429, code: 'insufficient_quota', transportAttempts: 1 });
    expect(got.error?.message).toBe(
      'Провайдер отказал: квота или баланс аккаунта у провайдера исчерпаны (You exceeded your current quota, please check your plan and billing details). Повтора не будет — пополните баланс или смените тариф у провайдера.',
    );
    expect(peer.requests).toHaveLength(1);
    // The owner's account, not the protocol, failed.
    expect(router.snapshot(client().wireRoot, 'm').chat.consecutiveFailures).toBe(0);

    await expect(client().chat.complete(ask)).rejects.toMatchObject({ message: got.error?.message });
    expect(peer.requests).toHaveLength(2);
  });

  it('a 429 with Retry-After is still asked again after that time, whatever it says', async () => {
    peer.script(
      CHAT,
      status(
        429,
        { error: { message: 'Quota exceeded for requests per minute', code: 429 } },
        { 'retry-after': '0.2' },
      ),
      sse(events(choice({ content: 'ok' }), choice({}, 'stop'), '[DONE]')),
    );
    const started = Date.now();
    const got = await collectStream(client(), ask);
    expect(got.text).toBe('ok');
    expect(Date.now() - started).toBeGreaterThanOrEqual(190);
    expect(peer.requests).toHaveLength(2);
  });

  it('a key echoed in an invalid-JSON reply across its 200-character cut leaves no piece of itself', async () => {
    peer.script(CHAT, status(200, `${'x'.repeat(195)}${KEY}${'y'.repeat(40)}`));
    const error = await client()
      .chat.complete(ask)
      .then(
        () => null,
        (e: Error) => e,
      );
    expect(error?.message).toMatch(/^Сервер вернул некорректный JSON \(HTTP 200\): x{195}\[ск/);
    expect(error?.message).not.toContain(KEY.slice(0, 4));
  });
});

describe('the stall timers', () => {
  it('count thinking sent as typed content parts: a long thinking phase is not a keep-alive stall', async () => {
    const thinking = choice({ content: [{ type: 'thinking', thinking: [{ type: 'text', text: 'ещё… ' }] }] });
    const body = Buffer.from(
      events(...Array.from({ length: 8 }, () => thinking), choice({ content: 'ok' }, 'stop'), '[DONE]'),
    );
    const frame = Buffer.byteLength(events(thinking));
    const cuts = Array.from({ length: 8 }, (_, i) => (i + 1) * frame);
    peer.script(CHAT, sse(body, { cuts, gapMs: 60 }));
    const got = await collectStream(
      client({ streamAttempts: 1, streamIdleTimeoutMs: 2000, streamContentTimeoutMs: 150 }),
      ask,
    );
    expect(got.error).toBeNull();
    expect(got.text).toBe('ok');
    expect(got.reasoning).toBe('ещё… '.repeat(8));
  });
});
