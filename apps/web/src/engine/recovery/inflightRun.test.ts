import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  clearInflightRun,
  createInflightRecorder,
  decideRecovery,
  INFLIGHT_RUN_KEY,
  onPageUnload,
  readInflightRun,
  recoveryNotice,
  serializeInflightRun,
  writeInflightRun,
  type InflightRunRecord,
} from './inflightRun';

const NOW = 1_700_000_000_000;

function record(extra: Partial<InflightRunRecord> = {}): InflightRunRecord {
  return {
    runId: 'run-1',
    sessionId: 's1',
    startedAt: NOW - 1000,
    updatedAt: NOW,
    turnIndex: 0,
    model: 'm',
    streamedText: '',
    truncated: false,
    ...extra,
  };
}

const bytes = (text: string) => new TextEncoder().encode(text).length;

afterEach(() => localStorage.clear());

describe('storing the record', () => {
  it('keeps the last 20000 characters of a 30000-character answer', () => {
    const text = 'a'.repeat(10000) + 'b'.repeat(20000);
    expect(writeInflightRun(record({ streamedText: text }))).toBe(true);
    expect(readInflightRun()).toMatchObject({ streamedText: 'b'.repeat(20000), truncated: true });
  });

  it.each<[string, string]>([
    ['emoji', '😀'.repeat(20000)],
    ['escaped controls and quotes', '"\n\u0001'.repeat(15000)],
    ['mixed widths', '😀\u0001я'.repeat(9000)],
  ])('cuts %s from the front to stay within 65536 bytes without splitting a pair', (_case, text) => {
    const json = serializeInflightRun(record({ streamedText: text }))!;
    expect(bytes(json)).toBeLessThanOrEqual(65536);
    const stored = JSON.parse(json) as InflightRunRecord;
    expect(stored.truncated).toBe(true);
    expect(text.endsWith(stored.streamedText)).toBe(true);
    expect(stored.streamedText).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
    // Nearly full: not even one more character would have fitted.
    expect(bytes(json)).toBeGreaterThan(65536 - 12);
  });

  it('cuts long fields to 512 characters, zeroes non-numbers and drops an invalid last step', () => {
    const json = serializeInflightRun({
      ...record(),
      runId: 'r'.repeat(600),
      startedAt: 'x' as unknown as number,
      turnIndex: 2.9,
      lastStep: { name: '', status: 'running', startedAt: 1 },
    })!;
    const stored = JSON.parse(json);
    expect(stored.runId).toHaveLength(512);
    expect(stored.startedAt).toBe(0);
    expect(stored.turnIndex).toBe(2);
    expect('lastStep' in stored).toBe(false);
  });

  it('writes nothing without a run id or without storage', () => {
    expect(writeInflightRun(record({ runId: '' }))).toBe(false);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(writeInflightRun(record())).toBe(false);
  });

  it('reads a damaged or incomplete record as none', () => {
    for (const stored of [
      '{oops',
      '[]',
      JSON.stringify({ ...record(), runId: '' }),
      JSON.stringify({ ...record(), updatedAt: 'x' }),
    ]) {
      localStorage.setItem(INFLIGHT_RUN_KEY, stored);
      expect(readInflightRun()).toBeNull();
    }
    writeInflightRun(record());
    clearInflightRun();
    expect(readInflightRun()).toBeNull();
  });
});

describe('decideRecovery', () => {
  it.each<[string, InflightRunRecord | null, string, string?]>([
    ['no record', null, 'none'],
    ['updated 11 minutes ago', record({ startedAt: NOW - 700_000, updatedAt: NOW - 660_000 }), 'discard', 'stale'],
    ['updated in the future', record({ updatedAt: NOW + 1 }), 'discard', 'stale'],
    ['started after its update', record({ startedAt: NOW, updatedAt: NOW - 1 }), 'discard', 'stale'],
    ['another session', record({ sessionId: 's2' }), 'discard', 'different-session'],
    [
      'a finished last step',
      record({ lastStep: { name: 'read_file', status: 'ok', startedAt: NOW } }),
      'discard',
      'already-stopped',
    ],
    [
      'updated 2 minutes ago',
      record({ startedAt: NOW - 200_000, updatedAt: NOW - 120_000 }),
      'resume',
      'interrupted-by-reload',
    ],
  ])('%s', (_case, rec, kind, reason) => {
    const decision = decideRecovery(rec, 's1', NOW);
    expect(decision.kind).toBe(kind);
    if (reason) expect(decision).toMatchObject({ reason });
    expect(recoveryNotice(decision) !== '').toBe(kind === 'resume');
  });
});

describe('onPageUnload', () => {
  it('flushes, then reports the stored run as orphaned; registering again replaces the functions', () => {
    const first = vi.fn();
    const flush = vi.fn(() => {
      throw new Error('ignored');
    });
    const cancelOrphan = vi.fn();
    const off = onPageUnload(first, first);
    expect(onPageUnload(flush, cancelOrphan)).toBe(off);
    writeInflightRun(record());
    window.dispatchEvent(new Event('pagehide'));
    expect(first).not.toHaveBeenCalled();
    expect(flush).toHaveBeenCalledTimes(1);
    expect(cancelOrphan).toHaveBeenCalledWith('run-1');
    off();
    window.dispatchEvent(new Event('beforeunload'));
    expect(flush).toHaveBeenCalledTimes(1);
  });
});

describe('createInflightRecorder', () => {
  it('writes the start at once, step changes in the next task, text-only changes at most every 1200 ms, and clears', () => {
    let now = 0;
    const written: InflightRunRecord[] = [];
    const timers = new Map<number, { fn: () => void; ms: number }>();
    let ids = 0;
    const fire = () => {
      const [id, timer] = [...timers][0]!;
      timers.delete(id);
      timer.fn();
    };
    const cleared = vi.fn();
    const recorder = createInflightRecorder({
      now: () => now,
      write: (r) => (written.push(r), true),
      clear: cleared,
      setTimer: (fn, ms) => (timers.set(++ids, { fn, ms }), ids),
      clearTimer: (id) => timers.delete(id as number),
    });
    recorder.start({ runId: 'run-1', sessionId: 's1', model: 'm' });
    expect(written[0]).toMatchObject({ turnIndex: 0, lastStep: { name: 'model', status: 'running' } });
    now = 100;
    recorder.update({ streamedText: 'a' });
    recorder.update({ streamedText: 'ab' });
    expect(written).toHaveLength(1);
    expect([...timers.values()].map((t) => t.ms)).toEqual([1100]);
    now = 200;
    // The step's change replaces the later text write: both go out together, once, in the next task.
    recorder.update({ lastStep: { name: 'grep', status: 'running', startedAt: 200 } });
    recorder.update({ turnIndex: 1 });
    expect(written).toHaveLength(1);
    expect([...timers.values()].map((t) => t.ms)).toEqual([0]);
    now = 201;
    fire();
    expect(written).toHaveLength(2);
    expect(written[1]).toMatchObject({ streamedText: 'ab', turnIndex: 1, lastStep: { name: 'grep' }, updatedAt: 201 });
    expect(timers.size).toBe(0);
    now = 300;
    recorder.update({ streamedText: 'abc' });
    expect(timers.size).toBe(1);
    now = 1400;
    fire();
    expect(written[2]).toMatchObject({ streamedText: 'abc', updatedAt: 1400 });
    // Hiding the page writes what waits at once.
    recorder.update({ lastStep: { name: 'shell', status: 'running', startedAt: 1400 } });
    recorder.flush();
    expect(written[3]).toMatchObject({ lastStep: { name: 'shell' } });
    expect(timers.size).toBe(0);
    recorder.update({ turnIndex: 2 });
    recorder.clear();
    expect(cleared).toHaveBeenCalled();
    expect(timers.size).toBe(0);
    recorder.update({ streamedText: 'late' });
    expect(written).toHaveLength(4);
  });
});
