// Usage metrics: run totals from per-turn timings and the providers' usage objects, live and session
// totals, tokens per second, and the texts of the session and token pills. Providers report cache use in
// many shapes; when the data is incomplete the texts say so instead of guessing.
import { pluralRu } from '@quor/ui/plural';
import type { TrajectoryStep } from '../../sessions/transcript';
import { isRecord } from './types';
import { isFiniteNumber, textOr } from '../../values';

export const MIN_GENERATION_WINDOW_MS = 250;
export const RAW_USAGE_MAX_CHARS = 4000;
export const NO_DATA = 'нет данных';

// ---- Reading one usage object --------------------------------------------------------------------------

export interface UsageAnalysis {
  total: number | null;
  cached: number | null;
  uncached: number | null;
  cachedDerived: boolean;
  uncachedDerived: boolean;
  cacheWrite: number | null;
  output: number;
  reasoning: number;
  mentionsCache: boolean;
  cacheDiscount: number | null;
  cost: number | null;
  meaningful: boolean;
}

const num = (v: unknown): number | null => (isFiniteNumber(v) && v >= 0 ? v : null);

function path(usage: Record<string, unknown>, ...keys: string[]): unknown {
  let at: unknown = usage;
  for (const key of keys) {
    if (!isRecord(at)) return undefined;
    at = at[key];
  }
  return at;
}

function firstOf(usage: Record<string, unknown>, top: string[][], nested: string[]): number | null {
  for (const keys of top) {
    const v = num(path(usage, ...keys));
    if (v !== null) return v;
  }
  for (const holder of ['cache', 'cache_details']) {
    for (const key of nested) {
      const v = num(path(usage, holder, key));
      if (v !== null) return v;
    }
  }
  return null;
}

export function analyseUsage(raw: unknown): UsageAnalysis {
  const usage = isRecord(raw) ? raw : {};
  const completion = usage.completion_tokens;
  const output = isFiniteNumber(completion) ? Math.max(0, completion) : (num(usage.output_tokens) ?? 0);
  const reasoning =
    num(path(usage, 'completion_tokens_details', 'reasoning_tokens')) ??
    num(path(usage, 'output_tokens_details', 'reasoning_tokens')) ??
    num(usage.reasoning_tokens) ??
    0;
  const cacheWrite = num(usage.cache_creation_input_tokens) ?? num(usage.cache_write_tokens);
  let total = num(usage.prompt_tokens);
  const input = num(usage.input_tokens);
  if (total === null && input !== null) total = input + (num(usage.cache_read_input_tokens) ?? 0) + (cacheWrite ?? 0);
  let cached = firstOf(
    usage,
    [
      ['prompt_cache_hit_tokens'],
      ['cache_hit_tokens'],
      ['cached_tokens'],
      ['prompt_tokens_details', 'cached_tokens'],
      ['input_tokens_details', 'cached_tokens'],
      ['cache_read_input_tokens'],
    ],
    ['hit', 'hit_tokens', 'cached_tokens', 'read', 'read_tokens', 'cache_read_input_tokens'],
  );
  let uncached = firstOf(
    usage,
    [['prompt_cache_miss_tokens'], ['cache_miss_tokens']],
    ['miss', 'miss_tokens', 'uncached_tokens', 'cache_miss_tokens'],
  );
  const cacheDiscount = num(usage.cache_discount);
  const mentionsCache = cached !== null || uncached !== null || cacheWrite !== null || cacheDiscount !== null;
  let cachedDerived = false;
  let uncachedDerived = false;
  if (cached !== null && uncached === null && total !== null && total >= cached) {
    uncached = total - cached;
    uncachedDerived = true;
  } else if (uncached !== null && cached === null && total !== null && total >= uncached) {
    cached = total - uncached;
    cachedDerived = true;
  } else if (cached === null && uncached === null && cacheWrite !== null && total !== null) {
    cached = 0;
    uncached = total;
    uncachedDerived = true;
  }
  const cost = num(usage.cost);
  const meaningful = [
    total,
    cached,
    uncached,
    cacheWrite,
    output,
    reasoning,
    num(usage.total_tokens),
    input,
    num(usage.prompt_tokens),
    cost,
  ].some((v) => v !== null && v > 0);
  return {
    total,
    cached,
    uncached,
    cachedDerived,
    uncachedDerived,
    cacheWrite,
    output,
    reasoning,
    mentionsCache,
    cacheDiscount,
    cost,
    meaningful,
  };
}

/** The input tokens a usage reports: its prompt total, else the sum of its cache parts. */
export function usageInputTokens(usage: unknown): number | null {
  const a = analyseUsage(usage);
  if (a.total !== null) return a.total;
  return a.cached !== null && a.uncached !== null ? a.cached + a.uncached : null;
}

/** Generation tokens of a turn: the output, minus reasoning tokens the provider reported but never streamed. */
export function generationTokens(usage: unknown, reasoningStreamed: boolean): number {
  const a = analyseUsage(usage);
  return Math.max(0, reasoningStreamed ? a.output : a.output - a.reasoning);
}

// ---- Run totals ----------------------------------------------------------------------------------------

export interface TurnMeasurement {
  turn: number;
  ttftMs: number | null;
  totalMs: number;
  outputTokens: number;
  genMs?: number | null;
  genTokens?: number;
}

export interface RunMeasurements {
  turns: TurnMeasurement[];
  tools: Array<{ callId: string; name: string; durationMs: number }>;
  usages: unknown[];
}

export interface RunTotals {
  usageReports: number;
  cacheSplit: boolean;
  cacheReported: boolean;
  uncachedDerived: boolean;
  cachedDerived: boolean;
  input: number;
  output: number;
  cached: number | null;
  uncached: number | null;
  cacheWrite?: number;
  llmMs: number | null;
  toolMs: number | null;
  genMs?: number;
  genTokens?: number;
  genWindows?: number;
  ttftMs?: number;
  ttftSamples?: number;
  cost: number | null;
  partial: boolean;
}

interface Windows {
  genMs: number;
  genTokens: number;
  genWindows: number;
}

/**
 * A run's measurements summed in list order. The lists only grow, so a fold that has counted a prefix of them
 * goes on from there and ends with the sums a fold over the whole lists would have.
 */
interface RunFold {
  turns: number;
  tools: number;
  usages: number;
  usageReports: number;
  input: number;
  output: number;
  cached: number;
  uncached: number;
  nonCache: number;
  cacheWrite: number | null;
  cacheReported: boolean;
  incomplete: boolean;
  cachedDerived: boolean;
  uncachedDerived: boolean;
  cost: number | null;
  llmMs: number;
  llmAny: boolean;
  toolMs: number;
  toolAny: boolean;
  ttftTotal: number;
  ttftSamples: number;
  turnOutput: number;
  windows: Windows;
  windowsAny: boolean;
}

function emptyFold(): RunFold {
  return {
    turns: 0,
    tools: 0,
    usages: 0,
    usageReports: 0,
    input: 0,
    output: 0,
    cached: 0,
    uncached: 0,
    nonCache: 0,
    cacheWrite: null,
    cacheReported: false,
    incomplete: false,
    cachedDerived: false,
    uncachedDerived: false,
    cost: null,
    llmMs: 0,
    llmAny: false,
    toolMs: 0,
    toolAny: false,
    ttftTotal: 0,
    ttftSamples: 0,
    turnOutput: 0,
    windows: { genMs: 0, genTokens: 0, genWindows: 0 },
    windowsAny: false,
  };
}

const positive = (v: number) => Number.isFinite(v) && v > 0;

/** Counts what the lists gained since `fold` last saw them (all of them for a new fold). */
function foldRun(fold: RunFold, m: RunMeasurements): RunFold {
  for (; fold.usages < m.usages.length; fold.usages += 1) {
    const a = analyseUsage(m.usages[fold.usages]);
    if (!a.meaningful) continue;
    fold.usageReports += 1;
    const total = a.total ?? (a.cached !== null && a.uncached !== null ? a.cached + a.uncached : 0);
    fold.input += total;
    fold.output += a.output;
    if (a.cacheWrite !== null) fold.cacheWrite = (fold.cacheWrite ?? 0) + a.cacheWrite;
    if (a.mentionsCache) {
      fold.cacheReported = true;
      if (a.cached !== null && a.uncached !== null) {
        fold.cached += a.cached;
        fold.uncached += a.uncached;
        fold.cachedDerived ||= a.cachedDerived;
        fold.uncachedDerived ||= a.uncachedDerived;
      } else fold.incomplete = true;
    } else fold.nonCache += total;
    if (a.cost !== null) fold.cost = (fold.cost ?? 0) + a.cost;
  }
  for (; fold.turns < m.turns.length; fold.turns += 1) {
    const t = m.turns[fold.turns]!;
    if (positive(t.totalMs)) {
      fold.llmMs += t.totalMs;
      fold.llmAny = true;
    }
    if (isFiniteNumber(t.ttftMs)) {
      fold.ttftTotal += t.ttftMs;
      fold.ttftSamples += 1;
    }
    fold.turnOutput += Number.isFinite(t.outputTokens) ? t.outputTokens : 0;
    if (isFiniteNumber(t.genMs)) {
      fold.windowsAny = true;
      fold.windows.genWindows += 1;
      if (t.genMs >= MIN_GENERATION_WINDOW_MS) {
        fold.windows.genMs += t.genMs;
        fold.windows.genTokens += typeof t.genTokens === 'number' ? t.genTokens : t.outputTokens;
      }
    }
  }
  for (; fold.tools < m.tools.length; fold.tools += 1) {
    const ms = m.tools[fold.tools]!.durationMs;
    if (positive(ms)) {
      fold.toolMs += ms;
      fold.toolAny = true;
    }
  }
  return fold;
}

function totalsOfFold(f: RunFold, partial: boolean): RunTotals | null {
  const llmMs = f.llmAny ? f.llmMs : null;
  const toolMs = f.toolAny ? f.toolMs : null;
  if (f.usageReports === 0 && llmMs === null && toolMs === null) return null;
  const cacheSplit = f.cacheReported && !f.incomplete;
  const out: RunTotals = {
    usageReports: f.usageReports,
    cacheSplit,
    cacheReported: f.cacheReported,
    uncachedDerived: f.uncachedDerived,
    cachedDerived: f.cachedDerived,
    input: f.input,
    output: f.output,
    cached: cacheSplit ? f.cached : null,
    uncached: cacheSplit ? f.uncached + f.nonCache : null,
    ...(f.cacheWrite !== null ? { cacheWrite: f.cacheWrite } : {}),
    llmMs,
    toolMs,
    cost: f.cost,
    partial,
  };
  if (f.windowsAny) Object.assign(out, { ...f.windows });
  if (f.ttftSamples > 0) Object.assign(out, { ttftMs: f.ttftTotal, ttftSamples: f.ttftSamples });
  return out;
}

export function runTotals(measurements: RunMeasurements, partial: boolean): RunTotals | null {
  return totalsOfFold(foldRun(emptyFold(), measurements), partial);
}

export function lastRawUsage(usages: readonly unknown[]): string | undefined {
  for (let i = usages.length - 1; i >= 0; i -= 1) {
    if (usages[i] !== undefined && usages[i] !== null) return JSON.stringify(usages[i]);
  }
  return undefined;
}

// ---- Live token usage ----------------------------------------------------------------------------------

export type CacheStatus = 'reported' | 'incomplete' | 'no-hits-yet' | 'no-usage';

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
  cachedInput: number | null;
  uncachedInput: number | null;
  cacheHitPercent: number | null;
  cacheStatus: CacheStatus;
  uncachedDerived: boolean;
  cachedDerived: boolean;
  cacheDiscount: number | null;
  cacheWriteInput?: number;
  rawUsage: string | null;
  rawUsageFromJournal: boolean;
  rawUsageModel: string | null;
  hasMeasurements: boolean;
  usageReports: number;
  cacheReports: number;
  cacheSplitReports: number;
  cachedInputSum: number;
  uncachedInputSum: number;
  noCacheInputSum: number;
}

export const EMPTY_TOKEN_USAGE: TokenUsage = Object.freeze({
  inputTokens: 0,
  outputTokens: 0,
  cachedInput: null,
  uncachedInput: null,
  cacheHitPercent: null,
  cacheStatus: 'no-usage',
  uncachedDerived: false,
  cachedDerived: false,
  cacheDiscount: null,
  rawUsage: null,
  rawUsageFromJournal: false,
  rawUsageModel: null,
  hasMeasurements: false,
  usageReports: 0,
  cacheReports: 0,
  cacheSplitReports: 0,
  cachedInputSum: 0,
  uncachedInputSum: 0,
  noCacheInputSum: 0,
});

export function rawUsageText(usage: unknown): string {
  const text = JSON.stringify(usage, null, 2) ?? 'null';
  return text.length > RAW_USAGE_MAX_CHARS
    ? `${text.slice(0, RAW_USAGE_MAX_CHARS)}\n… (обрезано, показаны первые ${RAW_USAGE_MAX_CHARS} символов)`
    : text;
}

/** Cached and uncached shares and status from the three sums. */
function withCacheShares(u: TokenUsage): TokenUsage {
  const complete = u.cacheReports > 0 && u.cacheSplitReports === u.cacheReports;
  if (complete) {
    const all = u.cachedInputSum + u.uncachedInputSum + u.noCacheInputSum;
    return {
      ...u,
      cachedInput: u.cachedInputSum,
      uncachedInput: u.uncachedInputSum + u.noCacheInputSum,
      cacheHitPercent: all > 0 ? (u.cachedInputSum / all) * 100 : null,
      cacheStatus: 'reported',
    };
  }
  return {
    ...u,
    cachedInput: null,
    uncachedInput: null,
    cacheHitPercent: null,
    cacheStatus: u.cacheReports > 0 ? 'incomplete' : 'no-hits-yet',
  };
}

export function accumulateUsage(current: TokenUsage, usage: unknown): TokenUsage {
  const a = analyseUsage(usage);
  if (!a.meaningful) return current;
  const total = a.total ?? (a.cached !== null && a.uncached !== null ? a.cached + a.uncached : 0);
  const split = a.cached !== null && a.uncached !== null;
  const next: TokenUsage = {
    ...current,
    inputTokens: current.inputTokens + total,
    outputTokens: current.outputTokens + a.output,
    usageReports: current.usageReports + 1,
    cacheReports: current.cacheReports + (a.mentionsCache ? 1 : 0),
    cacheSplitReports: current.cacheSplitReports + (a.mentionsCache && split ? 1 : 0),
    cachedInputSum: current.cachedInputSum + (a.mentionsCache && split ? a.cached! : 0),
    uncachedInputSum: current.uncachedInputSum + (a.mentionsCache && split ? a.uncached! : 0),
    noCacheInputSum: current.noCacheInputSum + (a.mentionsCache ? 0 : total),
    cachedDerived: current.cachedDerived || a.cachedDerived,
    uncachedDerived: current.uncachedDerived || a.uncachedDerived,
    cacheDiscount: a.cacheDiscount !== null ? (current.cacheDiscount ?? 0) + a.cacheDiscount : current.cacheDiscount,
    rawUsage: rawUsageText(usage),
    hasMeasurements: true,
  };
  if (a.cacheWrite !== null) next.cacheWriteInput = (current.cacheWriteInput ?? 0) + a.cacheWrite;
  return withCacheShares(next);
}

// ---- Session metrics -----------------------------------------------------------------------------------

export interface SessionMetrics {
  turns: number;
  steps: number;
  llmMs: number | null;
  toolMs: number | null;
  ttftTotalMs: number;
  ttftSamples: number;
  outputTokens: number;
  hasUsage: boolean;
  autoApproved: number;
  genMs?: number;
  genTokens?: number;
  genWindows?: number;
}

export const EMPTY_SESSION_METRICS: SessionMetrics = Object.freeze({
  turns: 0,
  steps: 0,
  llmMs: null,
  toolMs: null,
  ttftTotalMs: 0,
  ttftSamples: 0,
  outputTokens: 0,
  hasUsage: false,
  autoApproved: 0,
});

const addNullable = (a: number | null, b: number | null) => (a === null ? b : b === null ? a : a + b);

function addWindows(metrics: SessionMetrics, w: Partial<Windows> | null): SessionMetrics {
  if (!w || typeof w.genWindows !== 'number') return metrics;
  return {
    ...metrics,
    genMs: (metrics.genMs ?? 0) + (w.genMs ?? 0),
    genTokens: (metrics.genTokens ?? 0) + (w.genTokens ?? 0),
    genWindows: (metrics.genWindows ?? 0) + w.genWindows,
  };
}

export function mergeRunMetrics(metrics: SessionMetrics, m: RunMeasurements): SessionMetrics {
  return mergeFold(metrics, foldRun(emptyFold(), m));
}

function mergeFold(metrics: SessionMetrics, f: RunFold): SessionMetrics {
  const merged: SessionMetrics = {
    ...metrics,
    turns: metrics.turns + f.turns,
    steps: metrics.steps + f.tools,
    llmMs: addNullable(metrics.llmMs, f.llmAny ? f.llmMs : null),
    toolMs: addNullable(metrics.toolMs, f.toolAny ? f.toolMs : null),
    ttftTotalMs: metrics.ttftTotalMs + f.ttftTotal,
    ttftSamples: metrics.ttftSamples + f.ttftSamples,
    outputTokens: metrics.outputTokens + f.turnOutput,
    hasUsage: metrics.hasUsage || f.usageReports > 0,
  };
  return addWindows(merged, f.windowsAny ? f.windows : null);
}

// ---- Session totals from the trajectory ----------------------------------------------------------------

export interface SessionTotalsInput {
  trajectory: readonly TrajectoryStep[];
  liveMetrics?: SessionMetrics;
  liveUsage?: TokenUsage;
  /** Measurements of the runs still going, keyed "main" and "worker:{id}". */
  inflight?: Record<string, RunMeasurements>;
}

interface TrajectoryDerivation {
  metrics: SessionMetrics;
  usage: TokenUsage;
  /** Which values the trajectory itself holds. */
  has: { llm: boolean; tool: boolean; ttft: boolean; usage: boolean; windows: boolean; split: boolean };
}

function rawUsageOf(step: TrajectoryStep): string | null {
  const raw: unknown = step.rawUsage;
  if (typeof raw === 'string') return raw;
  return raw !== undefined && raw !== null ? JSON.stringify(raw) : null;
}

// The trajectory's values are a fold over its rows. A live session's trajectory grows at its end, and only its
// last rows are replaced while a step runs: the fold is kept up to a few rows short of the end and resumed.
interface TrajectoryFold {
  metrics: SessionMetrics;
  input: number;
  output: number;
  cachedSum: number;
  uncachedSum: number;
  reports: number;
  splitReports: number;
  incomplete: boolean;
  unknown: boolean;
  anyRunTotals: boolean;
  rawUsage: string | null;
  rawModel: string | null;
  windows: boolean;
  // The times from the gaps between rows, used when no row holds recorded totals.
  llm: number;
  tool: number;
  prev: TrajectoryStep | undefined;
  lastCallTs: number | null;
  callTs: Map<string, number>;
  /** The call times of the fold this one was resumed from, read under its own. */
  baseCallTs: ReadonlyMap<string, number> | null;
}

function emptyTrajectoryFold(): TrajectoryFold {
  return {
    metrics: { ...EMPTY_SESSION_METRICS },
    input: 0,
    output: 0,
    cachedSum: 0,
    uncachedSum: 0,
    reports: 0,
    splitReports: 0,
    incomplete: false,
    unknown: false,
    anyRunTotals: false,
    rawUsage: null,
    rawModel: null,
    windows: false,
    llm: 0,
    tool: 0,
    prev: undefined,
    lastCallTs: null,
    callTs: new Map(),
    baseCallTs: null,
  };
}

/** A copy to fold further rows into, leaving `f` as it was. */
function resumeTrajectoryFold(f: TrajectoryFold): TrajectoryFold {
  return { ...f, metrics: { ...f.metrics }, callTs: new Map(), baseCallTs: f.callTs };
}

function foldTrajectoryRow(f: TrajectoryFold, row: TrajectoryStep): void {
  const metrics = f.metrics;
  if (row.kind === 'message' && row.role === 'user') metrics.turns += 1;
  if (row.kind === 'tool_call') metrics.steps += 1;
  if (row.kind === 'tool_call' && row.autoApproved) metrics.autoApproved += 1;
  const raw = rawUsageOf(row);
  if (raw !== null) {
    f.rawUsage = raw;
    f.rawModel = textOr(row.model, null);
  }
  const rt = isRecord(row.runTotals) ? (row.runTotals as Partial<RunTotals>) : null;
  const ut = isRecord(row.usageTotals) ? (row.usageTotals as Partial<TokenUsage>) : null;
  if (rt) {
    f.anyRunTotals = true;
    metrics.llmMs = addNullable(metrics.llmMs, num(rt.llmMs));
    metrics.toolMs = addNullable(metrics.toolMs, num(rt.toolMs));
    metrics.ttftTotalMs += num(rt.ttftMs) ?? 0;
    metrics.ttftSamples += num(rt.ttftSamples) ?? 0;
    if (typeof rt.genWindows === 'number') {
      f.windows = true;
      f.metrics = addWindows(metrics, rt);
    }
    const rin = num(rt.input) ?? 0;
    const rout = num(rt.output) ?? 0;
    if ((num(rt.usageReports) ?? 0) > 0 && rin + rout > 0) {
      f.reports += 1;
      f.input += rin;
      f.output += rout;
      if (rt.cacheSplit && num(rt.cached) !== null && num(rt.uncached) !== null) {
        f.splitReports += 1;
        f.cachedSum += rt.cached!;
        f.uncachedSum += rt.uncached!;
      } else if (rt.cacheReported) f.incomplete = true;
      else if (rt.cacheReported === false) f.uncachedSum += rin;
      else f.unknown = true;
    }
  } else if (ut) {
    const uin = num(ut.inputTokens) ?? 0;
    const uout = num(ut.outputTokens) ?? 0;
    if (uin + uout > 0) {
      f.reports += 1;
      f.input += uin;
      f.output += uout;
      if (ut.cacheStatus === 'reported' && num(ut.cachedInput) !== null && num(ut.uncachedInput) !== null) {
        f.splitReports += 1;
        f.cachedSum += ut.cachedInput!;
        f.uncachedSum += ut.uncachedInput!;
      } else if (ut.cacheStatus === 'incomplete') f.incomplete = true;
      else if (ut.cacheStatus === 'no-hits-yet') f.uncachedSum += uin;
      else f.unknown = true;
    }
  } else if ((num(row.tokensIn) ?? 0) + (num(row.tokensOut) ?? 0) > 0) {
    f.reports += 1;
    f.input += num(row.tokensIn) ?? 0;
    f.output += num(row.tokensOut) ?? 0;
    f.unknown = true;
  }

  const prev = f.prev;
  f.prev = row;
  if (row.kind === 'message' && row.role === 'assistant' && prev && row.ts > prev.ts) f.llm += row.ts - prev.ts;
  if (row.kind === 'tool_call') {
    f.callTs.set(row.id, row.ts);
    f.lastCallTs = row.ts;
  }
  if (row.kind === 'tool_result') {
    const start = (row.parentId && (f.callTs.get(row.parentId) ?? f.baseCallTs?.get(row.parentId))) ?? f.lastCallTs;
    if (typeof start === 'number' && row.ts > start) f.tool += row.ts - start;
  }
}

function finishTrajectoryFold(f: TrajectoryFold): TrajectoryDerivation {
  const metrics = f.metrics;
  if (!f.anyRunTotals) {
    // Without recorded totals the times come from the gaps between rows.
    if (f.llm > 0) metrics.llmMs = f.llm;
    if (f.tool > 0) metrics.toolMs = f.tool;
  }
  const { reports, splitReports, cachedSum, uncachedSum, input, output, rawUsage } = f;
  const hasUsage = reports > 0;
  metrics.hasUsage = hasUsage;
  metrics.outputTokens = output;
  const complete = hasUsage && splitReports === reports;
  const all = cachedSum + uncachedSum;
  const usage: TokenUsage = {
    ...EMPTY_TOKEN_USAGE,
    inputTokens: input,
    outputTokens: output,
    usageReports: reports,
    cacheReports: reports,
    cacheSplitReports: splitReports,
    cachedInputSum: cachedSum,
    uncachedInputSum: uncachedSum,
    cachedInput: complete ? cachedSum : null,
    uncachedInput: complete ? uncachedSum : null,
    cacheHitPercent: complete && all > 0 ? (cachedSum / all) * 100 : null,
    cacheStatus: !hasUsage
      ? 'no-usage'
      : complete
        ? 'reported'
        : f.incomplete || f.unknown
          ? 'incomplete'
          : 'no-hits-yet',
    rawUsage,
    rawUsageModel: f.rawModel,
    rawUsageFromJournal: rawUsage !== null,
    hasMeasurements: hasUsage,
  };
  return {
    metrics,
    usage,
    has: {
      llm: metrics.llmMs !== null,
      tool: metrics.toolMs !== null,
      ttft: metrics.ttftSamples > 0,
      usage: hasUsage,
      windows: f.windows,
      split: complete,
    },
  };
}

/** The trajectory's values worked out from all its rows. */
export function deriveFromTrajectory(rows: readonly TrajectoryStep[]): TrajectoryDerivation {
  const f = emptyTrajectoryFold();
  for (const row of rows) foldTrajectoryRow(f, row);
  return finishTrajectoryFold(f);
}

// The rows at the end of the trajectory that are folded anew each time: those a running step still replaces.
const TRAJECTORY_TAIL = 8;
let heldFold: { rows: TrajectoryStep[]; fold: TrajectoryFold } = { rows: [], fold: emptyTrajectoryFold() };

/** `deriveFromTrajectory` of the trajectory and then `extra`, resumed from the fold of the last call. */
export function deriveFromTrajectoryResumed(
  trajectory: readonly TrajectoryStep[],
  extra: readonly TrajectoryStep[] = [],
): TrajectoryDerivation {
  let held = heldFold;
  const folded = held.rows;
  let same = folded.length <= trajectory.length;
  for (let i = 0; same && i < folded.length; i += 1) same = folded[i] === trajectory[i];
  if (!same) held = heldFold = { rows: [], fold: emptyTrajectoryFold() };
  const settled = trajectory.length - TRAJECTORY_TAIL;
  for (let i = held.rows.length; i < settled; i += 1) {
    foldTrajectoryRow(held.fold, trajectory[i]!);
    held.rows.push(trajectory[i]!);
  }
  const f = resumeTrajectoryFold(held.fold);
  for (let i = held.rows.length; i < trajectory.length; i += 1) foldTrajectoryRow(f, trajectory[i]!);
  for (const row of extra) foldTrajectoryRow(f, row);
  return finishTrajectoryFold(f);
}

// The statistics read the live runs' totals at every change of the session, and a run's measurements only grow
// (each list is appended to): each change counts only what its lists gained.
interface LiveRun {
  fold: RunFold;
  totals: { at: [number, number, number]; value: RunTotals | null } | null;
  /** The session's usage the run's reports were last added to, and the sum. */
  usage: { from: TokenUsage; counted: number; value: TokenUsage } | null;
}
const liveRuns = new WeakMap<RunMeasurements, LiveRun>();

function liveRun(m: RunMeasurements): LiveRun {
  let run = liveRuns.get(m);
  const f = run?.fold;
  // A list that is shorter than counted was replaced: it is counted again.
  if (!run || f!.turns > m.turns.length || f!.tools > m.tools.length || f!.usages > m.usages.length) {
    run = { fold: emptyFold(), totals: null, usage: null };
    liveRuns.set(m, run);
  }
  foldRun(run.fold, m);
  return run;
}

function liveRunTotals(run: LiveRun): RunTotals | null {
  const f = run.fold;
  const at: [number, number, number] = [f.turns, f.tools, f.usages];
  if (!run.totals || run.totals.at.some((n, i) => n !== at[i])) run.totals = { at, value: totalsOfFold(f, true) };
  return run.totals.value;
}

function liveRunUsage(run: LiveRun, m: RunMeasurements, from: TokenUsage): TokenUsage {
  let held = run.usage;
  if (!held || held.from !== from || held.counted > m.usages.length) held = { from, counted: 0, value: from };
  let value = held.value;
  for (let i = held.counted; i < m.usages.length; i += 1) value = accumulateUsage(value, m.usages[i]);
  run.usage = { from, counted: m.usages.length, value };
  return value;
}

export function sessionTotals(input: SessionTotalsInput): {
  derived: TrajectoryDerivation;
  metrics: SessionMetrics;
  usage: TokenUsage;
} {
  let liveMetrics = input.liveMetrics ?? EMPTY_SESSION_METRICS;
  let liveUsage = input.liveUsage ?? EMPTY_TOKEN_USAGE;
  const synthetic: TrajectoryStep[] = [];
  for (const [key, m] of Object.entries(input.inflight ?? {})) {
    const run = liveRun(m);
    const totals = liveRunTotals(run);
    if (totals)
      synthetic.push({
        id: `inflight:${key}`,
        ts: 0,
        kind: 'message',
        role: 'assistant',
        runTotals: totals as unknown as Record<string, unknown>,
      });
    liveMetrics = mergeFold(liveMetrics, run.fold);
    liveUsage = liveRunUsage(run, m, liveUsage);
  }
  const derived = deriveFromTrajectoryResumed(input.trajectory, synthetic);
  const d = derived.metrics;
  const metrics: SessionMetrics = {
    turns: d.turns > 0 ? d.turns : liveMetrics.turns,
    steps: d.steps > 0 ? d.steps : liveMetrics.steps,
    llmMs: derived.has.llm ? d.llmMs : liveMetrics.llmMs,
    toolMs: derived.has.tool ? d.toolMs : liveMetrics.toolMs,
    ttftTotalMs: derived.has.ttft ? d.ttftTotalMs : liveMetrics.ttftTotalMs,
    ttftSamples: derived.has.ttft ? d.ttftSamples : liveMetrics.ttftSamples,
    outputTokens: derived.has.usage ? d.outputTokens : liveMetrics.outputTokens,
    hasUsage: d.hasUsage || liveMetrics.hasUsage,
    autoApproved: d.autoApproved,
  };
  const windows = derived.has.windows ? d : liveMetrics;
  if (typeof windows.genWindows === 'number')
    Object.assign(metrics, { genMs: windows.genMs, genTokens: windows.genTokens, genWindows: windows.genWindows });

  const base = derived.has.split
    ? derived.usage
    : derived.has.usage
      ? { ...liveUsage, ...pickTotals(derived.usage) }
      : liveUsage;
  const usage: TokenUsage = {
    ...base,
    rawUsage: liveUsage.rawUsage ?? derived.usage.rawUsage,
    rawUsageFromJournal: liveUsage.rawUsage === null && derived.usage.rawUsage !== null,
    rawUsageModel: liveUsage.rawUsage !== null ? liveUsage.rawUsageModel : derived.usage.rawUsageModel,
  };
  if (usage.cachedInput !== null && usage.uncachedInput !== null) {
    const all = usage.cachedInput + usage.uncachedInput;
    usage.cacheHitPercent = all > 0 ? (usage.cachedInput / all) * 100 : null;
  }
  return { derived, metrics, usage };
}

/** The trajectory's token counts and status when its split is not complete. */
function pickTotals(u: TokenUsage): Partial<TokenUsage> {
  return {
    inputTokens: u.inputTokens,
    outputTokens: u.outputTokens,
    cacheStatus: u.cacheStatus,
    usageReports: u.usageReports,
  };
}

// ---- Tokens per second ---------------------------------------------------------------------------------

export type TpsBasis = 'window' | 'generation' | 'full-llm' | 'too-short' | 'none';

export function tokensPerSecond(m: SessionMetrics): { tps: number | null; basis: TpsBasis } {
  if (!m.hasUsage) return { tps: null, basis: 'none' };
  if (typeof m.genWindows === 'number' && m.genWindows > 0) {
    if (!m.genMs || m.genMs < MIN_GENERATION_WINDOW_MS || !m.genTokens || m.genTokens <= 0)
      return { tps: null, basis: 'too-short' };
    return { tps: m.genTokens / (m.genMs / 1000), basis: 'window' };
  }
  if (m.llmMs === null || !(m.llmMs > 0) || !Number.isFinite(m.outputTokens) || m.outputTokens < 0)
    return { tps: null, basis: 'none' };
  if (m.ttftSamples <= 0) {
    if (m.llmMs < MIN_GENERATION_WINDOW_MS) return { tps: null, basis: 'too-short' };
    return { tps: m.outputTokens / (m.llmMs / 1000), basis: 'full-llm' };
  }
  const gen = m.llmMs - m.ttftTotalMs;
  if (gen > 0 && gen < MIN_GENERATION_WINDOW_MS) return { tps: null, basis: 'too-short' };
  if (gen > 0) return { tps: m.outputTokens / (gen / 1000), basis: 'generation' };
  return { tps: null, basis: 'none' };
}

/** The mean time to the first token over the measured turns, or null before any. */
export function averageTtftMs(m: SessionMetrics): number | null {
  return m.ttftSamples > 0 ? m.ttftTotalMs / m.ttftSamples : null;
}

// ---- Texts ---------------------------------------------------------------------------------------------

const dropPointZero = (text: string) => text.replace(/\.0$/, '');

export function formatMetricDuration(ms: number | null | undefined): string {
  if (!isFiniteNumber(ms) || ms < 0) return '0 с';
  if (ms < 10_000) return `${dropPointZero((ms / 1000).toFixed(1))} с`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)} с`;
  return `${Math.floor(ms / 60_000)} мин ${Math.floor((ms % 60_000) / 1000)} с`;
}

export function formatTokens(n: number): string {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
}

export function formatCompact(n: number): string {
  const abs = Math.abs(n);
  if (abs < 1000) return String(Math.round(n));
  const units = ['K', 'M', 'B', 'T'] as const;
  let value = n / 1000;
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const shown = Math.abs(value) < 10 ? dropPointZero(value.toFixed(1)) : String(Math.round(value));
  return `${shown}${units[unit]}`;
}

export function formatTps(tps: number | null): string {
  return tps === null ? NO_DATA : `${Math.round(tps)} tok/s`;
}

export function formatPercent(p: number | null): string {
  return p === null ? NO_DATA : `${Math.round(p)}%`;
}

export function sessionSummary(m: SessionMetrics): string {
  const base = `${m.turns} ${pluralRu(m.turns, ['ход', 'хода', 'ходов'])} ${m.steps} ${pluralRu(m.steps, ['шаг', 'шага', 'шагов'])}`;
  const { tps } = tokensPerSecond(m);
  return tps === null ? base : `${base} · ${formatTps(tps)}`;
}

export interface StatsRow {
  label: string;
  value: string;
  hint?: string;
}

const TPS_HINTS: Record<Exclude<TpsBasis, 'none'>, string> = {
  window:
    'скорость потока модели: токены хода за окно от его первого токена (включая размышления и вызовы инструментов) до конца; ожидание первого токена и скрытые размышления провайдера сюда не входят — они в «Среднее время до первого токена»; ходы короче 250 мс не учитываются',
  'too-short': 'нет данных: окно генерации короче 250 мс — провайдер отдал ответ одним куском, скорость не измерить',
  generation: 'по времени генерации, без времени до первого токена',
  'full-llm': 'по полному времени LLM: время до первого токена не измерялось',
};

export function sessionStatsRows(m: SessionMetrics): StatsRow[] {
  const { tps, basis } = tokensPerSecond(m);
  let hint: string | undefined = basis === 'none' ? undefined : TPS_HINTS[basis];
  if (basis === 'none' && m.hasUsage && m.llmMs !== null && m.llmMs > 0)
    hint = 'нет данных: суммарное время до первого токена не меньше полного времени LLM';
  const rows: StatsRow[] = [
    { label: 'Время LLM', value: m.llmMs === null ? NO_DATA : formatMetricDuration(m.llmMs) },
    { label: 'Время инструментов', value: m.toolMs === null ? NO_DATA : formatMetricDuration(m.toolMs) },
    {
      label: 'Среднее время до первого токена (TTFT)',
      value: m.ttftSamples > 0 ? formatMetricDuration(averageTtftMs(m)) : NO_DATA,
    },
    { label: 'Токенов в секунду (TPS)', value: formatTps(tps), ...(hint ? { hint } : {}) },
  ];
  if (m.autoApproved > 0) rows.push({ label: 'Авто-одобрено', value: String(m.autoApproved) });
  return rows;
}

const usageTotal = (u: TokenUsage) => u.inputTokens + u.outputTokens;
const hasTokens = (u: TokenUsage) => u.usageReports > 0 || usageTotal(u) > 0;

export function tokenLabel(u: TokenUsage): string {
  const tokens = hasTokens(u) ? `${formatCompact(usageTotal(u))} ток` : `Токены ${NO_DATA}`;
  return `${tokens} · Кэш-хит ${formatPercent(u.cacheHitPercent)}`;
}

export function tokenTotal(u: TokenUsage): string {
  return hasTokens(u) ? `${formatTokens(usageTotal(u))} tok` : NO_DATA;
}

const tok = (n: number | null) => (n === null ? NO_DATA : `${formatTokens(n)} tok`);

export function cacheRows(u: TokenUsage): StatsRow[] {
  if (u.cacheStatus === 'no-hits-yet') {
    const value = 'нет данных о кэше — попаданий пока не было';
    const hint = 'если провайдер умеет отчитываться о кэше, поле появится после первого попадания';
    return [
      { label: 'Кэш-хит', value, hint },
      { label: 'Некэшированный вход', value, hint },
      { label: 'Кэшированный вход', value, hint },
      { label: 'Выход', value: tok(u.outputTokens) },
    ];
  }
  const rows: StatsRow[] = [
    { label: 'Кэш-хит', value: formatPercent(u.cacheHitPercent) },
    {
      label: 'Некэшированный вход',
      value: tok(u.uncachedInput),
      ...(u.uncachedDerived ? { hint: 'вход минус кэш (по данным провайдера)' } : {}),
    },
    {
      label: 'Кэшированный вход',
      value: tok(u.cachedInput),
      ...(u.cachedDerived ? { hint: 'вход минус некэшированная часть (по данным провайдера)' } : {}),
    },
  ];
  if (typeof u.cacheWriteInput === 'number') {
    rows.push({
      label: 'Запись в кэш',
      value: tok(u.cacheWriteInput),
      hint: 'входит в некэшированный вход: эти токены провайдер записал в кэш (запись дороже обычного входа)',
    });
  }
  rows.push({ label: 'Выход', value: tok(u.outputTokens) });
  if (u.cacheDiscount !== null)
    rows.push({
      label: 'Скидка кэша',
      value: String(u.cacheDiscount),
      hint: 'не токены: денежная скидка, сообщённая провайдером',
    });
  return rows;
}

export function tokenSummary(u: TokenUsage): string {
  const rows = cacheRows(u).map((r) => `${r.label} ${r.value}${r.hint ? ` — ${r.hint}` : ''}`);
  return `Использование токенов: ${tokenTotal(u)}; ${rows.join('; ')}`;
}

/** Keeps only the last raw usage of a list of rows, before the trajectory is stored. */
export function keepLastRawUsage(rows: readonly TrajectoryStep[]): TrajectoryStep[] {
  let last = -1;
  rows.forEach((row, i) => {
    if (row.rawUsage !== undefined) last = i;
  });
  return rows.map((row, i) => {
    if (row.rawUsage === undefined || i === last) return row;
    const copy = { ...row };
    delete copy.rawUsage;
    return copy;
  });
}
