import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { recordAppLog } from '../services/appLog';
import { renderErrorSeed } from '../reports/diagnostics';
import type { SubmitDeps } from '../reports/submission';
import ReportDialog from './ReportDialog';

function deps(over: Partial<SubmitDeps> = {}): SubmitDeps {
  return {
    createReport: vi.fn(async () => 'L-1'),
    sendReportToServer: vi.fn(async () => ({ ok: true as const, id: 'S-1', status: 'new' })),
    clientId: () => 'quor-test',
    ...over,
  };
}

describe('ReportDialog', () => {
  it('opens seeded with a crash: title, description and scrubbed diagnostics with the log tail', async () => {
    recordAppLog('error', 'Error: boom with api_key=abc123 at /home/zoe/app/main.ts:1');
    render(
      <ReportDialog
        open
        onClose={() => {}}
        seed={renderErrorSeed({ name: 'TypeError', message: 'x is undefined', stack: 'at ~/src/a.ts' })}
        deps={deps()}
      />,
    );
    const dialog = await screen.findByRole('dialog', { name: 'Сообщить о проблеме' });
    expect(screen.getByRole('textbox', { name: 'Заголовок' })).toHaveProperty('value', 'Сбой: x is undefined');
    expect((screen.getByRole('textbox', { name: 'Описание' }) as HTMLTextAreaElement).value).toContain(
      'Ошибка отрисовки интерфейса',
    );
    const block = dialog.querySelector('pre')!.textContent;
    expect(block).toContain('Источник: render');
    expect(block).toContain('api_key=[секрет скрыт] at [путь скрыт]');
    expect(block).not.toContain('/home/zoe');
    expect(dialog.querySelector('summary')!.textContent).toMatch(/^Строк диагностики: \d+\.$/);
  });

  it('keeps "Отправить" disabled while a field is blank, and shows a partial outcome with the fields kept', async () => {
    const d = deps({ createReport: vi.fn(async () => Promise.reject(new Error('Демон не запущен'))) });
    render(<ReportDialog open onClose={() => {}} deps={d} />);
    const send = await screen.findByRole('button', { name: 'Отправить' });
    expect(send).toHaveProperty('disabled', true);
    await userEvent.type(screen.getByRole('textbox', { name: 'Заголовок' }), 'Не сохраняется');
    expect(send).toHaveProperty('disabled', true);
    await userEvent.type(screen.getByRole('textbox', { name: 'Описание' }), 'Нажимаю и ничего');
    await userEvent.click(send);
    await screen.findByText(
      'Сервер QuorBench принял отчёт (S-1), но локальную копию сохранить не удалось: Демон не запущен.',
    );
    expect(screen.getByRole('textbox', { name: 'Заголовок' })).toHaveProperty('value', 'Не сохраняется');
    expect(d.sendReportToServer).toHaveBeenCalledTimes(1);
  });

  it('shows "Отправка…" while sending, ignores a second click, and switches to the success view', async () => {
    let finish!: (id: string) => void;
    const d = deps({ createReport: vi.fn(() => new Promise<string>((ok) => (finish = ok))) });
    const onClose = vi.fn();
    render(
      <ReportDialog
        open
        onClose={onClose}
        seed={{ kind: 'feature', title: 'Идея', description: 'Тёмная тема' }}
        deps={d}
      />,
    );
    const send = await screen.findByRole('button', { name: 'Отправить' });
    await userEvent.click(send);
    expect(screen.getByRole('button', { name: 'Отправка…' })).toHaveProperty('disabled', true);
    await userEvent.click(screen.getByRole('button', { name: 'Отправка…' }));
    await act(async () => finish('L-9'));
    await screen.findByText('Отправлено');
    expect(screen.getByText('Отчёт отправлен на сервер QuorBench. Локальная копия: L-9.')).toBeTruthy();
    expect(d.createReport).toHaveBeenCalledTimes(1);
    expect(d.createReport).toHaveBeenCalledWith(expect.objectContaining({ kind: 'feature', title: 'Идея' }));
    // The success view's own button, not the dialog's corner cross.
    const closers = screen.getAllByRole('button', { name: 'Закрыть' });
    await userEvent.click(closers[closers.length - 1]!);
    expect(onClose).toHaveBeenCalled();
  });

  it('copies the report text, or says the clipboard is not there', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    render(<ReportDialog open onClose={() => {}} seed={{ title: 'T', description: 'D' }} deps={deps()} />);
    await userEvent.click(await screen.findByRole('button', { name: 'Скопировать отчёт' }));
    await screen.findByText('Отчёт скопирован. Отправьте его нам.');
    expect(String(writeText.mock.calls[0]).startsWith('QuorBench — отчёт\n')).toBe(true);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
    await userEvent.click(screen.getByRole('button', { name: 'Скопировать отчёт' }));
    await waitFor(() => expect(screen.getByText(/Не удалось скопировать отчёт/)).toBeTruthy());
  });
});
