import { describe, expect, it } from 'vitest';
import type { Goal, GoalClient, GoalResult } from '../goals/goalClient';
import {
  applyDelegationInitialObjective,
  briefInputOf,
  delegationAgentOptionLabel,
  delegationBlockReason,
  delegationSessionMode,
  delegationToolNames,
  EMPTY_DELEGATION_DRAFT,
  goalIntentText,
  INITIAL_DELEGATION_STATE,
  launchDelegation,
  parseMaxRoundsInput,
  type DelegationState,
} from './dialogRules';

const goal: Goal = {
  goalId: 'g1',
  revision: 4,
  phase: 'paused',
  objective: 'old',
  successCriteria: null,
  roundsUsed: 1,
  maxRounds: 5,
  blockedReason: null,
  armed: false,
};

function goalClient(read: GoalResult, write: GoalResult = { ok: true, goal }) {
  const calls: unknown[][] = [];
  const client: GoalClient = {
    get: async () => (calls.push(['get']), read),
    create: async (...args) => (calls.push(['create', ...args]), write),
    act: async (...args) => (calls.push(['act', ...args]), write),
  };
  return { client, calls };
}

function ready(patch: Partial<DelegationState['draft']> = {}): DelegationState {
  return {
    ...INITIAL_DELEGATION_STATE,
    draft: { ...EMPTY_DELEGATION_DRAFT, objective: ' Починить сборку ', agentName: 'Исследователь', ...patch },
    fallbackBrief: '## Цель\nПочинить сборку',
  };
}

describe('delegation dialog rules', () => {
  it.each([
    ['', { ok: true, value: undefined }],
    [' 12 ', { ok: true, value: 12 }],
    ['0', { ok: false }],
    ['1.5', { ok: false }],
    ['-3', { ok: false }],
    ['1e3', { ok: false }],
    ['99999999999999999999', { ok: false }],
  ])('reads the round limit %j', (text, expected) => {
    const outcome = parseMaxRoundsInput(text);
    expect(outcome).toMatchObject(expected);
    if (!outcome.ok) expect(outcome.reason).toBe('Лимит раундов должен быть целым числом 1 или больше.');
  });

  it('blocks a launch while running, without an objective and without a brief', () => {
    expect(delegationBlockReason({ ...ready(), running: true })).toBe('Запуск уже идёт — дождитесь ответа.');
    expect(delegationBlockReason(ready({ objective: '  ' }))).toBe(
      'Заполните «Цель»: без неё брифа не собрать и запускать нечего.',
    );
    expect(delegationBlockReason({ ...ready(), fallbackBrief: null })).toBe(
      'Сначала соберите бриф («Собрать бриф»): запускать нечего.',
    );
    expect(delegationBlockReason(ready())).toBeNull();
  });

  it('builds the brief input from the non-blank lines only', () => {
    const draft = {
      ...EMPTY_DELEGATION_DRAFT,
      objective: 'x',
      constraints: ' a \n\n b',
      definitionOfDone: ' \n',
      templateId: 'verifier',
    };
    expect(briefInputOf(draft, { canDelegate: false })).toEqual({
      objective: 'x',
      constraints: ['a', 'b'],
      profile: { canDelegate: false },
      templateId: 'verifier',
    });
    expect(briefInputOf(EMPTY_DELEGATION_DRAFT, null)).toEqual({ objective: '' });
  });

  it('labels agents by name, a different role and a named model', () => {
    expect(delegationAgentOptionLabel({ name: 'reviewer', role: 'Reviewer', profile: {} })).toBe('reviewer');
    expect(delegationAgentOptionLabel({ name: 'reviewer', role: 'Ревьюер', profile: { model: 'gpt-x' } })).toBe(
      'reviewer — Ревьюер (gpt-x)',
    );
  });

  it('offers a worker the profile tools at the lowered mode, never the question to the owner', () => {
    const session = delegationSessionMode('full_access', 'plan');
    expect(session).toBe('read_only');
    const tools = delegationToolNames({ accessCeiling: 'full_access' }, session);
    expect(tools).toContain('read_file');
    expect(tools).not.toContain('write_file');
    expect(tools).not.toContain('ask_user_question');
    expect(
      delegationToolNames({ accessCeiling: 'read_only' }, delegationSessionMode('full_access', 'standard')),
    ).not.toContain('shell');
  });

  it('takes an initial objective only when it is new and drops the old brief', () => {
    const state = { ...ready(), briefError: 'x' };
    expect(applyDelegationInitialObjective(state, '  ')).toBe(state);
    expect(applyDelegationInitialObjective(state, state.draft.objective)).toBe(state);
    expect(applyDelegationInitialObjective(state, 'Новая цель')).toMatchObject({
      draft: { objective: 'Новая цель' },
      brief: null,
      fallbackBrief: null,
      briefError: null,
    });
  });

  it('says what happens to the goal', () => {
    expect(goalIntentText(false, { kind: 'loading' })).toMatch(/^Цель НЕ будет создана/);
    expect(goalIntentText(true, { kind: 'failed', error: 'демон молчит' })).toContain('(демон молчит)');
    expect(goalIntentText(true, { kind: 'loaded', goal })).toBe(
      'Цель уже есть: она будет ОБНОВЛЕНА (edit, ревизия 4). Фаза «на паузе» сохранится — при паузе или блокировке автоматические раунды не пойдут до «Возобновить» в карточке цели.',
    );
    expect(goalIntentText(true, { kind: 'loaded', goal: null })).toMatch(/^Цели нет: она будет СОЗДАНА/);
  });
});

describe('delegation launch', () => {
  const spawned: unknown[][] = [];
  const spawn = async (task: string, background: boolean, agent?: string) => (
    spawned.push([task, background, agent]),
    { id: 'sub-1', background: true }
  );

  it('launches in the background with the brief and leaves the goal alone unless asked', async () => {
    spawned.length = 0;
    const g = goalClient({ ok: true, goal: null });
    const outcome = await launchDelegation(ready(), { goalClient: g.client, spawnSubagent: spawn });
    expect(outcome).toEqual({
      ok: true,
      workerId: 'sub-1',
      receipt: 'Воркер sub-1 запущен (фон). Прогресс — в карточке воркера; бриф: Починить сборку.',
    });
    expect(spawned).toEqual([['## Цель\nПочинить сборку', true, 'Исследователь']]);
    expect(g.calls).toEqual([]);
  });

  it('creates a missing goal and edits an existing one with its revision before the launch', async () => {
    const create = goalClient({ ok: true, goal: null });
    await launchDelegation(ready({ goalRequested: true, successCriteria: ' зелёный CI ', maxRounds: '3' }), {
      goalClient: create.client,
      spawnSubagent: spawn,
    });
    expect(create.calls).toEqual([['get'], ['create', 'Починить сборку', 'зелёный CI', 3]]);
    const edit = goalClient({ ok: true, goal });
    await launchDelegation(ready({ goalRequested: true }), { goalClient: edit.client, spawnSubagent: spawn });
    expect(edit.calls).toEqual([['get'], ['act', 'edit', 4, { objective: 'Починить сборку' }]]);
  });

  it.each([
    [
      'read',
      { ok: false, failure: { kind: 'unreachable', text: 'Демон недоступен.' } },
      undefined,
      'Цель не изменена: Демон недоступен. Воркер не запущен.',
    ],
    [
      'create',
      { ok: true, goal: null },
      { ok: false, failure: { kind: 'refused', text: 'Отказано.', code: null, denied: true } },
      'Цель не создана: Отказано. Воркер не запущен.',
    ],
    [
      'edit',
      { ok: true, goal },
      { ok: false, failure: { kind: 'conflict', text: 'Ревизия устарела.', currentRevision: 5 } },
      'Цель не обновлена: Ревизия устарела. Воркер не запущен.',
    ],
  ])('starts no worker when the goal %s fails', async (_step, read, write, error) => {
    spawned.length = 0;
    const g = goalClient(read as GoalResult, write as GoalResult | undefined);
    expect(
      await launchDelegation(ready({ goalRequested: true }), { goalClient: g.client, spawnSubagent: spawn }),
    ).toEqual({ ok: false, error });
    expect(spawned).toEqual([]);
  });

  it('refuses a bad round limit, reports a duplicate and shows a thrown error as it is', async () => {
    expect(await launchDelegation(ready({ maxRounds: '0' }), { goalClient: null, spawnSubagent: spawn })).toEqual({
      ok: false,
      error: 'Лимит раундов должен быть целым числом 1 или больше.',
    });
    const duplicate = async () => ({
      id: 'sub-0',
      background: true,
      answer: 'Такой субагент уже запущен (id sub-0) — повтор не создан.',
      duplicate: true,
    });
    expect(await launchDelegation(ready(), { goalClient: null, spawnSubagent: duplicate })).toEqual({
      ok: false,
      error: 'Такой субагент уже запущен (id sub-0) — повтор не создан.',
    });
    const thrown = async () => {
      throw new Error('Агент «x» не найден');
    };
    expect(await launchDelegation(ready(), { goalClient: null, spawnSubagent: thrown })).toEqual({
      ok: false,
      error: 'Агент «x» не найден',
    });
  });
});
