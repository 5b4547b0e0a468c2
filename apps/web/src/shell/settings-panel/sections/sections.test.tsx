import { act, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshStore, mountPanel } from '../testing/mountPanel';
import { isAdminRole } from './SupportSection';

afterEach(() => localStorage.clear());

describe('access section', { timeout: 30_000 }, () => {
  it('shows the custom note for a mix no preset has; a full-access preset asks first and writes only what differs', async () => {
    const store = freshStore();
    store.updateSettings({ access_mode: 'read_only', confirm_even_in_full_access: true });
    mountPanel({ section: 'access', store });
    expect(screen.getByText('особый набор')).toBeTruthy();
    const presets = within(screen.getByRole('group', { name: 'Пресет разрешений по умолчанию' }));
    expect(presets.getAllByRole('button').filter((b) => b.getAttribute('aria-pressed') === 'true')).toEqual([]);

    act(() => presets.getByRole('button', { name: /Полный \+ запрос/ }).click());
    const confirm = await screen.findByRole('dialog', { name: 'Включить Full Access?' });
    act(() => within(confirm).getByRole('button', { name: 'Отмена' }).click());
    expect(store.getSettings().access_mode).toBe('read_only');

    act(() => presets.getByRole('button', { name: /Полный \+ запрос/ }).click());
    const again = within(await screen.findByRole('dialog', { name: 'Включить Full Access?' }));
    expect(again.getByRole('button', { name: 'Включить Full Access' }).hasAttribute('disabled')).toBe(true);
    act(() => again.getByRole('checkbox').click());
    act(() => again.getByRole('button', { name: 'Включить Full Access' }).click());
    expect(store.getSettings()).toMatchObject({ access_mode: 'full_access', confirm_even_in_full_access: true });

    // From "Полный + запрос", "Полный доступ" only drops the confirmations, without asking.
    act(() => presets.getByRole('button', { name: /Полный доступ/ }).click());
    expect(store.getSettings()).toMatchObject({ access_mode: 'full_access', confirm_even_in_full_access: false });
  });
});

describe('help section', { timeout: 30_000 }, () => {
  it('shows the update checker: a check runs, completes and can be asked for again', async () => {
    const fetch = vi.fn(async () => new Response(JSON.stringify({ version: '0.0.1' }), { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    try {
      mountPanel({ section: 'help' });
      const updates = within(screen.getByRole('region', { name: 'Обновления' }));
      await waitFor(() => expect(updates.getByText(/^Последняя завершённая проверка: /)).toBeTruthy());
      expect(updates.queryByText(/в этой сборке не подключена/)).toBeNull();
      const check = updates.getByRole('button', { name: 'Проверить обновления' });
      expect(check.hasAttribute('disabled')).toBe(false);
      const before = fetch.mock.calls.length;
      act(() => check.click());
      await waitFor(() => expect(fetch.mock.calls.length).toBe(before + 1));
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('panel frame', { timeout: 30_000 }, () => {
  it('an unknown section shows the models section; the navigation switches sections', () => {
    mountPanel({ section: 'unknown' });
    expect(screen.getByRole('heading', { name: 'Модели', level: 2 })).toBeTruthy();
    act(() =>
      within(screen.getByRole('navigation', { name: 'Разделы настроек' }))
        .getByRole('button', { name: 'Ввод' })
        .click(),
    );
    expect(screen.getByRole('heading', { name: 'Ввод и внешний вид', level: 2 })).toBeTruthy();
  });
});

describe('support section', () => {
  it.each([
    ['  Admin ', true],
    ['admin', true],
    ['user', false],
    [undefined, false],
  ])('the administrator console is offered to the role %j: %s', (role, shown) => expect(isAdminRole(role)).toBe(shown));
});

describe('copying the diagnostics', { timeout: 30_000 }, () => {
  afterEach(() => {
    Reflect.deleteProperty(navigator, 'clipboard');
  });

  it.each<[string, ((text: string) => Promise<void>) | null, string]>([
    ['a clipboard that takes the text', () => Promise.resolve(), 'Текст диагностики скопирован'],
    [
      'a clipboard that refuses',
      () => Promise.reject(new Error('denied')),
      'Буфер обмена недоступен — выделите текст вручную',
    ],
    ['no clipboard at all', null, 'Буфер обмена недоступен — выделите текст вручную'],
  ])('%s: the status line says so', async (_case, write, said) => {
    const written: string[] = [];
    const clipboard = write
      ? {
          writeText: (text: string) => {
            written.push(text);
            return write(text);
          },
        }
      : undefined;
    Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
    mountPanel({ section: 'data' });
    expect(screen.queryByText(said)).toBeNull();
    act(() => screen.getByRole('button', { name: 'Скопировать диагностику' }).click());
    expect((await screen.findByText(said)).getAttribute('role')).toBe('status');
    // The diagnostics text itself is what was handed to the clipboard.
    expect(written.map((text) => text.split('\n')[0])).toEqual(write ? ['QuorBench — диагностика'] : []);
  });
});
