import '../../shell/app-state/testing/engineParts';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { isWorkerFocused } from '../../engine/workers/focusedWorkers';
import type { TrajectoryStep } from '../../sessions/transcript';
import { AppProvider } from '../../shell/app-state/AppProvider';
import { ActionsContext, JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import { useInertRunEngine } from '../../shell/app-state/slots';
import type { HubActions, JournalValue, SettingsValue } from '../../shell/app-state/types';
import { freshStore, localHubServices } from '../../shell/settings-panel/testing/mountPanel';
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

  it('after a reload shows the finished worker the session journal holds, with its steps', async () => {
    localStorage.clear();
    const store = freshStore();
    const project = store.createWorkspace('Проект', 'code');
    const session = store.createSession({ workspace_id: project.id, title: 'Задача', model: 'm' });
    const trajectory: TrajectoryStep[] = [
      { id: 'u1', ts: 1, kind: 'message', role: 'user', content: 'Проверь сборку' },
      {
        id: 'launch-1',
        ts: 2,
        kind: 'tool_call',
        toolName: 'subagent:launch',
        content: '## Цель\nПроверить **сборку**',
      },
      { id: 'c1', ts: 3, kind: 'tool_call', toolName: 'shell', parentId: 'launch-1', command: 'npm run build' },
      {
        id: 'r1',
        ts: 4,
        kind: 'tool_result',
        toolName: 'shell',
        parentId: 'c1',
        content: 'сборка прошла',
        exitCode: 0,
      },
      { id: 'c2', ts: 5, kind: 'tool_call', toolName: 'read_file', parentId: 'launch-1', content: '{"path":"a.ts"}' },
      {
        id: 'e1',
        ts: 6,
        kind: 'tool_result',
        toolName: 'subagent:launch',
        parentId: 'launch-1',
        content: 'Сборка **проходит**.',
      },
    ];
    store.saveTranscript(session.id, { messages: [{ role: 'user', content: 'Проверь сборку' }], trajectory, plan: [] });
    store.setLastLocation({ workspaceId: project.id, sessionId: session.id });
    const wrap = (id: string) => (
      <AppProvider services={localHubServices(store)} useRunEngine={useInertRunEngine}>
        <SubagentDetail id={id} onBack={() => {}} />
      </AppProvider>
    );
    const view = render(wrap('launch-1'));
    await screen.findByText('Журнал субагента');
    expect(screen.getByText('Готово')).toBeTruthy();
    expect(screen.getAllByText('Проверить', { exact: false })).toHaveLength(2);
    expect(screen.getByText('проходит').closest('section')!.textContent).toContain('Сборка проходит.');
    expect(screen.getByText('2 операции в журнале')).toBeTruthy();
    expect(screen.getByText('shell').closest('details')!.textContent).toContain('сборка прошла');
    expect(screen.getByText('read_file').closest('details')!.textContent).toContain('Ожидает результата…');
    expect(screen.queryByRole('button', { name: /Остановить/ })).toBeNull();
    view.rerender(wrap('launch-9'));
    expect(screen.getByText('История субагента недоступна.')).toBeTruthy();
  });
});
