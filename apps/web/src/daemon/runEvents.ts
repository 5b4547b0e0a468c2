// The event stream of a server run: framing, one subscription that keeps its cursor across dropped
// connections, the scheduler that keeps at most two run streams open, and the registry of watched runs.
import { finiteOr, isFilledText, isFiniteNumber, isObject, jsonObjectOf, textOr } from '../values';
import type { ReleaseSlot } from '../shell/services/limiter';
import { readJsonBody, runsErrorOf, ServerRunsError } from './runErrors';
import type { ToolsFetchOptions } from './transport';

export interface RunEvent {
  sequence: number;
  kind: string;
  at: number;
  [member: string]: unknown;
}

export interface EventFrame {
  id?: string;
  event?: string;
  data?: string;
}

export const BACKOFF_BASE_MS = 250;
export const BACKOFF_CAP_MS = 8000;
export const BACKOFF_JITTER = 0.2;
export const RECONNECT_WINDOW_MS = 90_000;
export const SLOW_RECONNECT_MS = 30_000;
export const HEALTH_PROBE_INTERVAL_MS = 250;
export const SILENCE_TIMEOUT_MS = 30_000;
export const STALE_CHECK_MS = 2000;
/** A connection that held this long counts as healthy even without events. */
export const HEALTHY_CONNECTION_MS = 30_000;
export const MAX_NOT_FOUND_RETRIES = 3;
export const MAX_LIVE_RUN_STREAMS = 2;
export const STREAM_HANDOVER_MS = 50;

// ---- framing ---------------------------------------------------------------------------------------------

/** Complete frames of the text and the unfinished rest; a trailing CR waits for its LF in the next chunk. */
export function parseEventFrames(input: string): { frames: EventFrame[]; rest: string } {
  let text = input;
  if (text.includes('\r')) {
    const held = text.endsWith('\r');
    const body = held ? text.slice(0, -1) : text;
    text = body.replace(/\r\n?/g, '\n') + (held ? '\r' : '');
  }
  const parts = text.split('\n\n');
  const rest = parts.pop() ?? '';
  const frames: EventFrame[] = [];
  for (const part of parts) {
    const frame: EventFrame = {};
    const data: string[] = [];
    for (const line of part.split('\n')) {
      if (line === '' || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'data') data.push(value);
      else if (field === 'id') frame.id = value;
      else if (field === 'event') frame.event = value;
    }
    if (data.length > 0) frame.data = data.join('\n');
    if (frame.id !== undefined || frame.event !== undefined || frame.data !== undefined) frames.push(frame);
  }
  return { frames, rest };
}

export function normalizeRunEvent(frame: EventFrame): RunEvent | null {
  const data = (frame.data ?? '').trim();
  if (data === '' || data === '[DONE]') return null;
  const parsed = jsonObjectOf(data);
  if (parsed === null) return null;
  const sequence = parsed['sequence'];
  if (!isFiniteNumber(sequence)) return null;
  const kind = typeof parsed['kind'] === 'string' ? parsed['kind'] : textOr(parsed['event'], null);
  if (kind === null) return null;
  let at: number | null = finiteOr(parsed['at'], null);
  if (at === null && typeof parsed['ts'] === 'string') {
    const time = Date.parse(parsed['ts']);
    if (Number.isFinite(time)) at = time;
  }
  if (at === null) return null;
  return { ...parsed, sequence, kind, at };
}

export function isTerminalRunEvent(event: { kind?: unknown; fatal?: unknown } | null | undefined): boolean {
  if (!event) return false;
  return event.kind === 'done' || event.kind === 'cancelled' || (event.kind === 'error' && event.fatal === true);
}

// ---- errors ----------------------------------------------------------------------------------------------

const wholeSeconds = (ms: number) => Math.round(ms / 1000);
export const streamSilentWaitingText = (ms: number) =>
  `Демон не ответил на поток событий запуска за ${wholeSeconds(ms)} с`;
export const streamSilentReadingText = (ms: number) =>
  `Поток событий запуска молчит ${wholeSeconds(ms)} с (ни событий, ни keepalive)`;
export const STREAM_STALE_TEXT = 'Поток событий запуска больше не получает событий демона';
export const STREAM_EARLY_END_TEXT = 'Поток событий запуска оборвался раньше, чем запуск завершился';
export const EMPTY_STREAM_TEXT = 'Демон вернул пустой поток событий запуска';

/** Errors worth cutting a wait short for: transport failures and a daemon that is restarting. */
export function isRetryableStreamError(error: unknown): boolean {
  if (!(error instanceof ServerRunsError)) return true;
  const status = error.status;
  return status === 0 || status === 502 || status === 503 || status === 504 || error.code === `HTTP_${status}`;
}

// ---- subscription ----------------------------------------------------------------------------------------

export type StreamSlot = (url: string, signal: AbortSignal, priority: boolean) => Promise<ReleaseSlot>;

export interface StreamClientOptions {
  sleep?: (ms: number) => Promise<void>;
  random?: () => number;
  now?: () => number;
  maxReconnectAttempts?: number;
  reconnectWindowMs?: number;
  slowReconnectMs?: number;
  silenceTimeoutMs?: number;
  healthProbeIntervalMs?: number;
  staleCheckMs?: number;
  streamSlot?: StreamSlot | null;
  healthProbe?: (() => Promise<boolean>) | null;
  /** True when the run has moved on while the stream stayed quiet. */
  staleProbe?: ((runId: string, cursor: number, signal: AbortSignal) => Promise<boolean>) | null;
}

export interface DropInfo {
  attempt: number;
  delayMs: number;
  error: unknown;
  fatal: boolean;
  slow?: boolean;
}

export interface RunEventHandlers {
  onEvent?: (event: RunEvent) => void;
  onEnd?: (end: { reason: 'terminal' | 'fatal' | 'exhausted' }) => void;
  onDrop?: (drop: DropInfo) => void;
  onReconnect?: (info: { after: number }) => void;
}

export interface SubscribeOptions {
  priority?: boolean;
  persistent?: boolean;
}

export interface RunSubscription {
  readonly lastSequence: number;
  readonly closed: boolean;
  readonly ended: Promise<void>;
  close(): void;
}

export interface StreamDeps {
  request: (path: string, init: ToolsFetchOptions) => Promise<Response>;
  eventsUrl: (runId: string, cursor: number) => string;
  defaultSlot: StreamSlot | null;
  options: StreamClientOptions;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function jittered(ms: number, random: () => number): number {
  return Math.max(0, Math.round(ms * (1 + (random() * 2 - 1) * BACKOFF_JITTER)));
}

export function backoffDelayMs(attempt: number): number {
  return Math.min(BACKOFF_CAP_MS, BACKOFF_BASE_MS * 2 ** (attempt - 1));
}

type Outcome =
  { kind: 'terminal' } | { kind: 'closed' } | { kind: 'fatal'; error: unknown } | { kind: 'drop'; error: unknown };

export function subscribeRunEvents(
  deps: StreamDeps,
  runId: string,
  after: number,
  handlers: RunEventHandlers,
  subOptions: SubscribeOptions = {},
): RunSubscription {
  const o = deps.options;
  const sleep = o.sleep ?? realSleep;
  const random = o.random ?? Math.random;
  const now = o.now ?? Date.now;
  const maxAttempts = o.maxReconnectAttempts ?? Number.POSITIVE_INFINITY;
  const windowMs = o.reconnectWindowMs ?? RECONNECT_WINDOW_MS;
  const slowMs = o.slowReconnectMs ?? SLOW_RECONNECT_MS;
  const silenceMs = o.silenceTimeoutMs ?? SILENCE_TIMEOUT_MS;
  const probeEvery = Math.max(10, o.healthProbeIntervalMs ?? HEALTH_PROBE_INTERVAL_MS);
  const staleMs = Math.max(10, o.staleCheckMs ?? STALE_CHECK_MS);
  const slot = o.streamSlot === undefined ? deps.defaultSlot : o.streamSlot;
  const runPath = `/runs/${encodeURIComponent(runId)}`;

  const healthProbe =
    o.healthProbe === undefined
      ? async () => {
          try {
            const response = await deps.request('/health', { method: 'GET' });
            return response.ok || response.status === 404;
          } catch {
            return false;
          }
        }
      : o.healthProbe;
  const staleProbe =
    o.staleProbe === undefined
      ? async (_id: string, cursorNow: number, signal: AbortSignal) => {
          let response: Response;
          try {
            response = await deps.request(runPath, {
              method: 'GET',
              headers: { Accept: 'application/json' },
              signal,
              daemonToken: true,
            });
          } catch {
            return !signal.aborted;
          }
          const body = await readJsonBody(response);
          if (!response.ok) return !(isObject(body) && typeof body['code'] === 'string');
          return isObject(body) && typeof body['sequence'] === 'number' && body['sequence'] > cursorNow;
        }
      : o.staleProbe;

  let cursor = isFiniteNumber(after) && after > 0 ? Math.floor(after) : 0;
  let closed = false;
  let connectedOnce = false;
  let attempt = 0;
  let droppedSinceConnect = false;
  let spent = 0;
  let notFoundRetries = 0;
  const closers = new Set<() => void>();
  let settle: () => void = () => {};
  const ended = new Promise<void>((resolve) => (settle = resolve));

  const safe = (fn: () => void) => {
    try {
      fn();
    } catch {
      /* a handler's failure must not stop the stream */
    }
  };
  const end = (reason: 'terminal' | 'fatal' | 'exhausted') => safe(() => handlers.onEnd?.({ reason }));

  async function connect(admitted: boolean): Promise<Outcome> {
    const controller = new AbortController();
    let reader: ReadableStreamDefaultReader<Uint8Array> | null = null;
    const stop = () => {
      controller.abort();
      void reader?.cancel().catch(() => undefined);
    };
    closers.add(stop);
    try {
      let silentWaiting = false;
      const waitTimer =
        silenceMs > 0 ? setTimeout(() => ((silentWaiting = true), controller.abort()), silenceMs) : null;
      let response: Response;
      try {
        response = await deps.request(`${runPath}/events?after=${cursor}`, {
          method: 'GET',
          headers: { Accept: 'text/event-stream' },
          signal: controller.signal,
          daemonToken: true,
          ...(admitted ? { admitted: true } : {}),
        });
      } catch (error) {
        if (closed) return { kind: 'closed' };
        return {
          kind: 'drop',
          error: silentWaiting ? new ServerRunsError(0, 'STREAM_SILENT', streamSilentWaitingText(silenceMs)) : error,
        };
      } finally {
        if (waitTimer !== null) clearTimeout(waitTimer);
      }
      if (closed) {
        void response.body?.cancel().catch(() => undefined);
        return { kind: 'closed' };
      }
      if (response.status === 404) {
        const error = runsErrorOf(404, await readJsonBody(response));
        if (connectedOnce && error.code !== 'RUNS_DISABLED' && notFoundRetries < MAX_NOT_FOUND_RETRIES) {
          notFoundRetries += 1;
          return { kind: 'drop', error };
        }
        return { kind: 'fatal', error };
      }
      notFoundRetries = 0;
      if (!response.ok) return { kind: 'drop', error: runsErrorOf(response.status, await readJsonBody(response)) };
      if (!response.body)
        return { kind: 'drop', error: new ServerRunsError(response.status, 'EMPTY_STREAM', EMPTY_STREAM_TEXT) };
      if (connectedOnce || droppedSinceConnect) safe(() => handlers.onReconnect?.({ after: cursor }));
      droppedSinceConnect = false;
      connectedOnce = true;
      const openedAt = now();
      reader = response.body.getReader();
      const read = await readBody(reader, controller.signal);
      if (read.kind === 'terminal') return read;
      if (closed) return { kind: 'closed' };
      if (read.events > 0 || now() - openedAt >= HEALTHY_CONNECTION_MS) {
        attempt = 0;
        spent = 0;
      }
      return { kind: 'drop', error: read.error };
    } finally {
      closers.delete(stop);
    }
  }

  async function readBody(
    reader: ReadableStreamDefaultReader<Uint8Array>,
    signal: AbortSignal,
  ): Promise<{ kind: 'terminal' } | { kind: 'ended'; events: number; error: unknown }> {
    const decoder = new TextDecoder();
    let rest = '';
    let events = 0;
    let silent = false;
    let stale = false;
    let lastData = now();
    let probing = false;
    let watchdog: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      if (watchdog !== null) clearTimeout(watchdog);
      if (silenceMs > 0)
        watchdog = setTimeout(() => ((silent = true), void reader.cancel().catch(() => undefined)), silenceMs);
    };
    const staleTimer =
      staleProbe !== null
        ? setInterval(
            () => {
              if (probing || closed || now() - lastData < staleMs) return;
              probing = true;
              const probeAbort = new AbortController();
              const stopProbe = () => probeAbort.abort();
              closers.add(stopProbe);
              void staleProbe(runId, cursor, probeAbort.signal)
                .catch(() => false)
                .then((isStale) => {
                  closers.delete(stopProbe);
                  probing = false;
                  if (isStale && !closed && !signal.aborted && now() - lastData >= staleMs) {
                    stale = true;
                    void reader.cancel().catch(() => undefined);
                  }
                });
            },
            Math.max(10, staleMs / 2),
          )
        : null;
    arm();
    let error: unknown = null;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        lastData = now();
        arm();
        rest += decoder.decode(value, { stream: true });
        const parsed = parseEventFrames(rest);
        rest = parsed.rest;
        for (const frame of parsed.frames) {
          if (closed) return { kind: 'ended', events, error: null };
          const event = normalizeRunEvent(frame);
          if (!event) continue;
          events += 1;
          if (event.kind !== 'truncated') {
            const sequence = Math.floor(event.sequence);
            if (sequence > cursor) cursor = sequence;
          }
          safe(() => handlers.onEvent?.(event));
          if (isTerminalRunEvent(event)) {
            void reader.cancel().catch(() => undefined);
            return { kind: 'terminal' };
          }
        }
      }
    } catch (thrown) {
      error = thrown;
    } finally {
      if (watchdog !== null) clearTimeout(watchdog);
      if (staleTimer !== null) clearInterval(staleTimer);
    }
    if (silent) error = new ServerRunsError(0, 'STREAM_SILENT', streamSilentReadingText(silenceMs));
    else if (stale) error = new ServerRunsError(0, 'STREAM_ENDED', STREAM_STALE_TEXT);
    else if (error === null) error = new ServerRunsError(0, 'STREAM_ENDED', STREAM_EARLY_END_TEXT);
    return { kind: 'ended', events, error };
  }

  async function pause(delayMs: number, error: unknown): Promise<void> {
    if (closed) return;
    let done = false;
    let wake: () => void = () => {};
    const woken = new Promise<void>((resolve) => (wake = resolve));
    closers.add(wake);
    const racers: Promise<void>[] = [sleep(delayMs), woken];
    if (healthProbe !== null && delayMs > probeEvery && isRetryableStreamError(error)) {
      racers.push(
        new Promise<void>((resolve) => {
          void (async () => {
            while (!done) {
              await sleep(probeEvery);
              if (done) return;
              if (await healthProbe().catch(() => false)) return resolve();
            }
          })();
        }),
      );
    }
    await Promise.race(racers);
    done = true;
    closers.delete(wake);
  }

  async function loop(): Promise<void> {
    while (!closed) {
      let release: ReleaseSlot | null = null;
      if (slot) {
        const waiting = new AbortController();
        const stopWaiting = () => waiting.abort();
        closers.add(stopWaiting);
        try {
          release = await slot(deps.eventsUrl(runId, cursor), waiting.signal, subOptions.priority === true);
        } catch {
          return;
        } finally {
          closers.delete(stopWaiting);
        }
        if (closed) {
          release();
          return;
        }
      }
      const outcome = await connect(release !== null);
      if (outcome.kind === 'closed' || closed) {
        release?.();
        return;
      }
      if (outcome.kind === 'terminal') {
        release?.();
        end('terminal');
        return;
      }
      attempt += 1;
      if (outcome.kind === 'fatal') {
        const info: DropInfo = { attempt, delayMs: 0, error: outcome.error, fatal: true };
        safe(() => handlers.onDrop?.(info));
        release?.();
        end('fatal');
        return;
      }
      let delayMs: number;
      let slow = false;
      if (attempt >= maxAttempts || spent >= windowMs) {
        if (subOptions.persistent !== true) {
          const info: DropInfo = { attempt, delayMs: 0, error: outcome.error, fatal: false };
          safe(() => handlers.onDrop?.(info));
          release?.();
          end('exhausted');
          return;
        }
        delayMs = jittered(slowMs, random);
        slow = true;
      } else {
        delayMs = jittered(backoffDelayMs(attempt), random);
        spent += delayMs;
      }
      droppedSinceConnect = true;
      const info: DropInfo = { attempt, delayMs, error: outcome.error, fatal: false, ...(slow ? { slow: true } : {}) };
      safe(() => handlers.onDrop?.(info));
      release?.();
      await pause(delayMs, outcome.error);
    }
  }

  void loop().finally(() => settle());

  return {
    get lastSequence() {
      return cursor;
    },
    get closed() {
      return closed;
    },
    ended,
    close() {
      if (closed) return;
      closed = true;
      for (const stop of [...closers]) stop();
    },
  };
}

// ---- live-run scheduler ----------------------------------------------------------------------------------

export interface LiveRunSource {
  open(
    cursor: number,
    handlers: { onEvent: (event: RunEvent) => void; onEnd: (end: { reason: string }) => void },
  ): { close(): void; ended?: Promise<void> };
  onEvent?: (event: RunEvent) => void;
  onComplete?: () => void;
  onGone?: () => void;
  onLive?: (live: boolean) => void;
}

interface LiveEntry {
  runId: string;
  source: LiveRunSource;
  order: number;
  cursor: number;
  at: number;
  awaitingApproval: boolean;
  finished: boolean;
  stalled: boolean;
  sub: { close(): void; ended?: Promise<void> } | null;
  token: object | null;
}

export interface LiveRunScheduler {
  readonly maxLive: number;
  add(runId: string, source: LiveRunSource, options?: { at?: number; cursor?: number }): void;
  progress(runId: string, options?: { at?: number; awaitingApproval?: boolean }): void;
  finish(runId: string, options?: { at?: number }): void;
  refresh(): void;
  remove(runId: string): void;
  isLive(runId: string): boolean;
  cursor(runId: string): number | null;
  liveRunIds(): string[];
  close(): void;
}

export interface LiveRunSchedulerOptions {
  maxLive?: number;
  isFocused?: (runId: string) => boolean;
  handoverMs?: number;
  now?: () => number;
}

export function createLiveRunScheduler(options: LiveRunSchedulerOptions = {}): LiveRunScheduler {
  const maxLive = options.maxLive ?? MAX_LIVE_RUN_STREAMS;
  const isFocused = options.isFocused ?? (() => false);
  const handoverMs = options.handoverMs ?? STREAM_HANDOVER_MS;
  const now = options.now ?? Date.now;
  const entries = new Map<string, LiveEntry>();
  let order = 0;
  let closing = 0;
  let balancing = false;
  let again = false;
  let shut = false;

  const rank = (e: LiveEntry) => (isFocused(e.runId) ? 0 : !e.finished && e.awaitingApproval ? 1 : e.finished ? 2 : 3);
  const better = (a: LiveEntry, b: LiveEntry) => rank(a) - rank(b) || b.at - a.at || a.order - b.order;

  const live = (fn: LiveRunSource['onLive'], value: boolean) => {
    try {
      fn?.(value);
    } catch {
      /* a source's report must not stop the scheduler */
    }
  };

  function closeSub(entry: LiveEntry, report: boolean): void {
    const sub = entry.sub;
    if (!sub) return;
    entry.sub = null;
    entry.token = null;
    try {
      sub.close();
    } catch {
      /* already closed */
    }
    if (report) live(entry.source.onLive?.bind(entry.source), false);
    // A stream that is still shutting down keeps its place, so a new one never opens beside it.
    if (sub.ended && !shut) {
      closing += 1;
      void sub.ended
        .catch(() => undefined)
        .then(() => new Promise((resolve) => setTimeout(resolve, handoverMs)))
        .then(() => {
          closing -= 1;
          if (!shut) balance();
        });
    }
  }

  function complete(entry: LiveEntry): void {
    closeSub(entry, true);
    entries.delete(entry.runId);
    entry.source.onComplete?.();
  }

  function open(entry: LiveEntry): void {
    const token = {};
    entry.token = token;
    try {
      entry.sub = entry.source.open(entry.cursor, {
        onEvent: (event) => {
          if (entry.token !== token) return;
          const sequence = Math.floor(event.sequence);
          // A truncation notice does not move the cursor, so it passes whatever its sequence.
          if (event.kind !== 'truncated') {
            if (!(sequence > entry.cursor)) return;
            entry.cursor = sequence;
          }
          entry.at = typeof event.at === 'number' ? event.at : now();
          entry.source.onEvent?.(event);
          if (isTerminalRunEvent(event)) complete(entry);
        },
        onEnd: ({ reason }) => {
          if (entry.token !== token || !entries.has(entry.runId)) return;
          if (reason === 'fatal') {
            closeSub(entry, true);
            entries.delete(entry.runId);
            entry.source.onGone?.();
          } else if (reason === 'terminal') complete(entry);
          else {
            entry.stalled = true;
            closeSub(entry, true);
          }
          balance();
        },
      });
      if (entry.token === token) live(entry.source.onLive?.bind(entry.source), true);
    } catch {
      entry.sub = null;
      entry.token = null;
      entry.stalled = true;
    }
  }

  function openCount(): number {
    let n = closing;
    for (const e of entries.values()) if (e.sub) n += 1;
    return n;
  }

  function balance(): void {
    if (shut) return;
    if (balancing) {
      again = true;
      return;
    }
    balancing = true;
    try {
      do {
        again = false;
        const waiting = [...entries.values()].filter((e) => !e.sub && !e.stalled).sort(better);
        for (const candidate of waiting) {
          if (openCount() < maxLive) {
            open(candidate);
            continue;
          }
          const worst = [...entries.values()]
            .filter((e) => e.sub)
            .sort(better)
            .pop();
          if (!worst || better(candidate, worst) >= 0) break;
          closeSub(worst, true);
          if (openCount() < maxLive) open(candidate);
          else break;
        }
      } while (again);
    } finally {
      balancing = false;
    }
  }

  return {
    maxLive,
    add(runId, source, opts = {}) {
      if (entries.has(runId) || shut) return;
      const c = opts.cursor;
      entries.set(runId, {
        runId,
        source,
        order: (order += 1),
        cursor: isFiniteNumber(c) && c > 0 ? Math.floor(c) : 0,
        at: opts.at ?? now(),
        awaitingApproval: false,
        finished: false,
        stalled: false,
        sub: null,
        token: null,
      });
      balance();
    },
    progress(runId, opts = {}) {
      const e = entries.get(runId);
      if (!e) return;
      if (opts.at !== undefined) e.at = opts.at;
      if (opts.awaitingApproval !== undefined) e.awaitingApproval = opts.awaitingApproval;
      e.stalled = false;
      balance();
    },
    finish(runId, opts = {}) {
      const e = entries.get(runId);
      if (!e) return;
      e.finished = true;
      e.stalled = false;
      if (opts.at !== undefined) e.at = opts.at;
      balance();
    },
    refresh: () => balance(),
    remove(runId) {
      const e = entries.get(runId);
      if (!e) return;
      closeSub(e, true);
      entries.delete(runId);
      balance();
    },
    isLive: (runId) => entries.get(runId)?.sub != null,
    cursor: (runId) => entries.get(runId)?.cursor ?? null,
    liveRunIds: () => [...entries.values()].filter((e) => e.sub).map((e) => e.runId),
    close() {
      shut = true;
      for (const e of entries.values()) {
        const sub = e.sub;
        e.sub = null;
        e.token = null;
        try {
          sub?.close();
        } catch {
          /* already closed */
        }
      }
      entries.clear();
    },
  };
}

// ---- watched runs ----------------------------------------------------------------------------------------

const watched = new Map<string, number>();
const watchListeners = new Set<() => void>();

function notifyWatchers(): void {
  for (const listener of [...watchListeners]) {
    try {
      listener();
    } catch {
      /* a listener's failure is its own */
    }
  }
}

export function watchRuns(runIds: readonly string[]): () => void {
  const ids = [...new Set(runIds.filter(isFilledText))];
  for (const id of ids) watched.set(id, (watched.get(id) ?? 0) + 1);
  notifyWatchers();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    for (const id of ids) {
      const n = (watched.get(id) ?? 0) - 1;
      if (n > 0) watched.set(id, n);
      else watched.delete(id);
    }
    notifyWatchers();
  };
}

export const isRunWatched = (runId: string): boolean => (watched.get(runId) ?? 0) > 0;

export function onWatchedRunsChange(listener: () => void): () => void {
  watchListeners.add(listener);
  return () => watchListeners.delete(listener);
}

/** Where to follow a stored run from; none when there is nothing left to read. */
export function resumeCursor(record: {
  ended?: unknown;
  cursor?: unknown;
  status?: unknown;
  sequence?: unknown;
}): number | null {
  if (record.ended === true) return null;
  const c = isFiniteNumber(record.cursor) ? Math.max(0, Math.floor(record.cursor)) : 0;
  if (record.status === 'running') return c;
  const sequence = isFiniteNumber(record.sequence) ? Math.floor(record.sequence) : null;
  return sequence !== null && c >= sequence ? null : c;
}
