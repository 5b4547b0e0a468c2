import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AccessControl } from './AccessControl';
import { FAVORITES_KEY } from './favorites';
import { ModelControl } from './ModelControl';
import { ModelPicker } from './ModelPicker';
import { plainItem, type ModelPickerItem } from './modelItems';
import { TaskSettingsControl } from './TaskSettingsControl';
import { TaskControlsBar } from './TaskControlsBar';
import { LOWER_ONLY_NOTE } from './access';
import { ActionsContext, JournalContext, SettingsContext } from '../app-state/contexts';
import type { HubActions, JournalValue, SettingsValue } from '../app-state/types';

afterEach(() => localStorage.clear());

function item(value: string, over: Partial<ModelPickerItem> = {}): ModelPickerItem {
  return { ...plainItem(value), ...over };
}

const ITEMS = [
  item('claude-sonnet', { vendor: 'Anthropic' }),
  item('gpt-5', { vendor: 'OpenAI' }),
  item('locked', { vendor: 'OpenAI', unavailable: 'Нужен ключ' }),
  item('imagen', { vendor: 'Google', modality: 'image' }),
];

function activeRow(): string | null {
  const list = screen.getByRole('listbox');
  const id = list.getAttribute('aria-activedescendant');
  return id ? (document.getElementById(id)?.textContent ?? null) : null;
}

describe('ModelPicker', () => {
  it('opens on the current value, moves with the arrows, chooses with Enter and gives the focus back', async () => {
    const onSelect = vi.fn();
    render(<ModelPicker items={ITEMS} value="gpt-5" onSelect={onSelect} ariaLabel="Модель" />);
    const trigger = screen.getByRole('button', { name: 'Модель' });
    expect(trigger.getAttribute('aria-haspopup')).toBe('listbox');
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    const search = await screen.findByRole('searchbox');
    expect(activeRow()).toContain('gpt-5');
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    expect(activeRow()).toContain('locked');
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.keyDown(search, { key: 'Home' });
    expect(activeRow()).toContain('claude-sonnet');
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onSelect).toHaveBeenCalledWith('claude-sonnet');
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
    expect(document.activeElement).toBe(trigger);
  });

  it('typing highlights the first match after the clear row; the clear row clears', async () => {
    const onClear = vi.fn();
    render(
      <ModelPicker
        items={ITEMS}
        value=""
        onSelect={() => {}}
        clearLabel="По умолчанию"
        onClear={onClear}
        initialOpen
      />,
    );
    const search = await screen.findByRole('searchbox');
    expect(activeRow()).toContain('По умолчанию');
    fireEvent.change(search, { target: { value: 'gpt' } });
    expect(activeRow()).toContain('gpt-5');
    expect(screen.getByText('1 модель из 4')).toBeTruthy();
    fireEvent.keyDown(search, { key: 'ArrowUp' });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onClear).toHaveBeenCalled();
  });

  it('sheet: a query that matches nothing on the "Код" tab highlights nothing and Enter does nothing', async () => {
    const onSelect = vi.fn();
    render(<ModelPicker items={ITEMS} value="" onSelect={onSelect} variant="sheet" initialOpen />);
    const sheet = await screen.findByRole('dialog', { name: 'Каталог моделей' });
    fireEvent.click(within(sheet).getByRole('tab', { name: 'Код' }));
    const search = within(sheet).getByRole('searchbox');
    fireEvent.change(search, { target: { value: 'zzz' } });
    expect(screen.getByRole('listbox').getAttribute('aria-activedescendant')).toBeNull();
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onSelect).not.toHaveBeenCalled();
    expect(screen.getByText('Модели не найдены')).toBeTruthy();
  });

  it('sheet: the star keeps favourites in storage, the favourites tab lists them, and the empty tab explains itself', async () => {
    const { unmount } = render(<ModelPicker items={ITEMS} value="" onSelect={() => {}} variant="sheet" initialOpen />);
    const sheet = await screen.findByRole('dialog', { name: 'Каталог моделей' });
    fireEvent.click(within(sheet).getByRole('tab', { name: 'Избранное' }));
    expect(screen.getByText('Нет избранных моделей — отметьте звёздочкой нужные модели')).toBeTruthy();
    fireEvent.click(within(sheet).getByRole('tab', { name: 'Все' }));
    fireEvent.click(within(sheet).getByRole('button', { name: 'Добавить gpt-5 в избранное' }));
    expect(JSON.parse(localStorage.getItem(FAVORITES_KEY)!)).toEqual(['gpt-5']);
    expect(within(sheet).getByRole('button', { name: 'Убрать gpt-5 из избранного' })).toBeTruthy();
    unmount();
    render(<ModelPicker items={ITEMS} value="" onSelect={() => {}} variant="sheet" initialOpen />);
    const again = await screen.findByRole('dialog', { name: 'Каталог моделей' });
    fireEvent.click(within(again).getByRole('tab', { name: 'Избранное' }));
    expect(
      within(screen.getByRole('listbox'))
        .getAllByRole('option')
        .map((o) => o.getAttribute('title')),
    ).toEqual(['OpenAI · gpt-5 · gpt-5']);
  });

  it('Escape closes the sheet and a value missing from the items shows its missing label', async () => {
    render(
      <ModelPicker
        items={ITEMS}
        value="retired"
        missingLabel="Модель недоступна"
        onSelect={() => {}}
        variant="sheet"
      />,
    );
    const trigger = screen.getByRole('button', { name: 'Модель' });
    expect(trigger.textContent).toContain('Модель недоступна');
    fireEvent.click(trigger);
    const sheet = await screen.findByRole('dialog', { name: 'Каталог моделей' });
    fireEvent.keyDown(within(sheet).getByRole('searchbox'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });
});

describe('ModelControl', () => {
  it('a guest with an empty catalog: blocked "Нет моделей", the reason and a "+ Провайдер" button that connects', async () => {
    const connect = vi.fn();
    render(
      <ModelControl
        value=""
        options={[]}
        onChange={() => {}}
        error="Plenara: вход в аккаунт не выполнен — модели аккаунта недоступны"
        onConnectProvider={connect}
      />,
    );
    const trigger = screen.getByRole('button', { name: 'Модель: Нет моделей' });
    expect(trigger.getAttribute('title')).toMatch(/^Модели аккаунта Plenara появятся после входа/);
    fireEvent.click(screen.getByRole('button', { name: /^\+ Провайдер\. Модели аккаунта Plenara/ }));
    expect(connect).toHaveBeenCalledTimes(1);
    // The open catalog offers the same action, and closes as it leads to the providers.
    fireEvent.click(trigger);
    const sheet = await screen.findByRole('dialog');
    fireEvent.click(within(sheet).getByRole('button', { name: '+ Провайдер' }));
    expect(connect).toHaveBeenCalledTimes(2);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });
});

describe('AccessControl and FullAccessConfirm', () => {
  it('full access from read-only opens the confirmation; cancelling changes nothing; the consent is needed and cleared on reopening', async () => {
    const onChange = vi.fn();
    render(
      <div className="app-frame">
        <AccessControl value="read_only" onChange={onChange} />
      </div>,
    );
    const trigger = screen.getByRole('button', { name: 'Режим доступа: Read-Only' });
    await userEvent.click(trigger);
    await userEvent.click(await screen.findByRole('button', { name: /Full Access/ }));
    const dialog = await screen.findByRole('dialog', { name: 'Включить Full Access?' });
    await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByRole('checkbox')));
    const enable = within(dialog).getByRole('button', { name: 'Включить Full Access' });
    expect(enable).toHaveProperty('disabled', true);
    await userEvent.click(within(dialog).getByRole('button', { name: 'Отмена' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Включить Full Access?' })).toBeNull());
    expect(onChange).not.toHaveBeenCalled();

    await userEvent.click(trigger);
    await userEvent.click(await screen.findByRole('button', { name: /Full Access/ }));
    const again = await screen.findByRole('dialog', { name: 'Включить Full Access?' });
    expect(within(again).getByRole('checkbox')).toHaveProperty('checked', false);
    await userEvent.click(within(again).getByRole('checkbox'));
    await userEvent.click(within(again).getByRole('button', { name: 'Включить Full Access' }));
    expect(onChange).toHaveBeenCalledWith('full_access');
  });

  it('lower-only on workspace write: full access is disabled with the note, read-only applies at once', async () => {
    const onChange = vi.fn();
    render(<AccessControl value="workspace_write" onChange={onChange} lowerOnly />);
    const trigger = screen.getByRole('button', { name: 'Режим доступа: Workspace Work' });
    expect(trigger.getAttribute('title')).toBe(
      'Идущий запуск: права можно только понизить. Повысить — для следующего хода.',
    );
    await userEvent.click(trigger);
    const full = await screen.findByRole('button', { name: /Full Access/ });
    expect(full).toHaveProperty('disabled', true);
    await userEvent.click(screen.getByRole('button', { name: /Read-Only/ }));
    expect(onChange).toHaveBeenCalledWith('read_only');
  });
});

describe('TaskSettingsControl', () => {
  it('shows agent, mode and priority in its label, filters agents and chooses one with Enter', async () => {
    const onAgent = vi.fn();
    const agents = [
      { value: 'default', label: 'Универсальный', description: 'Для любых задач' },
      { value: 'implementer', label: 'Разработчик', description: 'Пишет код' },
    ];
    render(
      <TaskSettingsControl
        agent="default"
        agents={agents}
        onAgent={onAgent}
        mode="plan"
        onMode={() => {}}
        priority="high"
        onPriority={() => {}}
      />,
    );
    const trigger = screen.getByRole('button', { name: 'Параметры задачи' });
    expect(trigger.textContent).toBe('Универсальный · План · приоритет высокий');
    await userEvent.click(trigger);
    const search = await screen.findByRole('searchbox', { name: 'Поиск агента…' });
    await waitFor(() => expect(document.activeElement).toBe(search));
    await userEvent.type(search, 'код');
    expect(within(screen.getByRole('listbox', { name: 'Доступные агенты' })).getAllByRole('option')).toHaveLength(1);
    await act(async () => {
      fireEvent.keyDown(search, { key: 'Enter' });
    });
    expect(onAgent).toHaveBeenCalledWith('implementer');
  });
});

describe('task pop-over triggers', () => {
  const agents = [{ value: 'default', label: 'Универсальный', description: 'Для любых задач' }];
  it.each([
    ['access', () => <AccessControl value="read_only" onChange={() => {}} />, /^Режим доступа/],
    [
      'task settings',
      () => (
        <TaskSettingsControl
          agent="default"
          agents={agents}
          onAgent={() => {}}
          mode="standard"
          onMode={() => {}}
          priority="normal"
          onPriority={() => {}}
        />
      ),
      /^Параметры задачи$/,
    ],
  ])(
    '%s: the trigger drops its tooltip while the pop-over is open, so it cannot cover the head',
    async (_name, view, name) => {
      render(view());
      const trigger = screen.getByRole('button', { name });
      const tooltip = trigger.getAttribute('title');
      expect(tooltip).toBeTruthy();
      await userEvent.click(trigger);
      await screen.findByRole('dialog');
      expect(trigger.hasAttribute('title')).toBe(false);
      await userEvent.click(trigger);
      await waitFor(() => expect(trigger.getAttribute('title')).toBe(tooltip));
    },
  );
});

describe('the task controls during a run', () => {
  const settings = {
    settings: { access_mode: 'workspace_write' },
    models: [],
    agents: [],
    selectedModel: '',
    activeAgentId: 'universal',
    mode: 'standard',
    priority: 'normal',
    modelCatalogLoading: false,
    modelCatalogError: null,
  } as unknown as SettingsValue;
  it.each([
    ['idle', { streaming: false, serverRunMode: false, localRunCause: null }, false, false],
    ['a local run', { streaming: true, serverRunMode: false, localRunCause: null }, true, true],
    ['a server run', { streaming: true, serverRunMode: true, localRunCause: null }, true, false],
    ['a server run kept local', { streaming: true, serverRunMode: true, localRunCause: 'нет демона' }, true, true],
  ])('during %s the model is frozen: %s, the access: %s', (_name, journal, modelFrozen, accessFrozen) => {
    render(
      <SettingsContext.Provider value={settings}>
        <ActionsContext.Provider value={{} as HubActions}>
          <JournalContext.Provider value={journal as unknown as JournalValue}>
            <TaskControlsBar />
          </JournalContext.Provider>
        </ActionsContext.Provider>
      </SettingsContext.Provider>,
    );
    expect(screen.getByRole('button', { name: /^Модель/ })).toHaveProperty('disabled', modelFrozen);
    const access = screen.getByRole('button', { name: /^Режим доступа: / });
    expect(access).toHaveProperty('disabled', accessFrozen);
    if (modelFrozen && !accessFrozen) expect(access.title).toBe(LOWER_ONLY_NOTE);
  });
});
