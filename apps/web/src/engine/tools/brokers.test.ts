import { ApprovalBroker, QuestionBroker } from './brokers';
import { APPROVAL_EXPIRED_NOTICE, ApprovalDesk } from './approvalDesk';
import { PROJECT_APPROVALS_KEY } from './policy';

afterEach(() => localStorage.clear());

describe('ApprovalBroker', () => {
  it('shares one promise per call and command and answers a settled call at once', async () => {
    const broker = new ApprovalBroker();
    const first = broker.request('c1', 'make');
    expect(broker.request('c1', 'make')).toBe(first);
    expect(broker.resolve('c1', 'approve')).toBe(true);
    await expect(first).resolves.toBe('approve');
    await expect(broker.request('c1', 'make')).resolves.toBe('approve');
    expect(broker.resolve('nope', 'deny')).toBe(false);
  });

  it('a replaced request is denied instead of hanging', async () => {
    const broker = new ApprovalBroker();
    const old = broker.request('c1', 'rm a');
    const fresh = broker.request('c1', 'rm b');
    await expect(old).resolves.toBe('deny');
    broker.resolve('c1', 'approve');
    await expect(fresh).resolves.toBe('approve');
  });

  it('close denies everything pending and later requests', async () => {
    const broker = new ApprovalBroker();
    const a = broker.request('a', 'x');
    const b = broker.request('b', 'y');
    broker.close();
    await expect(Promise.all([a, b])).resolves.toEqual(['deny', 'deny']);
    await expect(broker.request('c', 'z')).resolves.toBe('deny');
  });

  it('rejects with an AbortError on stop, before or while waiting', async () => {
    const broker = new ApprovalBroker();
    const stop = new AbortController();
    const waiting = broker.request('c1', 'make', stop.signal);
    stop.abort();
    await expect(waiting).rejects.toMatchObject({ name: 'AbortError', message: 'Approval wait was aborted' });
    expect(broker.pending.size).toBe(0);
    await expect(broker.request('c2', 'make', stop.signal)).rejects.toMatchObject({ name: 'AbortError' });
  });
});

describe('QuestionBroker', () => {
  function broker(clock: { now: number }) {
    const timers: (() => void)[] = [];
    const published: number[] = [];
    const qb = new QuestionBroker({
      now: () => clock.now,
      setTimer: (cb) => timers.push(cb),
      clearTimer: () => undefined,
      onPendingChange: (list) => published.push(list.length),
    });
    return { qb, timers, published };
  }
  const options = [
    { id: 'a', label: 'Вариант A' },
    { id: 'b', label: 'Вариант B' },
  ];

  it('matches option ids and texts by the question rules', async () => {
    const { qb, published } = broker({ now: 1000 });
    const first = qb.ask({ question: 'Какой?', options, allowText: false });
    const [entry] = qb.pending;
    expect(entry).toMatchObject({ askedAt: 1000, expiresAt: 601_000, origin: 'main' });
    expect(qb.answer(entry!.id, 'c')).toBe('rejected');
    expect(qb.answer(entry!.id, { text: 'свой' })).toBe('rejected');
    expect(qb.answer(entry!.id, 'a')).toBe('answered');
    await expect(first).resolves.toEqual({ kind: 'answered', option: options[0] });
    expect(qb.answer(entry!.id, 'a')).toBe('stale');

    const second = qb.ask({ question: 'Какой?', options, allowText: true });
    const id = qb.pending[0]!.id;
    expect(qb.answer(id, { optionId: 'b' })).toBe('answered');
    await expect(second).resolves.toEqual({ kind: 'answered', option: options[1] });
    const third = qb.ask({ question: 'Какой?', options, allowText: true });
    expect(qb.answer(qb.pending[0]!.id, '  свой  ')).toBe('answered');
    await expect(third).resolves.toEqual({ kind: 'answered', text: 'свой' });
    expect(published).toEqual([1, 0, 1, 0, 1, 0]);
  });

  it('an answer after ten minutes is expired and the asker gets the timeout; denyAll settles the rest', async () => {
    const clock = { now: 0 };
    const { qb, timers } = broker(clock);
    const late = qb.ask({ question: 'q', options });
    clock.now = 600_000;
    expect(qb.answer(qb.pending[0]!.id, 'a')).toBe('expired');
    await expect(late).resolves.toEqual({ kind: 'timeout' });
    const timed = qb.ask({ question: 'q', options });
    timers[1]!();
    await expect(timed).resolves.toEqual({ kind: 'timeout' });
    const stopped = qb.ask({ question: 'q', options });
    qb.denyAll('запуск остановлен до ответа');
    await expect(stopped).resolves.toEqual({ kind: 'denied', reason: 'запуск остановлен до ответа' });
  });
});

describe('ApprovalDesk', () => {
  const context = { accessMode: 'workspace_write', confirmEvenInFullAccess: false, workspaceId: 'p1' } as const;

  it('auto-approves in full access, but a profile ask still shows a card', async () => {
    const main = new ApprovalBroker();
    const desk = new ApprovalDesk({ mainBroker: main });
    const shell = main.request('c1', 'make');
    expect(
      desk.request({ callId: 'c1', command: 'make', toolName: 'shell' }, { ...context, accessMode: 'full_access' }),
    ).toBe('auto_approved');
    await expect(shell).resolves.toBe('approve');
    void main.request('c2', 'web_fetch: подтверждение профиля агента');
    const asked = {
      ...context,
      accessMode: 'full_access' as const,
      profile: { permissions: { network: 'ask' as const } },
    };
    expect(desk.request({ callId: 'c2', approvalId: 'profile:c2', command: 'x', toolName: 'web_fetch' }, asked)).toBe(
      'pending',
    );
    expect(desk.pending.map((e) => e.approvalKind)).toEqual(['profile']);
  });

  it('"always" remembers a shell command for the project only, never a write', async () => {
    const main = new ApprovalBroker();
    const desk = new ApprovalDesk({ mainBroker: main });
    const first = main.request('c1', 'npm test');
    desk.request({ callId: 'c1', command: 'npm test', toolName: 'shell' }, context);
    void main.request('w1', 'write a');
    desk.request(
      { callId: 'w1', command: 'write a', toolName: 'write_file', preview: { path: 'a', before: '', after: 'b' } },
      context,
    );
    expect(desk.allowAlwaysInProject({ callId: 'w1' }, 'p1')).toBe(false);
    expect(desk.allowAlwaysInProject({ callId: 'c1' }, null)).toBe(false);
    expect(desk.allowAlwaysInProject({ callId: 'c1' }, 'p1')).toBe(true);
    await expect(first).resolves.toBe('approve');
    expect(JSON.parse(localStorage.getItem(PROJECT_APPROVALS_KEY)!)).toEqual({ p1: ['npm test'] });

    const again = main.request('c3', 'npm test');
    expect(desk.request({ callId: 'c3', command: ' npm test', toolName: 'shell' }, context)).toBe('remembered');
    await expect(again).resolves.toBe('approve');
    void main.request('c4', 'npm test');
    expect(
      desk.request({ callId: 'c4', command: 'npm test', toolName: 'shell' }, { ...context, workspaceId: 'p2' }),
    ).toBe('pending');
    desk.revokeProjectCommand('npm test', 'p1');
    expect(desk.projectAllowedCommands('p1')).toEqual([]);
  });

  it('expires after five minutes with the notice; the companion gets "expired" and "stale"', async () => {
    const clock = { now: 0 };
    const notices: string[] = [];
    const main = new ApprovalBroker();
    const desk = new ApprovalDesk({ mainBroker: main, now: () => clock.now, onNotice: (t) => notices.push(t) });
    const a = main.request('a', 'x');
    void main.request('b', 'y');
    desk.present({ callId: 'a', command: 'x' });
    desk.present({ callId: 'b', command: 'y' });
    expect(desk.expire('a')).toBe(false);
    clock.now = 300_000;
    expect(desk.expire('a')).toBe(true);
    await expect(a).resolves.toBe('deny');
    expect(notices).toEqual([APPROVAL_EXPIRED_NOTICE]);
    expect(desk.companionDecide('b', true)).toBe('expired');
    expect(desk.companionDecide('b', true)).toBe('stale');
  });

  it("routes a decision to the broker that asked; a run's end denies only that run's approvals", async () => {
    const main = new ApprovalBroker();
    const worker = new ApprovalBroker();
    const desk = new ApprovalDesk({ mainBroker: main });
    const fromWorker = worker.request('w', 'make');
    const fromMain = main.request('m', 'ls');
    desk.present({ callId: 'w', command: 'make', origin: 'subagent' }, worker);
    desk.present({ callId: 'm', command: 'ls' });
    desk.present({ callId: 'w2', command: 'make test', origin: 'subagent' }, worker);
    expect(desk.decide('w', 'approve')).toBe(true);
    await expect(fromWorker).resolves.toBe('approve');
    desk.endRun(main);
    await expect(fromMain).resolves.toBe('deny');
    expect(desk.pending.map((e) => e.callId)).toEqual(['w2']);
    expect(main.closed).toBe(true);
    expect(worker.closed).toBe(false);
  });
});
