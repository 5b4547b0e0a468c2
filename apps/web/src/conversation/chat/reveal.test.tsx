import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { createLiveKeyedStore } from '../../engine/controller/liveStores';
import { LiveAssistantTextContext, LiveTextByKeyContext } from '../../shell/app-state/contexts';
import { RENDER_PROFILE_KEY, resetRenderProfile } from '../../shell/renderProfile';
import { nextRevealLength, revealCut, useAnswerReveal, useLiveRow, useReasoningReveal } from './reveal';
import { TurnCard, type LiveTurnProps, type TurnModel } from './TurnCard';
import { liveTextStore } from './testing/liveText';

const words = (n: number) => Array.from({ length: n }, (_, i) => `слово${i}`).join(' ');
// One frame at a time: a frame's render schedules the next one.
const frames = (n: number) => {
  for (let i = 0; i < n; i += 1)
    act(() => {
      vi.advanceTimersByTime(16);
    });
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 16));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => clearTimeout(id));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  installMatchMedia(() => false);
  localStorage.removeItem(RENDER_PROFILE_KEY);
  resetRenderProfile();
});

describe('reveal steps', () => {
  it('cuts only between words, moves forward, and takes a bigger step for a bigger backlog', () => {
    expect(revealCut('hello world', 3)).toBe(5);
    expect(revealCut('hello world', 5)).toBe(5);
    expect(revealCut('hello world', 6)).toBe(6);
    expect(revealCut('a\nline', 3)).toBe(6);
    // A run without spaces (a long link) is still cut, a bounded way on.
    expect(revealCut('x'.repeat(100), 10)).toBe(42);

    const text = words(400);
    const small = nextRevealLength(text.length - 20, text, 0) - (text.length - 20);
    const large = nextRevealLength(0, text, 0);
    expect(large).toBeGreaterThan(small * 10);
    expect(nextRevealLength(0, text, 500)).toBeGreaterThanOrEqual(500);
    expect(nextRevealLength(text.length, text, 0)).toBe(text.length);
  });
});

function AnswerProbe({
  latest,
  floor,
  completed,
  seen,
}: {
  latest: boolean;
  floor: number;
  completed: boolean;
  seen: string[];
}) {
  const reveal = useAnswerReveal(latest, floor, completed);
  seen.push(reveal.text);
  return <div data-revealing={String(reveal.revealing)}>{reveal.text}</div>;
}

function mountAnswer(props: { latest?: boolean; floor?: number; completed?: boolean }) {
  const live = liveTextStore();
  const seen: string[] = [];
  const view = (p: typeof props) => (
    <LiveAssistantTextContext.Provider value={live}>
      <AnswerProbe latest={p.latest ?? true} floor={p.floor ?? 0} completed={p.completed ?? false} seen={seen} />
    </LiveAssistantTextContext.Provider>
  );
  const utils = render(view(props));
  return {
    live,
    seen,
    rerender: (p: typeof props) => utils.rerender(view(p)),
    node: utils.container.firstChild as HTMLElement,
  };
}

describe('useAnswerReveal', () => {
  it('types the answer out frame by frame: never backwards, never under the floor, to the whole text, then idle', () => {
    const { live, seen, node } = mountAnswer({ floor: 12 });
    const text = words(300);
    act(() => live.set(text.slice(0, 40)));
    frames(2);
    act(() => live.set(text));
    frames(1);
    expect(node.getAttribute('data-revealing')).toBe('true');
    frames(40);
    expect(node.textContent).toBe(text);
    expect(node.getAttribute('data-revealing')).toBe('false');
    const shown = seen.filter((s) => s !== '');
    expect(shown.length).toBeGreaterThan(5);
    for (let i = 1; i < shown.length; i += 1) expect(shown[i]!.length).toBeGreaterThanOrEqual(shown[i - 1]!.length);
    expect(shown.every((s) => s.length >= 12)).toBe(true);
    // Every partial cut ends at a word's end or after the space behind it.
    expect(shown.filter((s) => !/слово\d+ ?$/.test(s))).toEqual([]);
    // Caught up: no frame is scheduled any more.
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a floor past the text (calls in flight) shows everything received at once', () => {
    const { live, node } = mountAnswer({ floor: Number.POSITIVE_INFINITY });
    act(() => live.set(words(50)));
    expect(node.textContent).toBe(words(50));
    expect(node.getAttribute('data-revealing')).toBe('false');
  });

  it.each([
    ['a completed answer', () => ({ completed: true }), 'live'],
    ['a turn that is not the latest', () => ({ latest: false }), 'live'],
    ['reduced motion', () => (installMatchMedia((q) => q.includes('reduce')), {}), 'whole'],
    [
      'the lite render profile',
      () => (localStorage.setItem(RENDER_PROFILE_KEY, 'lite'), resetRenderProfile(), {}),
      'whole',
    ],
  ])('shows no typing for %s', (_name, setup, expected) => {
    const props = setup();
    const { live, node } = mountAnswer(props);
    act(() => live.set(words(80)));
    // Not the running answer: the live text is not theirs to show; otherwise all of it in the same frame.
    expect(node.textContent).toBe(expected === 'whole' ? words(80) : '');
    expect(node.getAttribute('data-revealing')).toBe('false');
  });

  it('completing mid-reveal drops the typing at once', () => {
    const { live, node, rerender } = mountAnswer({});
    act(() => live.set(words(200)));
    frames(1);
    expect(node.getAttribute('data-revealing')).toBe('true');
    rerender({ completed: true });
    expect(node.getAttribute('data-revealing')).toBe('false');
  });
});

function ReasoningProbe(props: { text: string; live: boolean; animateInitial?: boolean; drain?: boolean }) {
  const text = useReasoningReveal(props.text, props.live, props);
  return <div>{text}</div>;
}

describe('useReasoningReveal', () => {
  it('shows text already there at once unless asked to animate it, and types what comes while live', () => {
    const text = words(100);
    const settled = render(<ReasoningProbe text={text} live={false} />);
    expect(settled.container.textContent).toBe(text);
    settled.unmount();

    const fresh = render(<ReasoningProbe text={text} live animateInitial />);
    expect(fresh.container.textContent).toBe('');
    frames(3);
    expect(fresh.container.textContent!.length).toBeGreaterThan(0);
    expect(fresh.container.textContent!.length).toBeLessThan(text.length);
    frames(40);
    expect(fresh.container.textContent).toBe(text);
  });

  it('when the reasoning stops, drains the rest with drain and jumps to it without', () => {
    const text = words(200);
    for (const drain of [true, false]) {
      const view = render(<ReasoningProbe text={words(2)} live drain={drain} />);
      view.rerender(<ReasoningProbe text={text} live drain={drain} />);
      frames(1);
      view.rerender(<ReasoningProbe text={text} live={false} drain={drain} />);
      expect(view.container.textContent === text).toBe(!drain);
      frames(40);
      expect(view.container.textContent).toBe(text);
      view.unmount();
    }
  });
});

function LiveRowProbe({ rowId, enabled, renders }: { rowId?: string; enabled: boolean; renders: { n: number } }) {
  const row = useLiveRow(rowId, enabled);
  renders.n += 1;
  return <div>{row ? `${row.content}|${row.reasoningMs}` : 'none'}</div>;
}

describe('useLiveRow', () => {
  it("follows its row's text and time, answers null when disabled or unknown, and ignores other rows", () => {
    const store = createLiveKeyedStore();
    const renders = { n: 0 };
    const view = (rowId: string | undefined, enabled: boolean) => (
      <LiveTextByKeyContext.Provider value={store}>
        <LiveRowProbe rowId={rowId} enabled={enabled} renders={renders} />
      </LiveTextByKeyContext.Provider>
    );
    const probe = render(view('r1', true));
    expect(probe.container.textContent).toBe('none');
    act(() => store.set('r1', 'Думаю', 0));
    expect(probe.container.textContent).toBe('Думаю|0');
    act(() => store.set('r1', 'Думаю дальше', 1300));
    expect(probe.container.textContent).toBe('Думаю дальше|1300');

    const before = renders.n;
    act(() => store.set('r2', 'другой ряд', 40));
    act(() => store.set('r1', 'Думаю дальше', 1300));
    expect(renders.n).toBe(before);

    probe.rerender(view('r1', false));
    expect(probe.container.textContent).toBe('none');
    probe.rerender(view('r9', true));
    expect(probe.container.textContent).toBe('none');
    probe.rerender(view(undefined, true));
    expect(probe.container.textContent).toBe('none');
    probe.rerender(view('r2', true));
    expect(probe.container.textContent).toBe('другой ряд|40');
    act(() => store.clear());
    expect(probe.container.textContent).toBe('none');
  });
});

describe('the turn card while its answer is revealed', () => {
  const turn = (answer: string, isLatest: boolean): TurnModel => ({
    id: 'u1',
    steps: answer ? [{ id: 'a1', kind: 'message', role: 'assistant', content: answer, ts: 1 }] : [],
    userText: 'Объясни',
    note: null,
    attachments: [],
    answer,
    answerId: answer ? 'a1' : null,
    think: [],
    bash: [],
    tool: [],
    subagents: [],
    workers: [],
    isLatest,
  });
  const live = (streaming: boolean): LiveTurnProps => ({
    streaming,
    liveTools: [],
    liveBash: [],
    runningKind: 'think',
    chatError: null,
    truncation: null,
    agentName: 'Агент',
  });

  it('says "Выводит ответ…" before the first characters show, has no footer while revealing, and one once settled', () => {
    const store = liveTextStore();
    const card = (t: TurnModel, l: LiveTurnProps) => (
      <LiveAssistantTextContext.Provider value={store}>
        <TurnCard turn={t} index={0} live={l} />
      </LiveAssistantTextContext.Provider>
    );
    const { container, rerender } = render(card(turn('', true), live(true)));
    const thinking = () => container.querySelector('.chat-thinking-text')?.textContent;
    expect(thinking()).toBe('Готовит ответ…');
    act(() => store.set(words(120)));
    expect(thinking()).toBe('Выводит ответ…');
    frames(2);
    const partial = container.querySelector('.message-markdown')?.textContent ?? '';
    expect(partial.length).toBeGreaterThan(0);
    expect(partial.length).toBeLessThan(words(120).length);
    expect(container.querySelector('.answer-footer')).toBeNull();
    frames(40);
    expect(container.querySelector('.message-markdown')?.textContent).toBe(words(120));

    rerender(card(turn(words(120), false), live(false)));
    expect(container.querySelector('.answer-footer')).not.toBeNull();
  });
});
