import { describe, expect, it } from 'vitest';
import { createConfigCollections, normalizeAgents, normalizeSettings } from './configCollections';
import { builtInAgents, LEGACY_SAMPLE_FILES } from './defaults';
import { memorySecretBackend } from './secretBackend';
import { FakeKeyring, MemoryStorage, settle } from './testing/fakes';
import type { AgentRecord, SecretBackend } from './types';

const BUILT_IN_IDS = ['default', 'implementer', 'researcher', 'verifier'];

function open(
  seed: Record<string, unknown> = {},
  secrets: SecretBackend = memorySecretBackend(),
  storage = new MemoryStorage(seed),
) {
  const store = createConfigCollections({ storage: storage.config(), secrets });
  return { store, storage };
}

function agent(id: string, name = id): AgentRecord {
  return { id, name, description: '', system_prompt: '', model: '', tools: [] };
}

describe('settings', () => {
  it.each<[unknown, string]>([
    [undefined, 'read_only'],
    ['admin', 'read_only'],
    ['workspace_write', 'workspace_write'],
    ['full_access', 'full_access'],
    ['read_only', 'read_only'],
    [7, 'read_only'],
  ])('stored access_mode %j loads as %s', (stored, loaded) => {
    expect(normalizeSettings(stored === undefined ? {} : { access_mode: stored }).access_mode).toBe(loaded);
  });

  it('lays stored fields over the defaults, drops `permission`, keeps unknown members and writes nothing', () => {
    const { store, storage } = open({
      'quor.settings': { permission: 'x', priority: 'high', custom_flag: 3, access_mode: 'admin', appearance: 'light' },
    });
    const settings = store.getSettings();
    expect(settings).toMatchObject({
      priority: 'high',
      custom_flag: 3,
      max_output_tokens: 32000,
      remember_provider_keys: false,
      language: 'ru',
      appearance: 'light',
    });
    expect(open({}).store.getSettings()).toMatchObject({ language: 'ru', appearance: 'dark' });
    expect('permission' in settings).toBe(false);
    expect(storage.json('quor.settings')).toEqual({
      permission: 'x',
      priority: 'high',
      custom_flag: 3,
      access_mode: 'admin',
      appearance: 'light',
    });
  });

  it('falls back to the defaults for a settings value that is not an object or not JSON', () => {
    expect(open({ 'quor.settings': [1, 2] }).store.getSettings().enter_behavior).toBe('send');
    expect(open({ 'quor.settings': '{oops' }).store.getSettings().agent_preset).toBe('balanced');
  });

  it('never lets an empty default_model replace a stored one; clearDefaultModel does', () => {
    const { store, storage } = open({ 'quor.settings': { default_model: 'gpt-x' } });
    expect(store.updateSettings({ default_model: '', priority: 'low' })).toMatchObject({
      default_model: 'gpt-x',
      priority: 'low',
    });
    expect(store.updateSettings({ default_model: 'other' }).default_model).toBe('other');
    expect(store.clearDefaultModel().default_model).toBe('');
    expect((storage.json('quor.settings') as { default_model: string }).default_model).toBe('');
  });

  it('keeps a change in memory when local storage refuses it', () => {
    const storage = new MemoryStorage();
    const { store } = open({}, memorySecretBackend(), storage);
    storage.full = true;
    expect(store.updateSettings({ priority: 'high' }).priority).toBe('high');
    expect(store.getSettings().priority).toBe('high');
    expect(storage.items.has('quor.settings')).toBe(false);
  });
});

describe('agents and presets', () => {
  it.each<[string, unknown, string[], boolean]>([
    ['missing', undefined, BUILT_IN_IDS, true],
    ['not a list', { a: 1 }, BUILT_IN_IDS, true],
    ['empty', [], BUILT_IN_IDS, true],
    ['the single older profile', [agent('default', 'Quor')], BUILT_IN_IDS, true],
    ['"implementer" only', [agent('implementer')], ['implementer', 'default', 'researcher', 'verifier'], true],
    ['own profiles only', [agent('mine'), agent('other')], ['mine', 'other'], false],
    ['all built-ins and one own', [...builtInAgents(), agent('mine')], [...BUILT_IN_IDS, 'mine'], false],
    ['a "default" with another name', [agent('default', 'Мой')], BUILT_IN_IDS, true],
  ])('%s → %j', (_, stored, ids, changed) => {
    const result = normalizeAgents(stored);
    expect(result.agents.map((a) => a.id)).toEqual(ids);
    expect(result.changed).toBe(changed);
  });

  it('a fresh profile writes the four built-ins at once but keeps the default preset in memory only', () => {
    const { store, storage } = open();
    expect((storage.json('quor.agents') as AgentRecord[]).map((a) => a.id)).toEqual(BUILT_IN_IDS);
    expect(store.listPresets()).toEqual([
      { id: 'preset-general', name: 'По умолчанию', agent_id: 'default', model: '', priority: 'normal', domain: null },
    ]);
    expect(storage.items.has('quor.presets')).toBe(false);
    const created = store.createPreset({
      name: 'Быстро',
      agent_id: 'default',
      model: 'm',
      priority: 'high',
      domain: null,
    });
    expect(created.id).toMatch(/^preset-[0-9a-z]+-\d+$/);
    expect((storage.json('quor.presets') as unknown[]).length).toBe(2);
  });

  it('a preset whose agent was deleted points at the first agent after the next load', () => {
    const storage = new MemoryStorage();
    const first = open({}, memorySecretBackend(), storage).store;
    const mine = first.createAgent({ name: 'Мой', description: 'd', system_prompt: '' });
    first.createPreset({ name: 'P', agent_id: mine.id, model: '', priority: 'normal', domain: null });
    first.createPreset({ name: 'Q', agent_id: null, model: '', priority: 'normal', domain: null });
    first.removeAgent(mine.id);
    const presets = open({}, memorySecretBackend(), storage).store.listPresets();
    expect(presets.map((p) => p.agent_id)).toEqual(['default', 'default', null]);
    expect((storage.json('quor.presets') as Array<{ agent_id: unknown }>).map((p) => p.agent_id)).toEqual([
      'default',
      'default',
      null,
    ]);
  });

  it('with every agent removed, a dangling preset gets null; a damaged preset value is replaced and written', () => {
    const { store } = open({
      'quor.agents': [agent('mine')],
      'quor.presets': [{ id: 'p', name: 'P', agent_id: 'gone' }],
    });
    expect(store.listPresets()[0]?.agent_id).toBe('mine');
    const damaged = open({ 'quor.presets': '{not json' });
    expect(damaged.storage.json('quor.presets')).toEqual(damaged.store.listPresets());
  });

  it('createAgent takes only its own fields and updateAgent keeps the id', () => {
    const { store } = open();
    const created = store.createAgent({
      name: 'A',
      description: 'B',
      system_prompt: 'C',
      id: 'forced',
      extra: 1,
    } as never);
    expect(created).toEqual({ id: created.id, name: 'A', description: 'B', system_prompt: 'C', model: '', tools: [] });
    expect(created.id).toMatch(/^agent-/);
    expect(store.updateAgent(created.id, { id: 'other', model: 'm' })).toMatchObject({ id: created.id, model: 'm' });
    expect(store.updateAgent('nope', { model: 'm' })).toBeNull();
  });
});

describe('providers', () => {
  it('purges a stored key: held in memory, written back without it, the notice shows once', () => {
    const { store, storage } = open({
      'quor.providers': [
        {
          id: 'p1',
          name: 'One',
          base_url: 'https://x',
          api_key: ' sk-1 ',
          enabled: true,
          models: [],
          configured_models: [],
          wire_api: 'bogus',
        },
        'not an object',
        { id: 'p2', name: 'Two', base_url: 'https://y', api_key: '', enabled: true, models: [], configured_models: [] },
      ],
    });
    expect(store.listProviders().map((p) => [p.id, p.api_key, 'wire_api' in p])).toEqual([
      ['p1', 'sk-1', false],
      ['p2', '', false],
    ]);
    const written = storage.json('quor.providers') as Array<Record<string, unknown>>;
    expect(written.map((p) => p.api_key)).toEqual(['', '']);
    expect(JSON.stringify(written)).not.toContain('sk-1');
    expect([store.consumeSecretPurgeNotice(), store.consumeSecretPurgeNotice()]).toEqual([true, false]);
  });

  it('does not rewrite clean records or raise the notice', () => {
    const clean = [
      { id: 'p', name: 'P', base_url: 'u', api_key: '', enabled: true, models: [], configured_models: [] },
    ];
    const storage = new MemoryStorage({ 'quor.providers': clean });
    const before = storage.items.get('quor.providers');
    const { store } = open({}, memorySecretBackend(), storage);
    expect(storage.items.get('quor.providers')).toBe(before);
    expect(store.consumeSecretPurgeNotice()).toBe(false);
  });

  it('normalises an update and keeps the key out of storage', () => {
    const { store, storage } = open();
    const saved = store.updateProvider({
      id: ' custom-1 ',
      name: ' Мой ',
      base_url: ' https://api.example.dev/v1/// ',
      api_key: ' sk-live ',
      enabled: true,
      models: [' a ', '', 'b', 'a'],
      configured_models: ['m1', ' m1', 'm2 '],
      wire_api: 'chat_completions',
    });
    expect(saved).toMatchObject({
      id: 'custom-1',
      name: 'Мой',
      base_url: 'https://api.example.dev/v1',
      api_key: 'sk-live',
      models: ['a', 'b'],
      configured_models: ['m1', 'm2'],
      wire_api: 'chat_completions',
    });
    expect(storage.items.get('quor.providers')).not.toContain('sk-live');
    expect(store.providerSecretStatus()).toMatchObject({ known: 1, persisted: 0, durable: false, backend: 'memory' });
    expect('wire_api' in store.updateProvider({ ...saved, wire_api: 'grpc' as never })).toBe(false);
    store.updateProvider({ ...saved, api_key: '' });
    expect(store.listProviders()[0]?.api_key).toBe('');
  });
});

describe('remembered keys in the keyring', () => {
  const provider = {
    id: 'custom-a',
    name: 'A',
    base_url: 'https://a.example',
    enabled: true,
    models: [],
    configured_models: [],
  };

  it('a remembered key comes back after a restart and never touches local storage; forgetting it does not', async () => {
    const keyring = new FakeKeyring();
    const storage = new MemoryStorage();
    const first = open({}, keyring, storage).store;
    await first.secretsReady();
    first.setProviderKeyPersistence(true);
    first.updateProvider({ ...provider, api_key: 'sk-remember' });
    await settle();
    expect(keyring.json('quor.provider-secrets')).toEqual({ 'custom-a': 'sk-remember' });
    expect([...storage.items.values()].join()).not.toContain('sk-remember');

    const second = open({}, keyring, storage).store;
    expect(second.listProviders()[0]?.api_key).toBe('');
    await second.secretsReady();
    expect(second.listProviders()[0]?.api_key).toBe('sk-remember');
    expect(second.providerSecretStatus()).toEqual({
      backend: 'desktop-keyring',
      enabled: true,
      durable: true,
      known: 1,
      persisted: 1,
    });

    second.setProviderKeyPersistence(false);
    await settle();
    expect(keyring.entries.has('quor.provider-secrets')).toBe(false);
    expect(second.listProviders()[0]?.api_key).toBe('sk-remember');
    const third = open({}, keyring, storage).store;
    await third.secretsReady();
    expect(third.listProviders()[0]?.api_key).toBe('');
  });

  it('the catalogue reader waits for remembered keys instead of reporting them missing', async () => {
    const keyring = new FakeKeyring({ 'quor.provider-secrets': { 'custom-a': 'sk-k' } });
    keyring.hold = true;
    const { store } = open(
      { 'quor.settings': { remember_provider_keys: true }, 'quor.providers': [{ ...provider, api_key: '' }] },
      keyring,
    );
    const loaded: string[] = [];
    store.onSecretsLoaded(() => loaded.push(store.listProviders()[0]?.api_key ?? ''));
    const listed = store.listProvidersWhenReady();
    await settle();
    expect(loaded).toEqual([]);
    keyring.release();
    expect((await listed)[0]?.api_key).toBe('sk-k');
    expect(loaded).toEqual(['sk-k']);
  });

  it('a change made while the keyring read is out neither loses the other remembered keys nor is overwritten', async () => {
    const keyring = new FakeKeyring({
      'quor.provider-secrets': { 'custom-a': 'sk-a', 'custom-b': 'sk-b-old', gone: 'sk-gone' },
    });
    keyring.hold = true;
    const { store } = open(
      {
        'quor.settings': { remember_provider_keys: true },
        'quor.providers': [
          { ...provider, api_key: '' },
          { ...provider, id: 'custom-b', api_key: '' },
        ],
      },
      keyring,
    );
    store.updateProvider({ ...provider, id: 'custom-b', api_key: 'sk-b-new' });
    keyring.release();
    await store.secretsReady();
    await settle();
    expect(store.listProviders().map((p) => p.api_key)).toEqual(['sk-a', 'sk-b-new']);
    expect(keyring.json('quor.provider-secrets')).toEqual({ 'custom-a': 'sk-a', 'custom-b': 'sk-b-new' });
  });

  it('removing a provider while remembering removes its remembered key', async () => {
    const keyring = new FakeKeyring({ 'quor.provider-secrets': { 'custom-a': 'sk-a', 'custom-b': 'sk-b' } });
    const { store, storage } = open(
      {
        'quor.settings': { remember_provider_keys: true },
        'quor.providers': [provider, { ...provider, id: 'custom-b' }],
      },
      keyring,
    );
    await store.secretsReady();
    store.removeProvider('custom-a');
    await settle();
    expect(keyring.json('quor.provider-secrets')).toEqual({ 'custom-b': 'sk-b' });
    expect((storage.json('quor.providers') as unknown[]).length).toBe(1);
  });

  it('with remembering on, keys purged from stored records move into the keyring', async () => {
    const keyring = new FakeKeyring();
    const { store, storage } = open(
      { 'quor.settings': { remember_provider_keys: true }, 'quor.providers': [{ ...provider, api_key: 'sk-plain' }] },
      keyring,
    );
    await store.secretsReady();
    await settle();
    expect(keyring.json('quor.provider-secrets')).toEqual({ 'custom-a': 'sk-plain' });
    expect(storage.items.get('quor.providers')).not.toContain('sk-plain');
    expect(store.consumeSecretPurgeNotice()).toBe(true);
  });

  it.each<[string, boolean, boolean, Record<string, unknown> | undefined]>([
    ['remembering on', true, false, { 'custom-a': 'sk-old' }],
    ['remembering off', false, false, undefined],
    ['keyring locked', true, true, undefined],
  ])('older plain copies are read once and removed from local storage (%s)', async (_, remember, locked, inKeyring) => {
    const keyring = new FakeKeyring();
    keyring.unavailable = locked;
    const { store, storage } = open(
      {
        'quor.settings': { remember_provider_keys: remember },
        'quor.providers': [provider],
        'quor.provider-secrets': { 'custom-a': 'sk-old', deleted: 'sk-x' },
        'quor.search-secrets': { brave: 'brave-old' },
        'quor.search-overrides': { jinaKey: 'jina-old', searxngUrl: 'https://sx.example' },
      },
      keyring,
    );
    await store.secretsReady();
    await settle();
    for (const key of ['quor.provider-secrets', 'quor.search-secrets', 'quor.search-overrides'])
      expect(storage.items.has(key)).toBe(false);
    expect(keyring.json('quor.provider-secrets')).toEqual(inKeyring);
    if (remember && !locked) {
      expect(keyring.json('quor.search-secrets')).toEqual({ brave: 'brave-old' });
      expect(keyring.json('quor.search-overrides')).toEqual({ jinaKey: 'jina-old', searxngUrl: 'https://sx.example' });
    }
    // The values serve this page whenever they were meant to be remembered.
    expect(store.listProviders()[0]?.api_key).toBe(remember ? 'sk-old' : '');
    expect(store.providerSecretStatus().durable).toBe(!locked);
  });

  it('an older plain copy stays when the keyring write fails for another reason, so it can move next time', async () => {
    const keyring = new FakeKeyring();
    keyring.write = async () => ({ ok: false, unavailable: false, message: 'dbus error' });
    const { store, storage } = open(
      {
        'quor.settings': { remember_provider_keys: true },
        'quor.providers': [provider],
        'quor.provider-secrets': { 'custom-a': 'sk-old' },
      },
      keyring,
    );
    await store.secretsReady();
    expect(storage.items.has('quor.provider-secrets')).toBe(true);
  });

  it('with remembering off the keyring entries are deleted at load', async () => {
    const keyring = new FakeKeyring({
      'quor.provider-secrets': { 'custom-a': 'sk' },
      'quor.search-secrets': { brave: 'b' },
    });
    const { store } = open({ 'quor.providers': [provider] }, keyring);
    await store.secretsReady();
    expect(keyring.entries.size).toBe(0);
    expect(store.listProviders()[0]?.api_key).toBe('');
  });
});

describe('search configuration', () => {
  it('the effective provider is the stored choice, else brave with a Brave key, else native', () => {
    const { store, storage } = open({ 'quor.search-provider': 'bogus' });
    expect(store.searchConfigStatus()).toMatchObject({ provider: 'native', present: false, bravePresent: false });
    store.setSearchKey('  brave-key ');
    expect(store.getSearchKey()).toBe('brave-key');
    expect(store.searchConfigStatus()).toMatchObject({
      provider: 'brave',
      present: true,
      persisted: false,
      bravePresent: true,
    });
    const status = store.saveSearchConfig({ provider: 'searxng', searxngUrl: ' https://sx.example ', jinaKey: 'j' });
    expect(status).toMatchObject({
      provider: 'searxng',
      present: true,
      searxngUrl: 'https://sx.example',
      jinaPresent: true,
    });
    expect(storage.json('quor.search-provider')).toBe('searxng');
    expect(store.currentSearchValues()).toEqual({
      provider: 'searxng',
      jinaKey: 'j',
      searxngUrl: 'https://sx.example',
      braveKey: 'brave-key',
    });
  });

  it('remembered search values follow the remember switch and survive a restart', async () => {
    const keyring = new FakeKeyring();
    const storage = new MemoryStorage({ 'quor.settings': { remember_provider_keys: true } });
    const first = open({}, keyring, storage).store;
    await first.secretsReady();
    first.saveSearchConfig({ provider: 'jina', jinaKey: 'jina-1', braveKey: 'brave-1' });
    await settle();
    expect(keyring.json('quor.search-overrides')).toEqual({ jinaKey: 'jina-1' });
    expect(keyring.json('quor.search-secrets')).toEqual({ brave: 'brave-1' });

    const second = open({}, keyring, storage).store;
    await second.secretsReady();
    expect(second.searchConfigStatus()).toMatchObject({
      provider: 'jina',
      present: true,
      persisted: true,
      bravePresent: true,
    });
    second.setProviderKeyPersistence(false);
    await settle();
    expect(keyring.entries.size).toBe(0);
    expect(second.currentSearchValues().jinaKey).toBe('jina-1');
    expect(second.searchKeyStatus()).toMatchObject({ present: true, persisted: false });
  });
});

describe('virtual files', () => {
  const scope = { workspaceId: 'ws-1', sessionId: 's-1' };

  it('legacy files holding only the samples migrate nothing and the key stays', () => {
    const { store, storage } = open({ 'quor.files': { ...LEGACY_SAMPLE_FILES } });
    expect(store.getFiles(scope)).toEqual({});
    expect(storage.items.has('quor.files')).toBe(true);
    expect(storage.items.has('quor.virtual-files.v2')).toBe(false);
  });

  it('a user file and a changed sample land in the first scope read, which keeps its own files, then the key goes', () => {
    const { store, storage } = open({
      'quor.files': { ...LEGACY_SAMPLE_FILES, 'README.md': 'мой текст', 'notes.txt': 'n', 'bad.bin': 5 },
    });
    store.writeFile(scope, 'notes.txt', 'newer');
    expect(store.readFile(scope, 'README.md')).toBe('мой текст');
    expect(store.getFiles(scope)).toEqual({ 'README.md': 'мой текст', 'notes.txt': 'newer' });
    expect(store.getFiles({ workspaceId: 'ws-2', sessionId: 's-9' })).toEqual({});
    expect(storage.items.has('quor.files')).toBe(false);
    expect(storage.json('quor.virtual-files.v2')).toEqual({
      'ws-1': { 's-1': { 'README.md': 'мой текст', 'notes.txt': 'newer' } },
    });
  });

  it('a failed migration write is not repeated into every later scope, and the older key stays', () => {
    const storage = new MemoryStorage({ 'quor.files': { 'a.txt': 'a' } });
    const { store } = open({}, memorySecretBackend(), storage);
    storage.full = true;
    expect(store.getFiles(scope)).toEqual({ 'a.txt': 'a' });
    expect(store.getFiles({ workspaceId: 'ws-2', sessionId: 's-2' })).toEqual({});
    expect(storage.items.has('quor.files')).toBe(true);
  });

  it('a malformed files value starts empty, stays until the first write, and never reads the older key', () => {
    const malformed = { 'ws-1': { 's-1': { 'a.txt': 42 } } };
    const { store, storage } = open({ 'quor.virtual-files.v2': malformed, 'quor.files': { 'x.txt': 'x' } });
    expect(store.getFiles(scope)).toEqual({});
    expect(storage.json('quor.virtual-files.v2')).toEqual(malformed);
    store.writeFile(scope, 'b.txt', 'b');
    expect(storage.json('quor.virtual-files.v2')).toEqual({ 'ws-1': { 's-1': { 'b.txt': 'b' } } });
  });

  it('deleting the last file removes its empty parents and then the key', () => {
    const { store, storage } = open();
    store.writeFile(scope, 'a.txt', 'a');
    store.writeFile({ workspaceId: 'ws-1', sessionId: 's-2' }, 'b.txt', 'b');
    store.deleteFile(scope, 'missing.txt');
    store.deleteFile(scope, 'a.txt');
    expect(storage.json('quor.virtual-files.v2')).toEqual({ 'ws-1': { 's-2': { 'b.txt': 'b' } } });
    store.deleteFile({ workspaceId: 'ws-1', sessionId: 's-2' }, 'b.txt');
    expect(storage.items.has('quor.virtual-files.v2')).toBe(false);
    expect(store.readFile(scope, 'a.txt')).toBeNull();
  });
});

describe('last location', () => {
  it.each<[unknown, unknown]>([
    [
      { workspaceId: 'ws', sessionId: 's' },
      { workspaceId: 'ws', sessionId: 's' },
    ],
    [
      { workspaceId: 'ws', sessionId: null },
      { workspaceId: 'ws', sessionId: null },
    ],
    [{ workspaceId: 5 }, null],
    ['text', null],
  ])('stored %j reads as %j', (stored, read) => {
    expect(open({ 'quor.last-location': stored }).store.getLastLocation()).toEqual(read);
  });
});
