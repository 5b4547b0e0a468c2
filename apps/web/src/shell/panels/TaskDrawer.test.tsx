import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { Dialog, Select } from '@quor/ui';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { TaskDrawer } from './TaskDrawer';

function Frame({ dialog = false }: { dialog?: boolean }) {
  const [inspector, setInspector] = useState(true);
  const [settings, setSettings] = useState(true);
  return (
    <>
      <div className="app-frame" aria-hidden="false">
        <button type="button">in frame</button>
      </div>
      {inspector ? (
        <TaskDrawer title="Инспектор" onClose={() => setInspector(false)}>
          <button type="button">first</button>
          <button type="button" disabled>
            disabled
          </button>
          <button type="button">last</button>
        </TaskDrawer>
      ) : null}
      {settings ? (
        <TaskDrawer title="Настройки" side="center" onClose={() => setSettings(false)}>
          settings
        </TaskDrawer>
      ) : null}
      <Dialog open={dialog} onClose={() => {}} title="Generic" />
    </>
  );
}

function Opener({ dialog = false }: { dialog?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <div className="app-frame">
        <button type="button" onClick={() => setOpen(true)}>
          open
        </button>
      </div>
      {open ? (
        <TaskDrawer title="Инспектор" onClose={() => setOpen(false)}>
          <button type="button">inside</button>
        </TaskDrawer>
      ) : null}
      <Dialog open={dialog} onClose={() => {}} title="Generic" />
    </>
  );
}

const escape = () => act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
const frame = () => document.querySelector('.app-frame')!;
const drawer = (name: string) => screen.queryByRole('dialog', { name });

beforeEach(() => installMatchMedia((q) => q === '(prefers-reduced-motion: reduce)'));
afterEach(() => {
  installMatchMedia(() => false);
  vi.useRealTimers();
});

describe('TaskDrawer', () => {
  it('two drawers: Escape closes the top one only; the frame stays inert until both gave it back', async () => {
    render(<Frame />);
    expect(frame().getAttribute('inert')).toBe('');
    escape();
    expect(drawer('Настройки')).toBeNull();
    expect(drawer('Инспектор')).not.toBeNull();
    expect(frame().getAttribute('inert')).toBe('');
    escape();
    expect(drawer('Инспектор')).toBeNull();
    expect(frame().hasAttribute('inert')).toBe(false);
    expect(frame().getAttribute('aria-hidden')).toBe('false');
  });

  it('leaves Escape alone while a generic dialog is open above it', () => {
    render(<Frame dialog />);
    escape(); // the dialog's own handler runs on the document; the drawers must not react
    expect(drawer('Настройки')).not.toBeNull();
    expect(drawer('Инспектор')).not.toBeNull();
  });

  it('an open list inside takes the first Escape; the next one closes the drawer', () => {
    function Sheet() {
      const [open, setOpen] = useState(true);
      const options = [
        { value: 'auto', label: 'Авто' },
        { value: 'chat', label: 'Chat Completions' },
      ];
      return open ? (
        <TaskDrawer title="Настройки" side="center" onClose={() => setOpen(false)}>
          <Select ariaLabel="Протокол API" value="auto" options={options} onChange={() => {}} />
        </TaskDrawer>
      ) : null;
    }
    render(
      <>
        <div className="app-frame" />
        <Sheet />
      </>,
    );
    fireEvent.click(screen.getByRole('combobox', { name: 'Протокол API' }));
    expect(screen.getByRole('listbox')).toBeTruthy();
    escape();
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(drawer('Настройки')).not.toBeNull();
    escape();
    expect(drawer('Настройки')).toBeNull();
  });

  it('closes from its header button and from a press on the backdrop itself', () => {
    render(<Frame />);
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть: Настройки' }));
    expect(drawer('Настройки')).toBeNull();
    fireEvent.pointerDown(screen.getByRole('button', { name: 'first' }));
    expect(drawer('Инспектор')).not.toBeNull();
    fireEvent.pointerDown(document.querySelector('.task-drawer-backdrop')!);
    expect(drawer('Инспектор')).toBeNull();
  });

  it('wraps Tab between the first and last enabled elements', () => {
    render(<Frame />);
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть: Настройки' }));
    const close = screen.getByRole('button', { name: 'Закрыть: Инспектор' });
    const last = screen.getByRole('button', { name: 'last' });
    last.focus();
    fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(window, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
  });

  it('focuses its close button, leaves Tab to a generic dialog above, and gives the focus back to its opener', async () => {
    const view = render(<Opener />);
    const opener = screen.getByRole('button', { name: 'open' });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Закрыть: Инспектор' }));
    // fireEvent answers false when a listener took the key.
    expect(fireEvent.keyDown(window, { key: 'Tab' })).toBe(false);
    view.rerender(<Opener dialog />);
    expect(fireEvent.keyDown(window, { key: 'Tab' })).toBe(true);
    view.rerender(<Opener />);
    escape();
    expect(drawer('Инспектор')).toBeNull();
    await act(async () => {});
    expect(document.activeElement).toBe(opener);
  });

  it('plays its exit before onClose, but closes at once while still opening', () => {
    installMatchMedia(() => false);
    vi.useFakeTimers();
    const closed = vi.fn();
    render(<TaskDrawer title="Устройства" onClose={closed} />);
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть: Устройства' }));
    expect(closed).toHaveBeenCalledOnce(); // the entrance had not finished

    const later = vi.fn();
    render(<TaskDrawer title="Инспектор" onClose={later} />);
    act(() => {
      vi.advanceTimersByTime(50);
    }); // two animation frames
    expect(document.querySelectorAll('.task-drawer')[1]?.getAttribute('data-state')).toBe('open');
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть: Инспектор' }));
    act(() => {
      vi.advanceTimersByTime(275);
    });
    expect(later).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(later).toHaveBeenCalledOnce();
  });
});
