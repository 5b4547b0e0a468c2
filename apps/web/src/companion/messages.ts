// What the two companion ends say inside sealed envelopes: the desktop's status snapshot and push notice, the
// phone's commands and their receipts. Lengths are UTF-16 units, as the page counts them.

import type { CompanionCipher, CompanionEnvelope } from './crypto';
import { RECEIPT_OUTCOMES, type CompanionReceipt } from './pairingStore';

export const COMPANION_PROTOCOL = 2;
export const SNAPSHOT_LIMIT_BYTES = 15744;
export const NOTICE_LIMIT_BYTES = 3500;
const MAX_PROBES = 24;

// Cutting ------------------------------------------------------------------------------------------------

export function clamp(value: unknown, n: number): string {
  if (typeof value !== 'string') return '';
  const text = value.trim();
  return text.length > n ? text.slice(0, n) : text;
}

export function head(text: string, n: number): string {
  if (text.length <= n) return text;
  let cut = text.slice(0, Math.max(0, n));
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut;
}

export function tail(text: string, n: number): string {
  if (text.length <= n) return text;
  if (n <= 0) return '';
  let cut = text.slice(text.length - n);
  const first = cut.charCodeAt(0);
  if (first >= 0xdc00 && first <= 0xdfff) cut = cut.slice(1);
  return cut;
}

const utf8 = new TextEncoder();
export const jsonBytes = (value: unknown): number => utf8.encode(JSON.stringify(value)).length;

// Wire ids -----------------------------------------------------------------------------------------------

function fnv(text: string, basis: number): string {
  let h = basis >>> 0;
  for (let i = 0; i < text.length; i += 1) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h.toString(16).padStart(8, '0');
}

export function wireHash(text: string): string {
  return fnv(text, 2166136261) + fnv(text, 2654435769);
}

/**
 * Short stable ids for the ids that are too long to send: ids kept as they are count as taken, long ids are
 * processed in sorted order and a clash gets "-1", "-2", ….
 */
export function assignWireIds(
  ids: readonly string[],
  limit: number,
  wire: (id: string) => string,
  clashes = true,
): Map<string, string> {
  const taken = new Set(ids.filter((id) => id.length <= limit));
  const long = [...new Set(ids.filter((id) => id.length > limit))].sort();
  const map = new Map<string, string>();
  for (const id of long) {
    const base = wire(id);
    let candidate = base;
    for (let k = 1; clashes && taken.has(candidate); k += 1) candidate = `${base}-${k}`;
    taken.add(candidate);
    map.set(id, candidate);
  }
  return map;
}

export const DECISION_WIRE_ID = /^d[0-9a-f]{16}(-\d+)?$/;
export const OPTION_WIRE_ID = /^w[0-9a-f]{16}(-\d+)?$/;

// Commands -----------------------------------------------------------------------------------------------

export const REQUEST_ID = /^[A-Za-z0-9_-]{8,64}$/;

export const COMMAND_LIFETIMES_MS = {
  stop: 1_800_000,
  decide: 300_000,
  answer: 600_000,
  prompt: 86_400_000,
  cancel: 1_800_000,
  pause: 600_000,
  resume: 600_000,
  resend: 600_000,
  edit: 600_000,
} as const;

export type CompanionCommandType = keyof typeof COMMAND_LIFETIMES_MS;

export interface CompanionCommand {
  type: CompanionCommandType;
  requestId: string;
  sentAt?: number;
  expiresAt?: number;
  id?: string;
  allow?: boolean;
  text?: string;
  optionId?: string;
  targetRequestId?: string;
}

const COMMAND_KEYS: Record<CompanionCommandType, { required: string[]; optional: string[] }> = {
  stop: { required: [], optional: [] },
  pause: { required: [], optional: [] },
  resume: { required: [], optional: [] },
  decide: { required: ['id', 'allow'], optional: [] },
  prompt: { required: ['text'], optional: [] },
  answer: { required: ['id'], optional: ['optionId', 'text'] },
  cancel: { required: ['targetRequestId'], optional: [] },
  resend: { required: [], optional: ['text'] },
  edit: { required: ['text'], optional: [] },
};

export type ReadCommand = { known: true; command: CompanionCommand } | { known: false; requestId: string | null };

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const sized = (value: unknown, min: number, max: number): value is string =>
  typeof value === 'string' && value.length >= min && value.length <= max;

function promptText(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  return text.length >= 1 && text.length <= 2000 ? text : null;
}

export function readCommand(value: unknown): ReadCommand {
  const requestId =
    isPlainObject(value) && typeof value.requestId === 'string' && REQUEST_ID.test(value.requestId)
      ? value.requestId
      : null;
  const unknown: ReadCommand = { known: false, requestId };
  if (!isPlainObject(value) || requestId === null || typeof value.type !== 'string') return unknown;
  if (!Object.prototype.hasOwnProperty.call(COMMAND_KEYS, value.type)) return unknown;
  const type = value.type as CompanionCommandType;
  for (const stamp of ['sentAt', 'expiresAt'] as const) {
    if (stamp in value && !(Number.isSafeInteger(value[stamp]) && (value[stamp] as number) >= 0)) return unknown;
  }
  const keys = COMMAND_KEYS[type];
  const allowed = new Set(['type', 'requestId', 'sentAt', 'expiresAt', ...keys.required, ...keys.optional]);
  if (Object.keys(value).some((key) => !allowed.has(key)) || keys.required.some((key) => !(key in value)))
    return unknown;
  const command: CompanionCommand = { type, requestId };
  if ('sentAt' in value) command.sentAt = value.sentAt as number;
  if ('expiresAt' in value) command.expiresAt = value.expiresAt as number;
  switch (type) {
    case 'decide':
      if (!sized(value.id, 1, 256) || typeof value.allow !== 'boolean') return unknown;
      command.id = value.id;
      command.allow = value.allow;
      break;
    case 'prompt':
    case 'edit': {
      const text = promptText(value.text);
      if (text === null) return unknown;
      command.text = text;
      break;
    }
    case 'answer': {
      if (!sized(value.id, 1, 256)) return unknown;
      command.id = value.id;
      if ('optionId' in value) {
        if (!sized(value.optionId, 1, 64)) return unknown;
        command.optionId = value.optionId;
      }
      if ('text' in value) {
        const text = promptText(value.text);
        if (text === null) return unknown;
        command.text = text;
      }
      if (command.optionId === undefined && command.text === undefined) return unknown;
      break;
    }
    case 'cancel':
      if (typeof value.targetRequestId !== 'string' || !REQUEST_ID.test(value.targetRequestId)) return unknown;
      command.targetRequestId = value.targetRequestId;
      break;
    case 'resend':
      if ('text' in value) {
        const text = promptText(value.text);
        if (text === null) return unknown;
        command.text = text;
      }
      break;
    default:
      break;
  }
  return { known: true, command };
}

export const UNKNOWN_COMMAND_REASON = 'Команда не распознана — ничего не выполнено.';

// Snapshots ----------------------------------------------------------------------------------------------

export type SnapshotPhase = 'idle' | 'working' | 'awaiting_decision' | 'paused' | 'stopped' | 'failed';
export type DecisionKind = 'write' | 'shell' | 'other' | 'question';

export interface CompanionOption {
  id: string;
  label: string;
}

export interface CompanionDecision {
  id: string;
  kind: DecisionKind;
  label: string;
  detail?: string;
  origin?: 'main' | 'subagent';
  worker?: string;
  expiresAt?: number;
  options?: CompanionOption[];
}

export interface CompanionStep {
  id: string;
  kind: 'tool' | 'assistant' | 'note';
  name: string;
  summary: string;
  status: 'running' | 'ok' | 'error' | 'awaiting';
  ms?: number;
  error?: string;
}

export interface CompanionDiff {
  path: string;
  added: number;
  removed: number;
  text: string;
  truncated?: boolean;
}

export interface CompanionPlan {
  done: number;
  total: number;
  current?: string;
}

export interface CompanionUsage {
  inputTokens?: number;
  outputTokens?: number;
  cachedTokens?: number;
  costUsd?: number;
  tps?: number;
  ttftMs?: number;
}

export interface CompanionStatusSource {
  sessionId: string | null;
  runId: string | null;
  sessionTitle: string | null;
  streaming: boolean;
  awaitingDecision: boolean;
  paused: boolean;
  completedTools: number;
  requestedTools: number;
  error: string | null;
  stopped: boolean;
  host: 'Harness';
  sessionCostUsd: number;
  answerTail: string;
  answerText: string;
  plan: CompanionPlan | null;
  decisions: CompanionDecision[];
  steps: CompanionStep[];
  diff: CompanionDiff | null;
  usage: CompanionUsage | null;
}

export type SnapshotReceipt = Omit<CompanionReceipt, 'seq'>;

export interface CompanionStatusSnapshot {
  protocol: 2;
  type: 'status';
  phase: SnapshotPhase;
  sessionChanged?: true;
  title: string;
  toolCount: number;
  canStop: boolean;
  canPause: boolean;
  canResume: boolean;
  canSteer: boolean;
  updatedAt: number;
  answerTail?: string;
  answerText?: string;
  answerTotal?: number;
  steps?: CompanionStep[];
  diff?: CompanionDiff;
  plan?: CompanionPlan;
  usage?: CompanionUsage;
  decisions?: CompanionDecision[];
  receipts?: SnapshotReceipt[];
  sessionId: string;
  runId: string | null;
}

/** The wire-to-real maps of one publish, kept to read the phone's commands. */
export interface WireMaps {
  decisions: Map<string, string>;
  /** Per real decision id: wire option id → real option id. */
  options: Map<string, Map<string, string>>;
}

export const emptyWireMaps = (): WireMaps => ({ decisions: new Map(), options: new Map() });

function moreOptionsLine(k: number): string {
  return k === 1
    ? `Ещё ${k} вариант доступен только на компьютере; здесь можно ответить текстом.`
    : `Ещё ${k} варианта доступны только на компьютере; здесь можно ответить текстом.`;
}

function withNote(detail: string | undefined, note: string, limit: number): string {
  const base = clamp(detail, limit);
  if (!base) return note;
  if (base.length + 1 + note.length <= limit) return `${base}\n${note}`;
  return `${head(base, limit - note.length - 1).trimEnd()}\n${note}`;
}

function wireDecisions(decisions: readonly CompanionDecision[], maps: WireMaps): CompanionDecision[] {
  const ids = assignWireIds(
    decisions.map((d) => d.id),
    256,
    (id) => `d${wireHash(id)}`,
  );
  return decisions.map((decision) => {
    const id = ids.get(decision.id) ?? decision.id;
    if (id !== decision.id) maps.decisions.set(id, decision.id);
    const out: CompanionDecision = { ...decision, id };
    if (decision.kind !== 'question') return out;
    const options = decision.options ?? [];
    const optionIds = assignWireIds(
      options.map((o) => o.id),
      64,
      (o) => `w${wireHash(`${decision.id}\u0000${o}`)}`,
    );
    const optionMap = new Map<string, string>();
    for (const [real, wire] of optionIds) optionMap.set(wire, real);
    if (optionMap.size) maps.options.set(decision.id, optionMap);
    const sent = options.slice(0, 4).map((o) => ({ id: optionIds.get(o.id) ?? o.id, label: o.label }));
    if (sent.length === 0) {
      delete out.options;
      out.kind = 'other';
    } else {
      out.options = sent;
    }
    if (options.length > sent.length && sent.length > 0) {
      out.detail = withNote(decision.detail, moreOptionsLine(options.length - sent.length), 1200);
    }
    return out;
  });
}

export function snapshotReceipts(receipts: readonly CompanionReceipt[], maps: WireMaps): SnapshotReceipt[] {
  const byRequest = new Map<string, CompanionReceipt>();
  for (const receipt of receipts) byRequest.set(receipt.requestId, receipt);
  const reverse = new Map([...maps.decisions].map(([wire, real]) => [real, wire]));
  return [...byRequest.values()].slice(-8).map((receipt) => {
    const out: SnapshotReceipt = {
      requestId: receipt.requestId,
      type: receipt.type,
      outcome: receipt.outcome,
      at: receipt.at,
    };
    if (receipt.id !== undefined) out.id = reverse.get(receipt.id) ?? receipt.id;
    if (receipt.delivered !== undefined) out.delivered = receipt.delivered;
    if (receipt.canceled !== undefined) out.canceled = receipt.canceled;
    if (receipt.warning !== undefined)
      out.warning = receipt.warning.length > 64 ? 'warning_shortened' : receipt.warning;
    if (receipt.reason !== undefined) out.reason = receipt.reason;
    return out;
  });
}

export interface BuildSnapshotInput {
  source: CompanionStatusSource;
  boundSessionId: string | null;
  receipts: readonly CompanionReceipt[];
  now: number;
}

/** The snapshot and the wire maps its ids were made with. */
export function buildSnapshot({ source, boundSessionId, receipts, now }: BuildSnapshotInput): {
  snapshot: CompanionStatusSnapshot;
  maps: WireMaps;
} {
  const maps = emptyWireMaps();
  const changed = boundSessionId !== null && source.sessionId !== null && boundSessionId !== source.sessionId;
  const paused = !changed && source.paused;
  const phase: SnapshotPhase = changed
    ? 'idle'
    : paused
      ? 'paused'
      : source.awaitingDecision && source.streaming
        ? 'awaiting_decision'
        : source.streaming
          ? 'working'
          : source.error
            ? 'failed'
            : source.stopped
              ? 'stopped'
              : 'idle';
  const answer = typeof source.answerText === 'string' ? source.answerText.trim() : '';
  const streaming = !changed && source.streaming;
  const snapshot: CompanionStatusSnapshot = {
    protocol: 2,
    type: 'status',
    phase,
    title: clamp(source.sessionTitle, 160),
    toolCount: Math.max(0, Math.floor(Number(source.completedTools) || 0)),
    canStop: streaming,
    canPause: streaming && !source.paused,
    canResume: paused,
    canSteer: streaming,
    updatedAt: now,
    sessionId: '',
    runId: null,
  };
  if (changed) snapshot.sessionChanged = true;
  const answerTail = answer
    ? tail(answer, 2000)
    : tail(typeof source.answerTail === 'string' ? source.answerTail.trim() : '', 2000);
  if (answerTail) snapshot.answerTail = answerTail;
  if (answer) {
    snapshot.answerText = tail(answer, 12000);
    snapshot.answerTotal = answer.length;
  }
  const stepIds = assignWireIds(
    source.steps.map((s) => s.id),
    256,
    (id) => `s${wireHash(id)}`,
  );
  const steps = source.steps.slice(0, 6).map((step) => ({ ...step, id: stepIds.get(step.id) ?? step.id }));
  if (steps.length) snapshot.steps = steps;
  if (source.diff) snapshot.diff = { ...source.diff };
  if (source.plan) snapshot.plan = { ...source.plan };
  if (source.usage) snapshot.usage = { ...source.usage };
  const decisions = wireDecisions(source.decisions, maps);
  if (decisions.length) snapshot.decisions = decisions;
  const sent = snapshotReceipts(receipts, maps);
  if (sent.length) snapshot.receipts = sent;
  const session = boundSessionId ?? source.sessionId;
  snapshot.sessionId = session === null ? 'none' : session.length > 128 ? `x${wireHash(session)}` : session;
  snapshot.runId = changed ? null : source.runId;
  // Keys in their fixed order: sessionId and runId close the snapshot.
  const { sessionId, runId, ...rest } = snapshot;
  return { snapshot: { ...rest, sessionId, runId }, maps };
}

/** The greatest n in 0..max with fits(n), by binary search of at most 24 probes; 0 when none fits. */
function longest(max: number, fits: (n: number) => boolean): number {
  let low = 0;
  let high = max;
  let best = 0;
  for (let probes = 0; low <= high && probes < MAX_PROBES; probes += 1) {
    const mid = Math.floor((low + high + 1) / 2);
    if (mid === 0) break;
    if (fits(mid)) {
      best = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return best;
}

export function shrinkSnapshot(input: CompanionStatusSnapshot, limit = SNAPSHOT_LIMIT_BYTES): CompanionStatusSnapshot {
  let snap: CompanionStatusSnapshot = { ...input };
  const fits = (s: CompanionStatusSnapshot) => jsonBytes(s) <= limit;
  if (fits(snap)) return snap;
  type Key = keyof CompanionStatusSnapshot;
  const cut = <V>(key: Key, value: V | undefined, max: number, make: (v: V, n: number) => unknown) => {
    if (value === undefined) return;
    const form = (n: number): CompanionStatusSnapshot => {
      const next = { ...snap } as Record<string, unknown>;
      if (n === 0) delete next[key];
      else next[key] = make(value, n);
      return next as unknown as CompanionStatusSnapshot;
    };
    snap = form(longest(max, (n) => fits(form(n))));
  };
  const steps: Array<() => void> = [
    () => cut('answerText', snap.answerText, snap.answerText?.length ?? 0, (v: string, n) => tail(v, n)),
    () => cut('steps', snap.steps, snap.steps?.length ?? 0, (v: CompanionStep[], n) => v.slice(0, n)),
    () => cut('receipts', snap.receipts, snap.receipts?.length ?? 0, (v: SnapshotReceipt[], n) => v.slice(-n)),
    () => {
      const { usage: _usage, ...rest } = snap;
      snap = rest;
    },
    () => cut('answerTail', snap.answerTail, snap.answerTail?.length ?? 0, (v: string, n) => tail(v, n)),
    () => {
      const diff = snap.diff;
      if (!diff) return;
      const lines = diff.text.split('\n');
      let notesFrom = lines.length;
      while (notesFrom > 0 && lines[notesFrom - 1]!.startsWith('diff ')) notesFrom -= 1;
      const body = lines.slice(0, notesFrom);
      const notes = lines.slice(notesFrom);
      if (body.length <= 1) return;
      const form = (n: number): CompanionStatusSnapshot => ({
        ...snap,
        diff: { ...diff, text: [...body.slice(0, 1 + n), ...notes].join('\n'), truncated: true },
      });
      snap = form(longest(body.length - 1, (n) => fits(form(n))));
    },
  ];
  for (const step of steps) {
    step();
    if (fits(snap)) break;
  }
  return snap;
}

/** The snapshot without its clock: equal signatures mean nothing new to send. */
export function snapshotSignature(snapshot: CompanionStatusSnapshot): string {
  const { updatedAt: _updatedAt, ...rest } = snapshot;
  return JSON.stringify(rest);
}

// Notices ------------------------------------------------------------------------------------------------

export interface CompanionNotice {
  type: 'notice';
  protocol: 2;
  at: number;
  event: 'question' | 'decision' | 'failed' | 'finished';
  title: string;
  body: string;
  phase: SnapshotPhase;
  decisions?: Array<{ id: string; kind: DecisionKind; label: string; options?: CompanionOption[] }>;
  count?: number;
}

export function noticeFor(
  snapshot: CompanionStatusSnapshot,
  previous: CompanionStatusSnapshot | null,
  now: number,
): CompanionNotice | null {
  const decisions = snapshot.decisions ?? [];
  const before = new Set((previous?.decisions ?? []).map((d) => d.id));
  const questions = decisions.filter((d) => d.kind === 'question' && !before.has(d.id));
  let event: CompanionNotice['event'];
  let title: string;
  let concerned: CompanionDecision[] = [];
  if (questions.length) {
    [event, title, concerned] = ['question', 'Нужен ответ', questions];
  } else if (decisions.length && !(previous?.decisions ?? []).length) {
    [event, title, concerned] = ['decision', 'Нужно решение', decisions];
  } else if (snapshot.phase === 'failed' && previous?.phase !== 'failed') {
    [event, title] = ['failed', 'Задача завершилась с ошибкой'];
  } else if (snapshot.phase === 'stopped' && previous?.phase !== 'stopped') {
    [event, title] = ['finished', 'Задача завершена'];
  } else {
    return null;
  }
  const body = concerned.length
    ? concerned[0]!.label || snapshot.title || 'Откройте приложение'
    : snapshot.title ||
      (event === 'failed' ? 'Запуск на компьютере завершился с ошибкой.' : 'Запуск на компьютере завершён.');
  const notice: CompanionNotice = {
    type: 'notice',
    protocol: 2,
    at: now,
    event,
    title: clamp(title, 80),
    body: clamp(body, 160),
    phase: snapshot.phase,
  };
  if (concerned.length) {
    notice.decisions = concerned.slice(0, 8).map((d) => ({
      id: d.id,
      kind: d.kind,
      label: clamp(d.label, 120),
      ...(d.kind === 'question' && d.options ? { options: d.options } : {}),
    }));
  }
  if (decisions.length) notice.count = decisions.length;
  return notice;
}

/** Seals the notice in the smallest form that fits; null when none does or sealing fails. */
export async function fitNotice(notice: CompanionNotice, cipher: CompanionCipher): Promise<CompanionEnvelope | null> {
  const { decisions: _d, count: _c, ...bare } = notice;
  const forms: CompanionNotice[] = [notice];
  if (notice.decisions) forms.push({ ...notice, decisions: notice.decisions.map(({ options: _o, ...d }) => d) });
  forms.push(bare, { ...bare, body: '' });
  try {
    for (const form of forms) {
      const envelope = await cipher.seal(form);
      if (jsonBytes(envelope) <= NOTICE_LIMIT_BYTES) return envelope;
    }
  } catch {
    return null;
  }
  return null;
}

// The phone's side --------------------------------------------------------------------------------------

export const COMMAND_TEXT_LIMIT = 2000;

export type BuiltCommand = { ok: true; command: CompanionCommand } | { ok: false; error: string };

/** A command as the phone sends it, stamped with `sentAt` and its type's lifetime; errors as the phone words them. */
export function buildCommand(
  type: string,
  requestId: string,
  fields: { id?: string; allow?: boolean; text?: string; optionId?: string; targetRequestId?: string },
  sentAt: number,
): BuiltCommand {
  if (!Object.prototype.hasOwnProperty.call(COMMAND_LIFETIMES_MS, type))
    return { ok: false, error: `Неизвестный тип команды: ${type}` };
  const kind = type as CompanionCommandType;
  if (!REQUEST_ID.test(requestId)) return { ok: false, error: 'Некорректный requestId команды.' };
  const at = Math.max(0, Math.round(sentAt));
  const command: CompanionCommand = { type: kind, requestId, sentAt: at, expiresAt: at + COMMAND_LIFETIMES_MS[kind] };
  const textError = `${kind}: текст должен быть от 1 до ${COMMAND_TEXT_LIMIT} символов.`;
  const trimmed = typeof fields.text === 'string' ? fields.text.trim() : '';
  switch (kind) {
    case 'decide':
    case 'answer':
      if (!sized(fields.id, 1, 256)) return { ok: false, error: `${kind}: нужен id решения.` };
      command.id = fields.id;
      if (kind === 'decide') {
        if (typeof fields.allow !== 'boolean') return { ok: false, error: 'decide: нужен allow: true|false.' };
        command.allow = fields.allow;
        break;
      }
      if (sized(fields.optionId, 1, 64)) command.optionId = fields.optionId;
      if (trimmed) {
        if (trimmed.length > COMMAND_TEXT_LIMIT) return { ok: false, error: textError };
        command.text = trimmed;
      }
      if (command.optionId === undefined && command.text === undefined) return { ok: false, error: textError };
      break;
    case 'prompt':
    case 'edit':
      if (trimmed.length < 1 || trimmed.length > COMMAND_TEXT_LIMIT) return { ok: false, error: textError };
      command.text = trimmed;
      break;
    case 'resend':
      if (trimmed.length > COMMAND_TEXT_LIMIT)
        return { ok: false, error: `resend: текст длиннее ${COMMAND_TEXT_LIMIT} символов.` };
      if (trimmed) command.text = trimmed;
      break;
    case 'cancel':
      if (typeof fields.targetRequestId !== 'string' || !REQUEST_ID.test(fields.targetRequestId))
        return { ok: false, error: 'cancel: нужен targetRequestId.' };
      command.targetRequestId = fields.targetRequestId;
      break;
    default:
      break;
  }
  return { ok: true, command };
}

const PHASES = new Set(['idle', 'working', 'awaiting_decision', 'paused', 'stopped', 'failed']);
const STEP_KINDS = new Set(['tool', 'assistant', 'note']);
const STEP_STATUSES = new Set(['running', 'ok', 'error', 'awaiting']);
const DECISION_KINDS = new Set(['write', 'shell', 'other', 'question']);
const RECEIPT_TYPES = new Set([...Object.keys(COMMAND_LIFETIMES_MS), 'unknown']);
const OUTCOMES = new Set<string>(RECEIPT_OUTCOMES);

const upTo = (value: unknown, max: number): boolean => typeof value === 'string' && value.length <= max;
const optional = (o: Record<string, unknown>, key: string, check: (v: unknown) => boolean): boolean =>
  !(key in o) || check(o[key]);
const bool = (v: unknown) => typeof v === 'boolean';
const count = (v: unknown) => Number.isSafeInteger(v) && (v as number) >= 0;
const amount = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const list = (v: unknown, max: number, each: (item: unknown) => boolean) =>
  Array.isArray(v) && v.length <= max && v.every(each);

/** A receipt as the phone accepts it from a snapshot or the relay; null when it fails the checks. */
export function readReceipt(value: unknown): SnapshotReceipt | null {
  if (!isPlainObject(value)) return null;
  const r = value;
  const valid =
    typeof r.requestId === 'string' &&
    REQUEST_ID.test(r.requestId) &&
    typeof r.type === 'string' &&
    RECEIPT_TYPES.has(r.type) &&
    typeof r.outcome === 'string' &&
    OUTCOMES.has(r.outcome) &&
    typeof r.at === 'number' &&
    Number.isFinite(r.at) &&
    optional(r, 'id', (v) => typeof v === 'string') &&
    optional(r, 'warning', (v) => upTo(v, 64)) &&
    optional(r, 'canceled', bool) &&
    optional(r, 'delivered', (v) => upTo(v, 32)) &&
    optional(r, 'reason', (v) => typeof v === 'string');
  if (!valid) return null;
  const out: SnapshotReceipt = {
    requestId: r.requestId as string,
    type: r.type as string,
    outcome: r.outcome as string,
    at: r.at as number,
  };
  if (typeof r.id === 'string') out.id = r.id;
  if (r.delivered === 'steer') out.delivered = 'steer';
  if (typeof r.canceled === 'boolean') out.canceled = r.canceled;
  if (typeof r.warning === 'string') out.warning = r.warning;
  if (typeof r.reason === 'string') out.reason = r.reason;
  return out;
}

function validStep(value: unknown): boolean {
  if (!isPlainObject(value)) return false;
  return (
    sized(value.id, 1, 256) &&
    STEP_KINDS.has(value.kind as string) &&
    upTo(value.name, 120) &&
    upTo(value.summary, 200) &&
    STEP_STATUSES.has(value.status as string) &&
    optional(value, 'ms', (v) => v === null || amount(v)) &&
    optional(value, 'error', (v) => upTo(v, 200))
  );
}

function validDecision(value: unknown): boolean {
  if (!isPlainObject(value)) return false;
  const options = value.options;
  const optionsValid =
    !('options' in value) || list(options, 4, (o) => isPlainObject(o) && sized(o.id, 1, 64) && upTo(o.label, 80));
  return (
    sized(value.id, 1, 256) &&
    DECISION_KINDS.has(value.kind as string) &&
    upTo(value.label, 120) &&
    optional(value, 'detail', (v) => upTo(v, 1200)) &&
    optional(value, 'origin', (v) => v === 'main' || v === 'subagent') &&
    optional(value, 'worker', (v) => upTo(v, 80)) &&
    optional(value, 'expiresAt', (v) => v === null || typeof v === 'number') &&
    optionsValid &&
    (value.kind !== 'question' || (Array.isArray(options) && options.length >= 1))
  );
}

export type ReadSnapshot =
  { ok: true; snapshot: CompanionStatusSnapshot } | { ok: false; reason: 'protocol' | 'invalid' };

/** The phone's checks of a received status: any failure refuses the whole snapshot. */
export function readSnapshot(value: unknown): ReadSnapshot {
  if (!isPlainObject(value)) return { ok: false, reason: 'invalid' };
  if (value.protocol === 1) return { ok: false, reason: 'protocol' };
  const s = value;
  const valid =
    s.type === 'status' &&
    s.protocol === 2 &&
    PHASES.has(s.phase as string) &&
    upTo(s.title, 160) &&
    count(s.toolCount) &&
    bool(s.canStop) &&
    typeof s.updatedAt === 'number' &&
    Number.isFinite(s.updatedAt) &&
    ['sessionChanged', 'canPause', 'canResume', 'canSteer'].every((key) => optional(s, key, bool)) &&
    optional(s, 'answerTail', (v) => upTo(v, 2000)) &&
    optional(s, 'answerText', (v) => upTo(v, 12000)) &&
    optional(s, 'answerTotal', count) &&
    optional(s, 'sessionId', (v) => upTo(v, 128)) &&
    optional(s, 'runId', (v) => v === null || typeof v === 'string') &&
    optional(s, 'steps', (v) => list(v, 6, validStep)) &&
    optional(
      s,
      'diff',
      (v) =>
        isPlainObject(v) &&
        upTo(v.path, 512) &&
        count(v.added) &&
        count(v.removed) &&
        upTo(v.text, 4000) &&
        optional(v, 'truncated', bool),
    ) &&
    optional(
      s,
      'usage',
      (v) =>
        isPlainObject(v) &&
        ['inputTokens', 'outputTokens', 'cachedTokens'].every((key) => optional(v, key, count)) &&
        ['costUsd', 'tps', 'ttftMs'].every((key) => optional(v, key, amount)),
    ) &&
    optional(
      s,
      'plan',
      (v) =>
        isPlainObject(v) &&
        count(v.done) &&
        count(v.total) &&
        (v.total as number) >= 1 &&
        (v.done as number) <= (v.total as number) &&
        optional(v, 'current', (c) => upTo(c, 120)),
    ) &&
    optional(s, 'decisions', (v) => Array.isArray(v) && v.every(validDecision)) &&
    optional(s, 'receipts', (v) => list(v, 8, (r) => readReceipt(r) !== null));
  if (!valid) return { ok: false, reason: 'invalid' };
  const snapshot = { ...s } as unknown as CompanionStatusSnapshot;
  if (snapshot.receipts) snapshot.receipts = snapshot.receipts.map((r) => readReceipt(r)!);
  return { ok: true, snapshot };
}
