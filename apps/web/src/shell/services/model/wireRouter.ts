// Which protocol to speak with an endpoint and model, learnt from the outcomes of real calls: a short,
// time-decayed history per protocol becomes an expected cost; the preferred protocol changes only with
// hysteresis; "unsupported" answers and failure streaks put a protocol on cooldown; the other protocol is
// probed now and then. Kept in local storage so every client of the page, and the next page, share it.
import type { WireApiChoice, WireProtocol } from './types';
import { isFiniteNumber, isObject, readEach } from '../../../values';

export const WIRE_ROUTER_STORAGE_KEY = 'quor.wire_router.v1';
export const WIRE_ROUTER_VERSION = 1;
export const MAX_ROUTE_KEYS = 256;
export const MAX_ROUTE_KEY_LENGTH = 512;
export const SAMPLE_WINDOW = 16;
const RECENCY_DECAY = 0.85;
const AGE_HALF_LIFE_MS = 1_800_000;
const PRIOR_WEIGHT = 1.5;
const MIN_EFFECTIVE_TTFT_MS = 50;
const DEFAULT_TTFT_MS = 1500;
const PRE_TTFT_PENALTY_MS = 6000;
const STALL_PENALTY_MS = 8000;
const POST_TTFT_PENALTY_MS = 18000;
const STREAK_PENALTY_MS = 1500;
const MAX_STREAK_PENALTIES = 3;
const MINUTE_MS = 60_000;
const UNSUPPORTED_COOLDOWNS_MS = [30 * MINUTE_MS, 120 * MINUTE_MS, 360 * MINUTE_MS];
const DEGRADED_STEP_MS = 5 * MINUTE_MS;
const DEGRADED_MAX_MS = 15 * MINUTE_MS;
const DEGRADED_FROM_FAILURES = 3;
const CANARY_THRESHOLD = 2;
const REPROBE_TURNS = 25;
const REPROBE_INTERVAL_MS = 60 * MINUTE_MS;
const SWITCH_RATIO = 0.88;
const SWITCH_MARGIN_MS = 80;
const FAILING_STREAK = 2;
/** Requests with at most this many messages (the first turns of a conversation) may be probes. */
export const MAX_PROBE_MESSAGES = 3;

export type FailureKind = 'unsupported' | 'pre_ttft_error' | 'timeout_stall' | 'post_ttft_break';
const FAILURE_KINDS: readonly string[] = ['unsupported', 'pre_ttft_error', 'timeout_stall', 'post_ttft_break'];
const PROTOCOLS: readonly WireProtocol[] = ['chat_completions', 'responses'];

export interface WireSample {
  atMs: number;
  ok: boolean;
  ttftMs: number | null;
  failureKind?: FailureKind;
  buffered?: true;
}

export interface ProtocolStats {
  samples: WireSample[];
  consecutiveFailures: number;
  unsupportedStrikes: number;
  unsupportedUntilMs: number;
  degradedUntilMs: number;
}

export interface RouteEntry {
  incumbent: WireProtocol | null;
  chat_completions: ProtocolStats;
  responses: ProtocolStats;
  turnsSinceLastProbe: number;
  lastProbeAtMs: number | null;
}

export interface WireSelection {
  primary: WireProtocol;
  fallback: WireProtocol | null;
  isProbe: boolean;
  reason: string;
}

export interface ProtocolSnapshot {
  samples: number;
  effTtftMs: number | null;
  costMs: number | null;
  consecutiveFailures: number;
  unsupportedUntilMs: number;
}

export interface WireSnapshot {
  key: string;
  incumbent: WireProtocol | null;
  chat: ProtocolSnapshot;
  responses: ProtocolSnapshot;
}

export interface RouterStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface WireRouterOptions {
  storage?: RouterStorage | null;
  storageKey?: string;
  now?: () => number;
  maxKeys?: number;
}

function counter(value: unknown): number {
  return isFiniteNumber(value) && value >= 0 ? value : 0;
}

function emptyStats(): ProtocolStats {
  return { samples: [], consecutiveFailures: 0, unsupportedStrikes: 0, unsupportedUntilMs: 0, degradedUntilMs: 0 };
}

function emptyEntry(): RouteEntry {
  return {
    incumbent: null,
    chat_completions: emptyStats(),
    responses: emptyStats(),
    turnsSinceLastProbe: 0,
    lastProbeAtMs: null,
  };
}

function readSample(value: unknown): WireSample | null {
  if (!isObject(value)) return null;
  if (!isFiniteNumber(value.atMs) || typeof value.ok !== 'boolean') return null;
  let ttftMs: number | null = null;
  if (value.ttftMs !== null && value.ttftMs !== undefined) {
    if (!isFiniteNumber(value.ttftMs) || value.ttftMs < 0) return null;
    ttftMs = value.ttftMs;
  }
  const sample: WireSample = { atMs: value.atMs, ok: value.ok, ttftMs };
  if (!value.ok) {
    if (typeof value.failureKind !== 'string' || !FAILURE_KINDS.includes(value.failureKind)) return null;
    sample.failureKind = value.failureKind as FailureKind;
  }
  if (value.buffered === true) sample.buffered = true;
  return sample;
}

function readStats(value: unknown): ProtocolStats {
  if (!isObject(value)) return emptyStats();
  const samples = readEach(value.samples, readSample).slice(-SAMPLE_WINDOW);
  return {
    samples,
    consecutiveFailures: counter(value.consecutiveFailures),
    unsupportedStrikes: counter(value.unsupportedStrikes),
    unsupportedUntilMs: counter(value.unsupportedUntilMs),
    degradedUntilMs: counter(value.degradedUntilMs),
  };
}

function readEntry(value: unknown): RouteEntry | null {
  if (!isObject(value)) return null;
  const incumbent = value.incumbent === 'chat_completions' || value.incumbent === 'responses' ? value.incumbent : null;
  const last = value.lastProbeAtMs;
  return {
    incumbent,
    chat_completions: readStats(value.chat_completions),
    responses: readStats(value.responses),
    turnsSinceLastProbe: counter(value.turnsSinceLastProbe),
    lastProbeAtMs: isFiniteNumber(last) && last >= 0 ? last : null,
  };
}

const ENDPOINT_SUFFIX = /\/(chat\/completions|responses|models)$/i;

function normalizePath(path: string): string {
  return path.replace(/\/+$/, '').replace(ENDPOINT_SUFFIX, '').replace(/\/+$/, '');
}

function withoutQuery(text: string): string {
  return text.replace(/[?#].*$/s, '');
}

/** The endpoint root of a base URL and path prefix: the first half of a route key. */
export function endpointRoot(baseUrl: string, pathPrefix: string): string {
  const base = baseUrl.trim();
  const prefixText = normalizePath(withoutQuery(pathPrefix.trim()));
  if (base === '') return `same-origin:${prefixText}`;
  const prefix = prefixText === '' ? '' : prefixText.startsWith('/') ? prefixText : `/${prefixText}`;
  if (/^https?:\/\//i.test(base)) {
    try {
      const url = new URL(base);
      const path = normalizePath(url.pathname);
      return `${url.origin}${prefix !== '' && !path.endsWith(prefix) ? path + prefix : path}`;
    } catch {
      /* read as plain text below */
    }
  }
  const path = normalizePath(withoutQuery(base));
  return prefix !== '' && !path.endsWith(prefix) ? path + prefix : path;
}

const RESPONSES_FIRST_WORDS = /(^|[^a-z0-9])(codex|o3-pro|o1-pro|computer-use)($|[^a-z0-9])/i;
const OPENAI_API_HOST = 'api.openai.com';

function defaultProtocol(root: string, model: string): WireProtocol {
  if (RESPONSES_FIRST_WORDS.test(model)) return 'responses';
  if (/^https?:\/\//i.test(root)) {
    try {
      if (new URL(root).hostname.toLowerCase() === OPENAI_API_HOST) return 'responses';
    } catch {
      /* not a URL: no host to judge by */
    }
  }
  return 'chat_completions';
}

function other(protocol: WireProtocol): WireProtocol {
  return protocol === 'chat_completions' ? 'responses' : 'chat_completions';
}

const MODEL_MISSING =
  /(model|модел[ьи])[\s\S]{0,40}(not found|does not exist|retired|снята с обслуживания|не найдена)/i;
const CHAT_UNSUPPORTED = [
  'only supported in v1/responses',
  'use the responses api',
  'not a chat model',
  'does not support chat completions',
];
const RESPONSES_UNSUPPORTED = [
  'responses api is not supported',
  'unknown endpoint',
  'unsupported endpoint',
  'use chat/completions',
];

/** Whether an error answer says the endpoint does not speak this protocol (as opposed to any other fault). */
export function isProtocolUnsupported(
  protocol: WireProtocol,
  status: number,
  code: string | null | undefined,
  message: string | null | undefined,
): boolean {
  const text = message ?? '';
  if (status === 405 || status === 501) return true;
  if (status === 404) {
    const c = (code ?? '').trim().toLowerCase();
    if (c === 'model_not_found' || c === 'model_temporarily_unavailable') return false;
    return !(MODEL_MISSING.test(text) || text.toLowerCase().includes('временно отключена'));
  }
  if (status === 400 || status === 422) {
    const haystack = (code ? `${code} ${text}` : text).toLowerCase();
    const markers = protocol === 'chat_completions' ? CHAT_UNSUPPORTED : RESPONSES_UNSUPPORTED;
    return markers.some((m) => haystack.includes(m));
  }
  return false;
}

function percentile(sorted: number[], p: number): number {
  const n = sorted.length;
  return sorted[Math.min(n - 1, Math.max(0, Math.ceil(p * n) - 1))]!;
}

function costOf(stats: ProtocolStats, now: number): { effTtftMs: number | null; costMs: number | null } {
  const streak = Math.min(MAX_STREAK_PENALTIES, Math.floor(stats.consecutiveFailures)) * STREAK_PENALTY_MS;
  const n = stats.samples.length;
  if (n === 0) return { effTtftMs: null, costMs: null };
  let weights = 0;
  let pre = 0;
  let stall = 0;
  let post = 0;
  let anySuccess = false;
  const ttfts: number[] = [];
  stats.samples.forEach((s, i) => {
    const w = RECENCY_DECAY ** (n - 1 - i) * 0.5 ** (Math.max(0, now - s.atMs) / AGE_HALF_LIFE_MS);
    weights += w;
    if (!s.ok) {
      if (s.failureKind === 'post_ttft_break') post += w;
      else if (s.failureKind === 'timeout_stall') stall += w;
      else pre += w;
      return;
    }
    anySuccess = true;
    if (!s.buffered && s.ttftMs !== null && Number.isFinite(s.ttftMs)) ttfts.push(s.ttftMs);
  });
  let eff: number | null = null;
  if (ttfts.length > 0) {
    ttfts.sort((a, b) => a - b);
    eff = Math.max(MIN_EFFECTIVE_TTFT_MS, 0.7 * percentile(ttfts, 0.5) + 0.3 * percentile(ttfts, 0.9));
  } else if (anySuccess) eff = DEFAULT_TTFT_MS;
  const d = weights + PRIOR_WEIGHT;
  const cost =
    (eff ?? DEFAULT_TTFT_MS) +
    (pre / d) * PRE_TTFT_PENALTY_MS +
    (stall / d) * STALL_PENALTY_MS +
    (post / d) * POST_TTFT_PENALTY_MS +
    streak;
  return { effTtftMs: eff, costMs: cost };
}

/**
 * Local storage as the router reads it: a failing or missing storage reads as empty. A write waits for the
 * next task (each answer records one, on the way from the answer to the next request); a read meanwhile
 * sees it.
 */
export function pageRouterStorage(): RouterStorage | null {
  try {
    const storage = typeof window !== 'undefined' ? window.localStorage : undefined;
    if (!storage) return null;
    const waiting = new Map<string, string>();
    const write = () => {
      for (const [key, value] of waiting) {
        try {
          storage.setItem(key, value);
        } catch {
          /* a full or refused storage leaves the router in memory */
        }
      }
      waiting.clear();
    };
    return {
      getItem: (key) => {
        const value = waiting.get(key);
        if (value !== undefined) return value;
        try {
          return storage.getItem(key);
        } catch {
          return null;
        }
      },
      setItem: (key, value) => {
        if (waiting.size === 0) setTimeout(write, 0);
        waiting.set(key, value);
      },
    };
  } catch {
    return null;
  }
}

export class WireRouter {
  private readonly entries = new Map<string, RouteEntry>();
  private readonly probes = new Map<string, WireProtocol>();
  private readonly storage: RouterStorage | null;
  private readonly storageKey: string;
  private readonly now: () => number;
  private readonly maxKeys: number;

  constructor(options: WireRouterOptions = {}) {
    this.storage = options.storage ?? null;
    this.storageKey = options.storageKey ?? WIRE_ROUTER_STORAGE_KEY;
    this.now = options.now ?? Date.now;
    this.maxKeys = Math.max(1, Math.floor(options.maxKeys ?? MAX_ROUTE_KEYS));
    this.load();
  }

  static key(root: string, model: string): string {
    return `${root}|${model.trim().toLowerCase()}`;
  }

  select(root: string, model: string, requested?: WireApiChoice | string | null, allowProbe = true): WireSelection {
    if (requested === 'chat_completions' || requested === 'responses') {
      return { primary: requested, fallback: null, isProbe: false, reason: 'pinned' };
    }
    const key = WireRouter.key(root, model);
    const def = defaultProtocol(root, model);
    const alt = other(def);
    const entry = this.entries.get(key);
    if (!entry) return { primary: def, fallback: alt, isProbe: false, reason: 'cold_start' };
    this.touch(key, entry);
    const now = this.now();
    const cooling = (p: WireProtocol) => this.inCooldown(entry[p], now);
    if (entry.chat_completions.samples.length === 0 && entry.responses.samples.length === 0) {
      if (cooling(def)) {
        if (cooling(alt))
          return {
            primary: this.earliest(entry, def, alt, now),
            fallback: null,
            isProbe: false,
            reason: 'all_cooldown_earliest',
          };
        const reason = entry[def].unsupportedUntilMs > now ? 'seed_unsupported' : 'seed_degraded';
        return { primary: alt, fallback: null, isProbe: false, reason };
      }
      return { primary: def, fallback: cooling(alt) ? null : alt, isProbe: false, reason: 'cold_start' };
    }
    let h: WireProtocol;
    if (entry.incumbent) h = entry.incumbent;
    else if (entry.chat_completions.samples.length > 0 && entry.responses.samples.length === 0) h = 'chat_completions';
    else if (entry.responses.samples.length > 0 && entry.chat_completions.samples.length === 0) h = 'responses';
    else h = def;
    const g = other(h);
    const hs = entry[h];
    const gs = entry[g];
    const hCool = cooling(h);
    const gCool = cooling(g);
    if (hCool && gCool)
      return {
        primary: this.earliest(entry, h, g, now),
        fallback: null,
        isProbe: false,
        reason: 'all_cooldown_earliest',
      };
    if (hCool) {
      if (gs.samples.length > 0) this.crown(entry, g);
      return {
        primary: g,
        fallback: null,
        isProbe: false,
        reason: hs.unsupportedUntilMs > now ? 'incumbent_unsupported' : 'incumbent_degraded',
      };
    }
    if (gCool) return { primary: h, fallback: null, isProbe: false, reason: 'challenger_cooldown' };
    if (hs.consecutiveFailures >= FAILING_STREAK && gs.consecutiveFailures < FAILING_STREAK) {
      if (gs.samples.length > 0) this.crown(entry, g);
      return { primary: g, fallback: h, isProbe: false, reason: 'incumbent_failing' };
    }
    if (allowProbe && hs.samples.length >= CANARY_THRESHOLD && gs.samples.length === 0) {
      return this.probe(key, entry, g, h, now, 'canary_probe');
    }
    if (gs.samples.length === 0) {
      return {
        primary: h,
        fallback: g,
        isProbe: false,
        reason: hs.samples.length >= CANARY_THRESHOLD ? 'probe_deferred' : 'warmup',
      };
    }
    if (this.shouldSwitch(entry, h, g, now)) {
      this.crown(entry, g);
      return { primary: g, fallback: h, isProbe: false, reason: 'hysteresis_switch' };
    }
    if (
      allowProbe &&
      entry.turnsSinceLastProbe >= REPROBE_TURNS &&
      entry.lastProbeAtMs !== null &&
      now - entry.lastProbeAtMs >= REPROBE_INTERVAL_MS
    ) {
      return this.probe(key, entry, g, h, now, 'periodic_reprobe');
    }
    return { primary: h, fallback: g, isProbe: false, reason: 'incumbent' };
  }

  recordSuccess(root: string, model: string, protocol: WireProtocol, ttftMs: number | null, buffered = false): void {
    const key = WireRouter.key(root, model);
    if (key.length > MAX_ROUTE_KEY_LENGTH) return;
    const entry = this.entryFor(key);
    const stats = entry[protocol];
    const firstSample = stats.samples.length === 0;
    const ttft = isFiniteNumber(ttftMs) && ttftMs >= 0 ? ttftMs : null;
    this.append(stats, { atMs: this.now(), ok: true, ttftMs: ttft, ...(buffered ? { buffered: true as const } : {}) });
    stats.consecutiveFailures = 0;
    stats.unsupportedStrikes = 0;
    stats.unsupportedUntilMs = 0;
    stats.degradedUntilMs = 0;
    const now = this.now();
    if (this.probes.get(key) === protocol) {
      this.probes.delete(key);
      if (entry.lastProbeAtMs === null) entry.lastProbeAtMs = now;
    } else if (firstSample && entry[other(protocol)].samples.length > 0) {
      entry.lastProbeAtMs = now;
      entry.turnsSinceLastProbe = 0;
    } else {
      if (entry.lastProbeAtMs === null) entry.lastProbeAtMs = now;
      entry.turnsSinceLastProbe += 1;
    }
    if (!entry.incumbent) entry.incumbent = protocol;
    else {
      const challenger = other(entry.incumbent);
      if (entry[challenger].samples.length > 0 && this.shouldSwitch(entry, entry.incumbent, challenger, now))
        entry.incumbent = challenger;
    }
    this.persist();
  }

  recordFailure(root: string, model: string, protocol: WireProtocol, kind: FailureKind): void {
    const key = WireRouter.key(root, model);
    if (key.length > MAX_ROUTE_KEY_LENGTH) return;
    const entry = this.entryFor(key);
    const stats = entry[protocol];
    const now = this.now();
    stats.consecutiveFailures += 1;
    if (kind === 'unsupported') {
      stats.unsupportedStrikes += 1;
      stats.unsupportedUntilMs =
        now + UNSUPPORTED_COOLDOWNS_MS[Math.min(stats.unsupportedStrikes, UNSUPPORTED_COOLDOWNS_MS.length) - 1]!;
    } else {
      this.append(stats, { atMs: now, ok: false, ttftMs: null, failureKind: kind });
    }
    if (stats.consecutiveFailures >= DEGRADED_FROM_FAILURES) {
      stats.degradedUntilMs = now + Math.min(DEGRADED_MAX_MS, (stats.consecutiveFailures - 2) * DEGRADED_STEP_MS);
    }
    if (this.probes.get(key) === protocol) {
      this.probes.delete(key);
      if (entry.lastProbeAtMs === null) entry.lastProbeAtMs = now;
    } else {
      if (entry.lastProbeAtMs === null) entry.lastProbeAtMs = now;
      entry.turnsSinceLastProbe += 1;
    }
    this.persist();
  }

  snapshot(root: string, model: string): WireSnapshot {
    const key = WireRouter.key(root, model);
    const entry = this.entries.get(key);
    const now = this.now();
    const of = (stats: ProtocolStats | undefined): ProtocolSnapshot => {
      if (!stats) return { samples: 0, effTtftMs: null, costMs: null, consecutiveFailures: 0, unsupportedUntilMs: 0 };
      const { effTtftMs, costMs } = costOf(stats, now);
      return {
        samples: stats.samples.length,
        effTtftMs,
        costMs,
        consecutiveFailures: stats.consecutiveFailures,
        unsupportedUntilMs: stats.unsupportedUntilMs,
      };
    };
    return {
      key,
      incumbent: entry?.incumbent ?? null,
      chat: of(entry?.chat_completions),
      responses: of(entry?.responses),
    };
  }

  private inCooldown(stats: ProtocolStats, now: number): boolean {
    return stats.unsupportedUntilMs > now || stats.degradedUntilMs > now;
  }

  private earliest(entry: RouteEntry, a: WireProtocol, b: WireProtocol, now: number): WireProtocol {
    const aUnsupported = entry[a].unsupportedUntilMs > now;
    const bUnsupported = entry[b].unsupportedUntilMs > now;
    if (aUnsupported !== bUnsupported) return aUnsupported ? b : a;
    const end = (p: WireProtocol) => Math.max(entry[p].unsupportedUntilMs, entry[p].degradedUntilMs);
    return end(b) < end(a) ? b : a;
  }

  private shouldSwitch(entry: RouteEntry, incumbent: WireProtocol, challenger: WireProtocol, now: number): boolean {
    const is = entry[incumbent];
    const cs = entry[challenger];
    if (this.inCooldown(cs, now)) return false;
    if (this.inCooldown(is, now)) return true;
    if (is.consecutiveFailures >= FAILING_STREAK && cs.consecutiveFailures < FAILING_STREAK) return true;
    const ci = costOf(is, now).costMs;
    const cc = costOf(cs, now).costMs;
    if (ci === null || cc === null) return false;
    return cc < SWITCH_RATIO * ci && ci - cc >= SWITCH_MARGIN_MS;
  }

  private probe(
    key: string,
    entry: RouteEntry,
    g: WireProtocol,
    h: WireProtocol,
    now: number,
    reason: string,
  ): WireSelection {
    entry.lastProbeAtMs = now;
    entry.turnsSinceLastProbe = 0;
    this.probes.set(key, g);
    this.persist();
    return { primary: g, fallback: h, isProbe: true, reason };
  }

  private crown(entry: RouteEntry, protocol: WireProtocol): void {
    entry.incumbent = protocol;
    this.persist();
  }

  private append(stats: ProtocolStats, sample: WireSample): void {
    stats.samples.push(sample);
    while (stats.samples.length > SAMPLE_WINDOW) stats.samples.shift();
  }

  private touch(key: string, entry: RouteEntry): void {
    this.entries.delete(key);
    this.entries.set(key, entry);
  }

  private entryFor(key: string): RouteEntry {
    const entry = this.entries.get(key) ?? emptyEntry();
    this.touch(key, entry);
    while (this.entries.size > this.maxKeys) {
      const oldest = this.entries.keys().next().value as string;
      this.entries.delete(oldest);
      this.probes.delete(oldest);
    }
    return entry;
  }

  private load(): void {
    if (!this.storage) return;
    let parsed: unknown;
    try {
      const text = this.storage.getItem(this.storageKey);
      if (text === null) return;
      parsed = JSON.parse(text);
    } catch {
      return;
    }
    if (!isObject(parsed) || parsed.version !== WIRE_ROUTER_VERSION || !Array.isArray(parsed.entries)) return;
    const kept: Array<[string, RouteEntry]> = [];
    for (const pair of parsed.entries) {
      if (
        !Array.isArray(pair) ||
        pair.length !== 2 ||
        typeof pair[0] !== 'string' ||
        pair[0].length > MAX_ROUTE_KEY_LENGTH
      )
        continue;
      const entry = readEntry(pair[1]);
      if (entry) kept.push([pair[0], entry]);
    }
    for (const [key, entry] of kept.slice(-this.maxKeys)) {
      this.entries.delete(key);
      this.entries.set(key, entry);
    }
  }

  private persist(): void {
    if (!this.storage) return;
    try {
      this.storage.setItem(
        this.storageKey,
        JSON.stringify({ version: WIRE_ROUTER_VERSION, entries: [...this.entries.entries()] }),
      );
    } catch {
      /* write failures leave the router working in memory */
    }
  }
}

let shared: WireRouter | null = null;

/** The page-wide router every client shares unless given its own. */
export function sharedWireRouter(): WireRouter {
  if (!shared) shared = new WireRouter({ storage: pageRouterStorage() });
  return shared;
}

export { PROTOCOLS as WIRE_PROTOCOLS };
