// Moves sessions that so far lived only in the page's local storage onto the disk store, one at a time.
import type { MetaSession, SessionTransport } from './transport';
import { buildMeta } from './transport';
import { errorMessage } from '../values';

export const MIGRATION_NOT_CONNECTED_REASON =
  'Файловое хранилище проекта не подключено: миграция на диск не выполнялась.';

export interface MigrationSession extends MetaSession {
  id: string;
}

export interface MigrationInput<S extends MigrationSession = MigrationSession> {
  transport: SessionTransport | null | undefined;
  sessions: S[];
  transcripts: Record<string, unknown> | Map<string, unknown>;
  workspacePathFor: (session: S) => string | null | undefined;
}

export interface MigrationReport {
  kind: 'file' | 'local-storage';
  available: boolean;
  reason: string | null;
  attempted: number;
  written: number;
  alreadyOnDisk: number;
  skipped: number;
  failed: number;
  errors: string[];
}

export async function migrateLocalSessionsToDisk<S extends MigrationSession>({
  transport,
  sessions,
  transcripts,
  workspacePathFor,
}: MigrationInput<S>): Promise<MigrationReport> {
  const report: MigrationReport = {
    kind: transport?.kind ?? 'local-storage',
    available: false,
    reason: transport?.reason() ?? MIGRATION_NOT_CONNECTED_REASON,
    attempted: sessions.length,
    written: 0,
    alreadyOnDisk: 0,
    skipped: 0,
    failed: 0,
    errors: [],
  };
  if (!transport || transport.kind !== 'file' || !transport.available()) return report;

  const pathOf = (s: S) => (workspacePathFor(s) ?? '').trim();
  const transcriptOf = (id: string) => (transcripts instanceof Map ? transcripts.get(id) : transcripts[id]);

  // A folder whose listing failed is not known to be empty: writing into it could replace newer
  // transcripts on disk with older local copies, so its sessions wait for a later start.
  const onDisk = new Map<string, Set<string> | null>();
  for (const path of new Set(sessions.map(pathOf).filter((p) => p !== ''))) {
    try {
      const listed = await transport.list(path);
      if (listed.error) {
        onDisk.set(path, null);
        report.errors.push(listed.error.message);
      } else {
        onDisk.set(path, new Set(listed.sessions.map((e) => e.id)));
      }
    } catch (error) {
      onDisk.set(path, null);
      report.errors.push(errorMessage(error) || 'Список сессий не прочитан.');
    }
  }

  for (const session of sessions) {
    const path = pathOf(session);
    const known = path === '' ? undefined : onDisk.get(path);
    if (path === '' || known === null || known === undefined) {
      report.skipped += 1;
      continue;
    }
    if (known.has(session.id)) {
      report.alreadyOnDisk += 1;
      continue;
    }
    const transcript = transcriptOf(session.id) ?? { messages: [], trajectory: [], plan: [] };
    let text: string | undefined;
    try {
      text = JSON.stringify(transcript);
    } catch {
      text = undefined;
    }
    if (typeof text !== 'string') {
      report.failed += 1;
      report.errors.push('Журнал не удалось сериализовать.');
      continue;
    }
    try {
      const meta = transport.buildMeta
        ? transport.buildMeta({ sessionId: session.id, session, workspacePath: path, transcript })
        : buildMeta({ sessionId: session.id, session, workspacePath: path, transcript });
      const result = await transport.write(path, session.id, text, meta);
      if (result.ok) {
        report.written += 1;
        known.add(session.id);
      } else {
        report.failed += 1;
        report.errors.push(result.error?.message || 'Файл сессии не записан.');
      }
    } catch (error) {
      report.failed += 1;
      report.errors.push(errorMessage(error) || 'Файл сессии не записан.');
    }
  }

  report.available = true;
  report.reason = null;
  report.kind = transport.kind;
  return report;
}
