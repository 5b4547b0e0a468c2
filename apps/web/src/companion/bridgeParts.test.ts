import { afterEach, describe, expect, it } from 'vitest';
import { MemoryStorage } from '../shell/services/settings/testing/fakes';
import { setWorkspaceActions, workspaceCallbacks, type WorkspaceActions } from './holder';
import { usageSummary } from './source';
import { LEGACY_RELAY_KEY, RELAY_KEY_REMEMBER_KEY, RelayKeyStore, relayKeyStorageText } from './relayKeyStore';

function actions(over: Partial<WorkspaceActions> = {}): WorkspaceActions {
  return {
    sessionId: 's1',
    activeRunId: null,
    streaming: false,
    pendingApprovals: [{ callId: 'c1' }],
    stopRun: () => true,
    stopStreaming: () => undefined,
    approveApproval: () => undefined,
    denyApproval: () => undefined,
    sendMessage: () => true,
    streamingText: '',
    messages: [],
    plan: [],
    ...over,
  };
}

describe('phone commands as workspace actions', () => {
  afterEach(() => setWorkspaceActions(actions()));

  it('offers an optional callback only while the workspace has the action, read when the command runs', async () => {
    const callbacks = workspaceCallbacks();
    setWorkspaceActions(actions());
    expect(callbacks.onPause).toBeUndefined();
    setWorkspaceActions(actions({ pauseRun: () => 'no_run' }));
    expect(await callbacks.onPause?.()).toBe('not_running');
  });

  it.each([
    ['pauseRun', 'onPause', 'whatever', 'paused'],
    ['resumeRun', 'onResume', false, 'not_running'],
    ['answerQuestion', 'onAnswer', false, 'stale'],
    ['cancelCommand', 'onCancel', 'odd', 'stale'],
    ['resendLastPrompt', 'onResend', 'no_run', 'stale'],
    ['editLastPrompt', 'onEdit', 'edited', 'sent'],
    ['steerMessage', 'onSteer', 'no_run', 'rejected'],
  ] as const)('%s answering %j gives %s', async (action, callback, answer, outcome) => {
    setWorkspaceActions(actions({ [action]: () => answer }));
    const fn = workspaceCallbacks()[callback] as (arg?: unknown) => Promise<string>;
    expect(await fn({ id: 'q' })).toBe(outcome);
  });

  it('passes the controller decision through, so an expired approval reads expired', async () => {
    const decided: [string, boolean][] = [];
    setWorkspaceActions(
      actions({
        pendingApprovals: [],
        decide: (id, approve) => (decided.push([id, approve]), id === 'old' ? 'expired' : 'odd'),
      }),
    );
    expect(await workspaceCallbacks().onDecide?.('old', true)).toBe('expired');
    expect(await workspaceCallbacks().onDecide?.('gone', false)).toBe('stale');
    expect(decided).toEqual([
      ['old', true],
      ['gone', false],
    ]);
  });

  it('stops, decides and prompts by the workspace state', async () => {
    const callbacks = workspaceCallbacks();
    setWorkspaceActions(actions({ activeRunId: 'r1', streaming: true, stopRun: () => false }));
    expect(await callbacks.onStop?.()).toBe('session_changed');
    setWorkspaceActions(actions({ streaming: true }));
    expect(await callbacks.onStop?.()).toBe('stopped');
    expect(await callbacks.onPrompt?.('hi')).toBe('busy');
    expect(await callbacks.onDecide?.('c1', false)).toBe('denied');
    expect(await callbacks.onDecide?.('gone', true)).toBe('expired');
  });
});

describe('the relay key store', () => {
  function keyring() {
    const entries = new Map<string, string>();
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      const name = String(args?.name);
      if (cmd.endsWith('|read')) return { status: 'ok', value: entries.get(name) ?? null };
      if (cmd.endsWith('|write')) entries.set(name, String(args?.value));
      if (cmd.endsWith('|delete')) return { status: 'ok', deleted: entries.delete(name) };
      return { status: 'ok' };
    };
    return { entries, invoke };
  }

  it('moves a key left in page storage into the keyring and reads it back after a restart', async () => {
    const storage = new MemoryStorage({ [LEGACY_RELAY_KEY]: ' old-key ' });
    const ring = keyring();
    const first = new RelayKeyStore({ invoke: ring.invoke, storage: () => storage as unknown as Storage });
    expect(await first.ready).toEqual({ remember: true, known: true, persisted: true });
    expect(storage.items.has(LEGACY_RELAY_KEY)).toBe(false);
    expect(ring.entries.get('quor.companion-relay-key')).toBe('old-key');
    const again = new RelayKeyStore({ invoke: ring.invoke, storage: () => storage as unknown as Storage });
    await again.ready;
    expect(again.key).toBe('old-key');
    expect(relayKeyStorageText(again.status())).toContain('защищённом хранилище');
    await again.remember(false);
    expect([ring.entries.size, storage.getItem(RELAY_KEY_REMEMBER_KEY)]).toEqual([0, '0']);
  });

  it('keeps the key in memory without a keyring', async () => {
    const storage = new MemoryStorage({ [RELAY_KEY_REMEMBER_KEY]: '1' });
    const store = new RelayKeyStore({ invoke: null, storage: () => storage as unknown as Storage });
    await store.ready;
    const status = await store.set('  k  ');
    expect(status).toEqual({ remember: true, known: true, persisted: false });
    expect(relayKeyStorageText(status)).toBe('Хранилище недоступно: ключ остался только в памяти этого окна.');
    expect([...storage.items.values()].join()).not.toContain('k ');
  });
});

describe('usage for the phone', () => {
  const metrics = {
    turns: 2,
    steps: 2,
    llmMs: 3250,
    toolMs: null,
    ttftTotalMs: 500,
    ttftSamples: 2,
    outputTokens: 277,
    hasUsage: true,
    autoApproved: 0,
  };
  it.each([
    ['nothing measured', null, null, 0, null],
    [
      'tokens, cost, speed and the first token',
      { inputTokens: 1200.7, cachedInputTokens: 300 },
      metrics,
      0.0123,
      { inputTokens: 1200, outputTokens: 277, cachedTokens: 300, costUsd: 0.0123, tps: 100.7, ttftMs: 250 },
    ],
    [
      'no first-token samples: speed over the whole call, no first token',
      null,
      { ...metrics, ttftSamples: 0, ttftTotalMs: 0 },
      0,
      { outputTokens: 277, tps: 85.2 },
    ],
    [
      'negative and non-finite values are left out',
      { inputTokens: -1, cachedInputTokens: Number.NaN },
      { ...metrics, hasUsage: false, outputTokens: -5 },
      -1,
      { ttftMs: 250 },
    ],
  ])('%s', (_name, tokens, session, cost, expected) => {
    expect(usageSummary(tokens, session, cost)).toEqual(expected);
  });
});
