import { appLogText } from '../appLog';
import { describe, expect, it, vi } from 'vitest';
import { ApiClient, errorFromBody, UNAUTHORIZED_TEXT, type FetchLike } from './apiClient';
import { ApiError, parseRetryAfter } from './apiError';
import { normalizeModelList } from './models';
import { memoryTokenStore, type TokenPair } from './tokenStores';

type Handler = (url: string, init: RequestInit) => Response | Promise<Response>;

interface Sent {
  path: string;
  method: string;
  auth: string | null;
  body: unknown;
  redirect: RequestRedirect | undefined;
}

function fakeService(handler: Handler) {
  const sent: Sent[] = [];
  const fetchFn: FetchLike = async (url, init) => {
    const headers = (init.headers ?? {}) as Record<string, string>;
    sent.push({
      path: new URL(url).pathname,
      method: init.method ?? 'GET',
      auth: headers.Authorization ?? null,
      body: typeof init.body === 'string' ? JSON.parse(init.body) : null,
      redirect: init.redirect,
    });
    return handler(url, init);
  };
  return { sent, fetchFn };
}

function json(status: number, value: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json', ...headers } });
}

function client(
  fetchFn: FetchLike,
  tokens: TokenPair | null = { access_token: 'old-access', refresh_token: 'old-refresh' },
  extra = {},
) {
  const tokenStore = memoryTokenStore();
  if (tokens) tokenStore.set(tokens);
  const changes: Array<TokenPair | null> = [];
  const api = new ApiClient({
    baseUrl: 'https://api.test//',
    fetch: fetchFn,
    tokenStore,
    onTokenChange: (p) => changes.push(p),
    ...extra,
  });
  return { api, tokenStore, changes };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    return error as ApiError;
  }
  throw new Error('expected a failure');
}

/** A body stream that records whether anyone pulled from it. */
function trackedStream(bytes: number) {
  const state = { pulled: false };
  const stream = new ReadableStream<Uint8Array>(
    {
      pull(controller) {
        state.pulled = true;
        controller.enqueue(new Uint8Array(bytes).fill(0x61));
        controller.close();
      },
    },
    { highWaterMark: 0 },
  );
  return { stream, state };
}

describe('token refresh', () => {
  it('two concurrent 401s share one refresh and both are sent again with the new token', async () => {
    const refreshReply = deferred<Response>();
    const { sent, fetchFn } = fakeService((url, init) => {
      const path = new URL(url).pathname;
      const auth = (init.headers as Record<string, string>).Authorization;
      if (path === '/v1/auth/refresh') return refreshReply.promise;
      return auth === 'Bearer new-access' ? json(200, { path }) : json(401, { error: 'expired' });
    });
    const { api, tokenStore, changes } = client(fetchFn);
    const both = Promise.all([api.request('/usage/self/summary'), api.request('/me')]);
    await vi.waitFor(() => expect(sent.filter((s) => s.path === '/v1/auth/refresh')).toHaveLength(1));
    refreshReply.resolve(json(200, { access_token: 'new-access', refresh_token: 'new-refresh' }));
    expect(await both).toEqual([{ path: '/v1/usage/self/summary' }, { path: '/v1/me' }]);
    expect(sent.filter((s) => s.path === '/v1/auth/refresh')).toEqual([
      {
        path: '/v1/auth/refresh',
        method: 'POST',
        auth: null,
        body: { refresh_token: 'old-refresh' },
        redirect: 'error',
      },
    ]);
    expect(
      sent
        .filter((s) => s.auth === 'Bearer new-access')
        .map((s) => s.path)
        .sort(),
    ).toEqual(['/v1/me', '/v1/usage/self/summary']);
    expect(tokenStore.getRefreshToken()).toBe('new-refresh');
    expect(changes).toEqual([{ access_token: 'new-access', refresh_token: 'new-refresh' }]);
    expect(api.authGeneration).toBe(1);
  });

  it('a 401 that arrives after another request refreshed is sent again with the stored token', async () => {
    const late = deferred<Response>();
    let first = true;
    const { sent, fetchFn } = fakeService((url, init) => {
      const path = new URL(url).pathname;
      const auth = (init.headers as Record<string, string>).Authorization;
      if (path === '/v1/auth/refresh') return json(200, { access_token: 'new-access', refresh_token: 'new-refresh' });
      if (auth === 'Bearer new-access') return json(200, { ok: path });
      if (path === '/v1/me' && first) {
        first = false;
        return late.promise;
      }
      return json(401, {});
    });
    const { api } = client(fetchFn);
    const slow = api.request('/me');
    expect(await api.request('/models')).toEqual({ ok: '/v1/models' });
    late.resolve(json(401, {}));
    expect(await slow).toEqual({ ok: '/v1/me' });
    expect(sent.filter((s) => s.path === '/v1/auth/refresh')).toHaveLength(1);
  });

  it.each<[string, boolean]>([
    ['/auth/login', false],
    ['/auth/register/init', false],
    ['/auth/register/verify', false],
    ['/auth/refresh', false],
    ['/auth/me', true],
    ['/auth/me/extra', false],
    ['/models', true],
    ['/usage/self/summary', true],
  ])('a 401 on %s refreshes: %s', async (path, refreshes) => {
    const { sent, fetchFn } = fakeService((_, init) =>
      String(init.body).includes('old-refresh')
        ? json(200, { access_token: 'a2', refresh_token: 'r2' })
        : json(401, {}),
    );
    const { api } = client(fetchFn);
    await failure(api.request(path, { method: 'POST', body: {} }));
    expect(sent.some((s) => (s.body as { refresh_token?: string } | null)?.refresh_token === 'old-refresh')).toBe(
      refreshes,
    );
  });

  it('a second 401 with the same stored token clears the tokens', async () => {
    const { fetchFn } = fakeService((url) =>
      new URL(url).pathname === '/v1/auth/refresh'
        ? json(200, { access_token: 'a2', refresh_token: 'r2' })
        : json(401, {}),
    );
    const { api, tokenStore, changes } = client(fetchFn);
    const error = await failure(api.auth.me());
    expect(error).toMatchObject({ status: 401, code: 'unauthorized', message: UNAUTHORIZED_TEXT });
    expect(tokenStore.getAccessToken()).toBeNull();
    expect(changes).toEqual([{ access_token: 'a2', refresh_token: 'r2' }, null]);
  });

  it('a refresh answered 401 clears the tokens: the page becomes a guest', async () => {
    const { sent, fetchFn } = fakeService(() => json(401, { error: { message: 'bad token' } }));
    const { api, tokenStore, changes } = client(fetchFn);
    const error = await failure(api.request('/models'));
    expect(error.status).toBe(401);
    expect(tokenStore.getAccessToken()).toBeNull();
    expect(tokenStore.getRefreshToken()).toBeNull();
    expect(changes).toEqual([null]);
    expect(sent.map((s) => s.path)).toEqual(['/v1/models', '/v1/auth/refresh']);
  });

  it('a refresh answered 401 after the user signed in again leaves the newer tokens alone', async () => {
    const refreshReply = deferred<Response>();
    const { sent, fetchFn } = fakeService((url) =>
      new URL(url).pathname === '/v1/auth/refresh' ? refreshReply.promise : json(401, {}),
    );
    const { api, tokenStore } = client(fetchFn);
    const refreshing = api.auth.refresh();
    // The sign-in must land while the refresh request is out.
    await vi.waitFor(() => expect(sent.map((s) => s.path)).toEqual(['/v1/auth/refresh']));
    api.auth.acceptTokens({ access_token: 'fresh', refresh_token: 'fresh-r' });
    refreshReply.resolve(json(401, {}));
    expect(await refreshing).toBeNull();
    expect(tokenStore.getAccessToken()).toBe('fresh');
  });

  it('a successful refresh whose generation passed is dropped', async () => {
    const refreshReply = deferred<Response>();
    const { fetchFn } = fakeService(() => refreshReply.promise);
    const { api, tokenStore } = client(fetchFn);
    const refreshing = api.auth.refresh();
    api.auth.logout();
    refreshReply.resolve(json(200, { access_token: 'late', refresh_token: 'late-r' }));
    expect(await refreshing).toBeNull();
    expect(tokenStore.getAccessToken()).toBeNull();
  });

  it.each<[string, Response | Error]>([
    ['an oversized reply', new Response('x'.repeat(65537), { status: 200 })],
    ['an invalid reply', json(200, { access_token: 'only-one' })],
    ['a network failure', new TypeError('Failed to fetch')],
  ])('%s yields null and leaves the tokens to the 401 rule', async (_, reply) => {
    const { fetchFn } = fakeService(() => {
      if (reply instanceof Error) throw reply;
      return reply;
    });
    const { api, tokenStore } = client(fetchFn);
    expect(await api.auth.refresh()).toBeNull();
    expect(tokenStore.getAccessToken()).toBe('old-access');
  });

  it('own providers: refresh off, the key as fixed bearer, no clearing on 401', async () => {
    const { sent, fetchFn } = fakeService(() => json(401, { error: { message: 'Invalid API key sk-own' } }));
    const api = new ApiClient({
      baseUrl: 'https://p.test',
      pathPrefix: '',
      refreshAuth: false,
      apiKey: 'sk-own',
      fetch: fetchFn,
    });
    const error = await failure(api.models.list());
    expect(error.message).toBe('Invalid API key [скрыто]');
    expect(sent).toEqual([{ path: '/models', method: 'GET', auth: 'Bearer sk-own', body: null, redirect: 'error' }]);
    expect(await api.auth.refresh()).toBeNull();
  });
});

describe('error conversion', () => {
  it.each<[number, string, string, string | undefined]>([
    [400, '{"error": {"message": "x", "code": 42}}', 'x', '42'],
    [400, '{"error": {"detail": "d", "type": "invalid_request"}}', 'd', 'invalid_request'],
    [400, '{"error": {"message": "  "}, "code": "top"}', 'Request failed: 400', 'top'],
    [422, '{"detail": "нет поля"}', 'нет поля', undefined],
    [400, '{"error": "plain text"}', 'plain text', undefined],
    [400, '{"error": [1, 2], "code": 17}', 'Request failed: 400', '17'],
    [400, '"just a string"', 'just a string', undefined],
    [
      429,
      '[{"error": {"code": 429, "message": "Quota exceeded", "status": "RESOURCE_EXHAUSTED"}}]',
      'Quota exceeded',
      '429',
    ],
    [500, 'Internal Server Error', 'Request failed: 500', undefined],
    [502, '  upstream down  ', 'upstream down', undefined],
    [503, '', 'Request failed: 503', undefined],
  ])('%d %s → %s (%s)', (status, body, message, code) => {
    expect(errorFromBody(status, body)).toEqual(code === undefined ? { message } : { message, code });
  });

  it.each<[number, string, string | undefined, string]>([
    [403, '', 'unauthorized', UNAUTHORIZED_TEXT],
    [401, '{"error": {"message": "expired"}}', undefined, 'expired'],
    [401, '{"error": {"code": "token_expired"}}', 'token_expired', 'Request failed: 401'],
  ])('a %d with %j gives code %s', async (status, body, code, message) => {
    const { fetchFn } = fakeService(() => new Response(body, { status }));
    const { api } = client(fetchFn, null);
    const error = await failure(api.request('/auth/login', { method: 'POST', body: {} }));
    expect({ code: error.code, message: error.message, status: error.status }).toEqual({ code, message, status });
  });

  it('blanks the typed password, the codes and the tokens out of an echoed error', async () => {
    const { fetchFn } = fakeService((_, init) => {
      const body = JSON.parse(String(init.body ?? '{}')) as Record<string, string>;
      return json(400, { error: { message: `bad ${JSON.stringify(body)} with Bearer old-access and old-refresh` } });
    });
    const { api } = client(fetchFn);
    const register = await failure(api.auth.registerInit('Имя', 'a@b.c', 'hunter2"pw', 'ts-token'));
    expect(register.message).not.toMatch(/hunter2|ts-token|old-access|old-refresh/);
    expect(register.message).toContain('[скрыто]');
    const verify = await failure(api.auth.registerVerify('pending-xyz', '938211'));
    expect(verify.message).not.toMatch(/pending-xyz|938211/);
  });

  it('cuts a long message to 600 characters and "…" and reads Retry-After', async () => {
    const { fetchFn } = fakeService(() => json(429, { error: { message: 'я'.repeat(700) } }, { 'retry-after': '7' }));
    const { api } = client(fetchFn, null);
    const error = await failure(api.request('/models'));
    expect(Array.from(error.message)).toHaveLength(601);
    expect(error.message.endsWith('я…')).toBe(true);
    expect(error.retryAfterMs).toBe(7000);
  });

  it.each<[string, number | undefined]>([
    ['120', 120000],
    ['1.4', 1400],
    ['Wed, 21 Oct 2015 07:28:10 GMT', 10000],
    ['Wed, 21 Oct 2015 07:27:00 GMT', 0],
    ['soon', undefined],
    ['-5', undefined],
    ['', undefined],
  ])('Retry-After %j → %s', (header, ms) => {
    expect(parseRetryAfter(header, Date.parse('Wed, 21 Oct 2015 07:28:00 GMT'))).toBe(ms);
  });

  it('an error body with a declared length above 64 KiB fails before reading; without one the first 64 KiB are used', async () => {
    const big = trackedStream(70000);
    const declared = new Response(big.stream, { status: 500, headers: { 'content-length': '70000' } });
    const { api } = client(fakeService(() => declared).fetchFn, null);
    const error = await failure(api.request('/models'));
    expect(error.message).toBe('Провайдер ответил ошибкой 500, тело ответа прочитать не удалось.');
    expect(big.state.pulled).toBe(false);
    const undeclared = new Response('{"error":"' + 'x'.repeat(70000), { status: 500 });
    const cut = await failure(client(fakeService(() => undeclared).fetchFn, null).api.request('/models'));
    expect(cut.message.startsWith('{"error":"xxx')).toBe(true);
    expect(Array.from(cut.message)).toHaveLength(601);
  });
});

describe('request', () => {
  it('refuses redirects and sends JSON with the bearer token', async () => {
    const { sent, fetchFn } = fakeService(() => json(200, { id: 'u1' }));
    const { api } = client(fetchFn);
    await api.auth.me();
    expect(sent).toEqual([
      { path: '/v1/auth/me', method: 'GET', auth: 'Bearer old-access', body: null, redirect: 'error' },
    ]);
  });

  it.each<[string, () => Response, string, string]>([
    [
      'a body over 1 MiB',
      () => new Response('x'.repeat(1048577)),
      'response_too_large',
      'Сервер вернул слишком большой успешный ответ. Повторите запрос.',
    ],
    [
      'an empty body',
      () => new Response('  '),
      'empty_response',
      'Сервер вернул пустой ответ (HTTP 200). Повторите запрос.',
    ],
    [
      'a body that is not JSON',
      () => new Response('not json at all'),
      'invalid_json',
      'Сервер вернул некорректный JSON (HTTP 200): not json at all',
    ],
    [
      'an HTML page',
      () => new Response('<!DOCTYPE html><html><head><title>  Bad\n gateway </title></head></html>'),
      'html_response',
      'Провайдер вернул HTML-страницу вместо ответа модели (HTTP 200: Bad gateway). Повторите запрос.',
    ],
    [
      'an HTML content type',
      () => new Response('{}', { headers: { 'content-type': 'text/html; charset=utf-8' } }),
      'html_response',
      'Провайдер вернул HTML-страницу вместо ответа модели (HTTP 200). Повторите запрос.',
    ],
    [
      'an XML declaration before html',
      () => new Response('<?xml version="1.0"?>\n<html>'),
      'html_response',
      'Провайдер вернул HTML-страницу вместо ответа модели (HTTP 200). Повторите запрос.',
    ],
  ])('%s fails with %s', async (_, reply, code, message) => {
    const { api } = client(fakeService(reply).fetchFn, null);
    const error = await failure(api.request('/models'));
    expect({ code: error.code, message: error.message }).toEqual({ code, message });
  });

  it('a declared success length above 1 MiB fails before the body is read; 204 gives nothing', async () => {
    const big = trackedStream(10);
    const { api } = client(
      fakeService(() => new Response(big.stream, { headers: { 'content-length': '1048577' } })).fetchFn,
      null,
    );
    expect((await failure(api.request('/models'))).code).toBe('response_too_large');
    expect(big.state.pulled).toBe(false);
    const empty = client(fakeService(() => new Response(null, { status: 204 })).fetchFn, null).api;
    expect(await empty.request('/x')).toBeUndefined();
  });

  it('the time limit covers reading the body: 408 request_timeout', async () => {
    const stalled = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('{"a":'));
      },
    });
    const { api } = client(fakeService(() => new Response(stalled)).fetchFn, null, { requestTimeoutMs: 30 });
    const error = await failure(api.request('/models'));
    expect(error).toBeInstanceOf(ApiError);
    expect({ status: error.status, code: error.code, message: error.message }).toEqual({
      status: 408,
      code: 'request_timeout',
      message: 'Сервер не ответил вовремя. Повторите запрос.',
    });
  });

  it("a caller's abort fails with the abort reason, not a time-out", async () => {
    const hang: FetchLike = (_, init) =>
      new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(init.signal?.reason)));
    const { api } = client(hang, null);
    const controller = new AbortController();
    const pending = failure(api.request('/models', { signal: controller.signal }));
    const reason = new DOMException('stop', 'AbortError');
    controller.abort(reason);
    expect(await pending).toBe(reason);
  });

  it.each<[string, unknown, string]>([
    [
      'a generic text',
      new TypeError('Failed to fetch'),
      'Не удалось связаться с сервисом Plenara. Проверьте подключение к сети и повторите попытку.',
    ],
    [
      'an empty text',
      '  ',
      'Не удалось связаться с сервисом Plenara. Проверьте подключение к сети и повторите попытку.',
    ],
    [
      'a refused connection, the cause in Russian',
      new Error('connect   refused\nfor Bearer old-access'),
      'Не удалось связаться с сервисом Plenara: соединение отклонено. Проверьте подключение к сети и повторите попытку.',
    ],
    [
      'a DNS failure of the host transport',
      'error sending request for url (https://api.plenara.dev/v1/models): dns error: failed to lookup address',
      'Не удалось связаться с сервисом Plenara: адрес сервиса не найден (DNS). Проверьте подключение к сети и повторите попытку.',
    ],
    [
      'a text that names no known cause',
      'e'.repeat(300),
      'Не удалось связаться с сервисом Plenara. Проверьте подключение к сети и повторите попытку.',
    ],
  ])('a transport failure with %s', async (_, thrown, message) => {
    const { api } = client(
      fakeService(() => {
        throw thrown;
      }).fetchFn,
    );
    const error = await failure(api.request('/models'));
    expect({ status: error.status, code: error.code, message: error.message }).toEqual({
      status: 0,
      code: 'transport_unavailable',
      message,
    });
  });

  it("the transport's own words, secrets blanked, go to the diagnostics log", async () => {
    const { api } = client(
      fakeService(() => {
        throw new Error('connect refused for Bearer old-access');
      }).fetchFn,
    );
    await failure(api.request('/models'));
    expect(appLogText()).toContain('connect refused for Bearer');
    expect(appLogText()).not.toContain('old-access');
  });

  it('without a transport every send fails with transport_unavailable', async () => {
    const api = new ApiClient({ baseUrl: 'https://x', fetch: null });
    expect(await failure(api.request('/models'))).toMatchObject({ status: 0, code: 'transport_unavailable' });
  });
});

describe('model list', () => {
  it('keeps unique non-blank ids and typed members only', () => {
    const list = normalizeModelList({
      data: [
        {
          id: 'm1',
          display_name: 'M1',
          context_window: 128000,
          created: -1,
          is_free: 'yes',
          pricing: { input_per_1m: 1.5, output_per_1m: 'x', unit: '1K' },
        },
        { id: 'm1', display_name: 'dup' },
        { id: '  ' },
        'text',
        { id: 'm2', pricing: { unit: 'M' }, has_cache: true },
      ],
    });
    expect(list).toEqual({
      object: 'list',
      data: [
        { id: 'm1', display_name: 'M1', context_window: 128000, pricing: { input_per_1m: 1.5 } },
        { id: 'm2', has_cache: true },
      ],
    });
  });

  it.each<[unknown, string | null]>([
    [{ data: [] }, null],
    [{ data: [{ name: 'x' }] }, 'В каталоге нет корректных идентификаторов моделей.'],
    [{ models: [] }, 'Сервер вернул несовместимый каталог моделей: ожидается data[].'],
    [[], 'Сервер вернул несовместимый каталог моделей: ожидается data[].'],
  ])('%j → %s', (reply, message) => {
    if (message === null) expect(normalizeModelList(reply).data).toEqual([]);
    else
      expect(() => normalizeModelList(reply)).toThrow(
        expect.objectContaining({ message, status: 502, code: 'invalid_models' }),
      );
  });
});
