import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ActionsContext, JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import type { HubActions, JournalValue, SettingsValue } from '../../shell/app-state/types';
import type { GoalClient } from '../../engine/goals/goalClient';
import DelegationDialog from './DelegationDialog';

const researcher = {
  name: 'Исследователь',
  role: 'Исследователь',
  description: '',
  profile: { permissions: { 'files:write': 'deny' } },
  invariants: '',
  source: 'store',
};

function renderDialog(actions: Partial<HubActions>, goalClient: GoalClient | null = null) {
  const settings = {
    settings: { access_mode: 'workspace_write' },
    mode: 'standard',
    agents: [],
    currentWorkspacePath: null,
  } as unknown as SettingsValue;
  const journal = { goalClient } as unknown as JournalValue;
  return render(
    <SettingsContext.Provider value={settings}>
      <JournalContext.Provider value={journal}>
        <ActionsContext.Provider value={actions as HubActions}>
          <DelegationDialog open onClose={() => {}} initialObjective="Найти, где теряется кэш" />
        </ActionsContext.Provider>
      </JournalContext.Provider>
    </SettingsContext.Provider>,
  );
}

describe('delegation dialog', () => {
  it('falls back to the offline brief when the compiler fails and launches it in the background', async () => {
    const spawnSubagent = vi.fn(async () => ({ id: 'sub-7', background: true, answer: 'ok', isError: false }));
    renderDialog({ listAgentProfiles: async () => [researcher], completeBrief: async () => '', spawnSubagent });
    await act(async () => {});
    expect(screen.getByText(/ограничения: запрещено 1, подтверждение 0/)).toBeTruthy();
    // Workspace mode lowered by nothing; the denied write group leaves the edit tools out.
    expect(screen.getByText(/^Режим доступа: Workspace Work/)).toBeTruthy();
    expect(screen.getByText(/read_file/).textContent).not.toContain('write_file');
    const launch = screen.getByRole('button', { name: 'Запустить' });
    expect(launch.getAttribute('title')).toBe('Сначала соберите бриф («Собрать бриф»): запускать нечего.');

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Собрать бриф' })));
    expect(screen.getByRole('alert').textContent).toBe(
      'Бриф не собран: ответ пустой. Это причина от компилятора, а не ответ модели.',
    );
    const brief = screen.getByTestId('delegation-brief').textContent ?? '';
    expect(brief.startsWith('## Цель\nНайти, где теряется кэш')).toBe(true);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Запустить' })));
    expect(spawnSubagent).toHaveBeenCalledWith(brief, true, 'Исследователь');
    // Without a project folder there is no goal service, and the dialog says so before a launch.
    fireEvent.click(screen.getByRole('checkbox'));
    expect(screen.getByTestId('delegation-goal-intent').textContent).toContain(
      '(у сессии нет службы целей: проект не привязан к папке)',
    );
    expect(screen.getByRole('status').textContent).toBe(
      'Воркер sub-7 запущен (фон). Прогресс — в карточке воркера; бриф: Найти, где теряется кэш.',
    );
  });

  it('shows the compiled brief with its notes and skill, and a goal that cannot be read stops the launch', async () => {
    const spawnSubagent = vi.fn();
    const goalClient: GoalClient = {
      get: async () => ({ ok: false, failure: { kind: 'unreachable', text: 'Демон целей недоступен.' } }),
      create: vi.fn(),
      act: vi.fn(),
    };
    const answer = '## Цель\nx\n--- notes\n- сузил цель\nSKILL: cache-debug — долгая процедура';
    renderDialog(
      {
        listAgentProfiles: async () => {
          throw new Error('нет доступа');
        },
        completeBrief: async () => answer,
        spawnSubagent,
      },
      goalClient,
    );
    await act(async () => {});
    expect(
      screen.getByText(
        'Список агентов прочитать не удалось: нет доступа. Доступны только сохранённые агенты, если они есть.',
      ),
    ).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Собрать бриф' })));
    expect(screen.getByTestId('delegation-brief').textContent).toBe('## Цель\nx');
    expect(screen.getByText(/^Заметки компилятора: - сузил цель/).textContent).toBe(
      'Заметки компилятора: - сузил цель\nSKILL: cache-debug — долгая процедура',
    );
    expect(screen.getByText(/^Возможно, нужен навык: cache-debug — долгая процедура\. Это предложение/)).toBeTruthy();

    fireEvent.click(screen.getByRole('checkbox'));
    expect(screen.getByTestId('delegation-goal-intent').textContent).toContain(
      'Состояние цели прочитать не удалось (Демон целей недоступен.)',
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Запустить' })));
    expect(screen.getByText('Цель не изменена: Демон целей недоступен. Воркер не запущен.')).toBeTruthy();
    expect(spawnSubagent).not.toHaveBeenCalled();
  });
});
