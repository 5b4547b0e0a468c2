// Where a grep scan runs: in a fresh worker with a time budget inside a browser, in place elsewhere.
import { scanGrep, type GrepJob, type GrepJobResult } from './grepScan';
import { abortReason } from '../../values';

export const GREP_TIME_BUDGET_MS = 10_000;

/** 'timeout' when the scan did not finish within the budget; rejects with the abort reason on abort. */
export type GrepRunner = (
  job: GrepJob,
  budgetMs: number,
  signal?: AbortSignal | null,
) => Promise<GrepJobResult | 'timeout'>;

export interface WorkerLike {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export const inlineGrepRunner: GrepRunner = async (job, _budgetMs, signal) => {
  if (signal?.aborted) throw abortReason(signal);
  return scanGrep(job);
};

export function workerGrepRunner(createWorker: () => WorkerLike): GrepRunner {
  return (job, budgetMs, signal) =>
    new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortReason(signal));
        return;
      }
      const worker = createWorker();
      let done = false;
      const finish = (settle: () => void) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        worker.terminate();
        settle();
      };
      const onAbort = () => finish(() => reject(abortReason(signal!)));
      const timer = setTimeout(() => finish(() => resolve('timeout')), budgetMs);
      signal?.addEventListener('abort', onAbort, { once: true });
      worker.onmessage = (event) => {
        const data = event.data as { ok: boolean; result?: GrepJobResult; message?: string };
        finish(() =>
          data.ok && data.result ? resolve(data.result) : reject(new Error(data.message ?? 'grep worker failed')),
        );
      };
      worker.onerror = (event) => finish(() => reject(new Error(event.message || 'grep worker failed')));
      worker.postMessage(job);
    });
}

function createGrepWorker(): WorkerLike {
  return new Worker(new URL('./grepWorker.ts', import.meta.url), { type: 'module' });
}

export function defaultGrepRunner(): GrepRunner {
  return typeof Worker === 'function' ? workerGrepRunner(createGrepWorker) : inlineGrepRunner;
}
