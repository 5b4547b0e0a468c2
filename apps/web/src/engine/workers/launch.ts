// The inputs of one worker run: which agent it runs as, its system prompt, model, access mode and tools, and
// the texts its launch answers with. The controller runs the loop; these rules decide what goes into it.
import type { AgentEntry } from '../agents/agentFile';
import { applyAccessCeiling, type AccessMode } from '../agents/profile';
import { capabilityBlock } from '../prompt/capabilityBlock';
import { assembleSystemPrompt, corePrompt } from '../prompt/systemPrompt';
import {
  needsProfileApproval,
  restrictToNames,
  toolName,
  toolsForProfile,
  type ToolDefinition,
} from '../tools/catalog';
import { errorText, isNonBlankText } from '../../values';

/** Worker-management tools a worker never gets; it is told why if it calls one anyway. */
export const MAIN_ONLY_WORKER_TOOLS: readonly string[] = Object.freeze([
  'workers',
  'worker_wait',
  'worker_message',
  'worker_stop',
]);
const NEVER_FOR_WORKERS: readonly string[] = Object.freeze([
  'spawn_subagent',
  'delegate',
  'ask_user_question',
  ...MAIN_ONLY_WORKER_TOOLS,
]);

export const UNTITLED_TASK = 'untitled sub-task';

export function duplicateWorkerText(id: string): string {
  return `Такой субагент уже запущен (id ${id}) — повтор не создан.`;
}

export const OWNER_CHANGED_TEXT = 'Запуск субагента отменён: владелец сессии изменился до разрешения профиля.';

export function agentListUnreadableText(error: unknown): string {
  return `Не удалось прочитать список агентов: ${errorText(error)}. Субагент не запущен.`;
}

export function backgroundLaunchText(id: string, task: string): string {
  return `Субагент ${id} запущен в фоне: ${task}. Прогресс — в карточке воркера.`;
}

export function workerFailureText(message: string): string {
  return `Субагент завершился с ошибкой: ${message}`;
}

/** The agent a named launch runs as; an unknown name throws and nothing is launched. */
export function resolveWorkerAgent(name: string, agents: readonly AgentEntry[]): AgentEntry {
  const wanted = name.trim();
  const agent = agents.find((a) => a.name === wanted);
  if (agent) return agent;
  const names = agents.length === 0 ? '(ни одного агента)' : agents.map((a) => a.name).join(', ');
  throw new Error(`Агент «${wanted}» не найден: доступны ${names}. Субагент не запущен — профиль не подставлен.`);
}

/** A run's invariants: the profile's own, else the agent's (never a stored prompt shown in their place). */
export function agentInvariants(agent: AgentEntry | null | undefined): string {
  const own = agent?.profile?.invariants;
  if (isNonBlankText(own)) return own;
  return agent && !agent.invariantsFromPrompt ? agent.invariants : '';
}

/** Core prompt, the profile's block (for a subagent when `isSubagent`), invariants, and a stored agent's prompt. */
export function agentSystemPrompt(agent: AgentEntry | null | undefined, isSubagent: boolean): string {
  const extra = agent?.source === 'store' ? (agent.extraPrompt ?? '') : '';
  return assembleSystemPrompt(corePrompt, capabilityBlock(agent?.profile, isSubagent), agentInvariants(agent), extra);
}

/** The agent's model, else the active agent's, else the selected model. */
export function workerModel(
  agent: AgentEntry | null | undefined,
  activeAgentModel: string | null | undefined,
  selectedModel: string,
): string {
  for (const candidate of [agent?.profile?.model, activeAgentModel]) {
    if (isNonBlankText(candidate)) return candidate.trim();
  }
  return selectedModel;
}

export interface WorkerTools {
  accessMode: AccessMode;
  tools: ToolDefinition[];
  /** Tool name → the refusal a worker gets when it calls one anyway. */
  refusedTools: Record<string, string>;
}

/** The owner's mode lowered to the profile's ceiling, and the worker's reduced tool set. */
export function workerTools(
  agent: AgentEntry | null | undefined,
  ownerMode: AccessMode,
  mcpTools: readonly ToolDefinition[] = [],
): WorkerTools {
  const accessMode = applyAccessCeiling(ownerMode, agent?.profile);
  const offered = toolsForProfile(agent?.profile, accessMode, true, mcpTools);
  // A project agent file restricts nothing; a stored agent's tool list narrows the set.
  const narrowed = agent?.source === 'store' ? restrictToNames(offered, agent.tools) : offered;
  const tools = narrowed.filter((tool) => !NEVER_FOR_WORKERS.includes(toolName(tool)));
  const refusedTools: Record<string, string> = {};
  for (const name of MAIN_ONLY_WORKER_TOOLS) {
    refusedTools[name] =
      `${name}: управление воркерами доступно только основной сессии. Дочерний прогон не управляет другими агентами: выполните свою задачу и отчитайтесь о ней в ответе.`;
  }
  return { accessMode, tools, refusedTools };
}

/** An agent as a server run's delegation takes it: its prompt, tool policy and mode as a worker of this run gets them. */
export interface DelegableAgent {
  id: string;
  name: string;
  description: string;
  systemPrompt: string;
  toolPolicy: { allow: string[]; ask: string[] };
  accessMode: AccessMode;
  model?: string;
}

/** `model` is the agent's own model when it runs on the run's provider and credential; else the run's is used. */
export function delegableAgent(agent: AgentEntry, ownerMode: AccessMode, model: string | null): DelegableAgent {
  const set = workerTools(agent, ownerMode);
  const allow = set.tools.map(toolName);
  return {
    id: agent.id ?? agent.name,
    name: agent.name,
    description: agent.description,
    systemPrompt: agentSystemPrompt(agent, true),
    toolPolicy: { allow, ask: allow.filter((name) => needsProfileApproval(agent.profile, name)) },
    accessMode: set.accessMode,
    ...(model ? { model } : {}),
  };
}
