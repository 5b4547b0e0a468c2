import { describe, expect, it } from 'vitest';
import type { TrajectoryStep } from '../../sessions/transcript';
import { restoreContextMeasurement } from './context';
import {
  EMPTY_SESSION_METRICS,
  EMPTY_TOKEN_USAGE,
  accumulateUsage,
  analyseUsage,
  cacheRows,
  deriveFromTrajectory,
  deriveFromTrajectoryResumed,
  formatCompact,
  formatMetricDuration,
  formatTokens,
  keepLastRawUsage,
  mergeRunMetrics,
  rawUsageText,
  runTotals,
  sessionStatsRows,
  sessionSummary,
  sessionTotals,
  tokenLabel,
  tokenSummary,
  tokensPerSecond,
  type RunMeasurements,
} from './metrics';

const turn = (extra: Partial<RunMeasurements['turns'][number]> = {}) => ({
  turn: 1,
  ttftMs: null,
  totalMs: 1000,
  outputTokens: 10,
  ...extra,
});
const run = (usages: unknown[], turns = [turn()], tools: RunMeasurements['tools'] = []): RunMeasurements => ({
  turns,
  tools,
  usages,
});

describe('reading usage objects', () => {
  it.each([
    [
      'openai details',
      { prompt_tokens: 1000, completion_tokens: 50, prompt_tokens_details: { cached_tokens: 600 } },
      { total: 1000, cached: 600, uncached: 400, uncachedDerived: true },
    ],
    [
      'anthropic read and write',
      { input_tokens: 100, cache_read_input_tokens: 900, output_tokens: 7 },
      { total: 1000, cached: 900, uncached: 100, output: 7 },
    ],
    [
      'deepseek hit and miss',
      { prompt_tokens: 10, prompt_cache_hit_tokens: 4, prompt_cache_miss_tokens: 6 },
      { cached: 4, uncached: 6, cachedDerived: false },
    ],
    ['nested miss only', { prompt_tokens: 10, cache: { miss: 3 } }, { cached: 7, uncached: 3, cachedDerived: true }],
    [
      'a cache write without hits',
      { prompt_tokens: 10, cache_creation_input_tokens: 8 },
      { cached: 0, uncached: 10, cacheWrite: 8, mentionsCache: true },
    ],
    [
      'no cache fields',
      { prompt_tokens: 10, completion_tokens: -5 },
      { cached: null, uncached: null, mentionsCache: false, output: 0 },
    ],
    [
      'reasoning tokens',
      { completion_tokens: 30, completion_tokens_details: { reasoning_tokens: 20 } },
      { output: 30, reasoning: 20, meaningful: true },
    ],
    ['nothing useful', { prompt_tokens: 0, foo: 1 }, { meaningful: false }],
  ])('%s', (_name, usage, expected) => {
    expect(analyseUsage(usage)).toMatchObject(expected);
  });
});

describe('run totals', () => {
  it('marks a run with one cached and one cacheless usage as incomplete', () => {
    const totals = runTotals(
      run([{ prompt_tokens: 100, prompt_tokens_details: { cached_tokens: 50 } }, { prompt_tokens: 40 }]),
      false,
    )!;
    expect(totals).toMatchObject({
      usageReports: 2,
      cacheReported: true,
      cacheSplit: true,
      input: 140,
      cached: 50,
      uncached: 90,
    });
    const incomplete = runTotals(run([{ prompt_tokens: 100, cached_tokens: 500 }, { prompt_tokens: 40 }]), false)!;
    expect(incomplete).toMatchObject({ cacheSplit: false, cached: null, uncached: null });
  });

  it('sums times, windows and time to first token; null without anything measured', () => {
    const totals = runTotals(
      run(
        [{ prompt_tokens: 5, completion_tokens: 50, cost: 0.5 }],
        [turn({ ttftMs: 100, genMs: 900, genTokens: 40 }), turn({ genMs: 100, totalMs: 0 })],
        [{ callId: 'c', name: 'x', durationMs: 300 }],
      ),
      true,
    )!;
    expect(totals).toMatchObject({
      llmMs: 1000,
      toolMs: 300,
      genMs: 900,
      genTokens: 40,
      genWindows: 2,
      ttftMs: 100,
      ttftSamples: 1,
      cost: 0.5,
      partial: true,
    });
    expect(runTotals(run([], [turn({ totalMs: 0 })]), false)).toBeNull();
  });
});

describe('live usage and session totals', () => {
  it('accumulates hit share and status', () => {
    let u = accumulateUsage(EMPTY_TOKEN_USAGE, {
      prompt_tokens: 100,
      prompt_tokens_details: { cached_tokens: 25 },
      completion_tokens: 5,
    });
    expect(u).toMatchObject({
      inputTokens: 100,
      outputTokens: 5,
      cachedInput: 25,
      uncachedInput: 75,
      cacheHitPercent: 25,
      cacheStatus: 'reported',
    });
    u = accumulateUsage(u, { prompt_tokens: 100 });
    expect(u).toMatchObject({ cacheStatus: 'reported', cachedInput: 25, uncachedInput: 175, cacheHitPercent: 12.5 });
    u = accumulateUsage(u, { prompt_tokens: 100, cached_tokens: 500 });
    expect(u).toMatchObject({ cacheStatus: 'incomplete', cacheHitPercent: null, usageReports: 3 });
    expect(accumulateUsage(EMPTY_TOKEN_USAGE, { prompt_tokens: 3 }).cacheStatus).toBe('no-hits-yet');
    expect(accumulateUsage(u, {})).toBe(u);
    expect(rawUsageText({ a: 'x'.repeat(5000) })).toMatch(/\n… \(обрезано, показаны первые 4000 символов\)$/);
  });

  it('derives session totals from the trajectory and adds the live runs', () => {
    const rows: TrajectoryStep[] = [
      { id: 'u1', ts: 0, kind: 'message', role: 'user' },
      { id: 't1', ts: 1, kind: 'tool_call', autoApproved: true },
      { id: 'r1', ts: 2, kind: 'tool_result', parentId: 't1' },
      {
        id: 'a1',
        ts: 3,
        kind: 'message',
        role: 'assistant',
        model: 'm',
        rawUsage: { prompt_tokens: 10 },
        runTotals: {
          usageReports: 1,
          cacheSplit: true,
          cacheReported: true,
          input: 100,
          output: 10,
          cached: 40,
          uncached: 60,
          llmMs: 2000,
          toolMs: 500,
          ttftMs: 300,
          ttftSamples: 1,
        },
      },
    ];
    const live = {
      main: run([
        { prompt_tokens: 50, completion_tokens: 5, prompt_cache_hit_tokens: 10, prompt_cache_miss_tokens: 40 },
      ]),
    };
    const { metrics, usage } = sessionTotals({ trajectory: rows, inflight: live });
    expect(metrics).toMatchObject({
      turns: 1,
      steps: 1,
      autoApproved: 1,
      llmMs: 3000,
      toolMs: 500,
      ttftTotalMs: 300,
      ttftSamples: 1,
      outputTokens: 15,
    });
    expect(usage).toMatchObject({
      inputTokens: 150,
      cachedInput: 50,
      uncachedInput: 100,
      cacheStatus: 'reported',
      rawUsageFromJournal: false,
    });
    expect(usage.cacheHitPercent).toBeCloseTo(33.33, 1);

    const gaps: TrajectoryStep[] = [
      { id: 'u', ts: 1000, kind: 'message', role: 'user' },
      { id: 'c', ts: 1500, kind: 'tool_call' },
      { id: 'r', ts: 2300, kind: 'tool_result', parentId: 'c' },
      { id: 'a', ts: 4000, kind: 'message', role: 'assistant', tokensIn: 7, tokensOut: 3 },
    ];
    const fromGaps = sessionTotals({ trajectory: gaps });
    expect(fromGaps.metrics).toMatchObject({ llmMs: 1700, toolMs: 800 });
    expect(fromGaps.usage.cacheStatus).toBe('incomplete');
    expect(sessionTotals({ trajectory: [] }).usage.cacheStatus).toBe('no-usage');
  });

  it('counts a live run again as it grows between two readings', () => {
    const live = run([{ prompt_tokens: 50, completion_tokens: 5 }]);
    const before = sessionTotals({ trajectory: [], inflight: { main: live } });
    expect(sessionTotals({ trajectory: [], inflight: { main: live } }).usage.inputTokens).toBe(50);
    // The run's measurements are appended to in place, as the controller records a turn and a tool.
    live.turns.push(turn());
    live.usages.push({ prompt_tokens: 70, completion_tokens: 7 });
    live.tools.push({ callId: 'c1', name: 'read_file', durationMs: 40 });
    const after = sessionTotals({ trajectory: [], inflight: { main: live } });
    expect(after.usage.inputTokens).toBe(120);
    expect(after.metrics.outputTokens).toBe(12);
    expect(after.metrics.toolMs).toBe(40);
    expect(after.metrics.llmMs).toBeGreaterThan(before.metrics.llmMs ?? 0);
  });

  it('sums live runs grown step by step as a reading of the whole lists does', () => {
    const main: RunMeasurements = { turns: [], tools: [], usages: [] };
    const worker: RunMeasurements = { turns: [], tools: [], usages: [] };
    const usages: unknown[] = [
      { prompt_tokens: 50, completion_tokens: 5, prompt_cache_hit_tokens: 10, prompt_cache_miss_tokens: 40 },
      null,
      { prompt_tokens: 70.5, completion_tokens: 7, cost: 0.1 },
      { input_tokens: 30, output_tokens: 3, cache_read_input_tokens: 20, cache_creation_input_tokens: 4 },
      {},
      { prompt_tokens: 9, completion_tokens: 1, prompt_tokens_details: { cached_tokens: 2 }, cost: 0.2 },
    ];
    const turns = [
      turn({ ttftMs: 120.25, genMs: 900, genTokens: 30 }),
      turn({ totalMs: Number.NaN, genMs: 100 }),
      turn({ totalMs: 333.3, ttftMs: 80, outputTokens: Number.NaN }),
      turn({ totalMs: 0.1, genMs: 400.7, outputTokens: 4 }),
      turn({ totalMs: -5 }),
      turn({ ttftMs: 0, genMs: 250 }),
    ];
    const fresh = (m: RunMeasurements): RunMeasurements => ({
      turns: [...m.turns],
      tools: [...m.tools],
      usages: [...m.usages],
    });
    for (let i = 0; i < usages.length; i += 1) {
      main.usages.push(usages[i]);
      main.turns.push(turns[i]!);
      if (i % 2 === 0) main.tools.push({ callId: `c${i}`, name: 'read_file', durationMs: i === 0 ? 0 : 10.1 * i });
      if (i % 3 === 1) worker.usages.push(usages[(i + 2) % usages.length]);
      if (i % 3 === 2) worker.turns.push(turns[(i + 1) % turns.length]!);
      const live = sessionTotals({ trajectory: [], inflight: { main, 'worker:w': worker } });
      // The same lists in new arrays: nothing of them was counted before.
      const whole = sessionTotals({ trajectory: [], inflight: { main: fresh(main), 'worker:w': fresh(worker) } });
      expect(live).toEqual(whole);
    }
  });

  it('resumes the trajectory fold as a run grows and its rows are replaced, as a fold of all rows does', () => {
    // A session's steps: a turn, its calls and results (one result naming no call), answers with each kind of
    // usage record, and the rows a running step replaces: its last call gains flags, an answer grows.
    const grown: TrajectoryStep[] = [];
    const extra: TrajectoryStep[] = [
      {
        id: 'inflight:main',
        ts: 0,
        kind: 'message',
        role: 'assistant',
        runTotals: { llmMs: 5, usageReports: 1, input: 3, output: 1 },
      },
    ];
    const check = (withExtra: boolean) => {
      const tail = withExtra ? extra : [];
      expect(deriveFromTrajectoryResumed(grown, tail)).toEqual(deriveFromTrajectory([...grown, ...tail]));
    };
    const usageRow = (i: number): Partial<TrajectoryStep> =>
      i % 4 === 0
        ? {
            usageTotals: {
              inputTokens: 10 * i,
              outputTokens: i,
              cacheStatus: 'reported',
              cachedInput: i,
              uncachedInput: 9 * i,
            },
          }
        : i % 4 === 1
          ? { tokensIn: i, tokensOut: 2, rawUsage: { prompt_tokens: i }, model: `m${i}` }
          : i % 4 === 2
            ? { rawUsage: { n: i } }
            : {};
    for (let i = 0; i < 24; i += 1) {
      const ts = 1000 + i * 100;
      if (i % 8 === 0) grown.push({ id: `u${i}`, ts, kind: 'message', role: 'user', content: 'задача' });
      grown.push({ id: `c${i}`, ts: ts + 10, kind: 'tool_call', toolName: 'read_file', autoApproved: i % 3 === 0 });
      check(i % 2 === 0);
      grown.push({ id: `r${i}`, ts: ts + 40, kind: 'tool_result', ...(i % 5 === 4 ? {} : { parentId: `c${i}` }) });
      // The answer row is replaced as it grows, and the call before it gains a flag.
      grown.push({ id: `a${i}`, ts: ts + 60, kind: 'message', role: 'assistant', content: 'ч' });
      check(false);
      grown[grown.length - 1] = { ...grown[grown.length - 1]!, content: 'часть', ...usageRow(i) };
      grown[grown.length - 3] = { ...grown[grown.length - 3]!, duplicate: true };
      check(i % 3 === 1);
    }
    // A late result of a call long settled in the fold.
    grown.push({ id: 'late', ts: 9000, kind: 'tool_result', parentId: 'c3' });
    check(false);
    // A row deep in the trajectory replaced, recorded totals appearing, and a shorter trajectory (another session).
    grown[2] = { ...grown[2]!, autoApproved: true, runTotals: { llmMs: 40, toolMs: 7, genWindows: 1, genMs: 9 } };
    check(true);
    grown.splice(10);
    check(false);
    check(true);
  });

  it('merges run metrics into session metrics', () => {
    const m = mergeRunMetrics(
      EMPTY_SESSION_METRICS,
      run([{ completion_tokens: 4 }], [turn({ ttftMs: 50, genMs: 400 })], [{ callId: 'c', name: 'x', durationMs: 20 }]),
    );
    expect(m).toMatchObject({
      turns: 1,
      steps: 1,
      llmMs: 1000,
      toolMs: 20,
      ttftTotalMs: 50,
      ttftSamples: 1,
      outputTokens: 10,
      hasUsage: true,
      genWindows: 1,
      genMs: 400,
    });
  });
});

describe('tokens per second', () => {
  const metrics = (extra: object) => ({
    ...EMPTY_SESSION_METRICS,
    hasUsage: true,
    outputTokens: 50,
    llmMs: 2000,
    ...extra,
  });
  it.each([
    ['a 200 ms window', { genWindows: 1, genMs: 200, genTokens: 50 }, 'too-short', null],
    ['a window', { genWindows: 1, genMs: 2000, genTokens: 100 }, 'window', 50],
    ['full model time', {}, 'full-llm', 25],
    ['generation time', { ttftSamples: 1, ttftTotalMs: 1000 }, 'generation', 50],
    ['ttft covering the model time', { ttftSamples: 1, ttftTotalMs: 3000 }, 'none', null],
    ['no usage', { hasUsage: false }, 'none', null],
  ])('%s', (_name, extra, basis, tps) => {
    expect(tokensPerSecond(metrics(extra))).toEqual({ basis, tps });
  });

  it('explains a window too short to measure', () => {
    const rows = sessionStatsRows(metrics({ genWindows: 1, genMs: 200, genTokens: 50 }));
    expect(rows[3]).toEqual({
      label: 'Токенов в секунду (TPS)',
      value: 'нет данных',
      hint: 'нет данных: окно генерации короче 250 мс — провайдер отдал ответ одним куском, скорость не измерить',
    });
  });
});

describe('texts', () => {
  it.each([
    [7500, '7.5 с'],
    [2000, '2 с'],
    [65_000, '1 мин 5 с'],
    [42_400, '42 с'],
    [-1, '0 с'],
  ])('duration %i → %s', (ms, text) => expect(formatMetricDuration(ms)).toBe(text));

  it('formats counts', () => {
    expect(formatCompact(1_500_000)).toBe('1.5M');
    expect(formatCompact(2000)).toBe('2K');
    expect(formatCompact(12_345)).toBe('12K');
    expect(formatCompact(999)).toBe('999');
    expect(formatTokens(1234567)).toBe('1 234 567');
    expect(sessionSummary({ ...EMPTY_SESSION_METRICS, turns: 21, steps: 3 })).toBe('21 ход 3 шага');
  });

  it('says plainly when there is no usage and shows the cache rows', () => {
    expect(tokenLabel(EMPTY_TOKEN_USAGE)).toBe('Токены нет данных · Кэш-хит нет данных');
    const u = accumulateUsage(EMPTY_TOKEN_USAGE, {
      prompt_tokens: 1000,
      prompt_tokens_details: { cached_tokens: 250 },
      completion_tokens: 234,
    });
    expect(tokenLabel(u)).toBe('1.2K ток · Кэш-хит 25%');
    expect(tokenSummary(u)).toBe(
      'Использование токенов: 1 234 tok; Кэш-хит 25%; Некэшированный вход 750 tok — вход минус кэш (по данным провайдера); Кэшированный вход 250 tok; Выход 234 tok',
    );
    const none = accumulateUsage(EMPTY_TOKEN_USAGE, { prompt_tokens: 5 });
    expect(cacheRows(none)[0]).toEqual({
      label: 'Кэш-хит',
      value: 'нет данных о кэше — попаданий пока не было',
      hint: 'если провайдер умеет отчитываться о кэше, поле появится после первого попадания',
    });
  });

  it('keeps only the last raw usage', () => {
    const rows = keepLastRawUsage([
      { id: 'a', ts: 0, kind: 'message', rawUsage: { a: 1 } },
      { id: 'b', ts: 1, kind: 'message', rawUsage: { b: 1 } },
    ]);
    expect(rows.map((r) => r.rawUsage)).toEqual([undefined, { b: 1 }]);
  });

  it('restores the context meter of a saved session', () => {
    const rows: TrajectoryStep[] = [
      { id: 'a', ts: 0, kind: 'message', role: 'assistant', tokensIn: 300, model: 'm' },
      { id: 'b', ts: 1, kind: 'message', role: 'user' },
    ];
    expect(restoreContextMeasurement(rows, () => 1000)).toEqual({
      projectedTokens: 300,
      contextWindow: 1000,
      occupancy: 0.3,
    });
    const raw = [
      {
        id: 'a',
        ts: 0,
        kind: 'message',
        role: 'assistant',
        rawUsage: JSON.stringify({ input_tokens: 100, cache_read_input_tokens: 900 }),
      },
    ] as unknown as TrajectoryStep[];
    expect(restoreContextMeasurement(raw, null)).toEqual({
      projectedTokens: 1000,
      contextWindow: null,
      occupancy: null,
    });
    expect(restoreContextMeasurement([], 10)).toBeNull();
  });
});
