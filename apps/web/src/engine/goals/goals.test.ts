import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { classifyGoalFailure, createGoalClient, type Goal, type GoalFetch } from './goalClient';
import { decideGoalRound, goalRoundOutcome, goalRoundPrompt, runGoalRound } from './goalRounds';
import { checkGoalAction, checkGoalBlock, currentGoalText, goalActionHint, goalRoundsText } from './goalRules';
import { runGoalTool } from './goalTools';

const GOAL: Goal = {
  goalId: 'g1',
  revision: 3,
  phase: 'active',
  objective: 'Зелёные тесты',
  successCriteria: null,
  roundsUsed: 1,
  maxRounds: 5,
  blockedReason: null,
  armed: true,
};

// A stand-in goal service on loopback: each test queues the replies it wants and reads the requests back.
interface Seen {
  method: string;
  url: string;
  token: string | undefined;
  body: unknown;
}
type Reply = { status: number; body: unknown } | 'hang' | 'reset';
let server: Server;
let base = '';
let replies: Reply[] = [];
let seen: Seen[] = [];

async function readBody(req: IncomingMessage): Promise<unknown> {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text === '' ? undefined : JSON.parse(text);
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const body = await readBody(req);
    const reply = replies.shift() ?? { status: 500, body: 'no reply queued' };
    // Recorded once its reply is taken, so a test that sees its request knows the queue has moved on.
    seen.push({ method: req.method!, url: req.url!, token: req.headers['x-quor-token'] as string | undefined, body });
    if (reply === 'hang') return;
    if (reply === 'reset') return req.socket.destroy();
    res.writeHead(reply.status, { 'content-type': 'application/json' });
    res.end(typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

beforeEach(() => {
  replies = [];
  seen = [];
});

const loopbackFetch: GoalFetch = (path, options) =>
  fetch(base + path, {
    method: options.method,
    body: options.body,
    signal: options.signal,
    headers: { ...options.headers, ...(options.daemonToken ? { 'x-quor-token': 'tok' } : {}) },
  });

const client = createGoalClient('/home/me/proj', { fetch: loopbackFetch });

describe('goal client', () => {
  it('reads the goal of the workspace, defaulting missing members', async () => {
    const { successCriteria: _s, armed: _a, blockedReason: _b, ...bare } = GOAL;
    replies.push({ status: 200, body: { goal: bare } });
    expect(await client.get()).toEqual({ ok: true, goal: { ...GOAL, armed: false } });
    expect(seen[0]).toMatchObject({ method: 'GET', url: '/goals?workspace=%2Fhome%2Fme%2Fproj', token: undefined });
    replies.push({ status: 200, body: { goal: null } });
    await createGoalClient(null, { fetch: loopbackFetch, sessionId: 's 1' }).get();
    expect(seen[1]!.url).toBe('/goals?session_id=s+1');
  });

  it('creates with the token and only the members that carry a value', async () => {
    replies.push({ status: 200, body: { goal: GOAL } }, { status: 200, body: { goal: null } });
    expect(await client.create('Цель', '  ', 2.5)).toMatchObject({ ok: true });
    expect(seen[0]).toMatchObject({ method: 'POST', token: 'tok', body: { objective: 'Цель' } });
    expect(await client.create('Цель', 'всё', 4)).toEqual({
      ok: false,
      failure: expect.objectContaining({ kind: 'malformed' }),
    });
    expect(seen[1]!.body).toEqual({ objective: 'Цель', successCriteria: 'всё', maxRounds: 4 });
  });

  it('sends actions with their members, accepts a null goal only for clear, refuses bad input without a request', async () => {
    replies.push({ status: 200, body: { goal: null } }, { status: 200, body: { goal: null } });
    expect(await client.act('clear', 3)).toEqual({ ok: true, goal: null });
    expect(await client.act('pause', 3)).toMatchObject({ ok: false, failure: { kind: 'malformed' } });
    expect(seen.map((s) => s.url)).toEqual([
      '/goals/clear?workspace=%2Fhome%2Fme%2Fproj',
      '/goals/pause?workspace=%2Fhome%2Fme%2Fproj',
    ]);
    expect(await client.act('explode', 3)).toEqual({
      ok: false,
      failure: { kind: 'malformed', text: 'Действие «explode» не входит в контракт цели: запрос не отправлен.' },
    });
    expect(await client.act('edit', -1)).toMatchObject({
      ok: false,
      failure: { text: 'Некорректная ревизия цели (-1): запрос не отправлен.' },
    });
    replies.push({ status: 200, body: { goal: GOAL } });
    await client.act('block', 3, { reason: 'нет доступа', objective: 'x' });
    expect(seen[2]!.body).toEqual({ revision: 3, reason: 'нет доступа' });
    expect(seen).toHaveLength(3);
  });

  it.each<[string, unknown]>([
    ['maxRounds 0', { goal: { ...GOAL, maxRounds: 0 } }],
    ['unknown phase', { goal: { ...GOAL, phase: 'done' } }],
    ['no goal member', {}],
    ['armed not boolean', { goal: { ...GOAL, armed: 'yes' } }],
    ['HTML', '<html>oops</html>'],
  ])('reads a 200 reply with %s as malformed', async (_case, body) => {
    replies.push({ status: 200, body });
    expect(await client.get()).toMatchObject({ ok: false, failure: { kind: 'malformed' } });
  });

  it('answers a dropped connection as unreachable and re-throws the caller abort', async () => {
    replies.push('reset');
    const down = await client.get();
    expect(down).toMatchObject({ ok: false, failure: { kind: 'unreachable' } });
    if (!down.ok)
      expect(down.failure.text).toMatch(/^Демон целей недоступен: .+ Ответа нет — состояние цели неизвестно/);
    replies.push('hang');
    const abort = new AbortController();
    const pending = client.get(abort.signal);
    // Abort only once the server holds the request: aborted earlier, it could still arrive during a later
    // test and take the reply queued for that one.
    await vi.waitFor(() => expect(seen).toHaveLength(2), { timeout: 10_000 });
    abort.abort();
    await expect(pending).rejects.toThrow();
  });
});

describe('classifyGoalFailure', () => {
  it.each<[number, unknown, Record<string, unknown>]>([
    [
      200,
      { code: 'DAEMON_UNAVAILABLE', error: 'нет' },
      { kind: 'unreachable', text: expect.stringContaining('прислан код DAEMON_UNAVAILABLE (HTTP 200) — «нет»') },
    ],
    [502, null, { kind: 'unreachable', text: expect.stringContaining('HTTP 502 без ответа цели') }],
    [
      404,
      { code: 'GOAL_NOT_FOUND', error: ' ' },
      { kind: 'notFound', text: expect.not.stringContaining('Демон сообщает') },
    ],
    [
      409,
      { code: 'GOAL_REVISION_CONFLICT', error: 'stale revision 2, current revision 7' },
      { kind: 'conflict', currentRevision: 7 },
    ],
    [409, { code: 'GOAL_REVISION_CONFLICT', error: 'expected 2 (actual 9)' }, { kind: 'conflict', currentRevision: 9 }],
    [
      409,
      { code: 'GOAL_REVISION_CONFLICT' },
      { kind: 'conflict', currentRevision: null, text: expect.stringContaining('угадывать её нельзя') },
    ],
    [
      403,
      null,
      {
        kind: 'refused',
        denied: true,
        text: 'Демон отклонил запрос цели (HTTP 403), не прислав ни кода, ни текста ошибки.',
      },
    ],
    [
      400,
      { code: 'GOAL_EXISTS' },
      {
        kind: 'refused',
        denied: false,
        code: 'GOAL_EXISTS',
        text: 'Демон отклонил запрос цели с кодом GOAL_EXISTS, не прислав текст ошибки.',
      },
    ],
    [
      401,
      { code: 'POLICY_DENIED', error: 'токен не задан' },
      { kind: 'refused', denied: true, text: 'токен не задан' },
    ],
  ])('HTTP %i %j', (status, body, expected) => {
    expect(classifyGoalFailure(status, body)).toMatchObject(expected);
  });
});

describe('goal tools', () => {
  it('checks arguments before calling the daemon', async () => {
    expect(await runGoalTool('goal_create', '{', client)).toEqual({
      content: 'goal_create: некорректные JSON-аргументы — вызов не выполнен.',
      isError: true,
    });
    expect((await runGoalTool('goal_create', '{"objective":" "}', client)).content).toMatch(
      /^goal_create: objective должен быть/,
    );
    expect((await runGoalTool('goal_update', '{"revision":1}', client)).content).toMatch(
      /^goal_update: action обязателен/,
    );
    expect((await runGoalTool('goal_update', '{"action":"pause","revision":"3"}', client)).content).toContain(
      '(получено: "3")',
    );
    expect(seen).toHaveLength(0);
  });

  it('reports success and failure as the daemon stated them', async () => {
    replies.push(
      { status: 200, body: { goal: GOAL } },
      { status: 400, body: { code: 'GOAL_EXISTS', error: 'goal exists' } },
      { status: 200, body: { goal: null } },
      { status: 200, body: { goal: null } },
    );
    expect((await runGoalTool('goal_create', '{"objective":"Цель","maxRounds":5}', client)).content).toBe(
      `Цель создана: g1. ${goalRoundsText(GOAL)} Текущая ревизия: 3.`,
    );
    expect(await runGoalTool('goal_create', '{"objective":"Цель"}', client)).toEqual({
      content: 'goal_create: демон отказал — goal exists',
      isError: true,
      code: 'GOAL_EXISTS',
    });
    expect((await runGoalTool('goal_update', '{"action":" clear ","revision":3}', client)).content).toBe(
      'Действие «clear» выполнено: демон подтвердил, что текущей цели больше нет (goal = null).',
    );
    expect((await runGoalTool('goal_get', '', client)).content).toBe(currentGoalText(null));
  });
});

describe('goal texts and rules', () => {
  it('describes the goal for goal_get, including contradictions', () => {
    const text = currentGoalText({
      ...GOAL,
      phase: 'blocked',
      armed: true,
      successCriteria: 'CI',
      blockedReason: 'нет сети',
    });
    expect(text.split('\n')).toEqual([
      'Текущая цель g1: Зелёные тесты',
      'фаза: заблокирована; ревизия: 3',
      'Раундов: 1 из 5. Цель заблокирована: раунды не выполняются и продолжения не будет. Демон одновременно прислал armed = true — это противоречие; блокировка сильнее.',
      'Критерий успеха: CI',
      'Причина блокировки: нет сети',
      'Для действия нужна актуальная ревизия: передайте это число в goal_update.revision.',
    ]);
  });

  it.each<[Partial<Goal> | null, string, string | null]>([
    [null, 'edit', 'Цель не задана: сначала создайте цель.'],
    [{ phase: 'complete' }, 'clear', null],
    [{ phase: 'paused' }, 'pause', 'Цель уже на паузе.'],
    [{ phase: 'blocked' }, 'pause', null],
    [{}, 'resume', 'Цель уже активна и вооружена: возобновлять нечего.'],
    [{ phase: 'paused', roundsUsed: 5 }, 'resume', 'Лимит раундов исчерпан (5 из 5): демон отклонит возобновление.'],
    [
      { phase: 'complete' },
      'disarm',
      'Завершённую цель останавливать нечего: раунды уже не выполняются, а «Стоп» не завершает цель.',
    ],
    [{ armed: false }, 'round', 'Раунд можно записать только для вооружённой цели (armed = false).'],
    [{ phase: 'paused' }, 'round', 'Раунд можно записать только для активной цели: цель на паузе.'],
    [{ roundsUsed: 5 }, 'round', 'Лимит раундов исчерпан (5 из 5): новый раунд демон не примет.'],
    [{}, 'fly', 'Неизвестное действие цели: контракт такого действия не знает.'],
  ])('checkGoalAction(%j, %s)', (patch, action, reason) => {
    const result = checkGoalAction(patch ? { ...GOAL, ...patch } : null, action);
    expect(result).toEqual(reason === null ? { ok: true } : { ok: false, reason });
  });

  it('needs a reason to block, and explains resume and disarm', () => {
    expect(checkGoalBlock(GOAL, '  ')).toEqual({
      ok: false,
      reason: 'Блокировка требует причины: без неё демон не примет запрос.',
    });
    expect(checkGoalBlock(GOAL, ' нет ключа ')).toEqual({ ok: true, revision: 3, reason: 'нет ключа' });
    expect(goalActionHint({ ...GOAL, armed: false }, 'resume')).toMatch(/^Цель активна, но НЕ вооружена/);
    expect(goalActionHint({ ...GOAL, phase: 'paused' }, 'disarm')).toContain('цель остаётся на паузе.');
    expect(goalActionHint(GOAL, 'disarm')).toContain('цель остаётся активной.');
    expect(goalActionHint({ ...GOAL, phase: 'complete' }, 'disarm')).toBeNull();
  });
});

describe('goal rounds', () => {
  it.each<[Parameters<typeof decideGoalRound>, string]>([
    [['active', true, 1, 5, 0, true, true], 'stopped'],
    [[null, false, 0, 0, 0, true, false], 'no-goal'],
    [['paused', true, 1, 5, 0, true, false], 'not-active'],
    [['active', false, 1, 5, 0, true, false], 'not-armed'],
    [['active', true, 5, 5, 0, true, false], 'rounds-exhausted'],
    [['active', true, 1, 0, 0, true, false], 'rounds-exhausted'],
    [['active', true, 1, 5, 3, true, false], 'blocked-too-often'],
    [['active', true, 1.7, 5, 0, true, false], 'armed-and-idle'],
    [['active', true, 1, 5, 0, false, false], 'busy'],
  ])('decideGoalRound(%j) → %s', (args, reason) => {
    const decision = decideGoalRound(...args);
    expect(decision.reason).toBe(reason);
    if (decision.start) expect(decision.roundNumber).toBe(2);
  });

  it('counts rounds that miss the model and resets on one that reaches it', () => {
    let blocks = 0;
    for (const reached of [false, false, true]) blocks = goalRoundOutcome(reached, blocks).consecutiveBlocks;
    expect(blocks).toBe(0);
    expect(goalRoundOutcome(false, 2)).toMatchObject({
      consecutiveBlocks: 3,
      stop: true,
      note: expect.stringContaining('3 раунда подряд'),
    });
  });

  it('quotes objective and criteria as JSON strings in the round prompt', () => {
    const prompt = goalRoundPrompt('Скажи "да"', '', 2, 5).split('\n');
    expect(prompt.slice(0, 4)).toEqual([
      '<goal_round>',
      'Цель (objective): "Скажи \\"да\\""',
      'Критерии успеха (successCriteria): не заданы — не выдумывай их; ориентируйся на цель выше.',
      'Раунд: 2 из 5',
    ]);
  });

  it('sends a round, records it, and re-arms after a goal that was paused', async () => {
    replies.push(
      { status: 200, body: { goal: GOAL } },
      { status: 200, body: { goal: { ...GOAL, roundsUsed: 2, revision: 4 } } },
    );
    const sent: string[] = [];
    const attempt = await runGoalRound({
      client,
      previousGoal: { ...GOAL, phase: 'paused' },
      consecutiveBlocks: 2,
      stopped: true,
      idle: true,
      sendRound: async (prompt) => (sent.push(prompt), true),
    });
    expect(attempt).toMatchObject({
      started: true,
      rearmed: true,
      recorded: true,
      ownerStopped: false,
      consecutiveBlocks: 0,
      note: null,
      roundNumber: 2,
    });
    expect(attempt.latestGoal?.revision).toBe(4);
    expect(sent[0]).toContain('Раунд: 2 из 5');
    expect(seen[1]).toMatchObject({ url: '/goals/round?workspace=%2Fhome%2Fme%2Fproj', body: { revision: 3 } });
  });

  it('blocks the goal after the third round that did not reach the model', async () => {
    replies.push(
      { status: 200, body: { goal: GOAL } },
      { status: 200, body: { goal: { ...GOAL, phase: 'blocked', revision: 4 } } },
    );
    const attempt = await runGoalRound({
      client,
      previousGoal: GOAL,
      consecutiveBlocks: 2,
      stopped: false,
      idle: true,
      sendRound: async () => false,
    });
    expect(attempt).toMatchObject({
      started: true,
      stopped: true,
      blocker: 'blocked',
      consecutiveBlocks: 3,
      recorded: false,
    });
    expect(attempt.note).toBe(goalRoundOutcome(false, 2).note);
    expect(seen[1]).toMatchObject({
      url: expect.stringMatching(/^\/goals\/block/),
      body: { revision: 3, reason: attempt.note },
    });
  });

  it('shows only the exhausted and too-often notes when no round starts, and the read failure text', async () => {
    replies.push(
      { status: 200, body: { goal: { ...GOAL, phase: 'paused' } } },
      { status: 200, body: { goal: { ...GOAL, roundsUsed: 5 } } },
      'reset',
    );
    const input = {
      client,
      previousGoal: undefined,
      consecutiveBlocks: 0,
      stopped: false,
      idle: true,
      sendRound: async () => true,
    };
    expect((await runGoalRound(input)).note).toBeNull();
    expect((await runGoalRound(input)).note).toMatch(/^Лимит раундов исчерпан \(5 из 5\)/);
    expect(await runGoalRound(input)).toMatchObject({
      reason: 'unreadable',
      note: expect.stringMatching(/^Демон целей недоступен/),
    });
  });
});
