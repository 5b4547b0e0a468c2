// The haze's cost controls and per-frame state, free of WebGL so they can be checked alone: the pixel budget
// and render scale, the frame pacing that adapts to measured frame times, and the pointer, taps and trail.

export type HazeMode = 'hero' | 'active';

export const PIXEL_BUDGET_FINE = 235_000;
export const PIXEL_BUDGET_COARSE = 155_000;
export const PIXEL_BUDGET_NARROW = 95_000;
export const NARROW_WINDOW_PX = 760;
export const MIN_SCALE = 0.24;
export const MAX_SCALE_FINE = 0.5;
export const MAX_SCALE_COARSE = 0.4;
export const DEFAULT_WIDTH = 1280;
export const DEFAULT_HEIGHT = 800;
export const RESIZE_SETTLE_MS = 140;

export const TARGET_INTERVAL_MS: Record<HazeMode, number> = { hero: 33.33, active: 41.67 };
export const SLOW_INTERVAL_MS = 50;
export const SAMPLE_ROUND = 60;
export const SAMPLES_AVERAGED = 57;
export const GAP_RESET_MS = 250;
export const RESET_DT = 0.0167;
export const MAX_DT = 0.067;
export const SLOW_FACTOR = 1.45;
export const GOOD_FACTOR = 1.12;
export const GOOD_ROUNDS = 3;
export const SCALE_DOWN = 0.82;
export const SCALE_UP = 0.88;

export const STRENGTH: Record<HazeMode, number> = { active: 0.26, hero: 0.48 };
export const TAP_SLOTS = 4;
export const TAP_LIFE_S = 4;
export const TAP_WEIGHT = 0.75;

export function maxScale(finePointer: boolean): number {
  return finePointer ? MAX_SCALE_FINE : MAX_SCALE_COARSE;
}

export function pixelBudget(width: number, finePointer: boolean): number {
  if (width < NARROW_WINDOW_PX) return PIXEL_BUDGET_NARROW;
  return finePointer ? PIXEL_BUDGET_FINE : PIXEL_BUDGET_COARSE;
}

export interface CanvasSize {
  width: number;
  height: number;
  /** The scale used for this size, after the pixel budget. */
  scale: number;
}

function known(value: number | undefined, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback;
}

export function canvasSize(
  windowWidth: number | undefined,
  windowHeight: number | undefined,
  scale: number,
  finePointer: boolean,
): CanvasSize {
  const w = known(windowWidth, DEFAULT_WIDTH);
  const h = known(windowHeight, DEFAULT_HEIGHT);
  const budget = pixelBudget(w, finePointer);
  let s = scale;
  const pixels = w * h * s * s;
  if (pixels > budget) s *= Math.sqrt(budget / pixels);
  return { width: Math.max(1, Math.floor(w * s)), height: Math.max(1, Math.floor(h * s)), scale: s };
}

export function frameTolerance(intervalMs: number): number {
  return intervalMs <= 17 ? 3.5 : 2.5;
}

export type FrameDecision = { draw: false } | { draw: true; dt: number; reset: boolean; resize: boolean };

/** Paces frames and retunes the render scale and interval after every 60 sampled frames. */
export class FramePacer {
  interval: number;
  scale: number;
  readonly maxScale: number;
  private mode: HazeMode;
  private last = 0;
  private goodStreak = 0;
  private readonly samples: number[] = [];

  constructor(mode: HazeMode, maxScaleValue: number) {
    this.mode = mode;
    this.interval = TARGET_INTERVAL_MS[mode];
    this.maxScale = maxScaleValue;
    this.scale = maxScaleValue;
  }

  /** A change of mode starts over at the mode's target and forgets the samples. */
  setMode(mode: HazeMode): void {
    if (mode === this.mode) return;
    this.mode = mode;
    this.interval = TARGET_INTERVAL_MS[mode];
    this.samples.length = 0;
  }

  /** The loop (re)starts: the frame drawn now is the reference for the next one. */
  started(now: number): void {
    this.last = now;
  }

  sampleCount(): number {
    return this.samples.length;
  }

  next(now: number): FrameDecision {
    const elapsed = now - this.last;
    if (elapsed < this.interval - frameTolerance(this.interval)) return { draw: false };
    this.last = now;
    if (elapsed > GAP_RESET_MS) return { draw: true, dt: RESET_DT, reset: true, resize: false };
    this.samples.push(elapsed);
    const resize = this.samples.length >= SAMPLE_ROUND ? this.retune() : false;
    return { draw: true, dt: Math.min(MAX_DT, elapsed / 1000), reset: false, resize };
  }

  /** Answers whether the render scale changed (the canvas must be resized). */
  private retune(): boolean {
    const sorted = [...this.samples].sort((a, b) => a - b).slice(0, SAMPLES_AVERAGED);
    this.samples.length = 0;
    const average = sorted.reduce((sum, v) => sum + v, 0) / sorted.length;
    const target = Math.max(this.interval, 16.67);
    const modeTarget = TARGET_INTERVAL_MS[this.mode];
    if (average > SLOW_FACTOR * target) {
      this.goodStreak = 0;
      if (this.scale > 0.25) {
        this.scale = Math.max(MIN_SCALE, SCALE_DOWN * this.scale);
        return true;
      }
      if (this.interval < SLOW_INTERVAL_MS) this.interval = SLOW_INTERVAL_MS;
      return false;
    }
    if (average <= GOOD_FACTOR * target) {
      this.goodStreak += 1;
      if (this.goodStreak < GOOD_ROUNDS) return false;
      this.goodStreak = 0;
      if (this.interval > modeTarget) {
        this.interval = modeTarget;
        return false;
      }
      if (this.scale < this.maxScale - 0.01) {
        this.scale = Math.min(this.maxScale, this.scale / SCALE_UP);
        return true;
      }
      return false;
    }
    this.goodStreak = 0;
    return false;
  }
}

export interface Tap {
  x: number;
  y: number;
  age: number;
  weight: number;
}

export interface HazeSim {
  pointer: [number, number];
  target: [number, number];
  velocity: [number, number];
  strength: number;
  mono: number;
  taps: Tap[];
  nextTap: number;
}

export function createHazeSim(): HazeSim {
  return {
    pointer: [0.5, 0.6],
    target: [0.5, 0.6],
    velocity: [0, 0],
    strength: 0,
    mono: 0,
    taps: Array.from({ length: TAP_SLOTS }, () => ({ x: 0, y: 0, age: 0, weight: 0 })),
    nextTap: 0,
  };
}

/** A press writes a tap into the next of four slots, round robin. */
export function addTap(sim: HazeSim, x: number, y: number): void {
  sim.taps[sim.nextTap] = { x, y, age: 0, weight: TAP_WEIGHT };
  sim.nextTap = (sim.nextTap + 1) % TAP_SLOTS;
}

export interface FrameInputs {
  dt: number;
  reset: boolean;
  mode: HazeMode;
  mono: boolean;
  windowWidth: number;
  trail: boolean;
}

export interface FrameUniforms {
  strength: number;
  persist: number;
  blur: number;
}

/** Advances the pointer, eased values and taps by one frame and answers the frame's trail and strength. */
export function advanceHazeSim(sim: HazeSim, input: FrameInputs): FrameUniforms {
  const target = STRENGTH[input.mode] * (input.windowWidth < NARROW_WINDOW_PX ? 0.75 : 1);
  const mono = input.mono ? 1 : 0;
  const { dt } = input;
  if (dt > 0 && !input.reset) {
    const follow = 1 - Math.exp(-5.5 * dt);
    const [px, py] = sim.pointer;
    const nx = px + (sim.target[0] - px) * follow;
    const ny = py + (sim.target[1] - py) * follow;
    const step = Math.max(dt, 0.008);
    sim.velocity = [(nx - px) / step, (ny - py) / step];
    sim.pointer = [nx, ny];
    const ease = 1 - Math.exp(-7.5 * dt);
    sim.strength += (target - sim.strength) * ease;
    sim.mono += (mono - sim.mono) * ease;
  } else {
    sim.velocity = [0, 0];
    sim.strength = target;
    sim.mono = mono;
  }
  for (const tap of sim.taps) {
    if (tap.weight <= 0) continue;
    tap.age += dt;
    if (tap.age > TAP_LIFE_S) tap.weight = 0;
  }
  const persist = input.trail && !input.reset && dt > 0 ? Math.min(0.74, Math.pow(0.22, dt / 0.09)) : 0;
  const blur = Math.min(0.045, Math.max(0.008, 1.35 * dt));
  return { strength: sim.strength, persist, blur };
}
