// The rules of the delegation dialog: the draft the owner fills, what blocks a launch, what the worker will
// get, what happens to the session goal, and the launch itself (goal first, then the background worker).
import type { AgentEntry } from '../agents/agentFile';
import {
  applyAccessCeiling,
  isAccessMode,
  profileSummary,
  type AccessMode,
  type AgentProfile,
} from '../agents/profile';
import type { Goal, GoalClient, GoalFailure } from '../goals/goalClient';
import { goalPhaseLabel } from '../goals/goalRules';
import { toolsAllowedByProfile } from '../tools/catalog';
import type { BriefInput, BriefResult } from './brief';
import { errorText, isNonBlankText, trimmedTextOf } from '../../values';

export interface DelegationDraft {
  agentName: string;
  objective: string;
  templateId: string;
  /** One item per line. */
  constraints: string;
  definitionOfDone: string;
  goalRequested: boolean;
  successCriteria: string;
  maxRounds: string;
}

export const EMPTY_DELEGATION_DRAFT: DelegationDraft = Object.freeze({
  agentName: '',
  objective: '',
  templateId: '',
  constraints: '',
  definitionOfDone: '',
  goalRequested: false,
  successCriteria: '',
  maxRounds: '',
});

export interface DelegationState {
  draft: DelegationDraft;
  compiling: boolean;
  running: boolean;
  brief: BriefResult | null;
  /** The offline brief offered after the compiler failed. */
  fallbackBrief: string | null;
  briefError: string | null;
}

export const INITIAL_DELEGATION_STATE: DelegationState = Object.freeze({
  draft: EMPTY_DELEGATION_DRAFT,
  compiling: false,
  running: false,
  brief: null,
  fallbackBrief: null,
  briefError: null,
});

/** The non-blank lines, trimmed. */
export function parseLines(text: string): string[] {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function briefInputOf(draft: DelegationDraft, profile: AgentProfile | null | undefined): BriefInput {
  const input: BriefInput = { objective: draft.objective };
  const constraints = parseLines(draft.constraints);
  const done = parseLines(draft.definitionOfDone);
  if (constraints.length > 0) input.constraints = constraints;
  if (done.length > 0) input.definitionOfDone = done;
  if (profile) input.profile = profile;
  if (draft.templateId) input.templateId = draft.templateId;
  return input;
}

export const MAX_ROUNDS_INVALID = 'Лимит раундов должен быть целым числом 1 или больше.';

export type MaxRoundsInput = { ok: true; value: number | undefined } | { ok: false; reason: string };

export function parseMaxRoundsInput(text: string): MaxRoundsInput {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return { ok: true, value: undefined };
  const value = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
  return Number.isSafeInteger(value) && value >= 1 ? { ok: true, value } : { ok: false, reason: MAX_ROUNDS_INVALID };
}

export const BLOCK_RUNNING = 'Запуск уже идёт — дождитесь ответа.';
export const BLOCK_NO_OBJECTIVE = 'Заполните «Цель»: без неё брифа не собрать и запускать нечего.';
export const BLOCK_NO_BRIEF = 'Сначала соберите бриф («Собрать бриф»): запускать нечего.';

export function delegationBlockReason(
  state: Pick<DelegationState, 'running' | 'brief' | 'fallbackBrief'> & { draft: Pick<DelegationDraft, 'objective'> },
): string | null {
  if (state.running) return BLOCK_RUNNING;
  if (state.draft.objective.trim() === '') return BLOCK_NO_OBJECTIVE;
  if (!state.brief && !state.fallbackBrief) return BLOCK_NO_BRIEF;
  return null;
}

export function delegationAgentOptionLabel(agent: Pick<AgentEntry, 'name' | 'role' | 'profile'>): string {
  const role = agent.role?.trim() ?? '';
  const model = trimmedTextOf(agent.profile?.model);
  return `${agent.name}${role !== '' && role.toLowerCase() !== agent.name.toLowerCase() ? ` — ${role}` : ''}${model !== '' ? ` (${model})` : ''}`;
}

/** The chosen agent in one line: role, profile summary and where it comes from. */
export function delegationAgentDescription(agent: Pick<AgentEntry, 'role' | 'profile' | 'source' | 'path'>): string {
  const role = agent.role?.trim() ? `${agent.role.trim()} · ` : '';
  const source = agent.source === 'project' && agent.path ? `файл ${agent.path}` : 'сохранённый агент';
  return `${role}${profileSummary(agent.profile)} · источник: ${source}`;
}

/** The settings' mode in the standard work mode; every other work mode runs read-only. */
export function delegationSessionMode(accessMode: unknown, workMode: string): AccessMode {
  return workMode === 'standard' && isAccessMode(accessMode) ? accessMode : 'read_only';
}

export function delegationEffectiveMode(profile: AgentProfile | null | undefined, sessionMode: AccessMode): AccessMode {
  return applyAccessCeiling(sessionMode, profile);
}

/** The tools the worker will be offered: the profile's, at the session mode lowered by its ceiling, as a subagent. */
export function delegationToolNames(profile: AgentProfile | null | undefined, sessionMode: AccessMode): string[] {
  return toolsAllowedByProfile(profile, delegationEffectiveMode(profile, sessionMode), true);
}

/** A new objective from the request that opened the dialog replaces the draft's and drops the old brief. */
export function applyDelegationInitialObjective(
  state: DelegationState,
  objective: string | null | undefined,
): DelegationState {
  if (!isNonBlankText(objective) || objective === state.draft.objective) return state;
  return { ...state, draft: { ...state.draft, objective }, brief: null, fallbackBrief: null, briefError: null };
}

export type GoalView = { kind: 'loading' } | { kind: 'failed'; error: string } | { kind: 'loaded'; goal: Goal | null };

export function goalIntentText(goalRequested: boolean, goal: GoalView): string {
  if (!goalRequested)
    return 'Цель НЕ будет создана или изменена: этот запуск не трогает цель и не вооружает автоматические раунды.';
  if (goal.kind === 'failed')
    return `Состояние цели прочитать не удалось (${goal.error}). При запуске цель будет прочитана заново; если прочитать её не выйдет, воркер НЕ будет запущен.`;
  if (goal.kind === 'loading')
    return 'Состояние цели ещё читается. Перед запуском цель будет прочитана: существующая — обновлена (edit), иначе создана.';
  if (goal.goal)
    return `Цель уже есть: она будет ОБНОВЛЕНА (edit, ревизия ${goal.goal.revision}). Фаза «${goalPhaseLabel(goal.goal.phase)}» сохранится — при паузе или блокировке автоматические раунды не пойдут до «Возобновить» в карточке цели.`;
  return 'Цели нет: она будет СОЗДАНА. Демон создаёт новую цель как активную и вооружённую (armed), поэтому цикл начнёт выполнять раунды.';
}

export const NO_GOAL_SERVICE_TEXT = 'у сессии нет службы целей: проект не привязан к папке.';

export interface DelegationLaunchDeps {
  goalClient: GoalClient | null;
  spawnSubagent(
    task: string,
    background: boolean,
    agent?: string,
  ): Promise<{ id: string; background: boolean; answer?: string; isError?: boolean; duplicate?: boolean }>;
}

export type DelegationLaunch = { ok: true; receipt: string; workerId: string } | { ok: false; error: string };

const failureText = (failure: GoalFailure) => failure.text;

/**
 * "Запустить": the block reason and the round limit first; then, when asked, the goal is read and created or
 * edited, and only after that succeeds the worker starts in the background with the brief as its task.
 */
export async function launchDelegation(state: DelegationState, deps: DelegationLaunchDeps): Promise<DelegationLaunch> {
  const blocked = delegationBlockReason(state);
  if (blocked) return { ok: false, error: blocked };
  const rounds = parseMaxRoundsInput(state.draft.maxRounds);
  if (!rounds.ok) return { ok: false, error: rounds.reason };
  const draft = state.draft;
  const task = state.brief?.brief ?? state.fallbackBrief ?? '';
  try {
    if (draft.goalRequested) {
      const client = deps.goalClient;
      if (!client) return { ok: false, error: `Цель не изменена: ${NO_GOAL_SERVICE_TEXT} Воркер не запущен.` };
      const read = await client.get();
      if (!read.ok) return { ok: false, error: `Цель не изменена: ${failureText(read.failure)} Воркер не запущен.` };
      const objective = draft.objective.trim();
      const criteria = draft.successCriteria.trim();
      if (!read.goal) {
        const created = await client.create(objective, criteria === '' ? undefined : criteria, rounds.value);
        if (!created.ok)
          return { ok: false, error: `Цель не создана: ${failureText(created.failure)} Воркер не запущен.` };
      } else {
        const edit = {
          objective,
          ...(criteria !== '' ? { successCriteria: criteria } : {}),
          ...(rounds.value !== undefined ? { maxRounds: rounds.value } : {}),
        };
        const edited = await client.act('edit', read.goal.revision, edit);
        if (!edited.ok)
          return { ok: false, error: `Цель не обновлена: ${failureText(edited.failure)} Воркер не запущен.` };
      }
    }
    const agent = draft.agentName.trim();
    const spawned = await deps.spawnSubagent(task, true, agent === '' ? undefined : agent);
    // A launch that started nothing (the same task still runs, or the session changed) says so.
    if (spawned.duplicate || spawned.isError || spawned.id === '')
      return { ok: false, error: spawned.answer ?? 'Воркер не запущен.' };
    return {
      ok: true,
      workerId: spawned.id,
      receipt: `Воркер ${spawned.id} запущен (${spawned.background ? 'фон' : 'ожидание'}). Прогресс — в карточке воркера; бриф: ${draft.objective.trim()}.`,
    };
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
}
