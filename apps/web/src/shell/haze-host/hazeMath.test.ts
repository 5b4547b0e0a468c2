import { describe, expect, it } from 'vitest';
import {
  FramePacer,
  addTap,
  advanceHazeSim,
  canvasSize,
  createHazeSim,
  maxScale,
  type FrameDecision,
} from './hazeMath';

describe('canvas size within the pixel budget', () => {
  it.each<[string, number | undefined, number | undefined, boolean, { width: number; height: number; scale: number }]>([
    [
      '1920×1080 with a mouse: scaled down to 235,000 pixels',
      1920,
      1080,
      true,
      { width: 646, height: 363, scale: 0.3366 },
    ],
    ['1280×800 with a mouse', 1280, 800, true, { width: 613, height: 383, scale: 0.479 }],
    [
      '1280×800 with a touch screen: 155,000 from a 0.4 start',
      1280,
      800,
      false,
      { width: 497, height: 311, scale: 0.3891 },
    ],
    ['a narrow window: 95,000', 700, 900, true, { width: 271, height: 349, scale: 0.3883 }],
    ['a small window inside the budget keeps the scale', 600, 300, true, { width: 300, height: 150, scale: 0.5 }],
    ['an unknown size reads as 1280×800', undefined, 0, true, { width: 613, height: 383, scale: 0.479 }],
  ])('%s', (_name, w, h, fine, expected) => {
    const size = canvasSize(w, h, maxScale(fine), fine);
    expect(size.width).toBe(expected.width);
    expect(size.height).toBe(expected.height);
    expect(size.scale).toBeCloseTo(expected.scale, 3);
    expect(size.width * size.height).toBeLessThanOrEqual(fine ? ((w ?? 1280) < 760 ? 95_000 : 235_000) : 155_000);
  });

  it('never goes below one pixel', () => {
    expect(canvasSize(1, 1, 0.24, true)).toMatchObject({ width: 1, height: 1 });
  });
});

/** Drives the pacer with frames `ms` apart and returns the drawn decisions. */
function run(
  pacer: FramePacer,
  start: number,
  frames: number,
  ms: number,
): { now: number; drawn: Extract<FrameDecision, { draw: true }>[] } {
  const drawn: Extract<FrameDecision, { draw: true }>[] = [];
  let now = start;
  for (let i = 0; i < frames; i += 1) {
    now += ms;
    const d = pacer.next(now);
    if (d.draw) drawn.push(d);
  }
  return { now, drawn };
}

describe('frame pacing and retuning', () => {
  it('skips callbacks that come before the interval less its tolerance, and caps dt', () => {
    const pacer = new FramePacer('active', 0.5);
    pacer.started(0);
    expect(pacer.next(16.7)).toEqual({ draw: false });
    expect(pacer.next(39.2)).toMatchObject({ draw: true, reset: false });
    const slow = pacer.next(39.2 + 120);
    expect(slow).toMatchObject({ draw: true, dt: 0.067 });
  });

  it('a gap over 250 ms draws a reset frame that is not sampled', () => {
    const pacer = new FramePacer('hero', 0.5);
    pacer.started(0);
    expect(pacer.next(1000)).toEqual({ draw: true, dt: 0.0167, reset: true, resize: false });
    expect(pacer.sampleCount()).toBe(0);
  });

  it('slow rounds lower the scale by 0.82 down to 0.24, then raise the interval to 50 ms', () => {
    const pacer = new FramePacer('hero', 0.5);
    pacer.started(0);
    let now = 0;
    const rounds: [number, boolean, number][] = [];
    for (let round = 0; round < 6; round += 1) {
      const r = run(pacer, now, 60, 80);
      now = r.now;
      rounds.push([Number(pacer.scale.toFixed(4)), r.drawn.at(-1)?.resize ?? false, pacer.interval]);
    }
    expect(rounds).toEqual([
      [0.41, true, 33.33],
      [0.3362, true, 33.33],
      [0.2757, true, 33.33],
      [0.24, true, 33.33],
      [0.24, false, 50],
      [0.24, false, 50],
    ]);
  });

  it('three good rounds in a row bring the interval back first, then grow the scale by ÷0.88 to the maximum', () => {
    const pacer = new FramePacer('active', 0.5);
    pacer.scale = 0.3;
    pacer.interval = 50;
    pacer.started(0);
    let now = 0;
    const rounds = (n: number) => {
      for (let i = 0; i < n; i += 1) now = run(pacer, now, 60, pacer.interval).now;
    };
    rounds(2);
    expect(pacer.interval).toBe(50);
    rounds(1);
    expect(pacer.interval).toBe(41.67);
    expect(pacer.scale).toBe(0.3);
    rounds(3);
    expect(pacer.scale).toBeCloseTo(0.3 / 0.88, 6);
    rounds(30);
    expect(pacer.scale).toBe(0.5);
  });

  it('a middling round resets the good streak', () => {
    const pacer = new FramePacer('active', 0.5);
    pacer.scale = 0.3;
    pacer.started(0);
    let now = run(pacer, 0, 120, 41.67).now;
    now = run(pacer, now, 60, 50).now; // 1.2 × target: neither slow nor good
    now = run(pacer, now, 60, 41.67).now;
    expect(pacer.scale).toBe(0.3);
    run(pacer, now, 120, 41.67);
    expect(pacer.scale).toBeCloseTo(0.3 / 0.88, 6);
  });

  it('a change of mode returns to the mode target and forgets the samples', () => {
    const pacer = new FramePacer('active', 0.5);
    pacer.started(0);
    run(pacer, 0, 10, 42);
    expect(pacer.sampleCount()).toBe(10);
    pacer.setMode('hero');
    expect(pacer.interval).toBe(33.33);
    expect(pacer.sampleCount()).toBe(0);
  });
});

describe('per-frame state', () => {
  const base = { mode: 'active' as const, mono: false, windowWidth: 1440, trail: true };

  it('a tap fades out 4 seconds after the press', () => {
    const sim = createHazeSim();
    addTap(sim, 0.2, 0.3);
    for (let t = 0; t < 3.9; t += 0.05) advanceHazeSim(sim, { ...base, dt: 0.05, reset: false });
    expect(sim.taps[0]!.weight).toBe(0.75);
    for (let i = 0; i < 4; i += 1) advanceHazeSim(sim, { ...base, dt: 0.05, reset: false });
    expect(sim.taps[0]!.weight).toBe(0);
  });

  it('taps fill four slots round robin', () => {
    const sim = createHazeSim();
    for (let i = 0; i < 5; i += 1) addTap(sim, i / 10, 0);
    expect(sim.taps.map((t) => t.x)).toEqual([0.4, 0.1, 0.2, 0.3]);
  });

  it('a reset frame has no trail and takes the strength at once; narrow windows get 0.75 of it', () => {
    const sim = createHazeSim();
    sim.target = [0.9, 0.1];
    expect(advanceHazeSim(sim, { ...base, dt: 0.0167, reset: true })).toMatchObject({ persist: 0, strength: 0.26 });
    expect(sim.pointer).toEqual([0.5, 0.6]);
    const eased = advanceHazeSim(sim, { ...base, mode: 'hero', windowWidth: 700, dt: 0.04, reset: false });
    expect(eased.strength).toBeGreaterThan(0.26);
    expect(eased.strength).toBeLessThan(0.36);
    expect(eased.persist).toBeCloseTo(Math.min(0.74, 0.22 ** (0.04 / 0.09)), 6);
    expect(sim.pointer[0]).toBeGreaterThan(0.5);
    expect(advanceHazeSim(sim, { ...base, dt: 0.04, reset: false, trail: false }).persist).toBe(0);
  });
});
