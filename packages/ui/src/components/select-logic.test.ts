import { describe, expect, it } from 'vitest';
import { placeSelectList, typeaheadIndex } from './select-logic';

const VIEW = { width: 1440, height: 900 };

describe('placeSelectList', () => {
  it.each<
    [string, { left: number; top: number; bottom: number; width: number }, Partial<ReturnType<typeof placeSelectList>>]
  >([
    [
      'opens below with room',
      { left: 100, top: 100, bottom: 134, width: 240 },
      { up: false, top: 138, left: 100, width: 240, maxHeight: 280 },
    ],
    ['a narrow trigger still gets 180 px', { left: 100, top: 100, bottom: 134, width: 90 }, { width: 180 }],
    ['kept 8 px inside the right edge', { left: 1400, top: 100, bottom: 134, width: 90 }, { left: 1440 - 180 - 8 }],
    ['kept 8 px inside the left edge', { left: -40, top: 100, bottom: 134, width: 200 }, { left: 8 }],
    [
      'near the bottom with more room above opens upwards, at most 280 high',
      { left: 100, top: 800, bottom: 834, width: 200 },
      { up: true, bottom: 900 - 800 + 4, maxHeight: 280 },
    ],
  ])('%s', (_name, rect, expected) => {
    expect(placeSelectList(rect, VIEW)).toMatchObject(expected);
  });

  it('clamps the height to 120 when even the larger side is smaller', () => {
    expect(placeSelectList({ left: 0, top: 60, bottom: 94, width: 200 }, { width: 800, height: 200 })).toMatchObject({
      up: false,
      maxHeight: 120,
    });
  });

  it('stays below when the room below is short but not smaller than above', () => {
    expect(placeSelectList({ left: 0, top: 40, bottom: 74, width: 200 }, { width: 800, height: 200 }).up).toBe(false);
  });
});

describe('typeaheadIndex', () => {
  const labels = ['Альфа', 'Бета', 'альт', 'Гамма', 'Бис'];
  it.each<[number, string, number]>([
    [0, 'а', 2],
    [2, 'А', 0],
    [1, 'б', 4],
    [4, 'б', 1],
    [3, 'г', 3],
    [0, 'я', 0],
  ])('from %d typing %s → %d', (active, char, expected) => {
    expect(typeaheadIndex(labels, active, char)).toBe(expected);
  });
});
