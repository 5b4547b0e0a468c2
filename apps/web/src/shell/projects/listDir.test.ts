import { describe, expect, it, vi } from 'vitest';
import { ToolsHttpError, ToolsProtocolError, ToolsUnreachableError, listDir, listingErrorText, resolveToolService } from './listDir';

const service = { baseUrl: 'http://127.0.0.1:8789', token: 'tok' };
const reply = (status: number, body: string) => vi.fn(() => Promise.resolve(new Response(body, { status })));
const run = (fetch: ReturnType<typeof vi.fn>, path?: string) =>
  listDir(path, { resolve: () => Promise.resolve(service), fetch: fetch as unknown as typeof globalThis.fetch });

async function failure(fetch: ReturnType<typeof vi.fn>): Promise<unknown> {
  try {
    await run(fetch, '/x');
  } catch (error) {
    return error;
  }
  throw new Error('listDir resolved');
}

describe('listDir', () => {
  it('sends the path only when given, with the daemon token, and keeps the text entries', async () => {
    const fetch = reply(200, JSON.stringify({ cwd: '/home/u', parent: '/home', dirs: ['/home/u/a', 7, '/home/u/b'] }));
    expect(await run(fetch, '/home/u dir')).toEqual({ cwd: '/home/u', parent: '/home', dirs: ['/home/u/a', '/home/u/b'] });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:8789/tools/list_dir?path=%2Fhome%2Fu%20dir');
    expect((init.headers as Record<string, string>)['x-quor-token']).toBe('tok');
    await run(fetch);
    expect((fetch.mock.calls[1] as unknown as [string])[0]).toBe('http://127.0.0.1:8789/tools/list_dir');
  });

  it('reads a root listing: parent null, missing members defaulted', async () => {
    expect(await run(reply(200, JSON.stringify({ cwd: '/', parent: null })))).toEqual({ cwd: '/', parent: null, dirs: [] });
  });

  it.each([
    [403, 'Нет доступа к этой папке'],
    [404, 'Такой папки нет или к ней нет доступа — проверьте путь'],
    [400, 'Это не папка — укажите путь к папке'],
    [500, 'не удалось открыть папку (HTTP 500)'],
  ])('HTTP %i shows %j', async (status, text) => {
    const error = await failure(reply(status, '{"isError":true}'));
    expect(error).toBeInstanceOf(ToolsHttpError);
    expect((error as ToolsHttpError).message).toBe(`list_dir failed (HTTP ${status})`);
    expect(listingErrorText(error)).toBe(text);
  });

  it.each([
    ['not JSON', '<html>', 'list_dir returned a non-JSON body'],
    ['a list', '[]', 'list_dir returned a malformed listing'],
    ['an error flag', '{"isError":true}', 'list_dir reported an error'],
  ])('a body that is %s is a protocol error', async (_name, body, message) => {
    const error = await failure(reply(200, body));
    expect(error).toBeInstanceOf(ToolsProtocolError);
    expect((error as Error).message).toBe(message);
    expect(listingErrorText(error)).toBe('не удалось открыть папку: некорректный ответ рантайма');
  });

  it('an unreachable service and a missing address are unreachable errors with their own message', async () => {
    const error = await failure(vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))));
    expect(error).toBeInstanceOf(ToolsUnreachableError);
    expect(listingErrorText(error)).toContain('127.0.0.1:8789');
    await expect(listDir('/x', { resolve: () => Promise.resolve(null) })).rejects.toBeInstanceOf(ToolsUnreachableError);
    expect(listingErrorText(new Error('boom'))).toBe('не удалось открыть папку');
  });

  it('gives up after its deadline', async () => {
    const hanging = vi.fn((_url: string, init: RequestInit) => new Promise<Response>((_ok, fail) => init.signal?.addEventListener('abort', () => fail(new Error('aborted')))));
    const error = await listDir('/x', { resolve: () => Promise.resolve(service), fetch: hanging as unknown as typeof fetch, timeoutMs: 10 }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ToolsUnreachableError);
    expect((error as Error).message).toContain('время ожидания истекло');
  });

  it('takes the host bootstrap inside the host, else a stored address', async () => {
    const invoke = vi.fn(() => Promise.resolve({ url: 'http://127.0.0.1:9001/', token: 'abc', source: 'env', detail: null }));
    expect(await resolveToolService(invoke)).toEqual({ baseUrl: 'http://127.0.0.1:9001', token: 'abc' });
    expect(invoke).toHaveBeenCalledWith('daemon_bootstrap', {});
    localStorage.setItem('quor.tools_url', 'http://127.0.0.1:9002');
    try {
      expect(await resolveToolService(vi.fn(() => Promise.reject(new Error('no'))))).toEqual({ baseUrl: 'http://127.0.0.1:9002', token: null });
    } finally {
      localStorage.removeItem('quor.tools_url');
    }
  });
});
