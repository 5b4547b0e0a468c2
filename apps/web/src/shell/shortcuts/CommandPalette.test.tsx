import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { pushModal, popModal } from '../panels/overlayStacks';
import { CommandPalette } from './CommandPalette';
import { PALETTE_STYLE_KEY, PALETTE_STYLES } from './paletteStyles';
import { installStyle } from '@quor/ui';
import type { PaletteCommand } from './paletteCommands';

function Host({ commands, onClose }: { commands: PaletteCommand[]; onClose?: () => void }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <div className="app-frame" aria-hidden="false">
        <button type="button">opener</button>
      </div>
      <CommandPalette
        open={open}
        commands={commands}
        onClose={() => {
          setOpen(false);
          onClose?.();
        }}
      />
    </>
  );
}

const key = (k: string, init: KeyboardEventInit & { keyCode?: number } = {}) =>
  fireEvent.keyDown(window, { key: k, ...init });
const frame = () => document.querySelector('.app-frame')!;
const selectedRow = () => document.querySelector('[role="option"][aria-selected="true"]')?.id;

beforeEach(() => {
  installMatchMedia((q) => q === '(prefers-reduced-motion: reduce)');
});
afterEach(() => {
  installMatchMedia(() => false);
  vi.useRealTimers();
});

function commands() {
  const ran: string[] = [];
  const list: PaletteCommand[] = ['new', 'search', 'onboarding'].map((id) => ({
    id,
    label: id === 'onboarding' ? 'Обучение' : id,
    group: id === 'onboarding' ? 'Действия' : 'Задачи',
    keywords: id === 'onboarding' ? ['тур'] : [],
    run: () => ran.push(id),
  }));
  return { ran, list };
}

describe('CommandPalette', () => {
  it('takes the focus and silences the frame; "тур" and Enter run the tour command once and close', () => {
    const { ran, list } = commands();
    const closed = vi.fn();
    render(<Host commands={list} onClose={closed} />);
    const input = screen.getByRole('combobox', { name: 'Поиск команд' });
    expect(document.activeElement).toBe(input);
    expect(frame().getAttribute('inert')).toBe('');
    fireEvent.change(input, { target: { value: 'тур' } });
    expect(selectedRow()).toBe('quor-command-onboarding');
    key('Enter', { repeat: true });
    expect(ran).toEqual([]);
    key('Enter');
    expect(ran).toEqual(['onboarding']);
    expect(closed).toHaveBeenCalledOnce();
    expect(screen.queryByRole('dialog', { name: 'Команды' })).toBeNull();
    // The frame's attributes are back as they were.
    expect(frame().hasAttribute('inert')).toBe(false);
    expect(frame().getAttribute('aria-hidden')).toBe('false');
  });

  it('Enter during an input-method composition selects nothing', () => {
    const { ran, list } = commands();
    render(<Host commands={list} />);
    key('Enter', { keyCode: 229 });
    key('Enter', { isComposing: true });
    expect(ran).toEqual([]);
    expect(screen.getByRole('dialog', { name: 'Команды' })).toBeTruthy();
  });

  it('arrow keys wrap; without matches the list says so and Enter does nothing', () => {
    const { ran, list } = commands();
    render(<Host commands={list} />);
    key('ArrowUp');
    expect(selectedRow()).toBe('quor-command-onboarding');
    key('ArrowDown');
    expect(selectedRow()).toBe('quor-command-new');
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'нет такого' } });
    expect(screen.getByRole('listbox').textContent).toBe('Нет совпадений');
    key('ArrowDown');
    key('Enter');
    expect(ran).toEqual([]);
  });

  it('Escape closes only while the palette is the top modal', () => {
    const { list } = commands();
    render(<Host commands={list} />);
    const above = Symbol('above');
    pushModal(above);
    key('Escape');
    expect(screen.getByRole('dialog', { name: 'Команды' })).toBeTruthy();
    popModal(above);
    const escape = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    const later = vi.fn();
    window.addEventListener('keydown', later);
    act(() => {
      window.dispatchEvent(escape);
    });
    window.removeEventListener('keydown', later);
    expect(escape.defaultPrevented).toBe(true);
    expect(later).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog', { name: 'Команды' })).toBeNull();
  });

  it('waits for its exit animation before it calls onClose', () => {
    installMatchMedia(() => false);
    vi.useFakeTimers();
    const { list } = commands();
    const closed = vi.fn();
    render(<Host commands={list} onClose={closed} />);
    key('Escape');
    expect(document.querySelector('.command-palette-overlay')?.getAttribute('data-state')).toBe('closing');
    act(() => {
      vi.advanceTimersByTime(155);
    });
    expect(closed).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(closed).toHaveBeenCalledOnce();
  });

  it('installs its rules once, in the legacy layer, and leaves an unchanged element alone', () => {
    const styles = () => [...document.querySelectorAll(`style[data-quor-style="${PALETTE_STYLE_KEY}"]`)];
    // Imported with the component: exactly one element.
    expect(styles()).toHaveLength(1);
    const el = styles()[0]!;
    expect(el.textContent.startsWith('@layer legacy {')).toBe(true);
    const writes = vi.fn();
    new MutationObserver(writes).observe(el, { childList: true, characterData: true, subtree: true });
    installStyle(PALETTE_STYLE_KEY, PALETTE_STYLES);
    return Promise.resolve().then(() => {
      expect(styles()).toHaveLength(1);
      expect(writes).not.toHaveBeenCalled();
    });
  });
});
