// Runs executed by the daemon: the run mode, creating a run for a prompt, following its events into the
// same conversation rows a local run writes, answering its approvals, questions and client tools,
// lowering its rights, its credential, and re-attaching after a reload. Rows carry a `runRef` key, so a
// replay after a reconnect or a reload finds its rows instead of adding them again.
import type { PlanItem, TrajectoryStep } from '../../sessions/transcript';
import { resolveApiBase } from '../../shell/services/api/vendor';
import { normalizeProviderBaseUrl } from '../../shell/services/api/providerClient';
import type { ProviderRecord } from '../../shell/services/settings/types';
import { errorMessage, isFilledText, isObject, textOf, textOr } from '../../values';
import { bootstrapDaemon } from '../../daemon/endpoints';
import {
  createLiveRunScheduler,
  type LiveRunScheduler,
  type RunEvent,
  type RunSubscription,
} from '../../daemon/runEvents';
import {
  classifyCreateFailure,
  createRunsClient,
  isRunInterrupted,
  localTurnNotice,
  probeRunMode,
  ServerRunsError,
  toolCallLabel,
  type CompactSessionResult,
  type PendingApprovalRecord,
  type RunChatMessage,
  type RunsClient,
} from '../../daemon/runs';
import {
  RESUMED_NOTE,
  RunEventReducer,
  toolDurationMs,
  turnTimingRecord,
  type RunEffect,
  type TerminalEffect,
} from '../../daemon/runReducer';
import {
  applyPolicyUpdate,
  chooseCredentialSource,
  createCredentialCoordinator,
  credentialProblemNotice,
  credentialPushedNotice,
  policyDowngrade,
  policyDowngradeFailedNotice,
  policyDowngradeNotice,
  recallCredentialSource,
  rememberCredentialSource,
  type CredentialCoordinator,
  type CredentialSource,
  type PushOutcome,
  type RunPolicy,
} from '../../daemon/runCredentials';
import { usageInputTokens, runTotals, type RunMeasurements } from '../run/metrics';
import type { ApprovalDesk, PendingApproval } from '../tools/approvalDesk';
import { ApprovalBroker, type PendingQuestion, type QuestionAnswer } from '../tools/brokers';
import { shouldAutoApprove } from '../tools/policy';
import type { FsBinding, ToolResult, VirtualScope } from '../tools/types';
import {
  logWithAwaiting,
  logWithResult,
  settleAwaitingSteps,
  WORKER_STOPPED_TEXT,
  type WorkerLogStep,
} from '../workers/registry';
import { goalRoundPrompt } from '../goals/goalRounds';
import type { DelegableAgent } from '../workers/launch';
import { createReasoningRows, type ReasoningRows } from '../controller/reasoningRows';
import { chooseReattach, clearActiveRun, readActiveRun, writeActiveRun, type ActiveRunRecord } from './activeRun';

export const RECONNECTING_TEXT = 'Переподключаюсь к демону…';
export const slowReconnectText = (seconds: number) =>
  `${RECONNECTING_TEXT} Демон не отвечает дольше минуты: запуск считается идущим, проверяю раз в ${seconds} с; уже полученные строки сохранены.`;
export const RUN_FORGOTTEN_NOTICE =
  'Демон больше не знает этот запуск (он перезапускался или запуск удалён): уже полученные строки сохранены, результат оставшейся части хода не подтверждён.';
export const SERVER_MODE_LOST_NOTICE =
  'Фоновый режим больше недоступен: уже полученные строки сохранены. Следующий ход выполняется на устройстве и прервётся, если обновить страницу.';
export const SERVER_MODE_UNAVAILABLE = 'Фоновый режим недоступен.';
export const SERVER_MODE_UNAVAILABLE_NOTICE =
  'Фоновый режим недоступен: следующий ход выполняется на устройстве и прервётся, если обновить страницу.';
export const NO_PROVIDER_ROUTE =
  'Не удалось определить адрес провайдера: не задан Base URL и страница открыта без origin.';
export const RUN_LIST_FAILED = (error: string) => `Не удалось получить список серверных запусков: ${error}`;
export const APPROVE_FAILED = (error: string) => `Не удалось подтвердить операцию серверного запуска: ${error}`;
export const DECISION_FAILED = (error: string) => `Решение по операции серверного запуска не доставлено: ${error}`;
export const ANSWER_FAILED = (error: string) => `Ответ на вопрос серверного запуска не доставлен: ${error}`;
export const STOP_FAILED = (error: string) => `Серверный запуск не удалось остановить: ${error}`;
export const CLIENT_TOOL_FAILED = (error: string) => `Клиентский инструмент не выполнился: ${error}`;
export const truncatedNotice = (n: number | null) =>
  `Журнал серверного запуска усечён: события до #${n ?? '?'} уже удалены. Ранняя часть ответа недоступна.`;
export const CANCELLED_EMPTY = 'Остановлено: результат может быть неполным — проверьте состояние файлов.';
export const FAILED_EMPTY = (message: string | null) =>
  `Серверный запуск завершился без ответа${message ? `: ${message}` : ''}.`;
export const FAILED_TEXT = 'Серверный запуск завершился ошибкой';
export const DETACHED_DENIAL_TEXT = 'серверный запуск отсоединён до ответа';
export const COMPLETED_EMPTY = 'Запуск завершён: completed';
export const goalRoundText = (round: number | null, max: number | null) =>
  round !== null && max !== null ? `Автоматический раунд цели ${round} из ${max}.` : 'Автоматический раунд цели.';

/** Reconnect notices of earlier attachments, dropped when a run is attached again. */
const OLD_RECONNECT_PREFIXES = [
  RECONNECTING_TEXT,
  'Поток журнала серверного запуска прервался',
  'Поток журнала серверного запуска прерывался',
  'Поток журнала серверного запуска возобновлён',
  'Демон не отвечает дольше минуты',
];
const QUESTION_LIFETIME_MS = 604_800_000;
const CURSOR_WRITE_EVERY = 50;
const GOAL_STOP_QUIET = new Set(['no-goal', 'not-active', 'not-armed', 'busy', 'stopped']);
const WORKER_DONE_GRACE_MS = 2500;
const WORKER_DONE_LATEST_MS = 60_000;
const GOAL_READ_MS = 3000;
const PROFILE_READ_MS = 2000;

/** The value of `promise`, or null once `ms` have passed (the read is then aborted). */
async function within<V>(
  ms: number,
  read: (signal: AbortSignal) => Promise<V>,
  setTimer: (fn: () => void, ms: number) => unknown,
  clearTimer: (h: unknown) => void,
): Promise<V | null> {
  const abort = new AbortController();
  let timer: unknown = null;
  const late = new Promise<null>((resolve) => {
    timer = setTimer(() => {
      abort.abort();
      resolve(null);
    }, ms);
  });
  try {
    return await Promise.race([read(abort.signal).catch(() => null), late]);
  } finally {
    clearTimer(timer);
  }
}

export type RunModeState = 'unknown' | 'server' | 'local';
export type RowInput = Omit<TrajectoryStep, 'id' | 'ts'>;
export type ProviderRoute = { kind: 'account' } | { kind: 'byok'; provider: ProviderRecord };

export interface ServerWorkerEntry {
  id: string;
  runId: string;
  task: string;
  background: boolean;
  status: string;
  result: string;
  log: WorkerLogStep[];
  agent?: string;
  sessionId: string | null;
  startedAt: number;
  finishedAt?: number;
  steps?: number | null;
  currentTool?: string | null;
  currentToolDetail?: string | null;
  server: true;
}

/** What the attachment needs of the run controller; the controller hands in closures over its own state. */
export interface ServerRunHost {
  now(): number;
  currentSessionId(): string | null;
  settings(): {
    access_mode?: unknown;
    confirm_even_in_full_access?: unknown;
    auto_continue_after_background?: unknown;
  };
  trajectory(): readonly TrajectoryStep[];
  messages(): readonly unknown[];
  setTrajectory(next: TrajectoryStep[]): void;
  setMessages(messages: RunChatMessage[]): void;
  setPlan(plan: PlanItem[]): void;
  addRow(row: RowInput): string;
  patchRow(id: string, patch: Partial<TrajectoryStep>): void;
  setChatError(text: string | null): void;
  setLiveAnswer(text: string, now?: boolean): void;
  /** The live reasoning text of a row with its thinking time as of that text. */
  setLiveText(rowId: string, text: string, reasoningMs: number): void;
  running(state: { runId: string; startedAt: number } | null): void;
  activeToolCalls(
    update: (calls: { id: string; name: string; args: string }[]) => { id: string; name: string; args: string }[],
  ): void;
  contextMeter(meter: { projectedTokens: number; contextWindow: number | null; occupancy: number | null }): void;
  wire(stats: { wire: string; ttftMs: number | null }): void;
  deliverables(update: (list: unknown[]) => unknown[]): void;
  diffs(): { id: string; status: string; [k: string]: unknown }[];
  setDiffs(
    next:
      | { id: string; path: string; before: string; after: string; ts: number; status: 'proposed' | 'applied' }[]
      | ((list: never[]) => never[]),
  ): void;
  desk: ApprovalDesk;
  questionsChanged(): void;
  workers(update: (list: ServerWorkerEntry[]) => ServerWorkerEntry[]): void;
  saveNow(): void;
  hydrating(sessionId: string): boolean;
  /** Runs a client tool of the daemon's run against that run's own folder (or virtual files). */
  runClientTool(name: string, args: string, binding: FsBinding, signal: AbortSignal): Promise<ToolResult>;
  /** The name of the agent the session runs as, the label of a worker launched without one. */
  sessionAgent(): string | null;
  /** Where a session without folder keeps its files; none when it has no place for them. */
  virtualScope(sessionId: string): VirtualScope | null;
  writeVirtualFile(scope: VirtualScope, path: string, text: string): void;
  accountToken(): string | null;
  refreshAccountToken(): Promise<string | null>;
  providerCredential(providerId: string): { name: string; apiKey: string } | null;
  generateTitle(sessionId: string, task: string, answer: string): void;
  /** The daemon refused this provider's base URL (as the settings hold it). */
  providerRefused(baseUrl: string): void;
  /** The session's goal in the run's own folder, for the prompt of an automatic goal round; none when it cannot be read. */
  readGoal(
    workspace: string,
    signal: AbortSignal,
  ): Promise<{ objective: string; successCriteria: string | null } | null>;
  /** The active agent's profile and the owner's access mode capped by it, for a re-attached run. */
  reattachProfile(
    signal: AbortSignal,
  ): Promise<{ profile: StartInput['profile']; accessMode: RunPolicy['accessMode'] } | null>;
  /** Marks the session for a generated title when it still has its automatic one; true when it does. */
  titleCandidate(sessionId: string): boolean;
  /** The last prompt row of the conversation, the parent of a re-attached run's rows. */
  promptRowId(): string | null;
  runEnded(): void;
  changed(): void;
}

export interface ServerRunsOptions {
  host: ServerRunHost;
  /** The runs client; a failure to make one means local mode. */
  createClient?: () => RunsClient;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export interface StartInput {
  text: string;
  sessionId: string;
  workspacePath: string | null;
  model: string;
  route: ProviderRoute | null;
  seed: readonly unknown[];
  system: string;
  tools: readonly { name?: unknown; function?: { name?: unknown } }[];
  clientTools: readonly unknown[];
  askTools: readonly string[];
  profile: Parameters<typeof shouldAutoApprove>[1];
  accessMode: RunPolicy['accessMode'];
  plan: readonly PlanItem[];
  contextWindow: number | null;
  maxOutputTokens: number;
  braveKey: string;
  /** The project's agents a delegation inside the run can name; none when they could not be read. */
  agents?: readonly DelegableAgent[];
  promptRowId: string | null;
  /** Still the prompt being sent (no stop, no session change). */
  current(): boolean;
}

interface WorkerFollow {
  workerId: string;
  runId: string;
  task: string;
  launchRow: string;
  reducer: RunEventReducer;
  /** The worker's calls as its own stream announced them, for the steps of its log. */
  calls: Map<string, { name: string; args: string }>;
  autoApproved: Set<string>;
  live: boolean;
  ended: boolean;
  doneTimer: unknown;
  done: Record<string, unknown> | null;
}

interface Attachment {
  runId: string;
  sessionId: string;
  client: RunsClient;
  reducer: RunEventReducer;
  /** The run's own folder (or virtual files): its client tools run there and its previews land there. */
  binding: FsBinding;
  policy: RunPolicy;
  credential: CredentialSource;
  profile: StartInput['profile'];
  model: string;
  startedAt: number;
  promptRowId: string | null;
  promptText: string;
  reattach: boolean;
  replayUntil: number;
  contextWindow: number | null;
  sequence: number;
  streamEvents: number;
  measurements: RunMeasurements;
  callRows: Map<string, string>;
  callNames: Map<string, string>;
  reasoning: ReasoningRows;
  /** The daemon's time of the event being applied. */
  eventAt: number;
  approvals: Map<string, string>;
  questions: PendingQuestion[];
  workers: Map<string, WorkerFollow>;
  workerLabels: Map<string, { task: string; agent: string | null }>;
  notes: Set<string>;
  truncated: boolean;
  lastGoalNote: string | null;
  broker: ApprovalBroker;
  abort: AbortController;
  title: boolean;
  done: boolean;
}

const codeOf = (error: unknown) =>
  error instanceof ServerRunsError ? error.code : (error as { code?: unknown } | null)?.code;
const statusOf = (error: unknown) => (error instanceof ServerRunsError ? error.status : undefined);
/** A refused cancel of a run that has already ended, or that the daemon no longer knows. */
const cancelTooLate = (error: unknown) => codeOf(error) === 'RUN_FINISHED' || statusOf(error) === 404;

/** The assistant's row that tells the turn failed, as a local run writes it. */
const failureRow = (text: string): RowInput =>
  ({
    kind: 'message',
    role: 'assistant',
    content: text,
    continuationNotice: true,
    turnFailure: { details: null },
  }) as RowInput;

function planStatus(status: string): PlanItem['status'] {
  if (status === 'in_progress' || status === 'active' || status === 'running')
    return 'in_progress' as PlanItem['status'];
  if (status === 'done' || status === 'completed' || status === 'complete') return 'done' as PlanItem['status'];
  return 'pending' as PlanItem['status'];
}

function previewOf(value: unknown): { path: string; before: string; after: string } | null {
  if (!isObject(value) || typeof value['path'] !== 'string' || typeof value['after'] !== 'string') return null;
  return {
    path: value['path'],
    before: textOf(value['before']),
    after: value['after'],
  };
}

/** A worker's tool result as a step of its log, with what the daemon told of it, in a local run's fields. */
function workerStep(e: Record<string, unknown>, args: string | undefined, autoApproved: boolean) {
  const details = (e['details'] ?? {}) as Record<string, unknown>;
  const preview = previewOf(details['preview']);
  const duration = toolDurationMs(details);
  return {
    id: String(e['callId']),
    name: String(e['name']),
    ...(args !== undefined ? { args } : {}),
    result: String(e['result'] ?? ''),
    isError: e['isError'] === true,
    ...(isFilledText(details['command']) ? { command: details['command'] } : {}),
    ...(typeof details['exitCode'] === 'number' ? { exitCode: details['exitCode'] } : {}),
    ...(typeof details['code'] === 'string' ? { code: details['code'] } : {}),
    ...(details['policyDenied'] === true ? { policyDenied: true } : {}),
    ...(details['duplicate'] === true ? { duplicate: true } : {}),
    ...(details['resultTruncated'] === true ? { resultTruncated: true } : {}),
    ...(isFilledText(details['jobId']) ? { jobId: details['jobId'] } : {}),
    ...(preview ? { preview } : {}),
    ...(duration !== null ? { durationMs: duration } : {}),
    ...(autoApproved ? { autoApproved: true } : {}),
  };
}

export class ServerRuns {
  private readonly host: ServerRunHost;
  private readonly createClient: () => RunsClient;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private client: RunsClient | null = null;
  private runMode: RunModeState = 'unknown';
  private attachment: Attachment | null = null;
  private reconnecting = false;
  private readonly scheduler: LiveRunScheduler;
  private readonly credentials: CredentialCoordinator;
  private readonly refusedBases = new Set<string>();
  private readonly reattachTried = new Set<string>();
  private probing: Promise<RunModeState> | null = null;
  private closed = false;

  constructor(options: ServerRunsOptions) {
    this.host = options.host;
    this.createClient = options.createClient ?? (() => createRunsClient());
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    this.scheduler = createLiveRunScheduler({ isFocused: (id) => this.attachment?.runId === id });
    this.credentials = createCredentialCoordinator({
      refresh: () => this.host.refreshAccountToken(),
      push: async (runId, credential) => {
        const client = this.client;
        if (!client) throw new Error('no runs client');
        await client.credential(runId, credential);
      },
      providerCredential: (id) => this.host.providerCredential(id),
      currentToken: () => this.host.accountToken(),
      liveRuns: () => (this.attachment ? [this.attachment.runId] : []),
    });
  }

  get mode(): RunModeState {
    return this.runMode;
  }

  get attached(): boolean {
    return this.attachment !== null;
  }

  get attachedRunId(): string | null {
    return this.attachment?.runId ?? null;
  }

  get daemonReconnecting(): boolean {
    return this.reconnecting;
  }

  get questions(): PendingQuestion[] {
    return this.attachment?.questions ?? [];
  }

  /** Once the page has booted: whether the daemon runs agents. A stored live run makes the probe patient. */
  probe(): Promise<RunModeState> {
    if (this.probing) return this.probing;
    this.probing = (async () => {
      try {
        this.client = this.createClient();
      } catch {
        this.setMode('local');
        return this.runMode;
      }
      // In a plain browser the page learns the daemon's token from the start-up bootstrap.
      await bootstrapDaemon().catch(() => null);
      const record = readActiveRun();
      const client = this.client;
      try {
        const result = await probeRunMode((signal?: AbortSignal) => client.probe(signal), {
          liveRunExpected: record !== null && record.ended !== true,
          cancelled: () => this.closed,
        });
        this.setMode(result.mode);
      } catch {
        this.setMode('local');
      }
      if (this.runMode === 'server') this.maybeReattach();
      return this.runMode;
    })();
    return this.probing;
  }

  private setMode(mode: RunModeState): void {
    if (this.runMode === mode) return;
    this.runMode = mode;
    this.host.changed();
  }

  close(): void {
    this.closed = true;
    this.detach();
    this.scheduler.close();
  }

  // ---- rows ------------------------------------------------------------------------------------------------

  /** The run's reasoning rows, one per turn, keyed so that a replay finds them. */
  private reasoningRows(runId: string, sessionId: string, promptRowId: string | null): ReasoningRows {
    const current = () => this.host.currentSessionId() === sessionId;
    return createReasoningRows({
      addRow: (row, turn) => {
        const key = `${runId}|reasoning|${turn}`;
        const found = this.findRow(key);
        if (found && this.storedLonger(found.id, row.content)) return found.id;
        return this.keyedRow(
          key,
          {
            kind: 'message',
            role: 'reasoning',
            phase: 'think',
            parentId: promptRowId ?? undefined,
            ...row,
          } as RowInput,
          true,
        );
      },
      updateRow: (id, patch) => current() && !this.storedLonger(id, patch.content) && this.host.patchRow(id, patch),
      publish: (id, text, ms) => current() && this.host.setLiveText(id, text, ms),
      now: () => this.host.now(),
      setTimer: this.setTimer,
    });
  }

  /** A replay of a cut event log starts inside a turn: a reasoning row keeps the longer text stored before
   * the reload (a retried turn empties its row first). */
  private storedLonger(id: string, text: string): boolean {
    return String(this.host.trajectory().find((r) => r.id === id)?.content ?? '').length > text.length;
  }

  private findRow(key: string): TrajectoryStep | undefined {
    return this.host.trajectory().find((r) => r['runRef'] === key);
  }

  /** The row with this key, added when it is not there yet. */
  private keyedRow(key: string, row: RowInput, update = false): string {
    const found = this.findRow(key);
    if (found) {
      if (update) this.host.patchRow(found.id, row as Partial<TrajectoryStep>);
      return found.id;
    }
    return this.host.addRow({ ...row, runRef: key } as RowInput);
  }

  private removeRows(test: (row: TrajectoryStep) => boolean): void {
    const rows = this.host.trajectory();
    if (rows.some(test)) this.host.setTrajectory(rows.filter((r) => !test(r)));
  }

  private note(text: string, key?: string): void {
    const row: RowInput = { kind: 'message', role: 'assistant', content: text, continuationNotice: true } as RowInput;
    if (key) this.keyedRow(key, row);
    else this.host.addRow(row);
  }

  // ---- starting a run --------------------------------------------------------------------------------------

  /** "attached": the daemon runs the prompt; "ended": the attempt ended with a shown error; "local": run it here. */
  async start(input: StartInput): Promise<'attached' | 'ended' | 'local'> {
    const client = this.client;
    if (this.runMode !== 'server' || !client) return 'local';
    const fallback = (reason: 'folderless' | 'provider' | 'workspace') => {
      const text = localTurnNotice(reason);
      const shown = reason === 'folderless' && this.host.trajectory().some((r) => r.content === text);
      if (!shown) this.note(text);
      return 'local' as const;
    };
    if (!input.workspacePath) return fallback('folderless');
    let provider: Record<string, unknown>;
    try {
      const route = this.providerRoute(input);
      if (!route) return this.failAttempt(NO_PROVIDER_ROUTE);
      provider = route;
    } catch (error) {
      return this.failAttempt(errorMessage(error));
    }
    if (provider['kind'] === 'byok' && this.refusedBases.has(String(provider['baseUrl']))) return fallback('provider');

    const settings = this.host.settings();
    const autoApprove = input.accessMode === 'full_access' && settings.confirm_even_in_full_access !== true;
    const request = {
      sessionId: input.sessionId,
      workspace: input.workspacePath,
      model: input.model,
      accessMode: input.accessMode,
      messages: input.seed,
      system: input.system,
      clientTools: input.clientTools,
      toolPolicy: {
        allow: input.tools.map((t) => String(t.function?.name ?? t.name ?? '')).filter((n) => n !== ''),
        ask: [...input.askTools],
      },
      ...(input.agents ? { agents: input.agents } : {}),
      autoApprove,
      plan: input.plan.map((p) => ({ id: p.id, text: p.text, status: p.status })),
      contextWindow: input.contextWindow ?? undefined,
      maxOutputTokens: input.maxOutputTokens,
      autoContinue: settings.auto_continue_after_background !== false,
      goal: { rounds: true },
      braveKey: input.braveKey,
      provider,
    };
    let created: { runId: string; sequence: number };
    try {
      created = await client.create(request);
    } catch (error) {
      const reason = classifyCreateFailure(error);
      if (reason === 'provider') {
        this.refusedBases.add(String(provider['baseUrl']));
        if (input.route?.kind === 'byok') this.host.providerRefused(input.route.provider.base_url);
      }
      if (reason) return fallback(reason);
      if (statusOf(error) === 404) {
        this.setMode('local');
        this.host.setChatError(SERVER_MODE_UNAVAILABLE);
        this.note(SERVER_MODE_UNAVAILABLE_NOTICE);
        return 'ended';
      }
      const code = codeOf(error);
      return this.failAttempt(isFilledText(code) ? `${errorMessage(error)} (${code})` : errorMessage(error));
    }
    if (!input.current()) {
      void client.cancel(created.runId).catch(() => undefined);
      return 'ended';
    }
    const credential: CredentialSource =
      provider['kind'] === 'byok'
        ? { kind: 'byok', providerId: input.route?.kind === 'byok' ? input.route.provider.id : null }
        : { kind: 'account' };
    writeActiveRun({ runId: created.runId, sessionId: input.sessionId, cursor: created.sequence });
    rememberCredentialSource(created.runId, credential);
    this.attach({
      client,
      runId: created.runId,
      sessionId: input.sessionId,
      binding: this.bindingOf(input.workspacePath, input.sessionId),
      after: created.sequence,
      seed: input.seed,
      model: input.model,
      policy: { accessMode: input.accessMode, autoApprove },
      profile: input.profile,
      credential,
      sentCredential: textOr(provider['apiKey'], null),
      reattach: false,
      replayUntil: 0,
      promptRowId: input.promptRowId,
      promptText: input.text,
      contextWindow: input.contextWindow,
      title: true,
    });
    return 'attached';
  }

  private failAttempt(text: string): 'ended' {
    this.host.setChatError(text);
    this.host.addRow(failureRow(text));
    return 'ended';
  }

  private providerRoute(input: Pick<StartInput, 'route' | 'model'>): Record<string, unknown> | null {
    const route = input.route;
    if (route?.kind === 'byok') {
      const p = route.provider;
      const wire =
        p.wire_api === 'auto' || p.wire_api === 'chat_completions' || p.wire_api === 'responses'
          ? { wireApi: p.wire_api }
          : {};
      return {
        kind: 'byok',
        baseUrl: normalizeProviderBaseUrl(p.base_url),
        apiKey: p.api_key ?? '',
        model: input.model,
        ...wire,
      };
    }
    let base = resolveApiBase();
    try {
      base = new URL(base, typeof location !== 'undefined' ? location.href : undefined).href;
    } catch {
      return null;
    }
    base = base.replace(/\/+$/, '').replace(/\/v1$/, '');
    return { kind: 'account', baseUrl: `${base}/v1`, apiKey: this.host.accountToken() ?? '', model: input.model };
  }

  // ---- attaching -------------------------------------------------------------------------------------------

  private attach(a: {
    client: RunsClient;
    runId: string;
    sessionId: string;
    binding: FsBinding;
    after: number;
    seed: readonly unknown[];
    model: string;
    policy: RunPolicy;
    profile: StartInput['profile'];
    credential: CredentialSource;
    sentCredential: string | null;
    reattach: boolean;
    replayUntil: number;
    promptRowId: string | null;
    promptText: string;
    contextWindow: number | null;
    title: boolean;
    pendingApproval?: {
      callId: string;
      approvalId: string;
      command: string;
      preview: unknown;
      kind: string | null;
      expiresAt: number | null;
    } | null;
    pendingQuestion?: {
      questionId: string;
      question: string;
      options: { id: string; label: string }[];
      allowText: boolean;
    } | null;
  }): void {
    const startedAt = this.host.now();
    const att: Attachment = {
      runId: a.runId,
      sessionId: a.sessionId,
      client: a.client,
      reducer: new RunEventReducer({ runId: a.runId, model: a.model, seedMessages: a.seed }),
      binding: a.binding,
      policy: a.policy,
      credential: a.credential,
      profile: a.profile,
      model: a.model,
      startedAt,
      promptRowId: a.promptRowId,
      promptText: a.promptText,
      reattach: a.reattach,
      replayUntil: a.replayUntil,
      contextWindow: a.contextWindow,
      sequence: a.after,
      streamEvents: 0,
      measurements: { turns: [], tools: [], usages: [] },
      callRows: new Map(),
      callNames: new Map(),
      reasoning: this.reasoningRows(a.runId, a.sessionId, a.promptRowId),
      eventAt: startedAt,
      approvals: new Map(),
      questions: [],
      workers: new Map(),
      workerLabels: new Map(),
      notes: new Set(),
      truncated: false,
      lastGoalNote: null,
      broker: new ApprovalBroker(),
      abort: new AbortController(),
      title: a.title,
      done: false,
    };
    this.attachment = att;
    this.host.running({ runId: a.runId, startedAt });
    this.removeRows(
      (r) =>
        r['runRef'] === `${a.runId}|stream_drop` ||
        (r.role === 'assistant' &&
          r['continuationNotice'] === true &&
          !r['runRef'] &&
          OLD_RECONNECT_PREFIXES.some((p) => typeof r.content === 'string' && r.content.startsWith(p))),
    );
    if (a.pendingApproval)
      this.applyEffect(
        att,
        { type: 'approval_request', ...a.pendingApproval, expiresAt: a.pendingApproval.expiresAt ?? 0, auto: false },
        false,
      );
    if (a.pendingQuestion) this.applyEffect(att, { type: 'question', ...a.pendingQuestion, callId: '' }, false);
    void this.credentials.attached(a.runId, a.sentCredential, a.credential);
    this.scheduler.add(
      a.runId,
      {
        open: (cursor, handlers) =>
          a.client.subscribe(
            a.runId,
            cursor,
            {
              onEvent: handlers.onEvent,
              onEnd: handlers.onEnd,
              onDrop: (drop) => this.attachment === att && this.onDrop(att, drop),
              onReconnect: () => this.attachment === att && this.onReconnect(att),
            },
            { priority: true, persistent: true },
          ) as RunSubscription,
        onEvent: (event) => this.attachment === att && this.onEvent(att, event),
        onGone: () => undefined,
      },
      { cursor: a.after },
    );
    if (a.reattach) void this.listWorkers(att);
    this.host.changed();
  }

  private async listWorkers(att: Attachment): Promise<void> {
    let workers;
    try {
      workers = await att.client.workers(att.runId, att.abort.signal);
    } catch {
      return;
    }
    if (this.attachment !== att) return;
    for (const w of workers) {
      this.workerStarted(
        att,
        {
          workerId: w.workerId,
          runId: w.runId,
          task: w.task,
          background: w.background,
          status: w.status,
          agent: w.agent,
        },
        true,
      );
      if (w.status !== 'running') {
        this.host.workers((list) =>
          list.map((e) =>
            e.id === w.workerId
              ? {
                  ...e,
                  status: w.status,
                  result: w.resultTail ?? '',
                  finishedAt: w.finishedAt ?? undefined,
                  steps: w.steps,
                }
              : e,
          ),
        );
      }
    }
  }

  private onDrop(att: Attachment, drop: { fatal: boolean; error: unknown; delayMs: number; slow?: boolean }): void {
    if (drop.fatal) {
      const forgotten = codeOf(drop.error) === 'NO_SUCH_RUN';
      if (!forgotten) this.setMode('local');
      this.note(forgotten ? RUN_FORGOTTEN_NOTICE : SERVER_MODE_LOST_NOTICE);
      clearActiveRun();
      this.detach();
      return;
    }
    const text = drop.slow ? slowReconnectText(Math.max(1, Math.round(drop.delayMs / 1000))) : RECONNECTING_TEXT;
    this.keyedRow(
      `${att.runId}|stream_drop`,
      { kind: 'message', role: 'assistant', content: text, continuationNotice: true } as RowInput,
      true,
    );
    this.setReconnecting(true);
  }

  private onReconnect(att: Attachment): void {
    this.removeRows((r) => r['runRef'] === `${att.runId}|stream_drop`);
    this.setReconnecting(false);
  }

  private setReconnecting(on: boolean): void {
    if (this.reconnecting === on) return;
    this.reconnecting = on;
    this.host.changed();
  }

  private onEvent(att: Attachment, event: RunEvent): void {
    if (this.host.currentSessionId() !== att.sessionId) return;
    att.sequence = Math.max(att.sequence, Math.floor(event.sequence));
    att.eventAt = event.at;
    const replay = att.reattach && event.kind !== 'truncated' && event.sequence <= att.replayUntil;
    for (const effect of att.reducer.apply(event)) this.applyEffect(att, effect, replay, event.sequence);
    if (this.attachment !== att || att.done) return;
    att.streamEvents += 1;
    if ((event.kind !== 'token' && event.kind !== 'reasoning') || att.streamEvents % CURSOR_WRITE_EVERY === 0) {
      writeActiveRun({ runId: att.runId, sessionId: att.sessionId, cursor: att.sequence });
    }
  }

  private callRow(att: Attachment, callId: string): string | undefined {
    return att.callRows.get(callId) ?? this.findRow(`${att.runId}|call|${callId}`)?.id;
  }

  private applyEffect(att: Attachment, effect: RunEffect, replay: boolean, n = 0): void {
    const e = effect as Record<string, unknown>;
    const key = (part: string) => `${att.runId}|${part}`;
    switch (effect.type) {
      case 'run_started': {
        const mode = e['accessMode'];
        if (mode === 'read_only' || mode === 'workspace_write' || mode === 'full_access')
          att.policy = { accessMode: mode, autoApprove: att.policy.autoApprove && mode === 'full_access' };
        if (att.reattach && isObject(e['goalRound'])) {
          const g = e['goalRound'] as { round: number; maxRounds: number };
          this.keyedRow(key('goal_round'), {
            kind: 'message',
            role: 'user',
            content: goalRoundText(g.round, g.maxRounds),
            continuation: true,
          } as RowInput);
        }
        break;
      }
      case 'token':
        this.host.setLiveAnswer(String(e['segmentText'] ?? ''));
        break;
      case 'reasoning':
        // Timed by the daemon's stamps, so a replay after a reload keeps the thinking time it measured.
        att.reasoning.text(Number(e['turn']), String(e['full'] ?? ''), undefined, att.eventAt);
        break;
      case 'turn_retry':
      case 'resumed': {
        const turn = Number(effect.type === 'resumed' ? e['discardedTurn'] : e['turn']);
        const rowId = att.reasoning.discard(turn);
        if (rowId) {
          this.host.patchRow(rowId, { content: '' });
          this.host.setLiveText(rowId, '', 0);
        }
        this.host.setLiveAnswer(String(e['segmentText'] ?? ''), true);
        if (effect.type === 'resumed') {
          for (const callId of [...att.approvals.keys()]) this.host.desk.withdraw(callId);
          att.approvals.clear();
          if (!att.notes.has('resumed')) {
            att.notes.add('resumed');
            this.note(RESUMED_NOTE, key(`resumed|${n}`));
          }
        }
        break;
      }
      case 'policy_updated': {
        const update = {
          ...(e['accessMode'] ? { accessMode: e['accessMode'] as RunPolicy['accessMode'] } : {}),
          ...(e['autoApprove'] === false ? { autoApprove: false as const } : {}),
        };
        att.policy = applyPolicyUpdate(att.policy, update);
        const text = policyDowngradeNotice(update);
        if (text !== '' && !att.notes.has('policy')) {
          att.notes.add('policy');
          this.note(text, key(`policy|${n}`));
        }
        break;
      }
      case 'context_compacted': {
        const meta = e['meta'] as Record<string, unknown>;
        this.keyedRow(key(`compacted|${n}`), {
          kind: 'message',
          role: 'compaction',
          content: String(e['summary'] ?? ''),
          compaction: { ...meta },
        } as RowInput);
        const meter = e['meter'] as { projectedTokens: number; contextWindow: number | null; occupancy: number | null };
        const windowSize = meter.contextWindow ?? att.contextWindow;
        this.host.contextMeter({
          projectedTokens: meter.projectedTokens,
          contextWindow: windowSize,
          occupancy: windowSize ? meter.projectedTokens / windowSize : null,
        });
        if (Array.isArray(e['messages'])) this.host.setMessages(e['messages'] as RunChatMessage[]);
        else
          void att.client
            .messages(att.runId)
            .then((m) => m && this.attachment === att && this.host.setMessages(m))
            .catch(() => undefined);
        this.host.saveNow();
        break;
      }
      case 'tool_call': {
        const callId = String(e['callId']);
        const name = String(e['name']);
        att.callNames.set(callId, name);
        const rowId = this.keyedRow(key(`call|${callId}`), {
          kind: 'tool_call',
          toolName: name,
          content: String(e['args']),
          phase: name === 'plan' || name === 'todo' ? 'plan' : 'tool',
          parentId: att.promptRowId ?? undefined,
        } as RowInput);
        att.callRows.set(callId, rowId);
        if (!replay)
          this.host.activeToolCalls((calls) =>
            calls.some((c) => c.id === callId) ? calls : [...calls, { id: callId, name, args: String(e['args']) }],
          );
        if (name === 'delegate' || name === 'spawn_subagent') {
          try {
            const args = JSON.parse(String(e['args'])) as Record<string, unknown>;
            att.workerLabels.set(callId, {
              task: textOf(args['task']),
              agent: textOr(args['agent'], null),
            });
          } catch {
            /* a launch without readable arguments gets the session's agent */
          }
        }
        break;
      }
      case 'tool_result':
        this.toolResult(att, e, replay);
        break;
      case 'approval_request':
        this.approvalRequest(att, e, replay);
        break;
      case 'approval_resolved':
        this.approvalResolved(att, e, this.callRow(att, String(e['callId'])));
        break;
      case 'question': {
        const id = `${att.runId}:${String(e['questionId'])}`;
        if (att.questions.some((q) => q.id === id)) break;
        const askedAt = this.host.now();
        att.questions = [
          ...att.questions,
          {
            id,
            question: String(e['question']),
            options: (e['options'] as { id: string; label: string }[]) ?? [],
            allowText: e['allowText'] === true,
            askedAt,
            expiresAt: askedAt + QUESTION_LIFETIME_MS,
            origin: 'main',
            noDeadline: true,
          },
        ];
        this.host.questionsChanged();
        break;
      }
      case 'question_resolved': {
        const id = `${att.runId}:${String(e['questionId'])}`;
        att.questions = att.questions.filter((q) => q.id !== id);
        this.host.questionsChanged();
        break;
      }
      case 'plan_updated':
        if (e['workerId'] === null)
          this.host.setPlan(
            (e['items'] as { id: string; text: string; status: string }[]).map((i) => ({
              id: i.id,
              text: i.text,
              status: planStatus(i.status),
            })),
          );
        break;
      case 'deliverable':
        this.host.deliverables((list) =>
          list.some((d) => isObject(d) && d['deliverableId'] === e['deliverableId']) ? list : [{ ...e }, ...list],
        );
        break;
      case 'steering':
        this.keyedRow(key(`steering|${n}`), {
          kind: 'message',
          role: 'user',
          content: String(e['text']),
          steer: true,
        } as RowInput);
        break;
      case 'worker_started':
        this.workerStarted(att, e, replay);
        break;
      case 'worker_progress':
        this.workerProgress(att, e);
        break;
      case 'worker_done':
        this.workerDone(att, e);
        break;
      case 'continuation': {
        const segment = String(e['segmentText'] ?? '') || String(e['segmentAnswer'] ?? '') || COMPLETED_EMPTY;
        this.keyedRow(key(`segment|${n}`), {
          kind: 'message',
          role: 'assistant',
          content: segment,
          parentId: att.promptRowId ?? undefined,
        } as RowInput);
        this.keyedRow(key(`continuation|${n}`), {
          kind: 'message',
          role: 'user',
          content: String(e['text']),
          continuation: true,
        } as RowInput);
        this.host.setLiveAnswer('', true);
        break;
      }
      case 'turn_end': {
        const timing = turnTimingRecord(e as never);
        att.measurements.turns.push(timing);
        att.measurements.usages.push(e['usage']);
        const turn = Number(e['turn']);
        att.reasoning.settle(turn);
        const rowId = att.reasoning.rowOf(turn);
        if (rowId && typeof e['reasoning'] === 'string' && !this.storedLonger(rowId, e['reasoning']))
          this.host.patchRow(rowId, { content: e['reasoning'] });
        if (typeof e['wire'] === 'string')
          this.host.wire({ wire: e['wire'], ttftMs: typeof e['ttftMs'] === 'number' ? e['ttftMs'] : null });
        const input = usageInputTokens(e['usage']);
        if (input !== null)
          this.host.contextMeter({
            projectedTokens: input,
            contextWindow: att.contextWindow,
            occupancy: att.contextWindow ? input / att.contextWindow : null,
          });
        break;
      }
      case 'client_tool':
        this.clientTool(att, e, replay);
        break;
      case 'journal_truncated':
        if (!att.truncated) {
          att.truncated = true;
          this.note(
            truncatedNotice(typeof e['earliestAvailable'] === 'number' ? e['earliestAvailable'] : null),
            key('truncated'),
          );
        }
        break;
      case 'notice':
        if (e['code'] === 'AUTH_EXPIRED') {
          const restart = e['reason'] === 'restart';
          void this.credentials
            .authExpired(att.runId, { reason: textOr(e['reason'], null) })
            .then((result) => this.noteCredential(result, restart));
        } else if (!replay && isFilledText(e['text'])) this.note(e['text']);
        break;
      case 'terminal':
        this.terminal(att, effect as TerminalEffect);
        break;
      default:
        break;
    }
  }

  private dropDiff(id: string, status: string): void {
    const list = this.host.diffs();
    if (list.some((d) => d.id === id && d.status === status))
      this.host.setDiffs(list.filter((d) => !(d.id === id && d.status === status)) as never);
  }

  private toolResult(att: Attachment, e: Record<string, unknown>, replay: boolean): void {
    const callId = String(e['callId']);
    const name = String(e['name'] || att.callNames.get(callId) || '');
    const details = (e['details'] ?? {}) as Record<string, unknown>;
    const callRow = this.callRow(att, callId);
    const duration = toolDurationMs(details);
    if (details['duplicate'] !== true) att.measurements.tools.push({ callId, name, durationMs: duration ?? 0 });
    this.dropDiff(callId, 'proposed');
    if (!replay) this.host.activeToolCalls((calls) => calls.filter((c) => c.id !== callId));
    if (isRunInterrupted(details)) {
      if (callRow) this.host.patchRow(callRow, { unresolved: 'interrupted', unresolvedCause: 'daemon_restart' });
      return;
    }
    this.appliedDiff(att, callId, e);
    if (details['duplicate'] === true && callRow)
      this.host.patchRow(callRow, { toolName: `${name}·дубликат`, duplicate: true });
    this.keyedRow(`${att.runId}|result|${callId}`, {
      kind: 'tool_result',
      toolName: name,
      content: String(e['result'] ?? ''),
      phase: name === 'write_file' || name === 'edit_file' ? 'patch' : 'observe',
      parentId: callRow,
      isError: e['isError'] === true,
      ...(typeof details['exitCode'] === 'number' ? { exitCode: details['exitCode'] } : {}),
      ...(typeof details['code'] === 'string' ? { code: details['code'] } : {}),
    } as RowInput);
  }

  private approvalRequest(att: Attachment, e: Record<string, unknown>, replay: boolean): void {
    const callId = String(e['callId']);
    const approvalId = String(e['approvalId'] ?? '');
    const rowId = this.callRow(att, callId);
    if (e['auto'] === true) {
      if (rowId) this.host.patchRow(rowId, { autoApproved: true });
      return;
    }
    const name = att.callNames.get(callId) ?? '';
    const kind = textOr(e['kind'], undefined);
    const settings = this.host.settings();
    if (
      !replay &&
      att.policy.autoApprove &&
      kind !== 'profile' &&
      shouldAutoApprove(att.policy.accessMode, att.profile, name, settings.confirm_even_in_full_access === true)
    ) {
      if (rowId) this.host.patchRow(rowId, { autoApproved: true });
      void att.client
        .approval(att.runId, callId, 'approve', approvalId || undefined)
        .catch((error: unknown) => this.attachment === att && this.note(APPROVE_FAILED(errorMessage(error))));
      return;
    }
    this.presentApproval(att, e, { name, rowId, origin: 'main' });
  }

  /** An approval the owner decides: its card, the proposed diff of its preview, and its call row marked. */
  private presentApproval(
    att: Attachment,
    e: Record<string, unknown>,
    at: { name: string; rowId: string | undefined; origin: 'main' | 'subagent'; subagentTask?: string },
  ): void {
    const callId = String(e['callId']);
    const approvalId = String(e['approvalId'] ?? '');
    const kind = textOr(e['kind'], undefined);
    const preview = previewOf(e['preview']);
    att.approvals.set(callId, approvalId);
    this.host.desk.present(
      {
        callId,
        approvalId: approvalId || callId,
        command: String(e['command'] ?? ''),
        toolName: at.name,
        origin: at.origin,
        ...(at.subagentTask !== undefined ? { subagentTask: at.subagentTask } : {}),
        ...(kind ? { kind } : {}),
        ...(preview ? { preview } : {}),
        ...(typeof e['expiresAt'] === 'number' && e['expiresAt'] > 0 ? { expiresAt: e['expiresAt'] } : {}),
      },
      att.broker,
    );
    if (preview) this.putDiff(callId, preview, 'proposed');
    if (at.rowId)
      this.host.patchRow(at.rowId, {
        needsApproval: true,
        approvalId: approvalId || callId,
        command: String(e['command'] ?? ''),
      });
  }

  /** The daemon settled an approval: the card goes, a refused preview with it, and the call row is unmarked. */
  private approvalResolved(att: Attachment, e: Record<string, unknown>, rowId: string | undefined): boolean {
    const callId = String(e['callId']);
    const approvalId = String(e['approvalId'] ?? '');
    const known = att.approvals.get(callId);
    // The answer to an approval this call has since replaced.
    if (known !== undefined && approvalId !== '' && known !== approvalId) return false;
    att.approvals.delete(callId);
    this.host.desk.withdraw(callId);
    if (e['outcome'] !== 'approved') this.dropDiff(callId, 'proposed');
    if (rowId)
      this.host.patchRow(
        rowId,
        e['auto'] === true ? { needsApproval: undefined, autoApproved: true } : { needsApproval: undefined },
      );
    return true;
  }

  private putDiff(
    id: string,
    preview: { path: string; before: string; after: string },
    status: 'proposed' | 'applied',
  ) {
    this.host.setDiffs([
      { id, ...preview, ts: this.host.now(), status },
      ...(this.host.diffs().filter((d) => d.id !== id) as never[]),
    ]);
  }

  /** A preview result that did not fail was written: an applied diff, and the file itself in virtual files. */
  private appliedDiff(att: Attachment, callId: string, e: Record<string, unknown>): void {
    const preview = previewOf(((e['details'] ?? {}) as Record<string, unknown>)['preview']);
    if (e['isError'] === true || !preview) return;
    if (att.binding.kind === 'virtual' && att.binding.scope)
      this.host.writeVirtualFile(att.binding.scope, preview.path, preview.after);
    this.putDiff(callId, preview, 'applied');
  }

  private clientTool(att: Attachment, e: Record<string, unknown>, replay: boolean): void {
    const callId = String(e['callId']);
    const name = String(e['name']);
    const args = String(e['args']);
    const rowId = this.keyedRow(`${att.runId}|call|${callId}`, {
      kind: 'tool_call',
      toolName: name,
      content: args,
      phase: 'tool',
      parentId: att.promptRowId ?? undefined,
    } as RowInput);
    att.callRows.set(callId, rowId);
    att.callNames.set(callId, name);
    if (replay) return;
    void this.host
      .runClientTool(name, args, att.binding, att.abort.signal)
      .then(
        (result) => ({ content: result.content, isError: result.isError === true }),
        (error: unknown) => ({ content: CLIENT_TOOL_FAILED(errorMessage(error)), isError: true }),
      )
      .then((result) => (this.attachment === att ? att.client.toolResult(att.runId, callId, result) : undefined))
      .catch(() => undefined);
  }

  // ---- workers ---------------------------------------------------------------------------------------------

  private workerStarted(att: Attachment, e: Record<string, unknown>, replay: boolean): void {
    const workerId = String(e['workerId']);
    const runId = String(e['runId']);
    if (workerId === '' || att.workers.has(workerId)) return;
    const label = [...att.workerLabels.values()].find((l) => l.task === e['task']);
    const task = String(e['task'] ?? '');
    const launchRow = this.keyedRow(`${runId}|launch`, {
      kind: 'tool_call',
      toolName: 'subagent:launch',
      content: task,
      phase: 'tool',
    } as RowInput);
    const follow: WorkerFollow = {
      workerId,
      runId,
      task,
      launchRow,
      reducer: new RunEventReducer({ runId }),
      calls: new Map(),
      autoApproved: new Set(),
      live: false,
      ended: false,
      doneTimer: null,
      done: null,
    };
    att.workers.set(workerId, follow);
    const agent = textOr(e['agent'], null) ?? label?.agent ?? this.host.sessionAgent() ?? undefined;
    this.host.workers((list) =>
      list.some((w) => w.id === workerId)
        ? list
        : [
            ...list,
            {
              id: workerId,
              runId,
              task,
              background: e['background'] === true,
              status: String(e['status'] ?? 'running'),
              result: '',
              log: [],
              ...(agent ? { agent } : {}),
              sessionId: att.sessionId,
              startedAt: this.host.now(),
              server: true,
            },
          ],
    );
    if (replay && e['status'] !== 'running' && e['status'] !== undefined) return;
    this.scheduler.add(runId, {
      open: (cursor, handlers) =>
        att.client.subscribe(
          runId,
          cursor,
          { onEvent: handlers.onEvent, onEnd: handlers.onEnd },
          { persistent: false },
        ) as RunSubscription,
      onEvent: (event) => this.attachment === att && this.workerEvent(att, follow, event),
      onComplete: () => this.workerStreamEnded(att, follow),
      onGone: () => this.workerStreamEnded(att, follow),
      onLive: (live) => {
        follow.live = live;
        if (live && follow.done) this.armWorkerDone(att, follow, WORKER_DONE_GRACE_MS);
      },
    });
  }

  private updateWorker(workerId: string, update: (entry: ServerWorkerEntry) => ServerWorkerEntry): void {
    this.host.workers((list) => list.map((w) => (w.id === workerId ? update(w) : w)));
  }

  /** The worker's own stream fills its entry as a local worker's run does: live text, log, steps, rows. */
  private workerEvent(att: Attachment, follow: WorkerFollow, event: RunEvent): void {
    if (this.host.currentSessionId() !== att.sessionId) return;
    for (const effect of follow.reducer.apply(event)) {
      const e = effect as Record<string, unknown>;
      const callId = String(e['callId'] ?? '');
      const callRow = () => this.findRow(`${follow.runId}|call|${callId}`)?.id;
      switch (effect.type) {
        case 'token':
        case 'turn_retry':
        case 'resumed':
          this.updateWorker(follow.workerId, (w) => ({ ...w, result: String(e['fullText'] ?? '') }));
          break;
        case 'tool_call': {
          const name = String(e['name']);
          const args = String(e['args']);
          follow.calls.set(callId, { name, args });
          this.keyedRow(`${follow.runId}|call|${callId}`, {
            kind: 'tool_call',
            toolName: name,
            content: args,
            phase: 'tool',
            parentId: follow.launchRow,
          } as RowInput);
          this.updateWorker(follow.workerId, (w) => ({
            ...w,
            currentTool: name,
            currentToolDetail: toolCallLabel(name, args),
          }));
          break;
        }
        case 'tool_result': {
          this.dropDiff(callId, 'proposed');
          this.appliedDiff(att, callId, e);
          const step = workerStep(e, follow.calls.get(callId)?.args, follow.autoApproved.has(callId));
          this.updateWorker(follow.workerId, (w) => {
            const log = logWithResult(w.log, step);
            return { ...w, log, steps: Math.max(w.steps ?? 0, log.filter((s) => !s.awaiting).length) };
          });
          this.keyedRow(`${follow.runId}|result|${callId}`, {
            kind: 'tool_result',
            toolName: String(e['name']),
            content: String(e['result'] ?? ''),
            parentId: callRow() ?? follow.launchRow,
            phase: 'observe',
            isError: e['isError'] === true,
          } as RowInput);
          break;
        }
        case 'approval_request':
          if (e['auto'] === true) {
            follow.autoApproved.add(callId);
            const row = callRow();
            if (row) this.host.patchRow(row, { autoApproved: true });
          } else this.workerApproval(att, follow, e);
          break;
        case 'approval_resolved':
          if (this.approvalResolved(att, e, callRow())) this.workerApprovalRuns.delete(callId);
          break;
        default:
          break;
      }
    }
  }

  /** A worker's approval: the owner's card for the worker's task, and a step of its log waiting for it. */
  private workerApproval(att: Attachment, follow: WorkerFollow, e: Record<string, unknown>): void {
    const callId = String(e['callId']);
    const name = follow.calls.get(callId)?.name ?? 'tool';
    this.presentApproval(att, e, {
      name,
      rowId: this.findRow(`${follow.runId}|call|${callId}`)?.id,
      origin: 'subagent',
      subagentTask: follow.task,
    });
    this.workerApprovalRuns.set(callId, follow.runId);
    const preview = previewOf(e['preview']);
    this.updateWorker(follow.workerId, (w) => ({
      ...w,
      log: logWithAwaiting(w.log, {
        callId,
        name,
        command: String(e['command'] ?? ''),
        ...(preview ? { preview } : {}),
      }),
    }));
  }

  /** The main stream's word on a worker, for as long as the worker's own stream does not show it live. */
  private workerProgress(att: Attachment, e: Record<string, unknown>): void {
    const follow = att.workers.get(String(e['workerId']));
    if (follow?.live) return;
    this.updateWorker(String(e['workerId']), (w) => ({
      ...w,
      status: String(e['status']),
      // A progress that does not count the steps keeps the last count.
      steps: typeof e['steps'] === 'number' ? e['steps'] : w.steps,
      currentTool: e['currentTool'] as string | null,
      currentToolDetail: e['currentToolDetail'] as string | null,
    }));
    if (!follow) return;
    const pending = e['pendingApproval'] as PendingApprovalRecord | null;
    for (const [callId, runId] of this.workerApprovalRuns) {
      if (runId !== follow.runId || callId === pending?.callId) continue;
      this.workerApprovalRuns.delete(callId);
      this.approvalResolved(
        att,
        { callId, approvalId: att.approvals.get(callId) ?? '', outcome: 'expired' },
        this.findRow(`${runId}|call|${callId}`)?.id,
      );
    }
    if (pending && !att.approvals.has(pending.callId)) this.workerApproval(att, follow, { ...pending });
  }

  private readonly workerApprovalRuns = new Map<string, string>();

  private workerDone(att: Attachment, e: Record<string, unknown>): void {
    const workerId = String(e['workerId']);
    const follow = att.workers.get(workerId);
    const stopped = e['status'] === 'stopped';
    const answer = String(e['answer'] ?? '');
    this.updateWorker(workerId, (w) => ({
      ...w,
      status: String(e['status']),
      // A stopped worker keeps what it had said, as a local one does.
      result: answer.trim() !== '' || !stopped ? answer : w.result.trim() !== '' ? w.result : WORKER_STOPPED_TEXT,
      finishedAt: this.host.now(),
      steps: typeof e['steps'] === 'number' ? e['steps'] : w.steps,
      log: settleAwaitingSteps(w.log, stopped),
    }));
    for (const [callId, runId] of this.workerApprovalRuns) {
      if (runId === follow?.runId) {
        this.host.desk.withdraw(callId);
        att.approvals.delete(callId);
        this.workerApprovalRuns.delete(callId);
        const row = this.findRow(`${runId}|call|${callId}`)?.id;
        if (row) this.host.patchRow(row, { needsApproval: undefined });
      }
    }
    if (!follow) return;
    follow.done = e;
    if (follow.ended) this.workerResultRow(att, follow);
    else this.armWorkerDone(att, follow, follow.live ? WORKER_DONE_GRACE_MS : WORKER_DONE_LATEST_MS);
  }

  private armWorkerDone(att: Attachment, follow: WorkerFollow, ms: number): void {
    if (follow.doneTimer !== null) this.clearTimer(follow.doneTimer);
    follow.doneTimer = this.setTimer(() => this.workerResultRow(att, follow), ms);
  }

  private workerStreamEnded(att: Attachment, follow: WorkerFollow): void {
    follow.ended = true;
    if (follow.done) this.workerResultRow(att, follow);
  }

  private workerResultRow(att: Attachment, follow: WorkerFollow): void {
    if (follow.doneTimer !== null) this.clearTimer(follow.doneTimer);
    follow.doneTimer = null;
    const done = follow.done;
    if (!done || this.host.currentSessionId() !== att.sessionId) return;
    this.scheduler.remove(follow.runId);
    const base = { kind: 'tool_result', toolName: 'subagent:launch', parentId: follow.launchRow, phase: 'observe' };
    this.keyedRow(
      `${follow.runId}|done`,
      (done['status'] === 'stopped'
        ? { ...base, content: WORKER_STOPPED_TEXT, stopped: true }
        : {
            ...base,
            content: String(done['answer'] ?? ''),
            isError: done['status'] !== 'done' || done['isError'] === true,
          }) as RowInput,
    );
  }

  // ---- the end of a run ------------------------------------------------------------------------------------

  private terminal(att: Attachment, t: TerminalEffect): void {
    att.done = true;
    const content =
      t.segmentText.trim() !== ''
        ? t.segmentText
        : (t.answer || t.partialAnswer).trim() !== ''
          ? t.answer || t.partialAnswer
          : t.status === 'cancelled'
            ? CANCELLED_EMPTY
            : t.status === 'failed'
              ? FAILED_EMPTY(t.message)
              : COMPLETED_EMPTY;
    const totals = runTotals(att.measurements, t.status !== 'done');
    const lastTurn = att.measurements.turns[att.measurements.turns.length - 1];
    this.host.setLiveAnswer(content, true);
    this.host.addRow({
      kind: 'message',
      role: 'assistant',
      content,
      model: att.model,
      phase: att.callRows.size > 0 ? 'reflect' : 'think',
      parentId: att.promptRowId ?? undefined,
      ...(t.status !== 'done' ? { partial: true } : {}),
      ...(lastTurn ? { tokensOut: lastTurn.outputTokens } : {}),
      ...(totals ? { runTotals: totals as unknown as Record<string, unknown> } : {}),
    } as RowInput);
    this.host.setMessages(att.reducer.messages);
    for (const [callId, rowId] of att.callRows) {
      if (
        !this.findRow(`${att.runId}|result|${callId}`) &&
        !this.host.trajectory().find((r) => r.id === rowId)?.['unresolved']
      ) {
        this.host.patchRow(rowId, { unresolved: t.status === 'cancelled' ? 'interrupted' : 'no_result' });
      }
    }
    if (t.status === 'failed') {
      const text = t.message ?? FAILED_TEXT;
      this.host.setChatError(text);
      this.keyedRow(`${att.runId}|failure`, failureRow(text));
    }
    if (
      t.goalStop &&
      !GOAL_STOP_QUIET.has(t.goalStop.reason ?? '') &&
      t.goalStop.note.trim() !== '' &&
      t.goalStop.note !== att.lastGoalNote
    ) {
      att.lastGoalNote = t.goalStop.note;
      this.note(t.goalStop.note);
    }
    if (t.status === 'done' && att.title && t.answer.trim() !== '')
      this.host.generateTitle(att.sessionId, att.promptText, t.answer);
    const client = att.client;
    const sessionId = att.sessionId;
    const next = t.status === 'done' ? t.nextRunId : null;
    const seed = [...att.reducer.messages];
    this.endAttachment(att);
    this.host.saveNow();
    writeActiveRun({ runId: att.runId, sessionId, cursor: att.sequence, ended: true });
    // The daemon's own conversation is the better record when it keeps one and nothing newer runs.
    void client
      .messages(att.runId)
      .then((m) => {
        if (m && !this.attachment && this.host.currentSessionId() === sessionId) {
          this.host.setMessages(m.filter((x) => x.role !== 'system'));
          this.host.saveNow();
        }
      })
      .catch(() => undefined);
    if (next) void this.attachGoalRound(att, client, sessionId, next, seed, t.goalRound);
  }

  /** The next automatic goal round the daemon started: its prompt row, then the run itself. */
  private async attachGoalRound(
    att: Attachment,
    client: RunsClient,
    sessionId: string,
    next: string,
    seed: RunChatMessage[],
    round: TerminalEffect['goalRound'],
  ): Promise<void> {
    const folder = att.binding.kind === 'disk' ? att.binding.workspace : null;
    const goal = round
      ? await within(
          GOAL_READ_MS,
          (signal) => (folder ? this.host.readGoal(folder, signal) : Promise.resolve(null)),
          this.setTimer,
          this.clearTimer,
        )
      : null;
    if (this.attachment || this.host.currentSessionId() !== sessionId) return;
    const prompt =
      goal && round && goal.objective.trim() !== ''
        ? goalRoundPrompt(goal.objective, goal.successCriteria, round.round, round.maxRounds)
        : goalRoundText(round?.round ?? null, round?.maxRounds ?? null);
    const row = this.keyedRow(`${next}|goal_round`, {
      kind: 'message',
      role: 'user',
      content: prompt,
      continuation: true,
    } as RowInput);
    writeActiveRun({ runId: next, sessionId, cursor: 0 });
    this.attach({
      client,
      runId: next,
      sessionId,
      binding: att.binding,
      after: 0,
      seed: [...seed, { role: 'user', content: prompt }],
      model: att.model,
      policy: att.policy,
      profile: att.profile,
      credential: att.credential,
      sentCredential: null,
      reattach: false,
      replayUntil: 0,
      promptRowId: row,
      promptText: prompt,
      contextWindow: att.contextWindow,
      title: false,
    });
  }

  /** The attachment ends: its stream closes and the controller's run state clears. */
  private endAttachment(att: Attachment): void {
    if (this.attachment !== att) return;
    att.reasoning.flush();
    this.attachment = null;
    att.abort.abort();
    this.scheduler.remove(att.runId);
    for (const follow of att.workers.values()) {
      if (follow.doneTimer !== null) this.clearTimer(follow.doneTimer);
      if (!follow.done) this.scheduler.remove(follow.runId);
    }
    for (const callId of att.approvals.keys()) this.host.desk.withdraw(callId);
    att.broker.close();
    this.credentials.forget(att.runId);
    this.setReconnecting(false);
    this.host.questionsChanged();
    this.host.running(null);
    this.host.runEnded();
    this.host.changed();
  }

  /** Session switch, sign-out or a failed stop: the run keeps going in the daemon, this page stops following. */
  detach(): void {
    const att = this.attachment;
    if (!att) return;
    for (const callId of att.approvals.keys()) {
      att.broker.resolve(callId, 'deny');
      // The page no longer follows the run: the waiting call shows why it got no answer from here.
      const callRowId = this.callRow(att, callId);
      if (!callRowId) continue;
      const call = this.host.trajectory().find((r) => r.id === callRowId);
      this.host.patchRow(callRowId, { needsApproval: undefined });
      this.keyedRow(`${att.runId}|result|${callId}`, {
        kind: 'tool_result',
        toolName: String(call?.['toolName'] ?? ''),
        content: DETACHED_DENIAL_TEXT,
        phase: 'observe',
        parentId: callRowId,
        isError: true,
      } as RowInput);
    }
    this.host.setDiffs(this.host.diffs().filter((d) => d.status === 'applied') as never);
    this.host.setLiveAnswer('', true);
    this.endAttachment(att);
  }

  // ---- the owner's actions ---------------------------------------------------------------------------------

  async stop(): Promise<void> {
    const att = this.attachment;
    if (!att) return;
    try {
      await att.client.cancel(att.runId);
    } catch (error) {
      if (this.attachment !== att) return;
      if (!cancelTooLate(error)) this.note(STOP_FAILED(errorMessage(error)));
      this.detach();
    }
  }

  /** Stops a worker of the attached run through the daemon; false when the worker is not one of its own. */
  stopWorker(workerId: string): boolean {
    const att = this.attachment;
    const follow = att?.workers.get(workerId);
    if (!att || !follow || follow.done) return false;
    void att.client.cancel(follow.runId).catch((error: unknown) => {
      if (this.attachment === att && !cancelTooLate(error)) this.note(STOP_FAILED(errorMessage(error)));
    });
    return true;
  }

  steer(text: string): 'delivered' | 'rejected' {
    const att = this.attachment;
    if (!att || text.trim() === '') return 'rejected';
    void att.client
      .input(att.runId, text)
      .catch((error: unknown) => this.attachment === att && this.note(DECISION_FAILED(errorMessage(error))));
    return 'delivered';
  }

  /** The desk's decision on an approval this run owns; true when it went to the daemon. */
  decide(entry: PendingApproval, decision: 'approve' | 'deny'): boolean {
    const att = this.attachment;
    if (!att || !att.approvals.has(entry.callId)) return false;
    const approvalId = att.approvals.get(entry.callId) || undefined;
    att.approvals.delete(entry.callId);
    const runId = this.workerApprovalRuns.get(entry.callId) ?? att.runId;
    if (decision === 'deny') this.dropDiff(entry.callId, 'proposed');
    void att.client
      .approval(runId, entry.callId, decision === 'approve' ? 'approve' : 'deny', approvalId)
      .catch((error: unknown) => this.attachment === att && this.note(DECISION_FAILED(errorMessage(error))));
    return true;
  }

  /** An answer to a question of the attached run; false when the question is not one of its own. */
  answer(id: string, value: QuestionAnswer): boolean {
    const att = this.attachment;
    const question = att?.questions.find((q) => q.id === id);
    if (!att || !question) return false;
    const questionId = id.slice(att.runId.length + 1);
    const raw = isObject(value) ? value : { text: value };
    const optionId =
      typeof raw['optionId'] === 'string' ? raw['optionId'] : question.options.find((o) => o.id === raw['text'])?.id;
    const body = optionId !== undefined ? { optionId } : { text: String(raw['text'] ?? '') };
    att.questions = att.questions.filter((q) => q.id !== id);
    this.host.questionsChanged();
    void att.client.answer(att.runId, questionId, body).catch((error: unknown) => {
      const code = codeOf(error);
      if (
        code === 'QUESTION_ALREADY_ANSWERED' ||
        code === 'RUN_FINISHED' ||
        code === 'NO_SUCH_QUESTION' ||
        this.attachment !== att
      )
        return;
      att.questions = [...att.questions, question];
      this.host.questionsChanged();
      this.note(ANSWER_FAILED(errorMessage(error)));
    });
    return true;
  }

  /**
   * The owner's compaction while a run is attached: the run compacts before its next turn. "conflict" when the
   * run can no longer take it (it is ending), null when no run is attached.
   */
  async compactAttached(instruction: string): Promise<'queued' | 'conflict' | { error: string } | null> {
    const att = this.attachment;
    if (!att) return null;
    try {
      await att.client.compactRun(att.runId, instruction);
      return 'queued';
    } catch (error) {
      if (statusOf(error) === 409 || codeOf(error) === 'RUN_ALREADY_TERMINAL') return 'conflict';
      return { error: errorMessage(error) };
    }
  }

  /**
   * The owner's compaction of an idle session by the daemon: its answer, or "local" when the page compacts it
   * itself (no runs service, no provider route, a refused provider, or a daemon without the service).
   */
  async compactIdle(input: {
    sessionId: string;
    workspacePath: string | null;
    model: string;
    route: ProviderRoute | null;
    system: string;
    messages: readonly unknown[];
    contextWindow: number | null;
    instruction: string;
  }): Promise<CompactSessionResult | 'local' | { error: string }> {
    const client = this.client;
    if (this.runMode === 'local' || !client) return 'local';
    let provider: Record<string, unknown> | null;
    try {
      provider = this.providerRoute(input);
    } catch {
      return 'local';
    }
    if (!provider || (provider['kind'] === 'byok' && this.refusedBases.has(String(provider['baseUrl']))))
      return 'local';
    try {
      return await client.compactSession({
        sessionId: input.sessionId,
        workspace: input.workspacePath ?? '',
        model: input.model,
        system: input.system,
        messages: [...input.messages],
        contextWindow: input.contextWindow ?? undefined,
        instruction: input.instruction,
        provider,
      });
    } catch (error) {
      if (statusOf(error) === 404 || statusOf(error) === 0 || classifyCreateFailure(error) === 'provider')
        return 'local';
      return { error: errorMessage(error) };
    }
  }

  /** The owner changed the access settings: a running run's rights go down with them, never up. */
  lowerPolicy(wanted: RunPolicy): void {
    const att = this.attachment;
    if (!att) return;
    const update = policyDowngrade(att.policy, wanted);
    if (!update) return;
    att.policy = applyPolicyUpdate(att.policy, update);
    void att.client.policy(att.runId, update).catch((error: unknown) => {
      if (codeOf(error) !== 'RUN_FINISHED' && this.attachment === att)
        this.note(policyDowngradeFailedNotice(errorMessage(error)));
    });
  }

  noteCredential(result: PushOutcome, restart = false): void {
    const att = this.attachment;
    if (!att) return;
    const text =
      result.outcome === 'pushed' && att.credential.kind === 'byok'
        ? credentialPushedNotice(result.providerName)
        : credentialProblemNotice(result, { restart });
    if (!text || att.notes.has(`credential:${text}`)) return;
    att.notes.add(`credential:${text}`);
    this.note(text);
  }

  tokenChanged(): void {
    void this.credentials.tokenChanged();
  }

  providersChanged(): Promise<{ runId: string; result: PushOutcome }[]> {
    return this.credentials.providersChanged();
  }

  forgetCredential(runId: string): void {
    this.credentials.forget(runId);
  }

  // ---- re-attachment ---------------------------------------------------------------------------------------

  /** After a reload or a session switch: follow the session's running run again, once per session. */
  maybeReattach(): void {
    const sessionId = this.host.currentSessionId();
    const client = this.client;
    if (this.runMode !== 'server' || !client || !sessionId || this.attachment || this.reattachTried.has(sessionId))
      return;
    if (this.host.hydrating(sessionId)) {
      this.setTimer(() => this.maybeReattach(), 200);
      return;
    }
    this.reattachTried.add(sessionId);
    void (async () => {
      let runs;
      try {
        runs = await client.list(undefined, sessionId);
      } catch (error) {
        if (this.host.currentSessionId() === sessionId) this.note(RUN_LIST_FAILED(errorMessage(error)));
        return;
      }
      if (this.attachment || this.host.currentSessionId() !== sessionId) return;
      const record: ActiveRunRecord | null = readActiveRun();
      const chosen = chooseReattach(record, runs, sessionId);
      if (!chosen) return;
      const { run, cursor } = chosen;
      const read = await within(
        PROFILE_READ_MS,
        (signal) => this.host.reattachProfile(signal),
        this.setTimer,
        this.clearTimer,
      );
      if (this.attachment || this.host.currentSessionId() !== sessionId) return;
      const owner = this.policyFromHost();
      const accessMode = read?.accessMode ?? owner.accessMode;
      const policy: RunPolicy = { accessMode, autoApprove: owner.autoApprove && accessMode === 'full_access' };
      const credential = chooseCredentialSource({
        providerKind: run.providerKind ?? null,
        remembered: recallCredentialSource(run.runId),
      });
      const messages = this.host.messages();
      if (record?.runId !== run.runId) writeActiveRun({ runId: run.runId, sessionId, cursor: 0 });
      this.attach({
        client,
        runId: run.runId,
        sessionId,
        // The run works in the folder it was created with, whatever this window shows now.
        binding: this.bindingOf(run.workspace, sessionId),
        after: 0,
        seed: messages,
        model: run.model,
        policy,
        profile: read?.profile ?? null,
        credential,
        sentCredential: null,
        reattach: true,
        replayUntil: cursor,
        promptRowId: this.host.promptRowId(),
        promptText: this.host.trajectory().find((r) => r.id === this.host.promptRowId())?.content ?? '',
        contextWindow: null,
        title: credential.kind === 'account' && this.host.titleCandidate(sessionId),
        pendingApproval: run.pendingApproval ?? null,
        pendingQuestion: run.pendingQuestion ?? null,
      });
    })();
  }

  /** A run's folder as the page's tools take it; a run without one works in the session's virtual files. */
  private bindingOf(workspace: string, sessionId: string): FsBinding {
    return workspace.trim() !== ''
      ? { kind: 'disk', workspace }
      : { kind: 'virtual', scope: this.host.virtualScope(sessionId) };
  }

  private policyFromHost(): RunPolicy {
    const s = this.host.settings();
    const mode = s.access_mode === 'workspace_write' || s.access_mode === 'full_access' ? s.access_mode : 'read_only';
    return { accessMode: mode, autoApprove: mode === 'full_access' && s.confirm_even_in_full_access !== true };
  }
}
