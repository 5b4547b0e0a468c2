import { describe, expect, it, vi } from 'vitest';
import {
  endpointRoot,
  isProtocolUnsupported,
  pageRouterStorage,
  WIRE_ROUTER_STORAGE_KEY,
  WireRouter,
  type RouteEntry,
  type RouterStorage,
} from './wireRouter';

const ROOT = 'https://llm.example.dev/v1';
const MIN = 60_000;

function setup(start = 1_000_000) {
  const data = new Map<string, string>();
  const storage: RouterStorage = { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
  const clock = { now: start };
  const router = new WireRouter({ storage, now: () => clock.now });
  const stored = (model = 'm'): RouteEntry => {
    const parsed = JSON.parse(data.get(WIRE_ROUTER_STORAGE_KEY) ?? '{"entries":[]}') as {
      entries: Array<[string, RouteEntry]>;
    };
    return parsed.entries.find(([k]) => k === WireRouter.key(ROOT, model))![1];
  };
  return { router, storage, data, clock, stored };
}

describe('cold start', () => {
  it.each([
    { root: ROOT, model: 'gpt-5-codex', primary: 'responses', fallback: 'chat_completions' },
    { root: ROOT, model: 'Codex-Mini', primary: 'responses', fallback: 'chat_completions' },
    { root: ROOT, model: 'codexlike', primary: 'chat_completions', fallback: 'responses' },
    { root: 'https://api.openai.com/v1', model: 'gpt-4o', primary: 'responses', fallback: 'chat_completions' },
    { root: ROOT, model: 'llama-3', primary: 'chat_completions', fallback: 'responses' },
  ])('$model at $root starts on $primary', ({ root, model, primary, fallback }) => {
    expect(new WireRouter().select(root, model, 'auto')).toEqual({
      primary,
      fallback,
      isProbe: false,
      reason: 'cold_start',
    });
  });

  it('a pinned protocol wins without fallback', () => {
    expect(new WireRouter().select(ROOT, 'gpt-5-codex', 'chat_completions')).toMatchObject({
      primary: 'chat_completions',
      fallback: null,
      reason: 'pinned',
    });
  });
});

describe('probes', () => {
  it('after two successes the other protocol is a canary for short conversations only', () => {
    const { router } = setup();
    router.recordSuccess(ROOT, 'm', 'chat_completions', 400);
    router.recordSuccess(ROOT, 'm', 'chat_completions', 420);
    expect(router.select(ROOT, 'm', 'auto', false)).toMatchObject({
      primary: 'chat_completions',
      fallback: 'responses',
      reason: 'probe_deferred',
    });
    expect(router.select(ROOT, 'm', 'auto', true)).toEqual({
      primary: 'responses',
      fallback: 'chat_completions',
      isProbe: true,
      reason: 'canary_probe',
    });
  });

  it('one success is still the warm-up', () => {
    const { router } = setup();
    router.recordSuccess(ROOT, 'm', 'chat_completions', 400);
    expect(router.select(ROOT, 'm', 'auto')).toMatchObject({ primary: 'chat_completions', reason: 'warmup' });
  });
});

describe('cooldowns', () => {
  it('failure streaks degrade for 5, 10, then at most 15 minutes; a success clears it', () => {
    const { router, clock, stored } = setup();
    router.recordSuccess(ROOT, 'm', 'chat_completions', 300);
    const degradedFor = () => stored().chat_completions.degradedUntilMs - clock.now;
    router.recordFailure(ROOT, 'm', 'chat_completions', 'timeout_stall');
    router.recordFailure(ROOT, 'm', 'chat_completions', 'timeout_stall');
    expect(stored().chat_completions.degradedUntilMs).toBe(0);
    const steps = [];
    for (let i = 0; i < 4; i++) {
      router.recordFailure(ROOT, 'm', 'chat_completions', 'timeout_stall');
      steps.push(degradedFor());
    }
    expect(steps).toEqual([5 * MIN, 10 * MIN, 15 * MIN, 15 * MIN]);
    expect(router.select(ROOT, 'm', 'auto')).toMatchObject({
      primary: 'responses',
      fallback: null,
      reason: 'incumbent_degraded',
    });
    router.recordSuccess(ROOT, 'm', 'chat_completions', 300);
    expect(stored().chat_completions).toMatchObject({ degradedUntilMs: 0, consecutiveFailures: 0 });
  });

  it('unsupported answers cool down for 30, 120, then 360 minutes and add no sample', () => {
    const { router, clock, stored } = setup();
    const cooling = [];
    for (let i = 0; i < 4; i++) {
      router.recordFailure(ROOT, 'm', 'responses', 'unsupported');
      cooling.push(stored().responses.unsupportedUntilMs - clock.now);
    }
    expect(cooling).toEqual([30 * MIN, 120 * MIN, 360 * MIN, 360 * MIN]);
    expect(stored().responses.samples).toEqual([]);
    // Nothing learnt yet and the default cooling down: the other protocol alone.
    expect(router.select(ROOT, 'gpt-5-codex', 'auto')).toMatchObject({ reason: 'cold_start' });
    router.recordFailure(ROOT, 'gpt-5-codex', 'responses', 'unsupported');
    expect(router.select(ROOT, 'gpt-5-codex', 'auto')).toEqual({
      primary: 'chat_completions',
      fallback: null,
      isProbe: false,
      reason: 'seed_unsupported',
    });
    clock.now += 31 * MIN;
    expect(router.select(ROOT, 'gpt-5-codex', 'auto')).toMatchObject({
      primary: 'responses',
      fallback: 'chat_completions',
      reason: 'cold_start',
    });
  });
});

describe('hysteresis', () => {
  it.each([
    { incumbentTtft: 1100, switches: false },
    { incumbentTtft: 1200, switches: true },
  ])('a challenger at 1000 ms against $incumbentTtft ms switches: $switches', ({ incumbentTtft, switches }) => {
    const { router } = setup();
    router.recordSuccess(ROOT, 'm', 'chat_completions', incumbentTtft);
    router.recordSuccess(ROOT, 'm', 'chat_completions', incumbentTtft);
    router.recordSuccess(ROOT, 'm', 'responses', 1000);
    const snap = router.snapshot(ROOT, 'm');
    expect(snap.chat.costMs).toBe(incumbentTtft);
    expect(snap.responses.costMs).toBe(1000);
    expect(snap.incumbent).toBe(switches ? 'responses' : 'chat_completions');
  });

  it('failures cost: a post-content break weighs more than a stall, a stall more than an early error', () => {
    const costs = (['pre_ttft_error', 'timeout_stall', 'post_ttft_break'] as const).map((kind) => {
      const { router } = setup();
      router.recordSuccess(ROOT, 'm', 'chat_completions', 500);
      router.recordFailure(ROOT, 'm', 'chat_completions', kind);
      return router.snapshot(ROOT, 'm').chat.costMs!;
    });
    expect(costs[0]).toBeLessThan(costs[1]!);
    expect(costs[1]).toBeLessThan(costs[2]!);
    // One success and one early error: 500 + (w/(W+1.5))·6000 + 1500 streak, with w = 1 and W = 1.85.
    expect(costs[0]).toBeCloseTo(500 + (1 / (1.85 + 1.5)) * 6000 + 1500, 6);
  });
});

describe('storage', () => {
  it('keeps the 256 most recently used keys, survives a reload and drops what it cannot read', () => {
    const { router, storage, data } = setup();
    for (let i = 0; i < 300; i++) router.recordSuccess(ROOT, `m${i}`, 'chat_completions', 100);
    router.select(ROOT, 'm44', 'auto');
    router.recordSuccess(ROOT, 'new', 'chat_completions', 100);
    const reloaded = new WireRouter({ storage });
    expect(reloaded.snapshot(ROOT, 'm44').chat.samples).toBe(1);
    expect(reloaded.snapshot(ROOT, 'm45').chat.samples).toBe(0);
    expect(reloaded.snapshot(ROOT, 'm299').chat.samples).toBe(1);
    const stored = JSON.parse(data.get(WIRE_ROUTER_STORAGE_KEY)!) as { entries: unknown[] };
    expect(stored.entries).toHaveLength(256);

    data.set(
      WIRE_ROUTER_STORAGE_KEY,
      JSON.stringify({
        version: 1,
        entries: [
          ['x'.repeat(600), {}],
          [`${ROOT}|bad`, 'nope'],
          [
            `${ROOT}|m`,
            {
              incumbent: 'chat_completions',
              chat_completions: { samples: [{ atMs: 1, ok: true, ttftMs: 5 }, { atMs: 'x' }], consecutiveFailures: -1 },
            },
          ],
        ],
      }),
    );
    const repaired = new WireRouter({ storage });
    expect(repaired.snapshot(ROOT, 'm')).toMatchObject({
      incumbent: 'chat_completions',
      chat: { samples: 1, consecutiveFailures: 0 },
    });
    expect(repaired.snapshot(ROOT, 'bad').chat.samples).toBe(0);
    data.set(WIRE_ROUTER_STORAGE_KEY, '{"version":2,"entries":[]}');
    expect(new WireRouter({ storage }).snapshot(ROOT, 'm').incumbent).toBeNull();
  });

  it("writes the page's storage in the next task, a router made meanwhile reading the waiting answer", () => {
    vi.useFakeTimers();
    try {
      localStorage.removeItem(WIRE_ROUTER_STORAGE_KEY);
      const storage = pageRouterStorage()!;
      const router = new WireRouter({ storage });
      router.recordSuccess(ROOT, 'm', 'responses', 10);
      router.recordSuccess(ROOT, 'm', 'responses', 12);
      expect(localStorage.getItem(WIRE_ROUTER_STORAGE_KEY)).toBeNull();
      expect(new WireRouter({ storage }).snapshot(ROOT, 'm').responses.samples).toBe(2);
      vi.runAllTimers();
      expect(new WireRouter({ storage: pageRouterStorage() }).snapshot(ROOT, 'm').responses.samples).toBe(2);
    } finally {
      vi.useRealTimers();
      localStorage.removeItem(WIRE_ROUTER_STORAGE_KEY);
    }
  });

  it('a storage that throws leaves the router working in memory', () => {
    const broken: RouterStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    const router = new WireRouter({ storage: broken });
    router.recordSuccess(ROOT, 'm', 'responses', 10);
    expect(router.snapshot(ROOT, 'm').incumbent).toBe('responses');
  });
});

describe('endpoint root', () => {
  it.each([
    ['https://api.test', '/v1', 'https://api.test/v1'],
    ['https://api.test/v1/', '/v1', 'https://api.test/v1'],
    ['https://api.test/v1/chat/completions', '', 'https://api.test/v1'],
    ['https://API.test/openai/v1/Responses/', '', 'https://api.test/openai/v1'],
    ['', '/v1?x=1', 'same-origin:/v1'],
    ['http://127.0.0.1:8080', 'v1', 'http://127.0.0.1:8080/v1'],
  ])('%s + %s is %s', (base, prefix, want) => {
    expect(endpointRoot(base, prefix)).toBe(want);
  });
});

describe('protocol-unsupported answers', () => {
  it.each([
    ['chat_completions', 404, undefined, 'Not Found', true],
    ['chat_completions', 404, 'model_not_found', 'Not Found', false],
    ['chat_completions', 404, undefined, 'The model `gpt-9` does not exist', false],
    ['chat_completions', 404, undefined, 'Модель снята с обслуживания', false],
    ['responses', 405, undefined, '', true],
    ['responses', 501, undefined, '', true],
    ['chat_completions', 400, 'invalid_request_error', 'This model is only supported in v1/responses', true],
    ['chat_completions', 400, undefined, 'max_tokens too large', false],
    ['responses', 422, undefined, 'Unknown endpoint /responses', true],
    ['responses', 400, undefined, 'use the responses api', false],
    ['chat_completions', 500, undefined, 'use the responses api', false],
  ] as const)('%s %s %s "%s" → %s', (protocol, status, code, message, want) => {
    expect(isProtocolUnsupported(protocol, status, code, message)).toBe(want);
  });
});
