// The journal mirror: a local run's events, translated into journal records, posted in order to the
// daemon's session journal. One request is in flight at a time; a batch that failed for a passing cause
// is kept and sent again with back-off, and the daemon drops what it already has by event id.
import { daemonFetch } from '../../daemon/transport';
import type { HarnessEvent, TerminalReason } from './events';
import { isRecord } from './types';
import { errorText, isFilledText, isNonBlankText } from '../../values';

export type JournalTerminal = 'completed' | 'cancelled' | 'failed' | 'turn_limit' | 'circuit_breaker';

export type JournalRecord =
  | { kind: 'turn_started' }
  | { kind: 'user_message'; content: string; surface_op: 'append' }
  | { kind: 'assistant_message'; content: string; tool_calls: []; interrupted: false }
  | { kind: 'tool_call'; call_id: string; name: string; arguments: string }
  | { kind: 'tool_result'; call_id: string; content: string; is_error: boolean }
  | { kind: 'terminal'; reason: JournalTerminal }
  | { kind: 'turn_ended'; terminal: JournalTerminal | null };

export type JournalMapping =
  { ok: true; event: JournalRecord } | { ok: false; reason: 'unsupported_event' | 'unsupported_terminal_reason' };

const TERMINALS: Record<TerminalReason, JournalTerminal | null> = {
  completed: 'completed',
  failed: 'failed',
  turn_limit: 'turn_limit',
  circuit_breaker: 'circuit_breaker',
  aborted: 'cancelled',
  context_limit: null,
};

export function journalTerminal(reason: TerminalReason): JournalTerminal | null {
  return TERMINALS[reason] ?? null;
}

export function toJournalEvents(event: HarnessEvent): JournalMapping {
  switch (event.type) {
    case 'model_turn_started':
      return { ok: true, event: { kind: 'turn_started' } };
    case 'model_turn_completed':
      return {
        ok: true,
        event: { kind: 'assistant_message', content: event.text, tool_calls: [], interrupted: false },
      };
    case 'tool_requested':
      return { ok: true, event: { kind: 'tool_call', call_id: event.callId, name: event.name, arguments: event.args } };
    case 'tool_completed':
      return {
        ok: true,
        event: { kind: 'tool_result', call_id: event.callId, content: event.content, is_error: event.isError },
      };
    case 'terminal': {
      const reason = journalTerminal(event.reason);
      return reason === null
        ? { ok: false, reason: 'unsupported_terminal_reason' }
        : { ok: true, event: { kind: 'terminal', reason } };
    }
    case 'text_delta':
    case 'reasoning_delta':
    case 'approval_requested':
    case 'approval_resolved':
    case 'run_started':
    case 'compaction':
    case 'context_measured':
      return { ok: false, reason: 'unsupported_event' };
    default:
      throw new Error(`Unhandled HarnessEvent type: ${JSON.stringify(event)}`);
  }
}

export function turnOpeningRecords(userText: string): JournalRecord[] {
  return [{ kind: 'turn_started' }, { kind: 'user_message', content: userText, surface_op: 'append' }];
}

export function turnEndedRecord(terminal: JournalTerminal | null): JournalRecord {
  return { kind: 'turn_ended', terminal };
}

// ---- Append --------------------------------------------------------------------------------------------

export interface AppendAnswer {
  session_id: string;
  appended: number;
  latest: number;
  cwd: string;
  duplicates: number;
}

export type AppendFailure =
  | { kind: 'empty_events' }
  | { kind: 'transport'; error: string }
  | { kind: 'daemon'; status: number; code: string; error?: string }
  | { kind: 'malformed_response'; status: number; body: unknown }
  | { kind: 'incompatible_runtime'; status: number; body: unknown };

export type AppendResult = { ok: true; answer: AppendAnswer } | { ok: false; failure: AppendFailure };

export type DaemonTransport = (
  path: string,
  init: { method: string; headers: Record<string, string>; body: string; signal?: AbortSignal },
) => Promise<Response>;

const defaultTransport: DaemonTransport = (path, init) => daemonFetch(path, { ...init, daemonToken: true });

const count = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
const hasError = (o: Record<string, unknown>) => 'isError' in o || 'error' in o || 'code' in o;

function validAnswer(body: unknown, sessionId: string, sent: number, cwd: string): AppendAnswer | null {
  if (
    !isRecord(body) ||
    hasError(body) ||
    body.session_id !== sessionId ||
    !count(body.appended) ||
    !count(body.latest)
  )
    return null;
  if (
    typeof body.cwd === 'string' &&
    body.cwd !== '' &&
    count(body.duplicates) &&
    body.appended + body.duplicates === sent
  ) {
    return {
      session_id: sessionId,
      appended: body.appended,
      latest: body.latest,
      cwd: body.cwd,
      duplicates: body.duplicates,
    };
  }
  if (!('cwd' in body) && !('duplicates' in body) && cwd !== '' && body.appended === sent) {
    return { session_id: sessionId, appended: body.appended, latest: body.latest, cwd, duplicates: 0 };
  }
  return null;
}

function looksLikeJournalRead(body: unknown, sessionId: string): boolean {
  return (
    isRecord(body) &&
    !hasError(body) &&
    !('appended' in body) &&
    body.session_id === sessionId &&
    count(body.latest) &&
    Array.isArray(body.events)
  );
}

function validError(body: unknown): { code: string; error?: string } | null {
  if (!isRecord(body) || body.isError !== true || !isFilledText(body.code)) return null;
  if ('error' in body && body.error !== undefined && typeof body.error !== 'string') return null;
  for (const key of ['appended', 'latest'])
    if (key in body && body[key] !== undefined && !count(body[key])) return null;
  return { code: body.code, ...(typeof body.error === 'string' ? { error: body.error } : {}) };
}

export async function appendSessionJournal(
  sessionId: string,
  records: readonly unknown[],
  cwd: string,
  signal?: AbortSignal,
  transport: DaemonTransport = defaultTransport,
): Promise<AppendResult> {
  if (records.length === 0) return { ok: false, failure: { kind: 'empty_events' } };
  let response: Response;
  try {
    response = await transport(`/sessions/${encodeURIComponent(sessionId)}/events`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cwd, events: records }),
      ...(signal ? { signal } : {}),
    });
  } catch (error) {
    return { ok: false, failure: { kind: 'transport', error: errorText(error) } };
  }
  let body: unknown = null;
  try {
    body = JSON.parse(await response.text());
  } catch {
    body = null;
  }
  const status = response.status;
  if (response.ok) {
    const answer = validAnswer(body, sessionId, records.length, cwd);
    if (answer) return { ok: true, answer };
    if (looksLikeJournalRead(body, sessionId))
      return { ok: false, failure: { kind: 'incompatible_runtime', status, body } };
    return { ok: false, failure: { kind: 'malformed_response', status, body } };
  }
  const error = validError(body);
  if (!error) return { ok: false, failure: { kind: 'malformed_response', status, body } };
  if (status === 404 && error.code === 'SESSION_NOT_FOUND')
    return { ok: false, failure: { kind: 'incompatible_runtime', status, body } };
  return { ok: false, failure: { kind: 'daemon', status, ...error } };
}

export function appendFailureNotice(failure: AppendFailure): string {
  switch (failure.kind) {
    case 'transport':
      return 'Не удалось сохранить журнал сессии: соединение с runtime недоступно.';
    case 'daemon':
      return `Не удалось сохранить журнал сессии: runtime вернул ${failure.status} (${failure.code}).`;
    case 'malformed_response':
      return `Не удалось сохранить журнал сессии: runtime вернул некорректный ответ (${failure.status}).`;
    case 'incompatible_runtime':
      return 'Не удалось сохранить журнал сессии: runtime по настроенному endpoint устарел или неверен; обновите или перезапустите runtime.';
    case 'empty_events':
      return 'Не удалось сохранить журнал сессии: пустая пачка событий.';
  }
}

/** A failure that may pass: the batch is kept and sent again. A refusal of its content would only repeat. */
function isPassing(failure: AppendFailure): boolean {
  if (failure.kind === 'transport') return true;
  return failure.kind === 'daemon' && (failure.status >= 500 || failure.status === 408 || failure.status === 429);
}

// ---- Mirror --------------------------------------------------------------------------------------------

/** A workspace on disk: an absolute POSIX or Windows path. */
export function isAbsoluteWorkspacePath(cwd: string | null | undefined): cwd is string {
  return typeof cwd === 'string' && (cwd.startsWith('/') || /^[A-Za-z]:[\\/]/.test(cwd) || cwd.startsWith('\\\\'));
}

export function isMirrorEligible(sessionId: string | null | undefined, cwd: string | null | undefined): boolean {
  return isNonBlankText(sessionId) && isAbsoluteWorkspacePath(cwd);
}

export const MIRROR_RETRY_BASE_MS = 1000;
export const MIRROR_RETRY_MAX_MS = 30_000;
export const MIRROR_MAX_RETRIES = 8;
/** The model turns of a run that end within this time go to the journal in one request; the run's end at once. */
export const MIRROR_BATCH_MS = 200;

/** A journal record with the id by which the daemon drops a resent copy. */
export type MirroredRecord = JournalRecord & { event_id: string };

export interface JournalMirrorOptions {
  sessionId: string;
  cwd: string;
  userText: string;
  notify: (notice: string) => void;
  transport?: DaemonTransport;
  retryBaseMs?: number;
  /** A prefix unique to this mirror; the record ids are "{prefix}:{n}". */
  idPrefix?: string;
}

export interface JournalMirror {
  (event: HarnessEvent): void;
  /** Resolves when nothing is in flight, queued for sending, or waiting for a retry. */
  idle(): Promise<void>;
  /** Stops waiting retries (the page leaves the session). */
  dispose(): void;
}

/** The receiver that mirrors a run into the daemon's journal, or null when the session has no workspace on disk. */
export function createJournalMirror(options: JournalMirrorOptions): JournalMirror | null {
  const { sessionId, cwd, notify } = options;
  if (!isMirrorEligible(sessionId, cwd)) return null;
  const transport = options.transport ?? defaultTransport;
  const base = options.retryBaseMs ?? MIRROR_RETRY_BASE_MS;
  const prefix = options.idPrefix ?? `${sessionId}:${crypto.randomUUID()}`;
  let counter = 0;
  const queue: MirroredRecord[] = [];
  let inFlight = false;
  let flushWanted = false;
  let retries = 0;
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let batchTimer: ReturnType<typeof setTimeout> | null = null;
  let lastNotice: string | null = null;
  let ended = false;
  let firstTurnSkipped = false;
  let disposed = false;
  let waiters: Array<() => void> = [];

  const settleIdle = () => {
    if (inFlight || retryTimer !== null || batchTimer !== null || (flushWanted && queue.length > 0)) return;
    const done = waiters;
    waiters = [];
    done.forEach((w) => w());
  };

  const push = (record: JournalRecord) => {
    counter += 1;
    queue.push({ ...record, event_id: `${prefix}:${counter}` });
  };

  const scheduleRetry = () => {
    if (disposed || retries >= MIRROR_MAX_RETRIES) return;
    const delay = Math.min(MIRROR_RETRY_MAX_MS, base * 2 ** retries);
    retries += 1;
    retryTimer = setTimeout(() => {
      retryTimer = null;
      flush();
    }, delay);
  };

  // A step's records wait a moment for the next steps': one request for several, none between two model calls.
  const flushSoon = () => {
    if (batchTimer !== null || disposed) return;
    batchTimer = setTimeout(() => {
      batchTimer = null;
      flush();
    }, MIRROR_BATCH_MS);
  };

  const flush = () => {
    if (batchTimer !== null) {
      clearTimeout(batchTimer);
      batchTimer = null;
    }
    flushWanted = true;
    if (inFlight || disposed) return settleIdle();
    if (retryTimer !== null) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
    if (queue.length === 0) {
      flushWanted = false;
      return settleIdle();
    }
    flushWanted = false;
    const batch = queue.splice(0, queue.length);
    inFlight = true;
    void appendSessionJournal(sessionId, batch, cwd, undefined, transport).then((result) => {
      inFlight = false;
      if (result.ok) {
        retries = 0;
      } else {
        const notice = appendFailureNotice(result.failure);
        if (notice !== lastNotice) {
          lastNotice = notice;
          notify(notice);
        }
        if (isPassing(result.failure)) {
          queue.unshift(...batch);
          scheduleRetry();
        }
      }
      if (flushWanted) flush();
      else settleIdle();
    });
  };

  push(turnOpeningRecords(options.userText)[0]!);
  push(turnOpeningRecords(options.userText)[1]!);
  flush();

  const mirror = ((event: HarnessEvent) => {
    if (ended) return;
    if (event.type === 'model_turn_started' && !firstTurnSkipped) {
      firstTurnSkipped = true;
      return;
    }
    const mapped = toJournalEvents(event);
    if (event.type === 'terminal') {
      if (mapped.ok) push(mapped.event);
      push(turnEndedRecord(journalTerminal(event.reason)));
      ended = true;
      flush();
      return;
    }
    if (mapped.ok) push(mapped.event);
    if (event.type === 'model_turn_completed') flushSoon();
  }) as JournalMirror;
  mirror.idle = () =>
    new Promise<void>((resolve) => {
      waiters.push(resolve);
      settleIdle();
    });
  mirror.dispose = () => {
    // What waits for its batch still goes out; only retries stop.
    if (batchTimer !== null) flush();
    disposed = true;
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = null;
    settleIdle();
  };
  return mirror;
}
