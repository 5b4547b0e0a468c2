import { afterEach, describe, expect, it, vi } from 'vitest';
import { emptyTranscript } from './transcript';
import { createTranscriptWriter } from './transcriptWriter';

afterEach(() => {
  vi.useRealTimers();
});

function setup() {
  vi.useFakeTimers();
  const saves: [string, number][] = [];
  let version = 0;
  const writer = createTranscriptWriter({ save: (id, t) => saves.push([id, t.plan.length]) });
  const change = (id = 's1') => {
    version += 1;
    const v = version;
    writer.schedule(id, () => ({
      ...emptyTranscript(),
      plan: Array.from({ length: v }, (_, i) => ({ id: `p${i}`, text: 'x', status: 'pending' as const })),
    }));
  };
  return { writer, saves, change };
}

describe('transcriptWriter', () => {
  it('saves 2500 ms after the last change, and at most 10000 ms after the first one', () => {
    const { saves, change } = setup();
    change();
    vi.advanceTimersByTime(2000);
    change();
    vi.advanceTimersByTime(2499);
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saves).toEqual([['s1', 2]]);
    for (let t = 0; t < 6; t++) {
      change();
      vi.advanceTimersByTime(2000);
    }
    // Changes every 2 s never go quiet: the 10 s cap writes the newest state.
    expect(saves).toEqual([
      ['s1', 2],
      ['s1', 7],
    ]);
  });

  it('a change of another session flushes the pending one; flush and cancel act at once', () => {
    const { writer, saves, change } = setup();
    change('a');
    change('b');
    expect(saves).toEqual([['a', 1]]);
    expect(writer.flush()).toBe(true);
    expect(writer.flush()).toBe(false);
    change('b');
    writer.cancel();
    vi.advanceTimersByTime(20000);
    expect(saves).toEqual([
      ['a', 1],
      ['b', 2],
    ]);
  });
});
