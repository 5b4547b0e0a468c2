// The record of the local run that is writing an answer right now, kept in local storage so that a reload does
// not lose the answer: bounded to 20000 characters of text and 65536 bytes of JSON, and offered for resumption
// after a reload only while it is fresh and belongs to the session that comes back.
import { readStorage, removeStorage, writeStorage } from '../../shell/services/storage';
import { finiteOr, isFilledText, isFiniteNumber, textOf } from '../../values';

export const INFLIGHT_RUN_KEY = 'quor.run.inflight';
export const MAX_INFLIGHT_RECORD_BYTES = 65536;
export const MAX_STREAMED_TEXT_CHARS = 20000;
export const MAX_INFLIGHT_FIELD_CHARS = 512;
export const INFLIGHT_STALE_MS = 600000;
/** A change that only moves the answer text is written at most this often. */
export const INFLIGHT_TEXT_WRITE_MS = 1200;

export type InflightStepStatus = 'running' | 'ok' | 'error';

export interface InflightStep {
  name: string;
  status: InflightStepStatus;
  startedAt: number;
}

export interface InflightRunRecord {
  runId: string;
  sessionId: string;
  startedAt: number;
  updatedAt: number;
  turnIndex: number;
  model: string;
  lastStep?: InflightStep;
  /** The tail of the answer shown so far. */
  streamedText: string;
  /** `streamedText` is not the whole answer. */
  truncated: boolean;
}

export type RecoveryDecision =
  | { kind: 'none'; record: null }
  | { kind: 'discard'; reason: 'stale' | 'different-session' | 'already-stopped'; record: InflightRunRecord }
  | { kind: 'resume'; reason: 'interrupted-by-reload'; record: InflightRunRecord };

function isHigh(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLow(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

/** The first `max` code units, one fewer when the cut would split a surrogate pair. */
function head(text: string, max: number): string {
  if (text.length <= max) return text;
  return text.slice(0, isHigh(text.charCodeAt(max - 1)) && isLow(text.charCodeAt(max)) ? max - 1 : max);
}

/** The last `max` characters, counted as code points so that a surrogate pair stays whole. */
function tailChars(text: string, max: number): string {
  if (text.length <= max) return text;
  const starts = codePointStarts(text);
  return starts.length <= max ? text : text.slice(starts[starts.length - max]);
}

function textField(value: unknown): string {
  return head(textOf(value), MAX_INFLIGHT_FIELD_CHARS);
}

function numberField(value: unknown): number {
  return finiteOr(value, 0);
}

function stepOf(value: unknown): InflightStep | undefined {
  if (value === null || typeof value !== 'object') return undefined;
  const step = value as Record<string, unknown>;
  if (!isFilledText(step.name)) return undefined;
  if (step.status !== 'running' && step.status !== 'ok' && step.status !== 'error') return undefined;
  if (!isFiniteNumber(step.startedAt)) return undefined;
  return { name: head(step.name, MAX_INFLIGHT_FIELD_CHARS), status: step.status, startedAt: step.startedAt };
}

function normalized(record: InflightRunRecord): InflightRunRecord {
  const text = textOf(record.streamedText);
  const kept = tailChars(text, MAX_STREAMED_TEXT_CHARS);
  const out: InflightRunRecord = {
    runId: textField(record.runId),
    sessionId: textField(record.sessionId),
    startedAt: numberField(record.startedAt),
    updatedAt: numberField(record.updatedAt),
    turnIndex: Math.max(0, Math.trunc(numberField(record.turnIndex))),
    model: textField(record.model),
    streamedText: kept,
    truncated: record.truncated === true || kept.length < text.length,
  };
  const step = stepOf(record.lastStep);
  if (step) out.lastStep = step;
  return out;
}

const encoder = new TextEncoder();

function byteSize(json: string): number {
  return encoder.encode(json).length;
}

/** Bytes one code point takes inside a JSON string. */
function jsonCharBytes(text: string, index: number, width: number): number {
  const code = text.charCodeAt(index);
  if (width === 2) return 4;
  if (isHigh(code) || isLow(code)) return 6;
  if (
    code === 0x22 ||
    code === 0x5c ||
    code === 0x08 ||
    code === 0x09 ||
    code === 0x0a ||
    code === 0x0c ||
    code === 0x0d
  )
    return 2;
  if (code < 0x20) return 6;
  return code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
}

/** Code-unit offsets where code points start, so cuts never split a pair. */
function codePointStarts(text: string): number[] {
  const starts: number[] = [];
  for (let i = 0; i < text.length; i += 1) {
    starts.push(i);
    if (isHigh(text.charCodeAt(i)) && isLow(text.charCodeAt(i + 1))) i += 1;
  }
  return starts;
}

/** The JSON text to store, or null when even the record without any answer text is too large. */
export function serializeInflightRun(record: InflightRunRecord): string | null {
  const base = normalized(record);
  const whole = JSON.stringify(base);
  if (whole.length * 3 <= MAX_INFLIGHT_RECORD_BYTES || byteSize(whole) <= MAX_INFLIGHT_RECORD_BYTES) return whole;

  const empty = { ...base, streamedText: '', truncated: true };
  const emptySize = byteSize(JSON.stringify(empty));
  if (emptySize > MAX_INFLIGHT_RECORD_BYTES) return null;
  const text = base.streamedText;
  const starts = codePointStarts(text);
  // Estimate from the end by each character's size inside a JSON string, then correct by measuring.
  const budget = MAX_INFLIGHT_RECORD_BYTES - emptySize;
  let used = 0;
  let kept = 0;
  for (let k = starts.length - 1; k >= 0; k -= 1) {
    const start = starts[k]!;
    const width = (k + 1 < starts.length ? starts[k + 1]! : text.length) - start;
    const size = jsonCharBytes(text, start, width);
    if (used + size > budget) break;
    used += size;
    kept += 1;
  }
  const withTail = (count: number) =>
    JSON.stringify({ ...empty, streamedText: count === 0 ? '' : text.slice(starts[starts.length - count]) });
  while (kept > 0 && byteSize(withTail(kept)) > MAX_INFLIGHT_RECORD_BYTES) kept -= 1;
  while (kept < starts.length && byteSize(withTail(kept + 1)) <= MAX_INFLIGHT_RECORD_BYTES) kept += 1;
  return withTail(kept);
}

/** true when stored; false without a run id, without storage, when it cannot fit, or on a storage error. */
export function writeInflightRun(record: InflightRunRecord): boolean {
  if (typeof record?.runId !== 'string' || record.runId === '') return false;
  const json = serializeInflightRun(record);
  return json !== null && writeStorage(INFLIGHT_RUN_KEY, json);
}

/** The stored record, or null when there is none or it is damaged. */
export function readInflightRun(): InflightRunRecord | null {
  const text = readStorage(INFLIGHT_RUN_KEY);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const r = value as Record<string, unknown>;
  if (!isFilledText(r.runId) || typeof r.sessionId !== 'string') return null;
  if (!isFiniteNumber(r.startedAt) || !isFiniteNumber(r.updatedAt) || !isFiniteNumber(r.turnIndex)) return null;
  if (typeof r.model !== 'string' || typeof r.streamedText !== 'string') return null;
  const record: InflightRunRecord = {
    runId: r.runId,
    sessionId: r.sessionId,
    startedAt: r.startedAt,
    updatedAt: r.updatedAt,
    turnIndex: r.turnIndex,
    model: r.model,
    streamedText: r.streamedText,
    truncated: r.truncated === true,
  };
  const step = stepOf(r.lastStep);
  if (step) record.lastStep = step;
  return record;
}

export function clearInflightRun(): void {
  removeStorage(INFLIGHT_RUN_KEY);
}

export function decideRecovery(
  record: InflightRunRecord | null,
  currentSessionId: string | null,
  now: number,
  staleMs: number = INFLIGHT_STALE_MS,
): RecoveryDecision {
  if (!record) return { kind: 'none', record: null };
  const { startedAt, updatedAt } = record;
  if (
    !Number.isFinite(startedAt) ||
    !Number.isFinite(updatedAt) ||
    updatedAt > now ||
    startedAt > updatedAt ||
    now - updatedAt > staleMs
  ) {
    return { kind: 'discard', reason: 'stale', record };
  }
  if (record.sessionId !== currentSessionId) return { kind: 'discard', reason: 'different-session', record };
  if (record.lastStep && record.lastStep.status !== 'running')
    return { kind: 'discard', reason: 'already-stopped', record };
  return { kind: 'resume', reason: 'interrupted-by-reload', record };
}

const RESUME_NOTICE =
  'Запуск был прерван перезагрузкой страницы; сохранённая часть ответа осталась в переписке. «Продолжить» — восстановить сохранённую часть и продолжить с неё, «Отбросить» — удалить сохранённую часть и не продолжать.';

/** The recovery bar's text for a "resume" decision; empty for any other. */
export function recoveryNotice(decision: RecoveryDecision): string {
  return decision.kind === 'resume' ? RESUME_NOTICE : '';
}

/** Logged on unload: a local run has nothing in the daemon to cancel. */
export function orphanRunWarning(runId: string): string {
  return `прерванный запуск (локальный запуск ${runId}): серверного запуска для отмены нет, запрос отмены не отправлен; команда демона по снимку не отменяется — снимок не хранит id вызова.`;
}

interface UnloadRegistration {
  flush: () => void;
  cancelOrphan: (runId: string) => void;
  unsubscribe: () => void;
}

const registrations = new WeakMap<Window, UnloadRegistration>();

/**
 * On "pagehide" and "beforeunload": `flush`, then `cancelOrphan` with the stored run's id. One registration
 * per window; registering again replaces the functions and answers the same unsubscribe function.
 */
export function onPageUnload(
  flush: () => void,
  cancelOrphan: (runId: string) => void,
  target: Window = window,
): () => void {
  const existing = registrations.get(target);
  if (existing) {
    existing.flush = flush;
    existing.cancelOrphan = cancelOrphan;
    return existing.unsubscribe;
  }
  const handler = () => {
    const current = registrations.get(target);
    if (!current) return;
    try {
      current.flush();
    } catch {
      /* the page is going away: nothing to report to */
    }
    const record = readInflightRun();
    if (!record) return;
    try {
      current.cancelOrphan(record.runId);
    } catch {
      /* as above */
    }
  };
  const registration: UnloadRegistration = {
    flush,
    cancelOrphan,
    unsubscribe: () => {
      target.removeEventListener('pagehide', handler);
      target.removeEventListener('beforeunload', handler);
      if (registrations.get(target) === registration) registrations.delete(target);
    },
  };
  registrations.set(target, registration);
  target.addEventListener('pagehide', handler);
  target.addEventListener('beforeunload', handler);
  return registration.unsubscribe;
}

export interface InflightRecorderOptions {
  now?: () => number;
  write?: (record: InflightRunRecord) => boolean;
  clear?: () => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export type InflightChange = Partial<Omit<InflightRunRecord, 'runId' | 'startedAt' | 'updatedAt' | 'truncated'>>;

/** The controller's side of the record: started with the run, merged on every change, cleared at its end. */
export interface InflightRecorder {
  start(record: Pick<InflightRunRecord, 'runId' | 'sessionId' | 'model'> & { streamedText?: string }): void;
  /** Writes a step's change in the next task; a change of the text only at most every 1200 ms. */
  update(change: InflightChange): void;
  /** Writes the pending state now (hiding the page, unloading). */
  flush(): void;
  clear(): void;
  current(): InflightRunRecord | null;
}

export function createInflightRecorder(options: InflightRecorderOptions = {}): InflightRecorder {
  const now = options.now ?? Date.now;
  const write = options.write ?? writeInflightRun;
  const clear = options.clear ?? clearInflightRun;
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  let record: InflightRunRecord | null = null;
  let lastWrite = -Infinity;
  let timer: unknown = null;
  let due = Infinity;

  const cancelTimer = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    due = Infinity;
  };
  const writeIn = (wait: number) => {
    if (timer !== null && due <= now() + wait) return;
    cancelTimer();
    due = now() + wait;
    timer = setTimer(writeNow, wait);
  };
  const writeNow = () => {
    cancelTimer();
    if (!record) return;
    record = { ...record, updatedAt: now() };
    lastWrite = now();
    write(record);
  };

  return {
    start(run) {
      cancelTimer();
      const at = now();
      record = {
        runId: run.runId,
        sessionId: run.sessionId,
        startedAt: at,
        updatedAt: at,
        turnIndex: 0,
        model: run.model,
        lastStep: { name: 'model', status: 'running', startedAt: at },
        streamedText: run.streamedText ?? '',
        truncated: false,
      };
      writeNow();
    },
    update(change) {
      if (!record) return;
      record = { ...record, ...change };
      const textOnly = Object.keys(change).every((key) => key === 'streamedText');
      // A step's change is written in the next task: the storage write stays off the way from the model's
      // answer to the tool call and the next request.
      if (!textOnly) return writeIn(0);
      const wait = lastWrite + INFLIGHT_TEXT_WRITE_MS - now();
      if (wait <= 0) return writeNow();
      writeIn(wait);
    },
    flush: writeNow,
    clear() {
      cancelTimer();
      record = null;
      clear();
    },
    current: () => record,
  };
}
