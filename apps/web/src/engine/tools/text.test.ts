import { formatDuration, shortenText } from './text';

it('shortenText folds whitespace and cuts with an ellipsis', () => {
  expect(shortenText('  a \n\t b  ', 10)).toBe('a b');
  expect(shortenText('abcd efgh', 6)).toBe('abcd…');
  expect(shortenText('abcdef', 6)).toBe('abcdef');
  // Characters, not UTF-16 units: an emoji counts once.
  expect(shortenText('a😀b😀c', 5)).toBe('a😀b😀c');
  expect(shortenText('a😀b😀c', 4)).toBe('a😀b…');
  expect(shortenText('x'.repeat(5000), 3)).toBe('xx…');
});

it.each([
  [2500, '2.5 с'],
  [9960, '10 с'],
  [42_400, '42 с'],
  [185_000, '3 мин 5 с'],
  [120_000, '2 мин'],
  [3_720_000, '1 ч 2 мин'],
  [7_200_000, '2 ч'],
  [-1, ''],
  [Number.NaN, ''],
])('formatDuration(%s) = %s', (ms, text) => {
  expect(formatDuration(ms)).toBe(text);
});
