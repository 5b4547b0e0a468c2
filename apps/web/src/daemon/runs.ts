// The page's client of the daemon's run interface: whether the daemon runs agents at all, and every request
// of a server run with its answer checked against the contract before any caller sees it.
import { shortenText } from '../engine/tools/text';
import {
  finiteOr,
  isAbortFailure,
  isFiniteNumber,
  isNonBlankText,
  isObject,
  readEach,
  textOf,
  textOr,
  trimmedTextOf,
} from '../values';
import { readJsonBody, runsErrorOf, ServerRunsError } from './runErrors';
import { isHostWebview } from '../shell/services/bridge';
import { ensureDaemonBootstrap, toolsUrl } from './endpoints';
import { acquireOriginSlot } from '../shell/services/limiter';
import {
  subscribeRunEvents,
  type RunEventHandlers,
  type RunSubscription,
  type StreamClientOptions,
  type StreamSlot,
  type SubscribeOptions,
} from './runEvents';
import { toolsFetch, withDaemonToken, type ToolsFetchOptions } from './transport';
import { normalizeCompactionMeta, type CompactionMetaRecord } from './compactionMeta';

export const RUNS_TRANSPORT_TEXT = 'Демон недоступен: сервис запусков не ответил';
export const badResponseText = (what: string) => `Сервис запусков вернул неожиданный ответ: ${what}`;

export type RunStatus = 'running' | 'done' | 'cancelled' | 'failed';

export interface PendingClientCall {
  callId: string;
  name: string;
  args: string;
  expiresAt: number;
}

export interface PendingApprovalRecord {
  callId: string;
  approvalId: string;
  command: string;
  preview: unknown;
  expiresAt: number | null;
  kind: string | null;
}

export interface QuestionOption {
  id: string;
  label: string;
}

export interface PendingQuestionRecord {
  questionId: string;
  callId: string;
  turn: number | null;
  question: string;
  options: QuestionOption[];
  allowText: boolean;
}

export interface RunRecord {
  runId: string;
  sessionId: string;
  status: RunStatus;
  sequence: number;
  startedAt: number;
  lastActivityAt: number;
  workspace: string;
  model: string;
  pendingClientCall: PendingClientCall | null;
  pendingApproval?: PendingApprovalRecord | null;
  pendingQuestion?: PendingQuestionRecord | null;
  parentRunId?: string | null;
  workerId?: string | null;
  providerKind?: 'byok' | 'account' | null;
}

export interface WorkerRecord {
  workerId: string;
  runId: string;
  task: string;
  background: boolean;
  status: string;
  createdAt: number | null;
  startedAt: number | null;
  finishedAt: number | null;
  elapsedMs: number | null;
  turn: number | null;
  steps: number | null;
  currentTool: string | null;
  currentToolDetail: string | null;
  agent: string | null;
  resultTail: string | null;
}

export interface RunToolCall {
  id: string;
  type: string;
  function: { name: string; arguments: string };
}

export interface RunChatMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: string | null;
  tool_call_id?: string;
  name?: string;
  tool_calls?: RunToolCall[];
}

export type RunMode = { mode: 'server'; reason: 'ok' } | { mode: 'local'; reason: 'disabled' | 'unreachable' };

const text = (value: unknown): value is string => typeof value === 'string';

function require(ok: boolean, what: string, status: number): void {
  if (!ok) throw new ServerRunsError(status, 'BAD_RESPONSE', badResponseText(what));
}

// ---- readers of answers ----------------------------------------------------------------------------------

/** Whitespace folded and the ends trimmed; longer than 120 characters ends with "…"; empty is none. */
export function oneLineLabel(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const line = shortenText(value, 120);
  return line === '' ? null : line;
}

/** The label of a tool call: its path, command, pattern, url or query, whichever gives one first. */
export function toolCallLabel(_name: string, args: unknown): string | null {
  let parsed: unknown;
  try {
    parsed = typeof args === 'string' ? JSON.parse(args) : args;
  } catch {
    return null;
  }
  if (!isObject(parsed)) return null;
  for (const key of ['path', 'command', 'pattern', 'url', 'query']) {
    const label = oneLineLabel(parsed[key]);
    if (label !== null) return label;
  }
  return null;
}

export function readQuestionOptions(value: unknown): QuestionOption[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((o): o is Record<string, unknown> => isObject(o) && text(o['id']))
    .map((o) => ({ id: o['id'] as string, label: textOr(o['label'], o['id'] as string) }));
}

export function readPendingApproval(value: unknown): PendingApprovalRecord | null {
  if (!isObject(value) || value['auto'] === true || !text(value['callId'])) return null;
  const kind = text(value['approvalKind']) ? value['approvalKind'] : text(value['kind']) ? value['kind'] : null;
  return {
    callId: value['callId'],
    approvalId: textOf(value['approvalId']),
    command: textOf(value['command']),
    preview: value['preview'] ?? null,
    expiresAt: typeof value['expiresAt'] === 'number' ? value['expiresAt'] : null,
    kind,
  };
}

export function readPendingQuestion(value: unknown): PendingQuestionRecord | null {
  if (!isObject(value) || !text(value['questionId'])) return null;
  return {
    questionId: value['questionId'],
    callId: textOf(value['callId']),
    turn: typeof value['turn'] === 'number' ? value['turn'] : null,
    question: textOf(value['question']),
    options: readQuestionOptions(value['options']),
    allowText: value['allowText'] === true,
  };
}

/** One run as the daemon reports it; the first member that breaks the contract names the error. */
export function readRunRecord(value: unknown, status = 200): RunRecord {
  require(isObject(value), 'run record', status);
  const v = value as Record<string, unknown>;
  require(text(v['runId']) && v['runId'] !== '', 'run id', status);
  require(text(v['sessionId']), 'session id', status);
  const rawStatus = v['status'] === 'error' ? 'failed' : v['status'];
  require(rawStatus === 'running' ||
    rawStatus === 'done' ||
    rawStatus === 'cancelled' ||
    rawStatus === 'failed', 'run status', status);
  require(isFiniteNumber(v['sequence']), 'run sequence', status);
  require(isFiniteNumber(v['startedAt']), 'run start time', status);
  require(isFiniteNumber(v['lastActivityAt']), 'run activity time', status);
  require(text(v['workspace']), 'run workspace', status);
  require(text(v['model']), 'run model', status);
  let pendingClientCall: PendingClientCall | null = null;
  const call = v['pendingClientCall'];
  if (call !== undefined && call !== null) {
    require(isObject(call), 'pending client call', status);
    const c = call as Record<string, unknown>;
    require(text(c['callId']) && c['callId'] !== '', 'pending call id', status);
    require(text(c['name']), 'pending call name', status);
    require(text(c['args']), 'pending call arguments', status);
    require(isFiniteNumber(c['expiresAt']), 'pending call deadline', status);
    pendingClientCall = {
      callId: c['callId'] as string,
      name: c['name'] as string,
      args: c['args'] as string,
      expiresAt: c['expiresAt'] as number,
    };
  }
  const record: RunRecord = {
    runId: v['runId'] as string,
    sessionId: v['sessionId'] as string,
    status: rawStatus as RunStatus,
    sequence: v['sequence'] as number,
    startedAt: v['startedAt'] as number,
    lastActivityAt: v['lastActivityAt'] as number,
    workspace: v['workspace'] as string,
    model: v['model'] as string,
    pendingClientCall,
  };
  if ('pendingApproval' in v) record.pendingApproval = readPendingApproval(v['pendingApproval']);
  if ('pendingQuestion' in v) record.pendingQuestion = readPendingQuestion(v['pendingQuestion']);
  if ('parentRunId' in v) record.parentRunId = textOr(v['parentRunId'], null);
  if ('workerId' in v) record.workerId = textOr(v['workerId'], null);
  if ('providerKind' in v)
    record.providerKind = v['providerKind'] === 'byok' || v['providerKind'] === 'account' ? v['providerKind'] : null;
  return record;
}

export function readWorkerRecord(value: unknown): WorkerRecord | null {
  if (!isObject(value) || !text(value['workerId']) || !text(value['runId'])) return null;
  const agent = text(value['agent']) && value['agent'].trim() !== '' ? value['agent'].trim() : null;
  return {
    workerId: value['workerId'],
    runId: value['runId'],
    task: textOf(value['task']),
    background: value['background'] === true,
    status: textOr(value['status'], 'running'),
    createdAt: finiteOr(value['createdAt'], null),
    startedAt: finiteOr(value['startedAt'], null),
    finishedAt: finiteOr(value['finishedAt'], null),
    elapsedMs: finiteOr(value['elapsedMs'], null),
    turn: finiteOr(value['turn'], null),
    steps: finiteOr(value['steps'], null),
    currentTool: textOr(value['currentTool'], null),
    currentToolDetail: oneLineLabel(value['currentToolDetail']),
    agent,
    resultTail: textOr(value['resultTail'], null),
  };
}

function contentText(value: unknown): string | null {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map((part) => (isObject(part) ? textOf(part['text']) : '')).join('');
  return null;
}

const ROLES = new Set(['system', 'user', 'assistant', 'tool']);

/** One conversation message as the run interface carries it; none when it does not fit. */
export function readChatMessage(value: unknown): RunChatMessage | null {
  if (!isObject(value) || !ROLES.has(value['role'] as string)) return null;
  const message: RunChatMessage = {
    role: value['role'] as RunChatMessage['role'],
    content: contentText(value['content']),
  };
  if (text(value['tool_call_id'])) message.tool_call_id = value['tool_call_id'];
  if (text(value['name'])) message.name = value['name'];
  if (Array.isArray(value['tool_calls'])) {
    const calls: RunToolCall[] = [];
    for (const c of value['tool_calls']) {
      if (!isObject(c) || !text(c['id']) || !isObject(c['function']) || !text(c['function']['name'])) continue;
      const fn = c['function'];
      const args = fn['arguments'];
      calls.push({
        id: c['id'],
        type: textOr(c['type'], 'function'),
        function: {
          name: fn['name'] as string,
          arguments: typeof args === 'string' ? args : args === undefined ? '' : JSON.stringify(args),
        },
      });
    }
    if (calls.length > 0) message.tool_calls = calls;
  }
  return message;
}

export function readChatMessages(value: unknown): RunChatMessage[] {
  return readEach(value, readChatMessage);
}

// ---- request bodies --------------------------------------------------------------------------------------

function withoutUndefined<T extends Record<string, unknown>>(body: T): T {
  for (const key of Object.keys(body)) if (body[key] === undefined) delete body[key];
  return body;
}

const WIRE_APIS = new Set(['chat_completions', 'responses']);

function providerForWire(provider: unknown): unknown {
  if (!isObject(provider)) return provider;
  const copy = { ...provider };
  if (!WIRE_APIS.has(copy['wireApi'] as string)) delete copy['wireApi'];
  return copy;
}

function pageTimeZone(): string | undefined {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return isNonBlankText(zone) ? zone : undefined;
  } catch {
    return undefined;
  }
}

/** Minutes east of UTC now; 0 is always written as 0, never as -0. */
export function localUtcOffsetMinutes(date: Date = new Date()): number {
  const offset = -date.getTimezoneOffset();
  return offset === 0 ? 0 : offset;
}

export interface CreateRunRequest {
  sessionId: string;
  provider?: Record<string, unknown>;
  clientTools?: unknown;
  braveKey?: string;
  timeZone?: string;
  utcOffsetMinutes?: number;
  [member: string]: unknown;
}

export function createRunBody(request: CreateRunRequest, now: () => Date = () => new Date()): Record<string, unknown> {
  const body: Record<string, unknown> = { ...request };
  if ('provider' in body) body['provider'] = providerForWire(body['provider']);
  if (!Array.isArray(body['clientTools']) || body['clientTools'].length === 0) delete body['clientTools'];
  const brave = trimmedTextOf(body['braveKey']);
  if (brave === '') delete body['braveKey'];
  else body['braveKey'] = brave;
  if (body['timeZone'] === undefined) body['timeZone'] = pageTimeZone();
  else if (typeof body['timeZone'] === 'string' && body['timeZone'].trim() === '') delete body['timeZone'];
  if (body['utcOffsetMinutes'] === undefined) body['utcOffsetMinutes'] = localUtcOffsetMinutes(now());
  else if (Object.is(body['utcOffsetMinutes'], -0)) body['utcOffsetMinutes'] = 0;
  return withoutUndefined(body);
}

export interface CompactSessionRequest {
  instruction?: string;
  tools?: unknown;
  provider?: Record<string, unknown>;
  messages?: unknown[];
  [member: string]: unknown;
}

export function compactSessionBody(request: CompactSessionRequest): Record<string, unknown> {
  const { instruction, tools, provider, ...rest } = request;
  const body: Record<string, unknown> = { ...rest };
  if (provider !== undefined) body['provider'] = providerForWire(provider);
  if (Array.isArray(tools) && tools.length > 0) body['tools'] = tools;
  if (isNonBlankText(instruction)) body['instruction'] = instruction.trim();
  return withoutUndefined(body);
}

export { ServerRunsError, runsErrorOf } from './runErrors';

// ---- the client ------------------------------------------------------------------------------------------

export interface RunsClientOptions extends StreamClientOptions {
  baseUrl?: string;
  fetch?: typeof fetch;
}

export interface CompactRunResult {
  runId: string;
  queued: boolean;
  sequence?: number;
}

export type CompactSessionResult =
  | { compacted: false; reason: string | null; messages: RunChatMessage[] }
  | {
      compacted: true;
      summary: string;
      meta: CompactionMetaRecord;
      messages: RunChatMessage[];
      meter: { projectedTokens: number; contextWindow: number | null; occupancy: number | null };
    };

export interface QuestionAnswerBody {
  optionId?: string;
  text?: string;
  [member: string]: unknown;
}

export interface RunsClient {
  readonly baseUrl: string;
  probe(signal?: AbortSignal): Promise<RunMode>;
  list(signal?: AbortSignal, sessionId?: string): Promise<RunRecord[]>;
  get(runId: string, signal?: AbortSignal): Promise<RunRecord>;
  create(request: CreateRunRequest, signal?: AbortSignal): Promise<{ runId: string; sequence: number }>;
  cancel(runId: string): Promise<void>;
  input(runId: string, text: string): Promise<void>;
  approval(runId: string, callId: string, decision: string, approvalId?: string): Promise<void>;
  answer(runId: string, questionId: string, answer: QuestionAnswerBody): Promise<void>;
  workers(runId: string, signal?: AbortSignal): Promise<WorkerRecord[]>;
  toolResult(runId: string, callId: string, result: { content: string; isError: boolean }): Promise<void>;
  messages(runId: string, signal?: AbortSignal): Promise<RunChatMessage[] | null>;
  credential(runId: string, apiKey: string, extra?: { braveKey?: string }): Promise<void>;
  policy(runId: string, policy: { accessMode?: string; autoApprove?: boolean }): Promise<void>;
  compactRun(runId: string, instruction?: string, signal?: AbortSignal): Promise<CompactRunResult>;
  compactSession(request: CompactSessionRequest, signal?: AbortSignal): Promise<CompactSessionResult>;
  eventsUrl(runId: string, after: number): string;
  subscribe(runId: string, after: number, handlers: RunEventHandlers, options?: SubscribeOptions): RunSubscription;
}

interface Answer {
  status: number;
  body: unknown;
}

export type RunsRequest = (path: string, init: ToolsFetchOptions) => Promise<Response>;

export function createRunsClient(options: RunsClientOptions = {}): RunsClient {
  const base = (options.baseUrl ?? '').replace(/\/+$/, '');
  const custom = options.baseUrl !== undefined || options.fetch !== undefined;
  const request: RunsRequest = custom
    ? async (path, init) => {
        const { timeoutMs: _t, daemonToken: _d, admitted: _a, ...rest } = init;
        const url = `${base}${path}`;
        const headers = withDaemonToken(rest.headers, url);
        return (options.fetch ?? globalThis.fetch)(url, { ...(rest as RequestInit), headers });
      }
    : (path, init) => toolsFetch(path, { ...init, daemonToken: true });

  async function call(path: string, init: ToolsFetchOptions = {}): Promise<Answer> {
    // toolsFetch runs the bootstrap itself; a custom fetch needs it here.
    if (custom && isHostWebview()) await ensureDaemonBootstrap();
    let response: Response;
    try {
      response = await request(path, {
        ...init,
        headers: { Accept: 'application/json', ...(init.headers as Record<string, string> | undefined) },
      });
    } catch (error) {
      if (isAbortFailure(error, init.signal)) throw error;
      throw new ServerRunsError(0, 'TRANSPORT', RUNS_TRANSPORT_TEXT);
    }
    const body = await readJsonBody(response);
    if (!response.ok) throw runsErrorOf(response.status, body);
    return { status: response.status, body };
  }

  const post = (path: string, body?: unknown, signal?: AbortSignal) =>
    call(path, {
      method: 'POST',
      ...(body !== undefined ? { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } } : {}),
      ...(signal ? { signal } : {}),
    });
  const runPath = (runId: string, tail = '') => `/runs/${encodeURIComponent(runId)}${tail}`;
  const nothing = async (p: Promise<Answer>) => {
    await p;
  };

  const client: RunsClient = {
    baseUrl: base,
    async probe(signal) {
      try {
        const answer = await call('/runs', signal ? { signal } : {});
        // A daemon that answers every path without a run list has no run interface.
        if (!isObject(answer.body) || !Array.isArray(answer.body['runs'])) return { mode: 'local', reason: 'disabled' };
        return { mode: 'server', reason: 'ok' };
      } catch (error) {
        if (error instanceof ServerRunsError && error.status === 404) return { mode: 'local', reason: 'disabled' };
        return { mode: 'local', reason: 'unreachable' };
      }
    },
    async list(signal, sessionId) {
      const id = trimmedTextOf(sessionId);
      const answer = await call(
        id !== '' ? `/runs?sessionId=${encodeURIComponent(id)}` : '/runs',
        signal ? { signal } : {},
      );
      const runs = isObject(answer.body) ? answer.body['runs'] : undefined;
      require(Array.isArray(runs), 'run list', answer.status);
      return (runs as unknown[]).map((r) => readRunRecord(r, answer.status));
    },
    async get(runId, signal) {
      const answer = await call(runPath(runId), signal ? { signal } : {});
      return readRunRecord(answer.body, answer.status);
    },
    async create(req, signal) {
      const answer = await post('/runs', createRunBody(req), signal);
      const b = answer.body;
      require(isObject(b) &&
        text(b['runId']) &&
        b['runId'] !== '' &&
        typeof b['sequence'] === 'number', 'created run', answer.status);
      return {
        runId: (b as Record<string, unknown>)['runId'] as string,
        sequence: (b as Record<string, unknown>)['sequence'] as number,
      };
    },
    cancel: (runId) => nothing(post(runPath(runId, '/cancel'))),
    input: (runId, t) => nothing(post(runPath(runId, '/input'), { text: t })),
    approval: (runId, callId, decision, approvalId) =>
      nothing(
        post(runPath(runId, '/approval'), { callId, decision, ...(approvalId !== undefined ? { approvalId } : {}) }),
      ),
    answer: (runId, questionId, answer) => nothing(post(runPath(runId, '/answer'), { questionId, ...answer })),
    async workers(runId, signal) {
      const answer = await call(runPath(runId, '/workers'), signal ? { signal } : {});
      const list = isObject(answer.body) ? answer.body['workers'] : undefined;
      require(Array.isArray(list), 'worker list', answer.status);
      return readEach(list, readWorkerRecord);
    },
    toolResult: (runId, callId, result) =>
      nothing(
        post(runPath(runId, '/tool-result'), { callId, result: { content: result.content, isError: result.isError } }),
      ),
    async messages(runId, signal) {
      let answer: Answer;
      try {
        answer = await call(runPath(runId, '/messages'), signal ? { signal } : {});
      } catch (error) {
        if (error instanceof ServerRunsError && [404, 405, 410].includes(error.status)) return null;
        throw error;
      }
      const list = isObject(answer.body) ? answer.body['messages'] : undefined;
      require(Array.isArray(list), 'run conversation', answer.status);
      return readChatMessages(list);
    },
    credential: (runId, apiKey, extra) => {
      const brave = trimmedTextOf(extra?.braveKey);
      return nothing(post(runPath(runId, '/credential'), { apiKey, ...(brave !== '' ? { braveKey: brave } : {}) }));
    },
    policy: (runId, policy) =>
      nothing(
        post(
          runPath(runId, '/policy'),
          withoutUndefined({ accessMode: policy.accessMode, autoApprove: policy.autoApprove }),
        ),
      ),
    async compactRun(runId, instruction, signal) {
      const trimmed = trimmedTextOf(instruction);
      const answer = await post(runPath(runId, '/compact'), trimmed !== '' ? { instruction: trimmed } : {}, signal);
      const b = answer.body;
      require(isObject(b), 'compact run response', answer.status);
      const o = b as Record<string, unknown>;
      const queued =
        typeof o['queued'] === 'boolean' ? o['queued'] : typeof o['accepted'] === 'boolean' ? o['accepted'] : true;
      return {
        runId: text(o['runId']) ? o['runId'] : runId,
        queued,
        ...(typeof o['sequence'] === 'number' ? { sequence: o['sequence'] } : {}),
      };
    },
    async compactSession(req, signal) {
      const answer = await post('/runs/compact', compactSessionBody(req), signal);
      const b = answer.body;
      require(isObject(b), 'compact session response', answer.status);
      const o = b as Record<string, unknown>;
      const messages = Array.isArray(o['messages'])
        ? readChatMessages(o['messages'])
        : readChatMessages((req.messages ?? []).map((m) => (isObject(m) ? { ...m } : m)));
      if (o['compacted'] === false) return { compacted: false, reason: textOr(o['reason'], null), messages };
      const meta = normalizeCompactionMeta(isObject(o['meta']) ? o['meta'] : o, 'manual');
      const windowSize = meta.contextWindow ?? null;
      return {
        compacted: true,
        summary: textOf(o['summary']),
        meta,
        messages,
        meter: {
          projectedTokens: meta.afterTokens,
          contextWindow: windowSize,
          occupancy: windowSize !== null && windowSize > 0 ? meta.afterTokens / windowSize : null,
        },
      };
    },
    eventsUrl: (runId, after) => `${base}${runPath(runId, `/events?after=${after}`)}`,
    subscribe: (runId, after, handlers, subscribeOptions) =>
      subscribeRunEvents(
        {
          request: (path, init) =>
            custom && isHostWebview() ? ensureDaemonBootstrap().then(() => request(path, init)) : request(path, init),
          eventsUrl: (id, cursor) =>
            custom ? client.eventsUrl(id, cursor) : toolsUrl(runPath(id, `/events?after=${cursor}`)),
          defaultSlot: custom ? null : defaultStreamSlot,
          options,
        },
        runId,
        after,
        handlers,
        subscribeOptions,
      ),
  };
  return client;
}

const defaultStreamSlot: StreamSlot = (url, signal, priority) => acquireOriginSlot(url, signal, { priority });

// ---- run mode ---------------------------------------------------------------------------------------------

export const RUN_MODE_WINDOW_MS = 90_000;
export const RUN_MODE_BASE_DELAY_MS = 500;
export const RUN_MODE_MAX_DELAY_MS = 8000;

export interface ProbeRunModeOptions {
  liveRunExpected?: boolean;
  windowMs?: number;
  sleep?: (ms: number) => Promise<void>;
  cancelled?: () => boolean;
  onRetry?: (info: { attempt: number; delayMs: number }) => void;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * The daemon's run mode. While a run is expected to be live (a reload during a server run), an unreachable
 * daemon is asked again with a doubling wait, so a daemon still starting up does not turn the run local.
 */
export async function probeRunMode(probe: () => Promise<RunMode>, options: ProbeRunModeOptions = {}): Promise<RunMode> {
  const windowMs = options.windowMs ?? RUN_MODE_WINDOW_MS;
  const sleep = options.sleep ?? realSleep;
  const once = async (): Promise<RunMode> => {
    try {
      return await probe();
    } catch {
      return { mode: 'local', reason: 'unreachable' };
    }
  };
  let result = await once();
  let spent = 0;
  let attempt = 0;
  while (
    options.liveRunExpected === true &&
    result.mode === 'local' &&
    result.reason === 'unreachable' &&
    spent < windowMs &&
    options.cancelled?.() !== true
  ) {
    attempt += 1;
    const delayMs = Math.min(RUN_MODE_MAX_DELAY_MS, RUN_MODE_BASE_DELAY_MS * 2 ** (attempt - 1), windowMs - spent);
    options.onRetry?.({ attempt, delayMs });
    await sleep(delayMs);
    spent += delayMs;
    if (options.cancelled?.() === true) break;
    result = await once();
  }
  return result;
}

// ---- local-turn fallbacks ---------------------------------------------------------------------------------

export type LocalTurnReason = 'provider' | 'folderless' | 'workspace';

const LOCAL_TAIL = 'этот ход выполняется на устройстве и прервётся при обновлении страницы.';
const LOCAL_TURN_NOTICES: Record<LocalTurnReason, string> = {
  provider: `Своя модель: ${LOCAL_TAIL}`,
  folderless: `Сессия без папки: ${LOCAL_TAIL}`,
  workspace: `Папка сессии недоступна фоновому режиму: ${LOCAL_TAIL}`,
};

export function localTurnNotice(reason: LocalTurnReason): string {
  return LOCAL_TURN_NOTICES[reason];
}

export function classifyCreateFailure(error: unknown): Exclude<LocalTurnReason, 'folderless'> | null {
  const e = error as { status?: unknown; code?: unknown } | null;
  if (!e || typeof e.status !== 'number' || typeof e.code !== 'string') return null;
  if (e.status === 400 && e.code === 'INVALID_PROVIDER') return 'provider';
  if ((e.status === 409 && e.code === 'WORKSPACE_UNBOUND') || (e.status === 400 && e.code === 'INVALID_WORKSPACE'))
    return 'workspace';
  return null;
}

export function isRunInterrupted(value: unknown): boolean {
  if (!isObject(value) || value['notStarted'] === true) return false;
  return value['interrupted'] === true || value['code'] === 'INTERRUPTED';
}
