import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  LAYOUT_KEY,
  LayoutSaver,
  clampConversationWidth,
  conversationKeyWidth,
  conversationStartWidth,
  detailsKeyWidth,
  dockedSidebarWidth,
  draggedConversationWidth,
  effectiveConversationWidth,
  inspectorPlace,
  loadLayout,
  saveLayout,
  sidebarKeyWidth,
  type FrameLayout,
  type LayoutStorage,
} from './layout';

function memoryStorage(entries: Record<string, string> = {}): LayoutStorage & { data: Record<string, string> } {
  const data = { ...entries };
  return {
    data,
    getItem: (k) => (k in data ? data[k]! : null),
    setItem: (k, v) => {
      data[k] = v;
    },
  };
}

describe('conversation width', () => {
  it.each([
    // [w, W, result]
    [800, 1200, 800],
    [500, 1200, 720],
    [1500, 1200, 1200],
    [800, 600, 600], // narrower than 720: the whole measured width
    [300, 600, 600],
    [800, 0, 0],
    [800, -50, 0],
  ])('clamp(%i) against %i is %i', (w, measured, expected) => {
    expect(clampConversationWidth(w, measured)).toBe(expected);
  });

  it.each([
    // [stored, measured, effective, start]
    [0, 0, 0, 0],
    [900, 0, 900, 900], // not measured yet: the stored value stands
    [0, 1200, 0, 800], // default maximum
    [0, 640, 0, 640],
    [900, 1200, 900, 900],
    [900, 760, 760, 760],
  ])('stored %i measured %i: effective %i, start %i', (stored, measured, effective, start) => {
    expect(effectiveConversationWidth(stored, measured)).toBe(effective);
    expect(conversationStartWidth(effectiveConversationWidth(stored, measured), measured)).toBe(start);
  });

  it('dragging the handle 50 px left widens the centred column by 100 px, up to the measured width', () => {
    expect(draggedConversationWidth(800, -50, 1200)).toBe(900);
    expect(draggedConversationWidth(800, -50, 860)).toBe(860);
    expect(draggedConversationWidth(800, 100, 1200)).toBe(720);
  });

  it.each([
    ['ArrowLeft', 800, 1200, 720],
    ['ArrowRight', 800, 1200, 880],
    ['ArrowRight', 1180, 1200, 1200],
    ['Home', 1000, 1200, 720],
    ['Home', 600, 600, 600],
    ['End', 800, 1200, 1200],
    ['Enter', 800, 1200, null],
  ] as const)('%s on the conversation handle from %i (W %i) gives %s', (key, start, measured, expected) => {
    expect(conversationKeyWidth(key, start, measured)).toBe(expected);
  });

  it.each([
    ['sidebar', 'ArrowRight', 240, 264],
    ['sidebar', 'ArrowLeft', 210, 200],
    ['sidebar', 'ArrowRight', 390, 400],
    ['sidebar', 'Home', 240, null],
    // The inspector's handle is on its left edge: left widens.
    ['details', 'ArrowLeft', 430, 454],
    ['details', 'ArrowRight', 430, 406],
    ['details', 'ArrowLeft', 630, 640],
    ['details', 'ArrowRight', 370, 360],
  ] as const)('%s handle: %s from %i gives %s', (handle, key, from, expected) => {
    expect((handle === 'sidebar' ? sidebarKeyWidth : detailsKeyWidth)(key, from)).toBe(expected);
  });
});

describe('docking the inspector', () => {
  const base = { open: true, surface: 'task' as const, narrow: false, detailsWidth: 430 };
  it.each([
    ['1300 with the 240 px sidebar: 600 px left', { ...base, innerWidth: 1300, sidebarWidth: 240 }, 'drawer'],
    ['1300 with the 66 px rail: 774 px left', { ...base, innerWidth: 1300, sidebarWidth: 66 }, 'docked'],
    ['exactly 720 px left', { ...base, innerWidth: 1420, sidebarWidth: 240 }, 'docked'],
    ['719 px left', { ...base, innerWidth: 1419, sidebarWidth: 240 }, 'drawer'],
    ['narrow, however wide', { ...base, narrow: true, innerWidth: 3000, sidebarWidth: 0 }, 'drawer'],
    ['media surface', { ...base, surface: 'media' as const, innerWidth: 3000, sidebarWidth: 240 }, 'hidden'],
    ['closed', { ...base, open: false, innerWidth: 3000, sidebarWidth: 240 }, 'hidden'],
  ])('%s → %s', (_name, input, place) => {
    expect(inspectorPlace(input)).toBe(place);
  });

  it('the docked sidebar is 66 px collapsed and absent in narrow mode', () => {
    expect(dockedSidebarWidth({ sidebarCollapsed: true, sidebarWidth: 300 }, false)).toBe(66);
    expect(dockedSidebarWidth({ sidebarCollapsed: false, sidebarWidth: 300 }, false)).toBe(300);
    expect(dockedSidebarWidth({ sidebarCollapsed: false, sidebarWidth: 300 }, true)).toBe(0);
  });
});

describe('loading and saving the layout', () => {
  const DEFAULTS: FrameLayout = { conversationWidth: 0, sidebarWidth: 240, sidebarCollapsed: false, detailsWidth: 430 };

  it.each<[string, Record<string, string>, Partial<FrameLayout>]>([
    ['nothing stored', {}, {}],
    ['conversation 500 loads as 720', { [LAYOUT_KEY]: '{"conversationWidth":500}' }, { conversationWidth: 720 }],
    ['conversation 0 keeps the default', { [LAYOUT_KEY]: '{"conversationWidth":0}' }, {}],
    ['conversation 900.6 is rounded', { [LAYOUT_KEY]: '{"conversationWidth":900.6}' }, { conversationWidth: 901 }],
    [
      'widths are clamped',
      { [LAYOUT_KEY]: '{"sidebarWidth":999,"detailsWidth":10}' },
      { sidebarWidth: 400, detailsWidth: 360 },
    ],
    [
      'fields of the wrong type are ignored',
      { [LAYOUT_KEY]: '{"sidebarWidth":"300","sidebarCollapsed":1,"detailsWidth":null,"conversationWidth":"900"}' },
      {},
    ],
    [
      'only v1: its widths and state',
      { 'quor.layout.v1': '{"sidebarWidth":300,"sidebarCollapsed":true}' },
      { sidebarWidth: 300, sidebarCollapsed: true },
    ],
    [
      'an older key never gives a conversation width',
      { 'quor.layout.v2': '{"conversationWidth":900,"detailsWidth":500}' },
      { detailsWidth: 500 },
    ],
    [
      'malformed v3 falls back to v2 before v1',
      { [LAYOUT_KEY]: '{oops', 'quor.layout.v2': '{"sidebarWidth":260}', 'quor.layout.v1': '{"sidebarWidth":300}' },
      { sidebarWidth: 260 },
    ],
    [
      'a list is not a record',
      { [LAYOUT_KEY]: '[1,2]', 'quor.layout.v1': '{"detailsWidth":600}' },
      { detailsWidth: 600 },
    ],
  ])('%s', (_name, entries, expected) => {
    expect(loadLayout(memoryStorage(entries))).toEqual({ ...DEFAULTS, ...expected });
  });

  it('reads defaults when storage throws', () => {
    const broken: LayoutStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(loadLayout(broken)).toEqual(DEFAULTS);
    expect(saveLayout(broken, DEFAULTS)).toBe(false);
  });

  it('saving carries an older key into v3, keeps other v3 fields and writes the conversation width only above 0', () => {
    const fromV1 = memoryStorage({ 'quor.layout.v1': '{"sidebarWidth":300,"sidebarCollapsed":true,"junk":1}' });
    saveLayout(fromV1, { ...loadLayout(fromV1), detailsWidth: 500 });
    expect(JSON.parse(fromV1.data[LAYOUT_KEY]!)).toEqual({
      sidebarWidth: 300,
      sidebarCollapsed: true,
      detailsWidth: 500,
    });
    expect(fromV1.data['quor.layout.v1']).toBeDefined();

    const v3 = memoryStorage({ [LAYOUT_KEY]: '{"conversationWidth":900,"future":"x"}' });
    saveLayout(v3, { ...DEFAULTS, conversationWidth: 0 });
    expect(JSON.parse(v3.data[LAYOUT_KEY]!)).toEqual({
      conversationWidth: 900,
      future: 'x',
      sidebarWidth: 240,
      sidebarCollapsed: false,
      detailsWidth: 430,
    });
  });
});

describe('LayoutSaver', () => {
  afterEach(() => vi.useRealTimers());
  const L = (patch: Partial<FrameLayout> = {}): FrameLayout => ({
    conversationWidth: 0,
    sidebarWidth: 240,
    sidebarCollapsed: false,
    detailsWidth: 430,
    ...patch,
  });

  it('writes 200 ms after the last change, never while dragging, and not at all for no change', () => {
    vi.useFakeTimers();
    const write = vi.fn(() => true);
    const saver = new LayoutSaver(L(), write);
    saver.update(L(), false);
    vi.advanceTimersByTime(1000);
    expect(write).not.toHaveBeenCalled();

    saver.update(L({ sidebarWidth: 250 }), false);
    vi.advanceTimersByTime(150);
    saver.update(L({ sidebarWidth: 260 }), false);
    vi.advanceTimersByTime(199);
    expect(write).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(write.mock.calls).toEqual([[L({ sidebarWidth: 260 })]]);

    write.mockClear();
    saver.update(L({ sidebarWidth: 300 }), true);
    saver.update(L({ sidebarWidth: 320 }), true);
    vi.advanceTimersByTime(1000);
    expect(write).not.toHaveBeenCalled();
    saver.update(L({ sidebarWidth: 320 }), false); // the drag ended
    vi.advanceTimersByTime(200);
    expect(write.mock.calls).toEqual([[L({ sidebarWidth: 320 })]]);
  });

  it('a change taken back before the delay writes nothing; a failed write is tried again with the next change', () => {
    vi.useFakeTimers();
    const write = vi.fn(() => false);
    const saver = new LayoutSaver(L(), write);
    saver.update(L({ sidebarCollapsed: true }), false);
    saver.update(L(), false);
    vi.advanceTimersByTime(500);
    expect(write).not.toHaveBeenCalled();

    saver.update(L({ sidebarCollapsed: true }), false);
    vi.advanceTimersByTime(200);
    expect(write).toHaveBeenCalledTimes(1);
    write.mockReturnValue(true);
    saver.update(L({ sidebarCollapsed: true, detailsWidth: 500 }), false);
    vi.advanceTimersByTime(200);
    expect(write).toHaveBeenLastCalledWith(L({ sidebarCollapsed: true, detailsWidth: 500 }));
  });

  it('flush writes a change still waiting, once', () => {
    vi.useFakeTimers();
    const write = vi.fn(() => true);
    const saver = new LayoutSaver(L(), write);
    saver.update(L({ detailsWidth: 600 }), true);
    saver.flush();
    saver.flush();
    vi.advanceTimersByTime(500);
    expect(write.mock.calls).toEqual([[L({ detailsWidth: 600 })]]);
  });
});
