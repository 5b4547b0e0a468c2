import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRunEventBus, type HarnessEvent } from './events';
import { appendSessionJournal, createJournalMirror, toJournalEvents, type DaemonTransport } from './journalMirror';

interface Posted {
  path: string;
  body: { cwd: string; events: Array<Record<string, unknown>> };
}

/** A fake daemon journal on loopback: answers from `reply` and keeps every posted body. */
async function fakeDaemon(
  reply: (posted: Posted, index: number) => { status: number; body: unknown; delayMs?: number },
) {
  const posted: Posted[] = [];
  const server: Server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let text = '';
    req.on('data', (chunk) => (text += chunk));
    req.on('end', () => {
      const entry = { path: req.url ?? '', body: JSON.parse(text) };
      posted.push(entry);
      const { status, body, delayMs = 0 } = reply(entry, posted.length - 1);
      setTimeout(() => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
      }, delayMs);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  const transport: DaemonTransport = (path, init) => fetch(`http://127.0.0.1:${port}${path}`, init);
  servers.push(server);
  return { posted, transport };
}

const servers: Server[] = [];
afterEach(async () => {
  await Promise.all(servers.splice(0).map((s) => new Promise((resolve) => s.close(resolve))));
});

const ok = (posted: Posted) => ({
  status: 200,
  body: { session_id: 's 1', appended: posted.body.events.length, latest: 1, cwd: posted.body.cwd, duplicates: 0 },
});

/** Emits the events of a run whose first turn calls one tool and whose second turn answers. */
function twoTurnRun(
  receiver: (e: HarnessEvent) => void,
  reason: 'completed' | 'aborted' | 'context_limit' = 'completed',
) {
  const bus = createRunEventBus('s 1', receiver);
  bus.emit('run_started', { model: 'm', maxTurns: 50 });
  bus.emit('model_turn_started', { turn: 1, model: 'm' });
  bus.emit('text_delta', { turn: 1, delta: 'a', accumulated: 'a' });
  bus.emit('model_turn_completed', { turn: 1, model: 'm', text: 'reading', toolCallCount: 1 });
  bus.emit('tool_requested', { callId: 'c1', turn: 1, name: 'read_file', args: '{"path":"a"}' });
  bus.emit('tool_completed', { callId: 'c1', turn: 1, name: 'read_file', content: 'A', isError: false });
  bus.emit('model_turn_started', { turn: 2, model: 'm' });
  bus.emit('model_turn_completed', { turn: 2, model: 'm', text: 'done', toolCallCount: 0 });
  bus.emit('terminal', { reason, turns: 2 });
  bus.emit('model_turn_started', { turn: 3, model: 'm' });
}

const kinds = (posted: Posted[]) => posted.flatMap((p) => p.body.events.map((e) => e.kind));

describe('journal mapping', () => {
  it('maps run events to records and refuses the rest', () => {
    const bus = createRunEventBus('s', null);
    expect(
      toJournalEvents(bus.emit('tool_completed', { callId: 'c', turn: 1, name: 'x', content: 'out', isError: true })),
    ).toEqual({
      ok: true,
      event: { kind: 'tool_result', call_id: 'c', content: 'out', is_error: true },
    });
    expect(toJournalEvents(bus.emit('terminal', { reason: 'aborted', turns: 1 }))).toEqual({
      ok: true,
      event: { kind: 'terminal', reason: 'cancelled' },
    });
    expect(toJournalEvents(bus.emit('terminal', { reason: 'context_limit', turns: 1 }))).toEqual({
      ok: false,
      reason: 'unsupported_terminal_reason',
    });
    expect(
      toJournalEvents(
        bus.emit('context_measured', { turn: 1, projectedTokens: 1, contextWindow: null, occupancy: null }),
      ),
    ).toEqual({
      ok: false,
      reason: 'unsupported_event',
    });
    expect(() => toJournalEvents({ type: 'bogus' } as unknown as HarnessEvent)).toThrow(
      'Unhandled HarnessEvent type: {"type":"bogus"}',
    );
    const event = bus.emit('run_started', { model: 'm', maxTurns: 5 });
    expect(event).toMatchObject({ type: 'run_started', sessionId: 's', sequence: 5, eventId: 's:event:5' });
    expect(createRunEventBus('  ', null).sessionId).toMatch(/^[0-9a-f-]{36}$/);
  });
});

describe('append answers', () => {
  it.each([
    ['a full answer', 200, { session_id: 's', appended: 1, latest: 4, cwd: '/w', duplicates: 1 }, 'ok'],
    ['an older answer without cwd', 200, { session_id: 's', appended: 2, latest: 4 }, 'ok'],
    [
      'counts that do not add up',
      200,
      { session_id: 's', appended: 1, latest: 4, cwd: '/w', duplicates: 0 },
      'malformed_response',
    ],
    ['another session', 200, { session_id: 't', appended: 2, latest: 4 }, 'malformed_response'],
    ['a journal read', 200, { session_id: 's', latest: 4, events: [] }, 'incompatible_runtime'],
    ['a missing session', 404, { isError: true, code: 'SESSION_NOT_FOUND' }, 'incompatible_runtime'],
    ['a refusal', 409, { isError: true, code: 'CONFLICT', error: 'busy' }, 'daemon'],
    ['an unreadable error', 500, 'oops', 'malformed_response'],
  ])('%s', async (_name, status, body, expected) => {
    const { transport } = await fakeDaemon(() => ({ status, body }));
    const result = await appendSessionJournal(
      's',
      [{ kind: 'turn_started' }, { kind: 'turn_started' }],
      '/w',
      undefined,
      transport,
    );
    expect(result.ok ? 'ok' : result.failure.kind).toBe(expected);
  });

  it('sends nothing for an empty batch and reports a transport failure', async () => {
    const transport = vi.fn<DaemonTransport>(async () => Promise.reject(new Error('refused')));
    expect(await appendSessionJournal('s', [], '/w', undefined, transport)).toEqual({
      ok: false,
      failure: { kind: 'empty_events' },
    });
    expect(transport).not.toHaveBeenCalled();
    expect(await appendSessionJournal('s', [{}], '/w', undefined, transport)).toEqual({
      ok: false,
      failure: { kind: 'transport', error: 'refused' },
    });
  });
});

describe('journal mirror', () => {
  it('posts a two-turn run in order, cutting batches at the start, each turn and the end, merging while in flight', async () => {
    const { posted, transport } = await fakeDaemon((p) => ({ ...ok(p), delayMs: 30 }));
    const mirror = createJournalMirror({
      sessionId: 's 1',
      cwd: '/w',
      userText: 'do it',
      notify: vi.fn(),
      transport,
      idPrefix: 'r',
    })!;
    twoTurnRun(mirror);
    await mirror.idle();
    expect(kinds(posted)).toEqual([
      'turn_started',
      'user_message',
      'assistant_message',
      'tool_call',
      'tool_result',
      'turn_started',
      'assistant_message',
      'terminal',
      'turn_ended',
    ]);
    expect(posted[0]!.path).toBe('/sessions/s%201/events');
    expect(posted[0]!.body.events[1]).toEqual({
      kind: 'user_message',
      content: 'do it',
      surface_op: 'append',
      event_id: 'r:2',
    });
    // The first request was in flight through the whole run: everything after it went as one batch.
    expect(posted).toHaveLength(2);
  });

  it('sends the steps of a run that follow one another quickly in one request after the start', async () => {
    const { posted, transport } = await fakeDaemon(ok);
    const mirror = createJournalMirror({ sessionId: 's 1', cwd: '/w', userText: 'x', notify: vi.fn(), transport })!;
    await mirror.idle();
    expect(kinds(posted)).toEqual(['turn_started', 'user_message']);
    const bus = createRunEventBus('s 1', mirror);
    for (let turn = 1; turn <= 3; turn += 1) {
      bus.emit('model_turn_started', { turn, model: 'm' });
      bus.emit('model_turn_completed', { turn, model: 'm', text: `t${turn}`, toolCallCount: 1 });
      bus.emit('tool_requested', { callId: `c${turn}`, turn, name: 'read_file', args: '{}' });
      bus.emit('tool_completed', { callId: `c${turn}`, turn, name: 'read_file', content: 'A', isError: false });
    }
    // Nothing goes out between the steps: the batch waits for the window.
    expect(posted).toHaveLength(1);
    await mirror.idle();
    expect(posted).toHaveLength(2);
    expect(posted[1]!.body.events.filter((e) => e.kind === 'assistant_message')).toHaveLength(3);
  });

  it.each([
    ['aborted', ['terminal', 'turn_ended'], 'cancelled'],
    ['context_limit', ['turn_ended'], null],
  ] as const)('ends a run %s with the right closing records', async (reason, closing, terminal) => {
    const { posted, transport } = await fakeDaemon(ok);
    const mirror = createJournalMirror({ sessionId: 's 1', cwd: '/w', userText: 'x', notify: vi.fn(), transport })!;
    twoTurnRun(mirror, reason);
    await mirror.idle();
    const all = posted.flatMap((p) => p.body.events);
    expect(kinds(posted).slice(-closing.length)).toEqual(closing);
    expect(all.at(-1)).toMatchObject({ kind: 'turn_ended', terminal });
  });

  it('notices an incompatible runtime once, however many batches fail', async () => {
    const { posted, transport } = await fakeDaemon(() => ({
      status: 404,
      body: { isError: true, code: 'SESSION_NOT_FOUND' },
    }));
    const notify = vi.fn();
    const mirror = createJournalMirror({ sessionId: 's 1', cwd: '/w', userText: 'x', notify, transport })!;
    twoTurnRun(mirror);
    await mirror.idle();
    expect(posted.length).toBeGreaterThan(1);
    expect(notify).toHaveBeenCalledTimes(1);
    expect(notify).toHaveBeenCalledWith(
      'Не удалось сохранить журнал сессии: runtime по настроенному endpoint устарел или неверен; обновите или перезапустите runtime.',
    );
  });

  it('keeps a batch that failed for a passing cause and sends it again with the same ids', async () => {
    const { posted, transport } = await fakeDaemon((p, i) =>
      i < 2 ? { status: 503, body: { isError: true, code: 'BUSY' } } : ok(p),
    );
    const notify = vi.fn();
    const mirror = createJournalMirror({
      sessionId: 's 1',
      cwd: '/w',
      userText: 'x',
      notify,
      transport,
      retryBaseMs: 5,
    })!;
    await mirror.idle();
    expect(posted).toHaveLength(3);
    expect(posted[2]!.body.events).toEqual(posted[0]!.body.events);
    expect(notify).toHaveBeenCalledOnce();
    expect(notify).toHaveBeenCalledWith('Не удалось сохранить журнал сессии: runtime вернул 503 (BUSY).');
  });

  it('does not mirror a session without a workspace folder', () => {
    expect(createJournalMirror({ sessionId: 's', cwd: '', userText: 'x', notify: vi.fn() })).toBeNull();
    expect(createJournalMirror({ sessionId: 's', cwd: 'relative/dir', userText: 'x', notify: vi.fn() })).toBeNull();
    expect(createJournalMirror({ sessionId: ' ', cwd: '/w', userText: 'x', notify: vi.fn() })).toBeNull();
  });
});
