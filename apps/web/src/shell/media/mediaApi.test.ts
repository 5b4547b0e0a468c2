import { describe, expect, it } from 'vitest';
import type { FetchLike } from '../services/api/apiClient';
import { formatMicrousd, MediaApiClient, MediaApiError, toMicrousd } from './mediaApi';

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

function service(reply: (sent: Sent) => Response) {
  const sent: Sent[] = [];
  const fetch: FetchLike = async (url, init) => {
    const one: Sent = {
      url,
      method: init.method ?? 'GET',
      headers: (init.headers ?? {}) as Record<string, string>,
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
    };
    sent.push(one);
    return reply(one);
  };
  const client = MediaApiClient({
    baseUrl: 'https://media.test//',
    fetch,
    tokenStore: { getAccessToken: () => 'tok' },
  });
  return { sent, client };
}

const json = (status: number, value: unknown) =>
  new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });

async function failure(promise: Promise<unknown>): Promise<Error & Record<string, unknown>> {
  try {
    await promise;
  } catch (error) {
    return error as Error & Record<string, unknown>;
  }
  throw new Error('expected a failure');
}

describe('money', () => {
  it.each([
    [1500, 1500],
    ['  1500.5 ', 1501],
    [-0.5, -0],
    ['   ', undefined],
    ['', undefined],
    ['abc', undefined],
    [2 ** 53, undefined],
    [Number.NaN, undefined],
    [null, undefined],
    [true, undefined],
  ])('toMicrousd(%j) is %j', (value, expected) => {
    expect(toMicrousd(value)).toBe(expected);
  });

  it.each([
    [undefined, '—'],
    [1, '$0.000001'],
    [1_000_000, '$1.00'],
    [2_500_000, '$2.50'],
    [1234, '$0.001234'],
    ['12345678', '$12.345678'],
  ])('formatMicrousd(%j) is %s', (value, expected) => {
    expect(formatMicrousd(value)).toBe(expected);
  });
});

describe('MediaApiClient requests', () => {
  it('sends headers, token, query parameters in order and encodes ids', async () => {
    const { sent, client } = service(() => json(200, { data: [] }));
    await client.listAssets({ workspace_id: 'w 1', kind: 'image', cursor: 'c2', limit: 60, project_id: '' });
    await client.listAssets();
    await client.getAsset('a/b');
    expect(sent[0]!.url).toBe('https://media.test/v1/media/assets?workspace_id=w+1&kind=photo&after=c2&limit=60');
    expect(sent[0]!.headers).toMatchObject({ Accept: 'application/json', Authorization: 'Bearer tok' });
    expect(sent[1]!.url).toBe('https://media.test/v1/media/assets');
    expect(sent[2]!.url).toBe('https://media.test/v1/media/assets/a%2Fb');
  });

  it('refuses an empty idempotency key before sending anything, and trims a given one', async () => {
    const { sent, client } = service(() => json(200, { operation: { id: 'op' } }));
    for (const call of [
      () => client.createOperation({}, '  '),
      () => client.cancelOperation('op', ''),
      () => client.retryOperation('op', {}, ' '),
      () => client.createWorkspace({ name: 'x' }, ''),
      () => client.createProject({ workspace_id: 'w', name: 'x' }, ''),
    ]) {
      await expect(call()).rejects.toThrow(new TypeError('Idempotency-Key is required'));
    }
    expect(sent).toHaveLength(0);
    await client.createOperation({ model: 'm' }, ' key-1 ');
    expect(sent[0]!).toMatchObject({ method: 'POST', body: { model: 'm' } });
    expect(sent[0]!.headers['Idempotency-Key']).toBe('key-1');
  });

  it('turns the error body into a typed error, and a body that is not JSON into the generic one', async () => {
    const body = {
      error: {
        code: 'insufficient_funds',
        message: 'Balance too low',
        details: { need: 5 },
        resolution_actions: [{ type: 'top_up', amount_microusd: 5 }],
      },
    };
    const typed = await failure(service(() => json(402, body)).client.createQuote({}));
    expect(typed).toBeInstanceOf(MediaApiError);
    expect(typed).toMatchObject({
      name: 'MediaApiError',
      status: 402,
      code: 'insufficient_funds',
      message: 'Balance too low',
      details: { need: 5 },
    });
    expect(typed.resolutionActions).toEqual([{ type: 'top_up', amount_microusd: 5 }]);

    const plain = await failure(service(() => new Response('<html>oops</html>', { status: 500 })).client.listModels());
    expect(plain).toMatchObject({
      status: 500,
      code: 'media_api_error',
      message: 'Media API request failed with HTTP 500',
      details: {},
      resolutionActions: [],
    });
  });

  it('rejects a 401 once, without a refresh or a second request', async () => {
    const { sent, client } = service(() => json(401, { error: { code: 'unauthorized', message: 'no' } }));
    expect(await failure(client.listWorkspaces())).toMatchObject({ status: 401, code: 'unauthorized' });
    expect(sent).toHaveLength(1);
  });

  it('answers the placeholder routes with a 404 without sending', async () => {
    const { sent, client } = service(() => json(200, {}));
    expect(await failure(client.pinAsset())).toMatchObject({
      status: 404,
      code: 'endpoint_unavailable',
      message: 'POST /v1/media/assets/{id}/pin|unpin is not available on this backend (404).',
    });
    expect(sent).toHaveLength(0);
  });
});

describe('MediaApiClient replies', () => {
  const cases: Array<[string, unknown, (c: MediaApiClient) => Promise<unknown>, unknown]> = [
    [
      'a listing whose data is not an array',
      { data: 'x' },
      (c) => c.listOperations(),
      { data: [], has_more: false, next_cursor: null },
    ],
    [
      'a truthy has_more and a missing cursor',
      { data: [], has_more: 1, next_cursor: 5 },
      (c) => c.listAssets(),
      { data: [], has_more: true, next_cursor: null },
    ],
    [
      'events under `events`',
      { events: [{ id: 'e1' }] },
      (c) => c.getOperationEvents('op', { limit: 50 }),
      { data: [{ id: 'e1' }], has_more: false, next_cursor: null },
    ],
    [
      'models as a bare array, kind from modality',
      [{ id: 'm', modality: 'video' }, 5],
      (c) => c.listModels(),
      [{ id: 'm', modality: 'video', kind: 'video' }, { kind: 'image' }],
    ],
    [
      'assets with the kind rule',
      { data: [{ id: 'a', kind: 'photo' }] },
      (c) => c.listAssets(),
      { data: [{ id: 'a', kind: 'image' }], has_more: false, next_cursor: null },
    ],
    [
      'a cancel reply holding `operation`',
      { operation: { id: 'op', status: 'cancelled' } },
      (c) => c.cancelOperation('op', 'k'),
      { id: 'op', status: 'cancelled' },
    ],
    [
      'a retry reply that is the operation itself',
      { id: 'op2' },
      (c) => c.retryOperation('op', {}, 'k'),
      { operation: { id: 'op2' } },
    ],
    [
      'a project reply holding `project`',
      { project: { id: 'p' } },
      (c) => c.createProject({ workspace_id: 'w', name: 'n' }, 'k'),
      { id: 'p' },
    ],
    [
      'a billing summary with missing parts',
      { balance: { available_microusd: '1200' }, default_funding_policy: 'anything' },
      (c) => c.getBillingSummary(),
      {
        balance: { available_microusd: 1200, reserved_microusd: 0 },
        packages: [],
        limits: { daily_remaining_microusd: null, monthly_remaining_microusd: null },
        default_funding_policy: 'package_then_payg',
      },
    ],
    [
      'a quote keeps a null allowance and reads amounts',
      { quote: { id: 'q' }, funding_preview: { package_allowance_microusd: null, payg_microusd: '250000' } },
      (c) => c.createQuote({}),
      { quote: { id: 'q' }, funding_preview: { package_allowance_microusd: null, payg_microusd: 250000 } },
    ],
    [
      'a quote without a preview',
      { quote: { id: 'q' } },
      (c) => c.createQuote({}),
      { quote: { id: 'q' }, funding_preview: { package_allowance_microusd: null, payg_microusd: 0 } },
    ],
    [
      'an upload reply',
      { upload_id: 'u', upload_url: null, status: 'pending', asset_id: 7 },
      (c) => c.createUpload({ workspace_id: 'w', filename: 'f.png', size_bytes: 3 }),
      { id: 'u', expires_at: undefined, upload_url: null, status: 'pending' },
    ],
  ];
  it.each(cases)('%s', async (_name, reply, call, expected) => {
    const { client } = service(() => json(200, reply));
    expect(await call(client)).toEqual(expected);
  });

  it.each([
    ['quote', { id: 'q' }, (c: MediaApiClient) => c.createQuote({}), 'Malformed quote response'],
    [
      'upload',
      { id: 'u' },
      (c: MediaApiClient) => c.createUpload({ workspace_id: 'w', filename: 'f', size_bytes: 1 }),
      'Malformed upload response',
    ],
  ])('a malformed %s reply fails', async (_name, reply, call, message) => {
    expect((await failure(call(service(() => json(200, reply)).client))).message).toBe(message);
  });

  it('a 204 gives no value; an upload sends both content types with their fallbacks', async () => {
    const { sent, client } = service((s) =>
      s.method === 'DELETE'
        ? new Response(null, { status: 204 })
        : json(200, { upload_id: 'u', upload_url: 'https://up' }),
    );
    expect(await client.deleteAsset('a')).toBeUndefined();
    await client.createUpload({ workspace_id: 'w', filename: 'f', mime_type: 'image/png', size_bytes: 4 });
    await client.createUpload({ workspace_id: 'w', filename: 'g', size_bytes: 4 });
    expect(sent[1]!.body).toEqual({
      workspace_id: 'w',
      filename: 'f',
      content_type: 'image/png',
      mime_type: 'image/png',
      size_bytes: 4,
    });
    expect(sent[2]!.body).toMatchObject({
      content_type: 'application/octet-stream',
      mime_type: 'application/octet-stream',
    });
  });
});
