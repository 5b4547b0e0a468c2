import { describe, expect, it } from 'vitest';
import type { ProviderRecord } from '../settings/types';
import { classifyCatalogFailure, isLocalHost, loadModelCatalog, splitCatalogErrors, ProviderCatalogFailure, type ModelListClient } from './catalog';

const failure = (message: string, status?: number) => Object.assign(new Error(message), status === undefined ? {} : { status });

describe('classifyCatalogFailure', () => {
  it.each([
    ['Сервер вернул несовместимый каталог моделей: ожидается data[].', 502, 'invalid_catalog'],
    ['В каталоге НЕТ КОРРЕКТНЫХ идентификаторов моделей.', undefined, 'invalid_catalog'],
    ['anything', 401, 'rejected_key'],
    ['HTTP 403 from upstream', undefined, 'rejected_key'],
    ['code 4031 is not a status', undefined, 'other'],
    ['Unauthorized', undefined, 'rejected_key'],
    ['Invalid API Key provided', undefined, 'rejected_key'],
    ['invalid x-goog bearer token', undefined, 'rejected_key'],
    ['invalid ' + 'x'.repeat(30) + ' token', undefined, 'other'],
    ['Token has EXPIRED', undefined, 'rejected_key'],
    ['Доступ запрещён', undefined, 'rejected_key'],
    ['Требуется авторизация', undefined, 'rejected_key'],
    ['Failed to fetch', undefined, 'unreachable'],
    ['connect ECONNREFUSED 127.0.0.1:11434', undefined, 'unreachable'],
    ['Сервер не ответил вовремя. Повторите запрос.', 408, 'unreachable'],
    ['сервер не ответил совсем вовремя', undefined, 'unreachable'],
    ['bad gateway', 502, 'unreachable'],
    ['The operation was aborted', undefined, 'unreachable'],
    ['Request failed: 404', 404, 'other'],
  ])('%s (status %s) is %s', (message, status, kind) => {
    expect(classifyCatalogFailure(failure(message, status))).toBe(kind);
  });

  it('keeps the kind of a ProviderCatalogFailure', () => {
    expect(classifyCatalogFailure(new ProviderCatalogFailure('missing_key', 'Failed to fetch'))).toBe('missing_key');
  });
});

describe('isLocalHost', () => {
  it.each([
    ['localhost', true],
    ['[::1]', true],
    ['127.8.9.1', true],
    ['0.0.0.0', true],
    ['ollama.local', true],
    ['box.localhost', true],
    ['128.0.0.1', false],
    ['api.openai.com', false],
    ['localhost.example.com', false],
  ])('%s → %s', (host, local) => expect(isLocalHost(host)).toBe(local));
});

function provider(p: Partial<ProviderRecord>): ProviderRecord {
  return { id: 'custom-1', name: 'Мой', base_url: 'https://llm.example.com/v1', api_key: '', enabled: true, models: [], configured_models: [], ...p };
}

const listing = (ids: string[]): ModelListClient => ({ models: { list: async () => ({ data: ids.map((id) => ({ id })) }) } });
const rejecting = (error: unknown): ModelListClient => ({ models: { list: async () => Promise.reject(error) } });

describe('loadModelCatalog', () => {
  it('a guest gets own-provider models and the vendor account_required message', async () => {
    const result = await loadModelCatalog({
      vendor: rejecting(failure('Запрос отклонён: проверьте вход и ключ провайдера.', 401)),
      providers: [
        provider({ id: 'own', name: 'Ollama', base_url: 'http://localhost:11434/v1', configured_models: [' llama3 ', 'llama3', '', 'qwen'], models: ['qwen'] }),
        provider({ id: 'off', enabled: false, configured_models: ['x'] }),
        provider({ id: 'nourl', base_url: '  ', configured_models: ['x'] }),
      ],
      signal: new AbortController().signal,
      signedIn: false,
      keysRemembered: true,
      createProviderClient: () => listing([]),
    });
    expect(result.models).toEqual([
      {
        id: 'provider:own:llama3',
        display_name: 'llama3',
        provider_id: 'own',
        provider_model_id: 'llama3',
        provider_family: 'Ollama',
        catalog_source: 'configured',
      },
    ]);
    expect(result.errors).toEqual([
      {
        providerId: 'plenara',
        message:
          'Plenara: вход в аккаунт не выполнен — модели сервиса недоступны в гостевом режиме. Подключите свой API в разделе Провайдеры или войдите в аккаунт.',
      },
    ]);
  });

  it('a preset provider without key on a remote host fails at once; a keyless 401 becomes missing_key', async () => {
    let asked = 0;
    const result = await loadModelCatalog({
      vendor: listing(['gpt-x']),
      providers: [provider({ id: 'openai', name: 'OpenAI', base_url: 'https://api.openai.com/v1' }), provider({ id: 'c/1', name: 'Своё' })],
      signal: new AbortController().signal,
      signedIn: true,
      keysRemembered: false,
      createProviderClient: (p) => {
        asked += 1;
        return p.id === 'c/1' ? rejecting(failure('Unauthorized.', 401)) : listing(['never']);
      },
    });
    expect(asked).toBe(1);
    expect(result.models).toEqual([{ id: 'gpt-x', catalog_source: 'remote' }]);
    expect(result.errors.map((e) => e.message)).toEqual([
      'Ключ провайдера OpenAI не задан — введите его в Настройки → Провайдеры. Чтобы ключ пережил перезапуск, включите «Запомнить ключ на этом устройстве» в разделе Провайдеры.',
      'Ключ провайдера Своё не задан — введите его в Настройки → Провайдеры. Чтобы ключ пережил перезапуск, включите «Запомнить ключ на этом устройстве» в разделе Провайдеры.',
    ]);
  });

  it('remote lists get percent-encoded ids and failures keep their reason without trailing dots', async () => {
    const result = await loadModelCatalog({
      vendor: rejecting(failure('Failed to fetch...  ')),
      providers: [provider({ id: 'my prov', name: 'Groq-like', api_key: 'k' }), provider({ id: 'b', name: 'B', api_key: 'k' })],
      signal: new AbortController().signal,
      signedIn: true,
      keysRemembered: true,
      createProviderClient: (p) => (p.id === 'b' ? rejecting(failure('Invalid API key', 401)) : listing(['org/model:1'])),
    });
    expect(result.models.map((m) => [m.id, m.catalog_source])).toEqual([['provider:my%20prov:org%2Fmodel%3A1', 'remote']]);
    expect(result.errors.map((e) => e.message)).toEqual([
      'Провайдер B отверг ключ: Invalid API key. Проверьте ключ в Настройки → Провайдеры.',
      'Plenara: сервис недоступен: Failed to fetch.',
    ]);
  });
});

describe('splitCatalogErrors', () => {
  it('splits only where a new provider item begins and reads each item back', () => {
    const text = [
      'Ключ провайдера OpenAI не задан — введите его в Настройки → Провайдеры.',
      'Провайдер Ollama · локальный недоступен: connect ECONNREFUSED.',
      'Провайдер B отверг ключ: bad.',
      'Провайдер C вернул несовместимый каталог моделей: x.',
      'Провайдер D: teapot.',
      'Plenara: вход в аккаунт отклонён сервисом: r. Войдите в аккаунт заново или подключите свой API в разделе Провайдеры.',
      'Plenara: вход в аккаунт не выполнен — модели сервиса недоступны в гостевом режиме.',
    ].join(' · ');
    expect(splitCatalogErrors(text).map(({ provider, kind, label }) => [provider, kind, label])).toEqual([
      ['OpenAI', 'missing_key', 'нет ключа'],
      ['Ollama · локальный', 'unreachable', 'провайдер недоступен'],
      ['B', 'rejected_key', 'ключ отвергнут'],
      ['C', 'invalid_catalog', 'несовместимый каталог'],
      ['D', 'other', 'ошибка провайдера'],
      ['Plenara', 'rejected_key', 'ключ отвергнут'],
      ['Plenara', 'account_required', 'нужен вход в аккаунт'],
    ]);
    expect(splitCatalogErrors('  ')).toEqual([]);
    expect(splitCatalogErrors('Что-то сломалось')[0]).toMatchObject({ provider: 'Провайдер', kind: 'other', detail: 'Что-то сломалось' });
  });
});
