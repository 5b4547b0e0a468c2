import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { MediaModel } from './mediaApi';
import { MediaHistoryDrawer, MediaLibrary, MediaPreview, type MediaLibraryProps } from './MediaLibraryViews';
import { MediaModelPicker } from './MediaModelPicker';
import { MediaParams } from './MediaParams';
import {
  costBadge,
  dayGroup,
  durationText,
  fileSizeText,
  relativeTime,
  resolutionText,
  retentionText,
} from './mediaFormat';

describe('formats', () => {
  it.each([
    [3725, 'library', '1:02:05'],
    [65, 'library', '01:05'],
    [65, 'player', '1:05'],
    [Number.NaN, 'player', '--:--'],
    [-1, 'library', '--:--'],
  ] as const)('duration %s in the %s is %s', (seconds, style, text) => {
    expect(durationText(seconds, style)).toBe(text);
  });

  it.each([
    [1023, '1023 Б'],
    [1536, '1,5 КБ'],
    [5 * 1024 * 1024, '5 МБ'],
    [5 * 1024 ** 4, '5 ТБ'],
  ])('%i bytes are %s', (bytes, text) => {
    expect(fileSizeText(bytes)).toBe(text);
  });

  it('groups days from local midnight and writes relative times', () => {
    const now = new Date(2026, 5, 10, 12, 0, 0).getTime();
    const at = (d: number, h = 12) => new Date(2026, 5, d, h).toISOString();
    expect([at(10, 0), at(9, 23), at(3, 1), at(2, 23), 'nonsense'].map((t) => dayGroup(t, now))).toEqual([
      'Сегодня',
      'Вчера',
      'На этой неделе',
      'Ранее',
      'Ранее',
    ]);
    expect(relativeTime(new Date(now - 30_000).toISOString(), now)).toBe('только что');
    expect(relativeTime(new Date(now - 90_000).toISOString(), now)).toBe('2 мин назад');
    expect(relativeTime(new Date(now - 3 * 3600_000).toISOString(), now)).toBe('3 ч назад');
  });

  it('reads a resolution from the first usable input member, else width and height', () => {
    expect(resolutionText({ resolution: 'hd', size: ' 1280 X 720 ' })).toBe('1280×720');
    expect(resolutionText({ aspect_ratio_resolution: '640×480' })).toBe('640×480');
    expect(resolutionText({ size: '1x2', width: 512, height: 512 })).toBe('512×512');
    expect(resolutionText({ width: 0, height: 5 })).toBeNull();
  });

  it('costs come from billing, then the quote, then the maximum; none gives 0.00 μUSD', () => {
    const op = { id: 'o', status: 'succeeded' };
    expect(costBadge(op, undefined)).toBe('0.00 μUSD');
    expect(costBadge({ ...op, max_price_microusd: 3_000_000 }, { quoted_microusd: 2_000_000 })).toBe('$2.00');
    expect(
      costBadge({ ...op, max_price_microusd: 3_000_000 }, { settled_microusd: 1_500_000, quoted_microusd: 2_000_000 }),
    ).toBe('$1.50');
  });

  it('retention reads past, future, unreadable and absent expiries', () => {
    const now = Date.parse('2026-06-10T12:00:00Z');
    expect(retentionText('2026-06-09T12:00:00Z', now)).toMatch(/^Срок хранения истёк /);
    expect(retentionText('2026-06-11T12:00:00Z', now)).toMatch(/^Хранится до /);
    expect(retentionText('soon', now)).toBe('Срок хранения неизвестен');
    expect(retentionText(null, now)).toBeNull();
  });
});

describe('parameter form', () => {
  const model = (properties: Record<string, unknown>): MediaModel => ({
    id: 'm',
    kind: 'image',
    capabilities: { input_schema: { properties } },
  });

  it('a short enum is a row of radios; pressing the chosen one clears it', () => {
    const onChange = vi.fn();
    render(
      <MediaParams
        model={model({ ratio: { enum: ['1:1', '16:9'], default: '1:1' } })}
        values={{ ratio: '16:9' }}
        onChange={onChange}
      />,
    );
    const chosen = screen.getByRole('radio', { name: '16:9' });
    expect(chosen.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(chosen);
    expect(onChange).toHaveBeenLastCalledWith({ ratio: null });
    fireEvent.click(screen.getByRole('radio', { name: '1:1' }));
    expect(onChange).toHaveBeenLastCalledWith({ ratio: '1:1' });
    expect(screen.queryByText(/Значение по умолчанию/)).toBeNull();
  });

  it('seven options make a list box with "Не задано" first; an unset field shows its default', () => {
    const onChange = vi.fn();
    render(
      <MediaParams
        model={model({ style: { enum: ['a', 'b', 'c', 'd', 'e', 'f', 'g'], default: 'c' } })}
        values={{}}
        onChange={onChange}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'style: c' }));
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['Не задано', 'a', 'b', 'c', 'd', 'e', 'f', 'g']);
    fireEvent.click(options[0]!);
    expect(onChange).toHaveBeenLastCalledWith({ style: null });
    expect(screen.getByText('Значение по умолчанию: c')).toBeTruthy();
  });

  it('a number field reads a decimal comma and an empty text as null', () => {
    const onChange = vi.fn();
    render(<MediaParams model={model({ cfg: { type: 'number' } })} values={{}} onChange={onChange} />);
    const input = screen.getByRole('textbox');
    fireEvent.change(input, { target: { value: '1,5' } });
    expect(onChange).toHaveBeenLastCalledWith({ cfg: 1.5 });
    fireEvent.change(input, { target: { value: ',' } });
    expect(onChange).toHaveBeenLastCalledWith({ cfg: null });
  });
});

describe('model picker', () => {
  const models: MediaModel[] = [
    { id: 'b', display_name: 'Beta', kind: 'image', provider_family: 'Zeta' },
    { id: 'a', display_name: 'Alpha', kind: 'image', provider_family: 'Zeta' },
    { id: 'v', display_name: 'Vid', kind: 'video' },
  ];

  it('opens on the selected model, moves with the keys and picks with Enter', () => {
    const onChange = vi.fn();
    render(<MediaModelPicker models={models} value="b" onChange={onChange} kind="image" state="ready" />);
    fireEvent.click(screen.getByRole('button', { name: 'Модель: Beta' }));
    expect(screen.getByText('Показаны только модели: Фото.')).toBeTruthy();
    const search = screen.getByPlaceholderText('Поиск моделей');
    expect(screen.getAllByRole('option').map((o) => o.getAttribute('title'))).toEqual(['a', 'b']);
    fireEvent.keyDown(search, { key: 'Home' });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('a');
    expect(screen.queryByPlaceholderText('Поиск моделей')).toBeNull();
  });

  it('says when nothing matches and offers to clear the search', () => {
    render(<MediaModelPicker models={models} value={null} onChange={() => undefined} state="ready" />);
    fireEvent.click(screen.getByRole('button', { name: 'Выбор модели' }));
    fireEvent.change(screen.getByPlaceholderText('Поиск моделей'), { target: { value: 'zzz' } });
    expect(screen.getByText('Ничего не найдено')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Сбросить поиск' }));
    expect(screen.getAllByRole('option')).toHaveLength(3);
  });
});

function libraryProps(extra: Partial<MediaLibraryProps> = {}): MediaLibraryProps {
  return {
    assets: [],
    state: 'ready',
    error: '',
    selectedId: null,
    kindFilter: 'all',
    projectFilter: '',
    projects: [],
    onSelect: vi.fn(),
    onKindFilter: vi.fn(),
    onProjectFilter: vi.fn(),
    onCreate: vi.fn(),
    onImport: vi.fn(),
    onLoadMore: vi.fn(),
    importing: false,
    canImport: true,
    hasMore: false,
    loadingMore: false,
    previews: {},
    view: 'grid',
    onViewChange: vi.fn(),
    offerImage: true,
    offerVideo: false,
    blockReasons: {},
    cautions: {},
    ...extra,
  };
}

describe('library and preview', () => {
  it('filters that match nothing show the filter notice, and resetting clears both filters', () => {
    const props = libraryProps({ kindFilter: 'video', projectFilter: 'p1', projects: [{ id: 'p1', name: 'Промо' }] });
    render(<MediaLibrary {...props} />);
    expect(screen.queryByText('Материалов пока нет')).toBeNull();
    expect(
      screen.getByText('Активен фильтр типа «видео» и выбран медиапроект. Материалы вне фильтра не удалены.'),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Сбросить фильтры' }));
    expect(props.onKindFilter).toHaveBeenCalledWith('all');
    expect(props.onProjectFilter).toHaveBeenCalledWith('');
  });

  it('the first empty library offers creation with the block reason as an alert', () => {
    render(<MediaLibrary {...libraryProps({ blockReasons: { image: 'Нельзя' } })} />);
    expect(screen.getByText('Материалов пока нет')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Создать изображение' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('alert').textContent).toBe('Нельзя');
  });

  it('an expired file cannot be downloaded or used as a source; deleting asks first and cancelling returns the focus', () => {
    const props = {
      asset: { id: 'x1', kind: 'image' as const, expires_at: '2000-01-01T00:00:00Z' },
      address: 'https://files.test/x1.png',
      previewState: 'ready' as const,
      onLoadPreview: vi.fn(),
      onDownload: vi.fn(),
      onUseAsSource: vi.fn(),
      onDelete: vi.fn(),
      onClose: vi.fn(),
      deleting: false,
      downloading: false,
    };
    render(<MediaPreview {...props} />);
    expect(screen.getByText('Файл больше недоступен')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Скачать' }) as HTMLButtonElement).disabled).toBe(true);
    expect(
      (screen.getByRole('button', { name: 'Использовать изображение как исходник' }) as HTMLButtonElement).disabled,
    ).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    const confirm = screen.getByRole('group', { name: 'Подтверждение удаления' });
    expect(document.activeElement?.textContent).toBe('Отмена');
    fireEvent.click(within(confirm).getByRole('button', { name: 'Удалить' }));
    expect(props.onDelete).toHaveBeenCalledTimes(1);
  });
});

describe('history drawer', () => {
  it('shows each operation with its badges, loads billing and events, and gives the focus to its close button', () => {
    const onLoadDetail = vi.fn();
    const ops = [
      {
        id: 'op-1',
        status: 'partially_succeeded',
        kind: 'video',
        model: 'clip',
        input: { prompt: '  Волны  ' },
        retryable: true,
        quote_id: 'q-1',
      },
      { id: 'op-2', status: 'queued', metadata: { prompt: 'из метаданных' } },
    ];
    render(
      <MediaHistoryDrawer
        open
        operations={ops}
        details={{
          'op-1': {
            billing: {
              value: {
                status: 'settled',
                settled_microusd: 1_250_000,
                quoted_microusd: 2_000_000,
                funding: { payg: 1 },
              },
            },
            events: { value: [] },
          },
        }}
        retryingId={null}
        onClose={() => undefined}
        onRetry={() => undefined}
        retryReason={() => 'Нельзя повторить'}
        onLoadDetail={onLoadDetail}
        hasMore={false}
        loadingMore={false}
        onLoadMore={() => undefined}
      />,
    );
    const drawer = screen.getByRole('dialog', { name: 'История генераций' });
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Закрыть историю создания');
    const [first, second] = within(drawer).getAllByRole('article');
    expect(within(first!).getByText('● Частично готово')).toBeTruthy();
    expect(within(first!).getByText('Волны')).toBeTruthy();
    expect(within(first!).getByText('$1.25')).toBeTruthy();
    expect(within(first!).getByText('1250000 μUSD')).toBeTruthy();
    expect(within(first!).getByText('Событий пока нет.')).toBeTruthy();
    const retry = within(first!).getByRole('button', { name: 'Повторить' }) as HTMLButtonElement;
    expect([retry.disabled, retry.title]).toEqual([true, 'Нельзя повторить']);
    expect(within(second!).getByText('● Выполняется')).toBeTruthy();
    expect(within(second!).getByText('из метаданных')).toBeTruthy();
    expect(within(second!).getByText('Модель не указана')).toBeTruthy();
    expect(within(second!).getByText('0.00 μUSD')).toBeTruthy();
    fireEvent.click(within(second!).getByRole('button', { name: 'Загрузить оплату' }));
    expect(onLoadDetail).toHaveBeenCalledWith('op-2', 'billing');
  });
});
