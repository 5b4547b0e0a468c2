import { act, fireEvent, render, screen } from '@testing-library/react';
import { useCallback, useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTranscriptFollow, type TranscriptFollow } from './useTranscriptFollow';
import { TURN_INDEX_ATTRIBUTE, TranscriptWindowSpacer, useTranscriptWindow } from './useTranscriptWindow';
import { useDurableTurnOutline } from './useDurableTurnOutline';

function layout(el: HTMLElement, geometry: { scrollHeight: number; clientHeight: number }) {
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => geometry.scrollHeight });
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => geometry.clientHeight });
}

describe('useTranscriptFollow', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    // The hook pins on animation frames; the fake timers drive them.
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 16));
    vi.stubGlobal('ResizeObserver', undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function setup() {
    let api: TranscriptFollow | null = null;
    function Probe() {
      api = useTranscriptFollow({ streaming: true });
      return <div ref={api.ref} data-testid="scroll" />;
    }
    render(<Probe />);
    const el = screen.getByTestId('scroll');
    const geometry = { scrollHeight: 2000, clientHeight: 500 };
    layout(el, geometry);
    el.scrollTop = 1500;
    fireEvent.scroll(el);
    return { el, geometry, api: () => api! };
  }

  const frames = () =>
    act(() => {
      vi.advanceTimersByTime(40);
    });

  it('holds the view after a wheel 100 px up while streaming, and follows again near the bottom', () => {
    const { el, geometry, api } = setup();
    fireEvent.wheel(el);
    el.scrollTop = 1400;
    fireEvent.scroll(el);
    geometry.scrollHeight = 2300;
    api().follow();
    frames();
    expect(el.scrollTop).toBe(1400);
    expect(api().state()).toEqual({ nearBottom: false, userPinned: true });

    act(() => {
      vi.advanceTimersByTime(500);
    });
    fireEvent.wheel(el);
    el.scrollTop = 1750;
    fireEvent.scroll(el);
    geometry.scrollHeight = 2400;
    api().follow();
    frames();
    expect(el.scrollTop).toBe(1900);
  });

  it('returns to the bottom when the user sends, even when pinned away', () => {
    const { el, geometry, api } = setup();
    fireEvent.wheel(el);
    el.scrollTop = 200;
    fireEvent.scroll(el);
    geometry.scrollHeight = 2600;
    api().jump({ sent: false, grew: true });
    expect(el.scrollTop).toBe(200);
    el.scrollTo = undefined as unknown as typeof el.scrollTo;
    api().jump({ sent: true });
    expect(el.scrollTop).toBe(2100);
  });
});

describe('useTranscriptFollow across renders', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('keeps one set of observers while the panel renders again', () => {
    let observers = 0;
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor() {
          observers += 1;
        }
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    // The panel hands the hook's ref on through a callback of its own, keyed on what the hook returns.
    function Panel({ tick }: { tick: number }) {
      const follow = useTranscriptFollow({ streaming: true });
      const setScroll = useCallback((el: HTMLElement | null) => follow.ref(el), [follow]);
      return <div ref={setScroll} data-tick={tick} />;
    }
    const { rerender } = render(<Panel tick={0} />);
    for (let tick = 1; tick <= 3; tick += 1) rerender(<Panel tick={tick} />);
    expect(observers).toBe(1);
  });
});

describe('useTranscriptWindow', () => {
  beforeEach(() => {
    // Cards lie 100 px apart in the order they are rendered; the spacer is not a card.
    Object.defineProperty(HTMLElement.prototype, 'offsetTop', {
      configurable: true,
      get(this: HTMLElement) {
        if (!this.hasAttribute(TURN_INDEX_ATTRIBUTE)) return 0;
        const cards = Array.from(this.parentElement!.querySelectorAll(`[${TURN_INDEX_ATTRIBUTE}]`));
        return cards.indexOf(this) * 100;
      },
    });
    Object.defineProperty(HTMLElement.prototype, 'offsetHeight', { configurable: true, get: () => 90 });
  });
  afterEach(() => {
    delete (HTMLElement.prototype as unknown as Record<string, unknown>).offsetTop;
    delete (HTMLElement.prototype as unknown as Record<string, unknown>).offsetHeight;
  });

  function Transcript({ turns, session }: { turns: number; session: string }) {
    const ref = useRef<HTMLDivElement | null>(null);
    const view = useTranscriptWindow(ref, turns, session);
    return (
      <div ref={ref} data-testid="scroll">
        <TranscriptWindowSpacer
          hidden={view.hidden}
          estimate={view.estimate}
          onReveal={() => view.reveal()}
          root={ref}
        />
        {Array.from({ length: turns - view.start }, (_, i) => (
          <div key={view.start + i} {...{ [TURN_INDEX_ATTRIBUTE]: view.start + i }}>
            turn {view.start + i}
          </div>
        ))}
      </div>
    );
  }

  it('shows 40 of 45 turns and reveals the first 5 without moving the text under the reader', () => {
    const { container, rerender } = render(<Transcript turns={45} session="a" />);
    const el = screen.getByTestId('scroll');
    expect(container.querySelectorAll(`[${TURN_INDEX_ATTRIBUTE}]`)).toHaveLength(40);
    const more = screen.getByRole('button', { name: 'Показать ещё 5 ходов' });
    expect(more.textContent).toBe('Ещё 5');
    el.scrollTop = 250;
    fireEvent.click(more);
    expect(container.querySelectorAll(`[${TURN_INDEX_ATTRIBUTE}]`)).toHaveLength(45);
    expect(el.scrollTop).toBe(750);
    expect(screen.queryByRole('button', { name: /Показать ещё/ })).toBeNull();
    rerender(<Transcript turns={45} session="b" />);
    expect(container.querySelectorAll(`[${TURN_INDEX_ATTRIBUTE}]`)).toHaveLength(40);
  });
});

describe('useDurableTurnOutline', () => {
  const pageOf = (n: number, next: number | null) => ({
    session_id: 's',
    latest: n,
    turns: [{ turn: n, start_seq: n, started_at_ms: 1, prompt: null, answer: null, steps: 0, tools: 0, settled: true }],
    next_before: next,
  });

  function Probe({ fetcher, session }: { fetcher: (path: string) => Promise<Response>; session: string }) {
    const outline = useDurableTurnOutline(session, 0, { fetcher });
    return (
      <button type="button" data-status={outline.state.status} onClick={outline.loadEarlier}>
        {outline.state.entries.map((e) => e.turn).join(',')}
      </button>
    );
  }

  it('loads the newest page, then earlier pages, and turns a refusal into "unavailable"', async () => {
    const paths: string[] = [];
    const fetcher = async (path: string) => {
      paths.push(path);
      if (path.startsWith('/sessions/bad/')) return new Response('no', { status: 404 });
      return new Response(JSON.stringify(path.includes('before=') ? pageOf(1, null) : pageOf(2, 2)), { status: 200 });
    };
    const { rerender } = render(<Probe fetcher={fetcher} session="s" />);
    const button = screen.getByRole('button');
    await act(async () => {});
    expect(button.dataset.status).toBe('durable');
    await act(async () => {
      fireEvent.click(button);
    });
    expect(button.textContent).toBe('1,2');
    expect(paths).toEqual(['/sessions/s/turns?limit=20', '/sessions/s/turns?limit=20&before=2']);
    rerender(<Probe fetcher={fetcher} session="bad" />);
    await act(async () => {});
    expect(button.dataset.status).toBe('unavailable');
  });
});
