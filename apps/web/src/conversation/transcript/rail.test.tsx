import { act, fireEvent, render, screen } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TRANSCRIPT_NAVIGATE_EVENT, TurnRail } from './TurnRail';
import { TURN_INDEX_ATTRIBUTE } from './useTranscriptWindow';
import {
  activeCardIndex,
  hitBoxHeight,
  previewLeft,
  railPlacement,
  reachStatement,
  sampleTickIndexes,
} from './railGeometry';

describe('rail geometry', () => {
  it('samples at most 60 ticks over long sessions', () => {
    expect(sampleTickIndexes(5)).toEqual([0, 1, 2, 3, 4]);
    const many = sampleTickIndexes(200);
    expect(many).toHaveLength(60);
    expect([many[0], many[1], many.at(-1)]).toEqual([0, 3, 199]);
  });

  it('fits the rail in the gutter of a wide enough window, else not at all', () => {
    const panel = { left: 0, right: 1200, top: 0, bottom: 600 };
    expect(railPlacement(panel, 1000, 1440)).toEqual({ left: 1014, width: 30, top: 10, height: 580 });
    expect(railPlacement(panel, 1170, 1440)).toBeNull();
    expect(railPlacement(panel, 1000, 999)).toBeNull();
    expect(railPlacement({ ...panel, bottom: 100 }, 1000, 1440)).toBeNull();
  });

  it('finds the active turn at the edges and at the reading line', () => {
    const tops = [0, 400, 800, 1200];
    expect(activeCardIndex(tops, 1000, 2000, 1000)).toBe(3);
    expect(activeCardIndex(tops, 2, 2000, 1000)).toBe(0);
    expect(activeCardIndex(tops, 500, 2000, 1000)).toBe(2);
    expect(hitBoxHeight(580, 2)).toBe(8);
    expect(hitBoxHeight(100, 60)).toBe(3);
    expect(previewLeft({ left: 1300, width: 30, top: 0, height: 100 }, 1440)).toBe(1042);
    expect(reachStatement('durable', true)).toBe('Контур всей сессии; более ранние ходы не подгружены');
  });
});

describe('TurnRail', () => {
  const original = Element.prototype.getBoundingClientRect;
  beforeEach(() => {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1440 });
    Element.prototype.getBoundingClientRect = function rect(this: Element) {
      const scroller = this.closest('[data-testid="scroll"]') as HTMLElement | null;
      if (this.getAttribute('data-testid') === 'scroll') return new DOMRect(0, 0, 1200, 600);
      const index = this.getAttribute(TURN_INDEX_ATTRIBUTE);
      if (index !== null) return new DOMRect(200, Number(index) * 400 - (scroller?.scrollTop ?? 0), 800, 380);
      return new DOMRect(0, 0, 0, 0);
    };
  });
  afterEach(() => {
    Element.prototype.getBoundingClientRect = original;
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1024 });
  });

  function Transcript({ turns, onNavigate }: { turns: number; onNavigate?: () => void }) {
    const ref = useRef<HTMLDivElement | null>(null);
    return (
      <>
        <div ref={ref} data-testid="scroll">
          {Array.from({ length: turns }, (_, i) => (
            <div
              key={i}
              {...{ [TURN_INDEX_ATTRIBUTE]: i }}
              data-turn-label={`задача ${i + 1}`}
              data-turn-status={i === 1 ? 'error' : 'ok'}
            />
          ))}
        </div>
        <TurnRail containerRef={ref} onUserNavigate={onNavigate} />
      </>
    );
  }

  function layout(el: HTMLElement, scrollHeight: number) {
    Object.defineProperty(el, 'scrollHeight', { configurable: true, value: scrollHeight });
    Object.defineProperty(el, 'clientHeight', { configurable: true, value: 600 });
  }

  it('shows no rail for fewer than three turns, and keeps the native scrollbar', async () => {
    render(<Transcript turns={2} />);
    await act(async () => {});
    expect(screen.queryByRole('listbox', { name: 'Навигация по ходам' })).toBeNull();
    expect(screen.getByTestId('scroll').hasAttribute('data-turn-rail-scroll')).toBe(false);
  });

  it('draws a tick per turn and goes to a turn on click or End', async () => {
    const onNavigate = vi.fn();
    const events: unknown[] = [];
    const { rerender } = render(<Transcript turns={5} onNavigate={onNavigate} />);
    const scroller = screen.getByTestId('scroll');
    layout(scroller, 2000);
    rerender(<Transcript turns={5} onNavigate={onNavigate} />);
    await act(async () => {
      window.dispatchEvent(new Event('resize'));
    });
    scroller.addEventListener(TRANSCRIPT_NAVIGATE_EVENT, (e) => events.push((e as CustomEvent).detail));
    const rail = screen.getByRole('listbox', { name: 'Навигация по ходам' });
    expect(scroller.hasAttribute('data-turn-rail-scroll')).toBe(true);
    const ticks = screen.getAllByRole('option');
    expect(ticks.map((t) => t.getAttribute('aria-label'))).toEqual([
      'Ход 1: задача 1',
      'Ход 2: задача 2',
      'Ход 3: задача 3',
      'Ход 4: задача 4',
      'Ход 5: задача 5',
    ]);
    expect(ticks[1]!.dataset.status).toBe('error');
    fireEvent.click(ticks[2]!);
    expect(scroller.scrollTop).toBe(790);
    expect(events).toEqual([{ turn: 3 }]);
    expect(onNavigate).toHaveBeenCalledTimes(1);
    fireEvent.mouseEnter(ticks[1]!);
    expect(screen.getByRole('tooltip').textContent).toContain('ошибка');
    fireEvent.keyDown(rail, { key: 'Escape' });
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.keyDown(rail, { key: 'Home' });
    expect(scroller.scrollTop).toBe(0);
    expect(onNavigate).toHaveBeenCalledTimes(2);
  });
});
