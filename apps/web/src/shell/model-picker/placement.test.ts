import { describe, expect, it } from 'vitest';
import { LIST_MARGIN, placeColumnList } from './placement';

const section = { top: 0, bottom: 800, left: 400, right: 1200 };
const at = (left: number, right: number) => ({ top: 100, bottom: 134, left, right });

describe('placeColumnList: the list stays inside its section sideways', () => {
  it.each([
    ['fits to the right of the trigger', at(500, 700), 344, 0],
    // A trigger near the right edge (the provider card's model picker): the list moves left to end at the margin.
    ['sticks out on the right', at(976, 1232), 344, 1200 - LIST_MARGIN - (976 + 344)],
    // Wider than the whole section: it moves left only as far as the left margin.
    ['wider than the section', at(500, 700), 1000, -(500 - 400 - LIST_MARGIN)],
    ['width unknown', at(1100, 1190), 0, 0],
  ])('%s', (_, trigger, width, shift) => {
    const place = placeColumnList(trigger, section, 200, width);
    expect(place.shift).toBe(shift);
    expect(place.side).toBe('below');
  });
});
