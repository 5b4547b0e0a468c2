// The shapes the hub publishes: the read-only shell state, the journal, the actions, and all of it in one.
import type { SessionRecord, WorkspaceRecord, SessionStorageStatus } from '../../sessions/dataStore';
import type { ChatMessage, PlanItem, TrajectoryStep, Transcript } from '../../sessions/transcript';
import type { AgentRecord, NewAgentInput, PresetRecord, SettingsRecord } from '../services/settings/types';
import type { ModelCatalogEntry } from './catalog';
import type { AccountProfile } from './services';
import type {
  AgentRunMode,
  AnswerTruncation,
  DaemonSlots,
  DiffItem,
  JournalHubActions,
  Priority,
  RunEngineSlots,
  RunEngineValues,
  TaskDomain,
} from './slots';

export type { AnswerTruncation, DiffItem } from './slots';

export interface SessionStorageSlice extends SessionStorageStatus {
  migrated: number;
  alreadyOnDisk: number;
  attempted: number;
}

export interface SettingsValue {
  user: AccountProfile | null;
  authMode: 'account' | 'guest';
  booting: boolean;
  models: ModelCatalogEntry[];
  modelCatalogLoading: boolean;
  modelCatalogError: string | null;
  balance: unknown;
  usage: unknown;
  selectedModel: string;
  selectedModelUnavailable: boolean;
  workspaces: WorkspaceRecord[];
  sessions: SessionRecord[];
  domainPresets: readonly TaskDomain[];
  settings: SettingsRecord;
  sessionStorage: SessionStorageSlice;
  currentWorkspaceId: string | null;
  currentWorkspacePath: string | null;
  currentSessionId: string | null;
  priority: Priority;
  agents: AgentRecord[];
  presets: PresetRecord[];
  activeAgentId: string;
  mode: AgentRunMode;
  projectAllowedCommands: readonly string[];
}

export interface SearchDoc {
  sessionId: string;
  workspaceId: string;
  title: string;
  updatedAt: string;
  text: string;
}

export interface ShellActions extends JournalHubActions {
  login(email: string, password: string): Promise<void>;
  registerInit(name: string, email: string, password: string, humanCheckToken?: string): Promise<string>;
  registerVerify(pendingToken: string, code: string): Promise<void>;
  logout(): void;
  refreshAccount(): Promise<void>;
  refreshProviders(): Promise<void>;
  setSelectedModel(id: string): void;
  clearDefaultModel(): void;
  updateSettings(patch: Partial<SettingsRecord>): void;
  setPriority(priority: Priority): void;
  setActiveAgent(id: string): void;
  createAgent(input: NewAgentInput): AgentRecord;
  updateAgent(id: string, patch: Partial<AgentRecord>): void;
  removeAgent(id: string): void;
  createPreset(input: { name: string }): PresetRecord;
  removePreset(id: string): void;
  applyPreset(id: string): void;
  setMode(mode: AgentRunMode): void;
  bindWorkspaceFolder(id: string, path: string, name?: string): WorkspaceRecord | null;
  removeWorkspace(id: string): void;
  selectWorkspace(id: string): void;
  selectSession(id: string): void;
  removeSession(id: string): void;
  archiveSession(id: string): void;
  unarchiveSession(id: string): void;
  readTranscript(): Transcript;
  goHome(): void;
  newSession(): void;
  searchDocs(): SearchDoc[];
  openSearchHit(hit: { workspaceId: string; sessionId: string }): void;
  setPlan(plan: PlanItem[]): void;
}

type EngineActionKeys = {
  [K in keyof RunEngineSlots]: RunEngineSlots[K] extends (...args: never[]) => unknown ? K : never;
}[keyof RunEngineSlots];

export type EngineActions = Omit<Pick<RunEngineSlots, EngineActionKeys>, 'cancelRuns' | 'flushPendingSave'>;

export interface HubActions extends ShellActions, EngineActions {
  openFile: DaemonSlots['openFile'];
}

export interface JournalValue extends RunEngineValues {
  messages: ChatMessage[];
  trajectory: TrajectoryStep[];
  plan: PlanItem[];
  diffs: DiffItem[];
  answerTruncation: AnswerTruncation | null;
  chatError: string | null;
  chatErrorDetails: unknown;
  serverRunMode: boolean;
  daemonReconnecting: boolean;
  files: unknown[];
  activeFile: string | null;
  fsVersion: number;
  companionControl: unknown;
}

export type AppValue = SettingsValue & JournalValue & HubActions;
