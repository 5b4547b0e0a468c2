// The debounced transcript save: 2500 ms after the last change, and never later than 10000 ms after the first
// change that is still waiting.
export const SAVE_DEBOUNCE_MS = 2500;
export const SAVE_MAX_WAIT_MS = 10_000;

export interface SaveScheduler {
  /** A change of the session's journal. */
  schedule(sessionId: string): void;
  /** Saves the waiting change now (session switch, end of streaming, hiding or unloading the page). */
  flush(): void;
  /** Drops the waiting change without saving it. */
  cancel(): void;
  pendingSessionId(): string | null;
}

export interface SaveSchedulerOptions {
  save(sessionId: string): void;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export function createSaveScheduler(options: SaveSchedulerOptions): SaveScheduler {
  const now = options.now ?? Date.now;
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  let pending: { sessionId: string; firstAt: number } | null = null;
  let timer: unknown = null;

  const stopTimer = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
  };
  const flush = () => {
    stopTimer();
    const waiting = pending;
    pending = null;
    if (waiting) options.save(waiting.sessionId);
  };

  return {
    schedule(sessionId) {
      // A change of another session saves the waiting one first.
      if (pending && pending.sessionId !== sessionId) flush();
      const at = now();
      pending ??= { sessionId, firstAt: at };
      stopTimer();
      timer = setTimer(flush, Math.max(0, Math.min(SAVE_DEBOUNCE_MS, pending.firstAt + SAVE_MAX_WAIT_MS - at)));
    },
    flush,
    cancel() {
      stopTimer();
      pending = null;
    },
    pendingSessionId: () => pending?.sessionId ?? null,
  };
}
