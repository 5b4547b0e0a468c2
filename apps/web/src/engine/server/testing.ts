// Test helpers for the server runs: a runs client whose event streams the test drives. Only tests import this file.
import { vi } from 'vitest';
import type { RunsClient } from '../../daemon/runs';
import type { RunEvent, RunEventHandlers } from '../../daemon/runEvents';

/** A runs client whose streams the test drives: `emit` sends events, `drop`/`reconnect` report on the stream. */
export function fakeClient(overrides: Partial<RunsClient> = {}) {
  const streams: { runId: string; after: number; handlers: RunEventHandlers; closed: boolean }[] = [];
  const calls: Array<[string, ...unknown[]]> = [];
  const client = {
    baseUrl: '',
    probe: async () => ({ mode: 'server', reason: 'ok' }),
    list: async () => [],
    create: vi.fn(async (request: unknown) => (calls.push(['create', request]), { runId: 'run-1', sequence: 2 })),
    cancel: vi.fn(async (id: string) => void calls.push(['cancel', id])),
    input: vi.fn(async (id: string, text: string) => void calls.push(['input', id, text])),
    approval: vi.fn(async (...args: unknown[]) => void calls.push(['approval', ...args])),
    answer: vi.fn(async (...args: unknown[]) => void calls.push(['answer', ...args])),
    workers: async () => [],
    toolResult: vi.fn(async (...args: unknown[]) => void calls.push(['toolResult', ...args])),
    messages: async () => null,
    credential: vi.fn(async (...args: unknown[]) => void calls.push(['credential', ...args])),
    policy: vi.fn(async (...args: unknown[]) => void calls.push(['policy', ...args])),
    compactRun: vi.fn(async (runId: string, instruction?: string) => {
      calls.push(['compactRun', runId, instruction]);
      return { runId, queued: true };
    }),
    compactSession: vi.fn(async (request: { messages?: unknown[] }) => {
      calls.push(['compactSession', request]);
      return { compacted: false, reason: 'too_short', messages: request.messages ?? [] };
    }),
    subscribe: (runId: string, after: number, handlers: RunEventHandlers) => {
      const stream = { runId, after, handlers, closed: false };
      streams.push(stream);
      return { lastSequence: after, closed: false, ended: Promise.resolve(), close: () => void (stream.closed = true) };
    },
    ...overrides,
  } as unknown as RunsClient;
  // Workers' runs are named "wr-…"; `emit` speaks on the run's own stream, `emitTo` on a worker's.
  const live = () => streams.filter((s) => !s.closed && !s.runId.startsWith('wr-')).at(-1)!;
  let seq = 2;
  const emit = (e: Partial<RunEvent> & { kind: string }) =>
    live().handlers.onEvent?.({ at: 1, sequence: e.sequence ?? (seq += 1), ...e } as RunEvent);
  // Each run's own stream counts its own sequence.
  const seqs = new Map<string, number>();
  const emitTo = (runId: string, e: Partial<RunEvent> & { kind: string }) => {
    const n = e.sequence ?? (seqs.get(runId) ?? 0) + 1;
    seqs.set(runId, n);
    streams
      .filter((s) => s.runId === runId && !s.closed)
      .at(-1)!
      .handlers.onEvent?.({ at: 1, sequence: n, ...e } as RunEvent);
  };
  return { client, streams, calls, emit, emitTo, live };
}
