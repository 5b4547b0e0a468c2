import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { bytesToBase64 } from '../hostFetch';
import { startFakeProvider, status, type FakeProvider } from './testing/fakeProvider';
import {
  BASE_URL_NEEDS_HTTPS,
  BASE_URL_NOT_A_URL,
  BASE_URL_NOT_PLAIN,
  createProviderClient,
  normalizeProviderBaseUrl,
} from './providerClient';

describe('normalizeProviderBaseUrl', () => {
  it.each([
    ['https://api.example.com', 'https://api.example.com/v1'],
    [' https://api.example.com/openai/v1/ ', 'https://api.example.com/openai/v1'],
    ['https://api.example.com/v1/chat/completions', 'https://api.example.com/v1'],
    ['https://api.example.com/v1/Responses/', 'https://api.example.com/v1'],
    ['https://api.example.com/v1/models', 'https://api.example.com/v1'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080/v1'],
    ['http://localhost:11434/v1', 'http://localhost:11434/v1'],
    ['http://[::1]:9000/api', 'http://[::1]:9000/api'],
    ['http://box.localhost/v1', 'http://box.localhost/v1'],
  ])('%s → %s', (text, want) => {
    expect(normalizeProviderBaseUrl(text)).toBe(want);
  });

  it.each([
    ['api.example.com', BASE_URL_NOT_A_URL],
    ['', BASE_URL_NOT_A_URL],
    ['ftp://api.example.com', BASE_URL_NOT_PLAIN],
    ['https://user:pw@api.example.com', BASE_URL_NOT_PLAIN],
    ['https://api.example.com/v1?key=1', BASE_URL_NOT_PLAIN],
    ['https://api.example.com/v1#x', BASE_URL_NOT_PLAIN],
    ['http://api.example.com/v1', BASE_URL_NEEDS_HTTPS],
    ['http://10.0.0.5/v1', BASE_URL_NEEDS_HTTPS],
  ])('%s is refused', (text, message) => {
    expect(() => normalizeProviderBaseUrl(text)).toThrow(message);
  });
});

describe('createProviderClient', () => {
  it('sends the trimmed key as bearer to the normalised address, with no prefix and no refresh', async () => {
    const seen: Array<[string, unknown]> = [];
    const api = createProviderClient(
      { base_url: 'https://llm.example.dev/v1/', api_key: '  sk-1  ', wire_api: 'responses' },
      {
        fetch: async (url, init) => {
          seen.push([url, (init.headers as Record<string, string>).Authorization]);
          return new Response('{"error":"nope"}', { status: 401 });
        },
      },
    );
    await expect(api.models.list()).rejects.toMatchObject({ status: 401 });
    expect(seen).toEqual([['https://llm.example.dev/v1/models', 'Bearer sk-1']]);
    expect(api.wireRoot).toBe('https://llm.example.dev/v1');
    expect(api.options.wire_api).toBe('responses');
    expect(createProviderClient({ base_url: 'https://x.dev', api_key: ' ' }).getToken()).toBeNull();
  });
});

describe('inside the desktop window', () => {
  let peer: FakeProvider;
  beforeAll(async () => {
    peer = await startFakeProvider({ cors: false });
  });
  afterAll(() => peer.close());
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).__QUOR_INTERNALS__;
  });

  it('a provider without CORS headers is reached through the host, which is told whose address it is', async () => {
    peer.script('/v1/models', status(200, { object: 'list', data: [{ id: 'local-model' }] }));
    const sent: Array<Record<string, unknown>> = [];
    let body: Uint8Array | null = null;
    let head: Response | null = null;
    // The plug-in's protocol carried out with Node's fetch, which knows nothing of CORS.
    (window as unknown as Record<string, unknown>).__QUOR_INTERNALS__ = {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        if (cmd === 'plugin:http|fetch') {
          sent.push(args);
          return 1;
        }
        if (cmd === 'plugin:http|fetch_send') {
          const request = sent[0]!;
          head = await fetch(String(request.url), {
            headers: Object.fromEntries(request.headers as Array<[string, string]>),
          });
          body = new Uint8Array(await head.arrayBuffer());
          return {
            status: head.status,
            statusText: head.statusText,
            url: request.url,
            headers: [...head.headers.entries()],
            rid: 1,
          };
        }
        if (cmd === 'plugin:http|fetch_read_body') {
          const data = body ?? new Uint8Array();
          body = null;
          return { data: bytesToBase64(data), done: true };
        }
        return null;
      },
      transformCallback: () => 0,
      unregisterCallback: () => undefined,
    };
    const api = createProviderClient({ base_url: `${peer.url}/v1`, api_key: 'sk-local', name: 'Мой сервер' });
    expect((await api.models.list()).data).toEqual([{ id: 'local-model' }]);
    expect(sent[0]).toMatchObject({ url: `${peer.url}/v1/models`, maxRedirects: 0, consentLabel: 'Мой сервер' });
    expect(peer.requests[0]?.headers.authorization).toBe('Bearer sk-local');
    expect(head!.headers.get('access-control-allow-origin')).toBeNull();
  });
});
