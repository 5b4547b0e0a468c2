import { describe, expect, it, vi } from 'vitest';
import {
  applyPolicyUpdate,
  chooseCredentialSource,
  createCredentialCoordinator,
  credentialProblemNotice,
  credentialPushedNotice,
  policyDowngrade,
  policyDowngradeNotice,
  policyFromSettings,
  recallCredentialSource,
  rememberCredentialSource,
  CREDENTIAL_MEMORY_KEY,
  type CredentialCoordinatorOptions,
} from './runCredentials';

function coordinator(overrides: Partial<CredentialCoordinatorOptions> = {}) {
  const sent: Array<[string, string]> = [];
  let token: string | null = 'tok-1';
  const keys: Record<string, { name: string; apiKey: string }> = { p: { name: 'Acme', apiKey: 'key-1' } };
  const c = createCredentialCoordinator({
    refresh: async () => token,
    push: async (runId, value) => void sent.push([runId, value]),
    providerCredential: (id) => keys[id] ?? null,
    currentToken: () => token,
    liveRuns: () => ['a', 'b'],
    ...overrides,
  });
  return { c, sent, keys, setToken: (t: string | null) => (token = t) };
}

describe('credential coordinator', () => {
  it('sends a token once, and keeps the old value after a failed push so the next push retries', async () => {
    let fail = false;
    const onPushError = vi.fn();
    const sent: string[] = [];
    const { c, setToken } = coordinator({
      push: async (_r, v) => (fail ? Promise.reject(new Error('down')) : void sent.push(v)),
      onPushError,
    });
    await c.attached('a');
    await c.tokenChanged();
    expect(sent).toEqual(['tok-1']);
    fail = true;
    setToken('tok-2');
    await c.tokenChanged();
    expect(onPushError).toHaveBeenCalledTimes(1);
    fail = false;
    await c.tokenChanged();
    expect(sent).toEqual(['tok-1', 'tok-2']);
  });

  it('does not undo a value someone recorded while a failing push was on its way', async () => {
    let rejectFirst: (e: Error) => void = () => {};
    const sent: string[] = [];
    const { c, setToken } = coordinator({
      push: (_r, v) =>
        v === 'slow' ? new Promise((_, reject) => (rejectFirst = reject)) : (sent.push(v), Promise.resolve()),
    });
    setToken('slow');
    const first = c.attached('a');
    setToken('new');
    await c.tokenChanged();
    rejectFirst(new Error('late failure'));
    await first;
    // "new" is still recorded as pushed: pushing it again sends nothing.
    await c.tokenChanged();
    expect(sent).toEqual(['new']);
  });

  it('resends the same token after a daemon restart, and shares one refresh', async () => {
    const refresh = vi.fn(async () => 'fresh');
    const { c, sent, setToken } = coordinator({ refresh });
    await c.attached('a');
    expect(await c.authExpired('a', { reason: 'restart' })).toEqual({ outcome: 'pushed', providerName: null });
    expect(sent).toEqual([
      ['a', 'tok-1'],
      ['a', 'tok-1'],
    ]);
    setToken(null);
    await c.attached('b');
    const [x, y] = await Promise.all([
      c.authExpired('a', { reason: 'restart' }),
      c.authExpired('b', { reason: 'restart' }),
    ]);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect([x.outcome, y.outcome]).toEqual(['pushed', 'pushed']);
    // Without a restart a refreshed token equal to the refused one changes nothing.
    refresh.mockResolvedValue('fresh');
    expect((await c.authExpired('a')).outcome).toBe('unchanged');
  });

  it('asks for a new own key after a refusal and pushes it once the user entered it', async () => {
    const { c, sent, keys } = coordinator();
    await c.attached('a', 'key-1', { kind: 'byok', providerId: 'p' });
    expect(sent).toEqual([]);
    expect(await c.authExpired('a')).toEqual({ outcome: 'refused_key', providerName: 'Acme' });
    expect(await c.providersChanged()).toEqual([
      { runId: 'a', result: { outcome: 'refused_key', providerName: 'Acme' } },
    ]);
    keys['p'] = { name: 'Acme', apiKey: ' key-2 ' };
    expect(await c.providersChanged()).toEqual([{ runId: 'a', result: { outcome: 'pushed', providerName: 'Acme' } }]);
    expect(sent).toEqual([['a', 'key-2']]);
    expect(await c.providersChanged()).toEqual([]);
    await c.attached('b', null, { kind: 'byok', providerId: 'gone' });
    expect((await c.authExpired('b', { reason: 'restart' })).outcome).toBe('unknown_provider');
    c.forget('b');
    expect(c.sourceOf('b')).toBeNull();
    expect(c.sourceOf('a')).toEqual({ kind: 'byok', providerId: 'p' });
  });
});

describe('credential memory', () => {
  const memoryStore = () => {
    const data = new Map<string, string>();
    return {
      data,
      storage: { read: (k: string) => data.get(k) ?? null, write: (k: string, v: string) => (data.set(k, v), true) },
    };
  };

  it('keeps the 16 most recent runs and reads entries by their rules', () => {
    const { data, storage } = memoryStore();
    for (let i = 1; i <= 17; i += 1)
      rememberCredentialSource(`r${i}`, i % 2 ? { kind: 'byok', providerId: `p${i}` } : { kind: 'account' }, {
        storage,
        now: () => i,
      });
    const kept = JSON.parse(data.get(CREDENTIAL_MEMORY_KEY)!);
    expect(Object.keys(kept)).toHaveLength(16);
    expect(kept['r1']).toBeUndefined();
    expect(recallCredentialSource('r3', { storage })).toEqual({ kind: 'byok', providerId: 'p3' });
    data.set(CREDENTIAL_MEMORY_KEY, JSON.stringify({ x: { kind: 'weird' }, y: { kind: 'byok' } }));
    expect(recallCredentialSource('x', { storage })).toBeNull();
    expect(recallCredentialSource('y', { storage })).toEqual({ kind: 'byok', providerId: null });
    data.set(CREDENTIAL_MEMORY_KEY, '[1]');
    expect(recallCredentialSource('y', { storage })).toBeNull();
  });

  it.each([
    ['account', { kind: 'byok', providerId: 'p' }, { kind: 'account' }],
    ['byok', { kind: 'account' }, { kind: 'byok', providerId: null }],
    ['byok', { kind: 'byok', providerId: 'p' }, { kind: 'byok', providerId: 'p' }],
    [null, { kind: 'byok', providerId: 'p' }, { kind: 'byok', providerId: 'p' }],
    [null, null, { kind: 'account' }],
  ] as const)('chooses for kind %s and memory %j', (providerKind, remembered, expected) => {
    expect(chooseCredentialSource({ providerKind, remembered })).toEqual(expected);
  });

  it('words the notices', () => {
    expect(credentialPushedNotice('Acme')).toBe('Ключ провайдера «Acme» передан запуску — ход продолжен.');
    expect(credentialProblemNotice({ outcome: 'missing_key', providerName: null }, { restart: true })).toBe(
      'Демон перезапускался: ключ провайдера нужно передать запуску заново, а на этом устройстве он не сохранён. Введите ключ в Настройки → Провайдеры — запуск ждёт до 10 минут и продолжит сам.',
    );
    expect(credentialProblemNotice({ outcome: 'refused_key', providerName: 'Acme' })).toMatch(
      /^Провайдер «Acme» отклонил ключ\./,
    );
    expect(credentialProblemNotice({ outcome: 'pushed', providerName: null })).toBeNull();
  });
});

describe('access policy', () => {
  it('only ever lowers', () => {
    const full = policyFromSettings({ access_mode: 'full_access' });
    expect(full).toEqual({ accessMode: 'full_access', autoApprove: true });
    const update = policyDowngrade(full, policyFromSettings({ access_mode: 'workspace_write' }));
    expect(update).toEqual({ accessMode: 'workspace_write', autoApprove: false });
    expect(policyDowngradeNotice(update!)).toBe('Права идущего запуска понижены: режим «Workspace Work».');
    expect(policyDowngrade(policyFromSettings({ access_mode: 'read_only' }), full)).toBeNull();
    const confirm = policyDowngrade(
      full,
      policyFromSettings({ access_mode: 'full_access', confirm_even_in_full_access: true }),
    );
    expect(confirm).toEqual({ autoApprove: false });
    expect(policyDowngradeNotice(confirm!)).toBe('Права идущего запуска понижены: операции снова ждут подтверждения.');
    expect(
      applyPolicyUpdate(
        { accessMode: 'workspace_write', autoApprove: false },
        { accessMode: 'full_access', autoApprove: true },
      ),
    ).toEqual({ accessMode: 'workspace_write', autoApprove: false });
    expect(applyPolicyUpdate(full, { accessMode: 'read_only' })).toEqual({
      accessMode: 'read_only',
      autoApprove: false,
    });
  });
});
