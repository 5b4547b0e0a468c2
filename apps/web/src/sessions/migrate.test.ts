import { describe, expect, it } from 'vitest';
import type { InvokeFn } from '../shell/services/bridge';
import { migrateLocalSessionsToDisk } from './migrate';
import { FileSessionTransport, LocalStorageSessionTransport } from './transport';

const session = (id: string, workspace_id: string) => ({
  id,
  workspace_id,
  title: id,
  model: '',
  created_at: '2024-01-01T00:00:00Z',
});
const FOLDERS: Record<string, string> = { a: '/a', b: '/b', blank: '  ' };

function host(listAnswer: (workspace: string) => unknown) {
  const log: string[] = [];
  let inFlight = 0;
  const invoke: InvokeFn = async (cmd, args = {}) => {
    log.push(`${cmd} ${String(args.workspace)} ${String(args.id ?? '')}`.trim());
    if (cmd === 'session_store_list') return listAnswer(String(args.workspace));
    inFlight += 1;
    if (inFlight > 1) throw new Error('parallel writes');
    await new Promise((ok) => setTimeout(ok, 1));
    inFlight -= 1;
    return { bytes: 1, indexEntries: 1 };
  };
  return { invoke, log };
}

describe('migrateLocalSessionsToDisk', () => {
  it('skips sessions without folder, counts those on disk, writes the rest one by one', async () => {
    const { invoke, log } = host((w) => ({ sessions: w === '/a' ? [{ id: 's1' }] : [] }));
    const report = await migrateLocalSessionsToDisk({
      transport: new FileSessionTransport(invoke),
      sessions: [
        session('s1', 'a'),
        session('s2', 'a'),
        session('s3', 'b'),
        session('s4', 'blank'),
        session('s5', 'none'),
      ],
      transcripts: { s2: { messages: [{ role: 'user', content: 'hi' }], trajectory: [], plan: [] } },
      workspacePathFor: (s) => FOLDERS[s.workspace_id] ?? null,
    });
    expect(report).toMatchObject({
      kind: 'file',
      available: true,
      reason: null,
      attempted: 5,
      written: 2,
      alreadyOnDisk: 1,
      skipped: 2,
      failed: 0,
    });
    expect(log).toEqual([
      'session_store_list /a',
      'session_store_list /b',
      'session_store_write /a s2',
      'session_store_write /b s3',
    ]);
  });

  it('leaves the sessions of a folder whose listing failed alone, so newer disk copies survive', async () => {
    const { invoke, log } = host((w) => {
      if (w === '/a') throw { code: 'store_io', message: 'read /a/.quorbench: denied' };
      return { sessions: [] };
    });
    const report = await migrateLocalSessionsToDisk({
      transport: new FileSessionTransport(invoke),
      sessions: [session('s1', 'a'), session('s2', 'b')],
      transcripts: {},
      workspacePathFor: (s) => FOLDERS[s.workspace_id],
    });
    expect(report).toMatchObject({ written: 1, skipped: 1, failed: 0, errors: ['read /a/.quorbench: denied'] });
    expect(log.filter((l) => l.includes('write'))).toEqual(['session_store_write /b s2']);
  });

  it('does nothing without a usable file transport', async () => {
    const report = await migrateLocalSessionsToDisk({
      transport: new LocalStorageSessionTransport(),
      sessions: [session('s1', 'a')],
      transcripts: {},
      workspacePathFor: () => '/a',
    });
    expect(report).toMatchObject({ kind: 'local-storage', available: false, attempted: 1, written: 0 });
  });

  it('a degradation half-way makes the remaining writes fail as unavailable', async () => {
    let writes = 0;
    const invoke: InvokeFn = async (cmd) => {
      if (cmd === 'session_store_list') return { sessions: [] };
      writes += 1;
      throw 'host store gone';
    };
    const report = await migrateLocalSessionsToDisk({
      transport: new FileSessionTransport(invoke),
      sessions: [session('s1', 'a'), session('s2', 'a')],
      transcripts: {},
      workspacePathFor: () => '/a',
    });
    expect(writes).toBe(1);
    expect(report.failed).toBe(2);
    expect(report.errors[1]).toMatch(/^Файловое хранилище проекта недоступно \(session_store_write\)/);
  });
});
