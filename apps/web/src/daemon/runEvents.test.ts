import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRunsClient, ServerRunsError } from './runs';
import {
  createLiveRunScheduler,
  normalizeRunEvent,
  parseEventFrames,
  resumeCursor,
  watchRuns,
  isRunWatched,
  onWatchedRunsChange,
  type DropInfo,
  type LiveRunSource,
  type RunEvent,
} from './runEvents';
import { resetPage } from './testing';

afterEach(() => {
  resetPage();
  vi.useRealTimers();
});

const frame = (e: Record<string, unknown>) => `data: ${JSON.stringify({ at: 1, ...e })}\n\n`;

describe('framing', () => {
  it('keeps a split frame and a CR whose LF comes with the next chunk for later', () => {
    const first = parseEventFrames('data: {"a":1}\r');
    expect(first.frames).toEqual([]);
    expect(first.rest.endsWith('\r')).toBe(true);
    const second = parseEventFrames(`${first.rest}\n\r\ndata: {"b"`);
    expect(second.frames).toEqual([{ data: '{"a":1}' }]);
    const third = parseEventFrames(`${second.rest}:2}\r\r\r`);
    expect(third.frames).toEqual([{ data: '{"b":2}' }]);
    expect(third.rest).toBe('\r');
  });

  it('reads fields, joins data lines and drops comment-only frames', () => {
    const { frames } = parseEventFrames(': keepalive\n\nid: 7\nevent:x\ndata: a\ndata:  b\n\nretry\n\n');
    expect(frames).toEqual([{ id: '7', event: 'x', data: 'a\n b' }]);
  });

  it.each([
    [
      'kind from event, time from ts',
      { data: '{"sequence":2,"event":"token","ts":"2026-01-01T00:00:00.000Z"}' },
      { sequence: 2, kind: 'token', at: Date.UTC(2026, 0, 1) },
    ],
    ['no time at all', { data: '{"sequence":2,"kind":"token"}' }, null],
    ['sequence not a number', { data: '{"sequence":"2","kind":"token","at":1}' }, null],
    ['end marker', { data: ' [DONE] ' }, null],
    ['not an object', { data: '[1]' }, null],
  ])('normalises: %s', (_name, input, expected) => {
    const event = normalizeRunEvent(input);
    if (expected === null) expect(event).toBeNull();
    else expect(event).toMatchObject(expected);
  });
});

/** A scripted daemon: each GET of the events route takes the next script (chunks, then the end or a hang). */
function scriptedStreams(
  scripts: Array<{ status?: number; json?: unknown; chunks?: string[]; hang?: boolean } | Error>,
) {
  const urls: string[] = [];
  const fetchFake = vi.fn(async (url: string, init: RequestInit = {}) => {
    urls.push(url);
    if (!url.includes('/events')) return new Response('{}', { status: 200 });
    const script = scripts.shift() ?? { hang: true, chunks: [] };
    if (script instanceof Error) throw script;
    if (script.status && script.status !== 200)
      return new Response(JSON.stringify(script.json ?? {}), { status: script.status });
    const encoder = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        for (const chunk of script.chunks ?? []) controller.enqueue(encoder.encode(chunk));
        if (!script.hang) controller.close();
        init.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
      },
    });
    return new Response(body, { status: 200 });
  });
  return { fetch: fetchFake as unknown as typeof fetch, urls };
}

function follow(fetchFake: typeof fetch, extra: Record<string, unknown> = {}, persistent = false, after = 0) {
  const events: RunEvent[] = [];
  const drops: DropInfo[] = [];
  const reconnects: number[] = [];
  const ends: string[] = [];
  const client = createRunsClient({
    baseUrl: 'http://127.0.0.1:9',
    fetch: fetchFake,
    sleep: async () => undefined,
    random: () => 0.5,
    healthProbe: null,
    staleProbe: null,
    ...extra,
  });
  const sub = client.subscribe(
    'r1',
    after,
    {
      onEvent: (e) => events.push(e),
      onDrop: (d) => drops.push(d),
      onReconnect: ({ after: a }) => reconnects.push(a),
      onEnd: ({ reason }) => ends.push(reason),
    },
    { persistent },
  );
  return { sub, events, drops, reconnects, ends };
}

describe('subscription', () => {
  it('reconnects after a drop from the cursor, ignores the replayed overlap and ends on the terminal event', async () => {
    const { fetch, urls } = scriptedStreams([
      {
        chunks: [
          frame({ sequence: 1, kind: 'token' }),
          frame({ sequence: 2, kind: 'tok' }).slice(0, 10),
          frame({ sequence: 2, kind: 'tok' }).slice(10),
          frame({ sequence: 3, kind: 'token' }),
        ],
      },
      {
        chunks: [
          frame({ sequence: 3, kind: 'truncated' }) + frame({ sequence: 9, kind: 'truncated' }),
          frame({ sequence: 4, kind: 'done' }),
        ],
      },
    ]);
    const f = follow(fetch);
    await f.sub.ended;
    expect(urls).toEqual(['http://127.0.0.1:9/runs/r1/events?after=0', 'http://127.0.0.1:9/runs/r1/events?after=3']);
    expect(f.events.map((e) => e.sequence)).toEqual([1, 2, 3, 3, 9, 4]);
    expect(f.sub.lastSequence).toBe(4);
    expect(f.reconnects).toEqual([3]);
    expect(f.drops).toHaveLength(1);
    expect(f.drops[0]!.error).toMatchObject({
      code: 'STREAM_ENDED',
      message: 'Поток событий запуска оборвался раньше, чем запуск завершился',
    });
    expect(f.ends).toEqual(['terminal']);
  });

  it('backs off 250·2^(n−1) with jitter, capped at 8000, and gives up after the window unless persistent', async () => {
    const failures = Array.from({ length: 40 }, () => new TypeError('connection refused'));
    const { fetch } = scriptedStreams(failures);
    const f = follow(fetch, { random: () => 0 });
    await f.sub.ended;
    const delays = f.drops.map((d) => d.delayMs);
    expect(delays.slice(0, 7)).toEqual([200, 400, 800, 1600, 3200, 6400, 6400]);
    expect(f.ends).toEqual(['exhausted']);
    expect(f.drops.at(-1)).toMatchObject({ delayMs: 0, fatal: false });
    const spent = delays.reduce((a, b) => a + b, 0);
    expect(spent).toBeGreaterThanOrEqual(90_000);
    expect(spent - delays.at(-2)!).toBeLessThan(90_000);

    const persistent = scriptedStreams(Array.from({ length: 30 }, () => new TypeError('refused')));
    const p = follow(persistent.fetch, { random: () => 0.999 }, true);
    await vi.waitFor(() => expect(p.drops.some((d) => d.slow)).toBe(true));
    p.sub.close();
    await p.sub.ended;
    expect(p.drops.find((d) => d.slow)!.delayMs).toBe(Math.round(30_000 * (1 + (0.999 * 2 - 1) * 0.2)));
    expect(p.ends).toEqual([]);
  });

  it('resets the back-off after a connection that delivered an event', async () => {
    const { fetch } = scriptedStreams([
      new TypeError('x'),
      new TypeError('x'),
      { chunks: [frame({ sequence: 1, kind: 'token' })] },
      new TypeError('x'),
      { chunks: [frame({ sequence: 2, kind: 'cancelled' })] },
    ]);
    const f = follow(fetch);
    await f.sub.ended;
    expect(f.drops.map((d) => [d.attempt, d.delayMs])).toEqual([
      [1, 250],
      [2, 500],
      [1, 250],
      [2, 500],
    ]);
  });

  it('retries a vanished run three times after an earlier success, then ends as fatal; RUNS_DISABLED ends at once', async () => {
    const gone = { status: 404, json: { code: 'NO_SUCH_RUN' } };
    const { fetch } = scriptedStreams([{ chunks: [frame({ sequence: 1, kind: 'token' })] }, gone, gone, gone, gone]);
    const f = follow(fetch);
    await f.sub.ended;
    expect(f.drops.map((d) => d.fatal)).toEqual([false, false, false, false, true]);
    expect(f.ends).toEqual(['fatal']);
    expect((f.drops.at(-1)!.error as ServerRunsError).code).toBe('NO_SUCH_RUN');

    const disabled = scriptedStreams([
      { chunks: [frame({ sequence: 1, kind: 'token' })] },
      { status: 404, json: { code: 'RUNS_DISABLED' } },
    ]);
    const d = follow(disabled.fetch);
    await d.sub.ended;
    expect(d.ends).toEqual(['fatal']);
    const first = scriptedStreams([gone]);
    const g = follow(first.fetch);
    await g.sub.ended;
    expect(g.drops).toEqual([{ attempt: 1, delayMs: 0, error: expect.any(ServerRunsError), fatal: true }]);
  });

  it('ends a silent stream, while comment frames keep it alive', async () => {
    const { fetch } = scriptedStreams([
      { chunks: [': ping\n\n'], hang: true },
      { chunks: [frame({ sequence: 1, kind: 'done' })] },
    ]);
    const f = follow(fetch, { silenceTimeoutMs: 40 });
    await f.sub.ended;
    expect(f.drops[0]!.error).toMatchObject({
      code: 'STREAM_SILENT',
      message: 'Поток событий запуска молчит 0 с (ни событий, ни keepalive)',
    });

    // A keep-alive every 15 ms never lets a 60-ms watchdog fire.
    let controller: ReadableStreamDefaultController<Uint8Array> | null = null;
    const alive = vi.fn(
      async () =>
        new Response(new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) }), { status: 200 }),
    );
    const k = follow(alive as unknown as typeof fetch, { silenceTimeoutMs: 60 });
    for (let i = 0; i < 10; i += 1) {
      await new Promise((r) => setTimeout(r, 15));
      controller!.enqueue(new TextEncoder().encode(': keepalive\n\n'));
    }
    expect(k.drops).toEqual([]);
    controller!.enqueue(new TextEncoder().encode(frame({ sequence: 1, kind: 'done' })));
    await k.sub.ended;
    expect(k.ends).toEqual(['terminal']);
  });

  it('ends a stuck stream when the stale probe sees the run moved on', async () => {
    const { fetch } = scriptedStreams([
      { chunks: [frame({ sequence: 1, kind: 'token' })], hang: true },
      { chunks: [frame({ sequence: 5, kind: 'done' })] },
    ]);
    const probe = vi.fn(async (_id: string, cursor: number) => cursor < 5);
    const f = follow(fetch, { staleCheckMs: 20, staleProbe: probe });
    await f.sub.ended;
    expect(probe).toHaveBeenCalledWith('r1', 1, expect.any(AbortSignal));
    expect(f.drops[0]!.error).toMatchObject({
      code: 'STREAM_ENDED',
      message: 'Поток событий запуска больше не получает событий демона',
    });
  });

  it('cuts a long wait short when the health probe answers', async () => {
    const { fetch } = scriptedStreams([new TypeError('down'), { chunks: [frame({ sequence: 1, kind: 'done' })] }]);
    let probes = 0;
    const sleeps: number[] = [];
    const f = follow(fetch, {
      random: () => 0.5,
      healthProbeIntervalMs: 10,
      // The long back-off never finishes; only the probe's short waits do.
      sleep: (ms: number) => (sleeps.push(ms), ms <= 10 ? Promise.resolve() : new Promise(() => {})),
      healthProbe: async () => (probes += 1) >= 2,
    });
    await f.sub.ended;
    expect(sleeps[0]).toBe(250);
    expect(probes).toBe(2);
    expect(f.ends).toEqual(['terminal']);
  });

  it('close ends a waiting subscription without an end report', async () => {
    const { fetch } = scriptedStreams([new TypeError('down')]);
    const f = follow(fetch, { sleep: () => new Promise(() => {}) });
    await vi.waitFor(() => expect(f.drops).toHaveLength(1));
    f.sub.close();
    await f.sub.ended;
    expect(f.sub.closed).toBe(true);
    expect(f.ends).toEqual([]);
  });
});

describe('live-run scheduler', () => {
  /** A source whose streams are recorded; `ended` settles when the test says so. */
  function source(log: string[], id: string) {
    const ends: Array<() => void> = [];
    let handlers: Parameters<LiveRunSource['open']>[1] | null = null;
    const passed: number[] = [];
    const s: LiveRunSource & {
      emit(e: Partial<RunEvent>): void;
      endStream(reason: string): void;
      settle(): void;
      passed: number[];
    } = {
      open(cursor, h) {
        log.push(`open ${id}@${cursor}`);
        handlers = h;
        let settle: () => void = () => {};
        const ended = new Promise<void>((resolve) => (settle = resolve));
        ends.push(settle);
        return { close: () => log.push(`close ${id}`), ended };
      },
      onEvent: (e) => passed.push(e.sequence),
      onComplete: () => log.push(`complete ${id}`),
      onGone: () => log.push(`gone ${id}`),
      emit: (e) => handlers?.onEvent({ kind: 'token', at: 1, sequence: 0, ...e } as RunEvent),
      endStream: (reason) => handlers?.onEnd({ reason }),
      settle: () => ends.forEach((f) => f()),
      passed,
    };
    return s;
  }

  it('keeps the focused run and the one awaiting approval live, and hands the place over after the old stream ended', async () => {
    const log: string[] = [];
    const a = source(log, 'a');
    const b = source(log, 'b');
    const c = source(log, 'c');
    const scheduler = createLiveRunScheduler({ isFocused: (id) => id === 'a', handoverMs: 5 });
    scheduler.add('c', c, { at: 3 });
    scheduler.add('b', b, { at: 1 });
    scheduler.progress('b', { awaitingApproval: true });
    scheduler.add('a', a, { at: 2 });
    // The focused run takes the place of the worst one, but only once that stream has shut down.
    expect(log).toEqual(['open c@0', 'open b@0', 'close c']);
    expect(scheduler.liveRunIds()).toEqual(['b']);
    c.settle();
    await vi.waitFor(() => expect(scheduler.liveRunIds().sort()).toEqual(['a', 'b']));
    a.emit({ sequence: 1, kind: 'done' });
    expect(log).toContain('complete a');
    expect(scheduler.isLive('c')).toBe(false);
    a.settle();
    await vi.waitFor(() => expect(scheduler.isLive('c')).toBe(true));
    expect(scheduler.liveRunIds().sort()).toEqual(['b', 'c']);
    scheduler.close();
  });

  it('passes only events above the cursor, stalls on an exhausted stream and drops a gone run', () => {
    const log: string[] = [];
    const a = source(log, 'a');
    const scheduler = createLiveRunScheduler();
    scheduler.add('a', a, { cursor: 4 });
    for (const n of [5, 3, 6]) a.emit({ sequence: n });
    expect(a.passed).toEqual([5, 6]);
    expect(scheduler.cursor('a')).toBe(6);
    a.endStream('exhausted');
    expect(scheduler.isLive('a')).toBe(false);
    scheduler.refresh();
    expect(scheduler.isLive('a')).toBe(false);
    scheduler.progress('a', {});
    expect(log.at(-1)).toBe('open a@6');
    a.endStream('fatal');
    expect(log.at(-1)).toBe('gone a');
    expect(scheduler.cursor('a')).toBeNull();
  });
});

describe('watched runs and resume cursor', () => {
  it('counts each distinct run once per watch and tells the listeners', () => {
    const heard = vi.fn();
    const off = onWatchedRunsChange(heard);
    const release = watchRuns(['x', 'x', '', 'y']);
    const again = watchRuns(['x']);
    release();
    release();
    expect(isRunWatched('x')).toBe(true);
    expect(isRunWatched('y')).toBe(false);
    again();
    expect(isRunWatched('x')).toBe(false);
    expect(heard).toHaveBeenCalledTimes(4);
    off();
  });

  it.each([
    [{ ended: true, cursor: 3, status: 'running' }, null],
    [{ cursor: 3.7, status: 'running' }, 3],
    [{ status: 'running' }, 0],
    [{ cursor: 5, status: 'done', sequence: 5 }, null],
    [{ cursor: 2, status: 'done', sequence: 5 }, 2],
  ])('resumeCursor(%j) is %s', (record, expected) => {
    expect(resumeCursor(record)).toBe(expected);
  });
});
