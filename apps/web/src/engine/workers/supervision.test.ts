import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AgentEntry } from '../agents/agentFile';
import { mergeAgents } from '../agents/agents';
import { builtInAgents } from '../../shell/services/settings/defaults';
import { toolName } from '../tools/catalog';
import { createBackgroundContinuation, createGoalCheck, type BackgroundResult, type RunOwner } from './continuation';
import { agentSystemPrompt, resolveWorkerAgent, workerModel, workerTools } from './launch';
import {
  createWorkerRegistry,
  createWorkerSupervision,
  settleAwaitingSteps,
  workerDeliveryReport,
  workerSnapshot,
  type WorkerEntry,
} from './registry';

afterEach(() => vi.useRealTimers());

function entry(id: string, extra: Partial<WorkerEntry> = {}): WorkerEntry {
  return {
    id,
    task: `задача ${id}`,
    background: false,
    status: 'running',
    result: '',
    log: [],
    sessionId: 's1',
    startedAt: 1000,
    ...extra,
  };
}

describe('worker registry and supervision', () => {
  it('finds a duplicate by task differing only in case and spacing', () => {
    const registry = createWorkerRegistry();
    registry.register({ id: 'sub-1', task: 'Проверь  Тесты ', background: true, ownerSessionId: 's1', startedAt: 0 });
    expect(registry.duplicateOf(' проверь тесты')?.id).toBe('sub-1');
    registry.stop('sub-1');
    expect(registry.duplicateOf('проверь тесты')).toBeUndefined();
  });

  it('queues messages for live workers only and drains them whole', () => {
    const registry = createWorkerRegistry();
    const worker = registry.register({ id: 'a', task: 't', background: false, ownerSessionId: 's1', startedAt: 0 });
    expect(registry.messageWorker('a', ' ')).toBe(false);
    expect(registry.messageWorker('a', 'one')).toBe(true);
    registry.messageWorker('a', 'two');
    expect(worker.inbox.drain()).toEqual(['one', 'two']);
    expect(worker.inbox.drain()).toEqual([]);
    expect(registry.messageWorker('ghost', 'x')).toBe(false);
  });

  it('waits until the worker ends, answers at once for 0 ms, and hides other sessions', async () => {
    vi.useFakeTimers();
    const registry = createWorkerRegistry();
    const entries = [entry('a'), entry('b', { sessionId: 's2' })];
    registry.register({ id: 'a', task: 'задача a', background: false, ownerSessionId: 's1', startedAt: 1000 });
    const stopEntry = vi.fn();
    let now = 2000;
    const supervision = createWorkerSupervision({
      registry,
      entries: () => entries,
      currentSessionId: () => 's1',
      stopEntry,
      now: () => now,
    });
    expect((await supervision.waitForWorker('a', 0)).status).toBe('running');
    const waiting = supervision.waitForWorker('a', 60000);
    now = 7000;
    entries[0] = { ...entries[0]!, status: 'done', finishedAt: 7000, result: 'готово' };
    registry.stop('a');
    expect(await waiting).toMatchObject({ status: 'done', elapsedMs: 6000, resultTail: 'готово' });
    expect(supervision.listWorkers().map((w) => w.id)).toEqual(['a']);
    expect((await supervision.waitForWorker('b', 1000)).status).toBe('unknown');
    expect(supervision.stopWorker('b')).toBe(false);
    expect(stopEntry).not.toHaveBeenCalled();
  });

  it('wakes a waiter after its time when the worker keeps running', async () => {
    vi.useFakeTimers();
    const registry = createWorkerRegistry();
    registry.register({ id: 'a', task: 't', background: false, ownerSessionId: 's1', startedAt: 0 });
    const woke = vi.fn();
    void registry.wait('a', 5000).then(woke);
    await vi.advanceTimersByTimeAsync(4999);
    expect(woke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(woke).toHaveBeenCalledTimes(1);
    registry.stopAll();
    await Promise.resolve();
    expect(woke).toHaveBeenCalledTimes(1);
  });

  it('snapshots the pending decision, the last steps and the tail of the result', () => {
    const log = [
      ...Array.from({ length: 5 }, (_, i) => ({ name: `read_${i}`, result: 'ok' })),
      {
        name: 'write_file',
        awaiting: true,
        result: 'Ожидает подтверждения — решение принимает пользователь.',
        preview: { path: 'a.ts', after: `  ${'x'.repeat(300)}` },
      },
    ];
    const snapshot = workerSnapshot(entry('a', { log, result: 'я'.repeat(700) }), 5000);
    expect(snapshot).toMatchObject({
      stepCount: 6,
      currentTool: 'write_file',
      elapsedMs: 4000,
      pendingDecision: { command: 'write_file' },
    });
    expect(snapshot.pendingDecision!.preview).toBe(`a.ts: ${'x'.repeat(199)}…`);
    expect(snapshot.recentSteps!.map((s) => s.name)).toEqual(['read_1', 'read_2', 'read_3', 'read_4', 'write_file']);
    expect(snapshot.resultTail).toBe(`…${'я'.repeat(600)}`);
    expect(settleAwaitingSteps(log, true)[5]).toMatchObject({
      awaiting: false,
      isError: false,
      result: expect.stringMatching(/^Воркер остановлен: результат НЕИЗВЕСТЕН/),
    });
  });

  it('reports undelivered, repeated and unread instructions', () => {
    expect(workerDeliveryReport('a', {})).toBeNull();
    expect(
      workerDeliveryReport('a', {
        undeliveredInjected: [{ text: 'стоп', turn: 3 }],
        collapsedInjected: [{ text: 'ещё', turn: 2, reason: 'repeat_in_same_turn' }],
        inboxFailures: [{ message: 'сбой', turn: 1 }],
      })!.split('\n'),
    ).toEqual([
      'Отчёт о доставке указаний воркеру a:',
      '- НЕ доставлено (ход 3): «стоп» — у прогона не осталось ходов, модель его не увидела.',
      '- Повтор не отправлен (ход 2): «ещё» — идентичный текст уже ушёл в контекст в этом же ходу.',
      '- Очередь указаний не вычитана (ход 1): сбой — запрос ушёл без указания.',
    ]);
  });
});

describe('worker launch inputs', () => {
  const agents = mergeAgents(builtInAgents(), []);
  const researcher = agents.find((a) => a.name === 'Исследователь')!;

  it('names the agents that exist when the name is unknown', () => {
    expect(() => resolveWorkerAgent('ghost', agents)).toThrow(
      /^Агент «ghost» не найден: доступны Исследователь, Проверяющий, Разработчик, Универсальный\./,
    );
    expect(() => resolveWorkerAgent('x', [])).toThrow('доступны (ни одного агента)');
    expect(resolveWorkerAgent(' Исследователь ', agents)).toBe(researcher);
  });

  it('never offers a worker the worker tools, delegation or the owner question, and refuses the four worker tools', () => {
    const { tools, refusedTools, accessMode } = workerTools(
      agents.find((a) => a.name === 'Универсальный'),
      'full_access',
    );
    const names = tools.map(toolName);
    for (const name of [
      'spawn_subagent',
      'delegate',
      'ask_user_question',
      'workers',
      'worker_wait',
      'worker_message',
      'worker_stop',
      'goal_get',
    ]) {
      expect(names).not.toContain(name);
    }
    expect(names).toContain('write_file');
    expect(accessMode).toBe('full_access');
    expect(Object.keys(refusedTools)).toEqual(['workers', 'worker_wait', 'worker_message', 'worker_stop']);
    expect(refusedTools.worker_stop).toMatch(/^worker_stop: управление воркерами доступно только основной сессии\./);
  });

  it('lowers the mode to the ceiling, narrows to a stored tool list and builds the subagent prompt', () => {
    const narrow: AgentEntry = {
      ...researcher,
      profile: { ...researcher.profile, accessCeiling: 'read_only' },
      tools: ['read_file', 'grep'],
    };
    const result = workerTools(narrow, 'full_access');
    expect(result.accessMode).toBe('read_only');
    expect(result.tools.map(toolName)).toEqual(['read_file', 'grep']);
    const prompt = agentSystemPrompt({ ...researcher, extraPrompt: 'Пиши кратко' }, true);
    expect(prompt).toContain('- запрещено: запись файлов, команды');
    expect(prompt).toContain('- вопрос владельцу недоступен');
    expect(prompt.endsWith(`${researcher.invariants}\n\nПиши кратко`)).toBe(true);
    expect(workerModel(researcher, ' ', 'sel')).toBe('sel');
    expect(workerModel({ ...researcher, profile: { model: 'own' } }, 'active', 'sel')).toBe('own');
  });

  it('does not run a stored prompt twice when it only stands in for missing invariants', () => {
    const [stored] = mergeAgents(
      [{ id: 'x', name: 'x', description: '', system_prompt: 'п'.repeat(900), model: '', tools: [] }],
      [],
    );
    const prompt = agentSystemPrompt(stored, false);
    expect(prompt.match(/п{900}/g)).toHaveLength(1);
    expect(prompt).not.toContain('[обрезано');
  });
});

describe('background continuation', () => {
  function setup(extra: { enabled?: boolean } = {}) {
    const owner: RunOwner = { sessionId: 's1', workspaceId: 'w1' };
    const state = { owner, active: false, started: true };
    const sent: string[] = [];
    const notices: string[] = [];
    const deferred: (() => void)[] = [];
    const continuation = createBackgroundContinuation({
      currentOwner: () => state.owner,
      mainRunActive: () => state.active,
      autoContinueEnabled: () => extra.enabled ?? true,
      send: async (prompt) => (sent.push(prompt), state.started),
      addNotice: (text) => notices.push(text),
      defer: (fn) => deferred.push(fn),
    });
    const flush = async () => {
      while (deferred.length > 0) {
        deferred.shift()!();
        await Promise.resolve();
      }
    };
    return { continuation, state, sent, notices, flush, owner };
  }
  const result = (id: string, extra: Partial<BackgroundResult> = {}): BackgroundResult => ({
    id,
    task: 't',
    answer: 'ответ',
    isError: false,
    stopped: false,
    ...extra,
  });

  it('waits for the streaming main run, then sends one prompt listing the result', async () => {
    const { continuation, state, sent, flush, owner } = setup();
    const gen = continuation.newPrompt();
    state.active = true;
    continuation.workerStarted('sub-1', gen);
    continuation.workerFinished(result('sub-1'), gen, owner);
    await flush();
    expect(sent).toEqual([]);
    state.active = false;
    expect(continuation.check()).toBe('continue');
    await flush();
    expect(sent).toEqual([
      'Фоновые агенты завершили работу (1) — продолжаю.\n\nРезультаты фоновых агентов:\n\nСубагент sub-1 (t) — готово:\nответ',
    ]);
  });

  it('gives the fourth batch of one prompt the limit notice', async () => {
    const { continuation, sent, notices, flush, owner } = setup();
    const gen = continuation.newPrompt();
    for (let round = 1; round <= 4; round += 1) {
      continuation.workerFinished(result(`sub-${round}`, { stopped: round === 2 }), gen, owner);
      await flush();
    }
    expect(sent).toHaveLength(3);
    expect(sent[1]).toContain('Субагент sub-2 (t) — остановлен (результат может быть неполным):');
    expect(notices).toEqual([
      'Фоновые агенты завершили работу (1). Результаты готовы, но продолжение не запускается автоматически: лимит автопродолжений для этого хода исчерпан (3). Напишите сообщение, чтобы продолжить.',
    ]);
    continuation.newPrompt();
    expect(continuation.used()).toBe(0);
  });

  it('ignores results after a stop, of an older prompt, or of another session', async () => {
    const { continuation, state, sent, notices, flush, owner } = setup();
    const old = continuation.newPrompt();
    const gen = continuation.newPrompt();
    continuation.workerFinished(result('a'), old, owner);
    continuation.workerFinished(result('b'), gen, { sessionId: 's2', workspaceId: 'w1' });
    continuation.suppress();
    continuation.workerFinished(result('c'), gen, owner);
    await flush();
    expect(sent).toEqual([]);
    const next = continuation.newPrompt();
    state.active = true;
    continuation.workerFinished(result('d'), next, owner);
    state.owner = { sessionId: 's3', workspaceId: 'w1' };
    state.active = false;
    expect(continuation.check()).toBe('drop');
    expect(notices[0]).toMatch(/^Фоновые агенты завершили работу \(1\), но автопродолжение не запускалось/);
  });

  it('requeues results when the send finds the session busy, and reports settings that forbid it', async () => {
    const { continuation, state, sent, flush, owner } = setup();
    const gen = continuation.newPrompt();
    state.started = false;
    state.active = true;
    continuation.workerFinished(result('a'), gen, owner);
    state.active = false;
    continuation.check();
    const send = flush();
    state.active = true;
    await send;
    expect(sent).toHaveLength(1);
    expect(continuation.pending()).toBe(true);
    expect(continuation.used()).toBe(0);

    const off = setup({ enabled: false });
    off.continuation.workerFinished(result('a'), off.continuation.newPrompt(), off.owner);
    expect(off.notices[0]).toContain('автопродолжение выключено в настройках');
  });
});

describe('goal check', () => {
  const liveGoal = {
    goalId: 'g',
    revision: 1,
    phase: 'active' as const,
    objective: 'o',
    successCriteria: null,
    roundsUsed: 0,
    maxRounds: 5,
    blockedReason: null,
    armed: true,
  };

  it("keeps the owner's stop made while a round is in flight, and a session switch drops the round's outcome", async () => {
    const client = {
      get: vi.fn(async () => ({ ok: true as const, goal: liveGoal })),
      create: vi.fn(),
      act: vi.fn(async () => ({ ok: true as const, goal: liveGoal })),
    };
    let during: () => void = () => {};
    const notices: string[] = [];
    const recheck = vi.fn();
    const check = createGoalCheck({
      client: () => client,
      idle: () => true,
      busy: () => false,
      sendRound: async () => {
        during();
        // The round's own run end asks for a check while this one is still in flight.
        expect(await check.check()).toBeNull();
        return false;
      },
      addNotice: (t) => notices.push(t),
      recheck,
    });
    during = () => check.ownerStopped();
    expect(await check.check()).toMatchObject({ started: true, consecutiveBlocks: 1 });
    expect(recheck).toHaveBeenCalledTimes(1);
    expect(await check.check()).toMatchObject({ started: false, reason: 'stopped' });

    check.newPrompt();
    during = () => check.reset();
    expect(await check.check()).toBeNull();
    expect(recheck).toHaveBeenCalledTimes(1);
    during = () => {};
    // The count starts afresh in the new session: two more failed rounds do not reach the limit of three.
    await check.check();
    expect(await check.check()).toMatchObject({ consecutiveBlocks: 2, stopped: false });
    expect(notices.some((n) => n.startsWith('Автоматическое продолжение остановлено'))).toBe(false);
  });

  it('adds a note once, not again while it repeats', async () => {
    const goal = {
      goalId: 'g',
      revision: 1,
      phase: 'active' as const,
      objective: 'o',
      successCriteria: null,
      roundsUsed: 3,
      maxRounds: 3,
      blockedReason: null,
      armed: true,
    };
    const client = { get: vi.fn(async () => ({ ok: true as const, goal })), create: vi.fn(), act: vi.fn() };
    const notices: string[] = [];
    const check = createGoalCheck({
      client: () => client,
      idle: () => true,
      busy: () => false,
      sendRound: async () => true,
      addNotice: (t) => notices.push(t),
    });
    await check.check();
    await check.check();
    expect(notices).toEqual([
      'Лимит раундов исчерпан (3 из 3): новый раунд демон не примет. Нужно, чтобы человек поднял лимит (edit с новым maxRounds) или завершил цель (complete) — цикл сам этого не сделает.',
    ]);
    expect(
      await createGoalCheck({
        client: () => client,
        idle: () => true,
        busy: () => true,
        sendRound: async () => true,
        addNotice: () => {},
      }).check(),
    ).toBeNull();
  });
});
