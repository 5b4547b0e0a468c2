import { describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from '../shell/services/bridge';
import {
  BROWSER_STORAGE_REASON,
  DISK_TRANSCRIPT_LIMIT_BYTES,
  FileSessionTransport,
  LocalStorageSessionTransport,
  buildMeta,
  createSessionTransport,
  normaliseIndexEntry,
} from './transport';

const META = buildMeta({ sessionId: 's-1', session: null, workspacePath: '/p', transcript: { messages: [] } });

function fakeInvoke(answer: (cmd: string, args?: Record<string, unknown>) => unknown) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const invoke: InvokeFn = (cmd, args) => {
    calls.push({ cmd, args });
    return Promise.resolve().then(() => answer(cmd, args));
  };
  return { invoke, calls };
}

const rejectWith = (value: unknown) => () => {
  throw value;
};

describe('FileSessionTransport degradation', () => {
  const cases: { rejection: unknown; degrades: boolean }[] = [
    ...['invalid_workspace', 'invalid_id', 'path_escape', 'payload_too_large', 'invalid_json', 'store_io'].map(
      (code) => ({
        rejection: { code, message: 'no' },
        degrades: false,
      }),
    ),
    { rejection: { code: 'store_corrupt', message: 'broken' }, degrades: true },
    { rejection: { message: 'object without code' }, degrades: true },
    { rejection: { code: 7, message: 'numeric code' }, degrades: true },
    { rejection: 'Command session_store_read not found', degrades: true },
    { rejection: new Error('thrown'), degrades: true },
    { rejection: undefined, degrades: true },
  ];
  it.each(cases)('a read rejected with $rejection degrades: $degrades', async ({ rejection, degrades }) => {
    const { invoke } = fakeInvoke(rejectWith(rejection));
    const t = new FileSessionTransport(invoke);
    expect(await t.read('/p', 's-1')).toBeNull();
    expect(t.available()).toBe(!degrades);
    expect(t.kind).toBe(degrades ? 'local-storage' : 'file');
    if (degrades) expect(t.reason()).toMatch(/^Файловое хранилище проекта недоступно \(session_store_read\): /);
    else expect(t.reason()).toBeNull();
  });

  it('a plain-text rejection names the command and keeps the text; later calls never reach the host', async () => {
    const { invoke, calls } = fakeInvoke(rejectWith('boom'));
    const t = new FileSessionTransport(invoke);
    const written = await t.write('/p', 's-1', '{}', META);
    expect(written).toEqual({ ok: false, bytes: 0, indexEntries: 0, error: { code: 'store_io', message: 'boom' } });
    expect(t.reason()).toBe('Файловое хранилище проекта недоступно (session_store_write): boom');
    expect(await t.list('/p')).toEqual({
      sessions: [],
      skipped: 0,
      error: { code: 'unavailable', message: t.reason() },
    });
    expect(await t.remove('/p', 's-1')).toBe(false);
    expect((await t.info()).available).toBe(false);
    expect(calls).toHaveLength(1);
  });

  it('a resolved value of the wrong shape is a failure that degrades', async () => {
    const { invoke } = fakeInvoke(() => 'ok');
    const t = new FileSessionTransport(invoke);
    const listed = await t.list('/p');
    expect(listed.error).toEqual({ code: 'store_io', message: 'session_store_list вернул неожиданный ответ.' });
    expect(t.available()).toBe(false);
  });

  it('info answering available false degrades with the build reason, and the next info asks nobody', async () => {
    const { invoke, calls } = fakeInvoke(() => ({ available: false, home: '/h' }));
    const t = new FileSessionTransport(invoke);
    expect(await t.info()).toEqual({
      available: false,
      home: '/h',
      layout: '',
      gitignore: '',
      reason: 'Файловое хранилище проекта выключено в этой сборке: задачи остаются в localStorage.',
    });
    await t.info();
    expect(calls).toHaveLength(1);
    expect(t.kind).toBe('local-storage');
  });
});

describe('FileSessionTransport write size limit', () => {
  it('refuses more than 8 MiB counted in UTF-8 bytes before calling the host, and stays on disk', async () => {
    const { invoke, calls } = fakeInvoke(() => ({ bytes: 3, indexEntries: 1 }));
    const t = new FileSessionTransport(invoke);
    // 4194305 two-byte characters: fewer characters than the limit, one byte more than it.
    const big = 'я'.repeat(DISK_TRANSCRIPT_LIMIT_BYTES / 2) + 'a';
    expect(big.length).toBeLessThan(DISK_TRANSCRIPT_LIMIT_BYTES);
    const answer = await t.write('/p', 's-1', big, META);
    expect(answer).toEqual({
      ok: false,
      bytes: 0,
      indexEntries: 0,
      error: { code: 'payload_too_large', message: 'Журнал больше 8 МиБ: файл не записан.' },
    });
    expect(calls).toEqual([]);
    expect(t.available()).toBe(true);
    expect(t.lastError()?.code).toBe('payload_too_large');
    // The next write goes through and clears the remembered failure.
    expect(await t.write('/p', 's-1', '{}', META)).toEqual({ ok: true, bytes: 3, indexEntries: 1 });
    expect(t.lastError()).toBeNull();
  });

  it('answers payload_too_large even while degraded: the size check comes first', async () => {
    const { invoke } = fakeInvoke(rejectWith('gone'));
    const t = new FileSessionTransport(invoke);
    await t.read('/p', 'x');
    const answer = await t.write('/p', 's-1', 'a'.repeat(DISK_TRANSCRIPT_LIMIT_BYTES + 1), META);
    expect(answer.error?.code).toBe('payload_too_large');
    expect((await t.write('/p', 's-1', '{}', META)).error?.code).toBe('unavailable');
  });

  it('sends exactly the four arguments and takes bytes from the reply or the local size', async () => {
    const { invoke, calls } = fakeInvoke(() => ({}));
    const t = new FileSessionTransport(invoke);
    expect(await t.write('/w', 's-9', '{"a":"ж"}', META)).toEqual({ ok: true, bytes: 10, indexEntries: 0 });
    expect(calls[0]).toEqual({
      cmd: 'session_store_write',
      args: { workspace: '/w', id: 's-9', transcript: '{"a":"ж"}', meta: META },
    });
  });
});

describe('index entries and meta records', () => {
  const NOW = '2030-01-02T03:04:05.000Z';
  it.each([
    { entry: null, out: null },
    { entry: { id: '   ' }, out: null },
    {
      entry: {
        id: ' a ',
        createdAt: '2024-01-01T00:00:00Z',
        updatedAt: 'yesterday',
        messageCount: -3,
        planItems: Infinity,
        title: 5,
      },
      out: {
        id: 'a',
        title: 'a',
        createdAt: '2024-01-01T00:00:00Z',
        updatedAt: '2024-01-01T00:00:00Z',
        messageCount: 0,
        planItems: 0,
      },
    },
    { entry: { id: 'b', createdAt: 'nope' }, out: { id: 'b', createdAt: NOW, updatedAt: NOW, appVersion: '0.1.0' } },
  ])('normalises $entry', ({ entry, out }) => {
    vi.useFakeTimers({ now: new Date(NOW) });
    try {
      const got = normaliseIndexEntry(entry);
      if (out === null) expect(got).toBeNull();
      else expect(got).toMatchObject(out);
    } finally {
      vi.useRealTimers();
    }
  });

  it('buildMeta keeps the key order and falls back field by field', () => {
    const meta = buildMeta({
      sessionId: 's-1',
      session: {
        title: '  ',
        workspace_id: 'ws-1',
        model: 'm',
        created_at: '2024-05-01T00:00:00Z',
        updated_at: 'bad',
        message_count: 4,
      },
      workspacePath: '/p',
      transcript: { messages: [], trajectory: [1, 2], plan: 'x' },
    });
    expect(Object.keys(meta)).toEqual([
      'id',
      'title',
      'workspaceId',
      'cwd',
      'model',
      'createdAt',
      'updatedAt',
      'messageCount',
      'trajectorySteps',
      'planItems',
      'appVersion',
    ]);
    expect(meta).toMatchObject({
      title: 's-1',
      updatedAt: '2024-05-01T00:00:00Z',
      messageCount: 4,
      trajectorySteps: 2,
      planItems: 0,
    });
  });

  it('list and search drop broken entries', async () => {
    const { invoke } = fakeInvoke((cmd) =>
      cmd === 'session_store_list'
        ? { sessions: [{ id: 'a' }, 'x', { id: ' ' }], skipped: 2 }
        : { matches: { not: 'array' } },
    );
    const t = new FileSessionTransport(invoke);
    const listed = await t.list('/p');
    expect(listed.sessions.map((e) => e.id)).toEqual(['a']);
    expect(listed.skipped).toBe(2);
    expect(await t.search('q')).toEqual({ matches: [] });
  });
});

describe('createSessionTransport', () => {
  it('uses the injected invoke, else the host bridge, else browser storage', async () => {
    expect(createSessionTransport({ invoke: null })).toBeInstanceOf(LocalStorageSessionTransport);
    expect(createSessionTransport({ invoke: () => Promise.resolve(null) }).kind).toBe('file');
    expect(createSessionTransport().kind).toBe('local-storage');
    const local = new LocalStorageSessionTransport();
    expect(await local.write()).toEqual({
      ok: false,
      bytes: 0,
      indexEntries: 0,
      error: { code: 'unavailable', message: BROWSER_STORAGE_REASON },
    });
  });
});
