// The agent loop of "local" mode: one call is one run. It streams the conversation to the model, runs the
// tools the model asks for (read-only ones together, recorded in call order), gates risky calls behind
// approvals, compacts the context before it overflows, caps tool output, lets hooks observe and change
// each step, emits run events, and stops on its own when the model loops. Stop is honoured at every await.
import type {
  ChatCompletionChunk,
  ChatRequest,
  ChatStreamHandlers,
  ChatUsage,
  StreamDoneInfo,
} from '../../shell/services/model/types';
import { reasoningTextOf } from '../../shell/services/model/responses';
import { serialiseMessagesOnce, type MessageJsonCache } from '../../shell/services/model/requestJson';
import {
  contentTextOf,
  mergeToolCallDelta,
  sentToolCall,
  toolCallDeltasOf,
  TurnFields,
  type PendingToolCall,
  type StreamedToolCall,
} from '../../shell/services/model/chatTurn';
import type { ApprovalBroker, ApprovalDecision } from '../tools/brokers';
import {
  ACCESS_MODE_LABELS,
  filterToolsByAccess,
  isDeniedByProfile,
  isWriteTool,
  toolName,
  type AccessMode,
  type ToolDefinition,
  type ToolProfile,
} from '../tools/catalog';
import { executeLocalTool, readOnlyWriteRefusal, resolveToolApproval } from '../tools/executor';
import {
  profileApprovalCommand,
  profileApprovalDeniedText,
  profileApprovalId,
  profileDeniedText,
} from '../tools/policy';
import { classifyEnvironmentRefusal, formatEnvironmentRefusal, type EnvironmentRefusal } from '../tools/refusals';
import { policyDenied, type FsBinding, type ToolResult } from '../tools/types';
import { compactContext, type CompactionMeta } from './compaction';
import {
  createContextSizer,
  isCompactionDue,
  measureContext,
  normalizeWindow,
  repairMessages,
  type ContextMeasurement,
} from './context';
import { createRunEventBus, type HarnessEventReceiver, type TerminalReason } from './events';
import { createHookBus, type HookBus, type StepPayload } from './hookBus';
import {
  PARALLEL_SAFE_TOOLS,
  SIDE_EFFECT_TOOLS,
  callSignature,
  createApprovalResolver,
  createBreakers,
  isMaxTokensRejection,
  isTruncationFinish,
  lostApprovalText,
  maxTokensSwitch,
  repairToolArguments,
  withLargeFilesParagraph,
} from './loopParts';
import type { RunMeasurements, TurnMeasurement } from './metrics';
import { generationTokens } from './metrics';
import { capToolOutput } from './outputCap';
import { abortError, isRecord, type ModelMessage, type ModelToolCall } from './types';
import { errorText, isAbortError, isFilledText, isNonBlankText, textOf, textOr } from '../../values';

export const DEFAULT_MAX_TURNS = 50;
export const DEFAULT_MAX_OUTPUT_TOKENS = 32_000;
export const DEFAULT_MAX_CONTINUATIONS = 2;
export const DEFAULT_STREAM_RETRY_DELAY_MS = 400;
export const STOP_TEXT = 'Агентский цикл остановлен пользователем';
const NO_OUTPUT_TEXT = 'Операция завершена (нет вывода).';
const INVALID_ARGS_TEXT = 'Некорректные или неполные JSON-аргументы инструмента';
const CONTINUE_TRUNCATED =
  'Твой предыдущий ответ был обрезан лимитом вывода модели. Продолжи его ровно с места обрыва, не повторяя и не пересказывая уже написанное — выдай только продолжение. Если остаток большой, не пиши его одним блоком: используй write_file для начала файла и edit_file для последующих частей.';
const TRUNCATION_EXHAUSTED =
  'Ответ обрезан лимитом вывода модели — продолжение исчерпано. Уменьшите объём одного ответа или поднимите лимит вывода.';
const FILTER_CUT =
  'Ответ оборван фильтром содержимого провайдера — показанный текст неполный. Измените формулировку запроса.';
const RESUME_MARK = '[соединение прервалось — продолжаю с места обрыва]';
const RESUME_ASK =
  'Соединение с провайдером оборвалось посреди твоего ответа. Продолжи ровно с места обрыва, не повторяя и не пересказывая уже написанное — выдай только продолжение, так, чтобы текст стыковался с обрывом.';
const RETRY_FAILED_SUFFIX =
  ' Автоповтор не помог: повторный запрос тоже оборвался — запрос был повторён ещё один раз, дальнейшие попытки не выполняются.';
const RESUME_FAILED_SUFFIX = ' Автопродолжение тоже оборвалось — дальнейшие попытки не выполнялись.';
const TERMINAL_REASONS: readonly TerminalReason[] = [
  'completed',
  'aborted',
  'turn_limit',
  'circuit_breaker',
  'context_limit',
  'failed',
];

export interface StreamingClient {
  chat: {
    stream(request: ChatRequest, handlers: ChatStreamHandlers, signal?: AbortSignal): () => void;
    complete(request: ChatRequest, signal?: AbortSignal): Promise<unknown>;
  };
}

export type ToolExecutor = (name: string, args: string, options: Record<string, unknown>) => Promise<ToolResult>;

export interface RunStep {
  id: string;
  name: string;
  args: string;
  result: string;
  isError: boolean;
  needsApproval?: boolean;
  command?: string;
  exitCode?: number;
  preview?: unknown;
  policyDenied?: boolean;
  code?: string;
  duplicate?: true;
  resultTruncated?: true;
  jobId?: string;
  durationMs: number;
}

export interface InjectedRecord {
  text: string;
  message: ModelMessage;
  turn: number;
  delivered: boolean;
}

export interface StreamBreak {
  turn: number;
  message: string;
  details?: unknown;
  action: 'retried' | 'resumed';
}

export interface RunCallbacks {
  onConversation?: (conversation: () => ModelMessage[]) => void;
  onText?: (text: string) => void;
  onReasoning?: (turn: number, text: string) => void;
  onToolCall?: (callId: string, name: string, args: string) => void;
  onToolResult?: (step: RunStep) => void;
  onApproval?: (approval: { callId: string; approvalId: string; command: string; preview?: unknown }) => void;
  onApprovalResolved?: (callId: string) => void;
  onTurn?: (turn: TurnMeasurement & { usage: unknown }) => void;
  onWireTelemetry?: (telemetry: { wire: string; ttftMs: number | null }) => void;
  onCompacted?: (compaction: { summary: string; meta: CompactionMeta; messages: ModelMessage[] }) => void;
  onInjected?: (record: InjectedRecord) => void;
  onNotice?: (record: InjectedRecord) => void;
  onInboxError?: (failure: { turn: number; message: string }) => void;
  onNoticeError?: (failure: { turn: number; message: string }) => void;
  onHookError?: (failure: { hook: string; kind: 'threw' | 'refused'; message: string }) => void;
}

export interface RunLocalAgentOptions {
  model: string;
  systemPrompt: string;
  task?: string;
  seedMessages?: ModelMessage[];
  tools: readonly ToolDefinition[];
  accessMode?: AccessMode;
  allowNetwork?: boolean;
  profile?: ToolProfile | null;
  /** The named agent whose profile governs the run, for its refusals. */
  agentName?: string | null;
  refusedTools?: Record<string, string>;
  maxTurns?: number;
  maxOutputTokens?: number;
  maxContinuations?: number;
  contextWindow?: number | null;
  client: StreamingClient;
  execute?: ToolExecutor;
  /** Where the default executor and approval resolution work. */
  fsBinding?: FsBinding | null;
  /** More run context for the executor (for example `sessionJournaled`). */
  toolContext?: Record<string, unknown>;
  approvalGate?: ApprovalBroker | null;
  resolveApproval?: (approvalId: string, decision: ApprovalDecision, signal: AbortSignal) => Promise<ToolResult>;
  approvalRequiredForTool?: (name: string) => boolean;
  hooks?: HookBus;
  sessionId?: string;
  onEvent?: HarnessEventReceiver | null;
  notices?: {
    drain(): Promise<unknown> | unknown;
    acknowledge?(texts: string[]): void;
    observeStep?(step: RunStep): void;
  } | null;
  inbox?: { drain(): unknown } | null;
  validate?: (steps: RunStep[]) => string | null | undefined | Promise<string | null | undefined>;
  streamRetryDelayMs?: number;
  signal?: AbortSignal;
  callbacks?: RunCallbacks;
}

export interface RunResult {
  answer: string;
  usage: unknown;
  messages: ModelMessage[];
  steps: RunStep[];
  turns: number;
  modelUsed: string;
  terminalReason: TerminalReason;
  truncated: boolean;
  continuations: number;
  streamRetries: number;
  streamResumes: number;
  streamBreaks: StreamBreak[];
  hooks: Array<{ hook: string; kind: 'threw' | 'refused'; message: string }>;
  injected: InjectedRecord[];
  undeliveredInjected: InjectedRecord[];
  inboxFailures: Array<{ turn: number; message: string }>;
  collapsedInjected: Array<{ text: string; turn: number; reason: 'repeat_in_same_turn' }>;
  notices: InjectedRecord[];
  noticeFailures: Array<{ turn: number; message: string }>;
  metrics: RunMeasurements;
  contextPressure: ContextMeasurement | null;
}

/** A model request that failed, with what had already arrived. */
class TurnFailure extends Error {
  constructor(
    readonly error: unknown,
    readonly partialText: string,
    readonly hadToolCalls: boolean,
  ) {
    super(errorText(error));
  }
}

class RunFailure extends Error {}

interface TurnOutcome {
  text: string;
  toolCalls: StreamedToolCall[];
  /** The provider's own members of the turn (reasoning, thinking blocks…), to send back with its tool calls. */
  fields: Record<string, unknown>;
  usage: ChatUsage | null;
  finishReason: string | null;
  /** The provider's content filter cut the answer. */
  filtered: boolean;
  measurement: TurnMeasurement;
}

interface Prepared {
  index: number;
  id: string;
  name: string;
  args: string;
  execName: string;
  execArgs: string;
  blocked: boolean;
  blockReason: string;
  signature: string;
  startedAt: number;
}

interface Decided {
  result: ToolResult;
  duplicate?: boolean;
  truncatedArgs?: boolean;
  fromMemory?: boolean;
  executed?: boolean;
}

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

function isParallelSafe(name: string): boolean {
  return PARALLEL_SAFE_TOOLS.includes(name);
}

function isSideEffect(name: string): boolean {
  return SIDE_EFFECT_TOOLS.includes(name);
}

type FrozenMessage = Readonly<Record<string, unknown>>;

/**
 * The request as the assembling hooks see it: a frozen copy of each message, made once per message of the
 * run (a message the run holds is never changed in place, only replaced), so a step copies what it added.
 */
function frozenCopy(messages: readonly ModelMessage[], copies: WeakMap<ModelMessage, FrozenMessage>): FrozenMessage[] {
  return Object.freeze(
    messages.map((m) => {
      let copy = copies.get(m);
      if (!copy) copies.set(m, (copy = Object.freeze(structuredClone(m)) as FrozenMessage));
      return copy;
    }),
  ) as FrozenMessage[];
}

export async function runLocalAgent(options: RunLocalAgentOptions): Promise<RunResult> {
  const signal = options.signal;
  const callbacks = options.callbacks ?? {};
  const bus = options.hooks ?? createHookBus();
  const accessMode: AccessMode = options.accessMode ?? 'read_only';
  const maxTurns = options.maxTurns ?? DEFAULT_MAX_TURNS;
  const maxOutputTokens = options.maxOutputTokens ?? DEFAULT_MAX_OUTPUT_TOKENS;
  const maxContinuations = Math.max(0, options.maxContinuations ?? DEFAULT_MAX_CONTINUATIONS);
  const window = normalizeWindow(options.contextWindow);
  const streamRetryDelayMs = options.streamRetryDelayMs ?? DEFAULT_STREAM_RETRY_DELAY_MS;
  const refused = options.refusedTools ?? {};
  // Without a gate every approval is denied at once.
  const broker = options.approvalGate ?? null;
  const execute: ToolExecutor =
    options.execute ??
    ((name, args, context) => executeLocalTool(name, args, { ...context, fsBinding: options.fsBinding ?? null }));
  const resolveApproval =
    options.resolveApproval ??
    ((id: string, decision: ApprovalDecision, s: AbortSignal) =>
      resolveToolApproval(id, decision, s, options.fsBinding));
  const events = createRunEventBus(options.sessionId, options.onEvent ?? null);
  const sessionId = events.sessionId;
  const runScope = {};
  const resolver = createApprovalResolver(resolveApproval, signal);
  const requestedApprovals = new Set<string>();

  const result: RunResult = {
    answer: '',
    usage: null,
    messages: [],
    steps: [],
    turns: 0,
    modelUsed: options.model,
    terminalReason: 'completed',
    truncated: false,
    continuations: 0,
    streamRetries: 0,
    streamResumes: 0,
    streamBreaks: [],
    hooks: [],
    injected: [],
    undeliveredInjected: [],
    inboxFailures: [],
    collapsedInjected: [],
    notices: [],
    noticeFailures: [],
    metrics: { turns: [], tools: [], usages: [] },
    contextPressure: null,
  };

  const hookError = (hook: string, kind: 'threw' | 'refused', message: string) => {
    const record = { hook, kind, message };
    result.hooks.push(record);
    callbacks.onHookError?.(record);
  };
  const checkStop = () => {
    if (signal?.aborted) throw abortError(STOP_TEXT);
  };
  const safeWaterfall = async (hook: string, ...args: unknown[]): Promise<unknown> => {
    try {
      return await bus.waterfall(hook, ...args);
    } catch (error) {
      if (signal?.aborted) throw abortError(STOP_TEXT);
      hookError(hook, 'threw', errorText(error));
      return undefined;
    }
  };

  // ---- Start --------------------------------------------------------------------------------------
  const callerNames = options.tools.map(toolName);
  const allowed = new Set(
    filterToolsByAccess(accessMode, callerNames, options.profile, options.allowNetwork).map(toolName),
  );
  const offered = options.tools.filter((t) => allowed.has(toolName(t)) && !(toolName(t) in refused));
  const envMemory = new Map<string, { kind: EnvironmentRefusal; text: string; code?: string }>();
  events.emit('run_started', { model: options.model, maxTurns });

  let systemPrompt = options.systemPrompt;
  if (offered.some((t) => ['write_file', 'edit_file'].includes(toolName(t))))
    systemPrompt = withLargeFilesParagraph(systemPrompt);
  let conversation: ModelMessage[];
  if (options.seedMessages) {
    conversation = options.seedMessages.map((m) => ({ ...m }));
    if (conversation[0]?.role === 'system') conversation[0] = { ...conversation[0], content: systemPrompt };
    else conversation.unshift({ role: 'system', content: systemPrompt });
  } else {
    conversation = [
      { role: 'system', content: systemPrompt },
      { role: 'user', content: options.task ?? '' },
    ];
  }
  const publishConversation = () =>
    callbacks.onConversation?.(() => repairMessages(conversation.filter((m) => m.role !== 'system')));

  let visibleText = '';
  let reasoningShown = false;
  let separatorPending = false;
  let answerSet = false;
  let lastTurnText = '';
  let lastTruncated = false;
  let compactedOnce = false;
  let estimateAfterCompaction = 0;
  let resumed = false;
  let turn = 0;
  let reason: TerminalReason = 'turn_limit';
  const breakers = createBreakers();
  // The request's size is worked out from what each step added.
  const sizer = createContextSizer();
  // For the same reason each message, and the tool list while the offer stands, is serialised for the wire once.
  const messageJson: MessageJsonCache = new WeakMap();
  const pendingInjected: InjectedRecord[] = [];
  const pendingNotices: InjectedRecord[] = [];

  const appendVisible = (delta: string) => {
    visibleText += delta;
    callbacks.onText?.(visibleText);
  };

  // ---- Inbox and notices (8) --------------------------------------------------------------------------
  const addInjected = (
    text: string,
    prefix: string,
    injectedTurn: number,
    seen: Set<string>,
    kind: 'inbox' | 'notice',
  ): boolean => {
    if (text.trim() === '') return false;
    if (seen.has(text)) {
      result.collapsedInjected.push({ text, turn: injectedTurn, reason: 'repeat_in_same_turn' });
      return false;
    }
    seen.add(text);
    const message: ModelMessage = { role: 'user', content: `${prefix} ${text}` };
    const record: InjectedRecord = { text, message, turn: injectedTurn, delivered: false };
    conversation.push(message);
    if (kind === 'inbox') {
      result.injected.push(record);
      pendingInjected.push(record);
      callbacks.onInjected?.(record);
      void bus.emit('parent/message', record);
    } else {
      result.notices.push(record);
      pendingNotices.push(record);
      callbacks.onNotice?.(record);
    }
    separatorPending = true;
    return true;
  };
  const inboxSeen = new Map<number, Set<string>>();
  const seenFor = (t: number) => {
    let s = inboxSeen.get(t);
    if (!s) inboxSeen.set(t, (s = new Set()));
    return s;
  };
  const notAList = (source: string, drained: unknown) =>
    `${source}.drain() вернул не массив: ${drained === null ? 'null' : typeof drained}`;
  const inboxFailed = (message: string): false => {
    const failure = { turn, message };
    result.inboxFailures.push(failure);
    callbacks.onInboxError?.(failure);
    void bus.emit('parent/inbox-error', failure);
    return false;
  };
  const drainInbox = (deliver: boolean): boolean => {
    if (!options.inbox) return false;
    let drained: unknown;
    try {
      drained = options.inbox.drain();
    } catch (error) {
      return inboxFailed(errorText(error));
    }
    if (!Array.isArray(drained)) return inboxFailed(notAList('inbox', drained));
    let any = false;
    for (const item of drained) {
      const text = typeof item === 'string' ? item : isRecord(item) ? textOf(item.text) : '';
      if (!deliver) {
        if (text.trim() !== '')
          result.undeliveredInjected.push({ text, message: { role: 'user', content: text }, turn, delivered: false });
        continue;
      }
      any = addInjected(text, '[сообщение от родителя]', turn, seenFor(turn), 'inbox') || any;
    }
    return any;
  };
  const drainNotices = async () => {
    if (!options.notices) return;
    let drained: unknown;
    const failed = (message: string) => {
      const failure = { turn, message };
      result.noticeFailures.push(failure);
      callbacks.onNoticeError?.(failure);
    };
    try {
      drained = await options.notices.drain();
    } catch (error) {
      return failed(errorText(error));
    }
    checkStop();
    if (!Array.isArray(drained)) return failed(notAList('notices', drained));
    const seen = new Set<string>();
    for (const item of drained) {
      const text = typeof item === 'string' ? item : isRecord(item) ? textOf(item.text) : '';
      addInjected(text, '[runtime]', turn, seen, 'notice');
    }
  };

  // ---- request:assemble guard (9) ---------------------------------------------------------------------
  const frozenMessages = new WeakMap<ModelMessage, FrozenMessage>();
  const assembleRequest = async (messages: ModelMessage[]): Promise<ModelMessage[]> => {
    const systemText =
      messages[0]?.role === 'system' && typeof messages[0].content === 'string' ? messages[0].content : null;
    const frozen = Object.freeze({
      turn,
      systemPrompt: systemText,
      messages: frozenCopy(messages, frozenMessages),
      runScope,
      sessionId,
    });
    let out: unknown;
    try {
      out = await bus.waterfall('request:assemble', frozen);
    } catch (error) {
      checkStop();
      hookError('request:assemble', 'threw', errorText(error));
      return messages;
    }
    if (out === undefined || out === null) return messages;
    const next = isRecord(out) ? out.messages : undefined;
    if (!Array.isArray(next) || !next.every((m) => isRecord(m) && typeof m.role === 'string')) {
      hookError(
        'request:assemble',
        'refused',
        'request:assemble returned a request whose messages are not a message array; the assembled request was sent unchanged.',
      );
      return messages;
    }
    const users = messages.filter((m) => m.role === 'user').map((m) => JSON.stringify(m.content));
    const nextUsers = (next as ModelMessage[]).filter((m) => m.role === 'user').map((m) => JSON.stringify(m.content));
    let at = 0;
    for (const content of nextUsers) if (at < users.length && content === users[at]) at += 1;
    if (at < users.length) {
      hookError(
        'request:assemble',
        'refused',
        'request:assemble returned a request that drops or reorders a user message; the assembled request was sent unchanged.',
      );
      return messages;
    }
    let assembled = (next as ModelMessage[]).map((m) => ({ ...m }));
    if (isRecord(out) && 'systemPrompt' in out) {
      const prompt = out.systemPrompt;
      const hasSystem = assembled[0]?.role === 'system';
      if (prompt === null && hasSystem) assembled = assembled.slice(1);
      else if (typeof prompt === 'string') {
        if (hasSystem && assembled[0]!.content !== prompt) assembled[0] = { ...assembled[0]!, content: prompt };
        else if (!hasSystem) assembled.unshift({ role: 'system', content: prompt });
      }
    }
    return assembled;
  };

  // ---- One streamed request (5) -----------------------------------------------------------------------
  const streamOnce = (
    messages: ModelMessage[],
    tools: readonly ToolDefinition[],
    sendMaxTokens: boolean,
  ): Promise<TurnOutcome> =>
    new Promise<TurnOutcome>((resolve, reject) => {
      const started = now();
      let ttftMs: number | null = null;
      let firstOutputAt: number | null = null;
      let text = '';
      let reasoning = '';
      const calls: PendingToolCall[] = [];
      const fields = new TurnFields();
      let finishReason: string | null = null;
      let lastUsage: ChatUsage | null = null;
      let settled = false;
      const request: ChatRequest = {
        model: options.model,
        // A copy: the conversation grows while the client may still be serialising the request.
        messages: [...messages] as ChatRequest['messages'],
        stream: true,
        ...(tools.length > 0 ? { tools: tools as unknown as ChatRequest['tools'] } : {}),
        ...(sendMaxTokens ? { max_tokens: maxOutputTokens } : {}),
      };
      serialiseMessagesOnce(request, messageJson);
      const onAbort = () => {
        if (settled) return;
        settled = true;
        abort();
        reject(abortError(STOP_TEXT));
      };
      const handlers: ChatStreamHandlers = {
        onDelta: (chunk: ChatCompletionChunk) => {
          if (settled) return;
          const choice = chunk.choices?.[0];
          if (chunk.usage) lastUsage = chunk.usage;
          const finish = typeof choice?.finish_reason === 'string' ? choice.finish_reason.trim().toLowerCase() : '';
          if (finish !== '' && finishReason === null) finishReason = finish;
          const delta = choice?.delta;
          if (!delta) return;
          fields.add(delta);
          const thought = reasoningTextOf(delta);
          if (thought !== '') {
            firstOutputAt ??= now();
            reasoning += thought;
            reasoningShown = true;
            callbacks.onReasoning?.(turn, reasoning);
            events.emit('reasoning_delta', { turn, delta: thought, accumulated: reasoning });
          }
          const piece = contentTextOf(delta);
          if (piece !== '') {
            firstOutputAt ??= now();
            if (text === '') {
              ttftMs = now() - started;
              if (separatorPending && visibleText !== '' && !visibleText.endsWith('\n')) appendVisible('\n\n');
              separatorPending = false;
            }
            text += piece;
            appendVisible(piece);
            events.emit('text_delta', { turn, delta: piece, accumulated: text });
          }
          for (const call of toolCallDeltasOf(delta)) {
            firstOutputAt ??= now();
            mergeToolCallDelta(calls, call);
          }
        },
        onDone: (usage: ChatUsage | null, info: StreamDoneInfo) => {
          if (settled) return;
          settled = true;
          signal?.removeEventListener('abort', onAbort);
          const finalUsage = usage ?? lastUsage;
          const end = now();
          const total = end - started;
          callbacks.onWireTelemetry?.({ wire: info.wire, ttftMs: info.ttftMs ?? ttftMs });
          const measurement: TurnMeasurement = {
            turn,
            ttftMs,
            totalMs: total,
            genMs: finalUsage && firstOutputAt !== null ? end - firstOutputAt : null,
            outputTokens:
              finalUsage && typeof finalUsage.completion_tokens === 'number' ? finalUsage.completion_tokens : 0,
          };
          if (finalUsage) measurement.genTokens = generationTokens(finalUsage, reasoning !== '');
          resolve({
            text,
            toolCalls: calls.map(sentToolCall),
            fields: fields.members(),
            usage: finalUsage,
            finishReason: info.finishReason ?? finishReason,
            filtered: info.filtered,
            measurement,
          });
        },
        onError: (error: Error) => {
          if (settled) return;
          settled = true;
          signal?.removeEventListener('abort', onAbort);
          reject(new TurnFailure(error, text, calls.length > 0));
        },
      };
      if (reasoningShown) {
        reasoningShown = false;
        callbacks.onReasoning?.(turn, '');
      }
      const abort = options.client.chat.stream(request, handlers, signal);
      if (signal?.aborted) onAbort();
      else signal?.addEventListener('abort', onAbort, { once: true });
    });

  const delay = (ms: number) =>
    new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => {
        signal?.removeEventListener('abort', onAbort);
        resolve();
      }, ms);
      const onAbort = () => {
        clearTimeout(timer);
        reject(abortError(STOP_TEXT));
      };
      signal?.addEventListener('abort', onAbort, { once: true });
    });

  /** The model request with its recoveries (6); null means the turn ended as a stream break to resume. */
  const requestTurn = async (
    messages: ModelMessage[],
    tools: readonly ToolDefinition[],
  ): Promise<TurnOutcome | null> => {
    let maxTokensRetried = false;
    let streamRetried = false;
    let hookRetried = false;
    for (;;) {
      checkStop();
      for (const record of pendingInjected.splice(0)) record.delivered = true;
      const sendMaxTokens = maxTokensSwitch.allowed() && maxOutputTokens > 0;
      try {
        const out = await streamOnce(messages, tools, sendMaxTokens);
        const delivered = pendingNotices.splice(0);
        delivered.forEach((r) => (r.delivered = true));
        if (delivered.length > 0) options.notices?.acknowledge?.(delivered.map((r) => r.text));
        return out;
      } catch (failure) {
        if (signal?.aborted) throw abortError(STOP_TEXT);
        if (!(failure instanceof TurnFailure)) throw failure;
        const error = failure.error as {
          status?: number;
          code?: string;
          transportAttempts?: number;
          details?: unknown;
        };
        if (sendMaxTokens && !maxTokensRetried && isMaxTokensRejection(error)) {
          maxTokensSwitch.turnOff();
          maxTokensRetried = true;
          continue;
        }
        const noContent = failure.partialText === '' && !failure.hadToolCalls;
        if (error?.code === 'stream_failed' && noContent && error.transportAttempts === undefined && !streamRetried) {
          streamRetried = true;
          result.streamRetries += 1;
          result.streamBreaks.push({ turn, message: failure.message, details: error.details, action: 'retried' });
          await delay(streamRetryDelayMs);
          continue;
        }
        if (error?.code === 'stream_failed' && failure.partialText !== '' && !failure.hadToolCalls) {
          if (resumed) throw new RunFailure(`${failure.message}${RESUME_FAILED_SUFFIX}`);
          resumed = true;
          result.streamResumes += 1;
          result.streamBreaks.push({ turn, message: failure.message, details: error.details, action: 'resumed' });
          conversation.push({ role: 'assistant', content: failure.partialText });
          const mark = `${visibleText.endsWith('\n') ? '' : '\n\n'}${RESUME_MARK}\n\n`;
          appendVisible(mark);
          events.emit('text_delta', { turn, delta: mark, accumulated: failure.partialText + mark });
          conversation.push({ role: 'user', content: RESUME_ASK });
          return null;
        }
        if (!streamRetried && !hookRetried && noContent && error?.status !== 401 && error?.status !== 403) {
          let verdict: unknown;
          try {
            verdict = await bus.waterfall('agent/request-error', failure.error);
          } catch {
            verdict = undefined;
          }
          checkStop();
          if (isRecord(verdict) && verdict.retry === true) {
            hookRetried = true;
            continue;
          }
        }
        throw new RunFailure(streamRetried ? `${failure.message}${RETRY_FAILED_SUFFIX}` : failure.message);
      }
    }
  };

  // ---- Tools (12–14) ----------------------------------------------------------------------------------
  // Call ids are unique within the run: a provider that numbers its calls per answer repeats them, and
  // the approval broker answers a repeated id and command with the earlier decision, so a second, different
  // edit of the same file would pass on the first one's approval without its diff being shown.
  const usedCallIds = new Set<string>();
  const uniqueCallId = (id: string, index: number): string => {
    let next = id || `call_${turn}_${index}`;
    for (let n = 2; usedCallIds.has(next); n += 1) next = `${id || 'call'}_${turn}_${index}_${n}`;
    usedCallIds.add(next);
    return next;
  };
  let offeredNow = offered;
  // The names of the tools offered now, worked out again only when the offer changes.
  let named: { tools: readonly ToolDefinition[]; names: Set<string> } | null = null;
  const offeredNames = () => {
    if (named?.tools !== offeredNow) named = { tools: offeredNow, names: new Set(offeredNow.map(toolName)) };
    return named.names;
  };

  const prepare = async (call: ModelToolCall, index: number): Promise<Prepared> => {
    const name = call.function?.name || 'tool';
    const args = call.function?.arguments || '{}';
    const id = call.id || `call_${turn}_${index}`;
    callbacks.onToolCall?.(id, name, args);
    events.emit('tool_requested', { callId: id, turn, name, args });
    let execName = name;
    let execArgs = args;
    let blocked = false;
    let blockReason = '';
    let out: unknown;
    let threw = false;
    try {
      out = await bus.waterfall('tools/pre-execute', { id, name, args });
    } catch (error) {
      checkStop();
      threw = true;
      hookError('tools/pre-execute', 'threw', errorText(error));
    }
    if (!threw && out === null) blocked = true;
    else if (isRecord(out)) {
      if (out.block === true) {
        blocked = true;
        if (isNonBlankText(out.reason)) blockReason = out.reason;
      } else {
        if (isFilledText(out.name)) execName = out.name;
        if (typeof out.args === 'string') execArgs = out.args;
      }
    }
    return {
      index,
      id,
      name,
      args,
      execName,
      execArgs,
      blocked,
      blockReason,
      signature: callSignature(execName, execArgs),
      startedAt: now(),
    };
  };

  const runTool = async (p: Prepared): Promise<ToolResult> => {
    let onStop: (() => void) | null = null;
    const stopped = new Promise<'stopped'>((resolve) => {
      onStop = () => resolve('stopped');
      if (signal?.aborted) resolve('stopped');
      else signal?.addEventListener('abort', onStop, { once: true });
    });
    try {
      const outcome = await Promise.race([
        execute(p.execName, p.execArgs, {
          ...options.toolContext,
          accessMode,
          signal,
          allowNetwork: options.allowNetwork,
          profile: options.profile,
          sessionId,
        }).then(
          (value) => ({ value }),
          (error: unknown) => ({ error }),
        ),
        stopped,
      ]);
      if (outcome === 'stopped') {
        return {
          content: `${p.execName}: выполнение прервано кнопкой Stop: инструмент не вернул результат; результат НЕ ПОДТВЕРЖДЁН — проверьте состояние перед повтором.`,
          isError: true,
        };
      }
      if ('value' in outcome) return outcome.value;
      if (signal?.aborted && isAbortError(outcome.error)) {
        return {
          content: isSideEffect(p.execName)
            ? `${p.execName}: ожидание прервано кнопкой Stop, соединение закрыто — runtime завершает уже запущенную команду при обрыве связи, поэтому результат НЕ ПОДТВЕРЖДЁН, и если эффект важен, проверьте состояние машины.`
            : `${p.execName}: выполнение прервано кнопкой Stop до получения результата; побочных эффектов у этого инструмента нет.`,
          isError: true,
        };
      }
      throw new RunFailure(errorText(outcome.error));
    } finally {
      if (onStop) signal?.removeEventListener('abort', onStop);
    }
  };

  const decide = async (
    p: Prepared,
    executedSignatures: Set<string>,
    finishReason: string | null,
  ): Promise<Decided> => {
    if (p.blocked) return { result: { content: p.blockReason || 'blocked by hook', isError: true } };
    if (p.execName in refused) return { result: policyDenied(refused[p.execName]!) };
    // The profile's denial is told as such, even for a call to a tool that was never offered.
    if (isDeniedByProfile(options.profile, p.execName))
      return { result: policyDenied(profileDeniedText(p.execName, options.agentName)) };
    if (isSideEffect(p.execName) && executedSignatures.has(p.signature)) {
      return {
        result: {
          content: `Дубликат вызова в этом ходу: ${p.execName} с такими же аргументами уже выполняется — повтор не запущен.`,
          isError: false,
        },
        duplicate: true,
      };
    }
    try {
      JSON.parse(p.execArgs);
    } catch {
      if (isTruncationFinish(finishReason)) {
        return {
          result: {
            content:
              `Аргументы ${p.execName} обрезаны: модель уперлась в лимит вывода (finish_reason=${finishReason}), JSON не дописан — вызов не исполнен ` +
              `(получено ${p.execArgs.length} символов). Запишите файл меньшими частями: сначала write_file с началом файла, затем edit_file для остального.`,
            isError: true,
            code: 'INVALID_ARGUMENT',
          },
          truncatedArgs: true,
        };
      }
      return { result: { content: INVALID_ARGS_TEXT, isError: true, code: 'INVALID_ARGUMENT' } };
    }
    const remembered = envMemory.get(p.execName);
    if (remembered) {
      return {
        result: {
          content: formatEnvironmentRefusal(remembered.kind, remembered.text, true),
          isError: true,
          ...(remembered.code ? { code: remembered.code } : {}),
        },
        fromMemory: true,
      };
    }
    if (offeredNames().has(p.execName)) {
      if (!isWriteTool(p.execName) && options.approvalRequiredForTool?.(p.execName)) {
        const approvalId = profileApprovalId(p.id);
        const command = profileApprovalCommand(p.execName);
        events.emit('approval_requested', { callId: p.id, command });
        const decision = broker ? await broker.request(approvalId, command, signal) : 'deny';
        events.emit('approval_resolved', { callId: p.id, command, decision });
        if (decision !== 'approve') return { result: policyDenied(profileApprovalDeniedText(p.execName)) };
      }
      return { result: await runTool(p), executed: true };
    }
    if (isWriteTool(p.execName)) {
      return {
        result: policyDenied(readOnlyWriteRefusal(p.execName, accessMode)),
      };
    }
    return {
      result: {
        content: `Инструмент ${p.execName} недоступен в режиме ${ACCESS_MODE_LABELS[accessMode]}`,
        isError: true,
      },
    };
  };

  const settleRuntimeApproval = async (p: Prepared, tool: ToolResult): Promise<ToolResult> => {
    if (!tool.needsApproval) return tool;
    if (
      typeof tool.approvalId !== 'string' ||
      tool.approvalId === '' ||
      typeof tool.command !== 'string' ||
      tool.command === ''
    ) {
      throw new RunFailure('Runtime approval missing operation identity');
    }
    const { approvalId, command } = tool;
    requestedApprovals.add(approvalId);
    events.emit('approval_requested', { callId: p.id, command });
    // The wait is opened before the owner is told: an automatic approval (Full Access, a remembered command)
    // answers inside the callback, and a decision given before the wait existed would be lost.
    const waiting: Promise<ApprovalDecision> = broker ? broker.request(p.id, command, signal) : Promise.resolve('deny');
    callbacks.onApproval?.({ callId: p.id, approvalId, command, ...(tool.preview ? { preview: tool.preview } : {}) });
    const decision = await waiting;
    const resolution = await resolver.send(approvalId, decision);
    if (!resolution.ok) throw new RunFailure(lostApprovalText(decision, resolution));
    if (resolution.result.needsApproval)
      throw new RunFailure(
        'Runtime не применил подтверждённую операцию: она не выполнена, на диске ничего не изменено.',
      );
    callbacks.onApprovalResolved?.(p.id);
    events.emit('approval_resolved', { callId: p.id, command, decision });
    if (decision === 'approve') return resolution.result;
    // The owner said no: a refusal without a policy code, so the row reads as the owner's denial, not as a
    // failure of the tool.
    const { code: _code, ...denied } = resolution.result;
    return { ...denied, isError: true, policyDenied: true };
  };

  const record = async (p: Prepared, decided: Decided, turnSteps: RunStep[], finishReason: string | null) => {
    const tool = await settleRuntimeApproval(p, decided.result);
    const durationMs = Math.max(0, Math.round(now() - p.startedAt));
    if (!p.blocked) await bus.emit('tools/post-execute', { callId: p.id, name: p.execName, result: tool });
    let text = isFilledText(tool.content) ? tool.content : NO_OUTPUT_TEXT;
    const environment = decided.fromMemory ? null : classifyEnvironmentRefusal(tool);
    if (environment) {
      if (environment === 'unboundWorkspace' && !envMemory.has(p.execName)) {
        envMemory.set(p.execName, { kind: environment, text, ...(tool.code ? { code: tool.code } : {}) });
        offeredNow = offeredNow.filter((t) => toolName(t) !== p.execName);
      }
      text = formatEnvironmentRefusal(environment, text);
    }
    const raw = text;
    const capped = capToolOutput(p.execName, text);
    breakers.record({
      tool: p.execName,
      isError: tool.isError === true,
      text: capped,
      truncated: decided.truncatedArgs === true,
      finishReason,
      environment: decided.fromMemory ? (envMemory.get(p.execName)?.kind ?? null) : environment,
      fromMemory: decided.fromMemory === true,
    });
    if (decided.executed && isSideEffect(p.execName)) executedSignatures.add(p.signature);
    const step: RunStep = {
      id: p.id,
      name: p.execName,
      args: p.execArgs,
      result: capped,
      isError: tool.isError === true,
      ...(tool.needsApproval !== undefined ? { needsApproval: tool.needsApproval } : {}),
      ...(typeof tool.command === 'string' ? { command: tool.command } : {}),
      ...(typeof tool.exitCode === 'number' ? { exitCode: tool.exitCode } : {}),
      ...(tool.preview ? { preview: tool.preview } : {}),
      ...(tool.policyDenied ? { policyDenied: true } : {}),
      ...(tool.code ? { code: tool.code } : {}),
      ...(decided.duplicate ? { duplicate: true as const } : {}),
      ...(tool.truncated || capped !== raw ? { resultTruncated: true as const } : {}),
      ...(isFilledText(tool.jobId) ? { jobId: tool.jobId } : {}),
      durationMs,
    };
    result.steps.push(step);
    turnSteps.push(step);
    options.notices?.observeStep?.(step);
    result.metrics.tools.push({ callId: p.id, name: p.execName, durationMs });
    await bus.emit('tools/result', step);
    callbacks.onToolResult?.(step);
    events.emit('tool_completed', { callId: p.id, turn, name: p.execName, content: capped, isError: step.isError });
    const message: ModelMessage = { role: 'tool', content: capped, tool_call_id: p.id };
    conversation.push(message);
    const messageIndex = conversation.length - 1;
    const payload: StepPayload = {
      runScope,
      sessionId,
      stepIndex: result.steps.length - 1,
      turn,
      call: { id: p.id, name: p.execName, arguments: p.execArgs },
      result: {
        content: capped,
        ...(raw !== capped ? { rawContent: raw } : {}),
        isError: step.isError,
        ...(step.code ? { code: step.code } : {}),
        ...(step.policyDenied ? { policyDenied: true } : {}),
        ...(step.duplicate ? { duplicate: true } : {}),
        ...(step.resultTruncated ? { resultTruncated: true } : {}),
        ...(step.exitCode !== undefined ? { exitCode: step.exitCode } : {}),
        durationMs,
        envRefusal: decided.fromMemory ? (envMemory.get(p.execName)?.kind ?? null) : environment,
      },
    };
    await bus.emit('step:after', payload, (message: string) => hookError('step:after', 'threw', message));
    if (!signal?.aborted) {
      const replaced = await safeWaterfall('tool:result-for-model', payload, messageIndex);
      if (typeof replaced === 'string') conversation[messageIndex] = { ...message, content: replaced };
    }
  };

  let executedSignatures = new Set<string>();

  const runToolCalls = async (calls: ModelToolCall[], finishReason: string | null): Promise<RunStep[]> => {
    const turnSteps: RunStep[] = [];
    executedSignatures = new Set<string>();
    const batchable = (name: string) => isParallelSafe(name) && !options.approvalRequiredForTool?.(name);
    let i = 0;
    while (i < calls.length) {
      const first = calls[i]!;
      const next = calls[i + 1];
      if (batchable(first.function.name) && next && batchable(next.function.name)) {
        // Prepared one after another, decided and run together, recorded in call order.
        const batch: Prepared[] = [];
        let alone: Prepared | null = null;
        while (i < calls.length && batchable(calls[i]!.function.name)) {
          const p = await prepare(calls[i]!, i);
          i += 1;
          if (!batchable(p.execName)) {
            alone = p;
            break;
          }
          batch.push(p);
        }
        const decided = await Promise.all(batch.map((p) => decide(p, executedSignatures, finishReason)));
        for (let k = 0; k < batch.length; k += 1) await record(batch[k]!, decided[k]!, turnSteps, finishReason);
        checkStop();
        if (alone) {
          await record(alone, await decide(alone, executedSignatures, finishReason), turnSteps, finishReason);
          checkStop();
        }
        continue;
      }
      const p = await prepare(first, i);
      i += 1;
      await record(p, await decide(p, executedSignatures, finishReason), turnSteps, finishReason);
      checkStop();
    }
    return turnSteps;
  };

  // ---- The loop ---------------------------------------------------------------------------------------
  try {
    loop: while (turn < maxTurns) {
      checkStop();
      turn += 1;
      result.turns = turn;
      events.emit('model_turn_started', { turn, model: options.model });

      drainInbox(true);
      await drainNotices();
      const appended = await safeWaterfall('context:append-for-model', { turn, runScope, sessionId });
      if (Array.isArray(appended)) {
        for (const text of appended) if (isNonBlankText(text)) conversation.push({ role: 'user', content: text });
      }
      checkStop();
      const assembledView = await safeWaterfall('context/assemble', conversation);
      let requestMessages = await assembleRequest(
        Array.isArray(assembledView) ? (assembledView as ModelMessage[]) : conversation,
      );
      checkStop();
      const toolsSent = offeredNow;

      const measure = (messages: ModelMessage[]) => {
        const sys =
          messages[0]?.role === 'system' && typeof messages[0].content === 'string' ? messages[0].content : null;
        return measureContext(messages, sys, toolsSent, null, window, null, sizer);
      };
      let measurement = measure(requestMessages);
      if (window !== null && isCompactionDue(measurement.projectedTokens, window)) {
        const estimate = measurement.projectedTokens;
        const due =
          estimate > window ||
          !compactedOnce ||
          estimate > estimateAfterCompaction + Math.max(128, Math.floor(window * 0.05));
        if (due) {
          for (const aggressive of [false, true]) {
            if (aggressive && !(measurement.projectedTokens > window)) break;
            const compaction = await compactContext({
              client: options.client as unknown as Parameters<typeof compactContext>[0]['client'],
              model: options.model,
              system: textOr(conversation[0]?.content, null),
              messages: conversation,
              tools: toolsSent,
              trigger: 'auto',
              signal,
              aggressive,
              contextWindow: window,
            });
            if (compaction.compacted) {
              conversation = compaction.messages;
              requestMessages = conversation;
              measurement = measure(requestMessages);
              compactedOnce = true;
              estimateAfterCompaction = measurement.projectedTokens;
              callbacks.onCompacted?.({
                summary: compaction.summary,
                meta: compaction.meta,
                messages: compaction.messages,
              });
              if (compaction.meta.keptMessages <= 1) break;
            }
          }
        }
      }
      result.contextPressure = measurement;
      events.emit('context_measured', {
        turn,
        projectedTokens: measurement.projectedTokens,
        contextWindow: measurement.contextWindow,
        occupancy: measurement.occupancy,
      });
      if (measurement.occupancy !== null && measurement.occupancy > 1) {
        result.answer =
          `[Прерывание] предполагаемый размер запроса ${measurement.projectedTokens} ток. превышает окно контекста модели ${window} ток. — ` +
          'запрос не отправлен, чтобы не потерять середину контекста. Сократите задачу или переключите модель с большим окном.';
        answerSet = true;
        conversation.push({ role: 'assistant', content: result.answer });
        reason = 'context_limit';
        break loop;
      }
      await bus.emit('agent/pre-step', { turn, messages: requestMessages, runScope, task: options.task });
      await bus.emit('agent/request', { turn, model: options.model, messageCount: requestMessages.length });
      checkStop();

      const outcome = await requestTurn(requestMessages, toolsSent);
      if (outcome === null) {
        publishConversation();
        continue;
      }
      result.metrics.turns.push(outcome.measurement);
      if (outcome.usage) {
        result.usage = outcome.usage;
        result.metrics.usages.push(outcome.usage);
      }
      callbacks.onTurn?.({ ...outcome.measurement, usage: outcome.usage });
      checkStop();
      events.emit('model_turn_completed', {
        turn,
        model: options.model,
        text: outcome.text,
        toolCallCount: outcome.toolCalls.length,
      });
      lastTurnText = outcome.text;

      if (outcome.toolCalls.length === 0) {
        if (isTruncationFinish(outcome.finishReason)) {
          lastTruncated = true;
          result.truncated = true;
          conversation.push({ role: 'assistant', content: outcome.text });
          if (result.continuations < maxContinuations) {
            result.continuations += 1;
            conversation.push({ role: 'user', content: CONTINUE_TRUNCATED });
            publishConversation();
            continue;
          }
          result.answer = `${visibleText}\n\n${TRUNCATION_EXHAUSTED}`;
          answerSet = true;
          reason = 'completed';
          drainInbox(false);
          break loop;
        }
        lastTruncated = false;
        if (outcome.filtered) {
          // What the filter let through is shown, and said to be cut, not passed off as the whole answer.
          conversation.push({ role: 'assistant', content: outcome.text });
          result.answer = visibleText !== '' ? `${visibleText}\n\n${FILTER_CUT}` : FILTER_CUT;
          answerSet = true;
          reason = 'completed';
          drainInbox(false);
          break loop;
        }
        result.answer = visibleText;
        answerSet = true;
        conversation.push({ role: 'assistant', content: outcome.text });
        publishConversation();
        const arrived = drainInbox(true);
        if (arrived && turn < maxTurns) continue;
        reason = arrived ? 'turn_limit' : 'completed';
        break loop;
      }

      lastTruncated = false;
      // The calls go back as the provider sent them, members unknown here included; only a missing or
      // repeated id and raw control characters in the arguments are mended.
      const repaired: ModelToolCall[] = outcome.toolCalls.map((c, index) => ({
        ...c,
        id: uniqueCallId(c.id, index),
        type: c.type || 'function',
        function: { ...c.function, arguments: repairToolArguments(c.function.arguments) },
      }));
      conversation.push({
        role: 'assistant',
        content: outcome.text === '' ? null : outcome.text,
        ...outcome.fields,
        tool_calls: repaired,
      });
      const turnSteps = await runToolCalls(repaired, outcome.finishReason);
      separatorPending = true;
      publishConversation();
      const tripped = breakers.tripped();
      if (tripped) {
        result.answer = tripped;
        answerSet = true;
        conversation.push({ role: 'assistant', content: tripped });
        reason = 'circuit_breaker';
        break loop;
      }
      if (options.validate) {
        const verdict = await options.validate(turnSteps);
        checkStop();
        if (isNonBlankText(verdict)) conversation.push({ role: 'user', content: `[Проверка изменений]\n${verdict}` });
      }
    }

    // ---- End (16) ---------------------------------------------------------------------------------------
    // Parent messages that came too late for a request are kept as undelivered.
    drainInbox(false);
    if (!answerSet) {
      result.answer = visibleText !== '' ? visibleText : lastTurnText;
      if (lastTruncated) result.answer = `${result.answer}\n\n${TRUNCATION_EXHAUSTED}`;
    }
    const replaced = await safeWaterfall('agent/turn-stopping', reason);
    if (typeof replaced === 'string' && TERMINAL_REASONS.includes(replaced as TerminalReason))
      reason = replaced as TerminalReason;
    result.terminalReason = reason;
    result.messages = conversation;
    events.emit('terminal', { reason, turns: turn });
    return result;
  } catch (error) {
    const stopped = signal?.aborted === true;
    for (const approvalId of requestedApprovals)
      if (!resolver.wasSent(approvalId)) void resolver.send(approvalId, 'deny', { ignoreStop: true });
    // After Stop the run's own explanation (a lost approval answer) is kept; anything else reads as the stop.
    const message = error instanceof RunFailure || !stopped ? errorText(error) : STOP_TEXT;
    result.terminalReason = stopped ? 'aborted' : 'failed';
    result.messages = conversation;
    events.emit('terminal', { reason: result.terminalReason, turns: turn, error: message });
    if (stopped) throw abortError(message);
    throw error instanceof RunFailure ? new Error(error.message) : error;
  } finally {
    broker?.close();
  }
}
