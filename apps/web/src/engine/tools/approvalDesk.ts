// The pending approvals a workspace shows: which broker asked, the automatic approvals of full access and of
// commands remembered for the project, the owner's decisions, expiry, and the end of a run.
import type { AccessMode, ToolProfile } from './catalog';
import { needsProfileApproval } from './catalog';
import type { ApprovalBroker, ApprovalDecision } from './brokers';
import {
  allowCommandInProject,
  approvalKindOf,
  isCommandAllowedInProject,
  isRememberableCommand,
  loadProjectApprovals,
  revokeCommandInProject,
  saveProjectApprovals,
  shouldAutoApprove,
  type ApprovalKind,
  type ProjectApprovals,
} from './policy';

export const APPROVAL_TTL_MS = 300_000;
export const APPROVAL_EXPIRED_NOTICE =
  'Проверка доступа: ответа нет — вопрос снят (истёк срок 5 мин). Операция не разрешена. Если она нужна, попросите выполнить её снова.';

export interface ApprovalPreview {
  path: string;
  before: string;
  after: string;
}

export interface PendingApproval {
  callId: string;
  approvalId: string;
  command: string;
  preview?: ApprovalPreview;
  approvalKind: ApprovalKind;
  origin: 'main' | 'subagent';
  subagentTask?: string;
  askedAt: number;
  expiresAt: number;
  /** As sent by a server run. */
  kind?: string;
}

/** The approval an action names: by its call id, the key the desk keeps its entries under. */
export type ApprovalRef = Pick<PendingApproval, 'callId'>;

export interface ApprovalRequest {
  callId: string;
  approvalId?: string;
  command: string;
  preview?: ApprovalPreview | null;
  toolName?: string;
  kind?: string;
  origin?: 'main' | 'subagent';
  subagentTask?: string;
  askedAt?: number;
  expiresAt?: number;
}

/** Where the current decision rules come from; read at each request. */
export interface ApprovalContext {
  accessMode: AccessMode;
  profile?: ToolProfile | null;
  confirmEvenInFullAccess: boolean;
  workspaceId: string | null;
}

export type CompanionDecision = 'approved' | 'denied' | 'expired' | 'stale';

export interface ApprovalDeskOptions {
  mainBroker: ApprovalBroker;
  now?: () => number;
  onChange?: (pending: readonly PendingApproval[]) => void;
  /** The assistant notice of an expired approval. */
  onNotice?: (text: string) => void;
  /** Called when an entry leaves the list with a decision (a proposed diff with the id is dropped there). */
  onDecided?: (callId: string, decision: ApprovalDecision) => void;
  /** Decides an approval owned by an attached server run; true when the server run took it. */
  decideServer?: (entry: PendingApproval, decision: ApprovalDecision) => boolean;
  loadMemory?: () => ProjectApprovals;
  saveMemory?: (map: ProjectApprovals) => boolean;
}

export type PresentOutcome = 'auto_approved' | 'pending' | 'remembered';

export class ApprovalDesk {
  private entries: PendingApproval[] = [];
  private readonly owners = new Map<string, ApprovalBroker>();
  private memory: ProjectApprovals;
  private readonly now: () => number;

  constructor(private readonly options: ApprovalDeskOptions) {
    this.now = options.now ?? Date.now;
    this.memory = (options.loadMemory ?? loadProjectApprovals)();
  }

  get pending(): readonly PendingApproval[] {
    return this.entries;
  }

  projectAllowedCommands(workspaceId: string | null): readonly string[] {
    return workspaceId ? (this.memory[workspaceId] ?? []) : [];
  }

  /** A loop's approval event: approved at once, granted by the project memory, or shown to the owner. */
  request(
    request: ApprovalRequest,
    context: ApprovalContext,
    broker: ApprovalBroker = this.options.mainBroker,
  ): PresentOutcome {
    const toolName = request.toolName ?? '';
    if (shouldAutoApprove(context.accessMode, context.profile, toolName, context.confirmEvenInFullAccess)) {
      broker.resolve(request.callId, 'approve');
      return 'auto_approved';
    }
    const entry = this.present(request, broker, needsProfileApproval(context.profile, toolName));
    if (
      entry.approvalKind === 'shell' &&
      !entry.preview &&
      context.workspaceId &&
      isCommandAllowedInProject(this.memory, context.workspaceId, entry.command)
    ) {
      this.decide(entry.callId, 'approve');
      return 'remembered';
    }
    return 'pending';
  }

  /** Adds the entry unless one with the call id is there; remembers which broker asked. */
  present(
    request: ApprovalRequest,
    broker: ApprovalBroker = this.options.mainBroker,
    profileAsk = false,
  ): PendingApproval {
    this.owners.set(request.callId, broker);
    const existing = this.entries.find((e) => e.callId === request.callId);
    if (existing) return existing;
    const askedAt = request.askedAt ?? this.now();
    const entry: PendingApproval = {
      callId: request.callId,
      approvalId: request.approvalId ?? request.callId,
      command: request.command,
      approvalKind: approvalKindOf({
        profileAsk,
        kind: request.kind,
        approvalId: request.approvalId,
        preview: request.preview ?? undefined,
        toolName: request.toolName,
      }),
      origin: request.origin === 'subagent' ? 'subagent' : 'main',
      askedAt,
      expiresAt: request.expiresAt ?? askedAt + APPROVAL_TTL_MS,
    };
    if (request.preview) entry.preview = request.preview;
    if (request.subagentTask !== undefined) entry.subagentTask = request.subagentTask;
    if (request.kind !== undefined) entry.kind = request.kind;
    this.entries = [...this.entries, entry];
    this.changed();
    return entry;
  }

  /** One decision per call id; false for an id that is not pending. */
  decide(callId: string, decision: ApprovalDecision): boolean {
    const entry = this.entries.find((e) => e.callId === callId);
    if (!entry) return false;
    this.entries = this.entries.filter((e) => e !== entry);
    const broker = this.owners.get(callId) ?? this.options.mainBroker;
    this.owners.delete(callId);
    if (!this.options.decideServer?.(entry, decision)) broker.resolve(callId, decision);
    this.changed();
    this.options.onDecided?.(callId, decision);
    return true;
  }

  expire(callId: string): boolean {
    const entry = this.entries.find((e) => e.callId === callId);
    if (!entry || this.now() < entry.expiresAt) return false;
    this.decide(callId, 'deny');
    this.options.onNotice?.(APPROVAL_EXPIRED_NOTICE);
    return true;
  }

  companionDecide(callId: string, approve: boolean): CompanionDecision {
    const entry = this.entries.find((e) => e.callId === callId);
    if (!entry) return 'stale';
    if (this.now() >= entry.expiresAt) {
      this.decide(callId, 'deny');
      return 'expired';
    }
    this.decide(callId, approve ? 'approve' : 'deny');
    return approve ? 'approved' : 'denied';
  }

  /** Entries leave without a decision: one call (its run resolved it) or every call of one broker. */
  withdraw(callId: string): void {
    this.remove((e) => e.callId === callId);
  }

  withdrawBroker(broker: ApprovalBroker): void {
    this.remove((e) => this.owners.get(e.callId) === broker);
  }

  /**
   * A run stopped: the approvals it asked for are denied through its broker, which closes. Other runs' approvals
   * (a worker that goes on past a pause or an interrupt) stay waiting.
   */
  endRun(broker: ApprovalBroker): void {
    const ending = this.entries.filter((e) => (this.owners.get(e.callId) ?? this.options.mainBroker) === broker);
    this.entries = this.entries.filter((e) => !ending.includes(e));
    for (const entry of ending) {
      this.owners.delete(entry.callId);
      broker.resolve(entry.callId, 'deny');
    }
    broker.close();
    if (ending.length > 0) this.changed();
  }

  allowAlwaysInProject(approval: ApprovalRef, workspaceId: string | null): boolean {
    const callId = approval.callId;
    const entry = this.entries.find((e) => e.callId === callId);
    if (
      !workspaceId ||
      !entry ||
      entry.approvalKind !== 'shell' ||
      entry.preview ||
      !isRememberableCommand(entry.command)
    ) {
      return false;
    }
    this.memory = allowCommandInProject(this.memory, workspaceId, entry.command);
    this.saveMemory();
    return this.decide(callId, 'approve');
  }

  revokeProjectCommand(command: string, workspaceId: string | null): void {
    if (!workspaceId) return;
    const next = revokeCommandInProject(this.memory, workspaceId, command);
    if (next === this.memory) return;
    this.memory = next;
    this.saveMemory();
    this.changed();
  }

  private saveMemory(): void {
    // A failed save leaves the memory in force for this page life.
    (this.options.saveMemory ?? saveProjectApprovals)(this.memory);
  }

  private remove(predicate: (entry: PendingApproval) => boolean): void {
    const leaving = this.entries.filter(predicate);
    if (leaving.length === 0) return;
    this.entries = this.entries.filter((e) => !leaving.includes(e));
    for (const entry of leaving) this.owners.delete(entry.callId);
    this.changed();
  }

  private changed(): void {
    this.options.onChange?.(this.entries);
  }
}
