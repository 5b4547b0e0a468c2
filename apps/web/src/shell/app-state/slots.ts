// The hub's slots for the parts that plug in later: the run engine, the daemon client and the companion.
// Each slot has an inert default that answers "nothing is running" until its owner fills it.
import type { ComponentType } from 'react';
import type { SessionDataStore, SessionRecord, WorkspaceRecord } from '../../sessions/dataStore';
import type { ChatMessage, PlanItem, TrajectoryStep, Transcript } from '../../sessions/transcript';
import type { SettingsRecord } from '../services/settings/types';
import type { ModelCatalogEntry } from './catalog';
import { TASK_DOMAINS, type TaskDomain } from '../../engine/agents/presets';
import type { KeyedTextStore, TextStore } from '../../engine/controller/liveStores';
import type { ApprovalRef } from '../../engine/tools/approvalDesk';
import type { CompactSessionAnswer } from '../../engine/run/compaction';
import { COMPACT_DIALOG_SHORT_TEXT } from '../../engine/controller/texts';

// The live stores' shapes are the run engine's; the hub's inert defaults below fill them.
export type { KeyedTextStore, LiveRow, TextStore } from '../../engine/controller/liveStores';

export interface AnswerStream {
  text: TextStore;
  completedAnswerId: string | null;
}

export interface WireStatistics {
  wire: string;
  ttftMs: number | null;
}

const noUnsubscribe = () => () => {};

export const EMPTY_TEXT_STORE: TextStore = Object.freeze({ get: () => '', subscribe: noUnsubscribe });
export const STATIC_ANSWER_STREAM: AnswerStream = Object.freeze({ text: EMPTY_TEXT_STORE, completedAnswerId: null });
export const EMPTY_KEYED_TEXT_STORE: KeyedTextStore = Object.freeze({
  get: () => '',
  row: () => null,
  subscribe: noUnsubscribe,
});

// The six task domains with their starter prompts belong to the run engine.
export { TASK_DOMAINS, type TaskDomain } from '../../engine/agents/presets';

export interface DiffItem {
  id: string;
  [field: string]: unknown;
}

export interface AnswerTruncation {
  kind: 'aborted' | 'truncated' | 'continued';
  [field: string]: unknown;
}

/** The hub's actions the run engine calls on the journal it owns. */
export interface JournalHubActions {
  /** Re-reads projects, sessions, settings, agents and presets after the store changed behind the hub. */
  refreshLists(): void;
  createWorkspace(name: string, domain: string, path?: string | null): WorkspaceRecord;
  createSession(workspaceId: string, title: string): SessionRecord;
  saveSessionTranscript(id: string, transcript: Transcript): boolean;
}

export type AgentRunMode = 'standard' | 'plan' | 'ask';
export type Priority = 'low' | 'normal' | 'high';

/** What the hub hands to the run engine: the journal it owns and the current place. */
export interface RunEngineHost {
  store: SessionDataStore;
  currentSessionId: string | null;
  currentWorkspaceId: string | null;
  currentWorkspacePath: string | null;
  settings: SettingsRecord;
  selectedModel: string;
  mode: AgentRunMode;
  priority: Priority;
  activeAgentId: string;
  messages: ChatMessage[];
  trajectory: TrajectoryStep[];
  plan: PlanItem[];
  setMessages(next: ChatMessage[]): void;
  setTrajectory(next: TrajectoryStep[]): void;
  setPlan(next: PlanItem[]): void;
  setChatError(text: string | null, details?: unknown): void;
  /** The model catalogue the selection is made from. */
  models: readonly ModelCatalogEntry[];
  setDiffs(next: DiffItem[]): void;
  setAnswerTruncation(next: AnswerTruncation | null): void;
  /** Whether the daemon runs agents, read at each use. */
  serverRunMode?: () => boolean;
  /** The hub's own session actions, read at each use. */
  hub(): JournalHubActions;
}

type Outcome<T extends string> = T;

/** The run engine's values that every view reads through the journal. */
export interface RunEngineValues {
  streaming: boolean;
  compacting: boolean;
  activeRunId: string | null;
  activeRunStartedAt: number | null;
  lastLatencyMs: number | null;
  activeToolCalls: unknown[];
  runPaused: boolean;
  draftEdit: unknown;
  runRecovery: unknown;
  localRunCause: unknown;
  sessionMetrics: unknown;
  tokenUsage: unknown;
  contextMeter: unknown;
  pendingApprovals: unknown[];
  pendingQuestions: unknown[];
  awaitingDecision: boolean;
  subagents: unknown[];
  subagentCount: number;
  jobCount: number;
  goalClient: unknown;
  workerSupervision: unknown;
  deliverables: unknown[];
}

/** The run engine's share of the hub (values and actions), with the routines the hub itself calls. */
export interface RunEngineSlots extends RunEngineValues {
  projectAllowedCommands: readonly string[];
  domainPresets: readonly TaskDomain[];

  sendMessage(text: string, attachments?: unknown[], mentions?: unknown[], continuation?: boolean): Promise<boolean>;
  stopStreaming(): void;
  stopRun(runId: string): boolean;
  /** "/compact [instruction]": what happened, in the words the composer shows. */
  compactSession(instruction?: string): Promise<CompactSessionAnswer>;
  steerRun(text: string): Outcome<'delivered' | 'rejected' | 'no_run'>;
  pauseRun(): Outcome<'paused' | 'not_running'>;
  resumeRun(): Outcome<'resumed' | 'no_run'>;
  resendLastPrompt(text?: string): Outcome<'resent' | 'rejected' | 'no_run'>;
  editLastPrompt(text: string): Outcome<'edited' | 'rejected' | 'no_run'>;
  approveApproval(id: string): void;
  denyApproval(id: string, reason?: string): void;
  expireApproval(id: string): void;
  answerQuestion(id: string, answer: unknown): void;
  /** True when the command was remembered and the approval granted. */
  allowAlwaysInProject(approval: ApprovalRef): boolean;
  revokeProjectCommand(command: string): void;
  /** A worker with the task, in the background or awaited, as the named agent (else the active one). */
  spawnSubagent(task: unknown, background?: boolean, agent?: string): Promise<unknown>;
  stopSubagent(id: string): boolean;
  /** The stored agents merged with the workspace's project agent files. */
  listAgentProfiles(): Promise<unknown[]>;
  completeBrief(messages: unknown[], model?: string): Promise<string>;
  listWorkers(): unknown[];
  waitForWorker(id: string): Promise<unknown>;
  messageWorker(id: string, text: string): boolean;
  stopWorker(id: string): boolean;
  acceptDiff(id: string): void;
  rejectDiff(id: string): void;
  revertAllDiffs(): void;
  acceptAllDiffs(): void;
  clearDeliverables(): void;

  /** Stops the current session's runs; never fails. */
  cancelRuns(): void;
  /** Hands the debounced transcript save of the current session over before it changes. */
  flushPendingSave(): void;
  liveAssistantText: TextStore;
  answerStream: AnswerStream;
  liveTextByKey: KeyedTextStore;
  wireStatistics: WireStatistics | null;
  /** The phone companion's commands on the runs of this page. */
  companionControl: Record<string, (...args: never[]) => unknown> | null;
  /** The interrupted-run bar shown above the hub's children; null when there is none. */
  RecoveryBar: ComponentType | null;
  /** The owner's trust question about a workspace's hook file; null when nothing can ask it. */
  HookTrust: ComponentType | null;
  /** The engine's share of the daemon slots (server runs), laid over the daemon client's own. */
  daemonShare: Pick<DaemonSlots, 'serverRunMode' | 'daemonReconnecting' | 'liveServerRun' | 'credentialBroker'> | null;
}

const nothing = () => {};
// One frozen empty list for every inert list slot, so consumers never see a new identity.
const FROZEN_EMPTY = Object.freeze([]) as unknown as unknown[];

export const INERT_RUN_ENGINE: RunEngineSlots = Object.freeze({
  streaming: false,
  compacting: false,
  activeRunId: null,
  activeRunStartedAt: null,
  lastLatencyMs: null,
  activeToolCalls: FROZEN_EMPTY,
  runPaused: false,
  draftEdit: null,
  runRecovery: null,
  localRunCause: null,
  sessionMetrics: null,
  tokenUsage: null,
  contextMeter: null,
  pendingApprovals: FROZEN_EMPTY,
  pendingQuestions: FROZEN_EMPTY,
  awaitingDecision: false,
  subagents: FROZEN_EMPTY,
  subagentCount: 0,
  jobCount: 0,
  goalClient: null,
  workerSupervision: null,
  deliverables: FROZEN_EMPTY,
  projectAllowedCommands: FROZEN_EMPTY as readonly string[],
  domainPresets: TASK_DOMAINS,
  sendMessage: async () => false,
  stopStreaming: nothing,
  stopRun: () => false,
  compactSession: async () => ({ ok: false, status: 'too_short' as const, message: COMPACT_DIALOG_SHORT_TEXT }),
  steerRun: () => 'no_run' as const,
  pauseRun: () => 'not_running' as const,
  resumeRun: () => 'no_run' as const,
  resendLastPrompt: () => 'no_run' as const,
  editLastPrompt: () => 'no_run' as const,
  approveApproval: nothing,
  denyApproval: nothing,
  expireApproval: nothing,
  answerQuestion: nothing,
  allowAlwaysInProject: () => false,
  revokeProjectCommand: nothing,
  spawnSubagent: async () => null,
  stopSubagent: () => false,
  listAgentProfiles: async () => [],
  completeBrief: async () => '',
  listWorkers: () => [],
  waitForWorker: async () => null,
  messageWorker: () => false,
  stopWorker: () => false,
  acceptDiff: nothing,
  rejectDiff: nothing,
  revertAllDiffs: nothing,
  acceptAllDiffs: nothing,
  clearDeliverables: nothing,
  cancelRuns: nothing,
  flushPendingSave: nothing,
  liveAssistantText: EMPTY_TEXT_STORE,
  answerStream: STATIC_ANSWER_STREAM,
  liveTextByKey: EMPTY_KEYED_TEXT_STORE,
  wireStatistics: null,
  companionControl: null,
  RecoveryBar: null,
  HookTrust: null,
  daemonShare: null,
});

export interface ServerRunHandle {
  lowerPolicy(policy: { accessMode: string; approvalPolicy: 'never' | 'ask' }): void;
  noteCredential(result: unknown, ok: boolean): void;
}

export interface RunCredentialBroker {
  tokenChanged(): void;
  providersChanged(): Promise<{ runId: string; result: unknown }[]>;
  forget(runId: string): void;
}

/** The daemon client's share: server runs, their credentials, and the project folder's files. */
export interface DaemonSlots {
  serverRunMode: boolean;
  daemonReconnecting: boolean;
  liveServerRun: ServerRunHandle | null;
  credentialBroker: RunCredentialBroker;
  files: unknown[];
  activeFile: string | null;
  openFile(path: string): void;
  fsVersion: number;
}

export const INERT_DAEMON: DaemonSlots = Object.freeze({
  serverRunMode: false,
  daemonReconnecting: false,
  liveServerRun: null,
  credentialBroker: Object.freeze({ tokenChanged: nothing, providersChanged: async () => [], forget: nothing }),
  files: FROZEN_EMPTY,
  activeFile: null,
  openFile: nothing,
  fsVersion: 0,
});

/** The companion's share: the phone's commands, or null while no companion is attached. */
export interface CompanionSlots {
  companionControl: Record<string, (...args: never[]) => unknown> | null;
}

export const INERT_COMPANION: CompanionSlots = Object.freeze({ companionControl: null });

export type UseRunEngine = (host: RunEngineHost) => RunEngineSlots;
export type UseDaemonClient = (host: {
  currentSessionId: string | null;
  currentWorkspaceId: string | null;
  currentWorkspacePath: string | null;
  /** The run engine's edits: an applied one means the project's files changed. */
  diffs: readonly DiffItem[];
}) => DaemonSlots;
export type UseCompanion = (host: { currentSessionId: string | null }) => CompanionSlots;

export const useInertRunEngine: UseRunEngine = () => INERT_RUN_ENGINE;
export const useInertCompanion: UseCompanion = () => INERT_COMPANION;
