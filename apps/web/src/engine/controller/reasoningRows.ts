// Reasoning rows: the first reasoning text of a turn creates its row and shows at once; later texts are shown
// 75 ms later and stored into the row at most once a second, with the time the thinking has taken so far.
export const REASONING_TICK_MS = 75;
export const REASONING_STORE_MS = 1000;

export interface ReasoningRowHost {
  /** Adds the row and answers its id. */
  addRow(row: { content: string; reasoningMs: number; textOffset?: number }, turn: number): string;
  updateRow(id: string, patch: { content: string; reasoningMs: number }): void;
  /** The live text the chat view shows for the row. */
  publish(id: string, text: string): void;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
}

export interface ReasoningRows {
  text(turn: number, text: string, textOffset?: number): void;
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

  const store = (row: TurnRow) => {
    if (!row.pending) return;
    host.updateRow(row.id, { content: row.pending.text, reasoningMs: Math.max(0, row.pending.at - row.createdAt) });
    row.pending = null;
  };
  const tick = () => {
    scheduled = false;
    const due = now() - lastStored >= REASONING_STORE_MS;
    let waiting = false;
    for (const row of turns.values()) {
      if (!row.pending) continue;
      host.publish(row.id, row.pending.text);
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
    text(turn, text, textOffset) {
      const row = turns.get(turn);
      if (!row) {
        if (text.trim() === '') return;
        const at = now();
        const id = host.addRow(
          { content: text, reasoningMs: 0, ...(textOffset !== undefined ? { textOffset } : {}) },
          turn,
        );
        turns.set(turn, { id, createdAt: at, pending: null });
        host.publish(id, text);
        return;
      }
      row.pending = { text, at: now() };
      schedule();
    },
    settle(turn) {
      const row = turns.get(turn);
      if (!row?.pending) return;
      host.publish(row.id, row.pending.text);
      store(row);
    },
    flush() {
      for (const row of turns.values()) {
        if (row.pending) host.publish(row.id, row.pending.text);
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
