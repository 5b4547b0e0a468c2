import { describe, expect, it } from 'vitest';
import { comboMatches, formatCombo, isComposing, shortcutLabel, shortcutLabels, shortcutMatches } from './keys';
import type { KeyCombo } from './shortcutTable';

const press = (key: string, mods: Partial<Record<'meta' | 'ctrl' | 'shift' | 'alt', boolean>> = {}, code?: string) => ({
  key,
  code,
  metaKey: mods.meta ?? false,
  ctrlKey: mods.ctrl ?? false,
  shiftKey: mods.shift ?? false,
  altKey: mods.alt ?? false,
});

describe('matching a press against the shortcut table', () => {
  it.each([
    ['Ctrl+K', 'palette', press('k', { ctrl: true }, 'KeyK'), true],
    ['Ctrl+K with caps lock', 'palette', press('K', { ctrl: true }, 'KeyK'), true],
    ['⌘K', 'palette', press('k', { meta: true }, 'KeyK'), true],
    ['Ctrl+K on a Russian layout (key "л")', 'palette', press('л', { ctrl: true }, 'KeyK'), true],
    [
      'Ctrl+Shift+F on a Russian layout (key "А")',
      'session-search',
      press('А', { ctrl: true, shift: true }, 'KeyF'),
      true,
    ],
    ['Ctrl+Shift+K: an extra modifier', 'palette', press('k', { ctrl: true, shift: true }, 'KeyK'), false],
    ['Ctrl+⌘+K: both modifiers', 'palette', press('k', { ctrl: true, meta: true }, 'KeyK'), false],
    ['plain K: a missing modifier', 'palette', press('k', {}, 'KeyK'), false],
    // A Latin letter that the layout puts on the physical K key is that letter, not K.
    ['Ctrl+T typed on the physical K key (Dvorak)', 'palette', press('t', { ctrl: true }, 'KeyK'), false],
    ['a Cyrillic letter on another physical key', 'palette', press('л', { ctrl: true }, 'KeyL'), false],
    ['F1', 'help', press('F1', {}, 'F1'), true],
    ['Ctrl+Backspace', 'approval-deny', press('Backspace', { ctrl: true }, 'Backspace'), true],
    ['an unknown id', 'nope', press('k', { ctrl: true }, 'KeyK'), false],
  ])('%s', (_name, id, event, expected) => {
    expect(shortcutMatches(event, id)).toBe(expected);
  });

  it('falls back to the physical digit key for digit combinations', () => {
    const combo: KeyCombo = { key: '1', ctrl: true };
    expect(comboMatches(press('&', { ctrl: true }, 'Digit1'), combo)).toBe(true); // AZERTY
    expect(comboMatches(press('&', { ctrl: true }, 'Digit2'), combo)).toBe(false);
  });

  it('recognises a press inside an input-method composition', () => {
    expect(isComposing({ isComposing: true, keyCode: 13 })).toBe(true);
    expect(isComposing({ isComposing: false, keyCode: 229 })).toBe(true);
    expect(isComposing({ isComposing: false, keyCode: 13 })).toBe(false);
  });
});

describe('formatting', () => {
  it.each<[KeyCombo, string]>([
    [{ key: 'f', meta: true, shift: true }, '⌘⇧F'],
    [{ key: 'f', ctrl: true, shift: true }, 'Ctrl+Shift+F'],
    [{ key: 'Backspace', ctrl: true }, 'Ctrl+⌫'],
    [{ key: 'Backspace', meta: true, shift: true }, '⌘⇧⌫'],
    [{ key: 'k', meta: true }, '⌘K'],
    [{ key: 'ArrowUp', alt: true }, 'Alt+↑'],
    [{ key: 'Escape' }, 'Esc'],
    [{ key: 'Enter' }, 'Enter'],
    [{ key: 'F1' }, 'F1'],
    [{ key: 'k', ctrl: true, alt: true, meta: true }, 'Ctrl+Alt+⌘+K'],
  ])('%j reads %s', (combo, text) => {
    expect(formatCombo(combo)).toBe(text);
  });

  const MAC = { platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh)' };
  const IPAD_UA = { platform: '', userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)' };
  const LINUX = { platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' };

  it.each([
    ['palette', MAC, '⌘K'],
    ['palette', IPAD_UA, '⌘K'],
    ['palette', LINUX, 'Ctrl+K'],
    ['session-search', LINUX, 'Ctrl+Shift+F'],
    ['help', MAC, 'F1'],
    ['help', LINUX, 'F1'],
    ['nope', LINUX, null],
  ])('shortcutLabel(%s) on %j is %s', (id, nav, label) => {
    expect(shortcutLabel(id, nav)).toBe(label);
  });

  it('shortcutLabels lists every combination', () => {
    expect(shortcutLabels('palette')).toBe('⌘K / Ctrl+K');
    expect(shortcutLabels('diff-reject')).toBe('⌘⇧⌫ / Ctrl+Shift+⌫');
    expect(shortcutLabels('nope')).toBe('');
  });
});
