import '../app-state/testing/engineParts';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ActionsContext, SettingsContext } from '../app-state/AppProvider';
import type { HubActions, SettingsValue } from '../app-state/AppProvider';
import { AccountBar } from './AccountBar';
import { AccountPanel } from './AccountPanel';

const USER = { id: 'u1', name: 'Анна', email: 'anna@example.com', status: 'active' };
const pkg = (i: number) => ({
  id: `p${i}`,
  package_name: `Пакет ${i}`,
  expires_at: null,
  tokens_available: 100,
  tokens_used: 0,
});

function renderWith(
  node: React.ReactNode,
  state: Partial<SettingsValue>,
  actions: Partial<HubActions> = { logout: vi.fn() },
) {
  const value = { user: null, authMode: 'guest', balance: null, usage: null, ...state } as SettingsValue;
  return render(
    <SettingsContext.Provider value={value}>
      <ActionsContext.Provider value={actions as HubActions}>{node}</ActionsContext.Provider>
    </SettingsContext.Provider>,
  );
}

const account = { user: USER, authMode: 'account' as const };

describe('AccountPanel', () => {
  it('shows five of eight packages with "Показать ещё 3", then all; the snapshot balance is noted', async () => {
    const snapshot = {
      balance: { amount: '12.5', currency: 'EUR', reserved_cents: 250, bonus_remaining_estimate_cents: 0 },
      token_packages: Array.from({ length: 8 }, (_, i) => pkg(i)),
    };
    renderWith(<AccountPanel open onClose={vi.fn()} loadSnapshot={() => Promise.resolve(snapshot)} />, account);
    const region = await screen.findByRole('region', { name: 'Аккаунт и использование' });
    await within(region).findByText('Активных: 8');
    expect(within(region).getAllByText(/^Пакет \d$/)).toHaveLength(5);
    expect(within(region).getByText('12,5 EUR')).toBeTruthy();
    expect(within(region).getByText('2,5 EUR')).toBeTruthy();
    expect(within(region).getByText('0 EUR')).toBeTruthy();
    expect(within(region).getByText('Баланс обновлён из аккаунта.')).toBeTruthy();
    expect(within(region).getByText('Активен')).toBeTruthy();
    fireEvent.click(within(region).getByRole('button', { name: 'Показать ещё 3' }));
    expect(within(region).getAllByText(/^Пакет \d$/)).toHaveLength(8);
    expect(within(region).getByRole('button', { name: 'Свернуть список' })).toBeTruthy();
    // The hub has no usage summary, so the retry stays offered.
    expect(within(region).getByRole('button', { name: 'Повторить запрос данных аккаунта' })).toBeTruthy();
  });

  it('usage by model with all counts 0 draws empty bars; a full account shows no retry', async () => {
    const usage = {
      today: { tokens: 0, requests: 0, cost_usd: 0 },
      month: { tokens: 1500, requests: 3, cost_usd: 0.42 },
      by_model: [
        { model: 'fast', tokens: 0, cost_usd: 0 },
        { model: 'deep', tokens: 0, cost_usd: 0 },
      ],
    };
    renderWith(<AccountPanel open onClose={vi.fn()} loadSnapshot={() => Promise.resolve({ token_packages: [] })} />, {
      ...account,
      usage,
      balance: { amount: 3, currency: 'USD' },
    });
    const list = await screen.findByRole('list', { name: 'Использование по моделям' });
    expect([...list.querySelectorAll('.account-model__fill')].map((el) => (el as HTMLElement).style.width)).toEqual([
      '0%',
      '0%',
    ]);
    expect(screen.getByText(/3 запросов · \$0,42/)).toBeTruthy();
    expect(await screen.findByText('Активных пакетов токенов нет.')).toBeTruthy();
    expect(screen.queryByText('Баланс обновлён из аккаунта.')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Повторить запрос данных аккаунта' })).toBeNull();
  });

  it('a failed snapshot shows the unavailability texts; "Повторить" fetches again; the monthly fallback stands in', async () => {
    const loadSnapshot = vi
      .fn<() => Promise<unknown>>()
      .mockRejectedValueOnce(new Error('offline'))
      .mockResolvedValueOnce({ usage_current_month: { total_tokens: 2000, requests: 4, cost_usd: '1.5' } });
    renderWith(<AccountPanel open onClose={vi.fn()} loadSnapshot={loadSnapshot} />, account);
    expect(await screen.findByText('Не удалось получить баланс. Попробуйте обновить данные аккаунта.')).toBeTruthy();
    expect(screen.getByText('Статистика использования сейчас недоступна.')).toBeTruthy();
    expect(screen.getByText('Пакеты токенов сейчас недоступны.')).toBeTruthy();
    const retry = screen.getByRole('button', { name: 'Повторить запрос данных аккаунта' });
    retry.focus();
    fireEvent.click(retry);
    expect(await screen.findByText('Сводка за сегодня и разбивка по моделям сейчас недоступны.')).toBeTruthy();
    expect(screen.getByText(/4 запросов · \$1,5/)).toBeTruthy();
    expect(loadSnapshot).toHaveBeenCalledTimes(2);
    // The retry button went while loading; its focus is the panel's, not the page's.
    await waitFor(() =>
      expect(document.activeElement).toBe(screen.getByRole('region', { name: 'Аккаунт и использование' })),
    );
  });

  it('a reply that arrives after the panel closed is dropped', async () => {
    let answer: (v: unknown) => void = () => {};
    const loadSnapshot = vi.fn(() => new Promise((ok) => (answer = ok)));
    const view = renderWith(<AccountPanel open onClose={vi.fn()} loadSnapshot={loadSnapshot} />, account);
    view.rerender(
      <SettingsContext.Provider
        value={{ user: USER, authMode: 'account', balance: null, usage: null } as unknown as SettingsValue}
      >
        <ActionsContext.Provider value={{ logout: vi.fn() } as unknown as HubActions}>
          <AccountPanel open={false} onClose={vi.fn()} loadSnapshot={loadSnapshot} />
        </ActionsContext.Provider>
      </SettingsContext.Provider>,
    );
    await act(async () => answer({ token_packages: [pkg(1)] }));
    view.rerender(
      <SettingsContext.Provider
        value={{ user: USER, authMode: 'account', balance: null, usage: null } as unknown as SettingsValue}
      >
        <ActionsContext.Provider value={{ logout: vi.fn() } as unknown as HubActions}>
          <AccountPanel open onClose={vi.fn()} loadSnapshot={() => new Promise(() => {})} />
        </ActionsContext.Provider>
      </SettingsContext.Provider>,
    );
    expect(await screen.findByText('Загрузка пакетов…')).toBeTruthy();
    expect(screen.queryByText('Пакет 1')).toBeNull();
  });

  it('opens with the focus on the panel, not on its sign-out button', async () => {
    renderWith(<AccountPanel open onClose={vi.fn()} loadSnapshot={() => Promise.resolve({})} />, account);
    const region = await screen.findByRole('region', { name: 'Аккаунт и использование' });
    await waitFor(() => expect(document.activeElement).toBe(region));
  });

  it('a guest sees the guest note and the embedded sign-in form', () => {
    renderWith(<AccountPanel open onClose={vi.fn()} />, {});
    expect(screen.getByRole('dialog', { name: 'Гостевой режим' })).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Гостевое рабочее пространство' })).toBeTruthy();
    expect(screen.getByRole('group', { name: 'Выбор режима' })).toBeTruthy();
  });
});

describe('AccountBar', () => {
  it('guest and account triggers, the menu items, and sign-out', async () => {
    const view = renderWith(<AccountBar onOpenSettings={vi.fn()} onOpenCompanion={vi.fn()} />, {});
    fireEvent.click(screen.getByRole('button', { name: 'Гостевой режим: меню аккаунта' }));
    const guestMenu = screen.getByRole('menu', { name: 'Аккаунт' });
    expect(
      within(guestMenu)
        .getAllByRole('menuitem')
        .map((b) => b.textContent),
    ).toEqual(['Войти', 'Устройства', 'Настройки']);
    view.unmount();

    const logout = vi.fn();
    renderWith(
      <AccountBar onOpenSettings={vi.fn()} loadSnapshot={() => new Promise(() => {})} />,
      { ...account, balance: { amount: 7.5, currency: 'USD' } },
      { logout },
    );
    const trigger = screen.getByRole('button', { name: 'Аккаунт anna@example.com: меню' });
    expect(trigger.textContent).toContain('Баланс 7,5 USD');
    fireEvent.click(trigger);
    expect(
      within(screen.getByRole('menu'))
        .getAllByRole('menuitem')
        .map((b) => b.textContent),
    ).toEqual(['Кабинет', 'Настройки', 'Выйти']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Кабинет' }));
    expect(await screen.findByRole('dialog', { name: 'Кабинет QuorBench' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Выйти' }));
    await waitFor(() => expect(logout).toHaveBeenCalledOnce());
  });
});
