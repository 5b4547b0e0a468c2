import { afterEach, describe, expect, it, vi } from 'vitest';
import { isLocalHostName, isLoopbackHost, isPrivateNetworkUrl, resolveService, type RuntimeFacts } from './endpoints';
import { freshClient, installShell, resetPage, setPageUrl, stubBuild } from './testing';

afterEach(resetPage);

const prod = (origin: string | null, inShell = false): RuntimeFacts => ({ dev: false, inShell, origin });

describe('address classification', () => {
  it.each([
    ['localhost', true, true],
    ['LOCALHOST', true, true],
    ['::1', true, true],
    ['[::1]', true, true],
    ['127.8.9.1', true, true],
    ['0.0.0.0', true, true],
    ['128.0.0.1', false, false],
    ['printer.local', false, true],
    ['app.localhost', false, true],
    ['example.com', false, false],
  ])('%s: loopback %s, local name %s', (host, loopback, local) => {
    expect(isLoopbackHost(host)).toBe(loopback);
    expect(isLocalHostName(host)).toBe(local);
  });

  it.each([
    ['http://10.1.2.3:80', true],
    ['http://172.16.0.1', true],
    ['http://172.31.255.1', true],
    ['http://172.32.0.1', false],
    ['http://192.168.4.4:8789', true],
    ['http://169.254.1.1', true],
    ['http://100.64.0.1', true],
    ['http://100.128.0.1', false],
    ['http://x.localhost:9', true],
    ['http://127.0.0.1:8789', true],
    ['https://api.plenara.dev', false],
    ['not a url', false],
  ])('%s is private: %s', (url, expected) => expect(isPrivateNetworkUrl(url)).toBe(expected));
});

describe('resolveService', () => {
  it.each<[string, Parameters<typeof resolveService>[0], string | null, string]>([
    [
      'a private preset of a production build is ignored',
      {
        id: 'daemon',
        configuredUrl: 'http://192.168.1.20:8789',
        configuredFrom: 'build-env',
        runtime: prod('quor://localhost', true),
      },
      null,
      'missing',
    ],
    [
      'the same address given at run time is taken',
      {
        id: 'daemon',
        configuredUrl: 'http://192.168.1.20:8789/',
        configuredFrom: 'runtime',
        runtime: prod('quor://localhost', true),
      },
      'http://192.168.1.20:8789',
      'override',
    ],
    [
      'a development build keeps its private preset',
      {
        id: 'daemon',
        configuredUrl: 'http://192.168.1.20:8789',
        configuredFrom: 'build-env',
        runtime: { dev: true, inShell: false, origin: null },
      },
      'http://192.168.1.20:8789',
      'override',
    ],
    [
      'a page served by the daemon reaches it on its own origin',
      { id: 'daemon', runtime: prod('http://127.0.0.1:8789') },
      '',
      'same-origin',
    ],
    [
      "never through the shell's own origin",
      { id: 'daemon', runtime: prod('http://quor.localhost', true) },
      null,
      'missing',
    ],
    [
      'a blank configured address counts as absent',
      { id: 'tools', configuredUrl: '  //', runtime: prod(null) },
      null,
      'missing',
    ],
    [
      'the vendor API preset is always taken',
      {
        id: 'plenara-api',
        configuredUrl: 'https://api.plenara.dev',
        configuredFrom: 'build-env',
        runtime: prod('quor://localhost', true),
      },
      'https://api.plenara.dev',
      'override',
    ],
    [
      "the manifest goes through a web page's origin",
      { id: 'update-manifest', runtime: prod('https://ide.example') },
      '/v1/app/latest',
      'same-origin',
    ],
    [
      'the relay is never same-origin',
      { id: 'companion-relay', runtime: prod('https://ide.example') },
      'https://relay.plenara.dev',
      'public-default',
    ],
  ])('%s', (_name, input, value, source) => {
    const r = resolveService(input);
    expect([r.value, r.source]).toEqual([value, source]);
    expect(r.productionSafe).toBe(source !== 'missing' && source !== 'dev-default');
  });

  it('reports where a same-origin value came from and whether an override is private', () => {
    expect(resolveService({ id: 'update-manifest', runtime: prod('https://ide.example') }).sameOriginPath).toBe(
      '/v1/app/latest',
    );
    const r = resolveService({ id: 'daemon', configuredUrl: 'http://10.0.0.2:1', runtime: prod(null) });
    expect(r).toMatchObject({
      internalAddress: true,
      internal: true,
      envVar: 'VITE_QUOR_DAEMON_URL',
      sameOriginPath: null,
    });
  });
});

describe('daemon and tool-service addresses', () => {
  it('takes a stored override only for a loopback address', async () => {
    stubBuild();
    setPageUrl('http://quor.localhost/');
    localStorage.setItem('quor.daemon_url', 'http://192.168.1.20:8789');
    let c = await freshClient();
    expect(c.resolveDaemonService().source).toBe('missing');
    expect(c.daemonUnreachableMessage()).toMatch(
      /^Локальный демон недоступен: адрес не настроен\. Задайте VITE_QUOR_DAEMON_URL/,
    );
    localStorage.setItem('quor.daemon_url', ' http://127.0.0.1:9100/ ');
    c = await freshClient();
    expect(c.daemonUrl('health')).toBe('http://127.0.0.1:9100/health');
    expect(c.toolsUrl('/tools/glob')).toBe('http://127.0.0.1:9100/tools/glob');
    localStorage.setItem('quor.tools_url', 'http://localhost:9200');
    expect(c.toolsUrl('/tools/glob')).toBe('http://localhost:9200/tools/glob');
    expect(c.daemonAddressLabel()).toBe('http://127.0.0.1:9100');
  });

  it('labels a same-origin daemon and tool service by the page origin', async () => {
    stubBuild();
    setPageUrl('http://127.0.0.1:8789/');
    const c = await freshClient();
    expect(c.daemonUrl('/runs')).toBe('/runs');
    expect(c.daemonAddressLabel()).toBe('http://127.0.0.1:8789 (через dev-прокси)');
    expect(c.toolsAddressLabel()).toBe('http://127.0.0.1:8789/tools');
    expect(c.apiAddressLabel()).toBe('https://api.plenara.dev');
    expect(c.apiAddressLabel('')).toBe('http://127.0.0.1:8789 (тот же origin)');
  });

  it('lists all six services in registry order', async () => {
    stubBuild();
    const c = await freshClient();
    expect(c.listServiceResolutions({ tools: { url: 'http://127.0.0.1:1' } }).map((r) => [r.id, r.source])).toEqual([
      ['plenara-api', 'same-origin'],
      ['tools', 'override'],
      ['daemon', 'same-origin'],
      ['companion-relay', 'public-default'],
      ['admin', 'public-default'],
      ['update-manifest', 'same-origin'],
    ]);
  });
});

describe('bootstrap inside the shell', () => {
  it('keeps a token answered without a URL', async () => {
    stubBuild();
    setPageUrl('http://quor.localhost/');
    const invoke = vi.fn(async () => ({ url: null, token: ' tok ', source: 'sidecar', detail: null }));
    installShell(invoke);
    const c = await freshClient();
    expect(await c.bootstrapDaemon()).toEqual({ url: null, hasToken: true, source: 'host-env' });
    // A command without arguments goes out as its name alone.
    expect(invoke.mock.calls[0]).toEqual(['daemon_bootstrap']);
    expect(c.getDaemonToken()).toBe('tok');
  });

  it('asks again at most every 3 s while no daemon is known, and tells listeners when it appears or moves', async () => {
    stubBuild();
    setPageUrl('http://quor.localhost/');
    const answers: unknown[] = [
      Promise.reject(new Error('no host')),
      { url: null, token: null },
      { url: 'http://127.0.0.1:8789', token: 't' },
      { url: 'http://127.0.0.1:8789', token: 't' },
      { url: 'http://127.0.0.1:9001/', token: 't' },
    ];
    const invoke = vi.fn(() => Promise.resolve(answers.shift()));
    installShell(invoke);
    const c = await freshClient();
    const changed = vi.fn();
    c.onDaemonChange(() => {
      throw new Error('a failing listener');
    });
    c.onDaemonChange(changed);
    let now = 1000;
    const clock = () => now;
    await c.ensureDaemonBootstrap(clock);
    now += 2999;
    await c.ensureDaemonBootstrap(clock);
    expect(invoke).toHaveBeenCalledTimes(1);
    now += 1;
    await c.ensureDaemonBootstrap(clock); // still nothing
    now += 3000;
    await c.ensureDaemonBootstrap(clock); // found
    expect(invoke).toHaveBeenCalledTimes(3);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(c.daemonBaseUrl()).toBe('http://127.0.0.1:8789');
    now += 60_000;
    await c.ensureDaemonBootstrap(clock);
    expect(invoke).toHaveBeenCalledTimes(3);
    expect(await c.refreshDaemonBootstrap(clock)).toBe(false); // same address
    expect(changed).toHaveBeenCalledTimes(1);
    expect(await c.refreshDaemonBootstrap(clock)).toBe(true);
    expect(c.daemonBaseUrl()).toBe('http://127.0.0.1:9001');
    expect(changed).toHaveBeenCalledTimes(2);
  });
});

describe('bootstrap in a plain browser', () => {
  const daemonAnswer = () =>
    vi.fn(
      async (..._args: unknown[]) =>
        new Response(JSON.stringify({ url: 'http://localhost:8789', token: 'tk', source: 'env', detail: null })),
    );

  it.each([
    ['http://localhost:8789/', false, {}, true],
    ['http://127.0.0.1/', false, {}, true],
    ['http://192.168.1.5:8789/', false, {}, false],
    ['http://localhost:8789/', true, {}, false],
    ['http://localhost:8789/', false, { VITE_QUOR_DAEMON_URL: 'http://127.0.0.1:1' }, false],
  ])('page at %s (dev %s, presets %j) asks its own origin: %s', async (url, dev, presets, asks) => {
    stubBuild(presets, dev);
    setPageUrl(url);
    const fetch = daemonAnswer();
    vi.stubGlobal('fetch', fetch);
    const c = await freshClient();
    const result = await c.bootstrapDaemon();
    expect(fetch.mock.calls.length).toBe(asks ? 1 : 0);
    expect(result.source).toBe(asks ? 'daemon-http' : 'unavailable');
    if (asks) {
      expect(fetch.mock.calls[0]?.[0]).toBe('/daemon/bootstrap');
      expect((fetch.mock.calls[0]?.[1] as RequestInit).method).toBe('POST');
      expect(c.getDaemonToken()).toBe('tk');
    }
  });

  it.each([
    ['an error status', () => new Response('{}', { status: 403 })],
    ['a body that is not JSON', () => new Response('<html>')],
    ['a network failure', () => Promise.reject(new TypeError('failed'))],
  ])('%s leaves the daemon unavailable', async (_name, answer) => {
    stubBuild();
    setPageUrl('http://localhost:8789/');
    vi.stubGlobal('fetch', vi.fn(answer));
    const c = await freshClient();
    expect(await c.bootstrapDaemon()).toEqual({ url: null, hasToken: false, source: 'unavailable' });
  });

  it('falls back to the HTTP bootstrap when the shell has no answer, and never retries outside the shell', async () => {
    stubBuild();
    setPageUrl('http://localhost:8789/');
    const fetch = daemonAnswer();
    vi.stubGlobal('fetch', fetch);
    installShell(vi.fn(async () => ({ url: '', token: '' })));
    let c = await freshClient();
    expect((await c.bootstrapDaemon()).source).toBe('daemon-http');
    resetPage();
    stubBuild();
    vi.stubGlobal('fetch', fetch);
    c = await freshClient();
    await c.ensureDaemonBootstrap();
    expect(await c.refreshDaemonBootstrap()).toBe(false);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});
