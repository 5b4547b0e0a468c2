// Session totals recounted over the daemon's whole journal, so that the loaded window and compaction do not
// change them: turns that did work, steps, tool calls, and the model, tool, first-token and decode times.

export interface JournalStats {
  scope: 'whole-log' | 'loaded-window';
  turns: number;
  steps: number;
  toolCalls: number;
  llmMs: number | null;
  toolMs: number | null;
  firstTokenMs: number | null;
  decodeMs: number | null;
  startedAt: string | null;
  endedAt: string | null;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

interface Read {
  type: string;
  at: number | null;
  record: Obj;
}

const TIME_KEYS = ['occurredAtMs', 'timestamp', 'timestamp_millis', 'timestampMs'] as const;

function timeOf(v: unknown): number | null {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '') {
    const ms = Date.parse(v);
    if (Number.isFinite(ms)) return ms;
  }
  return null;
}

/** An event is the record itself or wraps it in `event` or `kind` (with the times in `envelope`). */
export function readJournalEvent(raw: unknown): Read | null {
  if (!isObj(raw)) return null;
  const inner = isObj(raw.event) ? raw.event : isObj(raw.kind) ? raw.kind : raw;
  const envelope = isObj(raw.envelope) ? raw.envelope : {};
  const typeText = typeof inner.type === 'string' ? inner.type : typeof inner.kind === 'string' ? inner.kind : '';
  const type = typeText.toLowerCase().replace(/[^a-z0-9]/g, '');
  let at: number | null = null;
  for (const key of TIME_KEYS) if (at === null) at = timeOf(envelope[key]);
  for (const key of [...TIME_KEYS, 'occurredAt', 'at'] as const) if (at === null) at = timeOf(inner[key] ?? raw[key]);
  return { type, at, record: inner };
}

const callIdOf = (r: Obj): string | null =>
  typeof r.callId === 'string' ? r.callId : typeof r.call_id === 'string' ? r.call_id : null;

function commandOf(r: Obj): string {
  const args = r.arguments ?? r.args ?? r.input;
  let parsed: unknown = args;
  if (typeof args === 'string') {
    try {
      parsed = JSON.parse(args);
    } catch {
      return args.trim();
    }
  }
  if (isObj(parsed)) {
    const c = parsed.command ?? parsed.cmd;
    if (typeof c === 'string') return c;
  }
  return typeof args === 'string' ? args.trim() : JSON.stringify(args ?? '');
}

const nameOf = (r: Obj): string => (typeof r.name === 'string' ? r.name : typeof r.tool === 'string' ? r.tool : '');
const SYNTHETIC_CALL = /^tool-\d+$/;

/** Calls whose id is "tool-{digits}" and that repeat another call of the same turn, name and command. */
function duplicateCalls(events: Read[]): Set<string> {
  const dropped = new Set<string>();
  let turn: Read[] = [];
  const flush = () => {
    const calls = turn.filter((e) => e.type === 'toolcall');
    for (const c of calls) {
      const id = callIdOf(c.record);
      if (id === null || !SYNTHETIC_CALL.test(id)) continue;
      const twin = calls.some((o) => {
        const oid = callIdOf(o.record);
        return (
          o !== c &&
          oid !== null &&
          !SYNTHETIC_CALL.test(oid) &&
          nameOf(o.record) === nameOf(c.record) &&
          commandOf(o.record) === commandOf(c.record)
        );
      });
      if (twin) dropped.add(id);
    }
    turn = [];
  };
  for (const e of events) {
    if (e.type === 'turnstart' || e.type === 'turnstarted') flush();
    turn.push(e);
  }
  flush();
  return dropped;
}

const nonEmpty = (r: Obj) =>
  (typeof r.delta === 'string' && r.delta !== '') || (typeof r.text === 'string' && r.text !== '');

export function journalStats(raw: readonly unknown[]): JournalStats | null {
  const all = raw.map(readJournalEvent).filter((e): e is Read => e !== null);
  const dropped = duplicateCalls(all);
  const events = all.filter((e) => {
    // Reminders and answer ratings live in the same journal but are no part of the work: they would move
    // the session's times.
    if (e.type.startsWith('schedule') || e.type.startsWith('feedback')) return false;
    if (e.type !== 'toolcall' && e.type !== 'toolresult') return true;
    const id = callIdOf(e.record);
    return id === null || !dropped.has(id);
  });
  let turnsWithSteps = 0;
  let turnHasSteps = false;
  let inTurn = false;
  let steps = 0;
  let toolCalls = 0;
  const sums = { llm: 0, tool: 0, first: 0, decode: 0 };
  const measured = { llm: false, tool: false, first: false, decode: false };
  let llmStart: number | null = null;
  let firstChunk: number | null = null;
  let messageSeen = false;
  const openCalls = new Map<string, number>();
  const add = (key: keyof typeof sums, from: number | null, to: number | null) => {
    if (from === null || to === null) return;
    const d = to - from;
    if (!Number.isFinite(d) || d < 0) return;
    sums[key] += d;
    measured[key] = true;
  };
  const closeTurn = () => {
    if (inTurn && turnHasSteps) turnsWithSteps += 1;
    inTurn = false;
    turnHasSteps = false;
  };
  for (const e of events) {
    switch (e.type) {
      case 'turnstart':
      case 'turnstarted':
        closeTurn();
        inTurn = true;
        break;
      case 'stepstart':
      case 'stepstarted':
        llmStart = e.at;
        firstChunk = null;
        messageSeen = false;
        break;
      case 'requestheader':
        if (e.at !== null && (llmStart === null || e.at > llmStart)) llmStart = e.at;
        break;
      case 'assistantchunk':
      case 'modeldelta':
        if (firstChunk === null && nonEmpty(e.record) && e.at !== null) {
          firstChunk = e.at;
          add('first', llmStart, e.at);
        }
        break;
      case 'assistantmessage':
        if (!messageSeen) {
          messageSeen = true;
          add('llm', llmStart, e.at);
          add('decode', firstChunk, e.at);
        }
        break;
      case 'toolcall': {
        toolCalls += 1;
        const id = callIdOf(e.record);
        if (id !== null && e.at !== null) openCalls.set(id, e.at);
        break;
      }
      case 'toolresult': {
        const id = callIdOf(e.record);
        if (id !== null && openCalls.has(id)) {
          add('tool', openCalls.get(id)!, e.at);
          openCalls.delete(id);
        }
        break;
      }
      case 'stepend':
      case 'stepended':
        steps += 1;
        turnHasSteps = true;
        break;
      case 'turnend':
      case 'turnended':
      case 'terminal':
        openCalls.clear();
        break;
      default:
    }
  }
  closeTurn();
  // `turns` counts only turns with steps: a journal of turns without any (as the mirror of a local run
  // writes) has nothing to count, and the loaded window's own numbers stand instead of two zeros.
  if (turnsWithSteps === 0 && steps === 0) return null;
  const times = events.map((e) => e.at).filter((t): t is number => t !== null);
  const iso = (t: number | undefined) => (t === undefined ? null : new Date(t).toISOString());
  return {
    scope: 'whole-log',
    turns: turnsWithSteps,
    steps,
    toolCalls,
    llmMs: measured.llm ? sums.llm : null,
    toolMs: measured.tool ? sums.tool : null,
    firstTokenMs: measured.first ? sums.first : null,
    decodeMs: measured.decode ? sums.decode : null,
    startedAt: iso(times[0]),
    endedAt: iso(times[times.length - 1]),
  };
}
