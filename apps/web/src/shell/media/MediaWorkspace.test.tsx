import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MediaApiError, type MediaApiClient, type MediaAsset, type MediaModel, type MediaOperation } from './mediaApi';
import { MediaWorkspace } from './MediaWorkspace';
import { resetPanelChoice } from './useMediaWorkspace';
import { MAX_TIMER_MS, statusFailureBanner, statusRefreshDelay } from './workspaceLogic';

const IMAGE_MODEL: MediaModel = { id: 'img-1', display_name: 'Painter', kind: 'image', operations: ['generate'] };
const VIDEO_MODEL: MediaModel = { id: 'vid-1', display_name: 'Clipper', kind: 'video', operations: ['image_to_video'] };

interface Calls {
  [method: string]: unknown[][];
}

/** A client over an in-memory media service; `overrides` replace single methods. */
function fakeClient(overrides: Partial<Record<keyof MediaApiClient, (...args: never[]) => unknown>> = {}) {
  const calls: Calls = {};
  const operations: MediaOperation[] = [];
  const assets: MediaAsset[] = [];
  const base: Record<string, (...args: never[]) => unknown> = {
    listModels: async () => [IMAGE_MODEL, VIDEO_MODEL],
    getBillingSummary: async () => ({
      balance: { available_microusd: 5_000_000, reserved_microusd: 0 },
      packages: [],
      limits: { daily_remaining_microusd: null, monthly_remaining_microusd: null },
      default_funding_policy: 'payg_only',
    }),
    listWorkspaces: async () => [{ id: 'ws-1', name: 'Личная медиатека' }],
    createWorkspace: async () => ({ id: 'ws-new' }),
    listAssets: async () => ({ data: [...assets], has_more: false, next_cursor: null }),
    listProjects: async () => [],
    listOperations: async () => ({ data: [...operations], has_more: false, next_cursor: null }),
    getOperation: async (id: string) => operations.find((o) => o.id === id) ?? { id, status: 'running' },
    createQuote: async () => ({
      quote: {
        id: 'q-1',
        maximum_price_microusd: 2_500_000,
        retail_price_microusd: 2_000_000,
        expires_at: new Date(Date.now() + 600_000).toISOString(),
      },
      funding_preview: { package_allowance_microusd: null, payg_microusd: 2_500_000 },
    }),
    createOperation: async () => ({
      operation: { id: 'op-1', status: 'queued', created_at: new Date().toISOString(), model: 'img-1' },
    }),
    cancelOperation: async (id: string) => ({ id, status: 'cancelling' }),
    signAsset: async (id: string) => ({
      url: `https://files.test/${id}`,
      expires_at: new Date(Date.now() + 600_000).toISOString(),
    }),
    createUpload: async () => ({ id: 'up-1', upload_url: null }),
    deleteUpload: async () => undefined,
    completeUpload: async () => ({}),
    getAsset: async (id: string) => ({ id, kind: 'image' }),
    deleteAsset: async () => undefined,
  };
  const client = new Proxy({} as MediaApiClient, {
    get(_target, name: string) {
      return (...args: never[]) => {
        (calls[name] ??= []).push(args);
        const fn = (overrides as Record<string, (...a: never[]) => unknown>)[name] ?? base[name];
        if (!fn) return Promise.reject(new Error(`unexpected ${name}`));
        return fn(...args);
      };
    },
  });
  return { client, calls, operations, assets };
}

async function ready() {
  await screen.findByRole('group', { name: 'Режим рабочей области' });
}

async function quoteAndLaunch(prompt = 'кот в космосе') {
  fireEvent.change(screen.getByRole('textbox', { name: 'Описание' }), { target: { value: prompt } });
  fireEvent.click(screen.getByRole('button', { name: 'Рассчитать стоимость' }));
  return screen.findByRole('button', { name: /Создать · \$2\.50/ });
}

beforeEach(() => resetPanelChoice());
afterEach(() => vi.useRealTimers());

describe('preparation', () => {
  it('creates "Личная медиатека" when none is listed and reuses its key on a retry', async () => {
    let attempt = 0;
    const { client, calls } = fakeClient({
      listWorkspaces: async () => [],
      createWorkspace: async () => {
        attempt += 1;
        if (attempt === 1) throw new MediaApiError(503, { code: 'unavailable', message: 'down' });
        return { id: ' ws-made ' };
      },
    });
    render(<MediaWorkspace client={client} />);
    expect(await screen.findByText('Не удалось подготовить медиатеку')).toBeTruthy();
    expect(screen.getByText('down (unavailable)')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
    await ready();
    const keys = calls.createWorkspace!.map((args) => args[1]);
    expect(calls.createWorkspace!.map((args) => args[0])).toEqual([
      { name: 'Личная медиатека' },
      { name: 'Личная медиатека' },
    ]);
    expect(keys[0]).toBe(keys[1]);
    expect(calls.listAssets!.at(-1)![0]).toEqual({ workspace_id: 'ws-made', limit: 60 });
    expect(calls.listOperations!.at(-1)![0]).toEqual({ workspace_id: 'ws-made', limit: 50 });
  });

  it.each([
    ['the prop when the service lists none', [], 'proj-7', 'proj-7', 0],
    ['the listed one over the prop', [{ id: ' ws-9 ' }], 'proj-7', 'ws-9', 0],
  ])('uses %s', async (_name, listed, prop, expected, created) => {
    const { client, calls } = fakeClient({ listWorkspaces: async () => listed });
    render(<MediaWorkspace client={client} workspaceId={prop} />);
    await ready();
    expect(calls.listAssets!.at(-1)![0]).toMatchObject({ workspace_id: expected });
    expect(calls.createWorkspace?.length ?? 0).toBe(created);
  });

  it('the hosted rail drops its placeholders when preparation fails and comes back with a retry', async () => {
    let down = true;
    const { client } = fakeClient({
      listWorkspaces: async () => {
        if (down) throw new MediaApiError(503, { code: 'unavailable', message: 'down' });
        return [{ id: 'ws-1' }];
      },
    });
    const host = document.body.appendChild(document.createElement('div'));
    try {
      render(<MediaWorkspace client={client} railHost={host} />);
      expect(host.querySelector('[data-skeleton]')).not.toBeNull();
      await screen.findByText('Не удалось подготовить медиатеку');
      expect(host.querySelector('[data-skeleton]')).toBeNull();
      down = false;
      fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
      expect(host.querySelector('[data-skeleton]')).not.toBeNull();
      await ready();
      expect(within(host).getByRole('tab', { name: /Чаты/ })).toBeTruthy();
      expect(host.querySelector('[data-skeleton]')).toBeNull();
    } finally {
      host.remove();
    }
  });

  it('a listed workspace without an id and no prop is an error', async () => {
    const { client } = fakeClient({ listWorkspaces: async () => [{ name: 'x' }] });
    render(<MediaWorkspace client={client} />);
    expect(await screen.findByText('Сервис вернул некорректные данные медиатеки.')).toBeTruthy();
  });
});

describe('quote and launch', () => {
  it('reuses the launch key after a network failure and makes a new one after a prompt edit', async () => {
    let fail = true;
    const { client, calls } = fakeClient({
      createOperation: async () => {
        if (fail) throw new TypeError('Failed to fetch');
        return { operation: { id: 'op-1', status: 'succeeded', created_at: new Date().toISOString() } };
      },
    });
    render(<MediaWorkspace client={client} initialTab="create" />);
    await ready();
    const launch = await quoteAndLaunch();
    fireEvent.click(launch);
    await screen.findByText('Failed to fetch');
    fireEvent.click(screen.getByRole('button', { name: /Создать · \$2\.50/ }));
    await waitFor(() => expect(calls.createOperation).toHaveLength(2));
    await screen.findAllByText('Failed to fetch');
    const [first, second] = calls.createOperation!.map((args) => args[1]);
    expect(second).toBe(first);
    expect(calls.createOperation![0]![0]).toMatchObject({
      workspace_id: 'ws-1',
      quote_id: 'q-1',
      model: 'img-1',
      kind: 'image',
      funding_policy: 'payg_only',
      max_price_microusd: 2_500_000,
      input: { prompt: 'кот в космосе' },
    });

    // The edit makes the quote stale; a fresh quote and launch carry a new key.
    fail = false;
    const again = await quoteAndLaunch('кот на Луне');
    fireEvent.click(again);
    await screen.findByText('Создание запущено.', { selector: '.media-banner' });
    expect(calls.createOperation![2]![1]).not.toBe(first);
  });

  it('a quote whose expiry has passed on arrival is stale and offers no launch', async () => {
    const { client } = fakeClient({
      createQuote: async () => ({
        quote: { id: 'q', maximum_price_microusd: 10, expires_at: '2000-01-01T00:00:00Z' },
        funding_preview: { package_allowance_microusd: null, payg_microusd: 0 },
      }),
    });
    render(<MediaWorkspace client={client} />);
    await ready();
    fireEvent.change(screen.getByRole('textbox', { name: 'Описание' }), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Рассчитать стоимость' }));
    expect(await screen.findByText('Расчёт устарел — обновите его перед запуском.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Создать ·/ })).toBeNull();
  });

  it('shows resolution actions from a typed error', async () => {
    const { client } = fakeClient({
      createQuote: async () => {
        throw new MediaApiError(402, {
          code: 'insufficient_funds',
          message: 'Not enough',
          resolution_actions: [{ type: 'top_up', amount_microusd: 1_000_000 }, { type: 'odd_thing' }],
        });
      },
    });
    render(<MediaWorkspace client={client} initialTab="create" />);
    await ready();
    fireEvent.change(screen.getByRole('textbox', { name: 'Описание' }), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Рассчитать стоимость' }));
    expect(await screen.findByText('Not enough (insufficient_funds)')).toBeTruthy();
    expect(screen.getByText('Пополнить баланс $1.00')).toBeTruthy();
    expect(screen.getByText('odd thing')).toBeTruthy();
  });
});

describe('operations', () => {
  it('keeps the cancel key while the service answers "cancelling"', async () => {
    const replies = ['cancelling', 'cancelling', 'cancelled'];
    let status = 'running';
    const created = new Date().toISOString();
    const { client, calls, operations } = fakeClient({
      cancelOperation: async (id: string) => {
        status = replies.shift() ?? status;
        return { id, status, created_at: created };
      },
      getOperation: async (id: string) => ({
        id,
        status: status === 'cancelling' ? 'running' : status,
        created_at: created,
      }),
    });
    operations.push({ id: 'op-9', status: 'running', created_at: created, model: 'img-1' });
    render(<MediaWorkspace client={client} />);
    await ready();
    for (let i = 0; i < 3; i += 1) {
      const button = await waitFor(() => {
        const turn = document.querySelector<HTMLElement>('[data-operation="op-9"]')!;
        const b = within(turn).getByRole('button', { name: 'Отменить' }) as HTMLButtonElement;
        expect(b.disabled).toBe(false);
        return b;
      });
      fireEvent.click(button);
      await waitFor(() => expect(calls.cancelOperation).toHaveLength(i + 1));
    }
    const keys = calls.cancelOperation!.map((a) => a[1]);
    expect(new Set(keys).size).toBe(1);
    expect(await screen.findByText('Генерация отменена.')).toBeTruthy();
  });

  it('refreshes every active operation in parallel every 2500 ms and counts failures in the banner', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const now = new Date().toISOString();
    const { client, calls, operations } = fakeClient({
      getOperation: async (id: string) => {
        if (id === 'b') throw new Error('boom');
        return { id, status: 'running', created_at: now };
      },
    });
    operations.push(
      { id: 'a', status: 'queued', created_at: now },
      { id: 'b', status: 'running', created_at: now },
      { id: 'c', status: 'succeeded', created_at: now },
    );
    render(<MediaWorkspace client={client} />);
    await ready();
    await waitFor(() => expect(calls.getOperation?.length).toBe(2));
    expect(calls.getOperation!.map((a) => a[0]).sort()).toEqual(['a', 'b']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    expect(calls.getOperation!.length).toBe(4);
    expect(screen.getAllByText(statusFailureBanner(1)).length).toBeGreaterThan(0);
  });

  it('backs off while every status request fails', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { client, calls, operations } = fakeClient({ getOperation: async () => Promise.reject(new Error('down')) });
    operations.push({ id: 'a', status: 'running', created_at: new Date().toISOString() });
    render(<MediaWorkspace client={client} />);
    await ready();
    await waitFor(() => expect(calls.getOperation).toHaveLength(1));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2600);
    });
    expect(calls.getOperation).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    expect(calls.getOperation).toHaveLength(2);
  });

  it('a quote answered after the request was edited is stale', async () => {
    let answer!: (value: unknown) => void;
    const schemaModel: MediaModel = {
      ...IMAGE_MODEL,
      capabilities: { input_schema: { properties: { ratio: { enum: ['1:1', '16:9'] } } } },
    };
    const { client } = fakeClient({
      listModels: async () => [schemaModel],
      createQuote: () => new Promise((resolve) => (answer = resolve)),
    });
    render(<MediaWorkspace client={client} initialTab="create" />);
    await ready();
    fireEvent.click(await screen.findByRole('radio', { name: '16:9' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Описание' }), { target: { value: 'first' } });
    fireEvent.click(screen.getByRole('button', { name: 'Рассчитать стоимость' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Снять параметр «ratio»' }));
    await act(async () => {
      answer({
        quote: { id: 'q', maximum_price_microusd: 5, expires_at: new Date(Date.now() + 60_000).toISOString() },
        funding_preview: {},
      });
    });
    expect(await screen.findByText('Расчёт устарел — обновите его перед запуском.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Создать · / })).toBeNull();
  });

  it('an upload without a direct address is deleted and reported', async () => {
    const { client, calls } = fakeClient();
    render(<MediaWorkspace client={client} />);
    await ready();
    const input = document.querySelector<HTMLInputElement>('input[data-media-files]')!;
    fireEvent.change(input, { target: { files: [new File(['x'], 'a.png', { type: 'image/png' })] } });
    expect((await screen.findAllByText('Прямой импорт на этом сервере пока недоступен.')).length).toBeGreaterThan(0);
    expect(calls.createUpload![0]![0]).toEqual({
      workspace_id: 'ws-1',
      filename: 'a.png',
      content_type: 'image/png',
      mime_type: 'image/png',
      size_bytes: 1,
    });
    expect(calls.deleteUpload![0]![0]).toBe('up-1');
  });

  it('a finished operation gets its newest output selected and signed; previews are signed ahead for 12', async () => {
    const now = Date.now();
    const { client, calls, operations, assets } = fakeClient();
    operations.push({
      id: 'op-1',
      status: 'succeeded',
      created_at: new Date(now).toISOString(),
      input: { prompt: 'p' },
    });
    for (let i = 0; i < 14; i += 1)
      assets.push({
        id: `a${i}`,
        kind: 'image',
        operation_id: i < 2 ? 'op-1' : 'x',
        created_at: new Date(now + i).toISOString(),
      });
    render(<MediaWorkspace client={client} />);
    await ready();
    await waitFor(() => expect(new Set(calls.signAsset!.map((a) => a[0])).size).toBe(12));
    expect(calls.signAsset!.every((a) => a[1] === 'view')).toBe(true);
    expect(await screen.findAllByRole('img')).toHaveLength(2);
  });

  it('a non-retryable operation that awaits reconciliation offers "Повторить" disabled with its reason', async () => {
    const { client, operations } = fakeClient();
    operations.push({
      id: 'op-r',
      status: 'reconciliation_pending',
      created_at: new Date().toISOString(),
      retryable: false,
    });
    render(<MediaWorkspace client={client} />);
    await ready();
    const retry = await screen.findByRole('button', { name: 'Повторить' });
    expect((retry as HTMLButtonElement).disabled).toBe(true);
    expect(retry.getAttribute('title')).toBe('Модель сообщила, что эту операцию повторить нельзя.');
  });

  it.each([
    [2, 0, 2],
    [2, 1, 1],
    [null, 0, 1],
  ])('an active operation expecting %j with %i outputs shows %i pending tiles', async (count, outputs, pending) => {
    const { client, operations, assets } = fakeClient({ signAsset: () => new Promise(() => undefined) });
    operations.push({ id: 'op-p', status: 'running', created_at: new Date().toISOString(), output_count: count });
    for (let i = 0; i < outputs; i += 1) assets.push({ id: `o${i}`, kind: 'image', operation_id: 'op-p' });
    render(<MediaWorkspace client={client} />);
    await ready();
    const turn = await waitFor(() => document.querySelector<HTMLElement>('[data-operation="op-p"]')!);
    await waitFor(() => expect(turn.querySelectorAll('[data-pending]')).toHaveLength(pending));
  });
});

describe('views', () => {
  it('"В запрос" on an image switches to video and adds the source', async () => {
    const { client, assets } = fakeClient();
    assets.push({ id: 'pic-123456789', kind: 'image', prompt: 'закат', storage_path: 'u/1/sunset.png?sig=1' });
    render(<MediaWorkspace client={client} initialTab="library" />);
    await ready();
    fireEvent.click(await screen.findByRole('button', { name: /закат/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Использовать изображение как исходник' }));
    expect(await screen.findByRole('button', { name: 'Удалить исходник «sunset.png»' })).toBeTruthy();
    const intent = screen.getByRole('group', { name: 'Что создать' });
    expect(within(intent).getByRole('button', { name: 'Видео' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('an image intent with a source cannot be quoted and says why', async () => {
    const { client, assets } = fakeClient();
    assets.push({ id: 'pic', kind: 'image' });
    render(<MediaWorkspace client={client} initialTab="library" />);
    await ready();
    fireEvent.click(await screen.findByRole('button', { name: /Изображение pic/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Использовать изображение как исходник' }));
    fireEvent.click(within(screen.getByRole('group', { name: 'Что создать' })).getByRole('button', { name: 'Фото' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Описание' }), { target: { value: 'x' } });
    expect((screen.getByRole('button', { name: 'Рассчитать стоимость' }) as HTMLButtonElement).disabled).toBe(true);
    expect(
      screen.getByText('Исходники изображений поддерживаются только для видео. Удалите исходник или выберите видео.'),
    ).toBeTruthy();
  });

  it('the billing drawer without limits shows "Без ограничений" and a disabled top-up with its reason', async () => {
    const { client } = fakeClient();
    render(<MediaWorkspace client={client} />);
    await ready();
    fireEvent.click(screen.getAllByRole('button', { name: 'Оплата' })[0]!);
    const drawer = await screen.findByRole('dialog', { name: 'Оплата и тарифные лимиты' });
    expect(within(drawer).getAllByText('Без ограничений')).toHaveLength(2);
    expect((within(drawer).getByRole('button', { name: 'Пополнить баланс' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('pure pace rules', () => {
  it('backs off after whole rounds of failures and caps the wait', () => {
    expect([0, 1, 2, 5, 40].map(statusRefreshDelay)).toEqual([2500, 5000, 10000, 60000, 60000]);
    expect(MAX_TIMER_MS).toBe(2_147_483_647);
  });

  it.each([
    [2, 'задачи'],
    [5, 'задач'],
    [21, 'задача'],
  ])('%i failed requests read "%s"', (n, word) => {
    expect(statusFailureBanner(n)).toBe(`Не удалось обновить статус: ${n} ${word}.`);
  });
});
