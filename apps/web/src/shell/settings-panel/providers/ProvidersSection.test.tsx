import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProviderRecord } from '../../services/settings/types';
import { freshStore, mountPanel } from '../testing/mountPanel';
import { withFakeDaemon } from '../../../engine/tools/testing/fakeDaemon';
import { webSearchTool } from '../../../engine/tools/webSearch';

afterEach(() => localStorage.clear());

function card(name: string) {
  return within(screen.getByRole('region', { name: `Провайдер ${name}` }));
}

function field(scope: ReturnType<typeof card>, label: string) {
  return scope.getByLabelText(label) as HTMLInputElement;
}

describe('providers section', { timeout: 30_000 }, () => {
  it('saves a new own provider: fetches its list with the key first, normalises the address, keeps the key out of storage', async () => {
    const listModelIds = vi.fn(async (_provider: ProviderRecord) => ['m-2', 'm-1', 'm-2']);
    const { store } = mountPanel({ deps: { listModelIds } });
    act(() => screen.getByRole('button', { name: '+ Свой API' }).click());
    const c = card('Мой провайдер');
    fireEvent.change(field(c, 'Base URL'), { target: { value: 'http://127.0.0.1:4321/v1/chat/completions/' } });
    fireEvent.change(field(c, 'API key'), { target: { value: 'sk-test' } });
    expect(c.getByRole('status').textContent).toBe('Есть несохранённые изменения');
    const save = await c.findByRole('button', { name: 'Сохранить' });
    await act(async () => save.click());

    expect(listModelIds).toHaveBeenCalledTimes(1);
    expect(listModelIds.mock.calls[0]![0]).toMatchObject({ id: 'custom-u1', api_key: 'sk-test' });
    const saved = store.listProviders()[0]!;
    expect(saved).toMatchObject({
      base_url: 'http://127.0.0.1:4321/v1',
      api_key: 'sk-test',
      configured_models: ['m-2', 'm-1'],
    });
    expect(localStorage.getItem('quor.providers')).not.toContain('sk-test');
    await waitFor(() =>
      expect(c.getByRole('status').textContent).toBe('Настройки сохранены. Найдено 2 модели, добавлено 2.'),
    );
    expect(c.getByRole('list', { name: 'Модели Мой провайдер' }).textContent).toContain('m-1');
  });

  it('refuses plain HTTP to a remote host with the HTTPS message and stores nothing; a failing list still saves', async () => {
    const listModelIds = vi.fn(async () => {
      throw Object.assign(new Error('connect ECONNREFUSED'), { status: undefined });
    });
    const { store } = mountPanel({ deps: { listModelIds } });
    act(() => screen.getByRole('button', { name: '+ Свой API' }).click());
    const c = card('Мой провайдер');
    fireEvent.change(field(c, 'Base URL'), { target: { value: 'http://llm.example.com/v1' } });
    const save = await c.findByRole('button', { name: 'Сохранить' });
    await act(async () => save.click());
    expect(c.getByRole('alert').textContent).toBe(
      'Base URL провайдера должен использовать HTTPS (HTTP разрешён только для localhost/loopback)',
    );
    expect(store.listProviders()).toEqual([]);

    fireEvent.change(field(c, 'Base URL'), { target: { value: 'http://127.0.0.1:1/v1' } });
    await act(async () => save.click());
    expect(c.getByRole('alert').textContent).toBe(
      'Настройки сохранены, но список моделей не получен. Провайдер Мой провайдер недоступен: connect ECONNREFUSED.',
    );
    expect(store.listProviders()).toHaveLength(1);
  });

  it('a preset without a key fails at once and sends nothing; the preset button adds one draft only', async () => {
    const listModelIds = vi.fn(async () => ['gpt']);
    mountPanel({ deps: { listModelIds } });
    const add = screen.getByRole('button', { name: '+ OpenAI' });
    act(() => add.click());
    expect(screen.getByRole('button', { name: '✓ OpenAI' }).hasAttribute('disabled')).toBe(true);
    await act(async () => card('OpenAI').getByRole('button', { name: 'Получить модели OpenAI' }).click());
    expect(card('OpenAI').getByRole('alert').textContent).toBe(
      'Провайдер требует API-ключ — укажите его в поле «API key».',
    );
    expect(listModelIds).not.toHaveBeenCalled();
  });

  it('fetching only known models saves nothing and says other edits are unsaved', async () => {
    const listModelIds = vi.fn(async () => ['a']);
    const store = freshStore();
    store.config.updateProvider({
      id: 'custom-x',
      name: 'X',
      base_url: 'http://127.0.0.1:9/v1',
      api_key: '',
      enabled: true,
      models: [],
      configured_models: ['a'],
    });
    mountPanel({ store, deps: { listModelIds } });
    const c = screen.getByRole('region', { name: 'Провайдер X' });
    fireEvent.change(within(c).getByLabelText('Название'), { target: { value: 'X2' } });
    await act(async () => within(c).getByRole('button', { name: 'Получить модели X2' }).click());
    expect(within(c).getByRole('status').textContent).toBe(
      'Найдено 1 модель, новых нет — все уже в списке. Другие изменения не сохранены — нажмите «Сохранить».',
    );
    expect(store.listProviders()[0]!.name).toBe('X');
  });

  it('the remove button disarms itself after five seconds; two clicks remove the provider', async () => {
    vi.useFakeTimers();
    try {
      const store = freshStore();
      store.config.updateProvider({
        id: 'custom-x',
        name: 'X',
        base_url: 'https://x.example/v1',
        api_key: 'k',
        enabled: true,
        models: [],
        configured_models: ['a'],
      });
      mountPanel({ store });
      const c = card('X');
      act(() => c.getByRole('button', { name: 'Удалить X' }).click());
      expect(c.getByRole('button', { name: 'Подтвердить удаление X' })).toBeTruthy();
      act(() => void vi.advanceTimersByTime(5000));
      act(() => c.getByRole('button', { name: 'Удалить X' }).click());
      act(() => c.getByRole('button', { name: 'Подтвердить удаление X' }).click());
      expect(store.listProviders()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('web search card', { timeout: 30_000 }, () => {
  it.each([
    ['jina', 'Jina API key', 'password', 'Сохранить ключ', 'jinaPresent'],
    ['searxng', 'SearXNG URL', 'url', 'Сохранить URL', 'searxngPresent'],
    ['brave', 'API key Brave Search', 'password', 'Сохранить ключ', 'bravePresent'],
  ] as const)(
    '%s takes its own field, and saving it fills that provider only',
    (provider, label, type, saveLabel, slot) => {
      const store = freshStore();
      store.config.saveSearchConfig({ provider });
      mountPanel({ section: 'providers', store });
      const search = within(screen.getByRole('region', { name: 'Веб-поиск' }));
      const input = search.getByLabelText(label) as HTMLInputElement;
      expect(input.type).toBe(type);
      expect(search.queryByText('Укажите адрес инстанса SearXNG с включённым JSON API.') !== null).toBe(
        provider === 'searxng',
      );
      fireEvent.change(input, { target: { value: provider === 'searxng' ? 'http://127.0.0.1:8888' : 'key-1' } });
      act(() => search.getByRole('button', { name: saveLabel }).click());
      const status = store.config.searchConfigStatus();
      expect([status.jinaPresent, status.searxngPresent, status.bravePresent]).toEqual(
        ['jinaPresent', 'searxngPresent', 'bravePresent'].map((s) => s === slot),
      );
    },
  );

  it('the built-in provider takes no field', () => {
    mountPanel({ section: 'providers' });
    const search = within(screen.getByRole('region', { name: 'Веб-поиск' }));
    expect(search.queryByRole('textbox')).toBeNull();
    expect(search.queryByRole('button', { name: /Сохранить/ })).toBeNull();
  });
});

describe('web search with a daemon that has no search of its own', { timeout: 30_000 }, () => {
  const daemon = withFakeDaemon('tok');
  const refusal = {
    status: 400,
    json: {
      error: 'web_search: поисковый сервис не выбран — в этом демоне нет собственного поиска.',
      code: 'SEARCH_PROVIDER_REQUIRED',
      isError: true,
    },
  };

  it('the card says so instead of promising a search without setup, and the tool names the setting', async () => {
    daemon.current.route('POST /tools/web_search', refusal);
    const store = freshStore();
    mountPanel({ section: 'providers', store });
    const search = within(screen.getByRole('region', { name: 'Веб-поиск' }));
    await search.findByText(/^В этом демоне нет собственного поиска: веб-поиск не работает/);
    expect(search.queryByText(/работает автоматически без ключа/)).toBeNull();
    // Asked without any search header, as the built-in choice would be.
    const probe = daemon.current.requests.find((r) => r.path === '/tools/web_search')!;
    expect(Object.keys(probe.headers).filter((h) => h.startsWith('x-quor-') && h !== 'x-quor-token')).toEqual([]);

    store.config.saveSearchConfig({ provider: 'brave' });
    const result = await webSearchTool({ query: 'q' }, { accessMode: 'workspace_write', store: store.config });
    expect(result.content).toMatch(/Поисковый сервис выбирается в Настройки → Провайдеры → Веб-поиск\.$/);
  });

  it('a daemon that searches keeps the built-in promise', async () => {
    daemon.current.route('POST /tools/web_search', { json: { content: 'results' } });
    mountPanel({ section: 'providers' });
    const search = within(screen.getByRole('region', { name: 'Веб-поиск' }));
    await waitFor(() => expect(daemon.current.requests.some((r) => r.path === '/tools/web_search')).toBe(true));
    await search.findByText(
      'Встроенный поиск (SearXNG + Jina) работает автоматически без ключа — настройка не требуется.',
    );
  });
});
