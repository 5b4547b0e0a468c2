import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../hostFetch';
import type { InvokeFn } from '../bridge';
import { ApiClient } from './apiClient';
import { shellFetch } from './shellFetch';

/** The HTTP plug-in's protocol over a scripted response; records every command. */
function fakeHttpHost(status: number, headers: Array<[string, string]>, chunks: string[]) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  let left = [...chunks];
  const invoke: InvokeFn = async (cmd, args = {}) => {
    calls.push({ cmd, args });
    if (cmd === 'plugin:http|fetch') return 7;
    if (cmd === 'plugin:http|fetch_send')
      return { status, statusText: 'X', url: String(calls[0]?.args.url), headers, rid: 8 };
    if (cmd === 'plugin:http|fetch_read_body') {
      const next = left.shift();
      return { data: bytesToBase64(new TextEncoder().encode(next ?? '')), done: left.length === 0 };
    }
    if (cmd === 'plugin:http|fetch_cancel_body') {
      left = [];
      return null;
    }
    return null;
  };
  return { calls, invoke };
}

describe('requests through the host', () => {
  it('tells the plug-in to follow no redirect and streams the body', async () => {
    const host = fakeHttpHost(200, [['content-type', 'application/json']], ['{"data":', '[{"id":"m"}]}']);
    const api = new ApiClient({ baseUrl: 'https://api.test', fetch: shellFetch({ invoke: host.invoke }) });
    expect((await api.models.list()).data).toEqual([{ id: 'm' }]);
    const request = host.calls[0]?.args as { maxRedirects: unknown; method: string; url: string; body: string };
    expect(request).toMatchObject({ maxRedirects: 0, method: 'GET', url: 'https://api.test/v1/models', body: null });
    const login = fakeHttpHost(200, [], ['{}']);
    await new ApiClient({ baseUrl: 'https://api.test', fetch: shellFetch({ invoke: login.invoke }) }).auth.login(
      'a@b',
      'pw',
    );
    const body = (login.calls[0]?.args as { body: string }).body;
    expect(JSON.parse(new TextDecoder().decode(base64ToBytes(body)))).toEqual({ email: 'a@b', password: 'pw' });
  });

  it('a capped read stops pulling and drops the rest of the body in the host', async () => {
    const chunk = 'x'.repeat(40000);
    const host = fakeHttpHost(500, [], [chunk, chunk, chunk, chunk]);
    const api = new ApiClient({ baseUrl: 'https://api.test', fetch: shellFetch({ invoke: host.invoke }) });
    await expect(api.request('/models')).rejects.toMatchObject({ status: 500 });
    expect(host.calls.filter((c) => c.cmd === 'plugin:http|fetch_read_body').length).toBe(2);
    expect(host.calls.some((c) => c.cmd === 'plugin:http|fetch_cancel_body')).toBe(true);
  });

  it('outside the host there is no shell transport', () => {
    expect(shellFetch()).toBeNull();
  });
});
