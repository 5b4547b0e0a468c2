import { afterEach, describe, expect, it } from 'vitest';
import type { ModelCatalogEntry } from '../app-state/catalog';
import { accessAllowed, agentIcon, chooseAccess } from './access';
import { FAVORITES_KEY, readFavorites, toggleFavorite } from './favorites';
import {
  countLine,
  detailLine,
  filterItems,
  formatContext,
  formatPrice,
  groupItems,
  isCodeModel,
  itemFromCatalogEntry,
  itemTag,
  plainItem,
  priceColumn,
  type ModelPickerItem,
} from './modelItems';
import { modelSelectorState } from './selectorState';

function item(over: Partial<ModelPickerItem>): ModelPickerItem {
  return { ...plainItem(over.value ?? over.label ?? 'm'), ...over };
}

afterEach(() => localStorage.clear());

describe('items from the catalog', () => {
  it.each<[string, ModelCatalogEntry, Partial<ModelPickerItem>]>([
    [
      'a vendor model',
      {
        id: 'gpt-5',
        display_name: ' GPT-5 ',
        owned_by: 'openai',
        catalog_source: 'remote',
        context_window: 400000,
        weekly_free: true,
        pricing: { cache_read: 0.1 },
      },
      {
        value: 'gpt-5',
        raw: 'gpt-5',
        label: 'GPT-5',
        vendor: 'openai',
        free: 'weekly',
        cache: true,
        contextWindow: 400000,
        hint: null,
      },
    ],
    [
      'a vendor model without a name or vendor',
      { id: 'x1', catalog_source: 'remote', is_free: true },
      { label: 'x1', vendor: null, free: 'free', cache: false },
    ],
    [
      'an own-provider model entered by hand',
      {
        id: 'p1:llama',
        provider_id: 'p1',
        provider_model_id: 'llama3',
        provider_family: 'Meta',
        catalog_source: 'configured',
      },
      { value: 'p1:llama', raw: 'llama3', label: 'llama3', vendor: 'Meta', hint: 'задана вручную' },
    ],
  ])('%s', (_name, entry, expected) => {
    expect(itemFromCatalogEntry(entry)).toMatchObject(expected);
  });
});

describe('filters, groups and the count line', () => {
  const items = [
    item({ value: 'a', label: 'Claude Sonnet', vendor: 'Anthropic' }),
    item({ value: 'b', label: 'Haiku', vendor: 'anthropic', free: 'free' }),
    item({ value: 'c', label: 'Llama', vendor: null }),
    item({ value: 'd', label: 'Gemini 2.5 Pro', vendor: 'Google' }),
    item({ value: 'e', label: 'Imagen', vendor: 'Google', modality: 'image' }),
    item({ value: 'f', label: 'o3-mini', vendor: 'OpenAI' }),
    item({ value: 'g', label: 'Yandex 10', vendor: 'Яндекс' }),
    item({ value: 'h', label: 'Yandex 9', vendor: 'Яндекс' }),
    item({ value: 'i', label: 'photo-o3x', vendor: 'OpenAI' }),
    item({ value: 'j', label: 'mistral', vendor: 'Mistral' }),
  ];

  it('3 of 10 left by a query reads "3 модели из 10"; nothing filtered reads the total', () => {
    const shown = filterItems(items, ' GOOGLE ', 'all', new Set());
    expect(shown.map((i) => i.value)).toEqual(['d', 'e']);
    expect(countLine(filterItems(items, 'mi', 'all', new Set()).length, 10)).toBe('3 модели из 10');
    expect(countLine(10, 10)).toBe('10 моделей');
    expect(countLine(1, 21)).toBe('1 модель из 21');
  });

  it('the "Код" tab keeps text models with code words and drops other modalities', () => {
    expect(filterItems(items, '', 'code', new Set()).map((i) => i.value)).toEqual(['a', 'd', 'f']);
    expect(isCodeModel(item({ label: 'deepseek-coder', modality: 'image' }))).toBe(false);
    expect(filterItems(items, '', 'favorites', new Set(['c', 'zz'])).map((i) => i.value)).toEqual(['c']);
  });

  it('groups merge vendors ignoring case, sort by Russian collation (Cyrillic first) with "Прочее" last, free first inside', () => {
    const groups = groupItems(items);
    expect(groups.map((g) => [g.name, g.items.map((i) => i.value)])).toEqual([
      ['Яндекс', ['h', 'g']],
      ['Anthropic', ['b', 'a']],
      ['Google', ['d', 'e']],
      ['Mistral', ['j']],
      ['OpenAI', ['f', 'i']],
      ['Прочее', ['c']],
    ]);
  });
});

describe('row columns and tags', () => {
  it.each<[unknown, string | null]>([
    [0.005, '$0.005'],
    [0.0001, '$0.00'],
    [2.5, '$2.50'],
    [0.0125, '$0.01'],
    [0, '$0.00'],
    [-1, null],
    [Number.NaN, null],
  ])('price %s → %s', (price, text) => {
    expect(formatPrice(price)).toBe(text);
  });

  it.each<[number | null, string]>([
    [1_048_576, '1.0M'],
    [200_000, '200K'],
    [1500, '2K'],
    [512, '512'],
    [0, ''],
    [null, ''],
  ])('context %s → %s', (tokens, text) => {
    expect(formatContext(tokens)).toBe(text);
  });

  it.each<[string, Partial<ModelPickerItem>, string, string | null]>([
    ['both prices', { pricing: { input_per_1m: 3, output_per_1m: 15 } }, '$3.00 / $15.00', null],
    ['free without prices', { free: 'free' }, 'Бесплатно', null],
    [
      'free with prices gets the accented tag',
      { free: 'free', pricing: { input_per_1m: 1, output_per_1m: 2 } },
      '$1.00 / $2.00',
      'Бесплатно',
    ],
    ['weekly free', { free: 'weekly' }, 'Бесплатно · нед.', null],
    ['price per generation', { pricing: { per_generation: 0.04 } }, '$0.04', null],
    ['a hint wins', { hint: 'задана вручную', label: 'o1' }, '', 'задана вручную'],
    ['a modality word', { modality: 'embedding' }, '', 'векторы'],
    ['reasoning', { label: 'DeepSeek R1' }, '', 'Reasoning'],
    ['o3 at a word start', { label: 'o3-mini' }, '', 'Reasoning'],
    ['o3 inside a word is not', { label: 'photo3x' }, '', null],
    ['1M context', { label: 'big', contextWindow: 1_000_000 }, '', '1M'],
    ['code', { label: 'qwen3-coder' }, '', 'Код'],
  ])('%s', (_name, over, price, tag) => {
    const it = item(over);
    expect(priceColumn(it)).toBe(price);
    expect(itemTag(it)?.text ?? null).toBe(tag);
  });

  it('the popover detail line joins context, free mark, modality and hint', () => {
    expect(detailLine(item({ contextWindow: 128000, free: 'weekly', modality: 'audio', hint: 'h' }))).toBe(
      '128K контекст · бесплатная раз в неделю · аудио · h',
    );
    expect(detailLine(item({ contextWindow: 800 }))).toBe('800 токенов');
  });
});

describe('favourites', () => {
  it('read a list of values, dropping junk; a broken value reads as none; a toggle writes the whole set', () => {
    localStorage.setItem(FAVORITES_KEY, JSON.stringify(['a', '', 3, 'b']));
    expect([...readFavorites()]).toEqual(['a', 'b']);
    localStorage.setItem(FAVORITES_KEY, '{broken');
    expect(readFavorites().size).toBe(0);
    const next = toggleFavorite(new Set(['a']), 'b');
    expect(JSON.parse(localStorage.getItem(FAVORITES_KEY)!)).toEqual(['a', 'b']);
    toggleFavorite(next, 'a');
    expect(JSON.parse(localStorage.getItem(FAVORITES_KEY)!)).toEqual(['b']);
  });
});

describe('modelSelectorState', () => {
  const ACCOUNT = 'Plenara: вход в аккаунт не выполнен — модели аккаунта недоступны';
  it.each<[string, Parameters<typeof modelSelectorState>[0], Partial<ReturnType<typeof modelSelectorState>>]>([
    [
      'loading',
      { options: [], value: '', loading: true, error: null },
      { state: 'loading', label: 'Загрузка моделей…', reason: 'Каталог моделей загружается.' },
    ],
    [
      'a chosen available model',
      { options: [{ value: 'm', label: 'M' }], value: 'm', loading: false, error: null },
      { state: 'ready', label: 'Выбрать модель', reason: '' },
    ],
    [
      'a guest with an empty catalog and only the account message',
      { options: [], value: '', loading: false, error: ACCOUNT },
      {
        state: 'blocked',
        label: 'Нет моделей',
        reason:
          'Модели аккаунта Plenara появятся после входа в аккаунт; в гостевом режиме подключите свой API. Настройки → Провайдеры.',
        showConnect: true,
        actionLabel: '+ Провайдер',
      },
    ],
    [
      'a missing key names its kind',
      { options: [], value: '', loading: false, error: 'Ключ провайдера OpenAI не задан' },
      { state: 'blocked', label: 'Нет ключа', reason: 'Ключ провайдера OpenAI не задан', showConnect: true },
    ],
    [
      'a value gone from the options',
      { options: [{ value: 'a', label: 'A' }], value: 'gone', loading: false, error: null },
      {
        state: 'blocked',
        label: 'Выбрать модель',
        reason: 'Выбранная модель недоступна. Выберите другую модель или подключите провайдера.',
        showConnect: false,
      },
    ],
    [
      'an unavailable chosen option gives its reason',
      { options: [{ value: 'a', label: 'A', unavailable: 'Нужен ключ' }], value: 'a', loading: false, error: null },
      { state: 'blocked', reason: 'Нужен ключ' },
    ],
    [
      'nothing chosen',
      { options: [{ value: 'a', label: 'A' }], value: '', loading: false, error: null },
      { reason: 'Модель не выбрана. Выберите модель или подключите провайдера.' },
    ],
    [
      'a guest with a working own model and nothing chosen yet: no warning, no connect button',
      { options: [{ value: 'p:m', label: 'M', provider: 'Мой' }], value: '', loading: false, error: ACCOUNT },
      { state: 'blocked', reason: 'Модель не выбрана. Выберите модель или подключите провайдера.', showConnect: false },
    ],
    [
      'one provider failing beside a working one does not ask for a provider',
      {
        options: [{ value: 'p:m', label: 'M' }],
        value: 'provider:x:gone',
        loading: false,
        error: 'Ключ провайдера X не задан — введите его в Настройки → Провайдеры.',
      },
      { reason: 'Ключ провайдера X не задан — введите его в Настройки → Провайдеры.', showConnect: false },
    ],
    [
      'no options and no error',
      { options: [], value: '', loading: false, error: '' },
      {
        label: 'Нет моделей',
        reason:
          'Ни один провайдер не подключён: сервис и локальные провайдеры не вернули ни одной модели. Подключите провайдера в Настройках → Провайдеры.',
      },
    ],
  ])('%s', (_name, input, expected) => {
    expect(modelSelectorState(input)).toMatchObject(expected);
  });
});

describe('access modes', () => {
  it.each<[string, Parameters<typeof chooseAccess>, ReturnType<typeof chooseAccess>]>([
    ['the current mode does nothing', ['read_only', 'read_only', false], { kind: 'none' }],
    ['full access asks first', ['read_only', 'full_access', false], { kind: 'confirm' }],
    ['lowering is immediate', ['full_access', 'read_only', true], { kind: 'change', mode: 'read_only' }],
    ['lower-only refuses raising', ['workspace_write', 'full_access', true], { kind: 'none' }],
    [
      'lower-only allows read-only from workspace write',
      ['workspace_write', 'read_only', true],
      { kind: 'change', mode: 'read_only' },
    ],
  ])('%s', (_name, args, expected) => {
    expect(chooseAccess(...args)).toEqual(expected);
  });

  it('lower-only offers the current mode and below', () => {
    expect(
      ['read_only', 'workspace_write', 'full_access'].map((m) => accessAllowed('workspace_write', m as never, true)),
    ).toEqual([true, true, false]);
  });

  it.each([
    ['implementer', 'Разработчик', 'code'],
    ['writer', 'Автор', 'write'],
    ['researcher', 'Исследователь', 'search'],
    ['x', 'Аналитик', 'chart'],
    ['default', 'Универсальный', 'agent'],
  ])('agent icon of %s / %s is %s', (value, label, icon) => {
    expect(agentIcon(value, label)).toBe(icon);
  });
});
