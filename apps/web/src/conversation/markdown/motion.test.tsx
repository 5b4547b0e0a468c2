import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { Collapse, Shimmer, Swap } from './motion';

afterEach(() => {
  installMatchMedia(() => false);
  vi.useRealTimers();
});

// jsdom has no animations: the bodies settle by their time limit instead of animationend.
const settle = () =>
  act(() => {
    vi.advanceTimersByTime(600);
  });

describe('Collapse', () => {
  it('opens through "opening", keeps the old children while closing, and settles', () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<Collapse open={false}>body</Collapse>);
    expect(container.querySelector('.gv-collapse')).toBeNull();
    rerender(<Collapse open>body</Collapse>);
    const body = container.querySelector('.gv-collapse') as HTMLElement;
    expect(body.dataset.collapse).toBe('opening');
    settle();
    expect(body.dataset.collapse).toBeUndefined();
    rerender(<Collapse open={false}>changed</Collapse>);
    expect(body.dataset.collapse).toBe('closing');
    expect(body.textContent).toBe('body');
    settle();
    expect(container.querySelector('.gv-collapse')).toBeNull();
  });

  it('jumps straight to open or closed under reduced motion', () => {
    installMatchMedia(() => true);
    const { container, rerender } = render(<Collapse open={false}>x</Collapse>);
    rerender(<Collapse open>x</Collapse>);
    expect((container.querySelector('.gv-collapse') as HTMLElement).dataset.collapse).toBeUndefined();
    rerender(<Collapse open={false}>x</Collapse>);
    expect(container.querySelector('.gv-collapse')).toBeNull();
  });
});

describe('Swap and Shimmer', () => {
  it('keeps the leaving content hidden until its animation is over', () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<Swap stateKey="a">first</Swap>);
    rerender(<Swap stateKey="b">second</Swap>);
    expect(container.querySelector('.gv-swap-in')?.textContent).toBe('second');
    const out = container.querySelector('.gv-swap-out') as HTMLElement;
    expect(out.textContent).toBe('first');
    settle();
    expect(container.querySelector('.gv-swap-out')).toBeNull();
  });

  it('carries the text for the sweep', () => {
    const { container } = render(<Shimmer text="Думает…" />);
    expect(container.querySelector('.gv-shimmer-sweep')?.getAttribute('data-text')).toBe('Думает…');
  });
});
