import { afterEach, describe, expect, it, vi } from 'vitest';
import { resetPage } from './testing';
import {
  classifyCreateFailure,
  createRunBody,
  createRunsClient,
  isRunInterrupted,
  localUtcOffsetMinutes,
  probeRunMode,
  readRunRecord,
  ServerRunsError,
  toolCallLabel,
  type RunMode,
} from './runs';

afterEach(() => resetPage());

const good = {
  runId: 'r1',
  sessionId: 's1',
  status: 'running',
  sequence: 4,
  startedAt: 1,
  lastActivityAt: 2,
  workspace: '/w',
  model: 'm',
};

/** A client over a fake fetch that answers each request from the table and records it. */
function clientWith(answer: (url: string, init: RequestInit) => { status?: number; json?: unknown } | Error) {
  const calls: { url: string; init: RequestInit; body: unknown }[] = [];
  const fetchFake = vi.fn(async (url: string, init: RequestInit = {}) => {
    calls.push({ url, init, body: typeof init.body === 'string' ? JSON.parse(init.body) : null });
    const a = answer(url, init);
    if (a instanceof Error) throw a;
    return new Response(a.json === undefined ? '' : JSON.stringify(a.json), { status: a.status ?? 200 });
  });
  return {
    client: createRunsClient({ baseUrl: 'http://127.0.0.1:9/', fetch: fetchFake as unknown as typeof fetch }),
    calls,
  };
}

describe('run records', () => {
  it.each([
    ['not an object', [], 'run record'],
    ['empty run id', { ...good, runId: '' }, 'run id'],
    ['unknown status', { ...good, status: 'paused' }, 'run status'],
    ['sequence not finite', { ...good, sequence: Number.NaN }, 'run sequence'],
    ['first bad member wins', { ...good, startedAt: 'x', model: 3 }, 'run start time'],
    ['model missing', { ...good, model: undefined }, 'run model'],
    [
      'client call without deadline',
      { ...good, pendingClientCall: { callId: 'c', name: 'n', args: '{}' } },
      'pending call deadline',
    ],
    [
      'client call with empty id',
      { ...good, pendingClientCall: { callId: '', name: 'n', args: '{}', expiresAt: 1 } },
      'pending call id',
    ],
  ])('%s fails with the text of its member', (_name, record, what) => {
    expect(() => readRunRecord(record, 200)).toThrowError(`Сервис запусков вернул неожиданный ответ: ${what}`);
  });

  it('reads "error" as failed and the optional members by their own rules', () => {
    const r = readRunRecord({
      ...good,
      status: 'error',
      pendingApproval: { callId: 'c1', approvalKind: 'shell', expiresAt: 'soon' },
      pendingQuestion: {
        questionId: 'q',
        options: [{ id: 'a' }, { label: 'no id' }, { id: 'b', label: 'B' }],
        allowText: 'yes',
      },
      providerKind: 'other',
      parentRunId: 3,
    });
    expect(r.status).toBe('failed');
    expect(r.pendingClientCall).toBeNull();
    expect(r.pendingApproval).toEqual({
      callId: 'c1',
      approvalId: '',
      command: '',
      preview: null,
      expiresAt: null,
      kind: 'shell',
    });
    expect(r.pendingQuestion?.options).toEqual([
      { id: 'a', label: 'a' },
      { id: 'b', label: 'B' },
    ]);
    expect(r.pendingQuestion?.allowText).toBe(false);
    expect(r.providerKind).toBeNull();
    expect(r.parentRunId).toBeNull();
    expect('workerId' in r).toBe(false);
    expect(readRunRecord({ ...good, pendingApproval: { callId: 'c', auto: true } }).pendingApproval).toBeNull();
  });

  it('fails a whole list for one bad record, with the answer status', async () => {
    const { client } = clientWith(() => ({ json: { runs: [good, { ...good, model: undefined }] } }));
    const error = await client.list().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ServerRunsError);
    expect(error).toMatchObject({
      status: 200,
      code: 'BAD_RESPONSE',
      message: 'Сервис запусков вернул неожиданный ответ: run model',
    });
  });

  it('labels a tool call by the first usable member and cuts long lines', () => {
    expect(toolCallLabel('read_file', '{"path":"  a\\n b  ","command":"x"}')).toBe('a b');
    expect(toolCallLabel('shell', '{"path":"","command":"ls"}')).toBe('ls');
    expect(toolCallLabel('x', 'not json')).toBeNull();
    expect(toolCallLabel('x', '[1]')).toBeNull();
    const long = toolCallLabel('x', JSON.stringify({ query: 'я'.repeat(130) }))!;
    expect([...long].length).toBe(120);
    expect(long.endsWith('…')).toBe(true);
  });
});

describe('requests', () => {
  it('creates a run with the wire api, time zone and offset rules', () => {
    vi.spyOn(Intl.DateTimeFormat.prototype, 'resolvedOptions').mockReturnValue({
      timeZone: 'Europe/Moscow',
    } as Intl.ResolvedDateTimeFormatOptions);
    const utc3 = { getTimezoneOffset: () => -180 } as Date;
    const body = createRunBody(
      {
        sessionId: 's',
        provider: { kind: 'byok', wireApi: 'auto' },
        clientTools: [],
        braveKey: '  ',
        extra: undefined,
      },
      () => utc3,
    );
    expect(body).toEqual({
      sessionId: 's',
      provider: { kind: 'byok' },
      timeZone: 'Europe/Moscow',
      utcOffsetMinutes: 180,
    });
    const kept = createRunBody({
      sessionId: 's',
      provider: { wireApi: 'responses' },
      clientTools: [{ name: 't' }],
      braveKey: ' k ',
      timeZone: '   ',
      utcOffsetMinutes: -0,
    });
    expect(kept).toEqual({
      sessionId: 's',
      provider: { wireApi: 'responses' },
      clientTools: [{ name: 't' }],
      braveKey: 'k',
      utcOffsetMinutes: 0,
    });
    expect(Object.is(kept['utcOffsetMinutes'], -0)).toBe(false);
    expect(Object.is(localUtcOffsetMinutes({ getTimezoneOffset: () => 0 } as Date), -0)).toBe(false);
  });

  it('sends each operation to its path and reads the answers', async () => {
    const { client, calls } = clientWith((url) => {
      if (url.endsWith('/runs')) return { json: { runId: 'r 1', sequence: 0 } };
      if (url.includes('/compact')) return { json: { accepted: false } };
      if (url.endsWith('/messages')) return { status: 410 };
      if (url.endsWith('/workers'))
        return {
          json: {
            workers: [{ workerId: 'w', runId: 'r2', agent: '  ', currentToolDetail: ' a  b ' }, { workerId: 'x' }],
          },
        };
      return { json: {} };
    });
    expect(await client.create({ sessionId: 's' })).toEqual({ runId: 'r 1', sequence: 0 });
    await client.approval('r 1', 'c', 'allow');
    await client.credential('r 1', 'key', { braveKey: '  ' });
    await client.policy('r 1', { accessMode: 'workspace_write' });
    expect(await client.compactRun('r 1', '  ')).toEqual({ runId: 'r 1', queued: false });
    expect(await client.messages('r 1')).toBeNull();
    const workers = await client.workers('r 1');
    expect(workers).toHaveLength(1);
    expect(workers[0]).toMatchObject({ agent: null, status: 'running', currentToolDetail: 'a b' });
    expect(calls.map((c) => `${c.init.method ?? 'GET'} ${c.url.replace('http://127.0.0.1:9', '')}`)).toEqual([
      'POST /runs',
      'POST /runs/r%201/approval',
      'POST /runs/r%201/credential',
      'POST /runs/r%201/policy',
      'POST /runs/r%201/compact',
      'GET /runs/r%201/messages',
      'GET /runs/r%201/workers',
    ]);
    expect(calls[1]!.body).toEqual({ callId: 'c', decision: 'allow' });
    expect(calls[2]!.body).toEqual({ apiKey: 'key' });
    expect(calls[3]!.body).toEqual({ accessMode: 'workspace_write' });
    expect(calls[4]!.body).toEqual({});
    expect(client.eventsUrl('r 1', 3)).toBe('http://127.0.0.1:9/runs/r%201/events?after=3');
  });

  it('turns refusals and transport failures into run errors', async () => {
    const { client } = clientWith((url) =>
      url.includes('/a/')
        ? { status: 409, json: { code: 'RUN_FINISHED', error: 'finished' } }
        : url.includes('/b/')
          ? { status: 500, json: 'x' }
          : new TypeError('refused'),
    );
    await expect(client.cancel('a')).rejects.toMatchObject({ status: 409, code: 'RUN_FINISHED', message: 'finished' });
    await expect(client.cancel('b')).rejects.toMatchObject({
      status: 500,
      code: 'HTTP_500',
      message: 'Сервис запусков ответил HTTP 500',
    });
    await expect(client.cancel('c')).rejects.toMatchObject({
      status: 0,
      code: 'TRANSPORT',
      message: 'Демон недоступен: сервис запусков не ответил',
    });
    const aborted = new AbortController();
    aborted.abort();
    const { client: c2 } = clientWith(() => Object.assign(new Error('aborted'), { name: 'AbortError' }));
    await expect(c2.get('x', aborted.signal)).rejects.toMatchObject({ name: 'AbortError' });
  });

  it.each([
    [200, { runs: [] }, 'server', 'ok'],
    [404, { code: 'NOT_FOUND' }, 'local', 'disabled'],
    [503, {}, 'local', 'unreachable'],
    [401, {}, 'local', 'unreachable'],
    [200, { ok: true }, 'local', 'disabled'],
  ])('probe answered %i gives %s/%s', async (status, json, mode, reason) => {
    const { client } = clientWith(() => ({ status, json }));
    expect(await client.probe()).toEqual({ mode, reason });
  });
});

describe('run mode', () => {
  it('waits with a doubling delay within the window while a live run is expected', async () => {
    const waits: number[] = [];
    const retries: { attempt: number; delayMs: number }[] = [];
    let probes = 0;
    const result = await probeRunMode(
      async () => {
        probes += 1;
        return { mode: 'local', reason: 'unreachable' } as RunMode;
      },
      { liveRunExpected: true, sleep: async (ms) => void waits.push(ms), onRetry: (info) => retries.push(info) },
    );
    expect(result).toEqual({ mode: 'local', reason: 'unreachable' });
    expect(waits.slice(0, 7)).toEqual([500, 1000, 2000, 4000, 8000, 8000, 8000]);
    expect(waits.reduce((a, b) => a + b, 0)).toBe(90_000);
    expect(waits.at(-1)).toBe(2500);
    expect(retries.map((r) => r.delayMs)).toEqual(waits);
    expect(retries.at(-1)!.attempt).toBe(waits.length);
    expect(probes).toBe(waits.length + 1);
  });

  it('asks once without a live run, and a throwing probe counts as unreachable; a disabled daemon is not asked again', async () => {
    const sleep = vi.fn(async () => undefined);
    expect(await probeRunMode(async () => Promise.reject(new Error('x')), { sleep })).toEqual({
      mode: 'local',
      reason: 'unreachable',
    });
    expect(
      await probeRunMode(async () => ({ mode: 'local', reason: 'disabled' }) as RunMode, {
        liveRunExpected: true,
        sleep,
      }),
    ).toEqual({ mode: 'local', reason: 'disabled' });
    expect(sleep).not.toHaveBeenCalled();
    let n = 0;
    const later = await probeRunMode(
      async () =>
        ((n += 1) < 3 ? { mode: 'local', reason: 'unreachable' } : { mode: 'server', reason: 'ok' }) as RunMode,
      { liveRunExpected: true, sleep },
    );
    expect(later.mode).toBe('server');
    expect(sleep).toHaveBeenCalledTimes(2);
  });

  it('classifies create failures and interrupted results', () => {
    expect(classifyCreateFailure(new ServerRunsError(400, 'INVALID_PROVIDER', ''))).toBe('provider');
    expect(classifyCreateFailure(new ServerRunsError(409, 'WORKSPACE_UNBOUND', ''))).toBe('workspace');
    expect(classifyCreateFailure(new ServerRunsError(400, 'INVALID_WORKSPACE', ''))).toBe('workspace');
    expect(classifyCreateFailure(new ServerRunsError(409, 'INVALID_PROVIDER', ''))).toBeNull();
    expect(classifyCreateFailure(new Error('x'))).toBeNull();
    expect(isRunInterrupted({ interrupted: true, notStarted: true })).toBe(false);
    expect(isRunInterrupted({ code: 'INTERRUPTED' })).toBe(true);
    expect(isRunInterrupted({})).toBe(false);
  });
});
