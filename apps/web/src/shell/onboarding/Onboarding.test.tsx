import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import Onboarding from './Onboarding';
import { isOnboardingComplete, onboardingBody, onboardingEyebrow, onboardingSteps, qrCellDark } from './steps';

const KEY = 'quorbench.onboarding-complete';

afterEach(() => {
  localStorage.clear();
  installMatchMedia(() => false);
  vi.useRealTimers();
});

function stepTitle(): string {
  return screen.getByRole('heading', { level: 2 }).textContent ?? '';
}

describe('onboarding eyebrow', () => {
  it.each([
    ['01 / ПРОДУКТ', 6, 'Шаг 1 из 6 · Продукт'],
    ['  05/ПОДТВЕРЖДЕНИЕ ', 6, 'Шаг 5 из 6 · Подтверждение'],
    ['Без номера', 6, 'Без номера'],
  ])('%s', (eyebrow, total, shown) => {
    expect(onboardingEyebrow(eyebrow, total)).toBe(shown);
  });

  it('the phone step names the palette shortcut as the platform writes it', () => {
    const phone = onboardingSteps.find((s) => s.id === 'companion')!;
    expect(onboardingBody(phone, { platform: 'Linux x86_64', userAgent: 'X11; Linux x86_64' })).toContain(
      'Командная палитра (Ctrl+K)',
    );
    expect(onboardingBody(phone, { platform: 'MacIntel', userAgent: 'Macintosh' })).toContain('Командная палитра (⌘K)');
  });

  it('only "1" counts as completed', () => {
    localStorage.setItem(KEY, 'true');
    expect(isOnboardingComplete()).toBe(false);
    localStorage.setItem(KEY, '1');
    expect(isOnboardingComplete()).toBe(true);
  });

  it('the QR pattern has its three corner squares dark and follows the mix elsewhere', () => {
    for (const [c, r] of [
      [0, 0],
      [2, 2],
      [8, 0],
      [10, 2],
      [0, 8],
      [2, 10],
    ] as const)
      expect(qrCellDark(c, r)).toBe(true);
    // (7·5 + 13·5 + 25) mod 5 = 0 → dark; (7·4 + 13·5 + 20) mod 5 = 3 → light.
    expect(qrCellDark(5, 5)).toBe(true);
    expect(qrCellDark(4, 5)).toBe(false);
  });
});

describe('Onboarding', () => {
  it('walks forward and back with the buttons and arrows, clamped at both ends; Shift+arrow does nothing', () => {
    render(<Onboarding onDone={() => {}} />);
    const dialog = screen.getByRole('dialog', { name: 'QuorBench — рабочий кабинет для агентов' });
    expect(document.activeElement?.textContent).toContain('Далее');
    expect(screen.queryByRole('button', { name: 'Назад' })).toBeNull();
    fireEvent.keyDown(dialog, { key: 'ArrowLeft' });
    expect(stepTitle()).toBe('QuorBench — рабочий кабинет для агентов');
    fireEvent.keyDown(dialog, { key: 'ArrowRight', shiftKey: true });
    expect(stepTitle()).toBe('QuorBench — рабочий кабинет для агентов');
    fireEvent.click(screen.getByRole('button', { name: 'Далее' }));
    expect(screen.getByRole('progressbar', { name: 'Шаг 2 из 6' })).toBeTruthy();
    expect(screen.getByText('Шаг 2 из 6 · Модель')).toBeTruthy();
    expect(screen.getByText('Экран: Настройки → Провайдеры')).toBeTruthy();
    for (let i = 0; i < 6; i += 1) fireEvent.keyDown(dialog, { key: 'ArrowRight' });
    expect(stepTitle()).toBe('Подключите телефон');
    expect(screen.getByRole('button', { name: 'В рабочее пространство' }).textContent).toContain('Начать');
    fireEvent.click(screen.getByRole('button', { name: 'Назад' }));
    expect(stepTitle()).toBe('Подтвердите команду агента');
    expect(document.querySelector('.quor-tour__step')?.getAttribute('data-direction')).toBe('prev');
  });

  it('with reduced motion "Пропустить" finishes at once and stores "1"', () => {
    installMatchMedia((q) => q.includes('reduce'));
    const onDone = vi.fn();
    render(<Onboarding onDone={onDone} />);
    fireEvent.click(screen.getByRole('button', { name: 'Пропустить' }));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(KEY)).toBe('1');
  });

  it('leaves over 260 ms, calls onDone once, and ignores a second finish while leaving', () => {
    vi.useFakeTimers();
    const onDone = vi.fn();
    render(<Onboarding onDone={onDone} />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(localStorage.getItem(KEY)).toBe('1');
    expect(document.querySelector('.quor-tour')?.getAttribute('data-leaving')).toBe('1');
    fireEvent.click(screen.getByRole('button', { name: 'Пропустить' }));
    act(() => {
      vi.advanceTimersByTime(259);
    });
    expect(onDone).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('unmounting while leaving cancels the pending call', () => {
    vi.useFakeTimers();
    const onDone = vi.fn();
    const { unmount } = render(<Onboarding onDone={onDone} />);
    fireEvent.click(screen.getByRole('button', { name: 'Пропустить' }));
    unmount();
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(onDone).not.toHaveBeenCalled();
  });

  it('the "Провайдеры" action stores the flag, opens the settings at providers and closes the tour', () => {
    installMatchMedia((q) => q.includes('reduce'));
    const onDone = vi.fn();
    const sections: unknown[] = [];
    const listener = (e: Event) => sections.push((e as CustomEvent).detail);
    window.addEventListener('quorbench:open-settings', listener);
    render(<Onboarding onDone={onDone} />);
    fireEvent.click(screen.getByRole('button', { name: 'Далее' }));
    fireEvent.click(screen.getByRole('button', { name: 'Открыть Провайдеры' }));
    window.removeEventListener('quorbench:open-settings', listener);
    expect(sections).toEqual([{ section: 'providers' }]);
    expect(localStorage.getItem(KEY)).toBe('1');
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});
