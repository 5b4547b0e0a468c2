import { describe, expect, it } from 'vitest';
import { BASE_URL_NEEDS_HTTPS, BASE_URL_NOT_A_URL, BASE_URL_NOT_PLAIN, createProviderClient, normalizeProviderBaseUrl } from './providerClient';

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
