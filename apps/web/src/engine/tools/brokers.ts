// The two human decisions a run waits for: an approval of one tool call and an answer to the agent's
// question. Each broker turns a request into a promise and an answer (or a timeout) into its resolution.
import { isFilledText } from '../../values';

export type ApprovalDecision = 'approve' | 'deny';

export const APPROVAL_ABORT_MESSAGE = 'Approval wait was aborted';

function approvalAbortError(): Error {
  const error = new Error(APPROVAL_ABORT_MESSAGE);
  error.name = 'AbortError';
  return error;
}

interface PendingRequest {
  promise: Promise<ApprovalDecision>;
  command: string;
  resolve(decision: ApprovalDecision): void;
  reject(error: Error): void;
  detach(): void;
}

/** One run's approvals: a repeated request for the same call and command never asks twice. */
export class ApprovalBroker {
  readonly pending = new Map<string, PendingRequest>();
  readonly settled = new Map<string, { decision: ApprovalDecision; command: string }>();
  closed = false;

  request(callId: string, command: string, signal?: AbortSignal | null): Promise<ApprovalDecision> {
    if (signal?.aborted) return Promise.reject(approvalAbortError());
    if (this.closed) return Promise.resolve('deny');
    const settled = this.settled.get(callId);
    if (settled && settled.command === command) return Promise.resolve(settled.decision);
    const existing = this.pending.get(callId);
    if (existing && existing.command === command) return existing.promise;
    // A request for the same call with another command replaces the old one; the old waiter must not hang.
    if (existing) this.settle(callId, existing, 'deny');

    let resolve!: (decision: ApprovalDecision) => void;
    let reject!: (error: Error) => void;
    const promise = new Promise<ApprovalDecision>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const onAbort = () => {
      if (this.pending.get(callId) !== entry) return;
      this.pending.delete(callId);
      entry.detach();
      reject(approvalAbortError());
    };
    const entry: PendingRequest = {
      promise,
      command,
      resolve,
      reject,
      detach: () => signal?.removeEventListener('abort', onAbort),
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    this.pending.set(callId, entry);
    return promise;
  }

  resolve(callId: string, decision: ApprovalDecision): boolean {
    const entry = this.pending.get(callId);
    if (!entry) return false;
    this.settle(callId, entry, decision);
    return true;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const [callId, entry] of [...this.pending]) this.settle(callId, entry, 'deny');
  }

  private settle(callId: string, entry: PendingRequest, decision: ApprovalDecision): void {
    this.pending.delete(callId);
    entry.detach();
    this.settled.set(callId, { decision, command: entry.command });
    entry.resolve(decision);
  }
}

// ---- questions

export const QUESTION_TTL_MS = 600_000;

export interface QuestionOption {
  id: string;
  label: string;
}

export type QuestionOrigin = 'main' | 'subagent';

export interface PendingQuestion {
  id: string;
  question: string;
  options: QuestionOption[];
  allowText: boolean;
  askedAt: number;
  expiresAt: number;
  origin: QuestionOrigin;
  worker?: string;
  /** Questions of server runs have no deadline of their own. */
  noDeadline?: boolean;
}

export type QuestionOutcome =
  | { kind: 'answered'; option: QuestionOption }
  | { kind: 'answered'; text: string }
  | { kind: 'timeout' }
  | { kind: 'denied'; reason: string };

export type AnswerStatus = 'answered' | 'rejected' | 'expired' | 'stale';

export interface QuestionAsk {
  question: string;
  options: QuestionOption[];
  allowText?: boolean;
  origin?: QuestionOrigin;
  worker?: string;
}

export interface QuestionBrokerOptions {
  now?: () => number;
  ttlMs?: number;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  onPendingChange?: (pending: PendingQuestion[]) => void;
}

interface QuestionSlot {
  entry: PendingQuestion;
  timer: unknown;
  resolve(outcome: QuestionOutcome): void;
}

/** An answer's value as the views and the companion send it: an option id, a text, or {optionId} / {text}. */
export type QuestionAnswer = string | { optionId?: unknown; text?: unknown } | null | undefined;

export class QuestionBroker {
  private readonly slots = new Map<string, QuestionSlot>();
  private counter = 0;
  private readonly now: () => number;
  private readonly ttlMs: number;
  private readonly setTimer: (callback: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private readonly onPendingChange?: (pending: PendingQuestion[]) => void;

  constructor(options: QuestionBrokerOptions = {}) {
    this.now = options.now ?? Date.now;
    this.ttlMs = typeof options.ttlMs === 'number' && options.ttlMs > 0 ? options.ttlMs : QUESTION_TTL_MS;
    this.setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    this.onPendingChange = options.onPendingChange;
  }

  get pending(): PendingQuestion[] {
    return [...this.slots.values()].map((slot) => slot.entry);
  }

  ask(request: QuestionAsk): Promise<QuestionOutcome> {
    const askedAt = this.now();
    this.counter += 1;
    const entry: PendingQuestion = {
      id: `question-${askedAt.toString(36)}-${this.counter}`,
      question: request.question,
      options: request.options.map((o) => ({ id: o.id, label: o.label })),
      allowText: request.allowText === true,
      askedAt,
      expiresAt: askedAt + this.ttlMs,
      origin: request.origin === 'subagent' ? 'subagent' : 'main',
    };
    if (request.worker !== undefined) entry.worker = request.worker;
    return new Promise<QuestionOutcome>((resolve) => {
      const slot: QuestionSlot = { entry, timer: null, resolve };
      this.slots.set(entry.id, slot);
      slot.timer = this.setTimer(() => this.settle(entry.id, { kind: 'timeout' }), this.ttlMs);
      this.publish();
    });
  }

  answer(id: string, value: QuestionAnswer): AnswerStatus {
    const slot = this.slots.get(id);
    if (!slot) return 'stale';
    if (this.now() >= slot.entry.expiresAt) {
      this.settle(id, { kind: 'timeout' });
      return 'expired';
    }
    const outcome = matchAnswer(slot.entry, value);
    if (!outcome) return 'rejected';
    this.settle(id, outcome);
    return 'answered';
  }

  deny(id: string, reason: string): boolean {
    if (!this.slots.has(id)) return false;
    this.settle(id, { kind: 'denied', reason });
    return true;
  }

  denyAll(reason: string): void {
    for (const id of [...this.slots.keys()]) this.settle(id, { kind: 'denied', reason });
  }

  private settle(id: string, outcome: QuestionOutcome): void {
    const slot = this.slots.get(id);
    if (!slot) return;
    this.slots.delete(id);
    this.clearTimer(slot.timer);
    this.publish();
    slot.resolve(outcome);
  }

  private publish(): void {
    this.onPendingChange?.(this.pending);
  }
}

function matchAnswer(entry: PendingQuestion, value: QuestionAnswer): QuestionOutcome | null {
  const optionById = (id: string) => entry.options.find((o) => o.id === id);
  if (typeof value === 'string') {
    const option = optionById(value);
    if (option) return { kind: 'answered', option: { ...option } };
    const text = value.trim();
    return text !== '' && entry.allowText ? { kind: 'answered', text } : null;
  }
  if (value && typeof value === 'object') {
    if (isFilledText(value.optionId)) {
      const option = optionById(value.optionId);
      if (option) return { kind: 'answered', option: { ...option } };
    }
    if (typeof value.text === 'string') {
      const text = value.text.trim();
      if (text !== '' && entry.allowText) return { kind: 'answered', text };
    }
  }
  return null;
}
