import { errorMessage, errorText, isObject } from './values';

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
});
