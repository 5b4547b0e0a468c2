// The agents section's rules: new names, the save checks, budget input, the list summary, and what a run
// would offer the model for a profile.
import { AGENTS_FOLDER, type AgentEntry } from '../../../engine/agents/agentFile';
import { agentSlug } from '../../../engine/agents/agents';
import { applyAccessCeiling, decisionOf } from '../../../engine/agents/profile';
import { checkInvariants } from '../../../engine/prompt/systemPrompt';
import {
  CAPABILITY_GROUPS,
  needsProfileApproval,
  restrictToNames,
  toolName,
  toolsForProfile,
} from '../../../engine/tools/catalog';
import type { AccessModeSetting, AgentProfileSettings, AgentRecord } from '../../services/settings/types';

export const AGENTS_DIR = AGENTS_FOLDER.replace(/\/$/u, '');
export const MAX_NAME_CODE_POINTS = 64;
export const BUDGET_KEYS = ['maxSteps', 'maxTokens', 'maxSeconds', 'maxChildren'] as const;
export type BudgetKey = (typeof BUDGET_KEYS)[number];

const codePoints = (text: string) => Array.from(text);

/** "agent", else the first free "agent-2" … "agent-999", else "agent-" and the count plus one. */
export function newAgentName(existing: readonly { name: string }[]): string {
  const names = new Set(existing.map((a) => a.name));
  if (!names.has('agent')) return 'agent';
  for (let n = 2; n <= 999; n += 1) if (!names.has(`agent-${n}`)) return `agent-${n}`;
  return `agent-${existing.length + 1}`;
}

/** The length and character rules of a name (an empty name is worded by the caller). */
export function nameRuleProblem(name: string): string | null {
  const trimmed = name.trim();
  const points = codePoints(trimmed);
  if (points.length > MAX_NAME_CODE_POINTS)
    return `имя «${points.slice(0, 24).join('')}…» не подходит: не длиннее ${MAX_NAME_CODE_POINTS} символов`;
  // Line breaks, tabs, other controls and path separators would make a bad file name.
  if (/[\u0000-\u001f/\\]/u.test(trimmed))
    return `имя «${trimmed}» не подходит: без переносов строк, табуляции и символов «/» «\\»`;
  return null;
}

/** The first reason that blocks saving, in the editor's order, or null. */
export function saveProblem(
  draft: Pick<AgentRecord, 'id' | 'name' | 'invariants'>,
  agents: readonly Pick<AgentRecord, 'id' | 'name'>[],
): string | null {
  const name = draft.name.trim();
  if (name === '') return `имя агента пустое: оно задаёт файл «${AGENTS_DIR}/<name>.md» — заполните имя`;
  const rule = nameRuleProblem(name);
  if (rule) return rule;
  const invariants = checkInvariants(draft.invariants ?? '');
  if (!invariants.ok) return invariants.reason;
  if (agents.some((a) => a.id !== draft.id && a.name.trim() === name))
    return `агент с именем «${name}» уже есть в списке — выберите другое имя`;
  return null;
}

export type BudgetInput = { kind: 'clear' } | { kind: 'set'; value: number } | { kind: 'invalid' };

/** Blank clears the limit; only digits that make a safe integer set it (no sign, no exponent). */
export function parseBudget(text: string): BudgetInput {
  const t = text.trim();
  if (t === '') return { kind: 'clear' };
  if (!/^\d+$/u.test(t)) return { kind: 'invalid' };
  const value = Number(t);
  return Number.isSafeInteger(value) ? { kind: 'set', value } : { kind: 'invalid' };
}

export function withBudget(profile: AgentProfileSettings, key: BudgetKey, input: BudgetInput): AgentProfileSettings {
  if (input.kind === 'invalid') return profile;
  const budget = { ...(profile.budget ?? {}) };
  if (input.kind === 'set') budget[key] = input.value;
  else delete budget[key];
  const next = { ...profile };
  if (Object.keys(budget).length > 0) next.budget = budget;
  else delete next.budget;
  return next;
}

/** Sets or clears one group's decision; "allow" is stored by leaving the group out. */
export function withPermission(
  profile: AgentProfileSettings,
  group: string,
  decision: 'allow' | 'ask' | 'deny' | null,
): AgentProfileSettings {
  const permissions = { ...(profile.permissions ?? {}) };
  if (decision === null || decision === 'allow') delete permissions[group];
  else permissions[group] = decision;
  const next = { ...profile };
  if (Object.keys(permissions).length > 0) next.permissions = permissions;
  else delete next.permissions;
  return next;
}

export function capitalised(text: string): string {
  return text === '' ? text : text[0]!.toUpperCase() + text.slice(1);
}

/** The two lines on the right of a profile in the list. */
export function listSummary(profile: AgentProfileSettings | undefined): [string, string] {
  const decisions = CAPABILITY_GROUPS.map((g) => decisionOf(profile, g.id));
  const denied = decisions.filter((d) => d === 'deny').length;
  const asked = decisions.filter((d) => d === 'ask').length;
  const parts = [denied > 0 ? `запрещено ${denied}` : '', asked > 0 ? `с подтверждением ${asked}` : ''].filter(
    (p) => p !== '',
  );
  const first = parts.length === 0 ? 'Все инструменты' : capitalised(parts.join(' · '));
  return [first, profile?.canDelegate === false ? 'без делегирования' : 'может делегировать'];
}

export function agentFilePath(name: string): string {
  return `${AGENTS_DIR}/${name.trim() === '' ? '<name>' : agentSlug(name)}.md`;
}

const DELEGATION_TOOLS = CAPABILITY_GROUPS.find((g) => g.id === 'delegate')!.tools;

export interface ToolPreview {
  effectiveMode: AccessModeSetting;
  offered: string[];
  needApproval: string[];
  deniedByGroup: string[];
  leafRemoved: string[];
  subagentRemoved: string[];
  modeRemoved: string[];
  legacyRemoved: string[];
  mcpDenied: boolean;
}

/** What a run in the given access mode would offer the model for the profile, and what it leaves out and why. */
export function toolPreview(
  profile: AgentProfileSettings,
  mode: AccessModeSetting,
  legacyTools: readonly string[] = [],
): ToolPreview {
  const subagent = profile.mode === 'subagent';
  const effectiveMode = applyAccessCeiling(mode, profile);
  const names = (m: AccessModeSetting) => toolsForProfile(profile, m, subagent).map(toolName);
  const unrestricted = names(effectiveMode);
  const offered = restrictToNames(toolsForProfile(profile, effectiveMode, subagent), legacyTools).map(toolName);
  const leafRemoved = profile.canDelegate === false ? [...DELEGATION_TOOLS] : [];
  const subagentRemoved = subagent ? ['ask_user_question'] : [];
  const deniedByGroup = CAPABILITY_GROUPS.filter((g) => decisionOf(profile, g.id) === 'deny')
    .flatMap((g) => g.tools)
    .filter((t) => !leafRemoved.includes(t) && !subagentRemoved.includes(t));
  const full = effectiveMode === 'full_access' ? [] : names('full_access').filter((t) => !unrestricted.includes(t));
  return {
    effectiveMode,
    offered,
    needApproval: offered.filter((t) => needsProfileApproval(profile, t)),
    deniedByGroup,
    leafRemoved,
    subagentRemoved,
    modeRemoved: full,
    legacyRemoved: unrestricted.filter((t) => !offered.includes(t)),
    mcpDenied: decisionOf(profile, 'mcp') === 'deny',
  };
}

/** The project's own agent files from the merged list. */
export function projectAgentFiles(list: readonly unknown[]): AgentEntry[] {
  return list.filter(
    (e): e is AgentEntry =>
      e !== null &&
      typeof e === 'object' &&
      (e as AgentEntry).source === 'project' &&
      typeof (e as AgentEntry).path === 'string',
  );
}
