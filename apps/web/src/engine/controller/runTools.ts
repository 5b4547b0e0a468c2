// The tools of one main turn beyond the work mode: the connected MCP tools, the agent's profile and tool list,
// and the skills registry, read from the daemon within 20 s so that a silent runtime never holds a run.
import { daemonFetch } from '../../daemon/transport';
import type { AgentEntry } from '../agents/agentFile';
import { applyAccessCeiling, type AccessMode } from '../agents/profile';
import { restrictToNames, toolName, toolsForProfile, type ToolDefinition } from '../tools/catalog';
import { queryString } from '../tools/endpoint';
import { loadMcpTools, MCP_LOAD_TIMEOUT_MS, MCP_LOAD_TIMEOUT_NOTICE } from '../tools/mcp';
import { errorText } from '../../values';

export { MCP_LOAD_TIMEOUT_NOTICE };

export type SkillRegistry = { ok: true; names: string[] } | { ok: false; error: string };

export function skillsUnreadableNote(error: string): string {
  return `Навыки могут быть недоступны: реестр /skills не прочитан (${error}). Инструмент skill оставлен; при необходимости вызовите его и сообщите фактический результат.`;
}

/** GET "/skills": the names of the installed skills, the open project's among them when there is one. */
export async function readSkillRegistry(
  fetch: typeof daemonFetch = daemonFetch,
  signal?: AbortSignal,
  workspace: string | null = null,
): Promise<SkillRegistry> {
  try {
    const path = `/skills${workspace ? queryString({ workspace }) : ''}`;
    const response = await fetch(path, { method: 'GET', signal: signal ?? null });
    if (!response.ok) return { ok: false, error: `skills registry request failed (${response.status})` };
    const body: unknown = await response.json().catch(() => null);
    const skills = (body as { skills?: unknown } | null)?.skills;
    if (!Array.isArray(skills)) return { ok: false, error: 'skills registry returned an invalid response' };
    const names = skills
      .map((s: unknown) =>
        typeof s === 'string'
          ? s
          : typeof (s as { name?: unknown })?.name === 'string'
            ? (s as { name: string }).name
            : '',
      )
      .filter((n) => n !== '');
    return { ok: true, names };
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
}

export interface RunToolSources {
  mcpTools: ToolDefinition[];
  /** The MCP list did not arrive within 20 s. */
  mcpTimedOut: boolean;
  skills: SkillRegistry;
}

/** Both reads at once, each within 20 s; neither ever throws. `workspace` is the open project's folder. */
export async function loadRunToolSources(
  signal: AbortSignal,
  readers: {
    mcp?: (signal: AbortSignal) => Promise<ToolDefinition[]>;
    skills?: (signal: AbortSignal) => Promise<SkillRegistry>;
  } = {},
  timeoutMs = MCP_LOAD_TIMEOUT_MS,
  workspace: string | null = null,
): Promise<RunToolSources> {
  const within = <V>(promise: Promise<V>, fallback: V): Promise<{ value: V; timedOut: boolean }> =>
    new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ value: fallback, timedOut: true }), timeoutMs);
      promise.then(
        (value) => {
          clearTimeout(timer);
          resolve({ value, timedOut: false });
        },
        () => {
          clearTimeout(timer);
          resolve({ value: fallback, timedOut: false });
        },
      );
    });
  const [mcp, skills] = await Promise.all([
    within((readers.mcp ?? loadMcpTools)(signal), [] as ToolDefinition[]),
    within((readers.skills ?? ((s) => readSkillRegistry(daemonFetch, s, workspace)))(signal), {
      ok: false,
      error: 'timeout',
    }),
  ]);
  return { mcpTools: mcp.value, mcpTimedOut: mcp.timedOut, skills: skills.value };
}

/** Steps 2 to 5 of a main turn's tools after the work mode's first list; the note goes after the prompt. */
export function composeMainTools(
  first: readonly ToolDefinition[],
  accessMode: AccessMode,
  agent: AgentEntry | null,
  sources: Pick<RunToolSources, 'mcpTools' | 'skills'>,
): { tools: ToolDefinition[]; promptNote: string | null } {
  const names = new Set(first.map(toolName));
  let tools = [...first, ...sources.mcpTools.filter((t) => !names.has(toolName(t)))];
  if (agent?.profile) {
    const allowed = new Set(
      toolsForProfile(agent.profile, applyAccessCeiling(accessMode, agent.profile), false, sources.mcpTools).map(
        toolName,
      ),
    );
    tools = tools.filter((t) => allowed.has(toolName(t)));
  }
  if (agent?.source === 'store') tools = restrictToNames(tools, agent.tools);
  if (sources.skills.ok && sources.skills.names.length === 0) tools = tools.filter((t) => toolName(t) !== 'skill');
  return { tools, promptNote: sources.skills.ok ? null : skillsUnreadableNote(sources.skills.error) };
}
