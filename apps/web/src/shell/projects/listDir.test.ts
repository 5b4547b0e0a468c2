import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshClient, installShell, resetPage, setPageUrl, stubBuild } from '../../daemon/testing';
import { ToolsHttpError, ToolsProtocolError, listDir, listingErrorText } from './listDir';

afterEach(resetPage);

const reply = (status: number, body: string) =>
  vi.fn((_path: string, _options: unknown) => Promise.resolve(new Response(body, { status })));
const run = (fetch: ReturnType<typeof reply>, path?: string) => listDir(path, { fetch });

/** The listing module over a fresh daemon client inside a shell that answers 127.0.0.1:8789 and "tok". */
async function throughTransport() {
  stubBuild();
  setPageUrl('http://quor.localhost/');
  installShell(vi.fn(async () => ({ url: 'http://127.0.0.1:8789', token: 'tok', source: 'sidecar', detail: null })));
  const client = await freshClient();
  const listing = await import('./listDir');
  return { client, listing };
}

async function failure(fetch: ReturnType<typeof reply>): Promise<unknown> {
  try {
    await run(fetch, '/x');
  } catch (error) {
    return error;
  }
  throw new Error('listDir resolved');
}

describe('listDir', () => {
  it('goes through the tool transport: the path only when given, the daemon token, the text entries', async () => {
    const { listing } = await throughTransport();
    const fetch = vi.fn(
      async (_url: string, _init: RequestInit) =>
        new Response(JSON.stringify({ cwd: '/home/u', parent: '/home', dirs: ['/home/u/a', 7, '/home/u/b'] })),
    );
    vi.stubGlobal('fetch', fetch);
    expect(await listing.listDir('/home/u dir')).toEqual({
      cwd: '/home/u',
      parent: '/home',
      dirs: ['/home/u/a', '/home/u/b'],
    });
    const [url, init] = fetch.mock.calls[0]!;
    expect(url).toBe('http://127.0.0.1:8789/tools/list_dir?path=%2Fhome%2Fu%20dir');
    expect(new Headers(init.headers).get('x-quor-token')).toBe('tok');
    await listing.listDir();
    expect(fetch.mock.calls[1]?.[0]).toBe('http://127.0.0.1:8789/tools/list_dir');
  });

  it('reads a root listing: parent null, missing members defaulted', async () => {
    expect(await run(reply(200, JSON.stringify({ cwd: '/', parent: null })))).toEqual({
      cwd: '/',
      parent: null,
      dirs: [],
    });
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

  it('an unreachable service is an unreachable error whose message names the address', async () => {
    const { listing } = await throughTransport();
    vi.stubGlobal(
      'fetch',
      vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))),
    );
    const error = await listing.listDir('/x').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(listing.ToolsUnreachableError);
    expect(listing.listingErrorText(error)).toMatch(/^Инструменты недоступны по адресу http:\/\/127\.0\.0\.1:8789\./);
    expect(listingErrorText(new Error('boom'))).toBe('не удалось открыть папку');
  });
});
