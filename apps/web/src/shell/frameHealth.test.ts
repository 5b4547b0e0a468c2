import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { countBadWindows, startFrameHealthMonitor, type FrameHealthOptions } from './frameHealth';
import { RENDER_PROFILE_KEY, resetRenderProfile } from './renderProfile';

describe('countBadWindows', () => {
  it.each<[string, number[], number, number, number, number]>([
    ['no bad frames', [], 1500, 3, 0, 0],
    ['two bad frames are not a window', [100, 200], 1500, 3, 0, 0],
    ['three close together make one', [100, 200, 300], 1500, 3, 0, 1],
    ['six in one burst near the start count once', [100, 200, 300, 400, 500, 600], 1500, 3, 0, 1],
    ['two bursts more than a window apart count twice', [100, 200, 300, 2000, 2100, 2200], 1500, 3, 0, 2],
    ['a second burst inside the first window is swallowed', [100, 200, 300, 1400, 1450, 1500], 1500, 3, 0, 1],
    ['spread-out frames never form a window', [0, 1600, 3200, 4800, 6400], 1500, 3, 0, 0],
    [
      'a window found late ends at its last frame, so the next group may follow at once',
      [5000, 5100, 5200, 5300, 5400, 5500],
      1500,
      3,
      0,
      2,
    ],
    [
      'after that, the next window ends one window length later',
      [5000, 5100, 5200, 5300, 5400, 5500, 6600, 6650, 6700],
      1500,
      3,
      0,
      2,
    ],
    ['the window length is inclusive', [0, 750, 1500], 1500, 3, 0, 1],
    ['frames per window are floored and at least 1', [10, 20, 1600], 1500, 0.4, 0, 2],
    ['fractional frames per window', [10, 20, 30, 4000, 4010, 4020], 1500, 3.9, 0, 2],
    ['a negative window length means frames at the same time only', [10, 10, 10], -5, 3, 0, 1],
    [
      'the first window ends no earlier than a window after the start',
      [2600, 2700, 2800, 3900, 4000, 4100, 4200, 4300],
      1500,
      3,
      2500,
      2,
    ],
  ])('%s', (_name, times, windowMs, perWindow, start, expected) => {
    expect(countBadWindows(times, windowMs, perWindow, start)).toBe(expected);
  });
});

describe('FrameHealthMonitor', () => {
  let frames: Map<number, (t: number) => void>;
  let nextId: number;
  let timers: Array<{ cb: () => void; ms: number; cleared: boolean }>;

  const hooks = (downgrade: () => void): Partial<FrameHealthOptions> => ({
    downgrade,
    requestFrame: (cb) => {
      const id = nextId++;
      frames.set(id, cb);
      return id;
    },
    cancelFrame: (id) => frames.delete(id),
    setTimer: (cb, ms) => {
      const t = { cb, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { cleared: boolean }).cleared = true;
    },
  });

  /** Delivers frames at the given times, one pending callback each. */
  const play = (times: number[]) => {
    for (const t of times) {
      const pending = [...frames.entries()];
      frames.clear();
      for (const [, cb] of pending) cb(t);
    }
  };

  /** Smooth frames every 16 ms with slow (40 ms) gaps at the given moments. */
  const timeline = (until: number, slowAt: number[]) => {
    const out: number[] = [];
    let t = 0;
    while (t <= until) {
      out.push(t);
      t += slowAt.some((s) => s > t && s <= t + 40) ? 40 : 16;
    }
    return out;
  };

  beforeEach(() => {
    frames = new Map();
    nextId = 1;
    timers = [];
    localStorage.clear();
    resetRenderProfile();
    document.documentElement.setAttribute('data-render', 'full');
  });
  afterEach(() => {
    resetRenderProfile();
    document.documentElement.removeAttribute('data-render');
  });

  it('two bursts of slow frames more than a window apart downgrade once and stop', () => {
    const downgrade = vi.fn();
    const monitor = startFrameHealthMonitor(hooks(downgrade));
    play(timeline(6000, [200, 240, 280, 2400, 2440, 2480]));
    expect(downgrade).toHaveBeenCalledOnce();
    expect(monitor?.active).toBe(false);
    expect(frames.size).toBe(0);
    expect(timers[0]?.cleared).toBe(true);
  });

  it('one burst alone does not downgrade; the monitor ends after its duration', () => {
    const downgrade = vi.fn();
    const monitor = startFrameHealthMonitor(hooks(downgrade));
    play(timeline(11000, [200, 240, 280, 320, 360, 400]));
    expect(monitor?.active).toBe(true);
    play([12001]);
    expect(downgrade).not.toHaveBeenCalled();
    expect(monitor?.active).toBe(false);
  });

  it('its timer stops it even when frames stop arriving', () => {
    const monitor = startFrameHealthMonitor(hooks(vi.fn()));
    expect(timers[0]?.ms).toBe(12000);
    timers[0]?.cb();
    expect(monitor?.active).toBe(false);
    expect(frames.size).toBe(0);
  });

  it('starting a monitor stops the previous one', () => {
    const first = startFrameHealthMonitor(hooks(vi.fn()));
    const second = startFrameHealthMonitor(hooks(vi.fn()));
    expect(first?.active).toBe(false);
    expect(second?.active).toBe(true);
    expect(frames.size).toBe(1);
  });

  it('with the override "lite" it never starts', () => {
    localStorage.setItem(RENDER_PROFILE_KEY, 'lite');
    expect(startFrameHealthMonitor(hooks(vi.fn()))).toBeNull();
    expect(frames.size).toBe(0);
  });

  it('with the override "full" the default downgrade refuses and data-render stays "full"', () => {
    localStorage.setItem(RENDER_PROFILE_KEY, 'full');
    const { downgrade: _unused, ...rest } = hooks(vi.fn());
    startFrameHealthMonitor(rest);
    play(timeline(6000, [200, 240, 280, 2400, 2440, 2480]));
    expect(document.documentElement.getAttribute('data-render')).toBe('full');
  });
});
