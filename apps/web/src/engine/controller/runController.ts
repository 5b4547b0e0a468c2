// The workspace run controller: turns a prompt into a local run, translates the run's callbacks into
// trajectory rows, diffs, approvals and live text, saves the session's transcript, and carries the owner's
// run controls (stop, steer, pause, resume, resend, edit). Every callback checks the run generation and the
// ownership token first, so a run that was stopped or left behind never writes into a newer conversation.
import type { SessionDataStore } from '../../sessions/dataStore';
import {
  appendTrajectoryStep,
  newTrajectoryStepId,
  type ChatMessage,
  type PlanItem,
  type StepAttachment,
  type TrajectoryStep,
} from '../../sessions/transcript';
import type { SettingsRecord } from '../../shell/services/settings/types';
import { getPlatformFacts, platformFactsUnavailableText, type PlatformFacts } from '../../daemon/platformFacts';
import { agentForRun, createAgentCatalog } from '../agents/agents';
import type { AgentEntry } from '../agents/agentFile';
import { applyAccessCeiling, isAccessMode, type AccessMode } from '../agents/profile';
import { guessTaskDomain, taskDomain } from '../agents/presets';
import { createGoalClient } from '../goals/goalClient';
import { isGoalTool, runGoalTool } from '../goals/goalTools';
import { sessionPlanBlock } from '../goals/plan';
import { listJobs } from '../tools/jobs';
import { compactContext, type CompactionMeta, type CompactSessionAnswer } from '../run/compaction';
import { repairMessages } from '../run/context';
import {
  DEFAULT_MAX_OUTPUT_TOKENS,
  runLocalAgent,
  type RunLocalAgentOptions,
  type RunResult,
  type RunStep,
  type StreamingClient,
} from '../run/localAgent';
import { runTotals, usageInputTokens, type RunMeasurements, type TurnMeasurement } from '../run/metrics';
import type { CompletionClient, ModelMessage } from '../run/types';
import { ApprovalDesk, type ApprovalDeskOptions, type ApprovalRef, type PendingApproval } from '../tools/approvalDesk';
import { attachmentBlock, type Attachment } from '../tools/attachments';
import { ApprovalBroker, QuestionBroker, type PendingQuestion, type QuestionAnswer } from '../tools/brokers';
import { buildWorkModeRun, needsProfileApproval, type ToolDefinition } from '../tools/catalog';
import { executeLocalTool } from '../tools/executor';
import { createMainHooks, type MainHooks } from './mainHooks';
import { createJournalMirror } from '../run/journalMirror';
import { profileApprovalCommand } from '../tools/policy';
import { collectMentions, expandMentions, type Mention } from '../tools/mentions';
import type { FsBinding, ToolPreview } from '../tools/types';
import {
  createBackgroundContinuation,
  createGoalCheck,
  type BackgroundContinuation,
  type GoalCheck,
} from '../workers/continuation';
import { createScheduleCheck, type ScheduleCheck, type ScheduleCheckHost } from '../workers/scheduleCheck';
import { agentSystemPrompt, delegableAgent, type DelegableAgent } from '../workers/launch';
import { spawnArguments } from '../workers/workerTools';
import {
  createWorkerLauncher,
  type WorkerLauncher,
  type WorkerResultFields,
  type WorkerOwner,
  type WorkerRunOptions,
} from '../workers/launcher';
import type { WorkerEntry } from '../workers/registry';
import { createInflightRecorder, type InflightRecorder } from '../recovery/inflightRun';
import { ServerRuns, type ProviderRoute } from '../server/serverRuns';
import {
  createLiveKeyedStore,
  createLiveTextStore,
  nextFrame,
  type LiveKeyedStore,
  type LiveTextStore,
} from './liveStores';
import { createJobNotices, type JobNoticeSource } from './jobNotices';
import { createReasoningRows, type ReasoningRows } from './reasoningRows';
import { composeMainTools, loadRunToolSources, MCP_LOAD_TIMEOUT_NOTICE, type SkillRegistry } from './runTools';
import { createSaveScheduler, type SaveScheduler } from './saveScheduler';
import * as T from './texts';
import { generateTitle, TITLE_FAILED_WARNING, type TitleClient } from './titles';
import { findOpenTurn, lastPromptRow, seedMessages } from './turns';
import { errorText, isAbortError, isNonBlankText, isObject, textOf, trimmedTextOf } from '../../values';

export const MAX_STEER_QUEUE = 5;
export const MAX_INTERRUPTS_PER_PROMPT = 3;
export const MAX_PROMPT_EDIT_CHARS = 2000;
export const CONTEXT_TIMEOUT_MS = 20_000;
export const SESSION_TITLE_CHARS = 60;
/** The longest a step's rows and values wait to go out with the next model request. */
export const STEP_HOLD_MS = 100;
/** Once that request has left, the longest they wait for its answer to begin (about a frame). */
export const STEP_REQUEST_HOLD_MS = 16;
/**
 * Quick steps one after another are drawn together, at most once in this time: a step whose answer is another
 * tool call joins the next drawing instead of drawing the page once more between two requests.
 */
export const STEP_BURST_MS = 50;

export type WorkMode = 'standard' | 'plan' | 'ask';
const NO_COMMANDS: readonly string[] = Object.freeze([]);
export type SteerOutcome = 'delivered' | 'rejected' | 'no_run';
type StopKind = 'stop' | 'pause' | 'interrupt';

export interface ControllerPlace {
  sessionId: string | null;
  workspaceId: string | null;
  workspacePath: string | null;
  settings: SettingsRecord;
  selectedModel: string;
  mode: WorkMode;
  activeAgentId: string;
}

export interface ControllerJournal {
  messages: ChatMessage[];
  trajectory: TrajectoryStep[];
  plan: PlanItem[];
}

export interface DiffEntry {
  id: string;
  path: string;
  before: string;
  after: string;
  ts: number;
  status: 'proposed' | 'applied';
  [field: string]: unknown;
}

export interface AnswerTruncationMark {
  kind: 'aborted' | 'truncated' | 'continued';
  truncated: boolean;
  continuations: number;
  aborted?: boolean;
  [field: string]: unknown;
}

export interface ContextMeter {
  projectedTokens: number;
  contextWindow: number | null;
  occupancy: number | null;
}

export interface ResolvedModel {
  client: StreamingClient & TitleClient;
  model: string;
  selectionId: string;
  contextWindow: number | null;
  /** Whose credential a daemon run of this model calls with; none keeps runs on the device. */
  route?: ProviderRoute | null;
}

/** What the controller needs of the hub; the hub hands it in once and keeps `place` and `journal` current. */
export interface RunControllerHost {
  store: SessionDataStore;
  place(): ControllerPlace;
  journal(): ControllerJournal;
  setJournal(patch: Partial<ControllerJournal>): void;
  setChatError(text: string | null, details?: unknown): void;
  setDiffs(diffs: DiffEntry[]): void;
  setAnswerTruncation(mark: AnswerTruncationMark | null): void;
  /** Saves through the hub, which shows and clears the storage-full notice. */
  saveTranscript(sessionId: string, journal: ControllerJournal): boolean;
  createWorkspace(name: string, domain: string): { id: string };
  createSession(workspaceId: string, title: string): { id: string };
  /** The client and model id of a catalogue entry; throws an error the owner can act on. */
  resolveModel(selectionId: string): ResolvedModel;
  log(level: 'error' | 'warning' | 'info', source: string, message: string): void;
  /** The published values changed. */
  changed(): void;
  /** A session record changed in the store (a generated title): the lists that show it are read again. */
  sessionsChanged?(): void;
  runAgent?: (options: RunLocalAgentOptions) => Promise<RunResult>;
  platformFacts?: () => Promise<PlatformFacts>;
  /** Agents of the workspace (project files first); the stored agents when none can be read. */
  listAgents?: (workspacePath: string | null) => Promise<readonly AgentEntry[]>;
  listJobs?: typeof listJobs;
  /** Readers of the MCP tools and the skills registry (the daemon's by default). */
  toolSources?: {
    mcp?: (signal: AbortSignal) => Promise<ToolDefinition[]>;
    skills?: (signal: AbortSignal) => Promise<SkillRegistry>;
  };
  /** The daemon runs agents ("server" run mode); a turn kept on the device then says why. */
  serverRunMode?: () => boolean;
  /** The goal service of a folder and session. */
  goalClient?: typeof createGoalClient;
  /** Fires the open session's due reminders (the daemon's schedules by default). */
  fireDueReminders?: ScheduleCheckHost['fireDue'];
  inflight?: InflightRecorder;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  frame?: (fn: () => void) => unknown;
  /** The daemon's runs; none keeps every run on the device. */
  serverRuns?: (controller: ServerRunBridge) => ServerRuns;
  accountToken?: () => string | null;
  refreshAccountToken?: () => Promise<string | null>;
  providerCredential?: (providerId: string) => { name: string; apiKey: string } | null;
  searchKey?: () => string;
}

/** What the server-run attachment reaches of the controller. */
export type ServerRunBridge = ConstructorParameters<typeof ServerRuns>[0]['host'];

export interface ControllerValues {
  streaming: boolean;
  activeRunId: string | null;
  activeRunStartedAt: number | null;
  activeToolCalls: { id: string; name: string; args: string }[];
  lastLatencyMs: number | null;
  runPaused: boolean;
  draftEdit: { text: string; seq: number } | null;
  contextMeter: ContextMeter | null;
  wireStatistics: { wire: string; ttftMs: number | null } | null;
  pendingApprovals: readonly PendingApproval[];
  pendingQuestions: PendingQuestion[];
  deliverables: unknown[];
  modelStreaming: boolean;
  subagents: WorkerEntry[];
  compacting: boolean;
  localRunCause: LocalRunCause | null;
  /** What the runs still going have measured, keyed "main" and "worker:{id}" (the live part of the session totals). */
  inflight: Readonly<Record<string, RunMeasurements>>;
}

export interface LocalRunCause {
  kind: T.LocalRunCauseKind;
  text: string;
}

/** A session without a folder, or a provider the daemon refused in this page, keeps the turn on the device. */
export function localRunCauseOf(input: {
  serverMode: boolean;
  workspacePath: string | null;
  providerBaseUrl: string | null;
  refusedBaseUrls: ReadonlySet<string>;
}): LocalRunCause | null {
  if (!input.serverMode) return null;
  const kind: T.LocalRunCauseKind | null =
    !input.workspacePath || input.workspacePath.trim() === ''
      ? 'folderless'
      : input.providerBaseUrl && input.refusedBaseUrls.has(input.providerBaseUrl)
        ? 'provider'
        : null;
  return kind ? { kind, text: T.LOCAL_RUN_CAUSE_TEXTS[kind] } : null;
}

interface LiveRun {
  id: string;
  generation: number;
  ownership: number;
  sessionId: string;
  startedAt: number;
  model: string;
  abort: AbortController;
  broker: ApprovalBroker;
  inbox: string[];
  promptRowId: string | null;
  prefix: string;
  visible: string;
  accessMode: AccessMode;
  profile: AgentEntry['profile'] | null;
  toolsRan: boolean;
  measurements: RunMeasurements;
  reasoning: ReasoningRows;
  callRows: Map<string, string>;
  callNames: Map<string, string>;
  snapshot: (() => ModelMessage[]) | null;
  promptText: string;
  stopKind: StopKind | null;
  /** Resolves when the run ends or is stopped: whether at least one model turn was answered. */
  reachedModel: Promise<boolean>;
  settle(reached: boolean): void;
}

/** A send that did not start a run, or one that did and tells at its end whether it reached the model. */
type RunStart = { started: false } | { started: true; reachedModel: Promise<boolean> };
const NOT_STARTED: RunStart = { started: false };

const codePoints = (text: string) => [...text].length;

type MeasuredTurn = TurnMeasurement & { usage: unknown };
const MAIN_RUN_KEY = 'main';
const workerKey = (workerId: string) => `worker:${workerId}`;

/** Messages as the transcript keeps them: no system messages, only the chat fields. */
function toChatMessages(messages: readonly ModelMessage[]): ChatMessage[] {
  return repairMessages(messages.filter((m) => m.role !== 'system') as ModelMessage[]).map((m) => {
    const out: ChatMessage = {
      role: m.role as ChatMessage['role'],
      content: typeof m.content === 'string' ? m.content : m.content === null ? null : JSON.stringify(m.content),
    };
    if (m.tool_calls)
      out.tool_calls = m.tool_calls.map((c) => ({ id: c.id, type: 'function', function: { ...c.function } }));
    if (m.tool_call_id) out.tool_call_id = m.tool_call_id;
    return out;
  });
}

function toModelMessages(messages: readonly ChatMessage[]): ModelMessage[] {
  return repairMessages(messages.map((m) => ({ ...m }) as ModelMessage)).map((m) => {
    const out: ModelMessage = { role: m.role, content: m.content };
    if (m.tool_calls) out.tool_calls = m.tool_calls;
    if (m.tool_call_id) out.tool_call_id = m.tool_call_id;
    return out;
  });
}

/** The values a step of the main run changes as it goes, which may wait with its rows. */
const STEP_VALUES: ReadonlySet<string> = new Set<keyof ControllerValues>([
  'activeToolCalls',
  'modelStreaming',
  'wireStatistics',
  'inflight',
  'contextMeter',
]);

/** The parts of `next` that are other objects than in `base`. */
function changedParts(next: ControllerJournal, base: ControllerJournal): Partial<ControllerJournal> {
  const patch: Partial<ControllerJournal> = {};
  if (next.messages !== base.messages) patch.messages = next.messages;
  if (next.trajectory !== base.trajectory) patch.trajectory = next.trajectory;
  if (next.plan !== base.plan) patch.plan = next.plan;
  return patch;
}

function asPreview(value: unknown): ToolPreview | null {
  const p = value as Partial<ToolPreview> | null;
  return p && typeof p.path === 'string' && typeof p.after === 'string'
    ? { path: p.path, before: textOf(p.before), after: p.after }
    : null;
}

/** What a tool result's row shows of it beyond its text, in the main run's rows and a worker's. */
function resultRowFields(step: RunStep): WorkerResultFields {
  return {
    phase: step.name === 'write_file' || step.name === 'edit_file' ? 'patch' : 'observe',
    isError: step.isError,
    ...(step.exitCode !== undefined ? { exitCode: step.exitCode } : {}),
    ...(step.code ? { code: step.code } : {}),
    ...(step.policyDenied ? { policyDenied: true } : {}),
    ...(step.resultTruncated ? { resultTruncated: true } : {}),
    ...(step.command ? { command: step.command } : {}),
  };
}

/** What a run's closing row carries of its measurements: run totals, the last turn's tokens and the cost. */
function closingUsage(
  m: RunMeasurements,
  partial: boolean,
): Pick<TrajectoryStep, 'runTotals' | 'tokensIn' | 'tokensOut' | 'cost'> {
  const totals = runTotals(m, partial);
  const lastTurn = m.turns[m.turns.length - 1];
  const tokensIn = usageInputTokens(m.usages[m.usages.length - 1]);
  return {
    ...(lastTurn ? { tokensOut: lastTurn.outputTokens } : {}),
    ...(tokensIn !== null ? { tokensIn } : {}),
    ...(typeof totals?.cost === 'number' ? { cost: totals.cost } : {}),
    ...(totals ? { runTotals: totals as unknown as Record<string, unknown> } : {}),
  };
}

function describeAttachment(a: Attachment): StepAttachment {
  return { id: a.id, name: a.name, mimeType: a.mimeType, size: a.size, kind: a.kind, truncated: a.truncated };
}

/** The loop's own confirmation of a tool the profile asks about (not an approval the runtime asked for). */
function isProfileApproval(command: string, toolName: string | undefined): boolean {
  return toolName !== undefined && command === profileApprovalCommand(toolName);
}

interface WorkerRunState {
  broker: ApprovalBroker;
  accessMode: AccessMode;
  profile: AgentEntry['profile'] | null;
  task: string;
  callNames: Map<string, string>;
  /** Its reasoning rows under its launch row, from its first reasoning text on. */
  reasoning: ReasoningRows | null;
  measurements: RunMeasurements;
}

/** The phone companion's commands, answered in the companion's words. */
export interface CompanionControl {
  stopRun(): 'not_running' | 'stopped';
  decide(callId: string, approve: boolean): 'approved' | 'denied' | 'expired' | 'stale';
  answerQuestion(id: string, value: unknown): 'answered' | 'rejected' | 'expired' | 'stale';
  steerRun(text: string): SteerOutcome;
  sendPrompt(text: string): Promise<boolean>;
  /** Commands are never queued here, so there is nothing to cancel. */
  cancelCommand(): 'stale';
  pauseRun(): 'paused' | 'not_running';
  resumeRun(): 'resumed' | 'no_run';
  resendLastPrompt(text?: string): 'resent' | 'rejected' | 'no_run';
  editLastPrompt(text: string): 'edited' | 'rejected' | 'no_run';
}

/** The access mode the owner chose in the settings; read-only when none is set. */
function ownerAccessMode(place: Pick<ControllerPlace, 'settings'>): AccessMode {
  return isAccessMode(place.settings.access_mode) ? place.settings.access_mode : 'read_only';
}

/** What the values say once no run streams any more. */
function runEndedValues(): Partial<ControllerValues> {
  return { streaming: false, modelStreaming: false, activeRunId: null, activeRunStartedAt: null, activeToolCalls: [] };
}

export class RunController {
  readonly liveAnswer: LiveTextStore;
  readonly companionControl: CompanionControl;
  readonly liveTexts: LiveKeyedStore;
  values: ControllerValues;
  completedAnswerId: string | null = null;

  private readonly host: RunControllerHost;
  private readonly now: () => number;
  private readonly saver: SaveScheduler;
  private readonly inflight: InflightRecorder;
  private readonly deskOptions: ApprovalDeskOptions;
  private readonly desk: ApprovalDesk;
  private readonly questions: QuestionBroker;
  private run: LiveRun | null = null;
  private runGeneration = 0;
  private ownership = 0;
  private runCounter = 0;
  private interruptCount = 0;
  private pendingInterrupt: string | null = null;
  private resumePrefix: ModelMessage[] | null = null;
  private pausedPartial: string | null = null;
  private readonly titleCandidates = new Set<string>();
  private diffs: DiffEntry[] = [];
  private savesDiscarded = false;
  private journal: ControllerJournal;
  /** The journal as last handed to the hub: a part the hub still shows so is this controller's own. */
  private published: ControllerJournal;
  private journalSession: string | null;
  /**
   * A step being held back (see `holdStep`), whether values changed meanwhile, when it goes out at the latest,
   * and whether the request it leads to has left.
   */
  private held: { timer: unknown; values: boolean; due: number; requested: boolean } | null = null;
  /** When a held step last went out to the hub. */
  private releasedAt = Number.NEGATIVE_INFINITY;
  private preparing = false;
  /** Advanced by a stop while a send is still preparing its run. */
  private prepareGeneration = 0;
  private createdSession: string | null = null;
  private readonly agentCatalog = createAgentCatalog({ storedAgents: () => this.host.store.listAgents() });
  private agent: AgentEntry | null = null;
  private workerEntries: WorkerEntry[] = [];
  /** Each worker run's own approvals, so that its end or stop settles only its own calls, and what they are judged by. */
  private readonly workerRuns = new Map<string, WorkerRunState>();
  private readonly refusedBaseUrls = new Set<string>();
  readonly continuation: BackgroundContinuation;
  readonly workers: WorkerLauncher;
  private readonly jobNotices: JobNoticeSource;
  private readonly goalCheck: GoalCheck;
  private readonly scheduleCheck: ScheduleCheck;
  readonly server: ServerRuns | null;
  /** The standard hook set of every main run, made once per page. */
  readonly mainHooks: MainHooks;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(host: RunControllerHost) {
    this.host = host;
    this.now = host.now ?? Date.now;
    this.setTimer = host.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = host.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    this.mainHooks = createMainHooks({
      log: (level, message) => host.log(level, 'hooks', message),
      lastMessageAt: () => this.lastMessageAt(),
    });
    this.liveAnswer = createLiveTextStore(host.frame);
    this.liveTexts = createLiveKeyedStore();
    this.inflight =
      host.inflight ?? createInflightRecorder({ now: this.now, setTimer: host.setTimer, clearTimer: host.clearTimer });
    this.saver = createSaveScheduler({
      save: (id) => this.saveSession(id),
      now: this.now,
      setTimer: host.setTimer,
      clearTimer: host.clearTimer,
    });
    this.journal = host.journal();
    this.published = this.journal;
    this.journalSession = host.place().sessionId;
    // The desk's main broker is the current run's; it is swapped in at every run start.
    this.deskOptions = {
      mainBroker: new ApprovalBroker(),
      onChange: () => this.publish({ pendingApprovals: this.desk.pending }),
      onNotice: (text: string) =>
        this.addRow({ kind: 'message', role: 'assistant', content: text, continuationNotice: true }),
      onDecided: (callId, decision) => {
        if (decision === 'deny') this.dropDiff(callId, 'proposed');
      },
      decideServer: (entry, decision) => this.server?.decide(entry, decision) ?? false,
    };
    this.desk = new ApprovalDesk(this.deskOptions);
    this.questions = new QuestionBroker({
      now: this.now,
      onPendingChange: () => this.publishQuestions(),
    });
    this.continuation = createBackgroundContinuation({
      currentOwner: () => ({ sessionId: this.currentSessionId(), workspaceId: this.host.place().workspaceId }),
      mainRunActive: () => this.isLive(),
      autoContinueEnabled: () => this.host.place().settings.auto_continue_after_background !== false,
      send: (prompt) => this.sendMessage(prompt, [], [], true),
      addNotice: (text) => this.notice(text),
    });
    this.workers = this.createWorkers();
    // Goals are kept by the goal service of a folder on disk; a session without one has none to check.
    this.goalCheck = createGoalCheck({
      client: () => {
        const place = this.host.place();
        const sessionId = this.currentSessionId();
        return sessionId && place.workspacePath
          ? (host.goalClient ?? createGoalClient)(place.workspacePath, { sessionId })
          : null;
      },
      idle: () =>
        !this.isLive() &&
        !this.workerEntries.some(
          (e) => e.background && e.status === 'running' && e.sessionId === this.currentSessionId(),
        ),
      busy: () => this.continuation.pending() || this.scheduleCheck.inProgress(),
      // The round counts only once its run has ended: a run that failed before any answered turn did not reach the model.
      sendRound: async (prompt) => {
        const start = await this.send(prompt, [], [], true);
        return start.started ? start.reachedModel : false;
      },
      addNotice: (text) => this.notice(text),
      recheck: () => this.afterRunChecks(),
    });
    this.scheduleCheck = createScheduleCheck({
      currentSessionId: () => this.currentSessionId(),
      runActive: () => this.isLive(),
      suppressed: () => this.continuation.suppressed(),
      canRun: () => this.modelAtHand(),
      send: (prompt) => this.sendMessage(prompt, [], [], true),
      ...(host.fireDueReminders ? { fireDue: host.fireDueReminders } : {}),
    });
    this.companionControl = Object.freeze({
      stopRun: () => {
        // A run in the daemon stops as the desktop's Stop stops it: cancelled there.
        if (this.server?.attached) {
          void this.server.stop();
          return 'stopped';
        }
        if (this.run) return this.stop('stop') ? 'stopped' : 'not_running';
        if (this.preparing) {
          this.stopStreaming();
          return 'stopped';
        }
        return 'not_running';
      },
      decide: (callId: string, approve: boolean) => this.desk.companionDecide(callId, approve),
      answerQuestion: (id: string, value: unknown) =>
        this.server?.answer(id, value as QuestionAnswer)
          ? 'answered'
          : this.questions.answer(id, value as QuestionAnswer),
      steerRun: (text: string) => this.steerRun(text),
      sendPrompt: (text: string) => this.sendMessage(text),
      cancelCommand: () => 'stale' as const,
      pauseRun: () => this.pauseRun(),
      resumeRun: () => this.resumeRun(),
      resendLastPrompt: (text?: string) => this.resendLastPrompt(text),
      editLastPrompt: (text: string) => this.editLastPrompt(text),
    });
    this.jobNotices = createJobNotices({
      // The daemon lists only the jobs of the session that started them.
      listJobs: () =>
        (host.listJobs ?? listJobs)({ workspace: this.host.place().workspacePath, sessionId: this.currentSessionId() }),
      warn: (message) => this.host.log('warning', 'runtime', message),
    });
    this.values = {
      streaming: false,
      activeRunId: null,
      activeRunStartedAt: null,
      activeToolCalls: [],
      lastLatencyMs: null,
      runPaused: false,
      draftEdit: null,
      contextMeter: null,
      wireStatistics: null,
      pendingApprovals: this.desk.pending,
      pendingQuestions: [],
      deliverables: [],
      modelStreaming: false,
      subagents: [],
      compacting: false,
      localRunCause: null,
      inflight: {},
    };
    this.server = host.serverRuns ? host.serverRuns(this.serverBridge()) : null;
  }

  private serverBridge(): ServerRunBridge {
    const host = this.host;
    return {
      now: this.now,
      currentSessionId: () => this.currentSessionId(),
      settings: () => host.place().settings,
      trajectory: () => this.journal.trajectory,
      messages: () => repairMessages(this.journal.messages as unknown as ModelMessage[]),
      setTrajectory: (trajectory) => this.write({ trajectory }),
      setMessages: (messages) => this.write({ messages: messages.filter((m) => m.role !== 'system') as ChatMessage[] }),
      setPlan: (plan) => this.write({ plan }),
      addRow: (row) => this.addRow(row),
      patchRow: (id, patch) => this.patchRow(id, patch),
      setChatError: (text) => host.setChatError(text),
      setLiveAnswer: (text, now) => (now ? this.liveAnswer.setNow(text) : this.liveAnswer.set(text)),
      setLiveText: (rowId, text, ms) => this.liveTexts.set(rowId, text, ms),
      running: (state) =>
        this.publish(
          state ? { streaming: true, activeRunId: state.runId, activeRunStartedAt: state.startedAt } : runEndedValues(),
        ),
      activeToolCalls: (update) => this.publish({ activeToolCalls: update(this.values.activeToolCalls) }),
      contextMeter: (meter) => this.publish({ contextMeter: meter }),
      wire: (stats) => this.publish({ wireStatistics: stats }),
      deliverables: (update) => this.publish({ deliverables: update(this.values.deliverables) }),
      diffs: () => this.diffs,
      setDiffs: (next) => this.setDiffs(next as DiffEntry[]),
      desk: this.desk,
      questionsChanged: () => this.publishQuestions(),
      workers: (update) => {
        this.workerEntries = update(this.workerEntries as never) as unknown as WorkerEntry[];
        this.publish({ subagents: this.workerEntries });
      },
      saveNow: () => this.saver.flush(),
      hydrating: (sessionId) => host.store.isTranscriptHydrating(sessionId),
      runClientTool: (name, args, binding, signal) => executeLocalTool(name, args, { fsBinding: binding, signal }),
      sessionAgent: () => this.agent?.name ?? null,
      virtualScope: (sessionId) => {
        const workspaceId = host.place().workspaceId;
        return workspaceId ? { workspaceId, sessionId } : null;
      },
      writeVirtualFile: (scope, path, text) => host.store.config.writeFile(scope, path, text),
      accountToken: () => host.accountToken?.() ?? null,
      refreshAccountToken: () => host.refreshAccountToken?.() ?? Promise.resolve(null),
      providerCredential: (id) => host.providerCredential?.(id) ?? null,
      generateTitle: (sessionId, task, answer) => {
        try {
          this.maybeTitle(sessionId, task, answer, host.resolveModel(host.place().selectedModel));
        } catch {
          /* no model to title with */
        }
      },
      promptRowId: () => lastPromptRow(this.journal.trajectory)?.id ?? null,
      providerRefused: (baseUrl) => this.noteProviderRefused(baseUrl),
      readGoal: async (workspace, signal) => {
        const sessionId = this.currentSessionId();
        if (!sessionId) return null;
        const read = await (host.goalClient ?? createGoalClient)(workspace, { sessionId }).get(signal);
        return read.ok && read.goal
          ? { objective: read.goal.objective, successCriteria: read.goal.successCriteria }
          : null;
      },
      reattachProfile: async () => {
        const place = host.place();
        const agent = await this.activeAgent(place);
        return {
          profile: agent?.profile ?? null,
          accessMode: applyAccessCeiling(ownerAccessMode(place), agent?.profile ?? null),
        };
      },
      titleCandidate: (sessionId) => {
        const record = host.store.listSessions().find((s) => s.id === sessionId);
        if (!record || record.title !== T.NEW_TASK_TITLE || record.title_source !== 'auto') return false;
        this.titleCandidates.add(sessionId);
        return true;
      },
      runEnded: () => {
        this.saver.flush();
        this.continuation.check();
      },
      changed: () => this.changed(),
    };
  }

  /** The questions waiting for the owner: this page's runs' and the daemon's. */
  private publishQuestions(): void {
    this.publish({ pendingQuestions: [...this.questions.pending, ...(this.server?.questions ?? [])] });
  }

  private createWorkers(): WorkerLauncher {
    const owner = (): WorkerOwner => ({
      sessionId: this.currentSessionId(),
      workspaceId: this.host.place().workspaceId,
      // A launch from the delegation dialog has no live run: it gets the session's mode the dialog shows.
      accessMode: this.run?.accessMode ?? this.sessionAccessMode(),
      runGeneration: this.runGeneration,
      promptGeneration: this.continuation.generation(),
    });
    const setEntries = (next: WorkerEntry[]) => {
      this.workerEntries = next;
      this.publish({ subagents: next });
    };
    return createWorkerLauncher({
      owner,
      isCurrent: (o) => this.ownerIsCurrent(o),
      listAgents: () => this.listAgentEntries(this.host.place()),
      activeAgent: () => this.agent,
      selectedModel: () => this.host.place().selectedModel,
      prepareTools: async (signal) => {
        const sources = await loadRunToolSources(
          signal,
          this.host.toolSources,
          undefined,
          this.host.place().workspacePath,
        );
        const note = sources.skills.ok
          ? undefined
          : (composeMainTools([], 'read_only', null, sources).promptNote ?? undefined);
        return {
          mcpTools: sources.mcpTools,
          promptNote: note,
          dropSkill: sources.skills.ok && sources.skills.names.length === 0,
          skillNames: sources.skills.ok ? sources.skills.names : null,
        };
      },
      runAgent: (options) => this.runWorker(options),
      addEntry: (entry) => setEntries([...this.workerEntries, entry]),
      updateEntry: (id, update) => setEntries(this.workerEntries.map((e) => (e.id === id ? update(e) : e))),
      entries: () => this.workerEntries,
      currentSessionId: () => this.currentSessionId(),
      addRow: (row) => this.addRow(row as unknown as Omit<TrajectoryStep, 'id' | 'ts'>),
      updateRow: (id, patch) => this.patchRow(id, patch as Partial<TrajectoryStep>),
      approval: (workerId, request, callRow) => {
        const worker = this.workerRun(workerId);
        return this.requestApproval(worker, request, callRow, worker.task);
      },
      approvalResolved: (callId, callRow) => this.approvalResolved(callId, callRow),
      workerReasoning: (workerId, launchRowId, turn, text) => {
        const worker = this.workerRuns.get(workerId);
        if (!worker) return;
        const ownership = this.ownership;
        worker.reasoning ??= this.reasoningRows(launchRowId, () => this.ownership === ownership);
        worker.reasoning.text(turn, text);
      },
      workerTurn: (workerId, turn) => {
        const worker = this.workerRuns.get(workerId);
        if (worker) this.measureTurn(workerKey(workerId), worker.measurements, turn as MeasuredTurn);
      },
      workerToolResult: (workerId, logStep) => {
        const step = logStep as unknown as RunStep;
        const worker = this.workerRuns.get(workerId);
        if (worker) this.applyToolResult(workerKey(workerId), worker.measurements, step);
        return resultRowFields(step);
      },
      workerEnded: (workerId, result) => {
        const worker = this.workerRuns.get(workerId);
        if (!worker) return;
        this.forgetWorkerRun(workerId);
        return closingUsage(worker.measurements, result === null);
      },
      continuation: this.continuation,
      now: this.now,
      frame: this.host.frame ?? nextFrame,
    });
  }

  private workerRun(workerId: string, options?: WorkerRunOptions): WorkerRunState {
    let worker = this.workerRuns.get(workerId);
    if (!worker) {
      worker = {
        broker: new ApprovalBroker(),
        accessMode: options?.accessMode ?? 'read_only',
        profile: options?.profile ?? null,
        task: options?.task ?? '',
        callNames: new Map(),
        reasoning: null,
        measurements: { turns: [], tools: [], usages: [] },
      };
      this.workerRuns.set(workerId, worker);
    }
    return worker;
  }

  private ownerIsCurrent(owner: { sessionId: string | null; workspaceId: string | null }): boolean {
    return owner.sessionId === this.currentSessionId() && owner.workspaceId === this.host.place().workspaceId;
  }

  private sessionAccessMode(): AccessMode {
    const place = this.host.place();
    return place.mode === 'standard' ? ownerAccessMode(place) : 'read_only';
  }

  /** A worker's own run, on the model it was given, in the session's folder. */
  private async runWorker(options: WorkerRunOptions) {
    const model = this.host.resolveModel(options.model);
    const place = this.host.place();
    const binding: FsBinding = place.workspacePath
      ? { kind: 'disk', workspace: place.workspacePath }
      : {
          kind: 'virtual',
          scope:
            place.workspaceId && options.sessionId
              ? { workspaceId: place.workspaceId, sessionId: options.sessionId }
              : null,
        };
    const worker = this.workerRun(options.workerId, options);
    this.setLiveRun(workerKey(options.workerId), worker.measurements);
    try {
      return await this.runWorkerLoop(options, model, place, binding, worker);
    } finally {
      worker.reasoning?.flush();
      // The worker's end withdraws and denies only what it still waits for; a write it never made is no
      // longer proposed.
      for (const callId of worker.callNames.keys()) this.dropDiff(callId, 'proposed');
      this.desk.withdrawBroker(worker.broker);
      worker.broker.close();
      // Its end row takes the measurements while the owner's session is shown; otherwise nothing will.
      if (!this.ownerIsCurrent({ sessionId: options.sessionId, workspaceId: place.workspaceId }))
        this.forgetWorkerRun(options.workerId);
    }
  }

  private forgetWorkerRun(workerId: string): void {
    this.workerRuns.delete(workerId);
    this.setLiveRun(workerKey(workerId), null);
  }

  private runWorkerLoop(
    options: WorkerRunOptions,
    model: ResolvedModel,
    place: ControllerPlace,
    binding: FsBinding,
    worker: WorkerRunState,
  ) {
    const broker = worker.broker;
    const profile = options.profile ?? null;
    const mirror = options.sessionId
      ? createJournalMirror({
          sessionId: options.sessionId,
          cwd: place.workspacePath ?? '',
          userText: options.task,
          notify: options.onJournalNotice,
        })
      : null;
    return (this.host.runAgent ?? runLocalAgent)({
      model: model.model,
      systemPrompt: options.systemPrompt,
      task: options.task,
      tools: options.tools,
      accessMode: options.accessMode,
      profile: options.profile ?? null,
      agentName: options.agentName || null,
      refusedTools: options.refusedTools,
      sessionId: options.sessionId ?? undefined,
      contextWindow: model.contextWindow,
      client: model.client,
      fsBinding: binding,
      // The session's tools work on the owner's session while it is the open one; a worker never asks the owner.
      execute: (name, args, context) => {
        const ownerCurrent = () =>
          this.ownerIsCurrent({ sessionId: options.sessionId, workspaceId: place.workspaceId });
        return executeLocalTool(name, args, {
          ...context,
          fsBinding: binding,
          sessionJournaled: mirror !== null,
          workerSupervision: this.workers.supervision,
          skillRegistry: options.skillNames ? { names: [...options.skillNames] } : null,
          ...(ownerCurrent() ? this.sessionToolContext(ownerCurrent) : {}),
        });
      },
      approvalGate: broker,
      approvalRequiredForTool: (name) => needsProfileApproval(profile, name),
      // The profile's "ask" goes to the owner like any other approval of this worker.
      onEvent: (event) => {
        mirror?.(event);
        if (
          event.type !== 'approval_requested' ||
          !isProfileApproval(event.command, worker.callNames.get(event.callId))
        )
          return;
        this.presentProfileApproval(worker, event.callId, event.command, worker.task);
      },
      signal: options.signal,
      inbox: options.inbox,
      maxOutputTokens: this.maxOutputTokens(place.settings),
      callbacks: {
        onText: options.onText,
        onReasoning: options.onReasoning,
        onTurn: (turn) => {
          worker.reasoning?.settle(turn.turn);
          options.onTurn(turn);
        },
        onToolCall: (callId, name, args) => {
          worker.callNames.set(callId, name);
          options.onToolCall(callId, name, args);
        },
        onToolResult: (step) => options.onToolResult({ ...step, summary: step.result } as never),
        onApproval: (approval) =>
          options.onApproval({ ...approval, preview: asPreview(approval.preview) ?? undefined }),
        onApprovalResolved: options.onApprovalResolved,
        onInjected: options.onInjected,
        onInboxError: options.onInboxError,
      },
    });
  }

  private maxOutputTokens(settings: SettingsRecord): number {
    return typeof settings.max_output_tokens === 'number' && settings.max_output_tokens > 0
      ? settings.max_output_tokens
      : DEFAULT_MAX_OUTPUT_TOKENS;
  }

  // ---- journal and saving ------------------------------------------------------------------------------

  /**
   * The hub's journal as rendered. A journal that arrives with another session is a load and is not saved;
   * any other change of the same session is.
   */
  sync(renderedSessionId: string | null, journal: ControllerJournal): void {
    // A session this controller just created is current before the hub has rendered it.
    if (this.createdSession !== null && renderedSessionId === this.createdSession) this.createdSession = null;
    if (this.createdSession !== null) return;
    const sessionId = renderedSessionId;
    const sameSession = sessionId === this.journalSession;
    if (this.held && sameSession) {
      // A render while a step is held shows this controller's parts as last handed over: those stay as they
      // are here; a part the hub changed itself is taken, as at any other time.
      const taken = changedParts(journal, this.published);
      if (Object.keys(taken).length === 0) return;
      this.journal = { ...this.journal, ...taken };
      this.published = { ...this.published, ...taken };
      if (sessionId) this.saver.schedule(sessionId);
      return;
    }
    const changed = Object.keys(changedParts(journal, this.journal)).length > 0;
    this.journal = journal;
    this.published = journal;
    this.journalSession = sessionId;
    if (changed && sameSession && sessionId) this.saver.schedule(sessionId);
    if (!sameSession && this.server && !this.isLive()) this.server.maybeReattach();
  }

  private write(patch: Partial<ControllerJournal>): void {
    this.journal = { ...this.journal, ...patch };
    if (!this.held) {
      this.published = { ...this.published, ...patch };
      this.host.setJournal(patch);
    }
    const id = this.journalSession;
    if (id) this.saver.schedule(id);
  }

  /**
   * A model answer has ended: the rows and values of its tool calls wait for the next request, at most
   * `STEP_HOLD_MS`, and go out together, so a quick step is drawn once, while the model works, and not between
   * the answer and the request it leads to. The journal itself and its saving do not wait.
   */
  private holdStep(): void {
    // The step before goes out first, as the answer it led to begins, unless one went out just now.
    this.answerBegan(true);
    // A session this controller created is not held until the hub shows it: the parts it renders then are the
    // hub's own.
    if (this.held || this.createdSession !== null) return;
    this.held = {
      timer: this.setTimer(() => this.releaseStep(), STEP_HOLD_MS),
      values: false,
      due: this.now() + STEP_HOLD_MS,
      requested: false,
    };
  }

  /**
   * The next model request has left: the held step goes out as its answer begins, or `STEP_REQUEST_HOLD_MS`
   * later while the model works (within `STEP_BURST_MS` of the last drawing, at its end). Drawn then, it is
   * drawn while the answer's tool call is out, not in the way of a quick answer reaching the page.
   */
  private requestLeft(): void {
    const held = this.held;
    if (!held || held.requested) return;
    held.requested = true;
    const due = Math.min(held.due, Math.max(this.now() + STEP_REQUEST_HOLD_MS, this.releasedAt + STEP_BURST_MS));
    if (due >= held.due) return;
    this.clearTimer(held.timer);
    held.due = due;
    held.timer = this.setTimer(() => this.releaseStep(), Math.max(0, due - this.now()));
  }

  /**
   * The answer to the request a held step waited for has begun: the step is shown before any of it. An answer
   * that is another tool call (`toolCall`) shows as rows after the step's own: within `STEP_BURST_MS` of the
   * last drawing they go out together, later.
   */
  private answerBegan(toolCall = false): void {
    if (toolCall && this.now() - this.releasedAt < STEP_BURST_MS) return;
    if (this.held?.requested) this.releaseStep();
  }

  /** Hands the held step to the hub. */
  private releaseStep(): void {
    const held = this.held;
    if (!held) return;
    this.held = null;
    this.clearTimer(held.timer);
    this.releasedAt = this.now();
    const patch = changedParts(this.journal, this.published);
    if (Object.keys(patch).length > 0) {
      this.published = { ...this.published, ...patch };
      this.host.setJournal(patch);
    }
    if (held.values) this.host.changed();
  }

  private saveSession(sessionId: string): void {
    const { store } = this.host;
    if (sessionId !== this.journalSession || sessionId !== this.currentSessionId()) return;
    const empty =
      this.journal.messages.length === 0 && this.journal.trajectory.length === 0 && this.journal.plan.length === 0;
    if (empty && store.isTranscriptHydrating(sessionId)) return;
    this.persist(sessionId, this.journal);
  }

  /** Every transcript save of this controller; none after a data reset discarded them. */
  private persist(sessionId: string, journal: ControllerJournal): void {
    if (this.savesDiscarded) return;
    this.host.saveTranscript(sessionId, journal);
  }

  /** Saves the waiting change of the current session now. */
  flushPendingSave(): void {
    this.saver.flush();
  }

  /**
   * A data reset: the waiting change is dropped and this page saves no transcript any more (a run still streaming,
   * the end of a turn or the page's unload would otherwise write the journal back until the reload).
   */
  discardPendingSave(): void {
    this.saver.cancel();
    this.savesDiscarded = true;
  }

  /**
   * Hiding or unloading the page: the waiting save, and while a run is live the in-flight record and the
   * transcript with the text shown now. Without a run nothing else is written, so a journal this page never
   * loaded or changed cannot overwrite what is stored.
   */
  flushForUnload(): void {
    this.saver.flush();
    if (!this.run) return;
    if (this.inflight.current()) {
      this.inflight.update({ streamedText: this.run.visible });
      this.inflight.flush();
    }
    const id = this.currentSessionId();
    if (id) this.saveSession(id);
  }

  private currentSessionId(): string | null {
    return this.createdSession ?? this.host.place().sessionId;
  }

  // ---- rows ----------------------------------------------------------------------------------------------

  private addRow(row: Omit<TrajectoryStep, 'id' | 'ts'>): string {
    const at = this.now();
    const id = newTrajectoryStepId(at);
    this.write({ trajectory: appendTrajectoryStep(this.journal.trajectory, { ...row, id, ts: at } as TrajectoryStep) });
    return id;
  }

  private patchRow(id: string, patch: Partial<TrajectoryStep>): void {
    const trajectory = this.journal.trajectory;
    const at = trajectory.findIndex((r) => r.id === id);
    if (at < 0) return;
    const row: TrajectoryStep = { ...trajectory[at]!, ...patch };
    for (const key of Object.keys(patch)) if (patch[key] === undefined) delete row[key];
    const next = [...trajectory];
    next[at] = row;
    this.write({ trajectory: next });
  }

  /** The last user or assistant message before the current prompt, automatic notices not counted. */
  private lastMessageAt(): number | null {
    const prompt = this.run?.promptRowId ?? null;
    let last: number | null = null;
    for (const row of this.journal.trajectory) {
      if (row.kind !== 'message' || row.continuationNotice || row.id === prompt) continue;
      if (row.role !== 'user' && row.role !== 'assistant') continue;
      if (typeof row.ts === 'number' && (last === null || row.ts > last)) last = row.ts;
    }
    return last;
  }

  private notice(text: string): void {
    this.addRow({ kind: 'message', role: 'user', content: text, continuationNotice: true });
  }

  private publish(patch: Partial<ControllerValues>): void {
    this.values = { ...this.values, ...patch };
    // Only the step's own values wait; anything else (a question to the owner, a worker, the run's end) is
    // shown at once, with the step so far.
    if (this.held && Object.keys(patch).every((key) => STEP_VALUES.has(key))) this.held.values = true;
    else this.changed();
  }

  /** The hub renders the values again, with the step held so far. */
  private changed(): void {
    this.releaseStep();
    this.host.changed();
  }

  private setDiffs(next: DiffEntry[]): void {
    this.diffs = next;
    this.host.setDiffs(next);
  }

  private dropDiff(id: string, status?: DiffEntry['status']): void {
    if (this.diffs.some((d) => d.id === id && (!status || d.status === status)))
      this.setDiffs(this.diffs.filter((d) => !(d.id === id && (!status || d.status === status))));
  }

  // ---- sending -------------------------------------------------------------------------------------------

  private isLive(): boolean {
    return this.run !== null || this.preparing || this.values.streaming;
  }

  async sendMessage(
    text: string,
    attachments: unknown[] = [],
    mentions: unknown[] = [],
    continuation = false,
  ): Promise<boolean> {
    return (await this.send(text, attachments, mentions, continuation)).started;
  }

  private async send(
    text: string,
    attachments: unknown[],
    mentions: unknown[],
    continuation: boolean,
  ): Promise<RunStart> {
    const interrupting = this.pendingInterrupt !== null;
    this.pendingInterrupt = null;
    if (!interrupting) this.interruptCount = 0;
    if (!isNonBlankText(text)) return NOT_STARTED;
    if (this.isLive()) {
      if (!continuation) this.steerRun(text);
      return NOT_STARTED;
    }
    const resumePrefix = this.resumePrefix;
    this.resumePrefix = null;
    if (!continuation) {
      this.continuation.newPrompt();
      this.goalCheck.newPrompt();
      if (this.values.runPaused && !resumePrefix) this.publish({ runPaused: false });
    }
    const place = this.host.place();
    this.preparing = true;
    try {
      const agent = await this.activeAgent(place).catch(() => null);
      const agentModel = trimmedTextOf(agent?.profile?.model);
      let model: ResolvedModel;
      try {
        model = this.host.resolveModel(agentModel || place.selectedModel);
      } catch (error) {
        this.host.setChatError(errorText(error) || T.NO_MODEL_TEXT);
        return NOT_STARTED;
      }
      return await this.startRun(text, attachments as Attachment[], mentions, continuation, resumePrefix, agent, model);
    } finally {
      this.preparing = false;
    }
  }

  /** The daemon refused this provider's base URL: later turns on it stay on the device. */
  noteProviderRefused(baseUrl: string): void {
    if (baseUrl.trim() !== '') this.refusedBaseUrls.add(baseUrl.trim());
  }

  private providerBaseUrl(selectionId: string): string | null {
    const match = /^provider:([^:]+):/.exec(selectionId);
    if (!match) return null;
    const id = decodeURIComponent(match[1]!);
    return (
      this.host.store
        .listProviders()
        .find((p) => p.id === id)
        ?.base_url?.trim() || null
    );
  }

  /** The agents a run or a delegation can use here: the stored ones merged with the project's agent files. */
  listAgentProfiles(): Promise<readonly AgentEntry[]> {
    return this.listAgentEntries(this.host.place());
  }

  private async listAgentEntries(place: ControllerPlace): Promise<readonly AgentEntry[]> {
    if (this.host.listAgents) return this.host.listAgents(place.workspacePath);
    return (await this.agentCatalog.list(place.workspacePath)).agents;
  }

  private async activeAgent(place: ControllerPlace): Promise<AgentEntry | null> {
    const merged = await this.listAgentEntries(place);
    this.agent = agentForRun(merged, this.host.store.listAgents(), place.activeAgentId);
    return this.agent;
  }

  private ensureSession(text: string, continuation: boolean): { sessionId: string; workspaceId: string | null } {
    const place = this.host.place();
    if (place.sessionId) {
      const record = this.host.store.listSessions().find((s) => s.id === place.sessionId);
      if (!continuation && record && record.title === T.NEW_TASK_TITLE && record.title_source === 'auto')
        this.titleCandidates.add(place.sessionId);
      return { sessionId: place.sessionId, workspaceId: place.workspaceId };
    }
    this.liveAnswer.setNow('');
    let workspaceId = place.workspaceId;
    if (!workspaceId) {
      const domain = taskDomain(guessTaskDomain(text));
      const existing = this.host.store.listWorkspaces().find((w) => w.domain === domain.domain);
      workspaceId = existing ? existing.id : this.host.createWorkspace(domain.label, domain.domain).id;
    }
    const title = [...text.trim()].slice(0, SESSION_TITLE_CHARS).join('').trim();
    this.releaseStep();
    const session = this.host.createSession(workspaceId, title);
    this.createdSession = session.id;
    this.journalSession = session.id;
    this.journal = { messages: [], trajectory: [], plan: [] };
    this.titleCandidates.add(session.id);
    return { sessionId: session.id, workspaceId };
  }

  private async startRun(
    text: string,
    attachments: Attachment[],
    mentionInput: unknown[],
    continuation: boolean,
    resumePrefix: ModelMessage[] | null,
    agent: AgentEntry | null,
    model: ResolvedModel,
  ): Promise<RunStart> {
    const { sessionId, workspaceId } = this.ensureSession(text, continuation);
    const ownership = this.ownership;
    const prepared = this.prepareGeneration;
    const place = this.host.place();
    const workspacePath =
      workspaceId === place.workspaceId ? place.workspacePath : this.host.store.workspacePath(workspaceId);

    // An open turn continues instead of adding the prompt a second time.
    const open = findOpenTurn(this.journal.trajectory, text);
    if (open && open.trajectory.length !== this.journal.trajectory.length) this.write({ trajectory: open.trajectory });
    const seed = seedMessages(this.journal.messages, text, open !== null, resumePrefix !== null);
    const keepPrefix =
      open !== null && resumePrefix !== null && !this.interruptedPrefix(resumePrefix)
        ? this.pausedText(resumePrefix)
        : '';

    this.host.setChatError(null);
    this.host.setAnswerTruncation(null);
    this.liveAnswer.setNow(keepPrefix);
    const localRunCause = localRunCauseOf({
      serverMode: this.host.serverRunMode?.() === true,
      workspacePath,
      providerBaseUrl: this.providerBaseUrl(model.selectionId),
      refusedBaseUrls: this.refusedBaseUrls,
    });
    this.publish({ streaming: true, activeToolCalls: [], localRunCause });
    const visibleMessages: ChatMessage[] = [...seed.messages, { role: 'user', content: text }];
    this.write({ messages: visibleMessages });

    const promptRowId =
      open?.row.id ??
      this.addRow({
        kind: 'message',
        role: 'user',
        content: text,
        model: model.selectionId,
        ...(continuation ? { continuation: true } : {}),
        ...(attachments.length > 0 ? { attachments: attachments.map(describeAttachment) } : {}),
      });

    const binding: FsBinding = workspacePath
      ? { kind: 'disk', workspace: workspacePath }
      : { kind: 'virtual', scope: workspaceId ? { workspaceId, sessionId } : null };
    const stale = () =>
      this.ownership !== ownership || this.prepareGeneration !== prepared || this.currentSessionId() !== sessionId;
    const abandon = (): RunStart => {
      if (this.ownership === ownership) this.publish({ streaming: false });
      return NOT_STARTED;
    };

    // Context references within 20 s; a stop while waiting ends the send.
    let contextText = '';
    const mentionList: Mention[] = continuation ? [] : collectMentions(text, mentionInput as never[]);
    if (mentionList.length > 0) {
      try {
        const outcome = await this.withTimeout(expandMentions(mentionList, binding), CONTEXT_TIMEOUT_MS);
        if (stale()) return abandon();
        if (outcome === null) this.notice(T.MENTIONS_TIMEOUT_NOTICE);
        else contextText = outcome;
      } catch (error) {
        if (stale()) return abandon();
        this.host.setChatError(errorText(error));
        return abandon();
      }
    }

    const facts = await (this.host.platformFacts ?? getPlatformFacts)().catch((error: unknown): PlatformFacts => ({
      kind: 'unavailable',
      reason: 'unreachable',
      detail: errorText(error),
    }));
    if (stale()) return abandon();
    if (facts.kind !== 'block') this.host.log('warning', 'runtime', platformFactsUnavailableText(facts));

    const profile = agent?.profile ?? null;
    const agentTools = agent?.source === 'store' && agent.tools?.length ? agent.tools : [];
    const work = buildWorkModeRun(
      place.mode,
      applyAccessCeiling(ownerAccessMode(place), profile),
      agentSystemPrompt(agent, false),
      agentTools,
      facts.kind === 'block' ? facts.block : '',
    );

    const planBlock = seed.repeatPrompt && this.journal.plan.length > 0 ? sessionPlanBlock(this.journal.plan) : '';
    const promptContent = [text + contextText, attachments.length > 0 ? attachmentBlock(attachments) : '', planBlock]
      .filter((p) => p !== '')
      .join('\n\n');
    const conversation: ModelMessage[] = [
      ...toModelMessages(seed.messages),
      ...(seed.repeatPrompt ? [{ role: 'user', content: promptContent }] : []),
      ...(resumePrefix ?? []),
    ];

    if (this.server?.mode === 'server') {
      const outcome = await this.startServerRun(
        text,
        sessionId,
        workspacePath,
        model,
        conversation,
        work,
        profile,
        promptRowId,
        stale,
      );
      // The daemon's run keeps its own goal rounds; one that ended at once never reached the model.
      if (outcome !== 'local') {
        if (outcome === 'ended') abandon();
        return { started: true, reachedModel: Promise.resolve(outcome === 'attached') };
      }
      if (stale()) return abandon();
    }

    try {
      await this.mainHooks.prepare({ workspacePath, binding, accessMode: work.accessMode, sessionId }, !continuation);
    } catch (error) {
      this.host.log('error', 'hooks', errorText(error));
    }
    if (stale()) return abandon();

    this.runCounter += 1;
    this.runGeneration += 1;
    const runGeneration = this.runGeneration;
    const startedAt = this.now();
    let settle: (reached: boolean) => void = () => {};
    const reachedModel = new Promise<boolean>((resolve) => (settle = resolve));
    const run: LiveRun = {
      id: `run-${startedAt.toString(36)}-${this.runCounter}`,
      generation: this.runGeneration,
      ownership,
      sessionId,
      startedAt,
      model: model.model,
      abort: new AbortController(),
      broker: new ApprovalBroker(),
      inbox: [],
      promptRowId,
      prefix: keepPrefix,
      visible: keepPrefix,
      accessMode: work.accessMode,
      profile,
      toolsRan: false,
      measurements: { turns: [], tools: [], usages: [] },
      reasoning: this.reasoningRows(promptRowId, () => this.runIsCurrent(runGeneration, ownership)),
      callRows: new Map(),
      callNames: new Map(),
      snapshot: null,
      promptText: text,
      stopKind: null,
      reachedModel,
      settle,
    };
    this.run = run;
    this.setLiveRun(MAIN_RUN_KEY, run.measurements);
    this.deskOptions.mainBroker = run.broker;
    this.inflight.start({ runId: run.id, sessionId, model: model.model, streamedText: keepPrefix });
    this.publish({ activeRunId: run.id, activeRunStartedAt: startedAt, runPaused: false });

    const current = () => this.run === run && this.runGeneration === run.generation && this.ownership === run.ownership;
    // The daemon keeps the same session journal for a local run as for its own; a session without a folder has none.
    const mirror = createJournalMirror({
      sessionId,
      cwd: workspacePath ?? '',
      userText: text,
      // A batch may fail after the run ended; its notice still belongs to the session while it is shown.
      notify: (notice) =>
        this.currentSessionId() === sessionId &&
        this.addRow({ kind: 'message', role: 'assistant', content: notice, continuationNotice: true }),
    });
    const sources = await loadRunToolSources(run.abort.signal, this.host.toolSources, undefined, workspacePath);
    if (!current()) return { started: true, reachedModel };
    if (sources.mcpTimedOut) this.notice(MCP_LOAD_TIMEOUT_NOTICE);
    const composed = composeMainTools(work.tools, work.accessMode, agent, sources);
    const maxOutputTokens = this.maxOutputTokens(place.settings);
    const options: RunLocalAgentOptions = {
      model: model.model,
      systemPrompt: composed.promptNote ? `${work.systemPrompt}\n\n${composed.promptNote}` : work.systemPrompt,
      task: text,
      seedMessages: conversation,
      tools: composed.tools,
      accessMode: work.accessMode,
      profile,
      agentName: agent?.name ?? null,
      sessionId,
      contextWindow: model.contextWindow,
      client: model.client,
      fsBinding: binding,
      approvalGate: run.broker,
      approvalRequiredForTool: (name) => needsProfileApproval(profile, name),
      signal: run.abort.signal,
      hooks: this.mainHooks.bus,
      inbox: { drain: () => run.inbox.splice(0) },
      // Background jobs live in a folder on disk; a virtual workspace has none to report.
      notices: workspacePath
        ? {
            drain: () => this.jobNotices.drain(run.abort.signal),
            acknowledge: (texts) => this.jobNotices.acknowledge(texts),
            observeStep: (step) => this.jobNotices.observeStep(step),
          }
        : null,
      maxOutputTokens,
      execute: (name, args, context) => {
        const running =
          name === 'spawn_subagent' || name === 'delegate'
            ? this.spawnFromTool(args)
            : isGoalTool(name)
              ? runGoalTool(
                  name,
                  args,
                  (this.host.goalClient ?? createGoalClient)(workspacePath, { sessionId }),
                  run.abort.signal,
                )
              : executeLocalTool(name, args, {
                  ...context,
                  fsBinding: binding,
                  sessionJournaled: mirror !== null,
                  workerSupervision: this.workers.supervision,
                  skillRegistry: sources.skills.ok ? { names: sources.skills.names } : null,
                  ...(current()
                    ? {
                        ...this.sessionToolContext(current),
                        questions: {
                          ask: (q: {
                            question: string;
                            options: { id: string; label: string }[];
                            allowText: boolean;
                          }) => this.questions.ask({ ...q, origin: 'main' }),
                        },
                      }
                    : {}),
                });
        // The job list for the next turn's notices is read while the tool runs, not after it; asked once the
        // tool has started, its request follows the tool's own.
        if (workspacePath) this.jobNotices.prefetch(run.abort.signal);
        return running;
      },
      onEvent: (event) => {
        // The journal gets the whole run, even once another session is shown.
        mirror?.(event);
        if (!current()) return;
        if (event.type === 'context_measured') {
          // The next request is about to go out: the step waits for its answer to begin, at most a frame.
          this.requestLeft();
          this.publish({
            contextMeter: {
              projectedTokens: event.projectedTokens,
              contextWindow: event.contextWindow,
              occupancy: event.occupancy,
            },
          });
        } else if (event.type === 'model_turn_started') this.publish({ modelStreaming: true });
        else if (event.type === 'model_turn_completed' || event.type === 'terminal')
          this.publish({ modelStreaming: false });
        else if (
          event.type === 'approval_requested' &&
          isProfileApproval(event.command, run.callNames.get(event.callId))
        )
          this.presentProfileApproval(run, event.callId, event.command);
      },
      callbacks: this.callbacks(run, current),
    };

    void this.execute(run, options, current, model);
    return { started: true, reachedModel };
  }

  /** The prompt in the daemon: "attached", "ended" with a shown error, or "local" to run it here. */
  private async startServerRun(
    text: string,
    sessionId: string,
    workspacePath: string | null,
    model: ResolvedModel,
    conversation: ModelMessage[],
    work: ReturnType<typeof buildWorkModeRun>,
    profile: AgentEntry['profile'] | null,
    promptRowId: string | null,
    stale: () => boolean,
  ): Promise<'attached' | 'ended' | 'local'> {
    const server = this.server!;
    const place = this.host.place();
    const abort = new AbortController();
    const sources = await loadRunToolSources(abort.signal, this.host.toolSources, undefined, place.workspacePath).catch(
      () => null,
    );
    if (stale()) return 'ended';
    const askTools = work.tools.map((t) => t.function.name).filter((name) => needsProfileApproval(profile, name));
    const agents = await this.delegableAgents(place, work.accessMode, model);
    if (stale()) return 'ended';
    return server.start({
      text,
      sessionId,
      workspacePath,
      model: model.model,
      route: model.route ?? null,
      seed: conversation,
      system: work.systemPrompt,
      tools: work.tools,
      clientTools: sources?.mcpTools ?? [],
      askTools,
      profile,
      accessMode: work.accessMode,
      plan: this.journal.plan,
      contextWindow: model.contextWindow,
      maxOutputTokens: this.maxOutputTokens(place.settings),
      braveKey: this.host.searchKey?.() ?? '',
      ...(agents ? { agents } : {}),
      promptRowId,
      current: () => !stale(),
    });
  }

  /**
   * The project's agents for the delegations of a run in the daemon; none when they cannot be read. An agent
   * keeps its own model only when that model runs on the run's provider and credential.
   */
  private async delegableAgents(
    place: ControllerPlace,
    ownerMode: AccessMode,
    run: ResolvedModel,
  ): Promise<DelegableAgent[] | null> {
    let agents: readonly AgentEntry[];
    try {
      agents = await this.listAgentEntries(place);
    } catch {
      return null;
    }
    return agents.map((agent) => delegableAgent(agent, ownerMode, this.modelOnRoute(agent.profile?.model, run)));
  }

  private modelOnRoute(selectionId: unknown, run: ResolvedModel): string | null {
    const wanted = trimmedTextOf(selectionId);
    if (wanted === '') return null;
    let resolved: ResolvedModel;
    try {
      resolved = this.host.resolveModel(wanted);
    } catch {
      return null;
    }
    const a = resolved.route ?? null;
    const b = run.route ?? null;
    const same =
      a !== null &&
      b !== null &&
      (a.kind === 'account' ? b.kind === 'account' : b.kind === 'byok' && a.provider.id === b.provider.id);
    return same ? resolved.model : null;
  }

  /** A launch the model asked for, answered with the worker's answer. */
  private async spawnFromTool(argsText: string) {
    // A launch without readable arguments runs the untitled task.
    const { task, background, agent } = spawnArguments(argsText);
    try {
      const answer = await this.workers.spawnSubagent(task, background, agent);
      return { content: answer.answer, isError: answer.isError };
    } catch (error) {
      return { content: errorText(error), isError: true };
    }
  }

  /** Reasoning rows under `parentId`, stored and shown only while `current` holds. */
  private reasoningRows(parentId: string | null, current: () => boolean): ReasoningRows {
    return createReasoningRows({
      addRow: (row) =>
        this.addRow({ kind: 'message', role: 'reasoning', phase: 'think', parentId: parentId ?? undefined, ...row }),
      updateRow: (id, patch) => current() && this.patchRow(id, patch),
      publish: (id, text, ms) => current() && this.liveTexts.set(id, text, ms),
      now: this.now,
      setTimer: this.host.setTimer,
    });
  }

  private runIsCurrent(generation: number, ownership: number): boolean {
    return this.run !== null && this.runGeneration === generation && this.ownership === ownership;
  }

  /** The plan, its update and the deliverable list of the open session, changed only while `current` holds. */
  private sessionToolContext(current: () => boolean) {
    return {
      plan: this.journal.plan,
      updatePlan: (plan: PlanItem[]) => current() && this.write({ plan }),
      deliverables: {
        add: (item: unknown) => current() && this.publish({ deliverables: [item, ...this.values.deliverables] }),
      },
    };
  }

  /** The profile's "ask" for a call of the main run, or of a worker when its task is given. */
  private presentProfileApproval(
    run: Pick<LiveRun, 'accessMode' | 'profile' | 'broker' | 'callNames'>,
    callId: string,
    command: string,
    subagentTask?: string,
  ): void {
    const name = run.callNames.get(callId) ?? '';
    const approvalId = `profile:${callId}`;
    this.desk.request(
      {
        callId: approvalId,
        approvalId,
        command,
        toolName: name,
        kind: 'profile',
        ...(subagentTask !== undefined ? { origin: 'subagent' as const, subagentTask } : {}),
      },
      this.approvalContext(run),
      run.broker,
    );
  }

  /**
   * A local run's approval of a call, the main run's or a worker's: approved at once by its mode, its profile or
   * the project's remembered commands (the call row says so), or shown to the owner, a preview as the proposed
   * diff the review bar offers, and the call row waiting. True while it waits for the owner.
   */
  private requestApproval(
    run: Pick<LiveRun, 'accessMode' | 'profile' | 'broker' | 'callNames'>,
    approval: { callId: string; approvalId: string; command?: string; preview?: unknown },
    callRow: string | undefined,
    subagentTask?: string,
  ): boolean {
    const preview = asPreview(approval.preview);
    const command = approval.command ?? '';
    const outcome = this.desk.request(
      {
        callId: approval.callId,
        approvalId: approval.approvalId,
        command,
        toolName: run.callNames.get(approval.callId) ?? '',
        ...(preview ? { preview } : {}),
        ...(subagentTask !== undefined ? { origin: 'subagent' as const, subagentTask } : {}),
      },
      this.approvalContext(run),
      run.broker,
    );
    if (outcome !== 'pending') {
      if (callRow) this.patchRow(callRow, { autoApproved: true });
      return false;
    }
    if (preview)
      this.setDiffs([
        { id: approval.callId, ...preview, ts: this.now(), status: 'proposed' },
        ...this.diffs.filter((d) => d.id !== approval.callId),
      ]);
    if (callRow)
      this.patchRow(callRow, {
        needsApproval: true,
        approvalId: approval.approvalId,
        command,
        ...(preview ? { preview: { ...preview } } : {}),
      });
    return true;
  }

  /** The run has the decision: the entry leaves the list and the call row stops waiting. */
  private approvalResolved(callId: string, callRow: string | undefined): void {
    this.desk.withdraw(callId);
    if (callRow) this.patchRow(callRow, { needsApproval: undefined });
  }

  /** A run's approvals, and a worker's, are judged by its own mode and profile. */
  private approvalContext(run: Pick<LiveRun, 'accessMode' | 'profile'>) {
    const place = this.host.place();
    return {
      accessMode: run.accessMode,
      profile: run.profile,
      confirmEvenInFullAccess: place.settings.confirm_even_in_full_access === true,
      workspaceId: place.workspaceId,
    };
  }

  private withTimeout<V>(promise: Promise<V>, ms: number): Promise<V | null> {
    return new Promise<V | null>((resolve, reject) => {
      const timer = this.setTimer(() => resolve(null), ms);
      promise.then((value) => {
        this.clearTimer(timer);
        resolve(value);
      }, reject);
    });
  }

  private callbacks(run: LiveRun, current: () => boolean): RunLocalAgentOptions['callbacks'] {
    return {
      onText: (text) => {
        if (!current()) return;
        this.answerBegan();
        const next = run.prefix + text;
        if (next.length < run.visible.length && run.visible.startsWith(next)) return;
        run.visible = next;
        this.liveAnswer.set(next);
        this.inflight.update({ streamedText: next });
      },
      onReasoning: (turn, text) => {
        if (!current()) return;
        if (text !== '') this.answerBegan();
        run.reasoning.text(turn, text, run.visible.length);
      },
      onToolCall: (callId, name, args) => {
        if (!current()) return;
        this.answerBegan(true);
        run.toolsRan = true;
        run.callNames.set(callId, name);
        const previous = this.journal.trajectory[this.journal.trajectory.length - 1]?.id;
        const id = this.addRow({
          kind: 'tool_call',
          toolName: name,
          content: args,
          phase: name === 'plan' || name === 'todo' ? 'plan' : 'tool',
          parentId: previous,
          textOffset: run.visible.length,
        });
        run.callRows.set(callId, id);
        this.publish({ activeToolCalls: [...this.values.activeToolCalls, { id: callId, name, args }] });
        this.inflight.update({ lastStep: { name, status: 'running', startedAt: this.now() } });
      },
      onToolResult: (step) => {
        if (!current()) return;
        this.toolResult(run, step);
      },
      onApproval: (approval) => {
        if (current()) this.requestApproval(run, approval, run.callRows.get(approval.callId));
      },
      onApprovalResolved: (callId) => {
        if (current()) this.approvalResolved(callId, run.callRows.get(callId));
      },
      onTurn: (turn) => {
        if (!current()) return;
        this.measureTurn(MAIN_RUN_KEY, run.measurements, turn);
        run.reasoning.settle(turn.turn);
        const record = this.inflight.current();
        if (record) this.inflight.update({ turnIndex: record.turnIndex + 1 });
      },
      onCompacted: (compaction) => {
        if (!current()) return;
        this.applyCompaction(compaction);
      },
      onWireTelemetry: (telemetry) => {
        if (!current()) return;
        // The first word of an ended answer: its step is held until the next request.
        this.holdStep();
        this.publish({ wireStatistics: { wire: telemetry.wire, ttftMs: telemetry.ttftMs } });
      },
      onConversation: (snapshot) => {
        if (current()) run.snapshot = snapshot;
      },
    };
  }

  private applyCompaction(
    compaction: { summary: string; meta: CompactionMeta; messages: ModelMessage[] },
    modelWindow: number | null = null,
  ): void {
    this.write({ messages: toChatMessages(compaction.messages) });
    this.addRow({
      kind: 'message',
      role: 'compaction',
      content: compaction.summary,
      compaction: { ...compaction.meta } as unknown as Record<string, unknown>,
    });
    // The meter shows what is left against the window.
    const contextWindow =
      this.values.contextMeter?.contextWindow ?? modelWindow ?? compaction.meta.contextWindow ?? null;
    const after = compaction.meta.afterTokens;
    this.publish({
      contextMeter: {
        projectedTokens: after,
        contextWindow,
        occupancy: contextWindow && contextWindow > 0 ? after / contextWindow : null,
      },
    });
    this.saver.flush();
  }

  /**
   * The owner's compaction by hand ("/compact [instruction]"): a server run compacts before its next turn, a
   * local run first has to end; an idle session is compacted by the daemon when it can, else here, with the
   * active agent's model and the prompt of the work mode.
   */
  async compactSession(instruction = ''): Promise<CompactSessionAnswer> {
    const answer = (status: CompactSessionAnswer['status'], message: string): CompactSessionAnswer => ({
      ok: status === 'compacted' || status === 'queued',
      status,
      message,
    });
    if (this.server?.attached) {
      const scheduled = await this.server.compactAttached(instruction);
      if (scheduled === 'queued') return answer('queued', T.COMPACT_QUEUED_TEXT);
      if (scheduled !== null && scheduled !== 'conflict')
        return answer('error', T.compactScheduleFailedText(scheduled.error));
      if (scheduled === 'conflict') return answer('error', T.COMPACT_WAIT_TURN_TEXT);
    }
    if (this.isLive()) return answer('error', T.COMPACT_WAIT_TURN_TEXT);
    if (this.values.compacting) return answer('queued', T.COMPACT_RUNNING_TEXT);
    const sessionId = this.currentSessionId();
    const messages = toModelMessages(this.journal.messages);
    if (!sessionId || messages.filter((m) => m.role !== 'system').length < 2)
      return answer('too_short', T.COMPACT_DIALOG_SHORT_TEXT);

    const ownership = this.ownership;
    const place = this.host.place();
    this.publish({ compacting: true });
    try {
      const agent = await this.activeAgent(place).catch(() => null);
      const model = this.host.resolveModel(trimmedTextOf(agent?.profile?.model) || place.selectedModel);
      const profile = agent?.profile ?? null;
      const work = buildWorkModeRun(
        place.mode,
        applyAccessCeiling(ownerAccessMode(place), profile),
        agentSystemPrompt(agent, false),
        agent?.source === 'store' && agent.tools?.length ? agent.tools : [],
        '',
      );
      const stillHere = () => this.ownership === ownership && this.currentSessionId() === sessionId;
      const remote = this.server
        ? await this.server.compactIdle({
            sessionId,
            workspacePath: place.workspacePath,
            model: model.model,
            route: model.route ?? null,
            system: work.systemPrompt,
            messages,
            contextWindow: model.contextWindow,
            instruction,
          })
        : 'local';
      if (remote !== 'local' && 'error' in remote) return answer('error', T.compactFailedText(remote.error));
      const result =
        remote !== 'local'
          ? remote.compacted
            ? {
                compacted: true as const,
                summary: remote.summary,
                meta: remote.meta as CompactionMeta,
                messages: remote.messages as unknown as ModelMessage[],
              }
            : null
          : await compactContext({
              client: model.client as unknown as CompletionClient,
              model: model.model,
              system: work.systemPrompt,
              messages,
              trigger: 'manual',
              instruction,
              contextWindow: model.contextWindow,
            });
      if (!result?.compacted) return answer('too_short', T.COMPACT_HISTORY_SHORT_TEXT);
      if (stillHere()) this.applyCompaction(result, model.contextWindow);
      return answer('compacted', T.COMPACTED_TEXT);
    } catch (error) {
      return answer('error', T.compactFailedText(errorText(error)));
    } finally {
      this.publish({ compacting: false });
    }
  }

  // ---- what the main run and the workers share of a turn and a tool result ----------------------------------

  /** A run's measurements count in the live totals under its key while it runs; null takes them out. */
  private setLiveRun(key: string, measurements: RunMeasurements | null): void {
    const inflight = this.values.inflight;
    if (measurements === null && !(key in inflight)) return;
    const next = { ...inflight };
    if (measurements) next[key] = measurements;
    else delete next[key];
    this.publish({ inflight: next });
  }

  private measureTurn(key: string, measurements: RunMeasurements, turn: MeasuredTurn): void {
    measurements.turns.push(turn);
    measurements.usages.push(turn.usage);
    this.setLiveRun(key, measurements);
  }

  /**
   * A tool result of a local run: its time measured (a duplicate ran nothing), its proposed diff settled, and a
   * write it made shown as applied. The tool itself wrote the file (a session without folder into its virtual
   * files); the applied diff is what tells the file views to read again.
   */
  private applyToolResult(key: string, measurements: RunMeasurements, step: RunStep): ToolPreview | null {
    if (!step.duplicate) {
      measurements.tools.push({ callId: step.id, name: step.name, durationMs: step.durationMs });
      this.setLiveRun(key, measurements);
    }
    this.dropDiff(step.id, 'proposed');
    const preview = asPreview(step.preview);
    if (step.isError || !preview) return null;
    this.setDiffs([
      { id: step.id, ...preview, ts: this.now(), status: 'applied' },
      ...this.diffs.filter((d) => d.id !== step.id),
    ]);
    return preview;
  }

  private toolResult(run: LiveRun, step: RunStep): void {
    const applied = this.applyToolResult(MAIN_RUN_KEY, run.measurements, step);
    const callRow = run.callRows.get(step.id);
    if (step.duplicate && callRow) this.patchRow(callRow, { toolName: `${step.name}·дубликат`, duplicate: true });
    this.addRow({
      kind: 'tool_result',
      toolName: step.name,
      content: step.result,
      parentId: callRow,
      ...resultRowFields(step),
      // The journal keeps what a write changed, so the answer's review line outlives a restart.
      ...(applied ? { preview: { ...applied } } : {}),
    });
    // The record's last step stays "running": a finished tool is not a finished run, and a reload after it
    // still offers the interrupted run.
    this.publish({ activeToolCalls: this.values.activeToolCalls.filter((c) => c.id !== step.id) });
  }

  private async execute(
    run: LiveRun,
    options: RunLocalAgentOptions,
    current: () => boolean,
    model: ResolvedModel,
  ): Promise<void> {
    let result: RunResult;
    try {
      result = await (this.host.runAgent ?? runLocalAgent)(options);
    } catch (error) {
      if (!current()) return;
      if (run.snapshot) this.write({ messages: toChatMessages(run.snapshot()) });
      if (!isAbortError(error)) {
        const details = (error as { details?: unknown } | null)?.details ?? null;
        this.host.setChatError(errorText(error), details);
        this.addRow({
          kind: 'message',
          role: 'assistant',
          content: errorText(error),
          continuationNotice: true,
          turnFailure: { details },
          parentId: run.promptRowId ?? undefined,
        });
      }
      this.partialRow(run);
      this.endRun(run);
      return;
    }
    if (!current()) return;
    const answer = result.answer;
    this.liveAnswer.setNow(run.prefix + answer);
    if (result.truncated || result.continuations > 0) {
      this.host.setAnswerTruncation({
        kind: result.truncated ? 'truncated' : 'continued',
        truncated: result.truncated,
        continuations: result.continuations,
      });
    }
    // The provider's last usage object stays on the answer row for the token details and the context meter.
    const rawUsage = [...result.metrics.usages].reverse().find(isObject);
    const answerRowId = this.addRow({
      kind: 'message',
      role: 'assistant',
      content: answer.trim() !== '' ? run.prefix + answer : `${T.RUN_FINISHED_PREFIX}${result.terminalReason}`,
      model: model.selectionId,
      phase: run.toolsRan ? 'reflect' : 'think',
      parentId: run.promptRowId ?? undefined,
      ...closingUsage(result.metrics, false),
      ...(rawUsage ? { rawUsage: { ...rawUsage } } : {}),
    });
    this.completedAnswerId = answerRowId;
    this.write({ messages: toChatMessages(result.messages) });
    this.publish({ lastLatencyMs: this.now() - run.startedAt });
    this.endRun(run);
    if (result.terminalReason === 'completed' && answer.trim() !== '')
      this.maybeTitle(run.sessionId, run.promptText, answer, model);
  }

  private partialRow(run: LiveRun): void {
    if (!isNonBlankText(run.visible) || !run.promptRowId) return;
    const totals = runTotals(run.measurements, true);
    this.addRow({
      kind: 'message',
      role: 'assistant',
      content: run.visible,
      phase: 'reflect',
      partial: true,
      parentId: run.promptRowId,
      ...(totals ? { runTotals: totals as unknown as Record<string, unknown> } : {}),
    });
    this.host.setAnswerTruncation({ kind: 'aborted', truncated: true, continuations: 0, aborted: true });
  }

  /** Both ends of a run: approvals withdrawn, flags cleared, the record dropped, the transcript saved. */
  private endRun(run: LiveRun): void {
    this.releaseStep();
    run.reasoning.flush();
    for (const entry of this.desk.pending) {
      const rowId = run.callRows.get(entry.callId);
      if (rowId) this.patchRow(rowId, { needsApproval: undefined });
    }
    this.desk.withdrawBroker(run.broker);
    this.inflight.clear();
    if (this.run === run) {
      this.run = null;
      this.setLiveRun(MAIN_RUN_KEY, null);
    }
    this.publish(runEndedValues());
    this.saver.flush();
    run.settle(run.measurements.turns.length > 0);
    this.continuation.check();
    this.afterRunChecks();
  }

  /** Due reminders first; the goal gets its round only when no reminder went to the model. */
  private afterRunChecks(): void {
    if (this.continuation.pending() || this.scheduleCheck.inProgress()) return;
    void this.scheduleCheck
      .check()
      .then((sent) => (sent || this.continuation.pending() ? null : this.goalCheck.check()))
      .catch(() => {});
  }

  private modelAtHand(): boolean {
    const agentModel = trimmedTextOf(this.agent?.profile?.model);
    try {
      this.host.resolveModel(agentModel || this.host.place().selectedModel);
      return true;
    } catch {
      return false;
    }
  }

  /** The idle check of the open session's due reminders (the hub calls it on a timer). */
  checkDueReminders(): void {
    if (!this.isLive() && !this.continuation.pending()) void this.scheduleCheck.check();
  }

  // ---- titles ----------------------------------------------------------------------------------------------

  private maybeTitle(sessionId: string, task: string, answer: string, model: ResolvedModel): void {
    if (!this.titleCandidates.delete(sessionId)) return;
    void generateTitle(model.client, model.model, task, answer)
      .then((title) => {
        if (!title) return;
        const record = this.host.store.listSessions().find((s) => s.id === sessionId);
        if (record && record.title_source === 'auto') {
          const update = this.host.store.updateSessionTitle(sessionId, title, 'generated', { expectedSource: 'auto' });
          if (update.status === 'updated') {
            this.host.sessionsChanged?.();
            // The session's meta on disk carries the title too: the next save writes the new one.
            this.saver.schedule(sessionId);
          }
        }
        this.changed();
      })
      .catch(() => this.host.log('warning', 'runtime', TITLE_FAILED_WARNING));
  }

  // ---- stop, steer, pause, resume ------------------------------------------------------------------------------

  private stop(kind: StopKind): boolean {
    const run = this.run;
    if (!run) return false;
    this.releaseStep();
    run.stopKind = kind;
    run.reasoning.flush();
    this.partialRow(run);
    this.inflight.clear();
    if (run.snapshot) this.write({ messages: toChatMessages(run.snapshot()) });
    this.runGeneration += 1;
    run.abort.abort();
    for (const entry of this.desk.pending) {
      const rowId = run.callRows.get(entry.callId);
      if (rowId) this.patchRow(rowId, { needsApproval: undefined });
    }
    // A call the stop cut off gets no result: its row says so instead of running on.
    for (const call of this.values.activeToolCalls) {
      const rowId = run.callRows.get(call.id);
      if (rowId) this.patchRow(rowId, { unresolved: 'interrupted' });
    }
    this.desk.endRun(run.broker);
    this.questions.denyAll(
      kind === 'interrupt'
        ? T.QUESTION_DENIED_INTERRUPT
        : kind === 'pause'
          ? T.QUESTION_DENIED_PAUSE
          : T.QUESTION_DENIED_STOP,
    );
    this.setDiffs(this.diffs.filter((d) => d.status === 'applied'));
    if (kind === 'stop') {
      this.workers.stopAll();
      this.goalCheck.ownerStopped();
    }
    this.continuation.suppress();
    this.run = null;
    this.setLiveRun(MAIN_RUN_KEY, null);
    this.publish({ ...runEndedValues(), runPaused: kind === 'pause' });
    this.saver.flush();
    run.settle(run.measurements.turns.length > 0);
    return true;
  }

  stopStreaming(): void {
    if (this.server?.attached) void this.server.stop();
    else if (this.run) this.stop('stop');
    else if (this.preparing) {
      this.prepareGeneration += 1;
      this.publish({ streaming: false });
    }
  }

  stopRun(runId: string): boolean {
    return this.run?.id === runId ? this.stop('stop') : false;
  }

  /** A worker of an attached server run is cancelled in the daemon; any other is stopped here. */
  stopSubagent(workerId: string): boolean {
    return this.server?.stopWorker(workerId) === true || this.workers.supervision.stopWorker(workerId);
  }

  /** Leaving the session (or signing out): the run stops and nothing it started may touch the next session. */
  cancelRuns(): void {
    this.server?.detach();
    this.saver.flush();
    const run = this.run;
    if (run?.snapshot && run.sessionId === this.currentSessionId()) {
      const messages = toChatMessages(run.snapshot());
      this.persist(run.sessionId, { ...this.journal, messages });
    }
    this.stop('stop');
    this.workers.stopAll();
    this.goalCheck.reset();
    this.ownership += 1;
    this.createdSession = null;
    this.pausedPartial = null;
    this.liveAnswer.setNow('');
    this.liveTexts.clear();
    // The stopped workers end later; what they measured belongs to the session left.
    this.publish({ runPaused: false, contextMeter: null, draftEdit: null, localRunCause: null, inflight: {} });
  }

  steerRun(text: string): SteerOutcome {
    const run = this.run;
    if (!run && this.server?.attached) return this.server.steer(text);
    if (!run) {
      this.notice(T.STEER_NO_RUN);
      return 'no_run';
    }
    if (!isNonBlankText(text) || run.inbox.length >= MAX_STEER_QUEUE) {
      this.notice(T.STEER_REJECTED);
      return 'rejected';
    }
    if (this.values.modelStreaming && this.interruptCount < MAX_INTERRUPTS_PER_PROMPT) {
      const partial = run.visible;
      this.notice(!isNonBlankText(partial) ? T.STEER_INTERRUPT_NO_PARTIAL : T.STEER_INTERRUPT_WITH_PARTIAL);
      this.interruptCount += 1;
      this.stop('interrupt');
      this.resumePrefix = !isNonBlankText(partial)
        ? null
        : [
            { role: 'assistant', content: `${partial}\n\n${T.INTERRUPT_MARK}` },
            { role: 'user', content: T.INTERRUPT_ASK },
          ];
      this.pendingInterrupt = text;
      void this.sendMessage(text).then((started) => {
        if (!started) this.notice(T.STEER_INTERRUPT_FAILED);
      });
      return 'delivered';
    }
    run.inbox.push(text);
    this.notice(this.interruptCount >= MAX_INTERRUPTS_PER_PROMPT ? T.STEER_QUEUED_LIMIT : T.STEER_QUEUED);
    this.addRow({ kind: 'message', role: 'user', content: text, steer: true });
    return 'delivered';
  }

  pauseRun(): 'paused' | 'not_running' {
    const run = this.run;
    if (!run) return 'not_running';
    this.pausedPartial = run.visible;
    this.stop('pause');
    return 'paused';
  }

  /** The recovery bar's "Продолжить": the saved text becomes the paused answer (null drops the mark). */
  setPausedPartial(text: string | null): void {
    this.pausedPartial = text;
    this.publish({ runPaused: text !== null });
  }

  resumeRun(): 'resumed' | 'no_run' {
    const prompt = lastPromptRow(this.journal.trajectory);
    if (!this.values.runPaused || this.isLive() || !prompt) return 'no_run';
    const partial = this.pausedPartial ?? '';
    this.resumePrefix = !isNonBlankText(partial)
      ? null
      : [
          { role: 'assistant', content: `${partial}\n\n${T.PAUSE_MARK}` },
          { role: 'user', content: T.PAUSE_ASK },
        ];
    this.pausedPartial = null;
    this.publish({ runPaused: false });
    void this.sendMessage(prompt.content ?? '').then((started) => {
      if (started) return;
      this.pausedPartial = partial;
      this.publish({ runPaused: true });
      this.notice(T.RESUME_FAILED);
    });
    return 'resumed';
  }

  resendLastPrompt(text?: string): 'resent' | 'rejected' | 'no_run' {
    const prompt = lastPromptRow(this.journal.trajectory);
    if (!prompt) return 'no_run';
    if (this.isLive()) return 'rejected';
    if (text !== undefined && (!isNonBlankText(text) || codePoints(text) > MAX_PROMPT_EDIT_CHARS)) return 'rejected';
    void this.sendMessage(text ?? prompt.content ?? '');
    return 'resent';
  }

  editLastPrompt(text: string): 'edited' | 'rejected' | 'no_run' {
    if (!lastPromptRow(this.journal.trajectory)) return 'no_run';
    if (!isNonBlankText(text) || codePoints(text) > MAX_PROMPT_EDIT_CHARS) return 'rejected';
    this.publish({ draftEdit: { text, seq: (this.values.draftEdit?.seq ?? 0) + 1 } });
    return 'edited';
  }

  /** The partial text of a resume prefix (the assistant message before its marker). */
  private pausedText(prefix: ModelMessage[]): string {
    const content = textOf(prefix[0]?.content);
    return content.endsWith(T.PAUSE_MARK) ? content.slice(0, -T.PAUSE_MARK.length).replace(/\n\n$/, '') : '';
  }

  private interruptedPrefix(prefix: ModelMessage[]): boolean {
    return typeof prefix[0]?.content === 'string' && prefix[0].content.endsWith(T.INTERRUPT_MARK);
  }

  // ---- approvals, questions and diffs ------------------------------------------------------------------------

  approveApproval(id: string): void {
    this.desk.decide(id, 'approve');
  }

  denyApproval(id: string): void {
    this.desk.decide(id, 'deny');
  }

  expireApproval(id: string): void {
    this.desk.expire(id);
  }

  answerQuestion(id: string, answer: unknown): void {
    if (this.server?.answer(id, answer as QuestionAnswer)) return;
    this.questions.answer(id, answer as QuestionAnswer);
  }

  /** "Всегда" on a command card: approves it and lets the same command of this project run unasked. */
  allowAlwaysInProject(approval: ApprovalRef): boolean {
    const allowed = this.desk.allowAlwaysInProject(approval, this.host.place().workspaceId);
    if (allowed) this.changed();
    return allowed;
  }

  revokeProjectCommand(command: string): void {
    this.desk.revokeProjectCommand(command, this.host.place().workspaceId);
  }

  acceptDiff(id: string): void {
    const diff = this.diffs.find((d) => d.id === id);
    if (!diff) return;
    if (diff.status === 'proposed') this.desk.decide(id, 'approve');
    else this.dropDiff(id);
  }

  rejectDiff(id: string): void {
    this.desk.decide(id, 'deny');
    this.dropDiff(id);
  }

  revertAllDiffs(): void {
    for (const entry of [...this.desk.pending]) this.desk.decide(entry.callId, 'deny');
    this.setDiffs(this.diffs.filter((d) => d.status === 'applied'));
  }

  acceptAllDiffs(): void {
    for (const diff of this.diffs.filter((d) => d.status === 'proposed')) this.desk.decide(diff.id, 'approve');
  }

  clearDeliverables(): void {
    this.publish({ deliverables: [] });
  }

  /** One completion with the active agent's model (or the given one); the answer text or an empty text. */
  async completeBrief(messages: unknown[], modelId?: string): Promise<string> {
    const place = this.host.place();
    const agent = await this.activeAgent(place).catch(() => null);
    const chosen =
      modelId || (typeof agent?.profile?.model === 'string' && agent.profile.model.trim()) || place.selectedModel;
    const model = this.host.resolveModel(chosen);
    const reduced = (messages as { role?: unknown; content?: unknown }[]).map((m) => ({
      role: String(m.role ?? 'user'),
      content: textOf(m.content),
    }));
    const reply = (await model.client.chat.complete({ model: model.model, messages: reduced })) as {
      choices?: { message?: { content?: unknown } }[];
    };
    const content = reply?.choices?.[0]?.message?.content;
    return textOf(content);
  }

  /** The shell commands remembered for the current project. */
  projectAllowedCommands(): readonly string[] {
    const list = this.desk.projectAllowedCommands(this.host.place().workspaceId);
    return list.length === 0 ? NO_COMMANDS : list;
  }

  /** The live run's id and session. */
  liveRun(): { id: string; sessionId: string } | null {
    return this.run ? { id: this.run.id, sessionId: this.run.sessionId } : null;
  }
}
