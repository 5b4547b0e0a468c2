// A misbehaving OpenAI-compatible provider on loopback: what the streaming and buffered chat calls make of
// each fault, how often they ask again, and what the protocol statistics learn from it.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { WireRouter, type RouterStorage } from '../model/wireRouter';
import { ApiClient, UNAUTHORIZED_TEXT, type ApiClientOptions } from './apiClient';
import { backoffSchedule, normalizeStreamAttempts, retryWaitMs } from './chatStream';
import { collectStream } from './testing/collectStream';
import {
  chatFrame,
  chatText,
  disconnectAfter,
  keepAliveOnly,
  responsesText,
  shortContentLength,
  silence,
  sse,
  startFakeProvider,
  status,
  type Behaviour,
  type FakeProvider,
} from './testing/fakeProvider';

const KEY = 'sk-live-4f9c2a7e1b';
const CHAT = '/v1/chat/completions';
const RESPONSES = '/v1/responses';
const ask = { model: 'gpt-test', messages: [{ role: 'user', content: 'hi' }] };

let peer: FakeProvider;
beforeAll(async () => {
  peer = await startFakeProvider();
});
afterAll(() => peer.close());
afterEach(() => peer.reset());

function memoryStorage(): RouterStorage & { text: () => string } {
  const data = new Map<string, string>();
  return {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    text: () => [...data.values()].join(''),
  };
}

function client(options: Partial<ApiClientOptions> = {}) {
  const storage = memoryStorage();
  const router = new WireRouter({ storage });
  const api = new ApiClient({
    baseUrl: peer.url,
    apiKey: KEY,
    refreshAuth: false,
    streamRetryBaseMs: 2,
    random: () => 0,
    wireRouter: router,
    wire_api: 'chat_completions',
    ...options,
  });
  return { api, router, storage };
}

const paths = () => peer.requests.map((r) => r.path);

describe('stall timer', { timeout: 20_000 }, () => {
  it.each([
    {
      fault: 'keep-alive comments only',
      behaviour: () => keepAliveOnly(25),
      code: 'stream_content_timeout',
      text: 'только служебные keep-alive',
    },
    {
      // The process stalls past the content limit with a keep-alive already on the socket, as under heavy load:
      // the timer runs before the reader has taken that byte in, and must still name the content limit.
      fault: 'keep-alive comments behind a blocked event loop',
      behaviour: (): Behaviour => (res, req) => {
        const pinging = keepAliveOnly(25)(res, req);
        const until = Date.now() + 600;
        while (Date.now() < until);
        return pinging;
      },
      code: 'stream_content_timeout',
      text: 'только служебные keep-alive',
    },
    { fault: 'silence', behaviour: () => silence(), code: 'stream_timeout', text: 'Провайдер перестал отвечать' },
  ])('$fault ends with $code (408)', async ({ behaviour, code, text }) => {
    peer.script(CHAT, behaviour());
    // Keep-alives come far more often than the idle limit, so only the content limit can end the first.
    const { api } = client({
      streamIdleTimeoutMs: code === 'stream_timeout' ? 150 : 3000,
      streamContentTimeoutMs: code === 'stream_timeout' ? 150 : 400,
      streamAttempts: 1,
    });
    const got = await collectStream(api, ask);
    expect(got.error).toMatchObject({ code, status: 408, transportAttempts: 1 });
    expect(got.error?.message).toContain(text);
    expect(got.endings).toBe(1);
  });

  it('a stall after content is a break: not asked again, the own message kept', async () => {
    peer.script(CHAT, async (res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(chatFrame({ content: 'Half' }));
      for (let i = 0; i < 20 && !res.destroyed; i++) {
        res.write(': ping\n\n');
        await new Promise((r) => setTimeout(r, 25));
      }
    });
    const { api } = client({ streamIdleTimeoutMs: 3000, streamContentTimeoutMs: 150, streamAttempts: 3 });
    const got = await collectStream(api, ask);
    expect(got.text).toBe('Half');
    expect(got.error).toMatchObject({ code: 'stream_content_timeout', transportAttempts: 1 });
    expect(got.error?.message).toMatch(/^Провайдер перестал присылать содержимое ответа/);
    expect(paths()).toEqual([CHAT]);
  });
});

describe('breaks and retries', () => {
  it('text then a cut connection: one request, no retry, the break recorded', async () => {
    peer.script(CHAT, disconnectAfter(chatFrame({ content: 'Hello' })), sse(chatText('again')));
    const { api, router, storage } = client({ streamAttempts: 4 });
    const got = await collectStream(api, ask);
    expect(got.text).toBe('Hello');
    expect(got.error).toMatchObject({ status: 502, transportAttempts: 1 });
    expect(got.error?.code).toMatch(/^(stream_failed|interrupted_stream)$/);
    expect(got.error?.details).toContain('контент уже был');
    expect(got.error?.details).toContain('id c1');
    expect(paths()).toEqual([CHAT]);
    expect(router.snapshot(api.wireRoot, 'gpt-test').chat).toMatchObject({ samples: 1, consecutiveFailures: 1 });
    expect(storage.text()).toContain('"failureKind":"post_ttft_break"');
  });

  it('a cut before any content is asked again and the second answer is delivered', async () => {
    peer.script(CHAT, disconnectAfter(''), sse(chatText('fine')));
    const { api } = client();
    const got = await collectStream(api, ask);
    expect(got.error).toBeNull();
    expect(got.text).toBe('fine');
    expect(got.usage).toMatchObject({ total_tokens: 5 });
    expect(paths()).toEqual([CHAT, CHAT]);
  });

  it('429 waits at least its retry-after before asking again', async () => {
    peer.script(
      CHAT,
      status(429, { error: { message: 'slow down', type: 'rate_limit' } }, { 'retry-after': '0.3' }),
      sse(chatText('ok')),
    );
    const { api } = client();
    const started = Date.now();
    const got = await collectStream(api, ask);
    expect(got.text).toBe('ok');
    expect(Date.now() - started).toBeGreaterThanOrEqual(290);
    expect(paths()).toEqual([CHAT, CHAT]);
  });

  it('gives up after the attempts with the count in the message', async () => {
    const page = '<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>';
    peer.fallback(CHAT, status(502, page, { 'content-type': 'text/html' }));
    const { api } = client({ streamAttempts: 3 });
    const got = await collectStream(api, ask);
    expect(got.error).toMatchObject({ code: 'html_response', status: 502, transportAttempts: 3 });
    expect(got.error?.message).toBe(
      'Провайдер не ответил после 3 попыток: HTTP 502: Провайдер вернул HTML-страницу вместо ответа модели (HTTP 502: 502 Bad Gateway). Повторите запрос. Это не «модель ответила» и не «задача выполнена» — ответа нет.',
    );
    expect(paths()).toEqual([CHAT, CHAT, CHAT]);
  });

  it('an in-stream server error before content is retried; one naming a bad request is not', async () => {
    peer.script(
      CHAT,
      sse('data: {"error":{"message":"The server is overloaded","type":"server_error"}}\n\n'),
      sse(chatText('done')),
    );
    const first = await collectStream(client().api, ask);
    expect(first.text).toBe('done');
    expect(paths()).toEqual([CHAT, CHAT]);
    peer.requests.length = 0;
    peer.script(CHAT, sse('data: {"error":{"message":"bad tool schema","type":"invalid_request_error"}}\n\n'));
    const second = await collectStream(client().api, ask);
    expect(second.error).toMatchObject({ code: 'provider_error', message: 'bad tool schema', transportAttempts: 1 });
    expect(paths()).toEqual([CHAT]);
  });

  it('an abort during the wait ends the call without any callback', async () => {
    peer.script(CHAT, status(503, { error: { message: 'busy' } }, { 'retry-after': '5' }));
    const { api } = client();
    const seen: string[] = [];
    const controller = new AbortController();
    api.chat.stream(
      ask,
      { onDelta: () => seen.push('delta'), onDone: () => seen.push('done'), onError: () => seen.push('error') },
      controller.signal,
    );
    await new Promise((r) => setTimeout(r, 150));
    controller.abort();
    await new Promise((r) => setTimeout(r, 100));
    expect(seen).toEqual([]);
    expect(paths()).toEqual([CHAT]);
  });
});

describe('error answers', () => {
  it('a 400 about an unsupported parameter is sent once more without stream_options', async () => {
    const refusal = {
      error: { message: 'Unrecognized request argument supplied: stream_options', type: 'invalid_request_error' },
    };
    peer.script(CHAT, status(400, refusal), sse(chatText('ok', null)));
    const got = await collectStream(client().api, { ...ask, stream_options: { include_usage: true } });
    expect(got.text).toBe('ok');
    expect(peer.requests.map((r) => 'stream_options' in (r.body as object))).toEqual([true, false]);
  });

  it('a 400 that stays is reported after the one resend and not retried', async () => {
    const refusal = { error: { message: 'max_tokens is too large', type: 'invalid_request_error' } };
    peer.script(CHAT, status(400, refusal), status(400, refusal));
    const got = await collectStream(client().api, ask);
    expect(got.error).toMatchObject({
      status: 400,
      code: 'invalid_request_error',
      message: 'max_tokens is too large',
      transportAttempts: 1,
    });
    expect(paths()).toEqual([CHAT, CHAT]);
  });

  it('a bare 401 is the unauthorized text, asked once, and not held against the protocol', async () => {
    peer.script(CHAT, status(401, ''));
    const { api } = client({ streamAttempts: 4 });
    const got = await collectStream(api, ask);
    expect(got.error).toMatchObject({ status: 401, code: 'unauthorized', message: UNAUTHORIZED_TEXT });
    expect(paths()).toEqual([CHAT]);
    expect(api.wireStats('gpt-test').chat).toMatchObject({ samples: 0, consecutiveFailures: 0 });
  });

  it('an error body that echoes the key shows "[скрыто]" instead', async () => {
    peer.script(
      CHAT,
      status(400, { error: { message: `Incorrect API key provided: ${KEY}.`, code: 'invalid_api_key' } }),
    );
    peer.script(
      CHAT,
      status(400, { error: { message: `Incorrect API key provided: ${KEY}.`, code: 'invalid_api_key' } }),
    );
    const got = await collectStream(client().api, ask);
    expect(got.error?.message).toBe('Incorrect API key provided: [скрыто].');
    peer.script(CHAT, sse(`data: {"error":{"message":"key ${KEY} has no access","type":"permission"}}\n\n`));
    const inStream = await collectStream(client().api, ask);
    expect(inStream.error?.message).toBe('key [скрыто] has no access');
    expect(JSON.stringify([got.error, inStream.error, got.error?.message, inStream.error?.message])).not.toContain(KEY);
  });

  it('a redirect is refused, not followed', async () => {
    peer.script(CHAT, (res) => void res.writeHead(302, { location: `${peer.url}/elsewhere` }).end());
    const got = await collectStream(client({ streamAttempts: 1 }).api, ask);
    expect(got.error).toMatchObject({ status: 0, code: 'transport_unavailable' });
    expect(paths()).toEqual([CHAT]);
  });
});

describe('limits and malformed streams', () => {
  const big = (chars: number, ch: string) =>
    `data: {"choices":[{"index":0,"delta":{"content":"${ch.repeat(chars)}"}}]}\n\n`;
  it.each([
    { what: 'an event of 1.2 MB in two-byte letters', body: big(600_000, 'я'), code: 'sse_event_too_large' },
    { what: 'an event of 1.1 MB of ASCII', body: big(1_100_000, 'a'), code: 'sse_event_too_large' },
    { what: 'a non-JSON event', body: 'data: {not json\n\n', code: 'invalid_sse' },
    { what: 'a JSON event that is no object', body: 'data: [1,2]\n\n', code: 'invalid_sse' },
    { what: 'a body without events', body: '{"id":"x","choices":[]}', code: 'not_a_stream' },
    { what: 'an empty body', body: '', code: 'not_a_stream' },
    { what: 'events but no end', body: chatFrame({ content: '' }), code: 'interrupted_stream' },
    {
      what: 'an HTML page sent as a stream',
      body: '\n<!DOCTYPE html><html><title>Blocked</title>',
      code: 'html_response',
    },
    {
      what: 'a filtered answer without any content',
      body: `${chatFrame({ role: 'assistant' })}data: {"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]}\n\ndata: [DONE]\n\n`,
      code: 'content_filter',
    },
  ])('$what fails with $code', async ({ body, code }) => {
    peer.script(CHAT, sse(body, { chunk: 65536 }));
    const got = await collectStream(client({ streamAttempts: 1 }).api, ask);
    expect(got.error?.code).toBe(code);
  });

  it('a stream that stops without its end keeps what the transport had seen', async () => {
    const frame = chatFrame({ content: 'Hi' });
    peer.script(CHAT, sse(frame, { chunk: 65536 }));
    const got = await collectStream(client({ streamAttempts: 1 }).api, ask);
    expect(got.error?.failure).toEqual({
      code: 'interrupted_stream',
      bytes: new TextEncoder().encode(frame).byteLength,
      chunks: 1,
      msSinceLastChunk: expect.any(Number),
      hadContent: true,
      status: 200,
      requestId: 'c1',
    });
  });

  it('an event of 800 kB in two-byte letters (2.4 MB counted as characters times three) still passes', async () => {
    peer.script(CHAT, sse(big(400_000, 'я') + 'data: [DONE]\n\n', { chunk: 65536 }));
    const got = await collectStream(client({ streamAttempts: 1 }).api, ask);
    expect(got.error).toBeNull();
    expect(got.text.length).toBe(400_000);
  });

  it('a body shorter than its declared length is a truncated stream', async () => {
    peer.script(CHAT, shortContentLength(chatFrame({ content: '' }), 5000));
    const got = await collectStream(client({ streamAttempts: 1 }).api, ask);
    expect(got.error).toMatchObject({ code: 'truncated_stream', status: 502 });
  });

  it('a declared length above 16 MiB fails before reading', async () => {
    peer.script(CHAT, (res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'content-length': String(17 * 1024 * 1024) });
      res.write('data: ');
    });
    const got = await collectStream(client({ streamAttempts: 1 }).api, ask);
    expect(got.error).toMatchObject({ code: 'sse_event_too_large', status: 200 });
  });
});

describe('protocol choice in a call', () => {
  it.each([
    { answer: status(404, { error: { message: 'Not Found' } }), fails: false },
    { answer: status(405, 'Method Not Allowed'), fails: false },
    {
      answer: status(404, { error: { message: 'The model gpt-test does not exist', code: 'model_not_found' } }),
      fails: true,
    },
  ])('404/405 moves to the other protocol unless the model is missing (#$#)', async ({ answer, fails }) => {
    peer.script(CHAT, answer);
    peer.script(RESPONSES, sse(responsesText('via responses')));
    const { api } = client({ wire_api: 'auto' });
    const got = await collectStream(api, ask);
    if (fails) {
      expect(got.error).toMatchObject({ status: 404, code: 'model_not_found' });
      expect(paths()).toEqual([CHAT]);
      return;
    }
    expect(got.text).toBe('via responses');
    expect(got.info?.wireFailover).toEqual({ from: 'chat_completions', to: 'responses', reason: 'unsupported' });
    expect(paths()).toEqual([CHAT, RESPONSES]);
    expect(api.wireStats('gpt-test').chat.unsupportedUntilMs).toBeGreaterThan(Date.now());
  });

  it('a failed response before any content is asked again on the same protocol', async () => {
    const failed = `event: response.failed\ndata: ${JSON.stringify({ type: 'response.failed', response: { error: { message: 'upstream hiccup', code: 'server_error' } } })}\n\n`;
    peer.script(RESPONSES, sse(failed), sse(responsesText('second try')));
    const got = await collectStream(client({ wire_api: 'responses' }).api, ask);
    expect(got.text).toBe('second try');
    expect(got.usage).toEqual({ prompt_tokens: 4, completion_tokens: 2, total_tokens: 6 });
    expect(paths()).toEqual([RESPONSES, RESPONSES]);
    expect((peer.requests[0]?.body as { input: unknown }).input).toEqual([
      { type: 'message', role: 'user', content: 'hi' },
    ]);
  });

  it('chat chunks on the responses protocol move a "codex" model to chat completions', async () => {
    peer.script(RESPONSES, sse(chatText('chat shaped')));
    peer.script(CHAT, sse(chatText('from chat')));
    const { api } = client({ wire_api: 'auto' });
    const got = await collectStream(api, { ...ask, model: 'gpt-5-codex' });
    expect(got.text).toBe('from chat');
    expect(got.info).toMatchObject({
      wire: 'chat_completions',
      wireFailover: { from: 'responses', to: 'chat_completions' },
    });
    expect(paths()).toEqual([RESPONSES, CHAT]);
  });
});

describe('buffered completion', () => {
  const completion = {
    id: 'c',
    object: 'chat.completion',
    created: 1,
    model: 'm',
    choices: [{ index: 0, message: { role: 'assistant', content: 'Hi' }, finish_reason: 'stop' }],
  };
  it('falls back once to the other protocol and converts its answer', async () => {
    peer.script(CHAT, status(404, {}));
    peer.script(
      RESPONSES,
      status(200, {
        id: 'r',
        status: 'completed',
        output: [{ type: 'message', content: [{ type: 'output_text', text: 'Hi there' }] }],
        usage: { input_tokens: 2, output_tokens: 3 },
      }),
    );
    const { api } = client({ wire_api: 'auto' });
    const answer = await api.chat.complete({ ...ask, wire_api: undefined });
    expect(answer.choices[0]?.message.content).toBe('Hi there');
    expect(answer.usage).toEqual({ prompt_tokens: 2, completion_tokens: 3, total_tokens: 5 });
    expect(peer.requests.map((r) => [r.path, (r.body as { stream: unknown }).stream])).toEqual([
      [CHAT, false],
      [RESPONSES, false],
    ]);
  });

  it('reports the first error when the fallback only says it is unsupported; a 401 is not retried at all', async () => {
    peer.script(CHAT, status(503, { error: { message: 'upstream busy' } }));
    peer.script(RESPONSES, status(404, {}));
    const { api } = client({ wire_api: 'auto' });
    await expect(api.chat.complete(ask)).rejects.toMatchObject({ status: 503, message: 'upstream busy' });
    peer.requests.length = 0;
    peer.script(CHAT, status(401, { error: { message: 'bad key' } }));
    await expect(api.chat.complete(ask)).rejects.toMatchObject({ status: 401 });
    expect(paths()).toEqual([CHAT]);
    peer.script(CHAT, status(200, completion));
    await expect(api.chat.complete(ask)).resolves.toMatchObject({ choices: [{ message: { content: 'Hi' } }] });
  });
});

describe('back-off', () => {
  it.each([
    { u: 0, base: 500, want: [250, 500, 1000] },
    { u: 1, base: 500, want: [500, 1000, 2000] },
    { u: Number.NaN, base: 3000, want: [3000, 6000, 8000] },
    { u: 0.5, base: 0, want: [0, 0, 0] },
  ])('four attempts with u=$u and base $base wait $want', ({ u, base, want }) => {
    expect(backoffSchedule(4, base, () => u)).toEqual(want);
  });

  it.each([
    [500, undefined, 500],
    [500, 30_000, 20_000],
    [8000, 1000, 8000],
  ])('wait after a back-off of %s ms with retry-after %s is %s ms', (scheduled, retryAfter, want) => {
    expect(retryWaitMs(scheduled, retryAfter)).toBe(want);
  });

  it.each([
    [0, 1],
    [20, 8],
    ['abc', 4],
    [undefined, 4],
    [2.9, 2],
    [-3, 1],
  ])('streamAttempts %s is used as %s', (given, want) => {
    expect(normalizeStreamAttempts(given)).toBe(want);
  });
});
