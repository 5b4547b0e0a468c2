import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { appLogTail } from '../services/appLog';
import { ErrorBoundary } from './ErrorBoundary';

function Broken(): never {
  throw new TypeError('cannot read "x"');
}

describe('ErrorBoundary', () => {
  it('replaces the tree by the error screen, logs the render error and lets a report be opened', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    // The development build re-reports caught render errors on the window; keep them out of the output.
    const quiet = (e: ErrorEvent) => e.preventDefault();
    window.addEventListener('error', quiet);
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    const screenEl = screen.getByRole('alert');
    expect(screenEl.textContent).toContain('Что-то сломалось');
    expect(screenEl.textContent).toContain('cannot read "x"');
    expect(screen.getByRole('button', { name: 'Перезагрузить' }).textContent).toBe('Обновить');
    expect(appLogTail(1)[0]).toMatchObject({ kind: 'render', message: 'TypeError: cannot read "x"' });

    await userEvent.click(screen.getByRole('button', { name: 'Сообщить о проблеме' }));
    const dialog = await screen.findByRole('dialog', { name: 'Сообщить о проблеме' });
    expect(dialog.textContent).toContain('Ошибка отрисовки интерфейса');
    window.removeEventListener('error', quiet);
  });

  it('captures uncaught errors and rejections while mounted, and stops after unmount', () => {
    const { unmount } = render(
      <ErrorBoundary>
        <p>ok</p>
      </ErrorBoundary>,
    );
    window.dispatchEvent(
      new ErrorEvent('error', { message: 'boom', filename: 'app.js', lineno: 12, error: new RangeError('boom') }),
    );
    window.dispatchEvent(new ErrorEvent('error', { message: 'bare' }));
    const rejection = new Event('unhandledrejection') as Event & { reason?: unknown };
    rejection.reason = 'no network';
    window.dispatchEvent(rejection);
    expect(appLogTail(3).map((e) => [e.kind, e.message])).toEqual([
      ['error', 'RangeError: boom at app.js:12'],
      ['error', 'Error: bare at :0'],
      ['unhandledrejection', 'no network'],
    ]);
    unmount();
    window.dispatchEvent(new ErrorEvent('error', { message: 'after' }));
    expect(appLogTail(1)[0]?.message).toBe('no network');
  });
});
