// The main run's notices about background jobs: a job it saw that has finished is announced once until the
// run acknowledges it, and a job list that cannot be read is never taken as "finished".
import type { RunStep } from '../run/localAgent';
import type { JobAnswer, JobRecord } from '../tools/jobs';
import { errorText, isFilledText } from '../../values';

export function jobFinishedNotice(job: Pick<JobRecord, 'id' | 'kind' | 'status' | 'exitCode'>): string {
  const kind = job.kind ? ` (${job.kind})` : '';
  const code = typeof job.exitCode === 'number' ? `, exit code ${job.exitCode}` : '';
  return `background job ${job.id}${kind} finished [status: ${job.status}${code}]. Read its output with job_output.`;
}

export function jobStatusUnknownNotice(error: string): string {
  return `background job status unknown: the job list could not be read (${error}). No completion is confirmed — a job may still be running; do not assume it finished, and retry job_list when the runtime is reachable.`;
}

export interface JobNoticeSource {
  drain(signal?: AbortSignal | null): Promise<string[]>;
  /**
   * Starts reading the job list for the next `drain` of the same run, while a tool runs: the next model
   * request then does not wait for it after the tool. One read at a time; a drain of another run ignores it.
   */
  prefetch(signal?: AbortSignal | null): void;
  acknowledge(texts: string[]): void;
  observeStep(step: Pick<RunStep, 'jobId'>): void;
}

export interface JobNoticeOptions {
  listJobs(): Promise<JobAnswer<{ jobs: JobRecord[] }>>;
  warn(message: string): void;
  signal?: () => AbortSignal | null | undefined;
}

export function createJobNotices(options: JobNoticeOptions): JobNoticeSource {
  const seen = new Set<string>();
  const acknowledged = new Set<string>();
  // Text → the job it announces (null for the failure notice).
  const pending = new Map<string, string | null>();
  const shownFailures = new Set<string>();
  type Listed = Awaited<ReturnType<JobNoticeOptions['listJobs']>>;
  const list = async (): Promise<Listed> => {
    try {
      return await options.listJobs();
    } catch (error) {
      return { ok: false, kind: 'unreachable', notFound: false, text: errorText(error) };
    }
  };
  let ahead: { signal: AbortSignal | null; listed: Promise<Listed> } | null = null;

  return {
    prefetch(signal) {
      if (signal?.aborted || (ahead && ahead.signal === (signal ?? null))) return;
      ahead = { signal: signal ?? null, listed: list() };
    },
    async drain(signal) {
      if (signal?.aborted) return [];
      const early = ahead && ahead.signal === (signal ?? null) ? ahead.listed : null;
      ahead = null;
      const listed = await (early ?? list());
      if (signal?.aborted) return [];
      if (listed.ok) {
        for (const job of listed.jobs) {
          seen.add(job.id);
          if (job.status === 'running' || acknowledged.has(job.id)) continue;
          pending.set(jobFinishedNotice(job), job.id);
        }
      } else if (seen.size > 0) {
        const text = jobStatusUnknownNotice(listed.text);
        if (!shownFailures.has(text) && !pending.has(text)) pending.set(text, null);
        options.warn(listed.text);
      }
      return [...pending.keys()];
    },
    acknowledge(texts) {
      for (const text of texts) {
        if (!pending.has(text)) continue;
        const job = pending.get(text);
        pending.delete(text);
        if (job) acknowledged.add(job);
        else shownFailures.add(text);
      }
    },
    observeStep(step) {
      if (isFilledText(step.jobId)) seen.add(step.jobId);
    },
  };
}
