import './testing/engineParts';
import { act, render, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SessionDataStore, TRANSCRIPTS_KEY } from '../../sessions/dataStore';
import { FileSessionTransport, LocalStorageSessionTransport } from '../../sessions/transport';
import { createConfigCollections } from '../services/settings/configCollections';
import { createLocalConfigStorage } from '../services/settings/configStorage';
import {
  AppProvider,
  STORAGE_FULL_NOTICE,
  TRUNCATED_TRANSCRIPT_NOTICE,
  useActions,
  useAnswerStream,
  useApp,
  useCompanionSessionBridge,
  useJournal,
  useLiveAssistantText,
  useLiveTextByKey,
  useSettings,
  useWireStatistics,
  type AppValue,
} from './AppProvider';
import type { DiagnosticEntry, HubServices, VendorAccountClient } from './services';

function freshStore(): SessionDataStore {
  const storage = createLocalConfigStorage();
  return new SessionDataStore({ config: createConfigCollections({ storage }), storage });
}

interface Harness {
  hub: () => AppValue;
  store: SessionDataStore;
  log: DiagnosticEntry[];
  tokenChanged: () => void;
  unmount: () => void;
}

function mount(overrides: Partial<HubServices> = {}, store: SessionDataStore = freshStore()): Harness {
  let current: AppValue | null = null;
  let tokenListener = () => {};
  const log: DiagnosticEntry[] = [];
  function Probe() {
    current = useApp();
    return null;
  }
  const services: Partial<HubServices> = {
    store: () => store,
    createTransport: () => new LocalStorageSessionTransport(),
    isSignedIn: () => false,
    vendor: () => null,
    onVendorTokenChange: (listener) => {
      tokenListener = listener;
      return () => {};
    },
    logDiagnostic: (entry) => log.push(entry),
    ...overrides,
  };
  const view = render(
    <AppProvider services={services}>
      <Probe />
    </AppProvider>,
  );
  return { hub: () => current!, store, log, tokenChanged: () => tokenListener(), unmount: view.unmount };
}

const conversation = {
  messages: [
    { role: 'user' as const, content: 'сделай' },
    { role: 'tool' as const, content: 'orphan', tool_call_id: 'gone' },
    { role: 'assistant' as const, content: 'готово' },
  ],
  trajectory: [{ id: 'traj-1', ts: 1, kind: 'message' as const, role: 'user' as const, content: 'сделай' }],
  plan: [{ id: 'p0', text: 'шаг', status: 'done' as const }],
};

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('hooks outside the provider', () => {
  it.each([
    ['useApp', useApp],
    ['useJournal', useJournal],
    ['useSettings', useSettings],
    ['useActions', useActions],
  ] as const)('%s throws its message', (name, hook) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => hook())).toThrow(`${name} must be used within AppProvider`);
  });

  it('the other five fall back to inert values', () => {
    const { result } = renderHook(() => ({
      live: useLiveAssistantText().get(),
      stream: useAnswerStream(),
      keyed: useLiveTextByKey().get('x'),
      wire: useWireStatistics(),
      bridge: useCompanionSessionBridge(),
    }));
    expect(result.current).toMatchObject({
      live: '',
      keyed: '',
      wire: null,
      bridge: null,
      stream: { completedAnswerId: null },
    });
  });
});

describe('start-up', () => {
  it('booting ends before the account check answers; a guest gets the vendor account message logged once', async () => {
    const vendor = {
      auth: { me: () => new Promise(() => {}) },
      models: { list: async () => ({ data: [] }) },
    } as unknown as VendorAccountClient;
    const signedIn = mount({ isSignedIn: () => true, vendor: () => vendor });
    await waitFor(() => expect(signedIn.hub().booting).toBe(false));
    expect(signedIn.hub().user).toBeNull();
    expect(signedIn.hub().authMode).toBe('guest');
    signedIn.unmount();

    const guest = mount();
    await waitFor(() => expect(guest.hub().modelCatalogError).toMatch(/^Plenara: вход в аккаунт не выполнен/));
    expect(guest.log.filter((e) => e.source === 'model-catalog')).toHaveLength(1);
  });

  it.each([
    { name: 'a deleted last session gives the most recently opened one', last: 'deleted', expect: 'recent' },
    {
      name: 'a last location with a null session opens no session and keeps its project',
      last: 'null-session',
      expect: 'none',
    },
    { name: 'no last location gives the most recently opened session', last: 'absent', expect: 'recent' },
  ])('$name', async ({ last, expect: want }) => {
    const store = freshStore();
    const a = store.createWorkspace('A', 'code');
    const b = store.createWorkspace('B', 'code');
    const older = store.createSession({ workspace_id: a.id, title: 'old', model: '' });
    const recent = store.createSession({ workspace_id: b.id, title: 'new', model: '' });
    store.sessions.find((s) => s.id === older.id)!.last_opened_at = '2020-01-01T00:00:00Z';
    if (last === 'deleted') store.setLastLocation({ workspaceId: a.id, sessionId: 's-gone' });
    if (last === 'null-session') store.setLastLocation({ workspaceId: a.id, sessionId: null });
    const { hub } = mount({}, store);
    await waitFor(() => expect(hub().booting).toBe(false));
    if (want === 'recent') {
      expect([hub().currentWorkspaceId, hub().currentSessionId]).toEqual([b.id, recent.id]);
      // Only a missing location is written at once; a stale one waits for the disk store or a move.
      expect(store.getLastLocation()).toEqual(
        last === 'absent' ? { workspaceId: b.id, sessionId: recent.id } : { workspaceId: a.id, sessionId: 's-gone' },
      );
    } else {
      expect([hub().currentWorkspaceId, hub().currentSessionId]).toEqual([a.id, null]);
    }
  });

  it('a broken host store degrades to browser storage with its reason, logged once; a plain browser logs nothing', async () => {
    const broken = mount({
      createTransport: () => new FileSessionTransport(() => Promise.reject('Command session_store_info not found')),
    });
    const reason = 'Файловое хранилище проекта недоступно (session_store_info): Command session_store_info not found';
    await waitFor(() =>
      expect(broken.hub().sessionStorage).toMatchObject({ kind: 'local-storage', available: false, reason }),
    );
    expect(broken.log.filter((e) => e.source === 'session-store')).toEqual([
      { level: 'error', source: 'session-store', message: reason },
    ]);
    broken.unmount();
    const browser = mount();
    await waitFor(() => expect(browser.hub().sessionStorage.reason).toMatch(/^Приложение открыто в браузере/));
    expect(browser.log.filter((e) => e.source === 'session-store')).toEqual([]);
  });

  it('with no projects and no sessions both current ids are null', async () => {
    const { hub } = mount();
    await waitFor(() => expect(hub().booting).toBe(false));
    expect([hub().currentWorkspaceId, hub().currentSessionId, hub().currentWorkspacePath]).toEqual([null, null, null]);
  });
});

describe('conversations across a reload', () => {
  it('a saved conversation comes back repaired, with its trajectory and plan, in the same place', async () => {
    const first = mount();
    await waitFor(() => expect(first.hub().booting).toBe(false));
    let sessionId = '';
    act(() => {
      const ws = first.hub().createWorkspace('Проект', 'code');
      sessionId = first.hub().createSession(ws.id, 'Задача').id;
    });
    let saved = false;
    act(() => {
      saved = first.hub().saveSessionTranscript(sessionId, conversation);
    });
    expect(saved).toBe(true);
    act(() => first.hub().goHome());
    expect(first.hub().currentSessionId).toBeNull();
    act(() => first.hub().selectSession(sessionId));
    first.unmount();

    const warnings: DiagnosticEntry[] = [];
    const second = mount({ logDiagnostic: (e) => warnings.push(e) });
    await waitFor(() => expect(second.hub().currentSessionId).toBe(sessionId));
    expect(second.hub().messages.map((m) => m.content)).toEqual(['сделай', 'готово']);
    expect(second.hub().trajectory).toEqual(conversation.trajectory);
    expect(second.hub().plan).toEqual(conversation.plan);
    expect(warnings.some((w) => w.source === 'runtime' && w.message.includes('без вызова — 1'))).toBe(true);
  });

  it('a transcript cut for local storage shows its notice; a full storage shows the storage notice and keeps working', async () => {
    const store = freshStore();
    const ws = store.createWorkspace('P', 'code');
    const s = store.createSession({ workspace_id: ws.id, title: 'T', model: '' });
    localStorage.setItem(TRANSCRIPTS_KEY, JSON.stringify({ [s.id]: { ...conversation, __quor_truncated: true } }));
    const { hub } = mount({}, freshStore());
    await waitFor(() => expect(hub().chatError).toBe(TRUNCATED_TRANSCRIPT_NOTICE));

    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    let saved = true;
    act(() => {
      saved = hub().saveSessionTranscript(s.id, conversation);
    });
    expect(saved).toBe(false);
    await waitFor(() => expect(hub().chatError).toBe(STORAGE_FULL_NOTICE));
    vi.restoreAllMocks();
    act(() => {
      hub().saveSessionTranscript(s.id, conversation);
    });
    await waitFor(() => expect(hub().chatError).toBeNull());
  });
  it('a newer disk transcript replaces the older browser copy shown at start-up, and the old copy is not written back', async () => {
    const turn = (n: number) => [
      { role: 'user' as const, content: `шаг ${n}` },
      { role: 'assistant' as const, content: `ответ ${n}` },
    ];
    const journal = (turns: number) => ({
      messages: Array.from({ length: turns }, (_, i) => turn(i + 1)).flat(),
      trajectory: [],
      plan: [],
    });
    const before = freshStore();
    const ws = before.createWorkspace('P', 'code', '/work/p');
    const s = before.createSession({ workspace_id: ws.id, title: 'T', model: '' });
    before.saveTranscript(s.id, journal(3));
    before.setLastLocation({ workspaceId: ws.id, sessionId: s.id });

    const written: string[] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'session_store_info') return { available: true, home: '/home/u', layout: 'v1', gitignore: '' };
      if (cmd === 'session_store_list') {
        const at = new Date().toISOString();
        return {
          sessions: [
            {
              id: s.id,
              title: 'T',
              workspaceId: ws.id,
              cwd: '/work/p',
              createdAt: at,
              updatedAt: at,
              messageCount: 10,
            },
          ],
          skipped: 0,
        };
      }
      if (cmd === 'session_store_read') return JSON.stringify(journal(5));
      if (cmd === 'session_store_write') {
        written.push(String(args?.transcript));
        return { ok: true, bytes: 1, indexEntries: 1 };
      }
      throw new Error(`unexpected ${cmd}`);
    };
    const { hub } = mount({ createTransport: () => new FileSessionTransport(invoke) }, freshStore());
    await waitFor(() => expect(hub().messages).toHaveLength(10));
    expect(hub().currentSessionId).toBe(s.id);
    expect(hub().messages.at(-1)?.content).toBe('ответ 5');
    act(() => hub().goHome());
    expect(written.every((t) => (JSON.parse(t) as { messages: unknown[] }).messages.length === 10)).toBe(true);
  });
});

describe('settings and the selected model', () => {
  async function withSessionModel() {
    const store = freshStore();
    store.updateSettings({ default_model: 'default-m' });
    const ws = store.createWorkspace('P', 'code');
    const s = store.createSession({ workspace_id: ws.id, title: 'T', model: 'session-m' });
    const h = mount({}, store);
    await waitFor(() => expect(h.hub().booting).toBe(false));
    act(() => h.hub().selectSession(s.id));
    expect(h.hub().selectedModel).toBe('session-m');
    return h;
  }

  it('an unrelated setting keeps the open session model; setting the default model switches to it', async () => {
    const { hub, store } = await withSessionModel();
    act(() => hub().updateSettings({ accent_theme: 'mono' }));
    expect(hub().selectedModel).toBe('session-m');
    expect(hub().settings.accent_theme).toBe('mono');
    act(() => hub().updateSettings({ default_model: '' }));
    expect(store.getSettings().default_model).toBe('default-m');
    expect(hub().selectedModel).toBe('session-m');
    act(() => hub().setSelectedModel('default-m'));
    expect(hub().selectedModel).toBe('default-m');
    act(() => hub().clearDefaultModel());
    expect([hub().selectedModel, store.getSettings().default_model]).toEqual(['', '']);
  });
});

describe('overlapping requests', () => {
  it('a second catalogue refresh aborts the first, and only its result is applied', async () => {
    const signals: AbortSignal[] = [];
    const replies: ((v: unknown) => void)[] = [];
    const vendor = {
      auth: { me: async () => ({}) },
      models: {
        list: (signal?: AbortSignal) => {
          signals.push(signal!);
          return new Promise((resolve) => replies.push(resolve));
        },
      },
    } as unknown as VendorAccountClient;
    // Signed in, so the vendor is asked; start-up may refresh more than once.
    const { hub } = mount({ vendor: () => vendor, isSignedIn: () => true });
    await waitFor(() => expect(replies.length).toBeGreaterThan(0));
    await new Promise((resolve) => setTimeout(resolve, 50));
    const n = replies.length;
    let second: Promise<void> = Promise.resolve();
    act(() => {
      second = hub().refreshProviders();
    });
    await waitFor(() => expect(replies).toHaveLength(n + 1));
    expect(signals[n - 1]!.aborted).toBe(true);
    replies[n]!({ data: [{ id: 'second' }] });
    replies[n - 1]!({ data: [{ id: 'first' }] });
    await act(() => second);
    await waitFor(() => expect(hub().modelCatalogLoading).toBe(false));
    expect(hub().models.map((m) => m.id)).toEqual(['second']);
  });

  it('tokens that arrive after start-up check the account once; a sign-in handing over its tokens does not check twice', async () => {
    let signedIn = false;
    const me = vi.fn(async () => ({ id: 'u1', name: 'Аня', email: 'a@example.test' }));
    const list = vi.fn(async () => ({ data: [] }));
    const vendor = {
      auth: {
        me,
        logout: () => {},
        login: async () => ({ access_token: 'a2', refresh_token: 'r2' }),
        acceptTokens: () => {
          signedIn = true;
          h.tokenChanged();
        },
      },
      models: { list },
      usage: { selfSummary: async () => ({}) },
      billing: { snapshot: async () => ({ balance: { amount: 5 } }) },
    } as unknown as VendorAccountClient;
    const h = mount({ vendor: () => vendor, isSignedIn: () => signedIn });
    await waitFor(() => expect(h.hub().modelCatalogLoading).toBe(false));
    expect(me).not.toHaveBeenCalled();
    const guestLists = list.mock.calls.length;

    // The keyring answers late with a stored pair.
    signedIn = true;
    act(() => h.tokenChanged());
    await waitFor(() => expect(h.hub().user).toMatchObject({ id: 'u1' }));
    await waitFor(() => expect(h.hub().balance).toEqual({ amount: 5 }));
    expect(me).toHaveBeenCalledTimes(1);
    expect(list.mock.calls.length).toBeGreaterThan(guestLists);
    // A rotated pair of the same account is no new account.
    act(() => h.tokenChanged());
    expect(me).toHaveBeenCalledTimes(1);

    signedIn = false;
    act(() => h.tokenChanged());
    await waitFor(() => expect(h.hub().user).toBeNull());
    await act(() => h.hub().login('a@example.test', 'pw'));
    expect(me).toHaveBeenCalledTimes(2);
  });

  it('a profile that arrives after the token was lost is dropped', async () => {
    let signedIn = true;
    let answer: (v: unknown) => void = () => {};
    const vendor = {
      auth: { me: () => new Promise((resolve) => (answer = resolve)), logout: () => {} },
      models: { list: async () => ({ data: [] }) },
      usage: { selfSummary: async () => ({}) },
      billing: { snapshot: async () => ({ balance: { amount: 1 } }) },
    } as unknown as VendorAccountClient;
    const h = mount({ vendor: () => vendor, isSignedIn: () => signedIn });
    await waitFor(() => expect(h.hub().booting).toBe(false));
    signedIn = false;
    act(() => h.tokenChanged());
    answer({ id: 'u1', name: 'Аня', email: 'a@example.test' });
    await new Promise((ok) => setTimeout(ok, 10));
    expect(h.hub().user).toBeNull();
    expect(h.hub().balance).toBeNull();
  });
});
