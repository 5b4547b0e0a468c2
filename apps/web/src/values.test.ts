import {
  abortReason,
  compareCodeUnits,
  errorMessage,
  errorText,
  finiteOr,
  isAbortError,
  isAbortFailure,
  isFilledText,
  isNonBlankText,
  isObject,
  jsonObjectOf,
  listOf,
  objectOf,
  readEach,
  textOr,
  trimmedTextOf,
} from './values';

describe('readers of unknown values', () => {
  it.each<[unknown, string, string]>([
    [new Error('boom'), 'boom', 'boom'],
    ['plain text', 'plain text', 'plain text'],
    [{ message: 'from a host' }, 'from a host', 'from a host'],
    [{ code: 7 }, '', '[object Object]'],
    [null, '', 'null'],
    [42, '', '42'],
  ])('%o → message %j, text %j', (value, message, text) => {
    expect(errorMessage(value)).toBe(message);
    expect(errorText(value)).toBe(text);
  });

  it('takes only plain objects as objects', () => {
    expect([{}, { a: 1 }, [], null, 'x', 1].map(isObject)).toEqual([true, true, false, false, false, false]);
  });

  it.each<[unknown, string | null, string, number | null]>([
    ['  a b ', '  a b ', 'a b', null],
    ['', '', '', null],
    [0, null, '', 0],
    [-2.5, null, '', -2.5],
    [Number.NaN, null, '', null],
    [Number.POSITIVE_INFINITY, null, '', null],
    [Number.NEGATIVE_INFINITY, null, '', null],
    ['7', '7', '7', null],
    [null, null, '', null],
    [undefined, null, '', null],
    [{ text: 'x' }, null, '', null],
  ])('%o → text %j, trimmed %j, finite %j', (value, text, trimmed, finite) => {
    expect(textOr(value, null)).toBe(text);
    expect(trimmedTextOf(value)).toBe(trimmed);
    expect(finiteOr(value, null)).toBe(finite);
  });

  it('tells filled and blank texts apart', () => {
    const values = ['a', ' a ', ' \n', '', 0, null, ['a']];
    expect(values.map(isFilledText)).toEqual([true, true, true, false, false, false, false]);
    expect(values.map(isNonBlankText)).toEqual([true, true, false, false, false, false, false]);
  });

  it('gives a plain object itself and null for anything else', () => {
    const record = { a: 1 };
    expect(objectOf(record)).toBe(record);
    expect([[], null, 'x', 1, undefined].map(objectOf)).toEqual([null, null, null, null, null]);
    expect(['{"a":1}', '[1]', 'null', '"x"', '', '{bad'].map(jsonObjectOf)).toEqual([
      { a: 1 },
      null,
      null,
      null,
      null,
      null,
    ]);
  });

  it('reads the items of a list that fit, in order, and nothing from anything else', () => {
    const even = (item: unknown) => (typeof item === 'number' && item % 2 === 0 ? item : null);
    expect(readEach([1, 2, 'x', 4, null, 0], even)).toEqual([2, 4, 0]);
    expect([{ 0: 2, length: 1 }, '24', null].map((value) => readEach(value, even))).toEqual([[], [], []]);
    expect([[1], 'ab', { length: 0 }].map(listOf)).toEqual([[1], [], []]);
  });

  it('orders texts by code units, not by locale', () => {
    expect(['b', 'a', 'B', 'é', 'e', 'a'].sort(compareCodeUnits)).toEqual(['B', 'a', 'a', 'b', 'e', 'é']);
    // A surrogate pair sorts below U+FF00 by code units, though its code point is higher.
    expect(['\uff00', '\u{1f600}'].sort(compareCodeUnits)).toEqual(['\u{1f600}', '\uff00']);
  });

  it('tells aborts from other failures', () => {
    const abort = new DOMException('stopped', 'AbortError');
    const named = Object.assign(new Error('x'), { name: 'AbortError' });
    expect([abort, named, { name: 'AbortError' }, new Error('x'), 'AbortError', null].map(isAbortError)).toEqual([
      true,
      true,
      true,
      false,
      false,
      false,
    ]);
    const fired = new AbortController();
    fired.abort();
    expect(isAbortFailure(new Error('network'), fired.signal)).toBe(true);
    expect(isAbortFailure(named, new AbortController().signal)).toBe(true);
    expect(isAbortFailure({ name: 'AbortError' })).toBe(false);
    expect(isAbortFailure(new TypeError('network'), null)).toBe(false);
  });

  it('throws the signal reason on abort, else a plain AbortError', () => {
    const controller = new AbortController();
    controller.abort('why');
    expect(abortReason(controller.signal)).toBe('why');
    const fallback = abortReason(undefined) as DOMException;
    expect([fallback.name, fallback.message]).toEqual(['AbortError', 'The operation was aborted.']);
  });
});
