// The jobs panel's data: the daemon client it reads through, the record it shows and the tail routines.
import { pluralRu } from '@quor/ui';
import * as daemonJobs from '../../engine/tools/jobs';

export type JobStatus = 'running' | 'done' | 'failed' | 'killed';

export interface JobRecord {
  id: string;
  status: JobStatus | string;
  command?: string;
  startedAt?: number | string;
  kind?: string;
  endedAt?: number | string;
  exitCode?: number;
  bytesOut?: number;
  bytesErr?: number;
  lastLine?: string;
}

export type JobFailureKind = 'not_found' | 'daemon' | 'unreachable' | 'malformed';
export interface JobFailure {
  kind: JobFailureKind | string;
  text: string;
}
export type JobReply<T> = { ok: true; value: T } | { ok: false; failure: JobFailure };

export interface JobsClient {
  listJobs(workspace: string | null, signal: AbortSignal): Promise<JobReply<{ jobs: JobRecord[]; skipped: number }>>;
  getJob(id: string, workspace: string | null): Promise<JobReply<{ job: JobRecord; tail: string; truncated: boolean }>>;
  readJobOutput(
    id: string,
    offset: number,
    workspace: string | null,
  ): Promise<JobReply<{ chunk: string; nextOffset: number; eof: boolean; truncated: boolean }>>;
  killJob(id: string, workspace: string | null): Promise<JobReply<{ id: string; status: string }>>;
}

export interface JobTail {
  text: string;
  offset: number;
  eof: boolean;
  truncated: boolean;
}

export function startTail(job: JobRecord, tail: string, truncated: boolean): JobTail {
  const offset =
    typeof job.bytesOut === 'number' && typeof job.bytesErr === 'number' ? job.bytesOut + job.bytesErr : tail.length;
  return { text: tail, offset, eof: false, truncated };
}

export function appendTail(
  tail: JobTail,
  chunk: { chunk: string; nextOffset: number; eof: boolean; truncated: boolean },
): JobTail {
  return {
    text: tail.text + chunk.chunk,
    offset: chunk.nextOffset,
    eof: chunk.eof,
    truncated: tail.truncated || chunk.truncated,
  };
}

export function jobStatusWord(status: string): string {
  return (
    ({ running: 'выполняется', done: 'завершена', failed: 'ошибка', killed: 'остановлена' } as Record<string, string>)[
      status
    ] ?? 'неизвестно'
  );
}

const asMs = (v: unknown): number | null => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim()) {
    const ms = Date.parse(v);
    return Number.isFinite(ms) ? ms : null;
  }
  return null;
};

export function jobDuration(job: JobRecord, now: number): string {
  const start = asMs(job.startedAt);
  const end = job.status === 'running' ? now : asMs(job.endedAt);
  if (start === null || end === null) return '';
  const s = Math.max(0, Math.floor((end - start) / 1000));
  if (s < 60) return `${s} с`;
  if (s < 3600) return `${Math.floor(s / 60)} мин ${s % 60} с`;
  return `${Math.floor(s / 3600)} ч ${Math.floor((s % 3600) / 60)} мин`;
}

export const anyJobRunning = (jobs: readonly JobRecord[]) => jobs.some((j) => j.status === 'running');

export function failureHeading(kind: string): string {
  if (kind === 'not_found') return 'Задание не найдено';
  if (kind === 'unreachable') return 'Задания недоступны';
  if (kind === 'malformed') return 'Ответ не по контракту заданий';
  return 'Запрос заданий отклонён';
}

export function skippedNote(count: number): string {
  return `Демон вернул ${count} ${pluralRu(count, ['запись', 'записи', 'записей'])} не по контракту — они не показаны (ничего не выдумано).`;
}

export function runningCaption(count: number): string {
  return count > 0 ? `${count} ${pluralRu(count, ['выполняется', 'выполняются', 'выполняются'])}` : '';
}

/**
 * The daemon's job endpoints for the jobs panel. The daemon keeps each job with the session that started
 * it and lists only that session's jobs, so the client is made for the current session.
 */
export function daemonJobsClient(sessionId: string | null): JobsClient {
  const scope = (workspace: string | null, signal?: AbortSignal) => ({ workspace, sessionId, signal: signal ?? null });
  const failed = (failure: daemonJobs.JobFailure, id: string): { ok: false; failure: JobFailure } => ({
    ok: false,
    failure: { kind: failure.kind, text: failure.notFound ? daemonJobs.jobNotFoundText(id) : failure.text },
  });
  return {
    async listJobs(workspace, signal) {
      const answer = await daemonJobs.listJobs(scope(workspace, signal));
      return answer.ok ? { ok: true, value: { jobs: answer.jobs, skipped: answer.skipped } } : failed(answer, '');
    },
    async getJob(id, workspace) {
      const answer = await daemonJobs.getJob(id, scope(workspace));
      return answer.ok
        ? { ok: true, value: { job: answer.job, tail: answer.tail ?? '', truncated: answer.truncated === true } }
        : failed(answer, id);
    },
    async readJobOutput(id, offset, workspace) {
      const answer = await daemonJobs.readJobOutput(id, offset, scope(workspace));
      return answer.ok
        ? {
            ok: true,
            value: { chunk: answer.chunk, nextOffset: answer.nextOffset, eof: answer.eof, truncated: answer.truncated },
          }
        : failed(answer, id);
    },
    async killJob(id, workspace) {
      const answer = await daemonJobs.killJob(id, scope(workspace));
      return answer.ok ? { ok: true, value: { id: answer.id, status: answer.status } } : failed(answer, id);
    },
  };
}
