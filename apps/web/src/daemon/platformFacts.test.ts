import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ToolsFetchOptions } from './transport';

const HEADING = '## Платформа и инструменты (определено на этом хосте)';
const BLOCK = `${HEADING}\n- ОС: Debian 13\n- Оболочка: bash`;

type Answer = Response | Error | 'hang';

/** A daemon that answers each probe path from the table; "hang" waits for the request's signal. */
function daemon(answers: Record<string, Answer>) {
  return vi.fn((path: string, options: ToolsFetchOptions) => {
    const answer = answers[path] ?? new Response('not found', { status: 404 });
    if (answer === 'hang') {
      return new Promise<Response>((_ok, fail) =>
        options.signal?.addEventListener('abort', () => fail(options.signal?.reason)),
      );
    }
    return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer.clone());
  });
}

async function fresh() {
  vi.resetModules();
  return import('./platformFacts');
}

afterEach(() => vi.useRealTimers());

describe('fetchPlatformFacts', () => {
  it('takes the block from /health and does not ask further', async () => {
    const { fetchPlatformFacts } = await fresh();
    const fetch = daemon({ '/health': Response.json({ ok: true, platform: { block: `\n${BLOCK}\n` } }) });
    expect(await fetchPlatformFacts({ fetch })).toEqual({ kind: 'block', block: BLOCK, source: '/health' });
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch.mock.calls[0]?.[1]).toMatchObject({
      method: 'GET',
      headers: { accept: 'application/json, text/plain' },
      timeoutMs: 2000,
    });
  });

  it.each<[string, Record<string, Answer>, string, string]>([
    [
      'plain text from /tools/platform',
      { '/health': Response.json({ ok: true }), '/tools/platform': new Response(BLOCK) },
      'block',
      '/tools/platform',
    ],
    ['a platformBlock member', { '/health': Response.json({ platformBlock: BLOCK }) }, 'block', '/health'],
  ])('finds %s', async (_name, answers, kind, source) => {
    const { fetchPlatformFacts } = await fresh();
    expect(await fetchPlatformFacts({ fetch: daemon(answers) })).toMatchObject({ kind, source });
  });

  it.each<[string, Record<string, Answer>, string, string]>([
    [
      'no block and then 404',
      { '/health': Response.json({ ok: true }) },
      'not-published',
      'Рантайм ответил HTTP 404 на /tools/platform. Попытки: /health → ответ без блока платформы; /tools/platform → HTTP 404.',
    ],
    [
      'a server error and then no block',
      { '/health': new Response('x', { status: 500 }), '/tools/platform': new Response('   ') },
      'malformed',
      'Рантайм ответил 200 на /tools/platform, но блока платформы в ответе нет. Попытки: /health → HTTP 500; /tools/platform → ответ без блока платформы.',
    ],
    [
      'a daemon that does not answer',
      { '/health': new Error('Инструменты недоступны'), '/tools/platform': new Error('') },
      'unreachable',
      'Рантайм не ответил. Попытки: /health → нет ответа; /tools/platform → нет ответа.',
    ],
  ])('%s', async (_name, answers, reason, detail) => {
    const { fetchPlatformFacts } = await fresh();
    expect(await fetchPlatformFacts({ fetch: daemon(answers) })).toEqual({ kind: 'unavailable', reason, detail });
  });

  it('gives each path its own 2 s and reports a timeout', async () => {
    const { fetchPlatformFacts } = await fresh();
    vi.useFakeTimers();
    const pending = fetchPlatformFacts({ fetch: daemon({ '/health': 'hang', '/tools/platform': 'hang' }) });
    await vi.advanceTimersByTimeAsync(4000);
    expect(await pending).toEqual({
      kind: 'unavailable',
      reason: 'timeout',
      detail: 'Рантайм не ответил вовремя. Попытки: /health → тайм-аут; /tools/platform → тайм-аут.',
    });
  });

  it('answers "aborted" when stopped, before or during a request', async () => {
    const { fetchPlatformFacts } = await fresh();
    const stopped = new AbortController();
    stopped.abort();
    const aborted = { kind: 'unavailable', reason: 'aborted', detail: 'Опрос рантайма отменён (Stop).' };
    expect(await fetchPlatformFacts({ fetch: daemon({}), signal: stopped.signal })).toEqual(aborted);
    const controller = new AbortController();
    const pending = fetchPlatformFacts({ fetch: daemon({ '/health': 'hang' }), signal: controller.signal });
    controller.abort();
    expect(await pending).toEqual(aborted);
  });
});

describe('getPlatformFacts', () => {
  it('keeps a failure 30 s and a found block for good, but never keeps an abort', async () => {
    const { getPlatformFacts } = await fresh();
    let now = 0;
    const clock = () => now;
    const failing = daemon({
      '/health': new Response('', { status: 503 }),
      '/tools/platform': new Response('', { status: 503 }),
    });
    await getPlatformFacts({ fetch: failing, now: clock });
    now = 29_999;
    expect((await getPlatformFacts({ fetch: failing, now: clock })).kind).toBe('unavailable');
    expect(failing).toHaveBeenCalledTimes(2);
    const stopped = new AbortController();
    stopped.abort();
    now = 30_000;
    expect(await getPlatformFacts({ fetch: failing, now: clock, signal: stopped.signal })).toMatchObject({
      reason: 'aborted',
    });
    const found = daemon({ '/health': Response.json({ block: BLOCK }) });
    expect((await getPlatformFacts({ fetch: found, now: clock })).kind).toBe('block');
    now = 10_000_000;
    expect((await getPlatformFacts({ fetch: found, now: clock })).kind).toBe('block');
    expect(found).toHaveBeenCalledTimes(1);
    expect((await getPlatformFacts({ fetch: failing, now: clock, cache: false })).kind).toBe('unavailable');
  });

  it('after an abort the next call asks again', async () => {
    const { getPlatformFacts } = await fresh();
    const stopped = new AbortController();
    stopped.abort();
    await getPlatformFacts({ fetch: daemon({}), signal: stopped.signal });
    const fetch = daemon({ '/health': Response.json({ block: BLOCK }) });
    expect((await getPlatformFacts({ fetch })).kind).toBe('block');
  });
});

describe('block text operations', () => {
  it('adds, removes and inserts before the block', async () => {
    const { withPlatformBlock, withoutPlatformBlock, insertBeforePlatformBlock, platformFactsUnavailableText } =
      await fresh();
    expect(withPlatformBlock('  Ты агент.\n', `\n${BLOCK}\n`)).toBe(`Ты агент.\n\n${BLOCK}`);
    expect(withPlatformBlock('   ', BLOCK)).toBe(BLOCK);
    expect(withPlatformBlock(`a\n${BLOCK}`, `${HEADING}\nother`)).toBe(`a\n${BLOCK}`);
    expect(withPlatformBlock(' a ', '  ')).toBe(' a ');
    expect(withoutPlatformBlock(`Ты агент.\n\n${BLOCK}`)).toBe('Ты агент.');
    expect(withoutPlatformBlock(' no block ')).toBe(' no block ');
    expect(insertBeforePlatformBlock(`Ты агент.\n\n${BLOCK}`, ' Цель: X ')).toBe(`Ты агент.\n\nЦель: X\n\n${BLOCK}`);
    expect(insertBeforePlatformBlock(BLOCK, 'Цель')).toBe(`Цель\n\n${BLOCK}`);
    expect(insertBeforePlatformBlock('Ты агент.', 'Цель')).toBe('Ты агент.\n\nЦель');
    expect(platformFactsUnavailableText({ reason: 'timeout', detail: 'Рантайм не ответил.' })).toBe(
      'Контекст платформы для местного прогона недоступен (timeout): Рантайм не ответил. Блок ОС/оболочки/путей не добавлен — эти факты не выдумываются.',
    );
  });
});
