// Launching a worker: the duplicate check, the agent it runs as, its own run with an inbox and a reduced tool
// set, its rows under the launch row, and what its end means for the worker card, the waiters and the
// automatic continuation. The run loop and the view state come from the controller through the host.
import type { AgentEntry } from '../agents/agentFile';
import type { AccessMode } from '../agents/profile';
import type { ToolDefinition } from '../tools/catalog';
import type { BackgroundContinuation, RunOwner } from './continuation';
import {
  agentListUnreadableText,
  agentSystemPrompt,
  backgroundLaunchText,
  duplicateWorkerText,
  OWNER_CHANGED_TEXT,
  resolveWorkerAgent,
  workerFailureText,
  workerModel,
  workerTools,
} from './launch';
import {
  createWorkerRegistry,
  createWorkerSupervision,
  logWithAwaiting,
  logWithResult,
  newWorkerId,
  settleAwaitingSteps,
  WORKER_STOPPED_TEXT,
  workerDeliveryReport,
  type LocalWorkerSupervision,
  type WorkerEntry,
  type WorkerInbox,
  type WorkerLogStep,
  type WorkerRegistry,
} from './registry';
import { errorText, isAbortError } from '../../values';

export interface WorkerApprovalRequest {
  callId: string;
  approvalId: string;
  command?: string;
  preview?: { path: string; before?: string; after?: string };
}

/** The options of the worker's own run (`runLocalAgent`), as far as the launcher sets them. */
export interface WorkerRunOptions {
  workerId: string;
  model: string;
  systemPrompt: string;
  task: string;
  tools: ToolDefinition[];
  accessMode: AccessMode;
  sessionId: string | null;
  profile: AgentEntry['profile'] | undefined;
  agentName: string;
  signal: AbortSignal;
  inbox: WorkerInbox;
  refusedTools: Record<string, string>;
  /** The installed skills' names; null when the registry could not be read. */
  skillNames: readonly string[] | null;
  onText(text: string): void;
  onReasoning(turn: number, text: string): void;
  onTurn(turn: unknown): void;
  onToolCall(callId: string, name: string, args: string): void;
  onToolResult(step: WorkerLogStep & { id: string }): void;
  onApproval(request: WorkerApprovalRequest): void;
  onApprovalResolved(callId: string): void;
  onInjected(record: { text: string; turn: number }): void;
  onInboxError(failure: { turn: number; message: string }): void;
  /** A notice of the worker's session journal (a batch the daemon did not take). */
  onJournalNotice(notice: string): void;
}

export interface WorkerRunResult {
  answer: string;
  terminalReason: string;
  undeliveredInjected?: { text: string; turn: number }[];
  collapsedInjected?: { text: string; turn: number; reason: string }[];
  inboxFailures?: { turn: number; message: string }[];
}

export interface WorkerOwner extends RunOwner {
  accessMode: AccessMode;
  runGeneration: number;
  promptGeneration: number;
}

/** A trajectory row as the launcher writes it; the host gives it its id and time. */
export interface WorkerRow {
  kind: 'tool_call' | 'tool_result' | 'message';
  role?: 'user' | 'assistant';
  toolName?: string;
  content: string;
  parentId?: string;
  model?: string;
  phase?: 'tool' | 'observe' | 'patch';
  isError?: boolean;
  exitCode?: number;
  code?: string;
  policyDenied?: boolean;
  resultTruncated?: boolean;
  command?: string;
  stopped?: boolean;
  continuationNotice?: boolean;
  needsApproval?: boolean;
  /** What the run measured, on its end row (the session totals read it there). */
  runTotals?: Record<string, unknown>;
  tokensIn?: number;
  tokensOut?: number;
  cost?: number;
}

/** What a tool result's row shows of it beyond its text. */
export type WorkerResultFields = Pick<
  WorkerRow,
  'phase' | 'isError' | 'exitCode' | 'code' | 'policyDenied' | 'resultTruncated' | 'command'
>;

/** The measured part of a worker's end row. */
export type WorkerEndUsage = Pick<WorkerRow, 'runTotals' | 'tokensIn' | 'tokensOut' | 'cost'>;

export interface WorkerLauncherHost {
  owner(): WorkerOwner;
  /** The owner's session is still the current one (callbacks touch the view only then). */
  isCurrent(owner: WorkerOwner): boolean;
  listAgents(): Promise<readonly AgentEntry[]>;
  activeAgent(): AgentEntry | null;
  selectedModel(): string;
  /** MCP tools (and the skills rule) as for the main run; never throws. */
  prepareTools(signal: AbortSignal): Promise<{
    mcpTools: readonly ToolDefinition[];
    promptNote?: string;
    dropSkill?: boolean;
    skillNames?: readonly string[] | null;
  }>;
  runAgent(options: WorkerRunOptions): Promise<WorkerRunResult>;
  addEntry(entry: WorkerEntry): void;
  updateEntry(id: string, update: (entry: WorkerEntry) => WorkerEntry): void;
  entries(): readonly WorkerEntry[];
  currentSessionId(): string | null;
  addRow(row: WorkerRow): string;
  updateRow(id: string, patch: Partial<WorkerRow>): void;
  /**
   * A call's approval: approved at once by the project rules (false), or shown to the owner with its preview as
   * a proposed diff (true, the default). The host marks the call row either way.
   */
  approval?(workerId: string, request: WorkerApprovalRequest, callRow: string | undefined): boolean;
  /** The run has its decision: the approval is withdrawn and the call row, when given, stops waiting. */
  approvalResolved?(callId: string, callRow: string | undefined): void;
  /** Reasoning rows under the launch row (the controller's reasoning rows). */
  workerReasoning?(workerId: string, launchRowId: string, turn: number, text: string): void;
  /** Live metrics under "worker:{id}". */
  workerTurn?(workerId: string, turn: unknown): void;
  /** Virtual-workspace writes and applied diffs of a result; gives what its row shows of it. */
  workerToolResult?(workerId: string, step: WorkerLogStep & { id: string }): WorkerResultFields;
  /**
   * The run ended (result, or null after a stop or failure): live texts flushed, live metrics removed; what it
   * measured comes back for its end row, which carries it into the session totals.
   */
  workerEnded?(workerId: string, result: WorkerRunResult | null): WorkerEndUsage | void;
  continuation: BackgroundContinuation;
  now?: () => number;
  /** Runs the callback at the next animation frame: the live text is shown once per frame. Without it, at once. */
  frame?: (callback: () => void) => unknown;
}

export interface SpawnAnswer {
  id: string;
  answer: string;
  terminalReason: string | null;
  isError: boolean;
  background: boolean;
  /** The same task still runs: nothing was started. */
  duplicate?: true;
}

export interface WorkerLauncher {
  spawnSubagent(task: string, background?: boolean, agent?: string): Promise<SpawnAnswer>;
  supervision: LocalWorkerSupervision;
  /** A stop of the main run: every worker aborted and marked stopped. */
  stopAll(): void;
}

interface LiveWorker {
  abort: AbortController;
  /** Call id → its row and tool name. */
  calls: Map<string, { row: string; name: string }>;
  /** Calls approved at once; their log steps say so. */
  autoApproved: Set<string>;
  stopped: boolean;
  /** Shows the live text still waiting for its frame. */
  flushText(): void;
}

export function createWorkerLauncher(
  host: WorkerLauncherHost,
  registry: WorkerRegistry = createWorkerRegistry(),
): WorkerLauncher {
  const now = host.now ?? Date.now;
  const frame = host.frame ?? ((callback: () => void) => callback());
  const live = new Map<string, LiveWorker>();

  function markStopped(id: string): void {
    const worker = live.get(id);
    if (!worker || worker.stopped) return;
    worker.flushText();
    worker.stopped = true;
    host.updateEntry(id, (e) =>
      e.status !== 'running'
        ? e
        : {
            ...e,
            status: 'stopped',
            finishedAt: now(),
            result: e.result.trim() !== '' ? e.result : WORKER_STOPPED_TEXT,
            log: settleAwaitingSteps(e.log, true),
          },
    );
    worker.abort.abort();
  }

  const supervision = createWorkerSupervision({
    registry,
    entries: host.entries,
    currentSessionId: host.currentSessionId,
    stopEntry: markStopped,
    now,
  });

  async function spawnSubagent(taskText: string, background = false, agentName?: string): Promise<SpawnAnswer> {
    const task = taskText.trim() !== '' ? taskText : 'untitled sub-task';
    const duplicate = registry.duplicateOf(task);
    if (duplicate)
      return {
        id: duplicate.id,
        answer: duplicateWorkerText(duplicate.id),
        terminalReason: null,
        isError: false,
        background: duplicate.background,
        duplicate: true,
      };

    const owner = host.owner();
    let agent: AgentEntry | null = host.activeAgent();
    const wanted = agentName?.trim() ?? '';
    if (wanted !== '') {
      let agents: readonly AgentEntry[];
      try {
        agents = await host.listAgents();
      } catch (error) {
        throw new Error(agentListUnreadableText(error));
      }
      if (!host.isCurrent(owner) || host.owner().runGeneration !== owner.runGeneration) {
        return { id: '', answer: OWNER_CHANGED_TEXT, terminalReason: null, isError: true, background };
      }
      agent = resolveWorkerAgent(wanted, agents);
    }

    const id = newWorkerId(now());
    const model = workerModel(agent, host.activeAgent()?.profile?.model, host.selectedModel());
    const abort = new AbortController();
    const startedAt = now();
    const registered = registry.register({ id, task, background, ownerSessionId: owner.sessionId, startedAt });
    // The text streams in far more often than the card can be drawn: the latest one is shown once per frame.
    let pendingText: string | null = null;
    const showText = () => {
      const text = pendingText;
      pendingText = null;
      if (text !== null && host.isCurrent(owner))
        host.updateEntry(id, (e) => (e.status === 'running' ? { ...e, result: text } : e));
    };
    const worker: LiveWorker = {
      abort,
      calls: new Map(),
      autoApproved: new Set(),
      stopped: false,
      flushText: showText,
    };
    live.set(id, worker);
    host.addEntry({
      id,
      task,
      background,
      status: 'running',
      result: '',
      log: [],
      agent: agent?.name,
      role: agent?.role,
      sessionId: owner.sessionId,
      startedAt,
    });
    const launchRow = host.addRow({
      kind: 'tool_call',
      toolName: 'subagent:launch',
      content: task,
      model,
      phase: 'tool',
    });
    if (background) host.continuation.workerStarted(id, owner.promptGeneration);

    const visible = () => host.isCurrent(owner);
    // What did not reach the worker, told to the parent under the launch row.
    const reportDelivery = (records: Parameters<typeof workerDeliveryReport>[1]) => {
      const report = workerDeliveryReport(id, records);
      if (report)
        host.addRow({ kind: 'message', role: 'user', content: report, parentId: launchRow, continuationNotice: true });
    };
    const run = (async (): Promise<SpawnAnswer> => {
      const prepared = await host.prepareTools(abort.signal).catch(() => ({
        mcpTools: [] as readonly ToolDefinition[],
        promptNote: undefined,
        dropSkill: false,
        skillNames: null,
      }));
      const set = workerTools(agent, owner.accessMode, prepared.mcpTools);
      const tools = prepared.dropSkill ? set.tools.filter((t) => t.function.name !== 'skill') : set.tools;
      const basePrompt = agentSystemPrompt(agent, true);
      const systemPrompt = prepared.promptNote ? `${basePrompt}\n\n${prepared.promptNote}` : basePrompt;
      let result: WorkerRunResult | null = null;
      let failure: unknown = null;
      try {
        result = await host.runAgent({
          workerId: id,
          model,
          systemPrompt,
          task,
          tools,
          accessMode: set.accessMode,
          sessionId: owner.sessionId,
          profile: agent?.profile,
          agentName: agent?.name ?? '',
          signal: abort.signal,
          inbox: registered.inbox,
          refusedTools: set.refusedTools,
          skillNames: prepared.skillNames ?? null,
          onText: (text) => {
            const scheduled = pendingText !== null;
            pendingText = text;
            if (!scheduled) frame(showText);
          },
          onReasoning: (turn, text) => visible() && host.workerReasoning?.(id, launchRow, turn, text),
          onJournalNotice: (notice) =>
            visible() &&
            host.addRow({
              kind: 'message',
              role: 'assistant',
              content: notice,
              parentId: launchRow,
              continuationNotice: true,
            }),
          onTurn: (turn) => visible() && host.workerTurn?.(id, turn),
          onToolCall: (callId, name, args) => {
            if (!visible()) return;
            // The row keeps the call's arguments, as the main run's does: the views name its file or command.
            worker.calls.set(callId, {
              row: host.addRow({
                kind: 'tool_call',
                toolName: name,
                content: args,
                parentId: launchRow,
                phase: 'tool',
              }),
              name,
            });
          },
          onToolResult: (step) => {
            if (!visible()) return;
            host.updateEntry(id, (e) => ({
              ...e,
              log: logWithResult(e.log, worker.autoApproved.has(step.id) ? { ...step, autoApproved: true } : step),
            }));
            const shown = host.workerToolResult?.(id, step);
            const parent = worker.calls.get(step.id)?.row;
            host.addRow({
              kind: 'tool_result',
              toolName: step.name,
              content: step.result ?? '',
              parentId: parent ?? launchRow,
              phase: 'observe',
              isError: step.isError === true,
              ...shown,
            });
          },
          onApproval: (request) => {
            if (!visible()) return;
            const call = worker.calls.get(request.callId);
            if (host.approval?.(id, request, call?.row) === false) {
              worker.autoApproved.add(request.callId);
              return;
            }
            host.updateEntry(id, (e) => ({
              ...e,
              log: logWithAwaiting(e.log, {
                callId: request.callId,
                name: call?.name ?? 'tool',
                command: request.command,
                preview: request.preview,
              }),
            }));
          },
          onApprovalResolved: (callId) =>
            host.approvalResolved?.(callId, visible() ? worker.calls.get(callId)?.row : undefined),
          onInjected: (record) =>
            visible() && host.updateEntry(id, (e) => ({ ...e, injected: [...(e.injected ?? []), record] })),
          onInboxError: (failure) => {
            if (!visible()) return;
            host.updateEntry(id, (e) => ({ ...e, inboxFailures: [...(e.inboxFailures ?? []), failure] }));
            reportDelivery({ inboxFailures: [failure] });
          },
        });
      } catch (error) {
        failure = error;
      }
      return finish(result, failure);
    })();

    function finish(result: WorkerRunResult | null, failure: unknown): SpawnAnswer {
      showText();
      const stopped = worker.stopped || (failure !== null && isAbortError(failure));
      const shown = visible();
      const usage: WorkerEndUsage = (shown && host.workerEnded?.(id, stopped ? null : result)) || {};
      let answer: SpawnAnswer;
      if (result && !stopped) {
        const completed = result.terminalReason === 'completed';
        if (shown) {
          host.addRow({
            kind: 'tool_result',
            toolName: 'subagent:launch',
            content: result.answer,
            parentId: launchRow,
            phase: 'observe',
            isError: !completed,
            ...usage,
          });
          host.updateEntry(id, (e) => ({
            ...e,
            status: completed ? 'done' : 'failed',
            result: result.answer,
            finishedAt: now(),
            log: settleAwaitingSteps(e.log, false),
            undeliveredInjected: result.undeliveredInjected ?? [],
            collapsedInjected: result.collapsedInjected ?? [],
          }));
          reportDelivery({
            undeliveredInjected: result.undeliveredInjected,
            collapsedInjected: result.collapsedInjected,
          });
        }
        answer = { id, answer: result.answer, terminalReason: result.terminalReason, isError: !completed, background };
      } else if (stopped) {
        if (shown) {
          host.addRow({
            kind: 'tool_result',
            toolName: 'subagent:launch',
            content: WORKER_STOPPED_TEXT,
            parentId: launchRow,
            phase: 'observe',
            stopped: true,
            ...usage,
          });
          host.updateEntry(id, (e) => ({
            ...e,
            status: 'stopped',
            finishedAt: e.finishedAt ?? now(),
            result: e.result.trim() !== '' ? e.result : WORKER_STOPPED_TEXT,
            log: settleAwaitingSteps(e.log, true),
          }));
        }
        answer = { id, answer: WORKER_STOPPED_TEXT, terminalReason: null, isError: false, background };
      } else {
        const message = errorText(failure);
        if (shown) {
          host.addRow({
            kind: 'tool_result',
            toolName: 'subagent:launch',
            content: `error: ${message}`,
            parentId: launchRow,
            phase: 'observe',
            isError: true,
            ...usage,
          });
          host.updateEntry(id, (e) => ({
            ...e,
            status: 'failed',
            result: message,
            finishedAt: now(),
            log: settleAwaitingSteps(e.log, false),
          }));
        }
        answer = { id, answer: message, terminalReason: null, isError: true, background };
      }
      if (shown) for (const call of worker.calls.values()) host.updateRow(call.row, { needsApproval: false });
      live.delete(id);
      registry.stop(id);
      if (background) {
        host.continuation.workerFinished(
          { id, task, answer: answer.answer, isError: answer.isError, stopped },
          owner.promptGeneration,
          { sessionId: owner.sessionId, workspaceId: owner.workspaceId },
        );
      }
      if (!result && !stopped && !background) throw new Error(workerFailureText(answer.answer));
      return answer;
    }

    if (background) {
      run.catch(() => {
        /* the worker card shows the failure */
      });
      return { id, answer: backgroundLaunchText(id, task), terminalReason: null, isError: false, background: true };
    }
    return run;
  }

  return {
    spawnSubagent,
    supervision,
    stopAll() {
      for (const id of [...live.keys()]) markStopped(id);
      registry.stopAll();
    },
  };
}
