// Watches the first seconds of animation frames and lowers the render profile when the machine
// visibly struggles: repeated windows with several long frames.
import { downgradeRenderProfile, getRenderProfile } from './renderProfile';

export interface FrameHealthOptions {
  windowMs: number;
  badFrameDeltaMs: number;
  badFramesPerWindow: number;
  windowsToDowngrade: number;
  durationMs: number;
  downgrade: () => void;
  requestFrame: (cb: (time: number) => void) => number;
  cancelFrame: (id: number) => void;
  setTimer: (cb: () => void, ms: number) => unknown;
  clearTimer: (id: unknown) => void;
}

export const FRAME_HEALTH_DEFAULTS = {
  windowMs: 1500,
  badFrameDeltaMs: 33,
  badFramesPerWindow: 3,
  windowsToDowngrade: 2,
  durationMs: 12000,
} as const;

/**
 * Counts the windows of bad frames: a window is `framesPerWindow` bad frames within `windowMs` of each
 * other, and each window ends no earlier than `windowMs` after the previous boundary (the start first),
 * so one burst never counts twice.
 */
export function countBadWindows(
  times: readonly number[],
  windowMs: number,
  framesPerWindow: number,
  startTime: number,
): number {
  const perWindow = Number.isFinite(framesPerWindow) ? Math.max(1, Math.floor(framesPerWindow)) : 1;
  const span = Number.isFinite(windowMs) ? Math.max(0, windowMs) : 0;
  let boundary = startTime;
  let count = 0;
  let read = 0;
  while (read + perWindow <= times.length) {
    const first = times[read]!;
    const last = times[read + perWindow - 1]!;
    if (last - first > span) {
      read += 1;
      continue;
    }
    count += 1;
    boundary = Math.max(last, boundary + span);
    while (read < times.length && times[read]! <= boundary) read += 1;
  }
  return count;
}

let current: FrameHealthMonitor | null = null;

export class FrameHealthMonitor {
  private readonly options: FrameHealthOptions;
  private frame: number | null = null;
  private timer: unknown = null;
  private start: number | null = null;
  private previous = 0;
  private readonly bad: number[] = [];
  private running = false;

  constructor(options: FrameHealthOptions) {
    this.options = options;
  }

  begin(): void {
    if (this.running) return;
    this.running = true;
    this.timer = this.options.setTimer(() => this.stop(), this.options.durationMs);
    this.frame = this.options.requestFrame(this.onFrame);
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    if (this.frame !== null) this.options.cancelFrame(this.frame);
    if (this.timer !== null) this.options.clearTimer(this.timer);
    this.frame = null;
    this.timer = null;
    if (current === this) current = null;
  }

  get active(): boolean {
    return this.running;
  }

  private readonly onFrame = (time: number): void => {
    this.frame = null;
    if (!this.running) return;
    const o = this.options;
    if (this.start === null) {
      this.start = time;
      this.previous = time;
    } else {
      if (time - this.start >= o.durationMs) {
        this.stop();
        return;
      }
      if (time - this.previous >= o.badFrameDeltaMs) this.bad.push(time);
      this.previous = time;
      if (countBadWindows(this.bad, o.windowMs, o.badFramesPerWindow, this.start) >= o.windowsToDowngrade) {
        this.stop();
        o.downgrade();
        return;
      }
    }
    this.frame = o.requestFrame(this.onFrame);
  };
}

/** Starts the page's monitor (stopping any earlier one); null when there is nothing to watch. */
export function startFrameHealthMonitor(overrides: Partial<FrameHealthOptions> = {}): FrameHealthMonitor | null {
  current?.stop();
  if (getRenderProfile() !== 'full') return null;
  const hasWindow = typeof window !== 'undefined' && typeof window.requestAnimationFrame === 'function';
  if (!overrides.requestFrame && !hasWindow) return null;
  const options: FrameHealthOptions = {
    ...FRAME_HEALTH_DEFAULTS,
    downgrade: () => {
      downgradeRenderProfile('frame-health');
    },
    requestFrame: (cb) => window.requestAnimationFrame(cb),
    cancelFrame: (id) => window.cancelAnimationFrame(id),
    setTimer: (cb, ms) => setTimeout(cb, ms),
    clearTimer: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
    ...overrides,
  };
  const monitor = new FrameHealthMonitor(options);
  current = monitor;
  monitor.begin();
  return monitor;
}
