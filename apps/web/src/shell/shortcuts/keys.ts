// Matching key presses against the shortcut table and formatting combinations for display.
import { findShortcut, type KeyCombo } from './shortcutTable';

const LATIN_OR_DIGIT = /^[a-z0-9]$/i;

interface KeyPress {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/**
 * Under a Cyrillic (or any non-Latin) layout the reported key of Ctrl+K is "л"; the physical code still
 * says KeyK, so letter and digit shortcuts fall back to it.
 */
function keyMatches(press: KeyPress, comboKey: string): boolean {
  const reported = press.key ?? '';
  if (reported.toLowerCase() === comboKey.toLowerCase()) return true;
  if (!LATIN_OR_DIGIT.test(comboKey) || LATIN_OR_DIGIT.test(reported)) return false;
  const physical = /[0-9]/.test(comboKey) ? `Digit${comboKey}` : `Key${comboKey.toUpperCase()}`;
  return press.code === physical;
}

export function comboMatches(press: KeyPress, combo: KeyCombo): boolean {
  if (!keyMatches(press, combo.key)) return false;
  // Extra or missing modifiers never match: Ctrl+Shift+K is not Ctrl+K.
  return (
    press.metaKey === (combo.meta === true) &&
    press.ctrlKey === (combo.ctrl === true) &&
    press.shiftKey === (combo.shift === true) &&
    press.altKey === (combo.alt === true)
  );
}

export function shortcutMatches(press: KeyPress, id: string): boolean {
  return findShortcut(id)?.combos.some((combo) => comboMatches(press, combo)) ?? false;
}

/** A press that belongs to an input method's composition (the browser says so, or reports key code 229). */
export function isComposing(event: { isComposing?: boolean; keyCode?: number }): boolean {
  return event.isComposing === true || event.keyCode === 229;
}

const KEY_TEXT: Record<string, string> = {
  Escape: 'Esc',
  ArrowUp: '↑',
  ArrowDown: '↓',
  Enter: 'Enter',
  Backspace: '⌫',
};

export function formatCombo(combo: KeyCombo): string {
  const wordy = combo.ctrl === true || combo.alt === true;
  const mods: string[] = [];
  if (combo.ctrl) mods.push('Ctrl');
  if (combo.alt) mods.push('Alt');
  if (combo.meta) mods.push('⌘');
  if (combo.shift) mods.push(wordy ? 'Shift' : '⇧');
  const modText = mods.join(wordy ? '+' : '');
  const key = KEY_TEXT[combo.key] ?? ([...combo.key].length === 1 ? combo.key.toUpperCase() : combo.key);
  return modText + (modText && wordy ? '+' : '') + key;
}

export interface PlatformInfo {
  platform?: string;
  userAgent?: string;
}

function currentNavigator(): PlatformInfo {
  return typeof navigator === 'undefined' ? {} : navigator;
}

/** The Mac family for labels: platform and user agent together. */
export function isMacFamily(nav: PlatformInfo = currentNavigator()): boolean {
  return /Mac|iPhone|iPad|iPod/i.test(`${nav.platform ?? ''} ${nav.userAgent ?? ''}`);
}

/** The label of the combination this platform uses, or null for an unknown id. */
export function shortcutLabel(id: string, nav: PlatformInfo = currentNavigator()): string | null {
  const def = findShortcut(id);
  if (!def || def.combos.length === 0) return null;
  const mac = isMacFamily(nav);
  const chosen =
    def.combos.find((c) => (mac ? c.meta === true && c.ctrl !== true : c.ctrl === true && c.meta !== true)) ??
    def.combos[0]!;
  return formatCombo(chosen);
}

/** Every combination of a shortcut, as the palette and the help dialog show them. */
export function shortcutLabels(id: string): string {
  return findShortcut(id)?.combos.map(formatCombo).join(' / ') ?? '';
}

const EDITABLE = "input, textarea, select, [contenteditable='true'], .xterm";

export function isEditableElement(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  return el.closest(EDITABLE) !== null;
}
