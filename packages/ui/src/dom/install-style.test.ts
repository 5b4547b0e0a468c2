import { beforeEach, describe, expect, it } from 'vitest';
import { installStyle } from './install-style';

beforeEach(() => {
  document.head.innerHTML = '';
  document.body.innerHTML = '';
});

describe('installStyle', () => {
  it('installs once per key and rewrites only a changed text', () => {
    installStyle('Palette:STYLES', '.a{color:red}');
    const el = document.querySelector('style[data-quor-style="Palette:STYLES"]')!;
    const observed: string[] = [];
    const observer = new MutationObserver((records) => records.forEach((r) => observed.push(r.type)));
    observer.observe(el, { childList: true, characterData: true, subtree: true });
    installStyle('Palette:STYLES', '.a{color:red}');
    expect(document.querySelectorAll('style[data-quor-style]')).toHaveLength(1);
    installStyle('Palette:STYLES', '.a{color:blue}');
    expect(el.textContent).toBe('.a{color:blue}');
    installStyle('Other:STYLES', '.b{}');
    expect(document.querySelectorAll('style[data-quor-style]')).toHaveLength(2);
    observer.takeRecords().forEach((r) => observed.push(r.type));
    observer.disconnect();
    expect(observed).toEqual(['childList']);
  });

  it('carries the start page style nonce so a nonce policy lets it apply', () => {
    const splash = document.createElement('style');
    splash.setAttribute('nonce', 'n0nce');
    document.head.appendChild(splash);
    installStyle('Nonce:STYLES', '.c{}');
    const el = document.querySelector<HTMLStyleElement>('style[data-quor-style="Nonce:STYLES"]')!;
    expect(el.nonce || el.getAttribute('nonce')).toBe('n0nce');
    expect(el.parentElement).toBe(document.body);
  });
});
