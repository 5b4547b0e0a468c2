import { afterEach, describe, expect, it, vi } from 'vitest';
import type { TrajectoryStep } from '../../sessions/transcript';
import { ServerRunsError, type RunRecord } from '../../daemon/runs';
import { goalRoundPrompt } from '../goals/goalRounds';
import { ApprovalDesk } from '../tools/approvalDesk';
import { ApprovalBroker } from '../tools/brokers';
import { resetPage } from '../../daemon/testing';
import { fakeClient } from './testing';
import { ACTIVE_RUN_KEY, chooseReattach, readActiveRun, writeActiveRun } from './activeRun';
import {
  DETACHED_DENIAL_TEXT,
  RECONNECTING_TEXT,
  ServerRuns,
  SERVER_MODE_UNAVAILABLE_NOTICE,
  type ServerRunHost,
  type ServerRunsOptions,
  type ServerWorkerEntry,
  type StartInput,
} from './serverRuns';
import type { FsBinding, VirtualScope } from '../tools/types';
import { WORKER_STOPPED_TEXT } from '../workers/registry';

afterEach(() => resetPage());

function fakeHost(settings: Record<string, unknown> = { access_mode: 'workspace_write' }) {
  let trajectory: TrajectoryStep[] = [];
  let counter = 0;
  const state = {
    live: '',
    error: null as string | null,
    running: null as unknown,
    messages: [] as unknown[],
    settings,
    workers: [] as ServerWorkerEntry[],
    diffs: [] as { id: string; status: string; path: string }[],
    virtualWrites: [] as [VirtualScope, string, string][],
    toolBindings: [] as FsBinding[],
  };
  const owner: { runs: ServerRuns | null } = { runs: null };
  const desk = new ApprovalDesk({
    mainBroker: new ApprovalBroker(),
    loadMemory: () => ({}),
    saveMemory: () => true,
    decideServer: (e, d) => owner.runs?.decide(e, d) ?? false,
  });
  const host: ServerRunHost = {
    now: () => 1000,
    currentSessionId: () => 's1',
    settings: () => state.settings,
    trajectory: () => trajectory,
    messages: () => [],
    setTrajectory: (next) => void (trajectory = next),
    setMessages: (m) => void (state.messages = m),
    setPlan: () => undefined,
    addRow: (row) => {
      const id = `row-${(counter += 1)}`;
      trajectory = [...trajectory, { ...row, id, ts: 1 } as TrajectoryStep];
      return id;
    },
    patchRow: (id, patch) => void (trajectory = trajectory.map((r) => (r.id === id ? { ...r, ...patch } : r))),
    setChatError: (text) => void (state.error = text),
    setLiveAnswer: (text) => void (state.live = text),
    setLiveText: () => undefined,
    running: (r) => void (state.running = r),
    activeToolCalls: () => undefined,
    contextMeter: () => undefined,
    wire: () => undefined,
    deliverables: () => undefined,
    diffs: () => state.diffs,
    setDiffs: (next) => void (state.diffs = typeof next === 'function' ? next(state.diffs as never[]) : next),
    desk,
    questionsChanged: () => undefined,
    workers: (update) => void (state.workers = update(state.workers)),
    saveNow: () => undefined,
    hydrating: () => false,
    runClientTool: async (_name, _args, binding) => (
      state.toolBindings.push(binding),
      { content: 'listed', isError: false }
    ),
    virtualScope: (sessionId) => ({ workspaceId: 'ws-1', sessionId }),
    writeVirtualFile: (scope, path, text) => void state.virtualWrites.push([scope, path, text]),
    sessionAgent: () => 'Кодер',
    accountToken: () => 'tok',
    refreshAccountToken: async () => 'tok',
    providerCredential: () => null,
    generateTitle: () => undefined,
    promptRowId: () => null,
    providerRefused: () => undefined,
    readGoal: async () => null,
    reattachProfile: async () => null,
    titleCandidate: () => false,
    runEnded: () => undefined,
    changed: () => undefined,
  };
  return { host, state, desk, owner, rows: () => trajectory };
}

const input = (over: Partial<StartInput> = {}): StartInput => ({
  text: 'do it',
  sessionId: 's1',
  workspacePath: '/w',
  model: 'm',
  route: { kind: 'account' },
  seed: [{ role: 'user', content: 'do it' }],
  system: 'sys',
  tools: [{ function: { name: 'read_file' } }],
  clientTools: [],
  askTools: [],
  profile: null,
  accessMode: 'workspace_write',
  plan: [],
  contextWindow: 1000,
  maxOutputTokens: 100,
  braveKey: '',
  promptRowId: null,
  current: () => true,
  ...over,
});

async function attached(
  settings?: Record<string, unknown>,
  over: Partial<StartInput> = {},
  options: Partial<ServerRunsOptions> = {},
) {
  const fake = fakeClient();
  const h = fakeHost(settings);
  const runs = new ServerRuns({ host: h.host, createClient: () => fake.client, ...options });
  h.owner.runs = runs;
  await runs.probe();
  expect(await runs.start(input(over))).toBe('attached');
  return { ...fake, ...h, runs };
}

/** A running run of session "s1" as the daemon lists it. */
const listedRun = (over: Partial<RunRecord>): RunRecord => ({
  runId: 'run-9',
  sessionId: 's1',
  status: 'running',
  sequence: 0,
  startedAt: 1,
  lastActivityAt: 1,
  workspace: '/w',
  model: 'm',
  pendingClientCall: null,
  ...over,
});

describe('server run attachment', () => {
  it('creates the run with the account route, follows it into rows and ends with the answer', async () => {
    const t = await attached();
    const [, request] = t.calls[0] as [string, Record<string, unknown>];
    expect(request).toMatchObject({
      sessionId: 's1',
      workspace: '/w',
      accessMode: 'workspace_write',
      autoApprove: false,
      toolPolicy: { allow: ['read_file'], ask: [] },
    });
    expect(request['provider']).toMatchObject({ kind: 'account', apiKey: 'tok', model: 'm' });
    expect(String((request['provider'] as Record<string, unknown>)['baseUrl'])).toMatch(/\/v1$/);
    expect(readActiveRun()).toEqual({ runId: 'run-1', sessionId: 's1', cursor: 2 });
    expect(t.streams[0]!.after).toBe(2);
    t.emit({ kind: 'token', turn: 1, text: 'Hel' });
    t.emit({ kind: 'token', turn: 1, text: 'lo' });
    expect(t.state.live).toBe('Hello');
    t.emit({ kind: 'tool_call', turn: 1, callId: 'c1', name: 'read_file', args: '{}' });
    t.emit({ kind: 'tool_result', turn: 1, callId: 'c1', name: 'read_file', result: 'text' });
    t.emit({ kind: 'turn_end', turn: 1, text: 'Hello', hasToolCalls: true });
    t.emit({ kind: 'done' });
    const kinds = t.rows().map((r) => [r.kind, r['runRef'] ?? null]);
    expect(kinds).toEqual([
      ['tool_call', 'run-1|call|c1'],
      ['tool_result', 'run-1|result|c1'],
      ['message', null],
    ]);
    expect(t.rows().at(-1)!.content).toBe('Hello');
    expect(t.runs.attached).toBe(false);
    expect(t.state.running).toBeNull();
    expect(readActiveRun()?.ended).toBe(true);
  });

  it("keeps a turn's reasoning in one row, timed by the daemon's stamps, shown ahead of what is stored", async () => {
    const timers = manualTimers();
    const t = await attached(undefined, {}, { setTimer: timers.setTimer, clearTimer: timers.clearTimer });
    const shown: [string, string, number][] = [];
    t.host.setLiveText = (id, text, ms) => void shown.push([id, text, ms]);
    const row = () => t.rows().find((r) => r['runRef'] === 'run-1|reasoning|1');
    t.emit({ kind: 'reasoning', turn: 1, delta: '  ', at: 100 });
    expect(row()).toBeUndefined();
    t.emit({ kind: 'reasoning', turn: 1, delta: 'Думаю', at: 200 });
    expect(row()).toMatchObject({ role: 'reasoning', phase: 'think', content: '  Думаю', reasoningMs: 0 });
    t.emit({ kind: 'reasoning', turn: 1, delta: ' дальше', at: 1700 });
    timers.advance(75);
    expect(shown.at(-1)).toEqual([row()!.id, '  Думаю дальше', 1500]);
    expect(row()).toMatchObject({ content: '  Думаю дальше', reasoningMs: 1500 });
    t.emit({ kind: 'reasoning', turn: 1, delta: ' и ещё', at: 2500 });
    timers.advance(75);
    expect(shown.at(-1)).toEqual([row()!.id, '  Думаю дальше и ещё', 2300]);
    expect(row()).toMatchObject({ content: '  Думаю дальше', reasoningMs: 1500 });
    t.emit({ kind: 'turn_end', turn: 1, text: 'Ответ', reasoning: '  Думаю дальше и ещё', at: 2600 });
    expect(row()).toMatchObject({ content: '  Думаю дальше и ещё', reasoningMs: 2300 });
    expect(t.rows().filter((r) => r.role === 'reasoning')).toHaveLength(1);
  });

  it("empties a retried turn's reasoning row and fills the same row from the retry", async () => {
    const t = await attached();
    const shown: [string, string, number][] = [];
    t.host.setLiveText = (id, text, ms) => void shown.push([id, text, ms]);
    t.emit({ kind: 'reasoning', turn: 1, delta: 'первая попытка', at: 100 });
    const id = t.rows().find((r) => r.role === 'reasoning')!.id;
    t.emit({ kind: 'turn_retry', turn: 1, attempt: 2, at: 300 });
    expect(t.rows().find((r) => r.id === id)!.content).toBe('');
    expect(shown.at(-1)).toEqual([id, '', 0]);
    t.emit({ kind: 'reasoning', turn: 1, delta: 'вторая', at: 400 });
    expect(
      t
        .rows()
        .filter((r) => r.role === 'reasoning')
        .map((r) => [r.id, r.content]),
    ).toEqual([[id, 'вторая']]);
    expect(shown.at(-1)).toEqual([id, 'вторая', 0]);
  });

  it('shows the reconnect row on a drop and removes it after reconnecting; a forgotten run detaches', async () => {
    const t = await attached();
    t.live().handlers.onDrop?.({ attempt: 1, delayMs: 250, error: new Error('x'), fatal: false });
    expect(t.rows().filter((r) => r.content === RECONNECTING_TEXT)).toHaveLength(1);
    t.live().handlers.onDrop?.({ attempt: 2, delayMs: 500, error: new Error('x'), fatal: false });
    expect(t.rows().filter((r) => r.content === RECONNECTING_TEXT)).toHaveLength(1);
    expect(t.runs.daemonReconnecting).toBe(true);
    t.live().handlers.onReconnect?.({ after: 2 });
    expect(t.rows().some((r) => r.content === RECONNECTING_TEXT)).toBe(false);
    t.live().handlers.onDrop?.({
      attempt: 1,
      delayMs: 0,
      error: new ServerRunsError(404, 'NO_SUCH_RUN', 'gone'),
      fatal: true,
    });
    expect(t.rows().at(-1)!.content).toMatch(/^Демон больше не знает этот запуск/);
    expect(t.runs.attached).toBe(false);
    expect(localStorage.getItem(ACTIVE_RUN_KEY)).toBeNull();
    expect(t.runs.mode).toBe('server');
  });

  it('approves in full access without a card, and presents the approval otherwise', async () => {
    const full = await attached({ access_mode: 'full_access' }, { accessMode: 'full_access' });
    full.emit({ kind: 'tool_call', callId: 'c1', name: 'shell', args: '{"command":"ls"}' });
    full.emit({ kind: 'approval_request', callId: 'c1', approvalId: 'a1', command: 'ls' });
    expect(full.calls.find((c) => c[0] === 'approval')).toEqual(['approval', 'run-1', 'c1', 'approve', 'a1']);
    expect(full.desk.pending).toEqual([]);

    const ask = await attached();
    ask.emit({ kind: 'tool_call', callId: 'c2', name: 'shell', args: '{}' });
    ask.emit({ kind: 'approval_request', callId: 'c2', approvalId: 'a2', command: 'rm x' });
    expect(ask.desk.pending.map((p) => p.callId)).toEqual(['c2']);
    ask.desk.decide('c2', 'deny');
    expect(ask.calls.find((c) => c[0] === 'approval')).toEqual(['approval', 'run-1', 'c2', 'deny', 'a2']);

    // Detached while an approval waits: the card goes and the call shows why it got no answer.
    const left = await attached();
    left.emit({ kind: 'tool_call', callId: 'c3', name: 'shell', args: '{}' });
    left.emit({ kind: 'approval_request', callId: 'c3', approvalId: 'a3', command: 'make' });
    left.runs.detach();
    expect(left.desk.pending).toEqual([]);
    const result = left.rows().find((r) => r.kind === 'tool_result');
    expect(result).toMatchObject({ content: DETACHED_DENIAL_TEXT, isError: true, toolName: 'shell' });
    expect(left.rows().find((r) => r.kind === 'tool_call')?.['needsApproval']).toBeUndefined();
  });

  it('lowers the rights of a running run and never raises them', async () => {
    const t = await attached({ access_mode: 'full_access' }, { accessMode: 'full_access' });
    t.runs.lowerPolicy({ accessMode: 'full_access', autoApprove: true });
    t.runs.lowerPolicy({ accessMode: 'workspace_write', autoApprove: false });
    t.runs.lowerPolicy({ accessMode: 'full_access', autoApprove: true });
    expect(t.calls.filter((c) => c[0] === 'policy')).toEqual([
      ['policy', 'run-1', { accessMode: 'workspace_write', autoApprove: false }],
    ]);
  });

  it('replays a re-attached run without adding its rows again', async () => {
    const fake = fakeClient({
      list: async () => [listedRun({ sequence: 5 })],
    });
    const h = fakeHost();
    h.host.addRow({ kind: 'tool_call', toolName: 'read_file', content: '{}', runRef: 'run-9|call|c1' } as never);
    writeActiveRun({ runId: 'run-9', sessionId: 's1', cursor: 3 });
    const runs = new ServerRuns({ host: h.host, createClient: () => fake.client });
    await runs.probe();
    await vi.waitFor(() => expect(runs.attached).toBe(true));
    expect(fake.streams[0]!.after).toBe(0);
    fake.emit({ sequence: 1, kind: 'tool_call', callId: 'c1', name: 'read_file', args: '{}' });
    fake.emit({ sequence: 2, kind: 'tool_result', callId: 'c1', name: 'read_file', result: 'r' });
    fake.emit({ sequence: 4, kind: 'tool_call', callId: 'c2', name: 'grep', args: '{}' });
    expect(h.rows().map((r) => r['runRef'])).toEqual(['run-9|call|c1', 'run-9|result|c1', 'run-9|call|c2']);
  });

  it('a replay that starts inside a turn keeps the longer reasoning stored before the reload', async () => {
    const fake = fakeClient({ list: async () => [listedRun({ sequence: 9 })] });
    const h = fakeHost();
    const longer = 'Сначала план, потом код и тесты';
    h.host.addRow({
      kind: 'message',
      role: 'reasoning',
      content: longer,
      reasoningMs: 4000,
      runRef: 'run-9|reasoning|1',
    } as never);
    writeActiveRun({ runId: 'run-9', sessionId: 's1', cursor: 3 });
    const runs = new ServerRuns({ host: h.host, createClient: () => fake.client });
    await runs.probe();
    await vi.waitFor(() => expect(runs.attached).toBe(true));
    fake.emit({ sequence: 5, kind: 'truncated', earliestAvailable: 5 });
    fake.emit({ sequence: 6, kind: 'reasoning', turn: 1, delta: 'и тесты', at: 100 });
    fake.emit({ sequence: 7, kind: 'reasoning', turn: 1, delta: ' ещё', at: 200 });
    fake.emit({ sequence: 8, kind: 'turn_end', turn: 1, text: '', at: 300 });
    const rows = h.rows().filter((r) => r.role === 'reasoning');
    expect(rows.map((r) => [r.content, r.reasoningMs])).toEqual([[longer, 4000]]);
  });

  it('falls back for a folderless session and ends the attempt on a 404', async () => {
    const fake = fakeClient({ create: async () => Promise.reject(new ServerRunsError(404, 'HTTP_404', 'no')) });
    const h = fakeHost();
    const runs = new ServerRuns({ host: h.host, createClient: () => fake.client });
    await runs.probe();
    expect(await runs.start(input({ workspacePath: null }))).toBe('local');
    expect(await runs.start(input({ workspacePath: null }))).toBe('local');
    expect(h.rows().filter((r) => String(r.content).startsWith('Сессия без папки'))).toHaveLength(1);
    expect(await runs.start(input())).toBe('ended');
    expect(h.state.error).toBe('Фоновый режим недоступен.');
    expect(h.rows().at(-1)!.content).toBe(SERVER_MODE_UNAVAILABLE_NOTICE);
    expect(runs.mode).toBe('local');
  });

  it('follows the next goal round the daemon started, with the prompt built from the goal', async () => {
    const t = await attached();
    const folders: string[] = [];
    t.host.readGoal = async (workspace) => {
      folders.push(workspace);
      return { objective: 'Собрать проект', successCriteria: null };
    };
    t.emit({ kind: 'token', turn: 1, text: 'Раунд 1' });
    t.emit({ kind: 'turn_end', turn: 1, text: 'Раунд 1' });
    t.emit({ kind: 'done', nextRunId: 'run-2', goalRound: { round: 2, maxRounds: 3 } });
    await vi.waitFor(() => expect(t.runs.attachedRunId).toBe('run-2'));
    expect(t.rows().find((r) => r['runRef'] === 'run-2|goal_round')!.content).toBe(
      goalRoundPrompt('Собрать проект', null, 2, 3),
    );
    expect(t.live()).toMatchObject({ runId: 'run-2', after: 0 });
    expect(readActiveRun()).toEqual({ runId: 'run-2', sessionId: 's1', cursor: 0 });
    expect(folders).toEqual(['/w']);
  });

  it('sends steering and stop to the daemon; a stop the daemon cannot take detaches with a notice, a finished run quietly', async () => {
    const t = await attached();
    expect(t.runs.steer('левее')).toBe('delivered');
    expect(t.calls.find((c) => c[0] === 'input')).toEqual(['input', 'run-1', 'левее']);
    await t.runs.stop();
    expect(t.runs.attached).toBe(true);
    t.emit({ kind: 'cancelled' });
    expect(t.rows().at(-1)!.content).toBe('Остановлено: результат может быть неполным — проверьте состояние файлов.');

    for (const [error, noted] of [
      [new ServerRunsError(409, 'RUN_FINISHED', 'done'), false],
      [new ServerRunsError(0, 'TRANSPORT', 'Демон недоступен'), true],
    ] as const) {
      const s = await attached();
      (s.client.cancel as ReturnType<typeof vi.fn>).mockRejectedValueOnce(error);
      await s.runs.stop();
      expect(s.runs.attached).toBe(false);
      expect(s.rows().some((r) => r.content === 'Серверный запуск не удалось остановить: Демон недоступен')).toBe(
        noted,
      );
    }
  });

  it('shows a failed run without a message as the failure text', async () => {
    const t = await attached();
    t.emit({ kind: 'error', fatal: true });
    expect(t.state.error).toBe('Серверный запуск завершился ошибкой');
    expect(t.rows().map((r) => r.content)).toEqual([
      'Серверный запуск завершился без ответа.',
      'Серверный запуск завершился ошибкой',
    ]);
  });

  it('chooses the stored run while something is left to read, else another running top-level run', () => {
    const run = (id: string, status: RunRecord['status'], extra: Partial<RunRecord> = {}) =>
      ({
        runId: id,
        sessionId: 's',
        status,
        sequence: 5,
        startedAt: 0,
        lastActivityAt: 0,
        workspace: '',
        model: '',
        pendingClientCall: null,
        ...extra,
      }) as RunRecord;
    expect(chooseReattach({ runId: 'a', sessionId: 's', cursor: 3 }, [run('a', 'running')], 's')).toMatchObject({
      cursor: 3,
    });
    expect(
      chooseReattach(
        { runId: 'a', sessionId: 's', cursor: 5 },
        [run('a', 'done'), run('w', 'running', { workerId: 'x' }), run('b', 'running')],
        's',
      ),
    ).toMatchObject({ run: { runId: 'b' }, cursor: 0 });
    expect(
      chooseReattach({ runId: 'a', sessionId: 's', cursor: 5, ended: true }, [run('a', 'running')], 's'),
    ).toBeNull();
    expect(chooseReattach(null, [run('c', 'done'), run('d', 'running')], 's')).toMatchObject({ run: { runId: 'd' } });
  });
});

/** Timers the test runs by hand: `advance` fires what is due. */
function manualTimers() {
  let now = 0;
  let timers: { at: number; fn: () => void; handle: object }[] = [];
  return {
    setTimer: (fn: () => void, ms: number) => {
      const handle = {};
      timers.push({ at: now + ms, fn, handle });
      return handle;
    },
    clearTimer: (handle: unknown) => void (timers = timers.filter((t) => t.handle !== handle)),
    advance(ms: number) {
      now += ms;
      const due = timers.filter((t) => t.at <= now);
      timers = timers.filter((t) => t.at > now);
      for (const t of due) t.fn();
    },
  };
}

describe('workers of a server run', () => {
  it('fill their entry from their own stream the way a local worker fills its log', async () => {
    const t = await attached();
    const worker = () => t.state.workers.find((w) => w.id === 'w1')!;
    const row = (key: string) => t.rows().find((r) => r['runRef'] === key);
    t.emit({ kind: 'tool_call', callId: 'd1', name: 'delegate', args: '{"task":"Проверь сборку","agent":"Ревьюер"}' });
    t.emit({ kind: 'worker_started', workerId: 'w1', runId: 'wr-1', task: 'Проверь сборку' });
    expect(worker()).toMatchObject({ agent: 'Ревьюер', status: 'running', log: [] });

    t.emitTo('wr-1', { kind: 'token', turn: 1, text: 'Смотрю файлы' });
    t.emitTo('wr-1', { kind: 'tool_call', turn: 1, callId: 'c1', name: 'read_file', args: '{"path":"src/a.ts"}' });
    expect(worker()).toMatchObject({ result: 'Смотрю файлы', currentTool: 'read_file', currentToolDetail: 'src/a.ts' });
    t.emitTo('wr-1', {
      kind: 'tool_result',
      turn: 1,
      callId: 'c1',
      name: 'read_file',
      result: 'export {}',
      durationMs: 12,
    });
    // While the worker's own stream is live, the main stream's progress changes nothing.
    t.emit({ kind: 'worker_progress', workerId: 'w1', runId: 'wr-1', steps: 0, currentTool: 'grep' });
    expect(worker()).toMatchObject({
      steps: 1,
      currentTool: 'read_file',
      log: [
        {
          id: 'c1',
          name: 'read_file',
          args: '{"path":"src/a.ts"}',
          result: 'export {}',
          isError: false,
          durationMs: 12,
        },
      ],
    });
    expect(row('wr-1|result|c1')).toMatchObject({ parentId: row('wr-1|call|c1')!.id, content: 'export {}' });

    const preview = { path: 'src/b.ts', before: '', after: 'новый' };
    t.emitTo('wr-1', { kind: 'tool_call', turn: 2, callId: 'c2', name: 'write_file', args: '{"path":"src/b.ts"}' });
    t.emitTo('wr-1', { kind: 'approval_request', callId: 'c2', approvalId: 'a2', command: 'write src/b.ts', preview });
    expect(t.desk.pending).toMatchObject([
      { callId: 'c2', origin: 'subagent', subagentTask: 'Проверь сборку', preview: { path: 'src/b.ts' } },
    ]);
    expect(t.state.diffs).toMatchObject([{ id: 'c2', status: 'proposed' }]);
    expect(worker().log[1]).toMatchObject({ id: 'c2', name: 'write_file', awaiting: true, command: 'write src/b.ts' });
    expect(row('wr-1|call|c2')).toMatchObject({ needsApproval: true, parentId: row('wr-1|launch')!.id });

    t.desk.decide('c2', 'approve');
    expect(t.calls.find((c) => c[0] === 'approval')).toEqual(['approval', 'wr-1', 'c2', 'approve', 'a2']);
    t.emitTo('wr-1', { kind: 'approval_resolved', callId: 'c2', approvalId: 'a2', outcome: 'approved' });
    t.emitTo('wr-1', { kind: 'tool_result', callId: 'c2', name: 'write_file', result: 'записано', preview });
    expect(t.state.diffs).toMatchObject([{ id: 'c2', status: 'applied' }]);
    expect(worker().log.map((s) => [s.id, s.awaiting, s.result])).toEqual([
      ['c1', false, 'export {}'],
      ['c2', false, 'записано'],
    ]);
    expect(worker().steps).toBe(2);
    expect(row('wr-1|call|c2')!['needsApproval']).toBeUndefined();
    // The run works in a folder on disk: the daemon wrote the file, the page's virtual files stay untouched.
    expect(t.state.virtualWrites).toEqual([]);
  });

  it('take steps, tool and approval from the main stream while their own stream waits its turn', async () => {
    const timers = manualTimers();
    const t = await attached(undefined, {}, { setTimer: timers.setTimer, clearTimer: timers.clearTimer });
    const worker = () => t.state.workers.find((w) => w.id === 'w2')!;
    t.emit({ kind: 'worker_started', workerId: 'w1', runId: 'wr-1', task: 'Первый' });
    // The run and the first worker hold the two live streams; the second worker's waits.
    t.emit({ kind: 'worker_started', workerId: 'w2', runId: 'wr-2', task: 'Второй' });
    expect(t.streams.some((s) => s.runId === 'wr-2')).toBe(false);
    // Launched without a named agent: the session's agent, as a local worker.
    expect(worker().agent).toBe('Кодер');
    const pending = { callId: 'k1', approvalId: 'ap1', command: 'make', preview: null };
    t.emit({
      kind: 'worker_progress',
      workerId: 'w2',
      runId: 'wr-2',
      steps: 3,
      currentTool: 'shell',
      currentToolDetail: 'make  all',
      pendingApproval: pending,
    });
    expect(worker()).toMatchObject({ steps: 3, currentTool: 'shell', currentToolDetail: 'make all' });
    expect(t.desk.pending).toMatchObject([{ callId: 'k1', origin: 'subagent', subagentTask: 'Второй' }]);
    expect(worker().log).toMatchObject([{ id: 'k1', awaiting: true, command: 'make' }]);
    // The same approval again is one card; a progress without it takes the card away.
    t.emit({ kind: 'worker_progress', workerId: 'w2', runId: 'wr-2', steps: 3, pendingApproval: pending });
    expect(t.desk.pending).toHaveLength(1);
    t.emit({ kind: 'worker_progress', workerId: 'w2', runId: 'wr-2', steps: 4, pendingApproval: null });
    expect(t.desk.pending).toEqual([]);

    t.emit({ kind: 'worker_progress', workerId: 'w2', runId: 'wr-2', pendingApproval: { ...pending, callId: 'k2' } });
    t.desk.decide('k2', 'deny');
    expect(t.calls.find((c) => c[0] === 'approval')).toEqual(['approval', 'wr-2', 'k2', 'deny', 'ap1']);
    t.emit({ kind: 'worker_progress', workerId: 'w2', runId: 'wr-2', pendingApproval: { ...pending, callId: 'k3' } });
    // The owner's stop goes to the daemon, which answers with the worker's end.
    expect(t.runs.stopWorker('w2')).toBe(true);
    expect(t.calls.filter((c) => c[0] === 'cancel')).toEqual([['cancel', 'wr-2']]);
    t.emit({ kind: 'worker_done', workerId: 'w2', runId: 'wr-2', status: 'stopped', answer: '' });
    expect(t.runs.stopWorker('w2')).toBe(false);
    expect(t.desk.pending).toEqual([]);
    expect(worker()).toMatchObject({ status: 'stopped', result: WORKER_STOPPED_TEXT, steps: 4 });
    expect(worker().log.every((s) => !s.awaiting && s.isError === false)).toBe(true);
    expect(worker().log.at(-1)!.result).toMatch(/^Воркер остановлен: результат НЕИЗВЕСТЕН/);
    timers.advance(60_000);
    const done = t.rows().find((r) => r['runRef'] === 'wr-2|done');
    expect(done).toMatchObject({ content: WORKER_STOPPED_TEXT, stopped: true });
    expect(done!['isError']).toBeUndefined();
  });

  it.each([
    ['its stream is live', 'live', [2499, 1]],
    ['its stream waits behind two others', 'waiting', [59_999, 1]],
    ['its stream has already ended', 'ended', [0]],
  ] as const)('add the result row of a worker whose end comes while %s', async (_label, state, waits) => {
    const timers = manualTimers();
    const t = await attached(undefined, {}, { setTimer: timers.setTimer, clearTimer: timers.clearTimer });
    if (state === 'waiting') t.emit({ kind: 'worker_started', workerId: 'w0', runId: 'wr-0', task: 'Другой' });
    t.emit({ kind: 'worker_started', workerId: 'w1', runId: 'wr-1', task: 'Проверь' });
    if (state === 'ended') t.emitTo('wr-1', { kind: 'done' });
    t.emit({ kind: 'worker_done', workerId: 'w1', runId: 'wr-1', status: 'done', answer: 'Сборка чистая' });
    const resultRow = () => t.rows().find((r) => r['runRef'] === 'wr-1|done');
    for (const ms of waits.slice(0, -1)) {
      timers.advance(ms);
      expect(resultRow()).toBeUndefined();
    }
    timers.advance(waits.at(-1)!);
    expect(resultRow()).toMatchObject({ content: 'Сборка чистая', toolName: 'subagent:launch', isError: false });
    expect(t.state.workers.find((w) => w.id === 'w1')).toMatchObject({ status: 'done', result: 'Сборка чистая' });
  });
});

describe('a re-attached run', () => {
  it.each([
    ['/w/a', { kind: 'disk', workspace: '/w/a' }, []],
    ['', { kind: 'virtual', scope: { workspaceId: 'ws-1', sessionId: 's1' } }, [['n.txt', 'новый']]],
  ] as const)('listed with workspace %j works there, whatever the window shows', async (workspace, binding, writes) => {
    const fake = fakeClient({
      list: async () => [listedRun({ sequence: 2, workspace })],
    });
    const h = fakeHost();
    writeActiveRun({ runId: 'run-9', sessionId: 's1', cursor: 2 });
    const runs = new ServerRuns({ host: h.host, createClient: () => fake.client });
    await runs.probe();
    await vi.waitFor(() => expect(runs.attached).toBe(true));
    fake.emit({ sequence: 3, kind: 'client_tool', callId: 'm1', name: 'mcp_list', args: '{}' });
    await vi.waitFor(() => expect(fake.calls.some((c) => c[0] === 'toolResult')).toBe(true));
    expect(h.state.toolBindings).toEqual([binding]);
    fake.emit({ sequence: 4, kind: 'tool_call', callId: 'c1', name: 'write_file', args: '{}' });
    const preview = { path: 'n.txt', before: '', after: 'новый' };
    fake.emit({ sequence: 5, kind: 'tool_result', callId: 'c1', name: 'write_file', result: 'ok', preview });
    expect(h.state.virtualWrites.map(([scope, path, text]) => [path, text, scope])).toEqual(
      writes.map(([path, text]) => [path, text, { workspaceId: 'ws-1', sessionId: 's1' }]),
    );
    expect(h.state.diffs).toMatchObject([{ id: 'c1', status: 'applied', path: 'n.txt' }]);
  });
});
