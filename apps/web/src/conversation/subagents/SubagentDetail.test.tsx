import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { isWorkerFocused } from '../../engine/workers/focusedWorkers';
import { ActionsContext, JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import type { HubActions, JournalValue, SettingsValue } from '../../shell/app-state/types';
import SubagentDetail, { SubagentDetailView, type SubagentDetailEntry } from './SubagentDetail';

const running: SubagentDetailEntry = {
  id: 'sub-1',
  task: '## Цель\nПроверить **сборку**',
  status: 'running',
  result: '',
  aliases: ['sub-0'],
  log: [
    { id: 'a', name: 'read_file', result: 'файл прочитан' },
    {
      id: 'b',
      name: 'write_file',
      awaiting: true,
      result: 'Ожидает подтверждения — решение принимает пользователь.',
      command: 'write src/a.ts',
      preview: { path: 'src/a.ts', after: 'new' },
    },
  ],
};

describe('worker detail', () => {
  it('shows the task, the waiting operation opened, and stops a running worker once', async () => {
    const stop = vi.fn(() => true);
    const view = render(<SubagentDetailView worker={running} onBack={() => {}} onStop={stop} />);
    expect(screen.getByText('Работает')).toBeTruthy();
    expect(screen.getByText('2 операции в журнале · есть ожидающее решение')).toBeTruthy();
    expect(screen.getByText('Субагент выполняется…')).toBeTruthy();
    const waiting = screen.getByText('write_file').closest('details')!;
    expect(waiting.open).toBe(true);
    expect(waiting.textContent).toContain('write src/a.ts');
    expect(waiting.textContent).toContain('Будет записано');
    expect(screen.getByText('read_file').closest('details')!.open).toBe(false);
    expect(isWorkerFocused('sub-0') && isWorkerFocused('sub-1')).toBe(true);

    const button = screen.getByRole('button', { name: 'Остановить субагента: Цель Проверить сборку' });
    await act(async () => fireEvent.click(button));
    expect(stop).toHaveBeenCalledWith('sub-1');
    const stopping = screen.getByRole('button', {
      name: 'Остановка субагента: Цель Проверить сборку',
    }) as HTMLButtonElement;
    expect(stopping.disabled).toBe(true);
    expect(stopping.textContent).toBe('Остановка…');
    view.unmount();
    expect(isWorkerFocused('sub-1')).toBe(false);
  });

  it.each([
    ['unknown', 'Результата нет: запуск прерван или потерян (перезагрузка либо отмена).'],
    ['done', 'Сохранённого результата нет.'],
  ])('a %s worker without a result says so, without a stop button', (status, text) => {
    render(
      <SubagentDetailView worker={{ id: 'x', task: '## ', status, log: [] }} onBack={() => {}} onStop={() => true} />,
    );
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getAllByText('Текст задачи не сохранён.')).toHaveLength(2);
    expect(screen.getByText('0 операций в журнале')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Остановить/ })).toBeNull();
  });

  it('finds the session worker by an alias and says when there is none', () => {
    const journal = { subagents: [{ ...running, sessionId: 's1' }] } as unknown as JournalValue;
    const wrap = (id: string) => (
      <SettingsContext.Provider value={{ currentSessionId: 's1' } as SettingsValue}>
        <JournalContext.Provider value={journal}>
          <ActionsContext.Provider value={{ stopSubagent: () => false } as unknown as HubActions}>
            <SubagentDetail id={id} onBack={() => {}} />
          </ActionsContext.Provider>
        </JournalContext.Provider>
      </SettingsContext.Provider>
    );
    const view = render(wrap('sub-0'));
    expect(screen.getByText('Журнал субагента')).toBeTruthy();
    view.rerender(wrap('sub-9'));
    expect(screen.getByText('История субагента недоступна.')).toBeTruthy();
    expect(screen.getByRole('button', { name: '← К задаче' })).toBeTruthy();
  });
});
