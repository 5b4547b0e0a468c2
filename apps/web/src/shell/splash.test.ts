import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../packages/ui/src/test/setup';

async function freshSplashModule() {
  vi.resetModules();
  return import('./splash');
}

function mountSplash(): HTMLElement {
  const el = document.createElement('div');
  el.id = 'quor-splash';
  el.setAttribute('aria-busy', 'true');
  document.body.appendChild(el);
  return el;
}

describe('splashLeaveDelay', () => {
  it.each([
    [0, false, 900],
    [250.4, false, 650],
    [899.6, false, 0],
    [5000, false, 0],
    [Number.NaN, false, 900],
    [Number.POSITIVE_INFINITY, false, 900],
    [-1, false, 900],
    [100, true, 0],
    [Number.NaN, true, 0],
  ])('at %s ms since start (reduced motion %s) waits %s ms', async (since, reduced, expected) => {
    const { splashLeaveDelay } = await freshSplashModule();
    expect(splashLeaveDelay(since, reduced)).toBe(expected);
  });
});

describe('removeStartupSplash', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '';
  });
  afterEach(() => {
    vi.useRealTimers();
    installMatchMedia(() => false);
  });

  it('waits out the minimum time, fades, then removes the splash 480 ms later; later calls do nothing', async () => {
    vi.spyOn(performance, 'now').mockReturnValue(300);
    const { removeStartupSplash } = await freshSplashModule();
    const el = mountSplash();
    removeStartupSplash();
    vi.advanceTimersByTime(599);
    expect(el.classList.contains('is-leaving')).toBe(false);
    vi.advanceTimersByTime(1);
    expect(el.classList.contains('is-leaving')).toBe(true);
    expect(el.getAttribute('aria-busy')).toBe('false');
    vi.advanceTimersByTime(479);
    expect(el.isConnected).toBe(true);
    vi.advanceTimersByTime(1);
    expect(el.isConnected).toBe(false);

    // A second splash (as after a root remount) is left alone: the hand-over happens once per load.
    const again = mountSplash();
    removeStartupSplash();
    vi.advanceTimersByTime(5000);
    expect(again.classList.contains('is-leaving')).toBe(false);
  });

  it('under reduced motion removes the splash at once, without delay or fade', async () => {
    installMatchMedia((q) => q === '(prefers-reduced-motion: reduce)');
    vi.spyOn(performance, 'now').mockReturnValue(10);
    const { removeStartupSplash } = await freshSplashModule();
    const el = mountSplash();
    removeStartupSplash();
    expect(el.isConnected).toBe(false);
  });

  it('a call before the splash exists does not use up the hand-over', async () => {
    const { removeStartupSplash } = await freshSplashModule();
    removeStartupSplash();
    const el = mountSplash();
    removeStartupSplash();
    vi.advanceTimersByTime(2000);
    expect(el.isConnected).toBe(false);
  });

  it('a throwing media query counts as no reduced motion', async () => {
    Object.defineProperty(window, 'matchMedia', {
      configurable: true,
      writable: true,
      value: () => {
        throw new Error('no media queries');
      },
    });
    vi.spyOn(performance, 'now').mockReturnValue(900);
    const { removeStartupSplash } = await freshSplashModule();
    const el = mountSplash();
    removeStartupSplash();
    expect(el.classList.contains('is-leaving')).toBe(true);
    expect(el.isConnected).toBe(true);
    vi.advanceTimersByTime(480);
    expect(el.isConnected).toBe(false);
  });
});
