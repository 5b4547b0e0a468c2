import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { FetchLike } from '../services/api/apiClient';
import { createProviderClient } from '../services/api/providerClient';
import { startFakeProvider, status, type FakeProvider } from '../services/api/testing/fakeProvider';
import type { ProviderRecord } from '../services/settings/types';
import {
  catalogFailureMessage,
  classifyCatalogFailure,
  contextWindowOf,
  isLocalHost,
  loadModelCatalog,
  ProviderCatalogFailure,
  selectModel,
  splitCatalogErrors,
  type ModelListClient,
} from './catalog';

const failure = (message: string, status?: number) =>
  Object.assign(new Error(message), status === undefined ? {} : { status });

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
  return {
    id: 'custom-1',
    name: 'Мой',
    base_url: 'https://llm.example.com/v1',
    api_key: '',
    enabled: true,
    models: [],
    configured_models: [],
    ...p,
  };
}

const listing = (ids: string[]): ModelListClient => ({
  models: { list: async () => ({ data: ids.map((id) => ({ id })) }) },
});
const rejecting = (error: unknown): ModelListClient => ({ models: { list: async () => Promise.reject(error) } });

describe('loadModelCatalog', () => {
  it('a guest gets own-provider models and the vendor account_required message; the vendor is not asked', async () => {
    let vendorAsked = 0;
    const result = await loadModelCatalog({
      vendor: { models: { list: async () => (vendorAsked += 1) } },
      providers: [
        provider({
          id: 'own',
          name: 'Ollama',
          base_url: 'http://localhost:11434/v1',
          configured_models: [' llama3 ', 'llama3', '', 'qwen'],
          models: ['qwen'],
        }),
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
    expect(vendorAsked).toBe(0);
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
      providers: [
        provider({ id: 'openai', name: 'OpenAI', base_url: 'https://api.openai.com/v1' }),
        provider({ id: 'c/1', name: 'Своё' }),
      ],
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

  it('a key lost with a restart asks for it again and nothing is requested; ids from /models are not "configured"', async () => {
    let asked = 0;
    const result = await loadModelCatalog({
      vendor: null,
      providers: [
        provider({ id: 'lost', name: 'Ушедший', key_entered: true, configured_models: ['a'] }),
        provider({
          id: 'kept',
          name: 'Свой',
          api_key: 'k',
          key_entered: true,
          configured_models: ['typed', 'got'],
          listed_models: ['got'],
        }),
      ],
      signal: new AbortController().signal,
      signedIn: false,
      keysRemembered: false,
      createProviderClient: () => {
        asked += 1;
        return listing([]);
      },
    });
    expect(asked).toBe(0);
    expect(result.models.map((m) => [m.provider_model_id, m.catalog_source])).toEqual([
      ['typed', 'configured'],
      ['got', 'remote'],
    ]);
    expect(result.errors[0]!.message).toBe(
      'Ключ провайдера Ушедший не задан: он хранился только в памяти и пропал после перезапуска — введите его заново в Настройки → Провайдеры. Чтобы ключ пережил перезапуск, включите «Запомнить ключ на этом устройстве» в разделе Провайдеры.',
    );
    expect(splitCatalogErrors(result.errors[0]!.message)[0]).toMatchObject({
      provider: 'Ушедший',
      kind: 'missing_key',
    });
    expect(() =>
      selectModel(
        'provider:lost:a',
        [{ id: 'provider:lost:a', provider_id: 'lost', provider_model_id: 'a', catalog_source: 'configured' }],
        [provider({ id: 'lost', name: 'Ушедший', key_entered: true })],
        null,
        false,
        {
          createProviderClient: () => listing([]),
          keysRemembered: true,
        },
      ),
    ).toThrow(
      'Ключ провайдера Ушедший не задан: он хранился только в памяти и пропал после перезапуска — введите его заново в Настройки → Провайдеры.',
    );
  });

  it('remote lists get percent-encoded ids and failures keep their reason without trailing dots', async () => {
    const result = await loadModelCatalog({
      vendor: rejecting(failure('Failed to fetch...  ')),
      providers: [
        provider({ id: 'my prov', name: 'Groq-like', api_key: 'k' }),
        provider({ id: 'b', name: 'B', api_key: 'k' }),
      ],
      signal: new AbortController().signal,
      signedIn: true,
      keysRemembered: true,
      createProviderClient: (p) =>
        p.id === 'b' ? rejecting(failure('Invalid API key', 401)) : listing(['org/model:1']),
    });
    expect(result.models.map((m) => [m.id, m.catalog_source])).toEqual([
      ['provider:my%20prov:org%2Fmodel%3A1', 'remote'],
    ]);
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
    expect(splitCatalogErrors('Что-то сломалось')[0]).toMatchObject({
      provider: 'Провайдер',
      kind: 'other',
      detail: 'Что-то сломалось',
    });
  });
});

describe('own providers through their real client', () => {
  let peer: FakeProvider;
  beforeAll(async () => {
    peer = await startFakeProvider();
  });
  afterAll(() => peer.close());
  afterEach(() => peer.reset());

  const load = (providers: ProviderRecord[], keysRemembered = true) =>
    loadModelCatalog({
      vendor: null,
      providers,
      signal: new AbortController().signal,
      signedIn: false,
      keysRemembered,
      createProviderClient: (p) => createProviderClient(p),
    });

  it('a preset on a local address is asked without a key and its listed fields are kept', async () => {
    peer.script(
      '/v1/models',
      status(200, {
        object: 'list',
        data: [{ id: 'qwen', context_window: 32768, owned_by: 'me', junk: 1 }, { id: ' ' }],
      }),
    );
    const result = await load([provider({ id: 'openai', name: 'OpenAI', base_url: `${peer.url}/v1/` })]);
    expect(peer.requests.map((r) => [r.path, r.headers.authorization])).toEqual([['/v1/models', undefined]]);
    expect(result.models).toEqual([
      {
        id: 'provider:openai:qwen',
        owned_by: 'me',
        context_window: 32768,
        display_name: 'qwen',
        provider_id: 'openai',
        provider_model_id: 'qwen',
        provider_family: 'OpenAI',
        catalog_source: 'remote',
      },
    ]);
    expect(contextWindowOf(result.models, 'qwen')).toBe(32768);
    expect(contextWindowOf(result.models, 'provider:openai:qwen')).toBe(32768);
    expect(contextWindowOf(result.models, 'other')).toBeNull();
  });

  it('a 401 is a rejected key with a key and a missing key without one; the key never shows', async () => {
    const echo = status(401, { error: { message: 'Incorrect API key provided: sk-abc-123', code: 'invalid_api_key' } });
    peer.script('/v1/models', echo, echo);
    const withKey = await load([provider({ name: 'Своё', base_url: `${peer.url}/v1`, api_key: 'sk-abc-123' })]);
    expect(withKey.errors[0]?.message).toBe(
      'Провайдер Своё отверг ключ: Incorrect API key provided: [скрыто]. Проверьте ключ в Настройки → Провайдеры.',
    );
    const without = await load([provider({ name: 'Своё', base_url: `${peer.url}/v1` })], false);
    expect(without.errors[0]?.message).toBe(
      'Ключ провайдера Своё не задан — введите его в Настройки → Провайдеры. Чтобы ключ пережил перезапуск, включите «Запомнить ключ на этом устройстве» в разделе Провайдеры.',
    );
  });

  it("a base URL the client refuses is that provider's error only", async () => {
    peer.script('/v1/models', status(200, { data: [{ id: 'ok' }] }));
    const result = await load([
      provider({ id: 'bad', name: 'Плохой', base_url: 'http://example.com/v1' }),
      provider({ id: 'good', base_url: peer.url }),
    ]);
    expect(result.models.map((m) => m.id)).toEqual(['provider:good:ok']);
    expect(result.errors.filter((e) => e.providerId !== 'plenara')).toEqual([
      {
        providerId: 'bad',
        message:
          'Провайдер Плохой: Base URL провайдера должен использовать HTTPS (HTTP разрешён только для localhost/loopback).',
      },
    ]);
  });
});

describe('an own provider that cannot be reached', () => {
  const load = (providers: ProviderRecord[], fetch: FetchLike) =>
    loadModelCatalog({
      vendor: null,
      providers,
      signal: new AbortController().signal,
      signedIn: false,
      keysRemembered: true,
      createProviderClient: (p) => createProviderClient(p, { fetch }),
    });
  const refused: FetchLike = () => Promise.reject(new TypeError('Failed to fetch'));

  it('is named by its own name, or by its host when it has none, and never as the vendor', async () => {
    const named = await load([provider({ id: 'o', name: 'Ollama', base_url: 'http://127.0.0.1:9/v1' })], refused);
    expect(named.errors[0]).toEqual({
      providerId: 'o',
      message:
        'Провайдер Ollama недоступен: Не удалось связаться с провайдером Ollama. Проверьте подключение к сети и повторите попытку.',
    });
    const nameless = await load([provider({ id: 'n', name: ' ', base_url: 'https://llm.example.org/v1' })], () =>
      Promise.reject(new Error('connect ECONNREFUSED')),
    );
    expect(nameless.errors[0]?.message).toContain(
      'Не удалось связаться с провайдером llm.example.org: connect ECONNREFUSED.',
    );
    expect(
      [...named.errors, ...nameless.errors]
        .filter((e) => e.providerId !== 'plenara')
        .some((e) => e.message.includes('Plenara')),
    ).toBe(false);
  });
});

describe('catalogFailureMessage', () => {
  it.each([
    [
      { kind: 'unreachable', providerName: 'Plenara', reason: 'timeout...', source: 'account' },
      false,
      'Plenara: сервис недоступен: timeout.',
    ],
    [{ kind: 'other', providerName: 'Plenara', reason: 'teapot', source: 'account' }, false, 'Plenara: teapot.'],
    [
      { kind: 'account_required', providerName: 'X', reason: '' },
      false,
      'Plenara: вход в аккаунт не выполнен — модели сервиса недоступны в гостевом режиме.',
    ],
    [
      { kind: 'missing_key', providerName: 'Groq', reason: '' },
      false,
      'Ключ провайдера Groq не задан — введите его в Настройки → Провайдеры.',
    ],
    [
      { kind: 'invalid_catalog', providerName: 'Groq', reason: 'нет data. ' },
      true,
      'Провайдер Groq вернул несовместимый каталог моделей: нет data.',
    ],
  ] as const)('%j (hint %s) reads "%s"', (init, hint, text) => {
    const failure = new ProviderCatalogFailure(init);
    expect(failure.message).toBe(`${init.providerName}: ${init.reason}`.trim());
    expect(catalogFailureMessage(failure, hint)).toBe(text);
  });
});

describe('selectModel', () => {
  const providers = [
    provider({ id: 'own', name: 'Своё', api_key: 'k', models: ['off-model'] }),
    provider({ id: 'openai', name: 'OpenAI', base_url: 'https://api.openai.com/v1' }),
    provider({ id: 'gone', enabled: false }),
  ];
  const entry = (id: string, providerId?: string, modelId?: string) => ({
    id,
    catalog_source: 'remote' as const,
    ...(providerId ? { provider_id: providerId, provider_model_id: modelId } : {}),
  });
  const catalogue = [
    entry('provider:own:m1', 'own', 'm1'),
    entry('provider:own:off-model', 'own', 'off-model'),
    entry('provider:openai:gpt', 'openai', 'gpt'),
    entry('provider:gone:x', 'gone', 'x'),
    entry('provider:own:', 'own', ''),
    entry('plenara-pro'),
  ];
  const options = { createProviderClient: (p: ProviderRecord) => `client:${p.id}`, keysRemembered: false };

  it.each([
    ['provider:own:m1', true, { client: 'client:own', model: 'm1', selectionId: 'provider:own:m1' }],
    ['plenara-pro', true, { client: 'account', model: 'plenara-pro', selectionId: 'plenara-pro' }],
    ['unknown', true, 'Выберите доступную модель. Подключение — в Настройки → Провайдеры.'],
    ['provider:own:off-model', true, 'Выбранный провайдер или модель отключены. Проверьте настройки подключения.'],
    ['provider:gone:x', true, 'Выбранный провайдер или модель отключены. Проверьте настройки подключения.'],
    ['provider:own:', true, 'Выбранный провайдер или модель отключены. Проверьте настройки подключения.'],
    [
      'provider:openai:gpt',
      true,
      'Ключ провайдера OpenAI не задан — введите его в Настройки → Провайдеры. Чтобы ключ пережил перезапуск, включите «Запомнить ключ на этом устройстве» в разделе Провайдеры.',
    ],
    [
      'plenara-pro',
      false,
      'Для этой модели нужен вход в Plenara. Для гостевого режима выберите модель своего провайдера в Настройки → Провайдеры.',
    ],
  ])('%s (signed in %s)', (id, signedIn, want) => {
    const run = () => selectModel(id, catalogue, providers, 'account', signedIn, options);
    if (typeof want === 'string') expect(run).toThrow(want);
    else expect(run()).toEqual(want);
  });
});
