// The tools the agent may be offered: the built-in catalogue with the texts the model reads, the capability
// groups that agent profiles grant or deny, the access and work modes, and the filters that pick one run's tools.

import {
  ACCESS_MODES,
  decisionOf as profileDecision,
  isAccessMode,
  type AccessMode,
  type AgentProfile,
  type PermissionDecision,
} from '../agents/profile';
import { workModeSentence, type WorkMode } from '../prompt/systemPrompt';
import { trimmedTextOf } from '../../values';

export { ACCESS_MODES, isAccessMode };
export type { AccessMode, PermissionDecision, WorkMode };

export const ACCESS_MODE_LABELS: Readonly<Record<AccessMode, string>> = Object.freeze({
  read_only: 'Read-Only',
  workspace_write: 'Workspace Work',
  full_access: 'Full Access',
});

export function accessModeRank(mode: AccessMode): number {
  return ACCESS_MODES.indexOf(mode);
}

export interface JsonSchema {
  type: string;
  description?: string;
  [keyword: string]: unknown;
}

export interface ToolDefinition {
  type: 'function';
  function: {
    name: string;
    description: string;
    parameters: {
      type: 'object';
      properties: Record<string, JsonSchema>;
      required: string[];
      [keyword: string]: unknown;
    };
  };
}

/** `required` lists every property, in order, except the optional ones. */
export function defineTool(
  name: string,
  description: string,
  properties: Record<string, JsonSchema> = {},
  optional: readonly string[] = [],
): ToolDefinition {
  const required = Object.keys(properties).filter((key) => !optional.includes(key));
  return { type: 'function', function: { name, description, parameters: { type: 'object', properties, required } } };
}

/** The agent profile as the tool filters read it (its permissions, `canDelegate`, `accessCeiling`). */
export type ToolProfile = AgentProfile;

export interface CapabilityGroup {
  id: string;
  label: string;
  description: string;
  tools: readonly string[];
}

export const CAPABILITY_GROUPS: readonly CapabilityGroup[] = Object.freeze([
  {
    id: 'files:read',
    label: 'чтение файлов',
    description: 'Читает файлы рабочей папки и ищет по именам и содержимому.',
    tools: ['read_file', 'glob', 'grep', 'list_dir', 'present'],
  },
  {
    id: 'files:write',
    label: 'запись файлов',
    description: 'Создаёт и изменяет файлы рабочей папки.',
    tools: ['write_file', 'edit_file'],
  },
  {
    id: 'shell',
    label: 'команды',
    description: 'Запускает команды в рабочей папке и следит за фоновыми заданиями.',
    tools: ['shell', 'job_list', 'job_output', 'job_kill'],
  },
  {
    id: 'network',
    label: 'сеть',
    description:
      'Загружает страницы по HTTP(S) через web_fetch, ищет в сети через web_search и по документации через docs_search.',
    tools: ['web_fetch', 'web_search', 'docs_search'],
  },
  {
    id: 'mcp',
    label: 'MCP',
    description: 'Вызывает инструменты подключённых MCP-серверов (их имена появляются во время работы).',
    tools: [],
  },
  {
    id: 'delegate',
    label: 'агенты',
    description: 'Запускает рабочих субагентов и управляет ими.',
    tools: ['spawn_subagent', 'delegate', 'workers', 'worker_wait', 'worker_message', 'worker_stop'],
  },
  { id: 'plan', label: 'план', description: 'Ведёт план работы и список задач.', tools: ['plan', 'todo'] },
  {
    id: 'skills',
    label: 'навыки',
    description: 'Загружает установленные навыки с длинными процедурами.',
    tools: ['skill'],
  },
  {
    id: 'ask_user',
    label: 'вопрос владельцу',
    description: 'Задаёт владельцу вопрос, когда решение нельзя вывести из рабочей папки.',
    tools: ['ask_user_question'],
  },
]);

export const profileGovernedTools: readonly string[] = Object.freeze([
  'read_file',
  'write_file',
  'edit_file',
  'glob',
  'grep',
  'list_dir',
  'present',
  'shell',
  'job_list',
  'job_output',
  'job_kill',
  'web_fetch',
  'web_search',
  'docs_search',
  'skill',
  'plan',
  'todo',
  'spawn_subagent',
  'delegate',
  'workers',
  'worker_wait',
  'worker_message',
  'worker_stop',
  'ask_user_question',
]);

export const WRITE_TOOLS: readonly string[] = Object.freeze(['write_file', 'edit_file', 'shell']);
export const NETWORK_TOOLS: readonly string[] = Object.freeze(['web_fetch', 'web_search', 'docs_search']);
export const WORKSPACE_TOOLS: readonly string[] = Object.freeze([
  'read_file',
  'write_file',
  'edit_file',
  'glob',
  'grep',
  'list_dir',
  'shell',
  'present',
  'skill',
]);
export const GOAL_TOOLS: readonly string[] = Object.freeze(['goal_get', 'goal_create', 'goal_update']);
const DELEGATE_TOOLS = CAPABILITY_GROUPS.find((g) => g.id === 'delegate')!.tools;

export function isWriteTool(name: string): boolean {
  return WRITE_TOOLS.includes(name);
}

export function isNetworkTool(name: string): boolean {
  return NETWORK_TOOLS.includes(name);
}

export function isWorkspaceTool(name: string): boolean {
  return WORKSPACE_TOOLS.includes(name);
}

const MCP_PREFIX = 'mcp__';

/** "mcp__{server}__{tool}": the server ends at the first "__" after the prefix; both parts non-empty. */
export function parseMcpToolName(name: string): { server: string; tool: string } | null {
  if (!name.startsWith(MCP_PREFIX)) return null;
  const rest = name.slice(MCP_PREFIX.length);
  const cut = rest.indexOf('__');
  if (cut <= 0) return null;
  const tool = rest.slice(cut + 2);
  return tool === '' ? null : { server: rest.slice(0, cut), tool };
}

export function isMcpToolName(name: string): boolean {
  return parseMcpToolName(name) !== null;
}

function countsAsMcp(name: string): boolean {
  return isMcpToolName(name) || name.startsWith('mcp:');
}

export function capabilityGroupOf(name: string): string | null {
  if (countsAsMcp(name)) return 'mcp';
  return CAPABILITY_GROUPS.find((group) => group.tools.includes(name))?.id ?? null;
}

// Without a profile there is no decision at all: read-only runs then get no network tools.
function decisionOf(profile: ToolProfile | null | undefined, group: string | null): PermissionDecision | undefined {
  if (!profile) return undefined;
  return group === null ? 'allow' : profileDecision(profile, group);
}

function groupDecision(profile: ToolProfile | null | undefined, name: string): PermissionDecision | undefined {
  return decisionOf(profile, capabilityGroupOf(name));
}

export function isDeniedByProfile(profile: ToolProfile | null | undefined, name: string, isSubagent = false): boolean {
  if (name === 'ask_user_question' && isSubagent) return true;
  if (profile?.canDelegate === false && DELEGATE_TOOLS.includes(name)) return true;
  return groupDecision(profile, name) === 'deny';
}

export function needsProfileApproval(profile: ToolProfile | null | undefined, name: string): boolean {
  return groupDecision(profile, name) === 'ask';
}

function networkGranted(profile: ToolProfile | null | undefined): boolean {
  const decision = decisionOf(profile, 'network');
  return decision === 'allow' || decision === 'ask';
}

export function networkAllowed(mode: AccessMode, profile?: ToolProfile | null, allowNetwork?: boolean): boolean {
  if (decisionOf(profile, 'network') === 'deny') return false;
  if (mode === 'full_access' || mode === 'workspace_write' || allowNetwork === true) return true;
  return networkGranted(profile);
}

export function toolsAllowedByProfile(
  profile: ToolProfile | null | undefined,
  mode: AccessMode,
  isSubagent = false,
): string[] {
  return profileGovernedTools.filter((name) => {
    if (name === 'ask_user_question' && isSubagent) return false;
    if (profile?.canDelegate === false && DELEGATE_TOOLS.includes(name)) return false;
    if (groupDecision(profile, name) === 'deny') return false;
    if (mode === 'read_only' && isWriteTool(name)) return false;
    if (mode !== 'full_access' && countsAsMcp(name)) return false;
    if (mode === 'read_only' && isNetworkTool(name) && !networkGranted(profile)) return false;
    return true;
  });
}

// ---- the catalogue

const text = (description?: string): JsonSchema => (description ? { type: 'string', description } : { type: 'string' });
const bool = (description?: string): JsonSchema =>
  description ? { type: 'boolean', description } : { type: 'boolean' };
const num = (extra: Record<string, unknown> = {}): JsonSchema => ({ type: 'number', ...extra });
const objects = (...keys: string[]): JsonSchema => ({
  type: 'array',
  items: { type: 'object', properties: Object.fromEntries(keys.map((k) => [k, text()])), required: keys },
});

const PLAN_ADDRESSING =
  'Адресуй пункт плана по номеру, начиная с 1: id=1 — первый пункт, id=2 — второй и так далее; допускается и точный id пункта.';

/** The documentation service's libraries as the model is told about them. */
export const DOCS_LIBRARIES: readonly string[] = Object.freeze([
  'react',
  'typescript',
  'vite',
  'vitest',
  'node',
  'python',
  'rust',
  'cmake',
  'gtk',
  'webkitgtk',
]);

const SPAWN_DESCRIPTION =
  "Launch a worker subagent that INHERITS this run's access mode: in Workspace Work or Full Access it may write files and run allowed commands (writes follow the owner's approval settings), in Read-Only it can only read. Foreground (default) WAITS for it and returns its result as the tool output; background: true returns immediately and the progress appears in the worker card. `agent` optionally names an agent the worker RUNS AS: that agent's permissions, model and invariants — a capability profile, not a persona. An unknown name is an error that lists the agents that exist; the worker is not launched.";
const SPAWN_PROPERTIES = (): Record<string, JsonSchema> => ({
  task: text(),
  background: bool(),
  agent: text(
    "Name of an existing agent (stored agent or `.quorbench/agents/<name>.md`). The worker then runs with that agent's permissions, model and invariants. Omit to inherit this run's agent. An unknown name fails honestly and launches nothing.",
  ),
});

const SHELL_DESCRIPTION =
  "Execute ONE argv command subject to runtime access policy and approval. This is not a shell: operators, substitutions and redirects (`&&`, `|`, `;`, `>` and `$(…)`) are refused, so never write `cd x && y` as one command. `cwd` is an optional workspace-relative directory to run in; use this instead of `cd`. `timeout_ms` is optional: the default is 30 seconds, the maximum is 120 seconds, and a larger value is clamped by the server; a BACKGROUND command has NO timeout — it runs until it exits or `job_kill`. `run_in_background: true` starts the command and returns its job id immediately (a STARTED job, not a finished command); job_list/job_output/job_kill observe and control it. `persistent: true` runs the command in THIS session's long-lived shell, so `cd`, exported variables and functions survive between calls; the answer reports the shell's real `cwd`. `restart: true` starts a FRESH persistent shell before running and is valid only together with `persistent: true`. `run_in_background` and `persistent` cannot be combined — asking for both is answered with 400 INVALID_ARGUMENT. A job lives only as long as this runtime process — it does NOT survive a daemon restart. Which platform runs the command is resolved by the runtime for the host that executes it and is named in the platform facts appended to this prompt. POSIX: `$NAME` variables, `/` path separators, `~` for home. Windows: native `C:\\...` paths and `\\` separators, still ONE argv command per call run directly: cmd builtins (`dir`, `type`, `where`, `findstr`) go through ComSpec /C, and PowerShell cmdlets (`Get-ChildItem`, `Get-Content`, `Select-String`, `Test-Path`) go through PowerShell with every argument passed as a literal. Nothing is expanded on Windows: no environment variables in either the cmd or the PowerShell syntax, no pipes, redirects or subexpressions; filter with the grep tool, write with write_file/edit_file, and pass `cwd` instead of `cd`. `persistent: true` is POSIX-only and is refused on Windows. There is NO dialect translation: a POSIX-style command (`ls -la`, `$HOME`, `export`) is not rewritten into cmd or PowerShell, nor the reverse — it runs as written and fails or does something else. If the platform facts do not name a dialect, treat it as UNKNOWN and do not assume POSIX.";

function docsSearchTool(): ToolDefinition {
  const libs = DOCS_LIBRARIES.join(', ');
  return {
    type: 'function',
    function: {
      name: 'docs_search',
      description: `Search up-to-date official developer documentation via Hybrid RAG + Doc-DAG (fast ~100 ms, Russian & English). Indexed libraries: ${libs}. Prefer docs_search over web_search when looking up APIs, config, or behavior of these libraries.`,
      parameters: {
        type: 'object',
        properties: {
          query: text('Documentation question or API symbol in English or Russian, 1..400 characters.'),
          lib: text(`Optional library filter (e.g. ${libs}).`),
          limit: {
            type: 'integer',
            minimum: 1,
            maximum: 12,
            description: 'Maximum documentation chunks to return, 1..12 (default 5).',
          },
          expand_dag: bool('Include related neighboring doc sections from the Doc-DAG (default true).'),
        },
        required: ['query'],
        additionalProperties: false,
      },
    },
  };
}

export const builtinTools: readonly ToolDefinition[] = Object.freeze([
  defineTool(
    'read_file',
    'Read a workspace file in line ranges. `offset` is the 1-based first line and `limit` the number of lines; both are optional and omitted means the initial range. A `truncated`, `skipped`, `capped`, `continues`, spill marker, or next-offset hint means the whole target was NOT read: continue sequentially with the exact returned `offset`/`limit` or next offset until the needed target is covered. Never infer or rewrite unseen content, or say the full file was read after such a response. `grep` and `glob` only locate data; they never replace reading omitted ranges.',
    {
      path: text(),
      offset: num({
        minimum: 1,
        description:
          '1-based line number of the first line to return; omit it to start at line 1 (lines are numbered from 1, never from 0).',
      }),
      limit: num({ minimum: 1, description: 'Number of lines to return, at least 1 (default 250, maximum 2000).' }),
    },
    ['offset', 'limit'],
  ),
  defineTool('write_file', 'Propose a file write for user approval before applying to disk.', {
    path: text(),
    content: text(),
  }),
  defineTool(
    'edit_file',
    'Propose an exact file edit for user approval before applying to disk. Set `replace_all: true` to replace every occurrence of `old_string` instead of requiring a single unique match.',
    {
      path: text(),
      old_string: text(),
      new_string: text(),
      replace_all: bool(
        'Replace all occurrences of `old_string` in the file instead of requiring a unique match (default false).',
      ),
    },
    ['replace_all'],
  ),
  defineTool(
    'glob',
    'Find workspace files by glob pattern (`*`, `**`, `?`, `[...]`, `{a,b}`). Optionally scope the search to a subdirectory with `path`.',
    { pattern: text(), path: text('Optional workspace-relative subdirectory to search inside.') },
    ['path'],
  ),
  defineTool(
    'grep',
    'Search workspace file contents by regular expression (falls back to literal match if invalid regex). Supports optional `path`, `glob` filter, and `case_insensitive` (default true).',
    {
      pattern: text(),
      path: text('Optional workspace-relative subdirectory or file path to search inside.'),
      glob: text('Optional glob filter for file paths (e.g. `*.ts`, `src/**/*.{ts,tsx}`).'),
      case_insensitive: bool('Match case-insensitively (default true).'),
    },
    ['path', 'glob', 'case_insensitive'],
  ),
  defineTool(
    'list_dir',
    'List immediate subdirectories and files of a workspace directory. Omit `path` (or pass `.`) to list the workspace root.',
    { path: text('Optional workspace-relative directory path to list (defaults to workspace root).') },
    ['path'],
  ),
  defineTool(
    'present',
    'Hand the owner finished outputs (files you produced or finished) as a deliverable. `files` is a list of `{ path, description }` objects. Each `path` must name a REAL file inside the workspace; a path that does not exist or escapes the workspace is refused per file and NOT recorded. The result lists exactly what was accepted and what was refused and why; nothing on disk is created or changed.',
    { files: objects('path', 'description') },
  ),
  defineTool(
    'shell',
    SHELL_DESCRIPTION,
    {
      command: text(),
      cwd: text(),
      timeout_ms: num({
        minimum: 1,
        description:
          'Deadline in milliseconds, 1..120000; defaults to 30000. A larger value is clamped to 120000 and the answer reports the clamp.',
      }),
      run_in_background: bool(
        'Start the command as a background job and return its job id immediately instead of waiting; a background command has NO timeout — it runs until it exits or job_kill. Cannot be combined with persistent: true (400 INVALID_ARGUMENT).',
      ),
      persistent: bool(
        "Run the command in THIS session's long-lived shell, so `cd`, exported variables and functions survive between calls; the answer reports the shell's real `cwd`. Cannot be combined with run_in_background: true (400 INVALID_ARGUMENT).",
      ),
      restart: bool(
        "Start a FRESH persistent shell before running this command, discarding the previous shell's working directory and environment. Valid only together with persistent: true.",
      ),
    },
    ['cwd', 'timeout_ms', 'run_in_background', 'persistent', 'restart'],
  ),
  defineTool(
    'job_list',
    "List THIS session's background jobs and their real state (running/done/failed/killed), command, elapsed time, byte counts and last output line. Jobs belong to the session that started them; another session sees none of them. The list is process-local: it does not survive a runtime restart.",
  ),
  defineTool(
    'job_output',
    "Read the captured output of background job `id`. `offset` is the byte position to continue from and is answered with `nextOffset` — pass that exact `nextOffset` sequentially so nothing is read twice or skipped. `eof` says the output ends here; without it, or with `truncated`, the whole needed output was NOT read: keep reading from `nextOffset` and never infer unseen output or claim it was all read. `truncated` says older bytes were dropped by the runtime's bound (that is the runtime's own mark, never inferred). With `wait: true` the call waits up to `timeout_ms` for more output instead of returning immediately.",
    {
      id: text(),
      offset: num({
        minimum: 0,
        description:
          '0-based BYTE offset to continue from; omit it (or pass 0) to start at the beginning of the output.',
      }),
      wait: bool(),
      timeout_ms: num({
        minimum: 1,
        description: 'How long to wait for more output, in milliseconds (1..120000; defaults to 30000).',
      }),
    },
    ['offset', 'wait', 'timeout_ms'],
  ),
  defineTool(
    'job_kill',
    "Stop background job `id`. A job that already finished, failed or was killed is an honest no-op, not an error: the answer states the job's real status. Jobs started by another session are not visible and answer JOB_NOT_FOUND.",
    { id: text() },
  ),
  defineTool(
    'web_fetch',
    'Fetch a public HTTPS page and return its main content as Markdown: title, URL and author on top, then headings, lists, tables, code and links; menus, ads, cookie banners and scripts are removed. JavaScript is not executed — a script-built page says so.',
    { url: text() },
  ),
  defineTool('web_search', 'Поиск актуальной информации в интернете по запросу.', { query: text(), count: num() }, [
    'count',
  ]),
  docsSearchTool(),
  defineTool(
    'plan',
    `Replace the task plan with \`items\` (ordered). Item 1 becomes «в работе» (in_progress), the rest «ожидает» (pending). Use it to create or fully rewrite the plan; the answer states how many items the plan now has. To change ONE item of an existing plan use \`todo\` instead. ${PLAN_ADDRESSING}`,
    { items: { type: 'array', items: { type: 'string' } } },
  ),
  defineTool(
    'todo',
    `Set the status of exactly ONE plan item. ${PLAN_ADDRESSING} The answer names the item that changed, or says honestly that no such item exists — a refusal is never reported as success, so read it before assuming the item is closed.`,
    { id: text(), status: { type: 'string', enum: ['pending', 'in_progress', 'done'] } },
  ),
  defineTool(
    'skill',
    'Load the full instructions of an installed skill by name. Call this before doing work the skill covers.',
    {
      name: text(),
    },
  ),
  defineTool('spawn_subagent', SPAWN_DESCRIPTION, SPAWN_PROPERTIES(), ['background', 'agent']),
  defineTool(
    'delegate',
    SPAWN_DESCRIPTION.replace('Launch a worker subagent', 'Delegate work to a worker subagent'),
    SPAWN_PROPERTIES(),
    ['background', 'agent'],
  ),
  defineTool(
    'workers',
    "List the worker subagents of THIS session and their live state: id, task, status, elapsed time, step count, current tool and whether one is waiting for a decision. Pass `id` for one worker's detail — `recentSteps` (what it is doing or did) and the tail of its result. Use it after a background launch to see what is actually happening: a worker launched without `worker_wait` runs unsupervised.",
    { id: text() },
    ['id'],
  ),
  defineTool(
    'worker_wait',
    'Wait until worker `id` finishes and return its outcome (status plus result tail). `timeout_ms` is optional: it defaults to 60000 and must be between 1000 and 600000; a value outside that range is rejected. When the wait times out, the answer says the worker is STILL running with its current state — that is a normal answer, not a failure. Call this right after delegating: a delegated or background worker that is never awaited is left unsupervised and its result is never read.',
    { id: text(), timeout_ms: num() },
    ['timeout_ms'],
  ),
  defineTool(
    'worker_message',
    "Send an instruction to a RUNNING worker `id` (the text is limited to 2000 characters). The answer states whether the worker's queue accepted it; a worker that has already finished is refused honestly with its final status. Use it to correct or steer a worker while it works instead of stopping it and delegating again.",
    { id: text(), text: text() },
  ),
  defineTool(
    'worker_stop',
    'Stop worker `id` when its work is no longer needed. Stopping a worker that already finished — or stopping it twice — is an honest no-op, not an error. Without this call the worker keeps running and consuming time and tokens.',
    { id: text() },
  ),
  defineTool(
    'ask_user_question',
    'Ask the human owner a question when a real decision genuinely cannot be derived from the workspace, and WAIT for the answer. `question` is 1..300 characters; `options` carries 1..4 choices as `{ id, label }`. The human answers with one option; when `allowText` is true they may answer with free text instead. The result names exactly what was chosen. This tool is refused in runs without a human surface (a worker/sub-agent or a headless caller) — a sub-agent cannot ask the user.',
    { question: text(), options: objects('id', 'label'), allowText: bool() },
    ['allowText'],
  ),
  defineTool(
    'goal_get',
    "Read the session's CURRENT goal from the goal service, or `null` when there is none (never created or already cleared). Read-only and side-effect free; available in every access mode. Read it first: every `goal_update` needs the goal's current `revision`, and `goal_create` is refused when a goal already exists.",
  ),
  defineTool(
    'goal_create',
    "Set the session's goal: `objective` (required), optional `successCriteria`, optional `maxRounds` (integer >= 1). A goal is what makes the loop continue round after round — while it is armed the run keeps working until the goal is complete or honestly blocked, instead of stopping after one answer. This CREATES the one current goal; when a goal already exists the daemon refuses with GOAL_EXISTS (read it with goal_get and use goal_update with `edit` instead). This is a mutation: the daemon requires its token (x-quor-token), so where no daemon token is configured the daemon refuses and NOTHING is created.",
    { objective: text(), successCriteria: text(), maxRounds: num() },
    ['successCriteria', 'maxRounds'],
  ),
  defineTool(
    'goal_update',
    "Perform ONE named action on the session's goal, passing the `revision` you read with goal_get. Actions: `edit` (rewrite objective/successCriteria/maxRounds; the phase is unchanged), `pause`, `resume` (sets the goal active and armed again), `complete`, `block` (requires `reason`), `clear` (removes the goal; the answer is null), `round` (records one admitted round for an active, armed goal under its cap). A stale `revision` is refused by the daemon with GOAL_REVISION_CONFLICT and it names the current revision: re-read with goal_get and retry with that one. This is a mutation: the daemon requires its token (x-quor-token), so without a configured token it refuses and nothing changes. The result states only what the daemon's answer asserted.",
    {
      action: { type: 'string', enum: ['edit', 'pause', 'resume', 'complete', 'block', 'clear', 'round', 'disarm'] },
      revision: num(),
      objective: text(),
      successCriteria: text(),
      maxRounds: num(),
      reason: text('Why the goal is blocked. Only meaningful for the `block` action.'),
    },
    ['objective', 'successCriteria', 'maxRounds', 'reason'],
  ),
]);

export function toolName(tool: ToolDefinition): string {
  return tool.function.name;
}

// ---- MCP tools remembered from the last discovery

let rememberedMcpTools: ToolDefinition[] = [];

export function rememberMcpTools(tools: readonly ToolDefinition[]): void {
  rememberedMcpTools = tools.slice();
}

/** The MCP tools of a `/mcp/tools` reply; items that are not objects or not MCP names are skipped. */
export function mcpToolsFromReply(reply: unknown): ToolDefinition[] {
  const items =
    reply && typeof reply === 'object' && Array.isArray((reply as { tools?: unknown }).tools)
      ? (reply as { tools: unknown[] }).tools
      : [];
  const out: ToolDefinition[] = [];
  for (const item of items) {
    if (!item || typeof item !== 'object' || Array.isArray(item)) continue;
    const { name, description, inputSchema } = item as Record<string, unknown>;
    if (typeof name !== 'string' || !isMcpToolName(name)) continue;
    const described = trimmedTextOf(description);
    const parameters =
      inputSchema && typeof inputSchema === 'object' && !Array.isArray(inputSchema)
        ? (inputSchema as ToolDefinition['function']['parameters'])
        : { type: 'object' as const, properties: {}, required: [] };
    out.push({ type: 'function', function: { name, description: described || `MCP tool ${name}`, parameters } });
  }
  return out;
}

// ---- filters

export function filterToolsByAccess(
  mode: AccessMode,
  names: readonly string[] = [],
  profile?: ToolProfile | null,
  allowNetwork?: boolean,
): ToolDefinition[] {
  const network = networkAllowed(mode, profile, allowNetwork);
  const kept = [...builtinTools, ...rememberedMcpTools].filter((tool) => {
    const name = toolName(tool);
    if (mode === 'read_only' && isWriteTool(name)) return false;
    if (isNetworkTool(name) && !network && !names.includes(name)) return false;
    if (isMcpToolName(name) && mode !== 'full_access') return false;
    return true;
  });
  return names.length === 0 ? kept : kept.filter((tool) => names.includes(toolName(tool)));
}

export function toolsForProfile(
  profile: ToolProfile | null | undefined,
  mode: AccessMode,
  isSubagent: boolean,
  mcpTools: readonly ToolDefinition[] = [],
): ToolDefinition[] {
  const allowed = new Set(toolsAllowedByProfile(profile, mode, isSubagent));
  if (networkAllowed(mode, profile)) for (const name of NETWORK_TOOLS) allowed.add(name);
  if (decisionOf(profile, 'files:read') !== 'deny') allowed.add('list_dir');
  const seen = new Set<string>();
  const out: ToolDefinition[] = [];
  for (const tool of [...builtinTools, ...(mode === 'full_access' ? mcpTools : [])]) {
    const name = toolName(tool);
    if (seen.has(name)) continue;
    seen.add(name);
    let keep: boolean;
    if (isMcpToolName(name)) keep = mode === 'full_access' && !isDeniedByProfile(profile, name, isSubagent);
    else if (GOAL_TOOLS.includes(name)) keep = !isSubagent;
    else keep = allowed.has(name);
    if (keep) out.push(tool);
  }
  return out;
}

export function restrictToNames<T extends ToolDefinition>(tools: readonly T[], names?: readonly string[] | null): T[] {
  if (!names || names.length === 0) return tools.slice();
  return tools.filter((tool) => names.includes(toolName(tool)));
}

// ---- work modes

const PLAN_MODE_TOOLS: readonly string[] = [
  'read_file',
  'glob',
  'grep',
  'goal_get',
  'skill',
  'plan',
  'todo',
  'ask_user_question',
  'spawn_subagent',
  'delegate',
  'job_list',
  'job_output',
  'workers',
  'worker_wait',
  'worker_message',
  'worker_stop',
];
const ASK_MODE_TOOLS: readonly string[] = [
  'read_file',
  'glob',
  'grep',
  'goal_get',
  'ask_user_question',
  'job_list',
  'job_output',
  'workers',
  'worker_wait',
  'worker_message',
  'worker_stop',
];

export const PLATFORM_HEADING = '## Платформа и инструменты (определено на этом хосте)';

export interface WorkModeRun {
  accessMode: AccessMode;
  tools: ToolDefinition[];
  systemPrompt: string;
}

function withModeSentence(basePrompt: string, workMode: WorkMode, platformBlock: string): string {
  const at = basePrompt.indexOf(PLATFORM_HEADING);
  const core = (at >= 0 ? basePrompt.slice(0, at) : basePrompt).trim();
  const prompt = [core, workModeSentence(workMode)].filter((part) => part !== '').join('\n\n');
  const block = platformBlock.trim();
  if (block === '' || prompt.includes(PLATFORM_HEADING)) return prompt;
  return prompt === '' ? block : `${prompt}\n\n${block}`;
}

/** The effective access mode, the first tool list and the prompt of one main turn in a work mode. */
export function buildWorkModeRun(
  workMode: WorkMode,
  ownerMode: AccessMode,
  basePrompt: string,
  agentToolNames: readonly string[] = [],
  platformBlock = '',
): WorkModeRun {
  const mode: WorkMode = workMode === 'plan' || workMode === 'ask' ? workMode : 'standard';
  const accessMode: AccessMode = mode === 'standard' ? ownerMode : 'read_only';
  let tools = filterToolsByAccess(accessMode, agentToolNames);
  if (mode === 'plan') tools = tools.filter((tool) => PLAN_MODE_TOOLS.includes(toolName(tool)));
  if (mode === 'ask') tools = tools.filter((tool) => ASK_MODE_TOOLS.includes(toolName(tool)));
  return { accessMode, tools, systemPrompt: withModeSentence(basePrompt, mode, platformBlock) };
}
