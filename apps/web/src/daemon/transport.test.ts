import { afterEach, describe, expect, it, vi } from 'vitest';
import { acquireOriginSlot, isLongDaemonRequest, SLOT_WAIT_ABORTED_TEXT } from '../shell/services/limiter';
import { freshClient, installShell, resetPage, setPageUrl, stubBuild } from './testing';
import { daemonErrorText, needsDaemonToken } from './transport';

afterEach(() => {
  vi.useRealTimers();
  resetPage();
});

interface Call {
  url: string;
  init: RequestInit;
  respond: (status?: number) => void;
}

/** A fetch that holds every request until the test answers it, and rejects on its abort signal. */
function heldFetch() {
  const calls: Call[] = [];
  const fetch = vi.fn(
    (url: string, init: RequestInit) =>
      new Promise<Response>((resolve, reject) => {
        const signal = init.signal;
        if (signal?.aborted) return reject(signal.reason);
        signal?.addEventListener('abort', () => reject(signal.reason));
        calls.push({ url, init, respond: (status = 200) => resolve(new Response('{}', { status })) });
      }),
  );
  vi.stubGlobal('fetch', fetch);
  return { fetch, calls };
}

const headerOf = (init: RequestInit, name: string) => new Headers(init.headers).get(name);

/** A shell page whose host answers the daemon at 127.0.0.1:8789 with token "tok". */
async function shellClient() {
  stubBuild();
  setPageUrl('http://quor.localhost/');
  installShell(vi.fn(async () => ({ url: 'http://127.0.0.1:8789', token: 'tok', source: 'sidecar', detail: null })));
  return freshClient();
}

describe('the token header', () => {
  it.each([
    ['GET', '/goals?workspace=%2Fw', true],
    ['GET', '/goals', true],
    ['GET', '/mcp/servers', true],
    ['get', '/sessions/s1/events?after=0', true],
    ['HEAD', '/runs?workspace=a', true],
    ['DELETE', '/mcp/servers/x', true],
    ['POST', '/runs', true],
    [undefined, '/health', false],
    ['GET', '/health?probe=1', false],
  ])('%s %s carries the token: %s', (method, path, expected) => expect(needsDaemonToken(method, path)).toBe(expected));

  it('is added once whatever the header form and case, and only when the rule or the caller asks', async () => {
    const c = await shellClient();
    const { calls } = heldFetch();
    const sent = async (path: string, options: Parameters<typeof c.daemonFetch>[1]) => {
      const pending = c.daemonFetch(path, options);
      await vi.waitFor(() => expect(calls.length).toBeGreaterThan(0));
      const call = calls.pop()!;
      call.respond();
      await pending;
      return call.init;
    };
    expect(headerOf(await sent('/goals?workspace=w', {}), 'x-quor-token')).toBe('tok');
    expect(headerOf(await sent('/goals', {}), 'x-quor-token')).toBe('tok');
    expect(headerOf(await sent('/health', {}), 'x-quor-token')).toBeNull();
    expect(headerOf(await sent('/health', { daemonToken: true }), 'x-quor-token')).toBe('tok');
    expect(headerOf(await sent('/runs', { method: 'POST', daemonToken: false }), 'x-quor-token')).toBeNull();
    const own = await sent('/runs', { method: 'DELETE', headers: { 'X-Quor-Token': 'mine' } });
    expect(own.headers).toEqual({ 'X-Quor-Token': 'mine' });
    const pairs = await sent('/runs', { method: 'POST', headers: [['Accept', 'application/json']] });
    expect(pairs.headers).toEqual([
      ['Accept', 'application/json'],
      ['x-quor-token', 'tok'],
    ]);
    const object = new Headers({ 'X-QUOR-TOKEN': 'mine' });
    expect(headerOf(await sent('/runs', { method: 'POST', headers: object }), 'x-quor-token')).toBe('mine');
  });

  it('never goes to a daemon off this machine, nor do the page credentials', async () => {
    stubBuild({ VITE_QUOR_DAEMON_URL: 'https://daemon.example.com', VITE_QUOR_DAEMON_TOKEN: 'preset' });
    const c = await freshClient();
    const { calls } = heldFetch();
    const pending = c.daemonFetch('/runs', { method: 'POST' });
    await vi.waitFor(() => expect(calls.length).toBe(1));
    expect(calls[0]?.url).toBe('https://daemon.example.com/runs');
    expect(headerOf(calls[0]!.init, 'x-quor-token')).toBeNull();
    expect(calls[0]?.init.credentials).toBe('omit');
    calls[0]?.respond();
    await pending;
    expect(c.withDaemonToken({ a: 'b' })).toEqual({ a: 'b', 'x-quor-token': 'preset' });
    expect(c.withDaemonToken({ a: 'b' }, 'https://daemon.example.com/x')).toEqual({ a: 'b' });
  });
});

describe('the token address rule', () => {
  it('decides by the host an address names, asked again or not', async () => {
    stubBuild({ VITE_QUOR_DAEMON_TOKEN: 'preset' });
    const c = await freshClient();
    const cases: Array<[string, boolean]> = [
      ['http://127.0.0.1:8789/tools/read_file?path=a', true],
      ['HTTP://LOCALHOST:1/x', true],
      ['https://[::1]:9/x#y', true],
      ['http://127.0.0.1.evil.example/x', false],
      ['http://127.0.0.1@evil.example/x', false],
      ['http://evil.example\\@127.0.0.1/x', false],
      ['http://evil.example#@127.0.0.1/x', false],
      ['http://evil.example?@127.0.0.1/x', false],
      ['ftp://127.0.0.1/x', false],
      ['//evil.example/x', false],
    ];
    for (const round of [1, 2])
      for (const [url, local] of cases)
        expect([round, url, c.withDaemonToken({}, url)]).toEqual([
          round,
          url,
          local ? { 'x-quor-token': 'preset' } : {},
        ]);
  });
});

describe('daemonFetch', () => {
  it('returns any HTTP answer and waits for the host bootstrap first', async () => {
    const c = await shellClient();
    const { calls } = heldFetch();
    const pending = c.daemonFetch('runs/7');
    await vi.waitFor(() => expect(calls.length).toBe(1));
    expect(calls[0]?.url).toBe('http://127.0.0.1:8789/runs/7');
    calls[0]?.respond(404);
    expect((await pending).status).toBe(404);
  });

  it('names the real deadline when it runs out', async () => {
    const c = await shellClient();
    await c.bootstrapDaemon();
    heldFetch();
    vi.useFakeTimers();
    const five = c.daemonFetch('/health', { timeoutMs: 5000 }).catch((e: unknown) => e);
    const plain = c.daemonFetch('/health', { timeoutMs: -1 }).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(5000);
    const error = (await five) as InstanceType<typeof c.DaemonUnreachableError>;
    expect(error).toBeInstanceOf(c.DaemonUnreachableError);
    expect(error.url).toBe('http://127.0.0.1:8789/health');
    expect(error.message).toMatch(
      /^Локальный демон не отвечает по адресу http:\/\/127\.0\.0\.1:8789\. .* Запрос прерван по тайм-ауту \(5 с\)\.$/,
    );
    expect((error.cause as Error).name).toBe('TimeoutError');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(((await plain) as Error).message).toMatch(/\(20 с\)\.$/);
  });

  it('passes the caller abort through and maps other failures', async () => {
    const c = await shellClient();
    heldFetch();
    const controller = new AbortController();
    const reason = new DOMException('stopped', 'AbortError');
    const pending = c.daemonFetch('/runs', { signal: controller.signal }).catch((e: unknown) => e);
    await vi.waitFor(() => expect(vi.mocked(fetch)).toHaveBeenCalled());
    controller.abort(reason);
    expect(await pending).toBe(reason);
    vi.stubGlobal(
      'fetch',
      vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))),
    );
    const failed = (await c.daemonFetch('/runs').catch((e: unknown) => e)) as Error;
    expect(failed.name).toBe('DaemonUnreachableError');
    expect(failed.message).toMatch(
      /^Локальный демон не отвечает по адресу http:\/\/127\.0\.0\.1:8789\. Запустите локальный демон quor и повторите\. Если демон запущен, проверьте origin сборки/,
    );
  });

  it('fails at once without an address', async () => {
    stubBuild();
    setPageUrl('http://quor.localhost/');
    installShell(vi.fn(() => Promise.reject(new Error('no daemon'))));
    const c = await freshClient();
    const { fetch } = heldFetch();
    const error = (await c.daemonFetch('/runs').catch((e: unknown) => e)) as Error;
    expect(error).toBeInstanceOf(c.DaemonUnreachableError);
    expect(error.message).toMatch(/^Локальный демон недоступен: адрес не настроен/);
    const tools = (await c.toolsFetch('/tools/glob').catch((e: unknown) => e)) as Error;
    expect(c.isToolsUnreachable(tools)).toBe(true);
    expect(tools.message).toMatch(/^Инструменты недоступны: адрес не настроен\. Задайте VITE_QUOR_TOOLS_URL/);
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('toolsFetch', () => {
  it.each([
    [300_000, 130],
    [1000, 11],
    [undefined, 130],
    [Number.NaN, 130],
    [120_001, 130],
    [1, 11],
  ])('timeoutMs %s has a deadline of %i s', async (timeoutMs, seconds) => {
    const c = await shellClient();
    await c.bootstrapDaemon();
    heldFetch();
    vi.useFakeTimers();
    const pending = c
      .toolsFetch('/tools/read_file?path=a', { ...(timeoutMs === undefined ? {} : { timeoutMs }) })
      .catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(seconds * 1000 - 1000);
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    const error = (await pending) as Error;
    expect(error.name).toBe('ToolsUnreachableError');
    expect(error.message).toBe(
      `Вызов инструмента не ответил за ${seconds} с — ожидание прекращено по тайм-ауту. Сервис инструментов при этом работает: другие вызовы отвечают. ` +
        'Для долгой команды запустите её в фоне (run_in_background: true) и читайте вывод через job_output, увеличьте timeout_ms (до 120000 мс) или разбейте работу на шаги.',
    );
  });

  it('lets four long calls run per origin; the fifth waits, and aborting it while queued sends nothing', async () => {
    const c = await shellClient();
    const { fetch, calls } = heldFetch();
    const shell = () => c.toolsFetch('/tools/shell?workspace=w', { method: 'POST', body: '{}' });
    const first = [shell(), shell(), shell(), shell()];
    await vi.waitFor(() => expect(calls.length).toBe(4));
    const controller = new AbortController();
    const fifth = c.toolsFetch('/tools/shell', { method: 'POST', signal: controller.signal }).catch((e: unknown) => e);
    const sixth = shell();
    const short = c.toolsFetch('/tools/read_file?path=a');
    const kill = c.toolsFetch('/jobs/j1/kill', { method: 'POST' });
    await vi.waitFor(() => expect(calls.length).toBe(6));
    expect(calls.slice(4).map((call) => call.url)).toEqual([
      'http://127.0.0.1:8789/tools/read_file?path=a',
      'http://127.0.0.1:8789/jobs/j1/kill',
    ]);
    controller.abort();
    const aborted = (await fifth) as DOMException;
    expect([aborted.name, aborted.message]).toEqual(['AbortError', SLOT_WAIT_ABORTED_TEXT]);
    calls[0]?.respond();
    await first[0];
    // The freed slot goes to the sixth, not to the aborted fifth.
    await vi.waitFor(() => expect(calls.length).toBe(7));
    expect(calls[6]?.url).toBe('http://127.0.0.1:8789/tools/shell?workspace=w');
    expect(fetch).toHaveBeenCalledTimes(7);
    for (const call of calls.slice(1)) call.respond();
    await Promise.all([...first, sixth, short, kill]);
  });

  it('an admitted caller does not queue behind itself', async () => {
    const c = await shellClient();
    const { calls } = heldFetch();
    const held = await Promise.all([1, 2, 3, 4].map(() => c.acquireOriginSlot('http://127.0.0.1:8789/tools/shell')));
    const pending = c.toolsFetch('/tools/shell', { method: 'POST', admitted: true });
    const queued = c.toolsFetch('/tools/shell', { method: 'POST' });
    await vi.waitFor(() => expect(calls.length).toBe(1));
    calls[0]?.respond();
    await pending;
    held[0]!();
    await vi.waitFor(() => expect(calls.length).toBe(2));
    calls[1]?.respond();
    await queued;
    held.forEach((release) => release());
  });
});

describe('acquireOriginSlot', () => {
  it('admits in order, releases once, lets priority requests past the cap and never limits https', async () => {
    const url = 'http://127.0.0.1:7001/runs/r/events';
    const held = await Promise.all([1, 2, 3, 4].map(() => acquireOriginSlot(url)));
    const order: string[] = [];
    const a = acquireOriginSlot(url).then((release) => (order.push('a'), release));
    const b = acquireOriginSlot(url).then((release) => (order.push('b'), release));
    const urgent = await acquireOriginSlot(url, null, { priority: true });
    await acquireOriginSlot('https://127.0.0.1:7001/x');
    await acquireOriginSlot('http://[::1]:7002/other-origin');
    await Promise.resolve();
    expect(order).toEqual([]);
    held[0]!();
    held[0]!(); // a second call of the same release frees nothing more
    urgent(); // 5 → 4 active once the first release admitted "a"
    await a;
    expect(order).toEqual(['a']);
    held[1]!();
    expect(await b).toBeTypeOf('function');
    expect(order).toEqual(['a', 'b']);
  });

  it('rejects at once when already aborted', async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(acquireOriginSlot('http://127.0.0.1:7003/x', controller.signal)).rejects.toMatchObject({
      name: 'AbortError',
      message: SLOT_WAIT_ABORTED_TEXT,
    });
  });
});

describe('isLongDaemonRequest', () => {
  it.each([
    ['POST', '/tools/shell', true],
    ['GET', '/tools/shell', false],
    ['POST', '/tools/web_fetch?workspace=w', true],
    ['POST', '/tools/approvals/a1', true],
    ['POST', '/tools/approvals/a1/cancel', false],
    ['POST', '/mcp/github/call', true],
    ['POST', '/mcp/a/b/call', false],
    ['GET', '/runs/r1/events?after=3', true],
    ['POST', '/runs/r1/cancel', false],
    ['GET', '/jobs/j1?wait', true],
    ['GET', '/jobs/j1?wait=5000', true],
    ['GET', '/jobs/j1', false],
    ['POST', '/jobs/j1/kill?wait=1', false],
    [undefined, '/tools/read_file', false],
  ])('%s %s is long: %s', (method, path, expected) => expect(isLongDaemonRequest(method, path)).toBe(expected));
});

describe('daemonErrorText', () => {
  it.each([
    [500, { error: 'boom' }, 'boom'],
    [502, null, 'Демон ответил ошибкой 502'],
    [
      401,
      { code: 'DAEMON_TOKEN_INVALID' },
      'Демон ответил ошибкой 401 — Проверьте x-quor-token: он должен совпадать с QUOR_DAEMON_TOKEN, с которым запущен демон.',
    ],
    [404, { error: 'no run', code: 'RUN_NOT_FOUND' }, 'no run'],
  ])('%i %j', (status, body, text) => expect(daemonErrorText(status, body)).toBe(text));

  it('explains a daemon started without a token', () => {
    expect(daemonErrorText(403, { error: 'token required', code: 'DAEMON_TOKEN_NOT_CONFIGURED' })).toMatch(
      /^token required — Демон запрещает изменения: он запущен без QUOR_DAEMON_TOKEN\. Задайте токен демону и передайте то же значение в заголовке x-quor-token \(.+\)\.$/,
    );
  });
});
