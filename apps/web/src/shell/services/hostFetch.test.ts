import { describe, expect, it } from 'vitest';
import type { InvokeFn } from './bridge';
import {
  HTTP_COMMANDS,
  HostFetchError,
  base64ToBytes,
  bytesToBase64,
  forgetProviderOrigin,
  hostFetch,
  openHostFetch,
} from './hostFetch';

type Call = [string, Record<string, unknown>];

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const b64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');

const HEAD = {
  status: 200,
  statusText: 'OK',
  url: 'https://api.example.dev/v1/models',
  headers: [
    ['Content-Type', 'application/json'],
    ['Set-Cookie', 'a=1'],
    ['Set-Cookie', 'b=2'],
  ],
  rid: 7,
};

// A host that speaks the plug-in's protocol; each command's answer can be replaced by a function.
function fakeHost(over: Partial<Record<string, (args: Record<string, unknown>) => unknown>> = {}) {
  const calls: Call[] = [];
  let chunks = [
    { data: b64('{"data":'), done: false },
    { data: b64('[]}'), done: true },
  ];
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    [HTTP_COMMANDS.fetch]: () => 7,
    [HTTP_COMMANDS.send]: () => HEAD,
    [HTTP_COMMANDS.readBody]: () => chunks.shift() ?? Promise.reject('no response body with id 7'),
    [HTTP_COMMANDS.cancel]: () => null,
    [HTTP_COMMANDS.cancelBody]: () => null,
    ...over,
  };
  const invoke: InvokeFn = (cmd, args) => {
    calls.push([cmd, args ?? {}]);
    const answer = answers[cmd];
    return answer ? Promise.resolve(answer(args ?? {})) : Promise.reject(`Command ${cmd} not found`);
  };
  return {
    invoke,
    calls,
    commands: () => calls.map(([c]) => c),
    setChunks: (c: typeof chunks) => (chunks = c),
  };
}

describe('hostFetch', () => {
  it('sends the request in the plug-in form and reads the whole body', async () => {
    const host = fakeHost();
    const res = await hostFetch(
      'https://api.example.dev/v1/models',
      { method: 'POST', headers: { 'X-Trace': '1' }, body: 'привет', timeoutMs: 123000, maxBytes: 1048576 },
      { invoke: host.invoke },
    );
    expect(host.calls[0]).toEqual([
      HTTP_COMMANDS.fetch,
      {
        method: 'POST',
        url: 'https://api.example.dev/v1/models',
        headers: [
          ['X-Trace', '1'],
          ['Content-Type', 'text/plain;charset=UTF-8'],
        ],
        body: b64('привет'),
        maxRedirects: null,
        timeoutMs: 123000,
        maxBytes: 1048576,
      },
    ]);
    expect(host.commands()).toEqual([
      HTTP_COMMANDS.fetch,
      HTTP_COMMANDS.send,
      HTTP_COMMANDS.readBody,
      HTTP_COMMANDS.readBody,
    ]);
    expect(host.calls[1]?.[1]).toEqual({ rid: 7 });
    expect(res.status).toBe(200);
    expect(res.ok).toBe(true);
    expect(res.url).toBe('https://api.example.dev/v1/models');
    expect(res.headers.get('content-type')).toBe('application/json');
    expect(res.rawHeaders).toEqual(HEAD.headers);
    expect(res.json()).toEqual({ data: [] });
  });

  it.each<[string, Parameters<typeof hostFetch>[1], Partial<Record<string, unknown>>]>([
    [
      'a Headers object',
      { headers: new Headers({ Authorization: 'Bearer t' }) },
      { headers: [['authorization', 'Bearer t']] },
    ],
    [
      'pairs with a repeated name',
      {
        headers: [
          ['X-A', '1'],
          ['X-A', '2'],
        ],
      },
      {
        headers: [
          ['X-A', '1'],
          ['X-A', '2'],
        ],
      },
    ],
    [
      'a byte view into a larger buffer',
      { method: 'PUT', body: new Uint8Array([9, 0, 255, 1, 9]).subarray(1, 4) },
      { body: bytesToBase64(new Uint8Array([0, 255, 1])), headers: [] },
    ],
    ['an ArrayBuffer', { method: 'PUT', body: new Uint8Array([1, 2]).buffer }, { body: 'AQI=' }],
    [
      'a text body with its own type',
      { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' },
      { headers: [['content-type', 'application/json']], body: b64('{}') },
    ],
    ['no redirects wanted', { redirect: 'manual' }, { maxRedirects: 0, method: 'GET', body: null }],
  ])('encodes %s', async (_name, init, expected) => {
    const host = fakeHost();
    await hostFetch('https://api.example.dev/x', init, { invoke: host.invoke });
    expect(host.calls[0]?.[1]).toMatchObject(expected);
  });

  it('keeps bytes exact through base64 both ways', () => {
    const all = Uint8Array.from({ length: 70000 }, (_, i) => (i * 7) & 0xff);
    const back = base64ToBytes(bytesToBase64(all));
    expect(Buffer.from(back).equals(Buffer.from(all))).toBe(true);
    expect(bytesToBase64(all)).toBe(Buffer.from(all).toString('base64'));
  });

  it.each<[string, string, unknown, string]>([
    ['a scope refusal', HTTP_COMMANDS.fetch, 'url not allowed on the configured scope: https://evil.test/', 'scope'],
    [
      'the plug-in missing',
      HTTP_COMMANDS.fetch,
      'plugin command plugin:http|fetch is not available in this application',
      'unavailable',
    ],
    ['a refused grant', HTTP_COMMANDS.fetch, 'Command plugin:http|fetch not allowed by ACL', 'unavailable'],
    ['a time-out', HTTP_COMMANDS.send, 'request timed out after 300 ms', 'timeout'],
    [
      'a redirect off the scope',
      HTTP_COMMANDS.send,
      'url not allowed on the configured scope: http://x.test/',
      'scope',
    ],
    ['a network failure', HTTP_COMMANDS.send, "request failed: Couldn't connect to server", 'network'],
    ['an object', HTTP_COMMANDS.send, { code: 'x' }, 'network'],
    ['a too long body', HTTP_COMMANDS.readBody, 'response body exceeds the limit of 10 bytes', 'too_large'],
  ])('reports %s as its kind', async (_name, stage, reason, kind) => {
    const host = fakeHost({ [stage]: () => Promise.reject(reason) });
    const err = await hostFetch('https://api.example.dev/x', {}, { invoke: host.invoke }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(HostFetchError);
    expect((err as HostFetchError).kind).toBe(kind);
    if (typeof reason === 'string') expect((err as HostFetchError).message).toBe(reason);
  });

  it('without a host it fails as unavailable and calls nothing', async () => {
    const err = await hostFetch('https://api.example.dev/x', {}, { invoke: null }).catch((e: unknown) => e);
    expect((err as HostFetchError).kind).toBe('unavailable');
  });

  it('a malformed head is a protocol error and the request is dropped on the host', async () => {
    const host = fakeHost({ [HTTP_COMMANDS.send]: () => ({ status: '200' }) });
    const err = await hostFetch('https://api.example.dev/x', {}, { invoke: host.invoke }).catch((e: unknown) => e);
    expect((err as HostFetchError).kind).toBe('protocol');
    expect(host.calls.at(-1)).toEqual([HTTP_COMMANDS.cancel, { rid: 7 }]);
  });
});

describe('aborting', () => {
  it('before the call sends nothing', async () => {
    const host = fakeHost();
    const c = new AbortController();
    const reason = new Error('stop');
    c.abort(reason);
    await expect(hostFetch('https://api.example.dev/x', { signal: c.signal }, { invoke: host.invoke })).rejects.toBe(
      reason,
    );
    expect(host.calls).toEqual([]);
  });

  it('while the request is being checked drops it once its id is known, without sending it', async () => {
    const checked = deferred<unknown>();
    const host = fakeHost({ [HTTP_COMMANDS.fetch]: () => checked.promise });
    const c = new AbortController();
    const pending = hostFetch('https://api.example.dev/x', { signal: c.signal }, { invoke: host.invoke });
    c.abort('early');
    checked.resolve(7);
    await expect(pending).rejects.toBe('early');
    expect(host.calls).toEqual([
      [HTTP_COMMANDS.fetch, expect.anything()],
      [HTTP_COMMANDS.cancel, { rid: 7 }],
    ]);
  });

  it('while waiting for the head cancels the request and rejects with the reason', async () => {
    const sent = deferred<unknown>();
    const host = fakeHost({
      [HTTP_COMMANDS.send]: () => sent.promise,
      [HTTP_COMMANDS.cancel]: () => {
        sent.reject('request cancelled');
        return null;
      },
    });
    const c = new AbortController();
    const pending = hostFetch('https://api.example.dev/x', { signal: c.signal }, { invoke: host.invoke });
    await new Promise((r) => setTimeout(r, 0));
    c.abort();
    const err = await pending.catch((e: unknown) => e);
    expect((err as DOMException).name).toBe('AbortError');
    expect(host.calls.filter(([cmd]) => cmd === HTTP_COMMANDS.cancel)).toEqual([[HTTP_COMMANDS.cancel, { rid: 7 }]]);
  });

  it('while reading the body drops the body on the host', async () => {
    const read = deferred<unknown>();
    const host = fakeHost({ [HTTP_COMMANDS.readBody]: () => read.promise });
    const c = new AbortController();
    const res = await openHostFetch('https://api.example.dev/x', { signal: c.signal }, { invoke: host.invoke });
    const reading = res.body.read();
    await new Promise((r) => setTimeout(r, 0));
    c.abort('gone');
    await expect(reading).rejects.toBe('gone');
    expect(host.commands().at(-1)).toBe(HTTP_COMMANDS.cancelBody);
    await expect(res.body.read()).rejects.toBe('gone');
  });

  it('after the body ended changes nothing', async () => {
    const host = fakeHost();
    const c = new AbortController();
    const res = await hostFetch('https://api.example.dev/x', { signal: c.signal }, { invoke: host.invoke });
    c.abort();
    expect(res.text()).toBe('{"data":[]}');
    expect(host.commands()).not.toContain(HTTP_COMMANDS.cancel);
    expect(host.commands()).not.toContain(HTTP_COMMANDS.cancelBody);
  });
});

describe('openHostFetch', () => {
  it('hands out chunks as they come, skips empty ones, and cancel drops the rest', async () => {
    const host = fakeHost();
    host.setChunks([
      { data: '', done: false },
      { data: b64('one'), done: false },
      { data: b64('two'), done: false },
    ]);
    const res = await openHostFetch('https://api.example.dev/x', {}, { invoke: host.invoke });
    const first = await res.body.read();
    expect(first.done ? null : new TextDecoder().decode(first.value)).toBe('one');
    await res.body.cancel();
    expect(await res.body.read()).toEqual({ done: true, value: undefined });
    expect(host.calls.at(-1)).toEqual([HTTP_COMMANDS.cancelBody, { rid: 7 }]);
  });

  it('a final chunk with data is handed out before the end', async () => {
    const host = fakeHost();
    host.setChunks([{ data: b64('last'), done: true }]);
    const res = await openHostFetch('https://api.example.dev/x', {}, { invoke: host.invoke });
    const a = await res.body.read();
    expect(a.done).toBe(false);
    expect(await res.body.read()).toEqual({ done: true, value: undefined });
    expect(host.commands().filter((c) => c === HTTP_COMMANDS.readBody)).toHaveLength(1);
  });
});

describe('forgetProviderOrigin', () => {
  const recorder = () => {
    const calls: Call[] = [];
    const invoke: InvokeFn = (cmd, args) => {
      calls.push([cmd, args ?? {}]);
      return Promise.resolve(null);
    };
    return { calls, invoke };
  };

  it('asks the host to forget an origin no remaining provider uses, and only then', async () => {
    const cases: Array<{ removed: string; remaining: string[]; told: boolean }> = [
      { removed: 'https://llm.example.dev/v1', remaining: ['https://other.example/v1'], told: true },
      { removed: 'https://llm.example.dev/v1', remaining: ['https://LLM.example.dev:443/v2'], told: false },
      { removed: 'http://127.0.0.1:8080/v1', remaining: ['http://127.0.0.1:8081/v1'], told: true },
      { removed: 'not an address', remaining: [], told: false },
    ];
    for (const c of cases) {
      const { calls, invoke } = recorder();
      await forgetProviderOrigin(c.removed, c.remaining, { invoke });
      expect(calls, c.removed).toEqual(
        c.told ? [['plugin:event|emit', { event: 'quor://provider-removed', payload: { url: c.removed } }]] : [],
      );
    }
  });

  it('does nothing without a host and swallows a refusal', async () => {
    await expect(forgetProviderOrigin('https://a.example', [], { invoke: null })).resolves.toBeUndefined();
    const refusing: InvokeFn = () => Promise.reject(new Error('Command plugin:event|emit not allowed by ACL'));
    await expect(forgetProviderOrigin('https://a.example', [], { invoke: refusing })).resolves.toBeUndefined();
  });
});
