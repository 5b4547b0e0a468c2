// Reasoning rows: the first reasoning text of a turn creates its row and shows at once; later texts are shown
// 75 ms later and stored into the row at most once a second. Shown and stored texts carry the time the
// thinking had taken when the text arrived, so the live view never lags the stored row.
export const REASONING_TICK_MS = 75;
export const REASONING_STORE_MS = 1000;

export interface ReasoningRowHost {
  /** Adds the row and answers its id. */
  addRow(row: { content: string; reasoningMs: number; textOffset?: number }, turn: number): string;
  updateRow(id: string, patch: { content: string; reasoningMs: number }): void;
  /** The live text the chat view shows for the row, with its thinking time. */
  publish(id: string, text: string, reasoningMs: number): void;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
}

export interface ReasoningRows {
  /** The turn's reasoning so far; `at` is when it arrived (now unless the stream stamps it). */
  text(turn: number, text: string, textOffset?: number, at?: number): void;
  /** The turn ended: its pending text is shown and stored now. */
  settle(turn: number): void;
  /** Stores every pending text. */
  flush(): void;
  /** Drops the turn's pending text; answers its row id so that the row can be removed. */
  discard(turn: number): string | null;
  rowOf(turn: number): string | null;
}

interface TurnRow {
  id: string;
  createdAt: number;
  pending: { text: string; at: number } | null;
}

export function createReasoningRows(host: ReasoningRowHost): ReasoningRows {
  const now = host.now ?? Date.now;
  const setTimer = host.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const turns = new Map<number, TurnRow>();
  let lastStored = -Infinity;
  let scheduled = false;

  const elapsed = (row: TurnRow, at: number) => Math.max(0, at - row.createdAt);
  const show = (row: TurnRow) => {
    if (row.pending) host.publish(row.id, row.pending.text, elapsed(row, row.pending.at));
  };
  const store = (row: TurnRow) => {
    if (!row.pending) return;
    host.updateRow(row.id, { content: row.pending.text, reasoningMs: elapsed(row, row.pending.at) });
    row.pending = null;
  };
  const tick = () => {
    scheduled = false;
    const due = now() - lastStored >= REASONING_STORE_MS;
    let waiting = false;
    for (const row of turns.values()) {
      if (!row.pending) continue;
      show(row);
      if (due) store(row);
      else waiting = true;
    }
    if (due) lastStored = now();
    if (waiting) schedule();
  };
  const schedule = () => {
    if (scheduled) return;
    scheduled = true;
    setTimer(tick, REASONING_TICK_MS);
  };

  return {
    text(turn, text, textOffset, at = now()) {
      const row = turns.get(turn);
      if (!row) {
        if (text.trim() === '') return;
        const id = host.addRow(
          { content: text, reasoningMs: 0, ...(textOffset !== undefined ? { textOffset } : {}) },
          turn,
        );
        turns.set(turn, { id, createdAt: at, pending: null });
        host.publish(id, text, 0);
        return;
      }
      row.pending = { text, at };
      schedule();
    },
    settle(turn) {
      const row = turns.get(turn);
      if (!row?.pending) return;
      show(row);
      store(row);
    },
    flush() {
      for (const row of turns.values()) {
        show(row);
        store(row);
      }
    },
    discard(turn) {
      const row = turns.get(turn);
      if (!row) return null;
      turns.delete(turn);
      return row.id;
    },
    rowOf: (turn) => turns.get(turn)?.id ?? null,
  };
}
