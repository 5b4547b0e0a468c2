import { describe, expect, it } from 'vitest';
import { ApiError } from '../../services/api/apiError';
import { ProviderCatalogFailure } from '../../app-state/catalog';
import {
  NEEDS_KEY_TEXT,
  catalogProblems,
  defaultModelPickerState,
  draftDiffers,
  emptyProvidersNote,
  fetchFailureMessage,
  mergeFetchedModels,
  searchConfigStateText,
  shouldFetchBeforeSave,
  splitModelInput,
} from './providerLogic';
import type { ProviderRecord, SearchConfigStatus } from '../../services/settings/types';

const DRAFT: ProviderRecord = {
  id: 'custom-1',
  name: 'Мой',
  base_url: 'http://127.0.0.1:9/v1',
  api_key: 'sk',
  enabled: true,
  models: [],
  configured_models: [],
};

describe('model lists', () => {
  it('splits typed ids at commas, semicolons and blanks, once each', () => {
    expect(splitModelInput('a,b;  c b\n')).toEqual(['a', 'b', 'c']);
  });

  it('merges fetched ids after the configured ones and words the result', () => {
    expect(mergeFetchedModels([' x ', 'x'], ['y', 'x', 'y'])).toEqual({
      merged: ['x', 'y'],
      added: ['y'],
      summary: 'Найдено 2 модели, добавлено 1.',
    });
    expect(mergeFetchedModels(['x'], ['x']).summary).toBe('Найдено 1 модель, новых нет — все уже в списке.');
    expect(mergeFetchedModels([], []).summary).toBe('Провайдер вернул пустой список моделей. Добавьте ID вручную.');
  });

  it('fetches before saving only a new own provider with an address and no list, or one whose address changed', () => {
    expect(shouldFetchBeforeSave(DRAFT, undefined)).toBe(true);
    expect(shouldFetchBeforeSave({ ...DRAFT, configured_models: ['m'] }, undefined)).toBe(false);
    expect(shouldFetchBeforeSave({ ...DRAFT, id: 'openai' }, undefined)).toBe(false);
    expect(shouldFetchBeforeSave(DRAFT, { ...DRAFT, base_url: 'http://127.0.0.1:9/v1/' })).toBe(false);
    expect(shouldFetchBeforeSave(DRAFT, { ...DRAFT, base_url: 'http://127.0.0.1:10/v1' })).toBe(true);
  });

  it('compares a draft with its stored record by what saving would change', () => {
    expect(
      draftDiffers(DRAFT, { ...DRAFT, base_url: 'http://127.0.0.1:9/v1/chat/completions', wire_api: 'auto' }),
    ).toBe(false);
    expect(draftDiffers({ ...DRAFT, api_key: 'other' }, DRAFT)).toBe(true);
    expect(draftDiffers(DRAFT, undefined)).toBe(true);
  });
});

describe('fetch failures', () => {
  it.each([
    ['missing key failure', new ProviderCatalogFailure('missing_key', 'x'), true, NEEDS_KEY_TEXT],
    [
      '401 with a key',
      new ApiError('Unauthorized', { status: 401 }),
      true,
      'Провайдер Мой отверг ключ: Unauthorized (HTTP 401). Проверьте значение в поле «API key».',
    ],
    ['401 without a key', new ApiError('Unauthorized', { status: 401 }), false, NEEDS_KEY_TEXT],
    [
      '503 names the status once',
      new ApiError('HTTP 503 upstream.', { status: 503 }),
      true,
      'Провайдер Мой недоступен: HTTP 503 upstream.',
    ],
    ['network', new TypeError('Failed to fetch'), true, 'Провайдер Мой недоступен: Failed to fetch.'],
  ])('%s', (_name, error, keySent, text) => expect(fetchFailureMessage(error, DRAFT, keySent, true)).toBe(text));
});

describe('account catalogue problem', () => {
  it.each([
    ['Plenara: вход в аккаунт не выполнен — модели сервиса недоступны', 'signin'],
    ['Plenara: Request failed with status 403.', 'auth'],
    ['Plenara: invalid bearer token.', 'auth'],
    ['Plenara: сервис недоступен: Failed to fetch.', 'network'],
    ['Plenara: что-то ещё.', 'other'],
  ])('%s → %s', (text, kind) => expect(catalogProblems(text).kind).toBe(kind));

  it('separates the service problem from the local ones', () => {
    const p = catalogProblems(
      'Провайдер A недоступен: x. · Ключ провайдера B не задан. · Plenara: сервис недоступен: timeout.',
    );
    expect(p.local).toEqual(['Провайдер A недоступен: x. · Ключ провайдера B не задан.']);
    expect(p.service).toBe('сервис недоступен: timeout.');
    expect(p.kind).toBe('network');
  });

  it('words the empty note after the problem and the account', () => {
    const network = catalogProblems('Plenara: сервис недоступен: timeout.');
    expect(emptyProvidersNote({ loading: false, problems: network, serviceModels: 0, signedIn: true }).text).toBe(
      'Сеть недоступна — каталог моделей не получен. Текст ошибки: сервис недоступен: timeout. Локальные провайдеры не настроены. Добавьте свой API или выберите готовый адрес выше. Проверьте соединение и повторите попытку.',
    );
    const none = catalogProblems(null);
    expect(emptyProvidersNote({ loading: false, problems: none, serviceModels: 3, signedIn: false }).text).toContain(
      'Сервис Plenara отдаёт 3 модели',
    );
    expect(emptyProvidersNote({ loading: true, problems: none, serviceModels: 0, signedIn: false }).text).toBe(
      'Обновляем каталог моделей…',
    );
  });

  it('picks the default-model picker notice', () => {
    expect(
      defaultModelPickerState({ loading: false, problems: catalogProblems('Ключ провайдера A не задан.'), items: 0 })
        .notice,
    ).toBe('Каталог моделей не получен — причины и настройка в разделе «Провайдеры».');
    expect(
      defaultModelPickerState({
        loading: false,
        problems: catalogProblems('Plenara: вход в аккаунт не выполнен'),
        items: 0,
      }).kind,
    ).toBe('guest');
    expect(
      defaultModelPickerState({
        loading: false,
        problems: catalogProblems('Plenara: вход в аккаунт не выполнен'),
        items: 2,
      }).kind,
    ).toBe('idle');
  });
});

describe('search status', () => {
  const base: SearchConfigStatus = {
    provider: 'brave',
    present: true,
    persisted: false,
    durable: true,
    backend: 'desktop-keyring',
    searxngUrl: '',
    jinaPresent: false,
    searxngPresent: false,
    bravePresent: true,
  };
  it.each([
    [base, false, 'Ключ задан и живёт только в памяти этой сессии — после перезагрузки его придётся ввести заново.'],
    [base, true, 'Ключ задан. Он будет записан на этом устройстве при сохранении.'],
    [{ ...base, persisted: true }, true, 'Ключ задан и записан на этом устройстве.'],
    [
      { ...base, provider: 'searxng', searxngPresent: false } as SearchConfigStatus,
      true,
      'URL не задан — укажите адрес инстанса (например, http://127.0.0.1:8888), иначе используется встроенный поиск.',
    ],
  ])('%#', (status, remember, text) => expect(searchConfigStateText(status, remember)).toBe(text));
});
