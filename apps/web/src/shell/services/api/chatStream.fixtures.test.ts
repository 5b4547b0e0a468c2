// Streams recorded from real providers, served from loopback in small pieces and cut at awkward bytes
// (inside a multi-byte character, between CR and LF), must give the text, reasoning, tool calls, finish
// reason and usage the recording says.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WireRouter } from '../model/wireRouter';
import { ApiClient } from './apiClient';
import { collectStream } from './testing/collectStream';
import { SERVINGS, sse, startFakeProvider, type FakeProvider } from './testing/fakeProvider';

const DIR = join(__dirname, '../model/fixtures/provider-streams');

interface ExpectedError {
  message?: string;
  message_includes?: string;
  code?: unknown;
  type?: string;
}

interface Expect {
  text?: string;
  reasoning?: string | null;
  /** "whitespace": compare the reasoning with runs of whitespace collapsed. */
  reasoning_compare?: string;
  /** Arguments as the exact text, or as the JSON value they must parse to. */
  tool_calls?: Array<{ index?: number; id: string; name: string; arguments: string | Record<string, unknown> }>;
  finish_reason?: string | null;
  usage?: Record<string, unknown> | null;
  errors?: ExpectedError[];
  error?: ExpectedError | null;
  max_requests?: number;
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
      // Spelled "chat-completions" or "chat_completions".
      protocol: meta.protocol === 'responses' ? 'responses' : 'chat',
      expect: meta.expect,
      body: readFileSync(join(DIR, meta.fixture)),
    };
  });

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

describe.each(fixtures)('$name', { timeout: 60_000 }, ({ protocol, expect: want, body }) => {
  it.each(SERVINGS)('gives what the recording says ($mode)', async ({ options }) => {
    const path = protocol === 'responses' ? '/v1/responses' : '/v1/chat/completions';
    peer.script(path, sse(body, options(body)));
    const before = peer.requests.length;
    const got = await collectStream(client(protocol), { model: 'm', messages: [{ role: 'user', content: 'hi' }] });
    expect(got.endings).toBe(1);
    if (want.max_requests !== undefined) expect(peer.requests.length - before).toBeLessThanOrEqual(want.max_requests);

    if (want.text_items) {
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
    const squeeze = (text: string) => (want.reasoning_compare === 'whitespace' ? text.replace(/\s+/g, ' ') : text);
    expect(squeeze(got.reasoning)).toBe(squeeze(want.reasoning ?? ''));
    expect(
      got.toolCalls.map((c, at) => {
        const shape = want.tool_calls?.[at];
        const args = typeof shape?.arguments === 'string' ? c.arguments : JSON.parse(c.arguments || 'null');
        return { ...(shape?.index !== undefined ? { index: c.index } : {}), id: c.id, name: c.name, arguments: args };
      }),
    ).toEqual(want.tool_calls ?? []);
    const wantError = want.error ?? want.errors?.[0];
    if (wantError) {
      // An error object inside a stream ends the call as a provider failure, even when a finish reason and
      // a [DONE] came around it; the text before it has already reached the caller and is not retried.
      expect(got.error).toMatchObject({ code: 'provider_error', status: 502, transportAttempts: 1 });
      if (wantError.message !== undefined) expect(got.error!.message).toBe(wantError.message);
      if (wantError.message_includes !== undefined) expect(got.error!.message).toContain(wantError.message_includes);
      expect(got.info).toBeNull();
      expect(peer.requests.at(-1)?.path).toBe(path);
      return;
    }
    expect(got.error).toBeNull();
    expect(got.info?.finishReason).toBe(want.finish_reason);
    // Recordings that name an `error` member list only the counts of the usage, not its details.
    if (want.error !== undefined && want.usage) expect(got.usage).toMatchObject(want.usage);
    else expect(got.usage).toEqual(want.usage ?? null);
    expect(got.info?.wire).toBe(protocol === 'responses' ? 'responses' : 'chat_completions');
  });
});

describe('the chat request on the wire', () => {
  it('asks for a stream with usage, keeps the caller stream options and never sends wire_api', async () => {
    const fixture = fixtures.find((f) => f.name.startsWith('02-openai'))!;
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
