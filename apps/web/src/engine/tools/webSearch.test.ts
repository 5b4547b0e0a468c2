import { createConfigCollections } from '../../shell/services/settings/configCollections';
import { memorySecretBackend } from '../../shell/services/settings/secretBackend';
import { MemoryStorage } from '../../shell/services/settings/testing/fakes';
import type { SearchConfigValues } from '../../shell/services/settings/types';
import {
  docsSearchTool,
  searchHeaders,
  searchSettings,
  setSearchRemembering,
  updateSearchSettings,
  webFetchRefusal,
  webFetchTool,
  webSearchTool,
  type SearchSettingsStore,
} from './webSearch';
import { withFakeDaemon, type FakeDaemon } from './testing/fakeDaemon';

const fake = withFakeDaemon(null);
let daemon: FakeDaemon;
beforeEach(() => {
  daemon = fake.current;
  daemon.route('POST /tools/web_search', { json: { content: 'results' } });
  daemon.route('POST /tools/docs_search', { json: { content: 'docs' } });
  daemon.route('GET /tools/web_fetch', { json: { content: '# page' } });
});

function storeWith(values: Partial<SearchConfigValues>): SearchSettingsStore {
  const all: SearchConfigValues = { provider: 'native', jinaKey: '', searxngUrl: '', braveKey: '', ...values };
  return { currentSearchValues: () => all } as unknown as SearchSettingsStore;
}

it.each([
  [{ provider: 'native', braveKey: 'b' }, {}],
  [{ provider: 'jina', jinaKey: 'j' }, { 'x-quor-jina-key': 'j' }],
  [{ provider: 'searxng' }, {}],
  [{ provider: 'searxng', searxngUrl: 'http://sx' }, { 'x-quor-searxng-url': 'http://sx' }],
  [{ provider: 'brave', braveKey: 'b' }, { 'x-quor-brave-key': 'b' }],
] as const)('searchHeaders(%o)', (values, headers) => {
  expect(searchHeaders({ jinaKey: '', searxngUrl: '', braveKey: '', ...values })).toEqual(headers);
});

describe('web_search', () => {
  it.each([0, 21, 2.5, '5'])('refuses count %s without a request', async (count) => {
    const result = await webSearchTool({ query: 'q', count }, { accessMode: 'workspace_write', store: storeWith({}) });
    expect(result).toEqual({
      content: 'web_search: count должен быть целым числом от 1 до 20 — поиск не выполнен.',
      isError: true,
      code: 'INVALID_ARGUMENT',
    });
    expect(daemon.requests).toEqual([]);
  });

  it('refuses empty and long queries, sends the trimmed query with the provider header', async () => {
    expect((await webSearchTool({ query: '  ' }, { accessMode: 'read_only', store: storeWith({}) })).code).toBe(
      'INVALID_ARGUMENT',
    );
    expect(
      (await webSearchTool({ query: 'x'.repeat(401) }, { accessMode: 'read_only', store: storeWith({}) })).content,
    ).toBe('web_search: query длиннее 400 символов (401) — поиск не выполнен.');
    const context = {
      accessMode: 'workspace_write',
      workspace: '/w',
      sessionId: 's',
      store: storeWith({ provider: 'brave', braveKey: 'BK' }),
    };
    expect(await webSearchTool({ query: ' погода ', count: null }, context)).toEqual({
      content: 'results',
      isError: false,
    });
    const [sent] = daemon.requests;
    expect(sent!.body).toEqual({ query: 'погода', accessMode: 'workspace_write', workspace: '/w', session_id: 's' });
    expect(sent!.headers['x-quor-brave-key']).toBe('BK');
  });
});

describe('docs_search', () => {
  it('lower-cases lib and checks every argument', async () => {
    const context = { accessMode: 'full_access', store: storeWith({ provider: 'jina', jinaKey: 'j' }) };
    await docsSearchTool({ query: 'useEffect', lib: ' React ', limit: 3, expand_dag: false }, context);
    expect(daemon.requests[0]!.body).toEqual({
      query: 'useEffect',
      lib: 'react',
      limit: 3,
      expand_dag: false,
      accessMode: 'full_access',
    });
    expect(daemon.requests[0]!.headers['x-quor-jina-key']).toBeUndefined();
    const refusals = await Promise.all([
      docsSearchTool({ query: 'q', lib: 'my lib' }, context),
      docsSearchTool({ query: 'q', lib: 5 }, context),
      docsSearchTool({ query: 'q', limit: 13 }, context),
      docsSearchTool({ query: 'q', expand_dag: 'yes' }, context),
    ]);
    expect(refusals.map((r) => r.content.split(' — ')[0])).toEqual([
      'docs_search: lib должен содержать 1..64 допустимых символов (a-z, 0-9, ., _, /, @, -)',
      'docs_search: lib должен быть строкой длиной 1..64 символов',
      'docs_search: limit должен быть целым числом от 1 до 12',
      'docs_search: expand_dag должен быть булевым значением (true/false)',
    ]);
    expect(daemon.requests).toHaveLength(1);
  });
});

describe('web_fetch', () => {
  it.each([
    'http://127.0.0.1:8789/daemon/bootstrap',
    'http://localhost/',
    'http://localhost./',
    'http://app.localhost../',
    'http://2130706433/',
    'http://10.1.2.3/',
    'http://192.168.0.1/',
    'http://169.254.169.254/latest/meta-data',
    'http://[::1]/',
    'http://[fd00::1]/',
    'http://[::ffff:7f00:1]/',
    'http://printer.local/',
    'http://intranet/',
    'file:///etc/passwd',
    'javascript:alert(1)',
    'not a url',
  ])('refuses %s before sending', async (url) => {
    const result = await webFetchTool({ url }, { accessMode: 'full_access', store: storeWith({}) });
    expect(result.isError).toBe(true);
    expect(daemon.requests).toEqual([]);
  });

  it('sends a public page with the Jina key whatever the provider', async () => {
    expect(webFetchRefusal('https://[2606:4700::1111]/')).toBeNull();
    const result = await webFetchTool(
      { url: 'https://example.org/a?b=1' },
      { accessMode: 'workspace_write', store: storeWith({ provider: 'brave', jinaKey: 'JK' }) },
    );
    expect(result).toEqual({ content: '# page', isError: false });
    expect(daemon.requests[0]!.query).toEqual({ url: 'https://example.org/a?b=1', accessMode: 'workspace_write' });
    expect(daemon.requests[0]!.headers['x-quor-jina-key']).toBe('JK');
  });
});

describe('search settings', () => {
  it('without a chosen provider a Brave key picks Brave; clearing it falls back to native', async () => {
    const store = createConfigCollections({ storage: new MemoryStorage().config(), secrets: memorySecretBackend() });
    updateSearchSettings({ braveKey: ' BK ' }, store);
    await webSearchTool({ query: 'q' }, { accessMode: 'workspace_write', store });
    expect(daemon.requests[0]!.headers['x-quor-brave-key']).toBe('BK');
    updateSearchSettings({ braveKey: '' }, store);
    expect(searchSettings(store).provider).toBe('native');
    await webSearchTool({ query: 'q' }, { accessMode: 'workspace_write', store });
    expect(Object.keys(daemon.requests[1]!.headers).filter((h) => h.startsWith('x-quor-'))).toEqual([]);
  });

  it('an invalid provider is ignored; remembering off keeps the values for this page life', () => {
    const store = createConfigCollections({ storage: new MemoryStorage().config(), secrets: memorySecretBackend() });
    updateSearchSettings({ provider: 'jina', jinaKey: ' JK ' }, store);
    updateSearchSettings({ provider: 'bing' as never }, store);
    expect(setSearchRemembering(false, store)).toMatchObject({ provider: 'jina', present: true, persisted: false });
    expect(searchHeaders(searchSettings(store))).toEqual({ 'x-quor-jina-key': 'JK' });
  });
});
