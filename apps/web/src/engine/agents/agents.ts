// The agents a run can run as: project agent files first (they shadow stored agents of the same name), then the
// stored agents. Also the slug that turns a display name into a valid agent name.
import type { AgentRecord } from '../../shell/services/settings/types';
import { INVARIANTS_LIMIT } from '../prompt/systemPrompt';
import { codePointLength } from '../run/types';
import {
  AGENTS_FOLDER,
  isValidAgentName,
  MAX_AGENT_FILES,
  parseAgentFiles,
  type AgentEntry,
  type AgentFileInput,
  type ParsedAgentFiles,
} from './agentFile';
import { CAPABILITY_GROUPS } from '../tools/catalog';
import { listWorkspaceFiles, readWorkspaceFileForEditor } from '../tools/editorRead';
import type { AgentProfile, CapabilityGroupRef } from './profile';
import { compareCodeUnits, errorText, isFilledText, textOf } from '../../values';

const PROMPT_CUT_MARKER = '\n\n[обрезано: исходный промпт длиннее 800 символов — перенесите процедуру в навык]';

function normalizedText(value: unknown): string {
  return typeof value === 'string' ? value.replace(/\r\n?/g, '\n').trim() : '';
}

/** A stored prompt used as invariants: at most 800 code points, the cut ones ending with the marker. */
export function invariantsFromPrompt(prompt: string): string {
  if (codePointLength(prompt) <= INVARIANTS_LIMIT) return prompt;
  const keep = INVARIANTS_LIMIT - codePointLength(PROMPT_CUT_MARKER);
  return Array.from(prompt).slice(0, keep).join('') + PROMPT_CUT_MARKER;
}

function byName(a: AgentEntry, b: AgentEntry): number {
  return compareCodeUnits(a.name, b.name);
}

function firstOfEachName<T extends { name: string }>(items: readonly T[]): T[] {
  const seen = new Set<string>();
  return items.filter((item) => {
    if (seen.has(item.name)) return false;
    seen.add(item.name);
    return true;
  });
}

function storedEntry(agent: AgentRecord): AgentEntry {
  const profile: AgentProfile = agent.profile
    ? (JSON.parse(JSON.stringify(agent.profile)) as AgentProfile)
    : { permissions: {}, ...(normalizedText(agent.model) !== '' ? { model: agent.model.trim() } : {}) };
  const own = normalizedText(agent.invariants);
  const entry: AgentEntry = {
    name: agent.name,
    description: agent.description ?? '',
    profile,
    invariants: own !== '' ? own : invariantsFromPrompt(normalizedText(agent.system_prompt)),
    source: 'store',
    id: agent.id,
    extraPrompt: textOf(agent.system_prompt),
  };
  if (own === '' && entry.invariants !== '') entry.invariantsFromPrompt = true;
  if (Array.isArray(agent.tools) && agent.tools.length > 0) entry.tools = [...agent.tools];
  if (isFilledText(agent.role)) entry.role = agent.role;
  return entry;
}

export function mergeAgents(stored: readonly AgentRecord[], project: readonly AgentEntry[]): AgentEntry[] {
  const storedFirst = firstOfEachName(stored);
  const storedNames = new Set(storedFirst.map((a) => a.name));
  const projectFirst = firstOfEachName(project)
    .map((agent) => (storedNames.has(agent.name) ? { ...agent, shadowed: agent.name } : { ...agent }))
    .sort(byName);
  const projectNames = new Set(projectFirst.map((a) => a.name));
  const storedEntries = storedFirst
    .filter((a) => !projectNames.has(a.name))
    .map(storedEntry)
    .sort(byName);
  return [...projectFirst, ...storedEntries];
}

/**
 * The agent a session's main run runs as: the stored agent chosen in the hub (the first when the id is gone),
 * replaced by the project agent file of the same name when there is one.
 */
export function agentForRun(
  merged: readonly AgentEntry[],
  stored: readonly AgentRecord[],
  activeAgentId: string | null | undefined,
): AgentEntry | null {
  const record = stored.find((a) => a.id === activeAgentId) ?? stored[0];
  if (!record) return null;
  return (
    merged.find((a) => a.source === 'project' && a.name === record.name) ??
    merged.find((a) => a.source === 'store' && a.id === record.id) ??
    storedEntry(record)
  );
}

const CYRILLIC: Readonly<Record<string, string>> = {
  а: 'a',
  б: 'b',
  в: 'v',
  г: 'g',
  д: 'd',
  е: 'e',
  ё: 'e',
  ж: 'zh',
  з: 'z',
  и: 'i',
  й: 'y',
  к: 'k',
  л: 'l',
  м: 'm',
  н: 'n',
  о: 'o',
  п: 'p',
  р: 'r',
  с: 's',
  т: 't',
  у: 'u',
  ф: 'f',
  х: 'kh',
  ц: 'ts',
  ч: 'ch',
  ш: 'sh',
  щ: 'shch',
  ъ: '',
  ы: 'y',
  ь: '',
  э: 'e',
  ю: 'yu',
  я: 'ya',
};

/** A valid agent name made from a display name; "agent" when nothing usable is left. */
export function agentSlug(displayName: string): string {
  const name = (displayName ?? '').trim();
  if (isValidAgentName(name)) return name;
  const latin = Array.from(name.toLowerCase(), (ch) => CYRILLIC[ch] ?? ch).join('');
  const slug = latin
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/-{2,}/g, '-')
    .replace(/^[._-]+|[._-]+$/g, '')
    .slice(0, 64)
    .replace(/[._-]+$/, '');
  return isValidAgentName(slug) ? slug : 'agent';
}

export const WORKSPACE_FILE_LIST_TTL_MS = 15000;

async function readWholeFile(workspace: string, path: string): Promise<string> {
  const read = await readWorkspaceFileForEditor(workspace, path);
  if (!read.ok) throw new Error(read.error);
  return read.text;
}

export interface AgentCatalogSources {
  /** The stored agents ("quor.agents"), read at each use. */
  storedAgents(): readonly AgentRecord[];
  /** Every file path of the workspace folder, relative to it; the tool service's listing by default. */
  listWorkspaceFiles?(workspacePath: string): Promise<readonly string[]>;
  /** One workspace file read whole; through the tool service by default. */
  readWorkspaceFile?(workspacePath: string, path: string): Promise<string>;
  groups?: readonly CapabilityGroupRef[];
  now?: () => number;
}

export interface AgentList extends ParsedAgentFiles {
  /** The merged entries: project agents, then stored agents. */
  agents: AgentEntry[];
}

export interface AgentCatalog {
  /** The agents of a run in this workspace (none open: the stored agents alone). Parse errors never stop the list. */
  list(workspacePath: string | null): Promise<AgentList>;
}

/** Agents of a run, cached until the stored agents or the workspace change; the file list lives 15 s. */
export function createAgentCatalog(sources: AgentCatalogSources): AgentCatalog {
  const now = sources.now ?? Date.now;
  const listFiles = sources.listWorkspaceFiles ?? listWorkspaceFiles;
  const readFile = sources.readWorkspaceFile ?? readWholeFile;
  let fileList: { workspace: string; at: number; paths: readonly string[] } | null = null;
  let cached: { key: string; list: AgentList } | null = null;

  async function workspacePaths(workspace: string): Promise<readonly string[]> {
    if (fileList && fileList.workspace === workspace && now() - fileList.at < WORKSPACE_FILE_LIST_TTL_MS)
      return fileList.paths;
    const paths = await listFiles(workspace);
    fileList = { workspace, at: now(), paths };
    return paths;
  }

  return {
    async list(workspacePath) {
      const stored = sources.storedAgents();
      const workspace = workspacePath && workspacePath.trim() !== '' ? workspacePath : null;
      const paths = workspace
        ? (await workspacePaths(workspace)).filter((p) => p.startsWith(AGENTS_FOLDER) && p.endsWith('.md'))
        : [];
      const key = JSON.stringify([stored, workspace, paths]);
      if (cached && cached.key === key) return cached.list;
      const files = await Promise.all(
        paths.map(async (path, index): Promise<AgentFileInput> => {
          // Files past the limit are only reported, never read.
          if (index >= MAX_AGENT_FILES) return { path, text: '' };
          try {
            return { path, text: await readFile(workspace!, path) };
          } catch (error) {
            return { path, error: errorText(error) };
          }
        }),
      );
      const parsed = parseAgentFiles(files, sources.groups ?? CAPABILITY_GROUPS);
      const list: AgentList = { agents: mergeAgents(stored, parsed.agents), errors: parsed.errors };
      cached = { key, list };
      return list;
    },
  };
}
