import { describe, expect, it } from 'vitest';
import { makeInert, setInert } from './inert';

describe('makeInert', () => {
  it('counts owners and restores the attributes the element had before the first one', () => {
    const el = document.createElement('div');
    el.setAttribute('aria-hidden', 'false');
    const first = makeInert(el);
    const second = makeInert(el);
    expect(el.getAttribute('inert')).toBe('');
    expect(el.getAttribute('aria-hidden')).toBe('true');
    first();
    first(); // a release works once
    expect(el.hasAttribute('inert')).toBe(true);
    second();
    expect(el.hasAttribute('inert')).toBe(false);
    expect(el.getAttribute('aria-hidden')).toBe('false');
  });

  it('without an element the release does nothing', () => {
    expect(() => makeInert(null)()).not.toThrow();
  });

  it('setInert keeps one owner per element beside other owners', () => {
    const el = document.createElement('div');
    const other = makeInert(el);
    setInert(el, true);
    setInert(el, true);
    setInert(el, false);
    expect(el.hasAttribute('inert')).toBe(true);
    other();
    expect(el.hasAttribute('inert')).toBe(false);
  });
});
