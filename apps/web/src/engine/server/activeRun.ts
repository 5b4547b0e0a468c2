// The record of the server run this page follows, kept across reloads, and the choice of the run to
// re-attach to after one.
import { readStorage, removeStorage, writeStorage } from '../../shell/services/storage';
import { isFilledText, isObject } from '../../values';
import { resumeCursor } from '../../daemon/runEvents';
import type { RunRecord } from '../../daemon/runs';

export const ACTIVE_RUN_KEY = 'quor.runs.active.v1';

export interface ActiveRunRecord {
  runId: string;
  sessionId: string;
  cursor: number;
  ended?: true;
}

export function readActiveRun(): ActiveRunRecord | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(readStorage(ACTIVE_RUN_KEY) ?? '');
  } catch {
    return null;
  }
  if (!isObject(parsed)) return null;
  const { runId, sessionId, cursor, ended } = parsed;
  if (!isFilledText(runId) || !isFilledText(sessionId)) return null;
  if (typeof cursor !== 'number' || !Number.isInteger(cursor) || cursor < 0) return null;
  return { runId, sessionId, cursor, ...(ended === true ? { ended: true as const } : {}) };
}

export function writeActiveRun(record: { runId: string; sessionId: string; cursor: number; ended?: boolean }): void {
  const cursor = Number.isFinite(record.cursor) ? Math.max(0, Math.floor(record.cursor)) : 0;
  writeStorage(
    ACTIVE_RUN_KEY,
    JSON.stringify({
      runId: record.runId,
      sessionId: record.sessionId,
      cursor,
      ...(record.ended === true ? { ended: true } : {}),
    }),
  );
}

export function clearActiveRun(): void {
  removeStorage(ACTIVE_RUN_KEY);
}

/**
 * The run to follow after a reload and the cursor up to which its events are a replay: the stored run
 * while there is something left to read, else another running top-level run of the session.
 */
export function chooseReattach(
  record: ActiveRunRecord | null,
  runs: readonly RunRecord[],
  sessionId: string,
): { run: RunRecord; cursor: number } | null {
  const topLevelRunning = (r: RunRecord) =>
    r.sessionId === sessionId && r.status === 'running' && !r.parentRunId && !r.workerId;
  if (record && record.sessionId === sessionId) {
    const run = runs.find((r) => r.runId === record.runId);
    if (run) {
      const cursor = resumeCursor({
        ended: record.ended,
        cursor: record.cursor,
        status: run.status,
        sequence: run.sequence,
      });
      if (cursor !== null) return { run, cursor };
    }
    const other = runs.find((r) => r.runId !== record.runId && topLevelRunning(r));
    return other ? { run: other, cursor: 0 } : null;
  }
  const running = runs.find(topLevelRunning);
  return running ? { run: running, cursor: 0 } : null;
}
