// The interrupted-run offer after a reload: read the in-flight record once the session store is ready, keep a
// fresh one of the restored session for the recovery bar, and clear anything else without a word.
import {
  clearInflightRun,
  decideRecovery,
  readInflightRun,
  recoveryNotice,
  type InflightRunRecord,
} from './inflightRun';

export interface RunRecoveryOffer {
  notice: string;
  record: InflightRunRecord;
}

/**
 * Once the restored session is known: the offer for a "resume" decision on the record the earlier page left;
 * any other such record is cleared silently. A record this page's own run wrote meanwhile is never offered nor
 * cleared.
 */
export function recoveryAtStartup(
  earlier: InflightRunRecord | null,
  currentSessionId: string | null,
  now: number = Date.now(),
): RunRecoveryOffer | null {
  const stored = readInflightRun();
  if (!earlier || stored?.runId !== earlier.runId) return null;
  const decision = decideRecovery(stored, currentSessionId, now);
  if (decision.kind === 'resume') return { notice: recoveryNotice(decision), record: decision.record };
  if (decision.kind === 'discard') clearInflightRun();
  return null;
}

/** What the controller does when the owner picks an action of the bar. */
export interface RecoveryHost {
  /** Makes the text the paused partial answer of the session and marks the run paused (or clears the mark). */
  setPausedPartial(text: string | null): void;
  /** `resumeRun` of the controller. */
  resumeRun(): 'resumed' | 'no_run';
  /** Hides the bar. */
  hide(): void;
}

/** "Продолжить": continue the last prompt from the saved part; the bar stays when nothing started. */
export function resumeRecovered(offer: RunRecoveryOffer, host: RecoveryHost): boolean {
  host.setPausedPartial(offer.record.streamedText);
  if (host.resumeRun() !== 'resumed') return false;
  clearInflightRun();
  host.hide();
  return true;
}

/** "Завершить": drop the paused mark and the record. */
export function dismissRecovered(host: RecoveryHost): void {
  host.setPausedPartial(null);
  clearInflightRun();
  host.hide();
}
