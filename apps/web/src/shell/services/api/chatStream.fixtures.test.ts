// Streams recorded from real providers, served from loopback in small pieces and cut at awkward bytes
// (inside a multi-byte character, between CR and LF), must give the text, reasoning, tool calls, finish
// reason and usage the recording says.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WireRouter } from '../model/wireRouter';
import { ApiClient } from './apiClient';
import { collectStream } from './testing/collectStream';
import { sse, startFakeProvider, type FakeProvider } from './testing/fakeProvider';

const DIR = join(__dirname, '../model/fixtures/provider-streams');

interface Expect {
  text?: string;
  reasoning?: string | null;
  tool_calls?: Array<{ index: number; id: string; name: string; arguments: string }>;
  finish_reason?: string | null;
  usage?: Record<string, unknown> | null;
  errors?: Array<{ message: string; code?: unknown; type?: string }>;
  text_items?: Array<{ text: string }>;
  function_calls?: Array<{ call_id: string; name: string; arguments: string }>;
  usage_responses?: unknown;
}

const fixtures = readdirSync(DIR)
  .filter((f) => f.endsWith('.json'))
  .map((f) => {
    const meta = JSON.parse(readFileSync(join(DIR, f), 'utf8')) as {
      fixture: string;
      protocol: string;
      expect: Expect;
    };
    return {
      name: meta.fixture,
      protocol: meta.protocol,
      expect: meta.expect,
      body: readFileSync(join(DIR, meta.fixture)),
    };
  });

/** Byte offsets that cut inside a multi-byte character or between CR and LF. */
function awkwardCuts(body: Buffer): number[] {
  const cuts: number[] = [];
  for (let i = 1; i < body.length; i++) {
    const inside = (body[i]! & 0xc0) === 0x80 && (body[i - 1]! & 0xc0) !== 0x80;
    const crlf = body[i - 1] === 0x0d && body[i] === 0x0a;
    if (inside || crlf) cuts.push(i);
  }
  return cuts;
}

let peer: FakeProvider;
beforeAll(async () => {
  peer = await startFakeProvider();
});
afterAll(() => peer.close());

function client(protocol: string): ApiClient {
  return new ApiClient({
    baseUrl: peer.url,
    pathPrefix: '/v1',
    apiKey: 'sk-test',
    wire_api: protocol === 'responses' ? 'responses' : 'chat_completions',
    wireRouter: new WireRouter(),
  });
}

const modes = [
  { mode: 'small chunks', options: (_: Buffer) => ({ chunk: 53 }) },
  { mode: 'awkward cuts', options: (body: Buffer) => ({ cuts: awkwardCuts(body), gapMs: 2 }) },
];

describe.each(fixtures)('$name', { timeout: 60_000 }, ({ protocol, expect: want, body }) => {
  it.each(modes)('gives what the recording says ($mode)', async ({ options }) => {
    const path = protocol === 'responses' ? '/v1/responses' : '/v1/chat/completions';
    peer.script(path, sse(body, options(body)));
    const got = await collectStream(client(protocol), { model: 'm', messages: [{ role: 'user', content: 'hi' }] });
    expect(got.endings).toBe(1);

    if (protocol === 'responses') {
      expect(got.error).toBeNull();
      expect(got.text).toBe(want.text_items!.map((t) => t.text).join(''));
      expect(got.toolCalls.map(({ id, name, arguments: a }) => ({ call_id: id, name, arguments: a }))).toEqual(
        want.function_calls!.map(({ call_id, name, arguments: a }) => ({ call_id, name, arguments: a })),
      );
      expect(got.info?.finishReason).toBe('tool_calls');
      // Usage arrives in the responses form and leaves in the chat form.
      const u = (want as { usage: { input_tokens: number; output_tokens: number; total_tokens: number } }).usage;
      expect(got.usage).toMatchObject({
        prompt_tokens: u.input_tokens,
        completion_tokens: u.output_tokens,
        total_tokens: u.total_tokens,
      });
      expect(got.info?.wire).toBe('responses');
      return;
    }

    expect(got.text).toBe(want.text);
    expect(got.reasoning).toBe(want.reasoning ?? '');
    expect(got.toolCalls).toEqual(want.tool_calls ?? []);
    if ((want.errors ?? []).length > 0) {
      // An error object inside a stream ends the call as a provider failure, even when a finish reason and
      // a [DONE] came around it; the text before it has already reached the caller and is not retried.
      const first = want.errors![0]!;
      expect(got.error).toMatchObject({
        code: 'provider_error',
        status: 502,
        message: first.message,
        transportAttempts: 1,
      });
      expect(got.info).toBeNull();
      expect(peer.requests.at(-1)?.path).toBe(path);
      return;
    }
    expect(got.error).toBeNull();
    expect(got.info?.finishReason).toBe(want.finish_reason);
    expect(got.usage).toEqual(want.usage ?? null);
    expect(got.info?.wire).toBe('chat_completions');
  });
});

describe('the chat request on the wire', () => {
  it('asks for a stream with usage, keeps the caller stream options and never sends wire_api', async () => {
    const fixture = fixtures.find((f) => f.name.startsWith('02'))!;
    peer.script('/v1/chat/completions', sse(fixture.body));
    const before = peer.requests.length;
    await collectStream(client('chat'), {
      model: 'gpt-4o-mini',
      messages: [{ role: 'user', content: 'x' }],
      stream_options: { extra: 1 },
      wire_api: 'chat_completions',
    });
    const sent = peer.requests[before]!;
    expect(sent.headers.authorization).toBe('Bearer sk-test');
    expect(sent.body).toEqual({
      model: 'gpt-4o-mini',
      messages: [{ role: 'user', content: 'x' }],
      stream_options: { include_usage: true, extra: 1 },
      stream: true,
    });
  });
});
