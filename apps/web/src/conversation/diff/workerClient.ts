// The page's side of the diff worker. Whatever the worker does (dies, answers garbage, refuses a
// message), every request is answered: the failed ones are computed on the main thread.
import { computeDiffReply, isDiffReply, type DiffReply, type DiffRequest } from './protocol';

export interface DiffWorkerClient {
  diff(request: DiffRequest): Promise<DiffReply>;
  dispose(): void;
}

interface Pending {
  id: number;
  request: DiffRequest;
  settle: (reply: DiffReply) => void;
}

export type WorkerFactory = () => Worker | null;

function defaultWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(new URL('./diff.worker.ts', import.meta.url), { type: 'module', name: 'diff' });
  } catch {
    return null;
  }
}

export function createDiffWorkerClient(createWorker: WorkerFactory = defaultWorker): DiffWorkerClient {
  let worker: Worker | null = createWorker();
  let nextId = 1;
  const queue: Pending[] = [];

  const later = (pending: Pending) => {
    queueMicrotask(() => pending.settle(computeDiffReply(pending.request)));
  };
  const take = (index: number): Pending | undefined => queue.splice(index, 1)[0];
  const dropWorker = () => {
    worker?.terminate();
    worker = null;
    for (const pending of queue.splice(0)) later(pending);
  };

  const onMessage = (event: MessageEvent<unknown>) => {
    const reply = event.data;
    if (!isDiffReply(reply)) {
      const oldest = take(0);
      if (oldest) later(oldest);
      return;
    }
    const byPath = typeof reply.path === 'string' ? queue.findIndex((p) => p.request.path === reply.path) : -1;
    const pending = take(byPath >= 0 ? byPath : 0);
    if (!pending) return;
    if (reply.ok) pending.settle({ ...(reply as Extract<DiffReply, { ok: true }>), path: pending.request.path });
    else later(pending);
  };

  if (worker) {
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', dropWorker);
    worker.addEventListener('messageerror', dropWorker);
  }

  return {
    diff(request) {
      return new Promise<DiffReply>((settle) => {
        const pending: Pending = { id: nextId, request, settle };
        nextId += 1;
        if (!worker) {
          later(pending);
          return;
        }
        queue.push(pending);
        try {
          worker.postMessage(request);
        } catch {
          const index = queue.indexOf(pending);
          if (index >= 0) later(take(index)!);
        }
      });
    },
    dispose() {
      worker?.terminate();
      worker = null;
      for (const pending of queue.splice(0)) later(pending);
    },
  };
}

// One client for the whole page: made when the first viewer mounts, disposed when the last one goes.
let shared: DiffWorkerClient | null = null;
let users = 0;

export function acquireDiffWorkerClient(): DiffWorkerClient {
  users += 1;
  shared ??= createDiffWorkerClient();
  return shared;
}

export function releaseDiffWorkerClient(): void {
  users = Math.max(0, users - 1);
  if (users === 0 && shared) {
    shared.dispose();
    shared = null;
  }
}
