import { describe, expect, it } from 'vitest';
import { bottomScrollTop, createTranscriptGeometryStore, transcriptFollow, transcriptScroll } from './follow';
import {
  applyDurableOutlineEarlierPage,
  applyDurableOutlinePage,
  durableTurnOutlinePath,
  outlineFromEvents,
  turnOutlineEvents,
} from './outline';
import { cardHeights, initialWindowStart, medianHeight, revealTexts, revealedStart } from './transcriptWindow';

describe('follow rules', () => {
  it.each([
    [{ kind: 'stream', userPinned: false, nearBottom: true, reducedMotion: false }, 'pin'],
    [{ kind: 'jump', userPinned: false, nearBottom: true, reducedMotion: false }, 'smooth'],
    [{ kind: 'jump', userPinned: false, nearBottom: true, reducedMotion: true }, 'pin'],
    [{ kind: 'stream', userPinned: true, nearBottom: true, reducedMotion: false }, 'hold'],
    [{ kind: 'stream', userPinned: false, nearBottom: false, reducedMotion: false }, 'hold'],
  ] as const)('%j → %s', (input, answer) => {
    expect(transcriptFollow(input)).toBe(answer);
  });

  it('holds after a wheel 100 px up and follows again within 80 px of the bottom', () => {
    const away = transcriptScroll({
      distanceFromBottom: 100,
      movedUp: true,
      userIntent: true,
      userPinned: false,
      programmatic: false,
    });
    expect(away).toEqual({ nearBottom: false, userPinned: true });
    const still = transcriptScroll({
      distanceFromBottom: 140,
      movedUp: false,
      userIntent: false,
      userPinned: true,
      programmatic: false,
    });
    expect(still).toEqual({ nearBottom: false, userPinned: true });
    const back = transcriptScroll({
      distanceFromBottom: 30,
      movedUp: false,
      userIntent: true,
      userPinned: true,
      programmatic: false,
    });
    expect(back).toEqual({ nearBottom: true, userPinned: false });
  });

  it('lets a layout shift without user input neither pin nor un-pin the view', () => {
    expect(
      transcriptScroll({
        distanceFromBottom: 300,
        movedUp: false,
        userIntent: false,
        userPinned: false,
        programmatic: false,
      }),
    ).toEqual({
      nearBottom: true,
      userPinned: false,
    });
    expect(
      transcriptScroll({
        distanceFromBottom: 300,
        movedUp: true,
        userIntent: false,
        userPinned: true,
        programmatic: true,
      }),
    ).toEqual({
      nearBottom: false,
      userPinned: true,
    });
  });

  it('measures the bottom and keeps the last geometry', () => {
    const store = createTranscriptGeometryStore();
    expect(store.measured()).toBe(false);
    store.observe({ scrollHeight: 900, clientHeight: 400 });
    expect(bottomScrollTop(store.get())).toBe(500);
    expect(bottomScrollTop({ scrollHeight: 100, clientHeight: 400 })).toBe(0);
  });
});

describe('transcript window', () => {
  it('renders the last 40 of 45 turns and reveals the rest in one step', () => {
    expect(initialWindowStart(45)).toBe(5);
    expect(revealedStart(5)).toBe(0);
    expect(revealedStart(100)).toBe(60);
    expect(revealTexts(5)).toEqual({
      label: 'Ещё 5',
      title: 'Выше скрыто 5 ходов — нажмите или прокрутите вверх, чтобы показать',
      aria: 'Показать ещё 5 ходов',
    });
    expect(revealTexts(61).label).toBe('Ещё 40');
  });

  it('estimates a hidden turn by the median of measured cards', () => {
    expect(medianHeight([])).toBe(260);
    expect(
      cardHeights([
        { top: 0, height: 90 },
        { top: 100, height: 280 },
        { top: 400, height: 50 },
      ]),
    ).toEqual([100, 300, 74]);
    expect(medianHeight([100, 300, 74])).toBe(100);
  });
});

const page = (turns: unknown[], extra: Record<string, unknown> = {}) => ({
  session_id: 's1',
  latest: 3,
  turns,
  next_before: 2,
  ...extra,
});
const turn = (n: number, extra: Record<string, unknown> = {}) => ({
  turn: n,
  start_seq: n * 10,
  end_seq: n * 10 + 5,
  started_at_ms: 0,
  prompt: { seq: n * 10 + 1, preview: `  задача\n ${n} `, length: 10, truncated: false },
  answer: { seq: n * 10 + 2, preview: `ответ ${n}`, length: 8, truncated: false },
  steps: 2,
  tools: -1,
  settled: true,
  ...extra,
});

describe('durable outline', () => {
  it('builds the page path with an encoded id', () => {
    expect(durableTurnOutlinePath('a b/c')).toBe('/sessions/a%20b%2Fc/turns?limit=20');
    expect(durableTurnOutlinePath('s', 7)).toBe('/sessions/s/turns?limit=20&before=7');
  });

  it('reads a page, skipping broken turns, and refuses a page without a session id', () => {
    const state = applyDurableOutlinePage(page([turn(3), turn(2, { settled: false }), { turn: 0, start_seq: 1 }]));
    expect(state.status).toBe('durable');
    expect(state.entries.map((e) => [e.turn, e.preview, e.response, e.fromEventIndex])).toEqual([
      [2, 'задача 2', null, 20],
      [3, 'задача 3', 'ответ 3', 30],
    ]);
    expect(state.entries[0]!.startedAt).toBe('1970-01-01T00:00:00.000Z');
    expect(applyDurableOutlinePage(page([turn(1)], { session_id: '  ' })).status).toBe('unavailable');
    expect(applyDurableOutlinePage(page([], { next_before: 0 })).status).toBe('unavailable');
  });

  it('merges an earlier page without repeats, and keeps the outline when that page is broken', () => {
    const first = applyDurableOutlinePage(page([turn(3), turn(4)]));
    const merged = applyDurableOutlineEarlierPage(first, page([turn(1), turn(3)], { next_before: null }));
    expect(merged.entries.map((e) => e.turn)).toEqual([1, 3, 4]);
    expect(merged.nextBefore).toBeNull();
    expect(applyDurableOutlineEarlierPage(first, { broken: true })).toBe(first);
  });
});

describe('outline of loaded turns', () => {
  it('numbers turns, takes the user prompt and the settled answer', () => {
    const events = turnOutlineEvents([
      { userText: 'Первая', answer: 'Готово', settled: true },
      { userText: 'Фоновые агенты завершили работу (1)', note: 'continuation', answer: '', settled: true },
      { userText: 'Третья', answer: 'черновик', settled: false },
    ]);
    expect(events.map((e) => e.type)).toEqual([
      'turn/start',
      'user/message',
      'assistant/message',
      'turn/end',
      'turn/start',
      'user/message',
      'turn/end',
      'turn/start',
      'user/message',
      'assistant/message',
    ]);
    const entries = outlineFromEvents(events);
    expect(entries.map((e) => [e.turn, e.preview, e.response, e.settled, e.fromEventIndex])).toEqual([
      [1, 'Первая', 'Готово', true, 0],
      [2, '', null, true, 4],
      [3, 'Третья', null, false, 7],
    ]);
  });

  it('ignores explicit numbers that do not move forward and skips malformed ones', () => {
    const entries = outlineFromEvents([
      { type: 'turn/start', turn: 5 },
      { type: 'turn/end' },
      { type: 'turn/start', turn: 2 },
      { type: 'turn/end' },
      { type: 'turn/start', turn: 'x' },
      { type: 'turn/start' },
    ]);
    expect(entries.map((e) => e.turn)).toEqual([5, 6, 7]);
  });
});
