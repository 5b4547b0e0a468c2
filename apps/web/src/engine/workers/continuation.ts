// What happens after a run ends: finished background workers continue the conversation (at most three times per
// prompt), and an armed session goal gets its automatic round. The controller feeds facts in and performs the
// sends; the decisions and their notices live here.
import type { Goal, GoalClient } from '../goals/goalClient';
import { runGoalRound, type GoalRoundAttempt } from '../goals/goalRounds';

export const MAX_CONTINUATIONS_PER_PROMPT = 3;

export interface BackgroundResult {
  id: string;
  task: string;
  answer: string;
  isError: boolean;
  stopped: boolean;
}

export interface RunOwner {
  sessionId: string | null;
  workspaceId: string | null;
}

export type ContinuationDecision = 'wait' | 'drop' | 'notice' | 'continue';

export function continuationNotice(count: number, reason: string): string {
  return `Фоновые агенты завершили работу (${count}). Результаты готовы, но продолжение не запускается автоматически: ${reason}. Напишите сообщение, чтобы продолжить.`;
}

export function otherSessionNotice(count: number): string {
  return `Фоновые агенты завершили работу (${count}), но автопродолжение не запускалось: открыта другая сессия или проект. Вернитесь в сессию, где они запускались, и напишите сообщение, чтобы продолжить.`;
}

/** The automatic prompt that hands finished background results back to the main run. */
export function continuationPrompt(results: readonly BackgroundResult[]): string {
  const blocks = results.map((r) => {
    const task = r.task.trim() !== '' ? ` (${r.task})` : '';
    const state = r.stopped
      ? 'остановлен (результат может быть неполным)'
      : r.isError
        ? 'завершился с ошибкой'
        : 'готово';
    return `Субагент ${r.id}${task} — ${state}:\n${r.answer}`;
  });
  return [
    `Фоновые агенты завершили работу (${results.length}) — продолжаю.`,
    'Результаты фоновых агентов:',
    ...blocks,
  ].join('\n\n');
}

export interface ContinuationHost {
  currentOwner(): RunOwner;
  /** A main run is live (local or attached). */
  mainRunActive(): boolean;
  /** The `auto_continue_after_background` setting. */
  autoContinueEnabled(): boolean;
  /** Sends the prompt as an automatic continuation; resolves whether a run started. */
  send(prompt: string): Promise<boolean>;
  /** Adds a user notice row (`continuationNotice`). */
  addNotice(text: string): void;
  /** Runs the continuation once the current call stack is done. */
  defer?: (fn: () => void) => void;
}

export interface BackgroundContinuation {
  /** A user prompt: new generation, fresh budget and queue, suppression lifted. */
  newPrompt(): number;
  generation(): number;
  /** A stop: queued and later results are dropped until the next user prompt. */
  suppress(): void;
  suppressed(): boolean;
  workerStarted(id: string, generation: number): void;
  /** A background worker ended; its result is queued when it still belongs to the current prompt and owner. */
  workerFinished(result: BackgroundResult, generation: number, owner: RunOwner): void;
  /** The end-of-run check; answers what it decided. */
  check(): ContinuationDecision;
  /** Results are queued or a continuation is scheduled (the goal check waits for these). */
  pending(): boolean;
  used(): number;
}

const sameOwner = (a: RunOwner | null, b: RunOwner) =>
  !!a && a.sessionId === b.sessionId && a.workspaceId === b.workspaceId;

export function createBackgroundContinuation(host: ContinuationHost): BackgroundContinuation {
  const defer = host.defer ?? ((fn) => void Promise.resolve().then(fn));
  let generation = 0;
  let used = 0;
  let queue: BackgroundResult[] = [];
  let owner: RunOwner | null = null;
  let suppressed = false;
  let scheduled = false;
  const running = new Map<number, Set<string>>();

  const clearQueue = () => {
    queue = [];
    owner = null;
  };

  async function continueNow(): Promise<void> {
    scheduled = false;
    if (suppressed || queue.length === 0) return;
    if (!sameOwner(owner, host.currentOwner())) {
      host.addNotice(otherSessionNotice(queue.length));
      clearQueue();
      return;
    }
    const taken = queue;
    const takenOwner = owner;
    clearQueue();
    used += 1;
    const started = await host.send(continuationPrompt(taken));
    if (started) return;
    used -= 1;
    if (host.mainRunActive()) {
      queue = [...taken, ...queue];
      owner = owner ?? takenOwner;
    } else host.addNotice(continuationNotice(taken.length, 'не удалось запустить новый ход модели'));
  }

  const api: BackgroundContinuation = {
    newPrompt() {
      generation += 1;
      used = 0;
      clearQueue();
      suppressed = false;
      return generation;
    },
    generation: () => generation,
    suppress() {
      suppressed = true;
    },
    suppressed: () => suppressed,
    workerStarted(id, gen) {
      const set = running.get(gen) ?? new Set<string>();
      set.add(id);
      running.set(gen, set);
    },
    workerFinished(result, gen, resultOwner) {
      running.get(gen)?.delete(result.id);
      if (gen !== generation || suppressed || !sameOwner(resultOwner, host.currentOwner())) return;
      if (queue.some((r) => r.id === result.id)) return;
      if (queue.length === 0) owner = resultOwner;
      queue.push(result);
      api.check();
    },
    check() {
      if (queue.length === 0) return 'wait';
      if (suppressed) {
        clearQueue();
        return 'drop';
      }
      if (!sameOwner(owner, host.currentOwner())) {
        host.addNotice(otherSessionNotice(queue.length));
        clearQueue();
        return 'drop';
      }
      if (scheduled || host.mainRunActive() || (running.get(generation)?.size ?? 0) > 0) return 'wait';
      const reason = !host.autoContinueEnabled()
        ? 'автопродолжение выключено в настройках'
        : used >= MAX_CONTINUATIONS_PER_PROMPT
          ? `лимит автопродолжений для этого хода исчерпан (${MAX_CONTINUATIONS_PER_PROMPT})`
          : null;
      if (reason) {
        host.addNotice(continuationNotice(queue.length, reason));
        clearQueue();
        return 'notice';
      }
      scheduled = true;
      defer(() => void continueNow());
      return 'continue';
    },
    pending: () => scheduled || queue.length > 0,
    used: () => used,
  };
  return api;
}

export interface GoalCheckHost {
  /** The goal client of the current workspace; null when there is no session. */
  client(): GoalClient | null;
  /** No main run, no attached server run and no background workers of this prompt. */
  idle(): boolean;
  /** Something else is in progress: a continuation, queued results or a schedule check. */
  busy(): boolean;
  /** Sends the round prompt as an automatic continuation; resolves, once its run has ended, whether it reached the model. */
  sendRound(prompt: string, roundNumber: number): Promise<boolean>;
  addNotice(text: string): void;
  /** A check was asked for while a round was in flight (its own run ended): run the end-of-run checks again. */
  recheck?(): void;
}

export interface GoalCheck {
  /** Runs one goal round attempt unless one is in progress or something else is; null when skipped. */
  check(signal?: AbortSignal): Promise<GoalRoundAttempt | null>;
  /** The owner stopped the last run. */
  ownerStopped(): void;
  /** A new user prompt lifts the owner's stop. */
  newPrompt(): void;
  /** A session switch forgets what the previous session's goal was. */
  reset(): void;
}

export function createGoalCheck(host: GoalCheckHost): GoalCheck {
  let previousGoal: Goal | null | undefined;
  let consecutiveBlocks = 0;
  let stopped = false;
  let lastNote: string | null = null;
  let inProgress = false;
  // A round waits for its run to end; the check that run's end asks for is taken up once the round is booked.
  let missed = false;
  // A session switch or a stop by the owner while a round is in flight wins over what the round started from.
  let session = 0;
  let stopChanges = 0;

  return {
    async check(signal) {
      if (inProgress) {
        missed = true;
        return null;
      }
      const client = host.client();
      if (!client || host.busy()) return null;
      inProgress = true;
      missed = false;
      const startSession = session;
      const startStops = stopChanges;
      try {
        const attempt = await runGoalRound({
          client,
          previousGoal,
          consecutiveBlocks,
          stopped,
          idle: host.idle(),
          sendRound: (prompt, round) => host.sendRound(prompt, round),
          signal,
        });
        if (session !== startSession) return null;
        if (attempt.reason !== 'unreadable') previousGoal = attempt.latestGoal;
        consecutiveBlocks = attempt.consecutiveBlocks;
        if (stopChanges === startStops) stopped = attempt.ownerStopped;
        if (attempt.note && attempt.note !== lastNote) host.addNotice(attempt.note);
        if (attempt.note) lastNote = attempt.note;
        return attempt;
      } finally {
        inProgress = false;
        if (missed && session === startSession) {
          missed = false;
          host.recheck?.();
        }
      }
    },
    ownerStopped() {
      stopped = true;
      stopChanges += 1;
    },
    newPrompt() {
      stopped = false;
      stopChanges += 1;
    },
    reset() {
      previousGoal = undefined;
      consecutiveBlocks = 0;
      lastNote = null;
      missed = false;
      session += 1;
    },
  };
}
