import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createConfigCollections } from '../shell/services/settings/configCollections';
import { createLocalConfigStorage } from '../shell/services/settings/configStorage';
import { SessionDataStore, TRANSCRIPTS_KEY, type SaveResult } from './dataStore';
import { TRUNCATION_MARKER } from './transcript';
import { buildMeta, type SessionIndexEntry, type SessionTransport, type WriteResult } from './transport';

function makeStore(): SessionDataStore {
  const storage = createLocalConfigStorage();
  return new SessionDataStore({ config: createConfigCollections({ storage }), storage });
}

const transcriptOf = (n: number, size = 10, tag = 'm') => ({
  messages: Array.from({ length: n }, (_, i) => ({ role: 'user', content: `${tag}${i}:${'x'.repeat(size)}` })),
  trajectory: Array.from({ length: n }, (_, i) => ({
    id: `traj-${i}`,
    ts: i,
    kind: 'message',
    role: 'user',
    content: `${i}`,
  })),
  plan: [{ id: 'p0', text: 'keep', status: 'pending' }],
});

const mirrored = () =>
  JSON.parse(localStorage.getItem(TRANSCRIPTS_KEY) ?? '{}') as Record<
    string,
    { messages: unknown[]; [k: string]: unknown }
  >;

/** Local storage that refuses "quor.transcripts" texts longer than `limit` characters. */
function quota(limit: number) {
  const original = Storage.prototype.setItem;
  const attempts: number[] = [];
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
    if (key === TRANSCRIPTS_KEY) {
      attempts.push(value.length);
      if (value.length > limit) throw new DOMException('full', 'QuotaExceededError');
    }
    original.call(this, key, value);
  });
  return attempts;
}

interface FakeDisk extends SessionTransport {
  files: Map<string, string>;
  writes: string[];
  removed: string[];
  failWrites: boolean;
  release(): void;
}

/** A file transport over a map; writes resolve when `release` is called unless `autoResolve`. */
function fakeDisk({ autoResolve = true } = {}): FakeDisk {
  const waiting: (() => void)[] = [];
  const disk: FakeDisk = {
    kind: 'file',
    files: new Map(),
    writes: [],
    removed: [],
    failWrites: false,
    available: () => true,
    reason: () => null,
    info: async () => ({ available: true, home: '/home/u/.quorbench', layout: '', gitignore: '' }),
    list: async (workspace: string) => ({
      sessions: [...disk.files.keys()]
        .filter((k) => k.startsWith(`${workspace}|`))
        .map((k) => ({
          ...buildMeta({ sessionId: k.split('|')[1]!, session: null, workspacePath: workspace, transcript: {} }),
        })),
      skipped: 0,
    }),
    read: async (workspace: string, id: string) => disk.files.get(`${workspace}|${id}`) ?? null,
    write: (workspace: string, id: string, text: string, _meta: SessionIndexEntry) =>
      new Promise<WriteResult>((resolve) => {
        const finish = () => {
          disk.writes.push(id);
          if (disk.failWrites)
            return resolve({ ok: false, bytes: 0, indexEntries: 0, error: { code: 'store_io', message: 'disk full' } });
          disk.files.set(`${workspace}|${id}`, text);
          resolve({ ok: true, bytes: text.length, indexEntries: 1 });
        };
        if (autoResolve) finish();
        else waiting.push(finish);
      }),
    remove: async (workspace: string, id: string) => {
      disk.removed.push(`${workspace}|${id}`);
      return disk.files.delete(`${workspace}|${id}`);
    },
    search: async () => ({ matches: [] }),
    buildMeta,
    release: () => waiting.splice(0).forEach((f) => f()),
  };
  return disk;
}

function sessionInFolder(store: SessionDataStore, folder = '/home/u/proj') {
  const ws = store.createWorkspace('Proj', 'code', folder);
  return store.createSession({ workspace_id: ws.id, title: 'T', model: '' });
}

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the local-storage mirror', () => {
  it('keeps 24 transcripts: a 25th evicts the least recently used, which stays readable in this page', () => {
    const store = makeStore();
    for (let i = 1; i <= 24; i++) store.saveTranscript(`t${i}`, transcriptOf(1, 5, `t${i}-`));
    store.saveTranscript('t1', transcriptOf(1, 5, 'again-'));
    const result = store.saveTranscript('t25', transcriptOf(1));
    expect(result).toMatchObject({ saved: true, evicted: 1, disk: 'unavailable' });
    const kept = Object.keys(mirrored());
    expect(kept).toHaveLength(24);
    expect(kept).not.toContain('t2');
    expect(kept).toContain('t1');
    expect(store.loadTranscript('t2')).toMatchObject({ messages: [{ content: 't2-0:xxxxx' }] });
  });

  it('halves the cut from (40, 200) until the copy fits, marks it, and keeps it cut on later saves', () => {
    const attempts = quota(5000);
    const store = makeStore();
    const result = store.saveTranscript('s1', transcriptOf(100, 100));
    expect(result).toMatchObject({ saved: true, truncated: true, cache: true, evicted: 0 });
    const copy = mirrored().s1!;
    expect(copy[TRUNCATION_MARKER]).toBe(true);
    expect(copy.messages).toHaveLength(10);
    expect(copy.trajectory).toHaveLength(50);
    expect((copy.messages[0] as { content: string }).content.startsWith('m90:')).toBe(true);
    expect(attempts.length).toBe(4); // whole, (40, 200), (20, 100), (10, 50)
    vi.restoreAllMocks();
    const again = store.saveTranscript('s1', transcriptOf(100, 100));
    expect(again.truncated).toBe(true);
    expect(mirrored().s1!.messages).toHaveLength(40);
    // The page's own copy stays whole.
    expect((store.loadTranscript('s1') as { messages: unknown[] }).messages).toHaveLength(100);
  });

  it('drops the entry and answers saved false when not even the last message fits', async () => {
    const attempts = quota(10);
    const store = makeStore();
    const result = store.saveTranscript('s1', transcriptOf(3, 100));
    expect(result).toMatchObject({ saved: false, cache: false, truncated: false });
    expect((await result.settled).saved).toBe(false);
    // full, then (40,200) cuts nothing on 3 messages, then … (1,1): every pass that cut was tried.
    expect(attempts.length).toBeGreaterThan(2);
    expect(store.serializedTranscripts.has('s1')).toBe(false);
    expect(store.loadTranscript('s1')).not.toBeNull();
  });

  it('a reload reads the mirrored transcript back, marker included', () => {
    quota(5000);
    makeStore().saveTranscript('s1', transcriptOf(100, 100));
    vi.restoreAllMocks();
    const reloaded = makeStore();
    expect(reloaded.loadTranscript('s1')).toMatchObject({ [TRUNCATION_MARKER]: true, plan: [{ text: 'keep' }] });
  });
});

describe('saving to disk', () => {
  it('a transcript over 8 MiB is kept in the mirror as far as it fits and reported too-large', () => {
    const store = makeStore();
    store.setSessionTransport(fakeDisk());
    const s = sessionInFolder(store);
    const huge = transcriptOf(50, 170000);
    const result = store.saveTranscript(s.id, huge);
    expect(result.disk).toBe('too-large');
    expect(result.reason).toBe('Журнал больше 8 МиБ: файл не записан, копия осталась в localStorage.');
    expect(result).toMatchObject({ saved: true, truncated: true });
    expect(localStorage.getItem(TRANSCRIPTS_KEY)!.length).toBeLessThanOrEqual(3000000);
  });

  it('after a failed disk write the newest save is what reopens, not the older disk copy', async () => {
    const store = makeStore();
    const disk = fakeDisk();
    store.setSessionTransport(disk);
    const s = sessionInFolder(store);
    const first = store.saveTranscript(s.id, transcriptOf(1, 1, 'v1-'));
    expect((await first.settled).disk).toBe('written');
    disk.failWrites = true;
    const second = await store.saveTranscript(s.id, transcriptOf(1, 1, 'v2-')).settled;
    expect(second).toMatchObject({ disk: 'failed', reason: 'store_io: disk full', storage: 'local-storage' });
    const reopen = () => (store.loadTranscript(s.id) as { messages: { content: string }[] }).messages[0]!.content;
    expect(reopen()).toBe('v2-0:x');
    // A refresh from disk started by the load must not bring the older copy back either.
    await Promise.resolve();
    await new Promise((ok) => setTimeout(ok, 0));
    expect(reopen()).toBe('v2-0:x');
    expect((await store.hydrateSessionTranscript(s.id)) as unknown).toMatchObject({
      messages: [{ content: 'v2-0:x' }],
    });
  });

  it('of two overlapping writes only the newer one fills the disk cache', async () => {
    const store = makeStore();
    const disk = fakeDisk({ autoResolve: false });
    store.setSessionTransport(disk);
    const s = sessionInFolder(store);
    const a = store.saveTranscript(s.id, transcriptOf(1, 1, 'old-'));
    const b = store.saveTranscript(s.id, transcriptOf(1, 1, 'new-'));
    disk.release();
    await Promise.all([a.settled, b.settled]);
    expect((store.loadTranscript(s.id) as { messages: { content: string }[] }).messages[0]!.content).toBe('new-0:x');
  });

  it('removing a session deletes its folder on disk through the transport', () => {
    const store = makeStore();
    const disk = fakeDisk();
    store.setSessionTransport(disk);
    const s = sessionInFolder(store, '/home/u/proj');
    store.removeSession(s.id);
    expect(disk.removed).toEqual([`/home/u/proj|${s.id}`]);
    expect(store.listSessions()).toEqual([]);
  });
});

describe('deferred mirror writes', () => {
  async function deferredStore() {
    vi.useFakeTimers({ now: new Date('2030-01-01T00:00:00Z') });
    const store = makeStore();
    const disk = fakeDisk({ autoResolve: false });
    store.setSessionTransport(disk);
    const s = sessionInFolder(store);
    store.saveTranscript(s.id, transcriptOf(1, 1, 'first-'));
    disk.release();
    const before = localStorage.getItem(TRANSCRIPTS_KEY);
    vi.advanceTimersByTime(1000);
    const deferred = store.saveTranscript(s.id, transcriptOf(1, 1, 'second-'));
    return { store, disk, s, before, deferred };
  }

  it.each([
    ['pagehide', () => window.dispatchEvent(new Event('pagehide'))],
    ['beforeunload', () => window.dispatchEvent(new Event('beforeunload'))],
    [
      'visibility hidden',
      () => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
        delete (document as unknown as Record<string, unknown>).visibilityState;
      },
    ],
    ['the 10 s timer', () => vi.advanceTimersByTime(9000)],
  ])('waits while disk writes flow and is flushed by %s', async (_name, leave) => {
    const { s, before, deferred } = await deferredStore();
    expect(deferred).toMatchObject({ disk: 'pending', cache: true });
    expect(localStorage.getItem(TRANSCRIPTS_KEY)).toBe(before);
    leave();
    expect(mirrored()[s.id]!.messages[0]).toMatchObject({ content: 'second-0:x' });
  });

  it('does not bring "quor.transcripts" back after the user cleared storage', async () => {
    const { store } = await deferredStore();
    localStorage.clear();
    vi.advanceTimersByTime(10000);
    expect(localStorage.getItem(TRANSCRIPTS_KEY)).toBeNull();
    expect(store.pendingLocalStorageMirror).toBe(false);
  });

  it('the settled result of a deferred save tells the real flush outcome when the disk write fails', async () => {
    const { disk, deferred } = await deferredStore();
    disk.failWrites = true;
    quota(0);
    disk.release();
    const settled: SaveResult = await deferred.settled;
    expect(settled).toMatchObject({ disk: 'failed', saved: false, cache: false, storage: 'local-storage' });
  });

  it('a deferred save whose disk write lands settles as saved in the file store', async () => {
    const { disk, deferred } = await deferredStore();
    disk.release();
    expect(await deferred.settled).toMatchObject({ disk: 'written', saved: true, storage: 'file' });
  });
});

describe('sessions and the disk index', () => {
  it.each([
    ['a'.repeat(201), 'manual', undefined, 'invalid'],
    ['   \n ', 'manual', undefined, 'invalid'],
    ['  New   name ', 'manual', undefined, 'updated'],
    ['Generated', 'generated', undefined, 'source_conflict'],
    ['Other', 'manual', 'generated', 'source_conflict'],
  ] as const)('renaming to %j as %s (expected source %s) answers %s', (title, source, expectedSource, status) => {
    const store = makeStore();
    const s = store.createSession({ workspace_id: 'w', title: 'Old', model: '' });
    store.updateSessionTitle(s.id, 'Manual', 'manual');
    expect(store.updateSessionTitle(s.id, title, source, expectedSource ? { expectedSource } : {}).status).toBe(status);
  });

  it('hydration lists project folders; disk sessions follow the local ones, and a workspace-less entry joins by folder', async () => {
    const store = makeStore();
    const disk = fakeDisk();
    disk.files.set('/home/u/proj|s-disk', JSON.stringify({ messages: [{ role: 'user', content: 'from disk' }] }));
    store.setSessionTransport(disk);
    const local = sessionInFolder(store);
    expect(store.isTranscriptHydrating('s-disk')).toBe(true);
    const result = await store.hydrateSessionStorage();
    expect(result).toMatchObject({
      indexed: 1,
      hydrated: 1,
      kind: 'file',
      available: true,
      home: '/home/u/.quorbench',
    });
    const listed = store.listSessions(local.workspace_id);
    expect(listed.map((r) => [r.id, r.source ?? 'local'])).toEqual([
      [local.id, 'local'],
      ['s-disk', 'disk'],
    ]);
    expect(store.loadTranscript('s-disk')).toMatchObject({ messages: [{ content: 'from disk' }] });
    expect(store.isTranscriptHydrating('s-disk')).toBe(false);
    // Saving a session known only from disk writes it back into its folder.
    expect(await store.saveTranscript('s-disk', transcriptOf(1)).settled).toMatchObject({
      disk: 'written',
      storage: 'file',
    });
    expect(disk.files.get('/home/u/proj|s-disk')).toContain('m0:');
  });

  it('removing a project forgets its sessions and deletes their folders', async () => {
    const store = makeStore();
    const disk = fakeDisk();
    disk.files.set('/home/u/proj|s-disk', '{}');
    store.setSessionTransport(disk);
    const local = sessionInFolder(store);
    await store.hydrateSessionStorage();
    store.removeWorkspace(local.workspace_id);
    expect(disk.removed.sort()).toEqual([`/home/u/proj|${local.id}`, '/home/u/proj|s-disk'].sort());
    expect(store.listSessions()).toEqual([]);
    expect(store.listWorkspaces()).toEqual([]);
  });
});
