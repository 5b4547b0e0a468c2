import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../test/setup';
import { isDialogOpen } from '../overlay/dialog-stack';
import { makeInert } from '../overlay/inert';
import { Button } from './Button';
import { Dialog } from './Dialog';

function frame() {
  const el = document.createElement('div');
  el.className = 'app-frame';
  const opener = document.createElement('button');
  opener.textContent = 'открыть';
  el.appendChild(opener);
  document.body.appendChild(el);
  return { el, opener };
}

const flushFrame = () => act(() => new Promise((r) => requestAnimationFrame(() => r(null))));

beforeEach(() => {
  document.body.innerHTML = '';
});
afterEach(() => {
  installMatchMedia(() => false);
  vi.useRealTimers();
});

describe('Dialog', () => {
  it('two dialogs: Escape closes only the later one; the frame stays inert until both have closed', async () => {
    const { el } = frame();
    function Two() {
      const [a, setA] = useState(true);
      const [b, setB] = useState(true);
      return (
        <>
          <Dialog open={a} onClose={() => setA(false)} title="Первый" />
          <Dialog open={b} onClose={() => setB(false)} title="Второй" layer="nested" />
        </>
      );
    }
    render(<Two />);
    expect(el.hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.getByRole('dialog', { name: 'Первый' }).closest('.quor-overlay')?.getAttribute('data-state')).toBe(
      'open',
    );
    expect(screen.getByRole('dialog', { name: 'Второй' }).closest('.quor-overlay')?.getAttribute('data-state')).toBe(
      'closing',
    );
    expect(el.hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(el.hasAttribute('inert')).toBe(false);
    expect(el.hasAttribute('aria-hidden')).toBe(false);
  });

  it('closing waits the fast duration plus a frame (156 ms) before unmounting', () => {
    vi.useFakeTimers();
    const { rerender } = render(<Dialog open onClose={() => {}} title="Окно" />);
    rerender(<Dialog open={false} onClose={() => {}} title="Окно" />);
    expect(isDialogOpen()).toBe(false);
    expect(document.querySelector('.quor-overlay')?.getAttribute('data-state')).toBe('closing');
    act(() => {
      vi.advanceTimersByTime(155);
    });
    expect(document.querySelector('.quor-overlay')).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(document.querySelector('.quor-overlay')).toBeNull();
  });

  it('under reduced motion it disappears at once', () => {
    installMatchMedia((q) => q === '(prefers-reduced-motion: reduce)');
    const { rerender } = render(<Dialog open onClose={() => {}} title="Окно" />);
    rerender(<Dialog open={false} onClose={() => {}} title="Окно" />);
    expect(document.querySelector('.quor-overlay')).toBeNull();
  });

  it('a press that starts inside and ends on the backdrop does not close; one on the backdrop does', () => {
    const onClose = vi.fn();
    render(
      <Dialog open onClose={onClose} title="Окно">
        текст
      </Dialog>,
    );
    const backdrop = document.querySelector('.quor-overlay')!;
    fireEvent.pointerDown(screen.getByRole('dialog'));
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledOnce();
    expect(getComputedStyle(backdrop).zIndex).toBe('230');
  });

  it('focuses by preference on the next frame, cycles Tab inside, and gives the focus back', async () => {
    const { opener } = frame();
    opener.focus();
    const { rerender } = render(
      <Dialog open onClose={() => {}} title="Окно">
        <Button>Отмена</Button>
        <Button>Сохранить</Button>
      </Dialog>,
    );
    await flushFrame();
    // Not the close button: the first button with another name.
    expect(document.activeElement?.textContent).toBe('Отмена');
    await userEvent.tab();
    expect(document.activeElement?.textContent).toBe('Сохранить');
    await userEvent.tab();
    expect(document.activeElement?.getAttribute('title')).toBe('Закрыть');
    await userEvent.tab({ shift: true });
    expect(document.activeElement?.textContent).toBe('Сохранить');
    rerender(
      <Dialog open={false} onClose={() => {}} title="Окно">
        <Button>Отмена</Button>
      </Dialog>,
    );
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it('gives the focus back also when an outer owner made the background inert before the dialog mounted', async () => {
    const { el, opener } = frame();
    opener.focus();
    const releaseOuter = makeInert(el);
    opener.blur(); // what a browser does to focus inside an inert subtree
    const { rerender } = render(<Dialog open onClose={() => {}} title="Окно" />);
    rerender(<Dialog open={false} onClose={() => {}} title="Окно" />);
    releaseOuter();
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it('prefers a marked element, then the first field', async () => {
    const { rerender } = render(
      <Dialog open onClose={() => {}} title="Окно">
        <Button>Отмена</Button>
        <input aria-label="имя" />
        <Button data-autofocus="">Главная</Button>
      </Dialog>,
    );
    await flushFrame();
    expect(document.activeElement?.textContent).toBe('Главная');
    rerender(<Dialog open={false} onClose={() => {}} title="Окно" />);
    rerender(
      <Dialog open onClose={() => {}} title="Окно">
        <Button>Отмена</Button>
        <input aria-label="имя" />
      </Dialog>,
    );
    await flushFrame();
    expect(document.activeElement?.getAttribute('aria-label')).toBe('имя');
  });
});
