// The debounced transcript save of the current session: every change schedules it, a quiet spell of
// DEBOUNCE_MS (or MAX_WAIT_MS after the first pending change) writes it, and leaving the session flushes it.
import type { Transcript } from './transcript';

export const TRANSCRIPT_SAVE_DEBOUNCE_MS = 2500;
export const TRANSCRIPT_SAVE_MAX_WAIT_MS = 10000;

export interface TranscriptWriter {
  /** Marks the session's transcript as changed; `read` is called when the save happens. */
  schedule(sessionId: string, read: () => Transcript): void;
  /** Saves a pending change now; answers whether there was one. */
  flush(): boolean;
  /** Drops a pending change without saving it. */
  cancel(): void;
  pendingSessionId(): string | null;
}

export interface TranscriptWriterOptions {
  save: (sessionId: string, transcript: Transcript) => void;
  debounceMs?: number;
  maxWaitMs?: number;
}

export function createTranscriptWriter({
  save,
  debounceMs = TRANSCRIPT_SAVE_DEBOUNCE_MS,
  maxWaitMs = TRANSCRIPT_SAVE_MAX_WAIT_MS,
}: TranscriptWriterOptions): TranscriptWriter {
  let pending: { sessionId: string; read: () => Transcript; since: number } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const flush = (): boolean => {
    clear();
    const job = pending;
    pending = null;
    if (!job) return false;
    save(job.sessionId, job.read());
    return true;
  };

  return {
    schedule(sessionId, read) {
      // A change of another session first writes what the previous one had pending.
      if (pending && pending.sessionId !== sessionId) flush();
      const now = Date.now();
      pending = { sessionId, read, since: pending?.since ?? now };
      clear();
      const wait = Math.max(0, Math.min(debounceMs, pending.since + maxWaitMs - now));
      timer = setTimeout(flush, wait);
    },
    flush,
    cancel() {
      clear();
      pending = null;
    },
    pendingSessionId: () => pending?.sessionId ?? null,
  };
}
