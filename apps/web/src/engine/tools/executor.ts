// The page's executor of the model's tool calls in local runs: the access policy first, then the virtual
// workspace (a project without a folder) or the daemon's tool service (a project bound to a folder).
// It answers every call with a result and throws only when the run's signal was aborted.
import { DaemonUnreachableError, daemonFetch, isToolsUnreachable, toolsFetch } from '../../daemon/transport';
import { readBodyCapped } from '../../shell/services/api/bodies';
import { getSessionDataStore } from '../../sessions/dataStore';
import {
  errorText,
  isFilledText,
  isFiniteNumber,
  isNonBlankText,
  isObject,
  jsonObjectOf,
  textOf,
  textOr,
  trimmedTextOf,
} from '../../values';
import {
  ACCESS_MODE_LABELS,
  isMcpToolName,
  isNetworkTool,
  isWorkspaceTool,
  isWriteTool,
  networkAllowed,
  parseMcpToolName,
  type AccessMode,
} from './catalog';
import { callToolEndpoint, queryString } from './endpoint';
import { defaultGrepRunner, type GrepRunner } from './grepRunner';
import {
  jobKillTool,
  jobListTool,
  jobOutputTool,
  jobRefusalText,
  jobStartedResult,
  parseJobRecord,
  refusalDetail,
  type JobToolContext,
} from './jobs';
import {
  errorResult,
  invalidArgument,
  policyDenied,
  type FsBinding,
  type ToolResult,
  type ToolRunContext,
  type VirtualScope,
} from './types';
import { runVirtualTool, VIRTUAL_FILE_TOOLS, type VirtualFileStore } from './virtualWorkspace';
import { docsSearchTool, webFetchTool, webSearchTool, type WebToolContext } from './webSearch';

export type { ToolResult, ToolRunContext } from './types';

/** Tools answered by other parts of the engine (plan, workers, questions), given the parsed arguments. */
export type ContextToolHandler = (
  args: Record<string, unknown>,
  context: ToolRunContext,
) => Promise<ToolResult> | ToolResult;

const CONTEXT_TOOLS = [
  'plan',
  'todo',
  'workers',
  'worker_wait',
  'worker_message',
  'worker_stop',
  'ask_user_question',
] as const;
export type ContextToolName = (typeof CONTEXT_TOOLS)[number];

const contextHandlers = new Map<string, ContextToolHandler>();

/** The plan and worker modules hand their tools in here; the answer removes them again. */
export function registerContextTools(handlers: Partial<Record<ContextToolName, ContextToolHandler>>): () => void {
  const added = Object.entries(handlers).filter(
    (entry): entry is [string, ContextToolHandler] => typeof entry[1] === 'function',
  );
  for (const [name, handler] of added) contextHandlers.set(name, handler);
  return () => {
    for (const [name, handler] of added) if (contextHandlers.get(name) === handler) contextHandlers.delete(name);
  };
}

export interface ExecutorServices {
  virtualFiles: () => VirtualFileStore;
  grep: () => GrepRunner;
  /** How long a virtual grep may scan before it is stopped (the worker's default when absent). */
  grepBudgetMs?: number;
}

const pageServices: ExecutorServices = {
  virtualFiles: () => getSessionDataStore().config,
  grep: defaultGrepRunner,
};

type Args = Record<string, unknown>;

export const INVALID_ARGS_TEXT = 'Некорректные JSON-аргументы инструмента';
export const DEFAULT_SHELL_TIMEOUT_MS = 30_000;

function parseArgs(text: string): Args | null {
  return jsonObjectOf(isNonBlankText(text) ? text : '{}');
}

function usableScope(binding: FsBinding | null | undefined): VirtualScope | null {
  if (!binding || binding.kind !== 'virtual' || !binding.scope) return null;
  const workspaceId = trimmedTextOf(binding.scope.workspaceId);
  const sessionId = trimmedTextOf(binding.scope.sessionId);
  return workspaceId !== '' && sessionId !== '' ? { workspaceId, sessionId } : null;
}

function diskWorkspace(binding: FsBinding | null | undefined): string | null {
  return binding && binding.kind === 'disk' && isFilledText(binding.workspace) ? binding.workspace : null;
}

export function workspaceUnbound(tool: string): ToolResult {
  return errorResult(
    `${tool}: virtual/unbound workspace has no runtime filesystem adapter; operation was not sent or executed.`,
    'WORKSPACE_UNBOUND',
  );
}

function contextAccessMode(context: ToolRunContext): AccessMode {
  const mode = context.accessMode;
  return mode === 'workspace_write' || mode === 'full_access' ? mode : 'read_only';
}

function sessionOf(context: ToolRunContext): string | null {
  return isNonBlankText(context.sessionId) ? context.sessionId : null;
}

/** The first of the keys that holds an object with the named functions. */
function pick<T>(context: ToolRunContext, keys: readonly string[], functions: readonly string[]): T | null {
  for (const key of keys) {
    const value = context[key];
    if (
      value &&
      typeof value === 'object' &&
      functions.every((f) => typeof (value as Record<string, unknown>)[f] === 'function')
    )
      return value as T;
  }
  return null;
}

/** A write refused by the access mode, naming the modes as the window shows them. */
export function readOnlyWriteRefusal(name: string, mode: AccessMode): string {
  return `${name}: запись недоступна в режиме ${ACCESS_MODE_LABELS[mode]} — этот запуск не может изменять файлы. включите Workspace Work или Full Access, чтобы агент мог писать. На диске ничего не изменено.`;
}

export async function executeLocalTool(
  name: string,
  argsText: string,
  context: ToolRunContext = {},
  services: ExecutorServices = pageServices,
): Promise<ToolResult> {
  try {
    return await execute(name, argsText, context, services);
  } catch (error) {
    // Only a stop of the run itself ends the turn; every other failure is the tool's answer.
    if (context.signal?.aborted) throw error;
    return errorResult(`Инструмент ${name} завершился сбоем: ${errorText(error)}`);
  }
}

async function execute(
  name: string,
  argsText: string,
  context: ToolRunContext,
  services: ExecutorServices,
): Promise<ToolResult> {
  const args = parseArgs(argsText);
  if (!args) return errorResult(INVALID_ARGS_TEXT);
  const mode = contextAccessMode(context);
  const binding = context.fsBinding;
  const virtual = !diskWorkspace(binding);
  const scope = usableScope(binding);
  const workspace = diskWorkspace(binding);
  const sessionId = sessionOf(context);
  const signal = context.signal ?? null;

  if (virtual && isWorkspaceTool(name) && !((VIRTUAL_FILE_TOOLS.includes(name) || name === 'present') && scope)) {
    return workspaceUnbound(name);
  }
  if (mode === 'read_only' && isWriteTool(name)) {
    return policyDenied(readOnlyWriteRefusal(name, mode));
  }
  if (isNetworkTool(name) && !networkAllowed(mode, context.profile, context.allowNetwork === true)) {
    return policyDenied(
      `${name}: сеть недоступна в режиме ${ACCESS_MODE_LABELS[mode]} — этот запуск не может открывать внешние URL. включите Workspace Work или Full Access, чтобы агент мог открывать публичные HTTPS-адреса. Ничего не отправлено.`,
    );
  }
  if (isMcpToolName(name) && mode !== 'full_access') {
    return policyDenied(
      `${name}: MCP-инструменты недоступны в режиме ${ACCESS_MODE_LABELS[mode]} — этот запуск не может вызывать инструменты MCP-серверов. включите Full Access, чтобы агент мог вызывать MCP-инструменты. Ничего не отправлено.`,
    );
  }
  if (name === 'edit_file') {
    if (typeof args.new_string !== 'string') {
      return invalidArgument(
        'edit_file: параметр new_string обязателен и должен быть строкой (пустая строка допускается для удаления текста, но отсутствие или не-строка отклоняются). На диске ничего не изменено.',
      );
    }
    if (args.replace_all !== undefined && typeof args.replace_all !== 'boolean') {
      return invalidArgument(
        'edit_file: replace_all должен быть булевым значением (true/false). На диске ничего не изменено.',
      );
    }
  }
  if (virtual && VIRTUAL_FILE_TOOLS.includes(name)) {
    if (!scope) return workspaceUnbound(name);
    return runVirtualTool(name, args, {
      store: services.virtualFiles(),
      scope,
      grep: services.grep(),
      signal,
      ...(services.grepBudgetMs !== undefined ? { grepBudgetMs: services.grepBudgetMs } : {}),
    });
  }

  const jobContext: JobToolContext = { workspace, sessionId, signal, journaled: context.sessionJournaled === true };
  const webContext: WebToolContext = { accessMode: mode, workspace, sessionId, signal };
  if (name === 'skill') return loadSkill(textOf(args.name), context);
  if (isMcpToolName(name)) return callMcpTool(name, args, context);
  if (name === 'web_search') return webSearchTool(args, webContext);
  if (name === 'docs_search') return docsSearchTool(args, webContext);
  const handler = contextHandlers.get(name);
  if ((CONTEXT_TOOLS as readonly string[]).includes(name)) {
    return handler ? handler(args, context) : errorResult(`Инструмент недоступен: ${name}`);
  }
  if (name === 'present') return presentDeliverables(args, context, services);
  if (name === 'job_list') return jobListTool(jobContext);
  if (name === 'job_output') return jobOutputTool(args, jobContext);
  if (name === 'job_kill') return jobKillTool(args, jobContext);
  if (name === 'shell' && args.run_in_background === true) return startBackgroundShell(args, context);

  if (name === 'write_file' || name === 'edit_file' || name === 'shell') {
    const body: Args = { ...args, accessMode: mode };
    if (context.sessionJournaled === true) body.journal = false;
    const timeout =
      typeof args.timeout_ms === 'number' && args.timeout_ms > 0
        ? Math.round(args.timeout_ms)
        : DEFAULT_SHELL_TIMEOUT_MS;
    return callToolEndpoint(
      name,
      { method: 'POST', body },
      workspace,
      sessionId,
      name === 'shell' ? timeout : undefined,
      signal,
    );
  }
  if (name === 'list_dir') {
    const query: Record<string, string> = { accessMode: mode };
    if (isNonBlankText(args.path)) query.path = args.path;
    return callToolEndpoint('list_dir', { method: 'GET', query }, workspace, sessionId, undefined, signal);
  }
  if (name === 'web_fetch') return webFetchTool(args, webContext);
  if (name === 'read_file' || name === 'glob' || name === 'grep') {
    const mainKey = name === 'read_file' ? 'path' : 'pattern';
    const query: Record<string, string> = {
      [mainKey]: typeof args[mainKey] === 'string' ? args[mainKey] : '',
      accessMode: mode,
    };
    const numeric = (v: unknown) => isFiniteNumber(v) || (isNonBlankText(v) && Number.isFinite(Number(v)));
    if (name === 'read_file') {
      if (numeric(args.offset)) query.offset = String(args.offset).trim();
      if (numeric(args.limit)) query.limit = String(args.limit).trim();
    }
    if (name === 'glob' && isNonBlankText(args.path)) query.path = args.path;
    if (name === 'grep') {
      if (isNonBlankText(args.path)) query.path = args.path;
      if (isNonBlankText(args.glob)) query.glob = args.glob;
      if (typeof args.case_insensitive === 'boolean') query.case_insensitive = String(args.case_insensitive);
    }
    return callToolEndpoint(name, { method: 'GET', query }, workspace, sessionId, undefined, signal);
  }
  return errorResult(`Инструмент недоступен: ${name}`);
}

// ---- approvals held by the tool service

/** The owner's decision on a write or command the tool service holds; a virtual project has none to decide. */
export async function resolveToolApproval(
  approvalId: string,
  decision: 'approve' | 'deny',
  signal: AbortSignal | null | undefined,
  binding: FsBinding | null | undefined,
): Promise<ToolResult> {
  const workspace = diskWorkspace(binding);
  if (!workspace) return workspaceUnbound('approval');
  return callToolEndpoint(
    `approvals/${encodeURIComponent(approvalId)}`,
    { method: 'POST', body: { decision } },
    workspace,
    null,
    undefined,
    signal,
  );
}

// ---- skills, MCP, background shell

const MAX_SIDE_REPLY_BYTES = 16 * 1024 * 1024;

async function replyOf(response: Response, signal: AbortSignal | null): Promise<Args | null> {
  return jsonObjectOf(await readBodyCapped(response, MAX_SIDE_REPLY_BYTES, { signal: signal ?? undefined }));
}

function isUnreachable(error: unknown): boolean {
  return isToolsUnreachable(error) || error instanceof DaemonUnreachableError;
}

export async function loadSkill(rawName: string, context: ToolRunContext = {}): Promise<ToolResult> {
  const name = trimmedTextOf(rawName);
  if (name === '') return errorResult('Навык не найден: (пустое имя)');
  const registry = context.skillRegistry;
  if (registry && Array.isArray(registry.names) && registry.names.length === 0) {
    return errorResult(
      'Навыки не установлены. Установите навык в ~/.quorbench/skills/<имя>/ или <project>/.quorbench/skills/<имя>/.',
    );
  }
  const workspace = diskWorkspace(context.fsBinding);
  const signal = context.signal ?? null;
  try {
    const response = await daemonFetch(
      `/skills/${encodeURIComponent(name)}${workspace ? queryString({ workspace }) : ''}`,
      {
        method: 'GET',
        signal,
        ...(workspace ? { daemonToken: true } : {}),
      },
    );
    const reply = await replyOf(response, signal);
    if (response.ok && reply && isFilledText(reply.body)) return { content: reply.body, isError: false };
    return errorResult(`Навык не найден: ${name} (${refusalDetail(response.status, reply)})`);
  } catch (error) {
    if (signal?.aborted) throw error;
    return errorResult(
      isUnreachable(error)
        ? `Навык ${name}: ${errorText(error)}`
        : `Навык не найден: ${name} — даемон недоступен: ${errorText(error)}`,
    );
  }
}

export async function callMcpTool(tool: string, args: Args, context: ToolRunContext = {}): Promise<ToolResult> {
  const parsed = parseMcpToolName(tool);
  if (!parsed) return errorResult(`Некорректное имя MCP-инструмента: ${tool}`);
  const workspace = diskWorkspace(context.fsBinding);
  const signal = context.signal ?? null;
  try {
    const response = await toolsFetch(
      `/mcp/${encodeURIComponent(parsed.server)}/call${workspace ? queryString({ workspace }) : ''}`,
      {
        method: 'POST',
        signal,
        daemonToken: true,
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: tool, arguments: args, accessMode: contextAccessMode(context) }),
      },
    );
    const reply = await replyOf(response, signal);
    const content = reply && isFilledText(reply.content) ? reply.content : null;
    if (!response.ok || reply?.isError === true) return errorResult(content ?? jobRefusalText(response.status, reply));
    return { content: content ?? 'MCP-инструмент завершился без вывода.', isError: false };
  } catch (error) {
    if (signal?.aborted) throw error;
    return errorResult(
      isToolsUnreachable(error)
        ? `MCP-инструмент ${tool}: ${errorText(error)}`
        : `MCP-сервер ${parsed.server} недоступен: ${errorText(error)}`,
    );
  }
}

export async function startBackgroundShell(args: Args, context: ToolRunContext = {}): Promise<ToolResult> {
  const workspace = diskWorkspace(context.fsBinding);
  const sessionId = sessionOf(context);
  const signal = context.signal ?? null;
  const body: Args = { ...args, accessMode: contextAccessMode(context) };
  if (workspace) body.workspace = workspace;
  if (sessionId) body.session_id = sessionId;
  if (context.sessionJournaled === true) body.journal = false;
  let response: Response;
  let reply: Args | null;
  try {
    response = await toolsFetch('/tools/shell', {
      method: 'POST',
      signal,
      daemonToken: true,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    reply = await replyOf(response, signal);
  } catch (error) {
    if (signal?.aborted) throw error;
    return errorResult(
      isToolsUnreachable(error)
        ? `shell: запуск фоновой команды не подтверждён — ${errorText(error)}`
        : `shell: фоновая команда НЕ запущена — ${errorText(error)}. Запуск не подтверждён.`,
    );
  }
  if (!response.ok || reply?.isError === true)
    return errorResult(`shell: фоновая команда НЕ запущена — ${refusalDetail(response.status, reply)}.`);
  if (reply?.needsApproval === true) {
    if (isFilledText(reply.approvalId)) {
      const command = typeof reply.command === 'string' ? reply.command : textOf(args.command);
      return {
        content: 'Фоновая команда ожидает подтверждения; она ещё не запущена.',
        isError: false,
        needsApproval: true,
        approvalId: reply.approvalId,
        command,
      };
    }
    return errorResult(
      'shell: демон держит фоновую команду на подтверждении, но не назвал операцию — команда НЕ запущена (ничего не выдумано).',
      'JOB_CONTRACT',
    );
  }
  const job = parseJobRecord(reply, textOr(reply?.jobId, undefined));
  if (!job) {
    return errorResult(
      'shell: демон не вернул описание запущенного задания по контракту — подтвердить запуск нельзя (ничего не выдумано). Проверьте job_list.',
      'JOB_CONTRACT',
    );
  }
  return jobStartedResult(job);
}

// ---- deliverables

export const MAX_PRESENT_FILES = 20;
export const MAX_PRESENT_DESCRIPTION = 200;

export interface Deliverable {
  id: string;
  files: { path: string; description: string }[];
  createdAt: number;
  text: string;
}

type Existence = 'exists' | 'missing' | 'unknown';

async function probeDiskFile(path: string, workspace: string, signal: AbortSignal | null): Promise<Existence> {
  try {
    const response = await toolsFetch(`/tools/read_file${queryString({ path, offset: '1', limit: '1', workspace })}`, {
      method: 'GET',
      signal,
      daemonToken: true,
    });
    const reply = await replyOf(response, signal);
    const code = textOf(reply?.code);
    if ((response.ok && reply?.isError !== true) || response.status === 422 || response.status === 413) return 'exists';
    if (['BINARY_FILE', 'TOO_LARGE', 'FILE_TOO_LARGE'].includes(code)) return 'exists';
    if (response.status === 404 || response.status === 400 || code === 'NOT_FOUND' || code === 'FILE_NOT_FOUND')
      return 'missing';
    return 'unknown';
  } catch (error) {
    if (signal?.aborted) throw error;
    return 'unknown';
  }
}

function randomBase36(length: number): string {
  let out = '';
  while (out.length < length) out += Math.random().toString(36).slice(2);
  return out.slice(0, length);
}

export async function presentDeliverables(
  args: Args,
  context: ToolRunContext = {},
  services: ExecutorServices = pageServices,
): Promise<ToolResult> {
  const files = args.files;
  if (!Array.isArray(files))
    return invalidArgument(
      'отклонено: files должен быть массивом объектов { path, description } — получено не-массив, запись не создана.',
    );
  if (files.length === 0) return invalidArgument('отклонено: files пуст — нужен хотя бы один файл, запись не создана.');
  if (files.length > MAX_PRESENT_FILES) {
    return invalidArgument(
      `отклонено: файлов слишком много (${files.length}); максимум 20. Разбейте на несколько вызовов present.`,
    );
  }
  const workspace = diskWorkspace(context.fsBinding);
  const scope = usableScope(context.fsBinding);
  const signal = context.signal ?? null;
  const refusals: string[] = [];
  const accepted: { path: string; description: string }[] = [];
  const seen = new Set<string>();
  const refuse = (path: string, reason: string) => refusals.push(`отклонено: ${path} — ${reason}`);
  const virtualFiles = !workspace && scope ? services.virtualFiles().getFiles(scope) : null;
  for (const item of files) {
    if (!isObject(item)) {
      refuse('(не объект)', 'каждый элемент должен быть объектом { path, description }.');
      continue;
    }
    let path = typeof item.path === 'string' ? item.path.trim().replace(/\\/g, '/') : '';
    while (path.startsWith('./')) path = path.slice(2);
    if (path === '') {
      refuse('(пусто)', 'path должен быть непустой строкой.');
      continue;
    }
    const description = trimmedTextOf(item.description);
    if (description === '') {
      refuse(path, 'description должен быть непустой строкой.');
      continue;
    }
    if (description.length > MAX_PRESENT_DESCRIPTION) {
      refuse(path, `description длиной ${description.length} символов превышает лимит 200.`);
      continue;
    }
    if (seen.has(path)) {
      refuse(path, 'путь повторяется — дубликаты не записываются.');
      continue;
    }
    seen.add(path);
    if (workspace) {
      if (path.startsWith('/') || /^[A-Za-z]:/.test(path) || path.split('/').includes('..')) {
        refuse(path, 'путь выходит за пределы рабочей папки.');
        continue;
      }
      const found = await probeDiskFile(path, workspace, signal);
      if (found === 'unknown') {
        refuse(path, 'не удалось проверить существование файла (демон инструментов недоступен) — файл не записан.');
        continue;
      }
      if (found === 'missing') {
        refuse(path, 'файл не найден в рабочей папке.');
        continue;
      }
    } else if (!scope) {
      refuse(path, 'виртуальная область workspaceId/sessionId не задана — файл не записан.');
      continue;
    } else if (!virtualFiles || !Object.prototype.hasOwnProperty.call(virtualFiles, path)) {
      refuse(path, 'файл не найден в виртуальной рабочей области.');
      continue;
    }
    accepted.push({ path, description });
  }
  if (accepted.length === 0) return invalidArgument(`present: ${refusals.join('\n')}`);
  const sink = pick<{ add(deliverable: Deliverable): unknown }>(
    context,
    ['presentDeliverable', 'deliverables'],
    ['add'],
  );
  if (!sink) {
    return errorResult(
      `present: ${accepted.length} файл(а) существуют, но запись результатов недоступна в этом запуске (нет открытой сессии). Файлы не записаны, на диске ничего не изменено.`,
    );
  }
  const createdAt = Date.now();
  const text = [
    `Готово. Владельцу передано ${accepted.length} файл(а):`,
    ...accepted.map((f) => `- ${f.path} — ${f.description}`),
    'Запись видна на вкладке «Результаты». На диске ничего не создано и не изменено.',
  ].join('\n');
  sink.add({ id: `present-${createdAt.toString(36)}-${randomBase36(6)}`, files: accepted, createdAt, text });
  return { content: [text, ...refusals].join('\n'), isError: refusals.length > 0 };
}
