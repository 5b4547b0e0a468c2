// Workers of the page's runs: their registry with inboxes and waiters, the snapshots the worker tools read, the
// supervision of the current session's workers, and the texts a worker's log and delivery report show.
import { shortenText } from '../tools/text';
import type { WorkerSnapshot, WorkerStatus, WorkerSupervision } from './types';
import { isNonBlankText, textOf, trimmedTextOf } from '../../values';

export const WORKER_AWAITING_TEXT = 'Ожидает подтверждения — решение принимает пользователь.';
export const WORKER_STOPPED_UNRESOLVED_TEXT =
  'Воркер остановлен: результат НЕИЗВЕСТЕН — проверьте состояние файлов (операция могла примениться до отмены).';
export const WORKER_FINISHED_UNRESOLVED_TEXT =
  'Операция не подтверждена: воркер завершился, на диске ничего не изменено.';
export const WORKER_STOPPED_TEXT = 'Остановлено: результат может быть неполным — проверьте состояние файлов.';

const RESULT_TAIL_CHARS = 600;
const RECENT_STEPS = 5;

/** One step of a worker's log: a tool call it ran (or one waiting for the owner's decision). */
export interface WorkerLogStep {
  id?: string;
  name: string;
  result?: string;
  isError?: boolean;
  /** Waiting for the owner's approval. */
  awaiting?: boolean;
  command?: string;
  preview?: { path: string; before?: string; after?: string };
  autoApproved?: boolean;
  [member: string]: unknown;
}

/** The hub's record of one worker (its `subagents` list). */
export interface WorkerEntry {
  id: string;
  task: string;
  background: boolean;
  status: WorkerStatus;
  /** The live text while running, then the answer. */
  result: string;
  log: WorkerLogStep[];
  agent?: string;
  role?: string;
  sessionId: string | null;
  startedAt: number;
  finishedAt?: number;
  injected?: { text: string; turn: number }[];
  undeliveredInjected?: { text: string; turn: number }[];
  inboxFailures?: { message: string; turn: number }[];
  collapsedInjected?: { text: string; turn: number; reason: string }[];
  [member: string]: unknown;
}

let workerCounter = 0;

/** "sub-{time in base 36}-{counter}". */
export function newWorkerId(now: number = Date.now()): string {
  const id = `sub-${now.toString(36)}-${workerCounter}`;
  workerCounter += 1;
  return id;
}

/** Two launches of the same task, differing only in case and spacing, share this key. */
export function workerTaskKey(task: string): string {
  return (task ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
}

const cut = (text: string, limit: number) => shortenText(text.trim(), limit);

function pendingDecisionOf(log: readonly WorkerLogStep[]): WorkerSnapshot['pendingDecision'] | undefined {
  const step = [...log].reverse().find((s) => s.awaiting);
  if (!step) return undefined;
  const command = isNonBlankText(step.command) ? step.command.trim() : step.name;
  const decision: NonNullable<WorkerSnapshot['pendingDecision']> = { command };
  if (step.preview && typeof step.preview.path === 'string') {
    const after = trimmedTextOf(step.preview.after);
    decision.preview = after === '' ? step.preview.path : `${step.preview.path}: ${cut(after, 200)}`;
  }
  return decision;
}

function resultTail(result: string): string {
  const text = (result ?? '').trimEnd();
  const points = Array.from(text);
  return points.length > RESULT_TAIL_CHARS ? `…${points.slice(-RESULT_TAIL_CHARS).join('')}` : text;
}

/** What the worker tools read about one worker at `now`. */
export function workerSnapshot(entry: WorkerEntry, now: number): WorkerSnapshot {
  const running = entry.status === 'running';
  const last = entry.log[entry.log.length - 1];
  const snapshot: WorkerSnapshot = {
    id: entry.id,
    task: entry.task,
    background: entry.background,
    status: entry.status,
    startedAt: entry.startedAt,
    elapsedMs: (running ? now : (entry.finishedAt ?? now)) - entry.startedAt,
    stepCount: entry.log.length,
    resultTail: resultTail(entry.result),
    recentSteps: entry.log.slice(-RECENT_STEPS).map((step) => ({
      name: step.name,
      summary: cut(textOf(step.result), 200),
      ...(step.isError === true ? { isError: true } : {}),
    })),
    undeliveredInjected: (entry.undeliveredInjected ?? []).map((i) => ({ text: cut(i.text, 200), turn: i.turn })),
    inboxFailures: (entry.inboxFailures ?? []).map((f) => ({ turn: f.turn, message: cut(f.message, 200) })),
    collapsedInjected: (entry.collapsedInjected ?? []).map((c) => ({ text: c.text, turn: c.turn, reason: c.reason })),
  };
  if (running && last) snapshot.currentTool = last.name;
  const decision = pendingDecisionOf(entry.log);
  if (decision) snapshot.pendingDecision = decision;
  return snapshot;
}

/** A worker the registry no longer knows. */
export function unknownWorkerSnapshot(
  id: string,
  now: number,
  known?: { task: string; background: boolean; startedAt: number },
): WorkerSnapshot {
  const snapshot: WorkerSnapshot = { id, status: 'unknown' };
  if (known) {
    snapshot.task = known.task;
    snapshot.background = known.background;
    snapshot.startedAt = known.startedAt;
    snapshot.elapsedMs = now - known.startedAt;
  }
  return snapshot;
}

/**
 * The log with a tool call's result: it takes the place of that call's step, the one waiting for a decision
 * or one a replayed stream already gave, so a call is one step however often its result is read.
 */
export function logWithResult(log: readonly WorkerLogStep[], step: WorkerLogStep & { id: string }): WorkerLogStep[] {
  return [...log.filter((s) => s.id !== step.id), { ...step, awaiting: false }];
}

/** The log with a step waiting for the owner's approval; a call that already has its step keeps it. */
export function logWithAwaiting(
  log: readonly WorkerLogStep[],
  request: { callId: string; name: string; command?: string; preview?: WorkerLogStep['preview'] },
): WorkerLogStep[] {
  if (log.some((s) => s.id === request.callId)) return [...log];
  return [
    ...log,
    {
      id: request.callId,
      name: request.name,
      awaiting: true,
      result: WORKER_AWAITING_TEXT,
      command: request.command,
      preview: request.preview,
    },
  ];
}

/** A worker's log when it ends: steps still waiting for a decision get the end text, no longer errors. */
export function settleAwaitingSteps(log: readonly WorkerLogStep[], stopped: boolean): WorkerLogStep[] {
  return log.map((step) =>
    step.awaiting
      ? {
          ...step,
          awaiting: false,
          isError: false,
          result: stopped ? WORKER_STOPPED_UNRESOLVED_TEXT : WORKER_FINISHED_UNRESOLVED_TEXT,
        }
      : step,
  );
}

/** The notice under a launch row about instructions the worker never saw; null when there is nothing to say. */
export function workerDeliveryReport(
  id: string,
  records: Pick<WorkerEntry, 'undeliveredInjected' | 'collapsedInjected' | 'inboxFailures'>,
): string | null {
  const lines: string[] = [];
  for (const item of records.undeliveredInjected ?? []) {
    lines.push(
      `- НЕ доставлено (ход ${item.turn}): «${cut(item.text, 200)}» — у прогона не осталось ходов, модель его не увидела.`,
    );
  }
  for (const item of records.collapsedInjected ?? []) {
    lines.push(
      `- Повтор не отправлен (ход ${item.turn}): «${cut(item.text, 200)}» — идентичный текст уже ушёл в контекст в этом же ходу.`,
    );
  }
  for (const item of records.inboxFailures ?? []) {
    lines.push(
      `- Очередь указаний не вычитана (ход ${item.turn}): ${cut(item.message, 200)} — запрос ушёл без указания.`,
    );
  }
  return lines.length === 0 ? null : [`Отчёт о доставке указаний воркеру ${id}:`, ...lines].join('\n');
}

export interface WorkerInbox {
  /** Every waiting text, in order; the inbox is empty afterwards. */
  drain(): string[];
}

export interface RegisteredWorker {
  id: string;
  task: string;
  taskKey: string;
  background: boolean;
  ownerSessionId: string | null;
  startedAt: number;
  inbox: WorkerInbox;
}

export interface WorkerRegistry {
  register(worker: {
    id: string;
    task: string;
    background: boolean;
    ownerSessionId: string | null;
    startedAt: number;
  }): RegisteredWorker;
  get(id: string): RegisteredWorker | undefined;
  /** A still registered worker with the same task key. */
  duplicateOf(task: string): RegisteredWorker | undefined;
  /** Queues a non-blank text for a live worker. */
  messageWorker(id: string, text: string): boolean;
  /** Forgets the worker and wakes its waiters (its end or a stop); false when unknown. */
  stop(id: string): boolean;
  /** Resolves when the worker ends or is stopped, or after `ms`; at once when it is not registered. */
  wait(id: string, ms: number): Promise<void>;
  stopAll(): void;
}

export function createWorkerRegistry(
  timers: { set: (fn: () => void, ms: number) => unknown; clear: (handle: unknown) => void } = {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  },
): WorkerRegistry {
  const workers = new Map<string, RegisteredWorker & { queue: string[] }>();
  const waiters = new Map<string, Set<() => void>>();

  const wake = (id: string) => {
    const list = waiters.get(id);
    waiters.delete(id);
    for (const resolve of list ?? []) resolve();
  };

  return {
    register(worker) {
      const queue: string[] = [];
      const entry = { ...worker, taskKey: workerTaskKey(worker.task), queue, inbox: { drain: () => queue.splice(0) } };
      workers.set(worker.id, entry);
      return entry;
    },
    get: (id) => workers.get(id),
    duplicateOf(task) {
      const key = workerTaskKey(task);
      for (const worker of workers.values()) if (worker.taskKey === key) return worker;
      return undefined;
    },
    messageWorker(id, text) {
      const worker = workers.get(id);
      if (!worker || !isNonBlankText(text)) return false;
      worker.queue.push(text);
      return true;
    },
    stop(id) {
      if (!workers.delete(id)) return false;
      wake(id);
      return true;
    },
    wait(id, ms) {
      if (!workers.has(id)) return Promise.resolve();
      return new Promise<void>((resolve) => {
        let done = false;
        const once = () => {
          if (done) return;
          done = true;
          timers.clear(handle);
          waiters.get(id)?.delete(once);
          resolve();
        };
        const handle = timers.set(once, ms);
        const list = waiters.get(id) ?? new Set();
        list.add(once);
        waiters.set(id, list);
      });
    },
    stopAll() {
      const ids = [...workers.keys(), ...waiters.keys()];
      workers.clear();
      for (const id of ids) wake(id);
    },
  };
}

export interface SupervisionSources {
  registry: WorkerRegistry;
  /** The hub's worker entries, any session. */
  entries(): readonly WorkerEntry[];
  currentSessionId(): string | null;
  /** The controller's stop of one live worker: flush its texts, mark it stopped, abort its run. */
  stopEntry(id: string): void;
  now?: () => number;
}

/** The page's own supervision answers synchronously except for waits. */
export interface LocalWorkerSupervision extends WorkerSupervision {
  listWorkers(id?: string): WorkerSnapshot[];
  waitForWorker(id: string, ms: number): Promise<WorkerSnapshot>;
  messageWorker(id: string, text: string): boolean;
  stopWorker(id: string): boolean;
}

/** The supervision operations the worker tools call: only the current session's workers are visible. */
export function createWorkerSupervision(sources: SupervisionSources): LocalWorkerSupervision {
  const now = sources.now ?? Date.now;
  const own = (): WorkerEntry[] => {
    const session = sources.currentSessionId();
    return sources.entries().filter((e) => e.sessionId === session);
  };
  const find = (id: string) => own().find((e) => e.id === id);
  const snapshotOf = (id: string): WorkerSnapshot => {
    const entry = find(id);
    if (entry) return workerSnapshot(entry, now());
    const known = sources.registry.get(id);
    return unknownWorkerSnapshot(
      id,
      now(),
      known && known.ownerSessionId === sources.currentSessionId() ? known : undefined,
    );
  };

  return {
    listWorkers(id) {
      const list = own()
        .filter((e) => id === undefined || e.id === id)
        .sort((a, b) => b.startedAt - a.startedAt);
      return list.map((e) => workerSnapshot(e, now()));
    },
    async waitForWorker(id, ms) {
      const entry = find(id);
      const time = Math.floor(ms);
      if (!entry || entry.status !== 'running' || !(time > 0)) return snapshotOf(id);
      await sources.registry.wait(id, time);
      return snapshotOf(id);
    },
    messageWorker(id, text) {
      const entry = find(id);
      return !!entry && entry.status === 'running' && sources.registry.messageWorker(id, text);
    },
    stopWorker(id) {
      const entry = find(id);
      if (!entry || entry.status !== 'running') return false;
      sources.stopEntry(id);
      sources.registry.stop(id);
      return true;
    },
  };
}
