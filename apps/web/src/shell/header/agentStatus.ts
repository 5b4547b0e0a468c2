// What the header's status pill says: the agent's state from the hub's run state, the delayed hand-over
// between states (so a turn that ends and restarts at once does not flicker), and the time texts.

export type AgentStatus =
  | { kind: 'idle' }
  | { kind: 'running'; since: number }
  | { kind: 'reconnecting'; since: number }
  | { kind: 'waiting'; since: number | null; deadline: number | null }
  | { kind: 'paused' }
  | { kind: 'error'; detail: string };

export type AgentStatusKind = AgentStatus['kind'];

export const STATUS_WORDS: Record<AgentStatusKind, string> = {
  idle: 'Ожидает задачу',
  running: 'Выполняется',
  reconnecting: 'Переподключаюсь к демону…',
  waiting: 'Ждёт подтверждения',
  paused: 'На паузе',
  error: 'Остановился с ошибкой',
};

export interface PendingItem {
  askedAt?: unknown;
  expiresAt?: unknown;
  noDeadline?: unknown;
  auto?: unknown;
  autoApproved?: unknown;
}

export interface StatusInputs {
  streaming: boolean;
  paused: boolean;
  reconnecting: boolean;
  chatError: string | null;
  approvals: readonly PendingItem[];
  questions: readonly PendingItem[];
  runStart: number;
}

const positive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;

export function deriveStatus(input: StatusInputs): AgentStatus {
  const pending = [...input.approvals.filter((a) => !a.auto && !a.autoApproved), ...input.questions];
  if (pending.length > 0) {
    const asked = pending.map((p) => p.askedAt).filter(positive);
    const deadlines = pending
      .filter((p) => !p.noDeadline)
      .map((p) => p.expiresAt)
      .filter(positive);
    return {
      kind: 'waiting',
      since: asked.length ? Math.min(...asked) : null,
      deadline: deadlines.length ? Math.min(...deadlines) : null,
    };
  }
  if (input.streaming && input.paused) return { kind: 'paused' };
  if (input.streaming && input.reconnecting) return { kind: 'reconnecting', since: input.runStart };
  if (input.streaming) return { kind: 'running', since: input.runStart };
  if (input.chatError) return { kind: 'error', detail: input.chatError };
  return { kind: 'idle' };
}

export function sameStatus(a: AgentStatus, b: AgentStatus): boolean {
  if (a.kind !== b.kind) return false;
  switch (a.kind) {
    case 'running':
    case 'reconnecting':
      return a.since === (b as typeof a).since;
    case 'waiting':
      return a.since === (b as typeof a).since && a.deadline === (b as typeof a).deadline;
    case 'error':
      return a.detail === (b as typeof a).detail;
    default:
      return true;
  }
}

/** How long a change from one shown state to the next waits, in ms; 0 is at once. */
export function handOverDelay(from: AgentStatusKind, to: AgentStatusKind): number {
  if (from === 'running' && (to === 'idle' || to === 'reconnecting')) return 160;
  if (from === 'reconnecting' && to === 'idle') return 160;
  if (from === 'running' && to === 'waiting') return 120;
  return 0;
}

const two = (n: number) => String(n).padStart(2, '0');

export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function statusTime(status: AgentStatus, now: number): string {
  if (status.kind === 'waiting') {
    if (status.deadline === null) return '';
    return status.deadline - now > 0 ? clockText(status.deadline - now) : '';
  }
  if ((status.kind === 'running' || status.kind === 'reconnecting') && Number.isFinite(status.since))
    return clockText(now - status.since);
  return '';
}

export function statusTitle(status: AgentStatus, now: number): string {
  const word = STATUS_WORDS[status.kind];
  if (status.kind === 'error') return `${word}: ${status.detail}`;
  if (status.kind === 'waiting' && status.deadline !== null) {
    const left = status.deadline - now;
    return left > 0 ? `Осталось ${clockText(left)} — столько же показывает карточка решения` : 'Срок ожидания истёк';
  }
  const time = statusTime(status, now);
  return time ? `${word} ${time}` : word;
}
