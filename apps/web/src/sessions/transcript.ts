// The saved conversation: the model messages, the visible trajectory of every turn and the plan.
// Writers keep the invariants below; readers get a repaired, well-formed copy back.
import { isNonBlankText, textOf } from '../values';

export type ChatRole = 'user' | 'assistant' | 'tool';

export interface ToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

export interface ChatMessage {
  role: ChatRole;
  content: string | null;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  [extra: string]: unknown;
}

export type TrajectoryKind = 'message' | 'tool_call' | 'tool_result';
export type StepPhase = 'plan' | 'tool' | 'patch' | 'observe' | 'think' | 'reflect';

export interface StepAttachment {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  kind: string;
  truncated: boolean;
}

export interface TrajectoryStep {
  id: string;
  ts: number;
  kind: TrajectoryKind;
  role?: 'user' | 'assistant' | 'reasoning' | 'compaction';
  content?: string;
  toolName?: string;
  model?: string;
  phase?: StepPhase;
  parentId?: string;
  textOffset?: number;
  runRef?: string;
  reasoningMs?: number;
  tokensIn?: number;
  tokensOut?: number;
  cost?: number;
  runTotals?: Record<string, unknown>;
  rawUsage?: Record<string, unknown>;
  partial?: boolean;
  isError?: boolean;
  exitCode?: number;
  policyDenied?: boolean;
  code?: string;
  resultTruncated?: boolean;
  autoApproved?: boolean;
  duplicate?: boolean;
  stopped?: boolean;
  needsApproval?: boolean;
  approvalId?: string;
  command?: string;
  preview?: Record<string, unknown>;
  unresolved?: 'interrupted' | 'no_result';
  unresolvedCause?: 'daemon_restart';
  continuation?: boolean;
  continuationNotice?: boolean;
  steer?: boolean;
  providerNote?: boolean;
  turnFailure?: { details: unknown };
  compaction?: Record<string, unknown>;
  attachments?: StepAttachment[];
  [extra: string]: unknown;
}

export type PlanStatus = 'pending' | 'in_progress' | 'done';

export interface PlanItem {
  id: string;
  text: string;
  status: PlanStatus;
}

export interface Transcript {
  messages: ChatMessage[];
  trajectory: TrajectoryStep[];
  plan: PlanItem[];
}

/** Set to true on a copy that the local-storage mirror had to cut to its last elements. */
export const TRUNCATION_MARKER = '__quor_truncated';

export function emptyTranscript(): Transcript {
  return { messages: [], trajectory: [], plan: [] };
}

let stepCounter = 0;

/** traj-<ms in base 36>-<page-wide counter from 0>. */
export function newTrajectoryStepId(now: number = Date.now()): string {
  const id = `traj-${now.toString(36)}-${stepCounter}`;
  stepCounter += 1;
  return id;
}

/** Appends a step; a step carrying rawUsage takes it away from every earlier step. */
export function appendTrajectoryStep(trajectory: TrajectoryStep[], step: TrajectoryStep): TrajectoryStep[] {
  const earlier = step.rawUsage !== undefined ? trajectory.map(withoutRawUsage) : trajectory.slice();
  earlier.push(step);
  return earlier;
}

/** Replaces the step with the same id by an updated copy; unknown ids leave the list unchanged. */
export function replaceTrajectoryStep(trajectory: TrajectoryStep[], step: TrajectoryStep): TrajectoryStep[] {
  const index = trajectory.findIndex((s) => s.id === step.id);
  if (index < 0) return trajectory;
  const next = step.rawUsage !== undefined ? trajectory.map(withoutRawUsage) : trajectory.slice();
  next[index] = step;
  return next;
}

function withoutRawUsage(step: TrajectoryStep): TrajectoryStep {
  if (step.rawUsage === undefined) return step;
  const copy = { ...step };
  delete copy.rawUsage;
  return copy;
}

export interface ConversationRepair {
  messages: ChatMessage[];
  droppedToolMessages: number;
  droppedToolCalls: number;
  droppedAssistantMessages: number;
  changed: boolean;
}

function isBlank(content: unknown): boolean {
  return !isNonBlankText(content);
}

/**
 * Keeps every tool answer next to its call and every call answered: an assistant message with calls
 * opens a group; a tool message stays only when it answers an open, not yet answered call of that
 * group; when the group closes only answered calls with non-empty unique ids remain.
 */
export function repairConversation(messages: ChatMessage[]): ConversationRepair {
  const out: ChatMessage[] = [];
  let droppedToolMessages = 0;
  let droppedToolCalls = 0;
  let droppedAssistantMessages = 0;
  let changed = false;

  let group: { index: number; message: ChatMessage; ids: Set<string>; answered: Set<string> } | null = null;

  const closeGroup = () => {
    if (!group) return;
    const { message, answered } = group;
    const calls = message.tool_calls ?? [];
    const seen = new Set<string>();
    const kept = calls.filter((call) => {
      const id = textOf(call?.id);
      if (id === '' || seen.has(id) || !answered.has(id)) return false;
      seen.add(id);
      return true;
    });
    if (kept.length !== calls.length) {
      droppedToolCalls += calls.length - kept.length;
      changed = true;
      if (kept.length === 0) {
        const copy = { ...message };
        delete copy.tool_calls;
        if (isBlank(copy.content)) {
          out.splice(group.index, 1);
          droppedAssistantMessages += 1;
        } else {
          out[group.index] = copy;
        }
      } else {
        out[group.index] = { ...message, tool_calls: kept };
      }
    }
    group = null;
  };

  for (const message of messages) {
    if (message?.role === 'tool') {
      const id = textOf(message.tool_call_id);
      if (group && id !== '' && group.ids.has(id) && !group.answered.has(id)) {
        group.answered.add(id);
        out.push(message);
      } else {
        droppedToolMessages += 1;
        changed = true;
      }
      continue;
    }
    closeGroup();
    if (message?.role === 'assistant' && Array.isArray(message.tool_calls)) {
      if (message.tool_calls.length === 0) {
        changed = true;
        const copy = { ...message };
        delete copy.tool_calls;
        if (isBlank(copy.content)) droppedAssistantMessages += 1;
        else out.push(copy);
        continue;
      }
      const ids = new Set<string>();
      for (const call of message.tool_calls) if (typeof call?.id === 'string' && call.id !== '') ids.add(call.id);
      out.push(message);
      group = { index: out.length - 1, message, ids, answered: new Set() };
      continue;
    }
    out.push(message);
  }
  closeGroup();
  return {
    messages: changed ? out : messages,
    droppedToolMessages,
    droppedToolCalls,
    droppedAssistantMessages,
    changed,
  };
}

export function repairWarningText(droppedToolMessages: number, droppedToolCalls: number): string {
  return `История сессии исправлена при чтении: удалено ответов инструментов без вызова — ${droppedToolMessages}, вызовов без ответа — ${droppedToolCalls}.`;
}

export type RepairWarn = (message: string) => void;

let repairWarn: RepairWarn = () => {};

/** Where the read-time repair warning goes (the hub points it at the diagnostics log). */
export function setRepairWarningSink(sink: RepairWarn): void {
  repairWarn = sink;
}

export interface RepairedTranscript extends Transcript {
  /** The stored copy was cut for local storage: only its last part survived. */
  truncated: boolean;
}

function arrayOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

/**
 * The reading rules: missing or non-array members read as empty, messages are repaired (with the
 * warning when anything was dropped), and the truncation marker is reported, not kept.
 */
export function repairTranscript(value: unknown, warn: RepairWarn = repairWarn): RepairedTranscript | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const messages = arrayOf<ChatMessage>(raw.messages).filter((m) => m !== null && typeof m === 'object');
  const repair = repairConversation(messages);
  if (repair.changed) warn(repairWarningText(repair.droppedToolMessages, repair.droppedToolCalls));
  return {
    messages: repair.messages,
    trajectory: arrayOf<TrajectoryStep>(raw.trajectory),
    plan: arrayOf<PlanItem>(raw.plan),
    truncated: raw[TRUNCATION_MARKER] === true,
  };
}

/** A transcript text as stored: invalid JSON counts as no transcript. */
export function parseTranscriptText(text: unknown, warn?: RepairWarn): RepairedTranscript | null {
  if (typeof text !== 'string') return null;
  try {
    return repairTranscript(JSON.parse(text), warn);
  } catch {
    return null;
  }
}

/** The text a session contributes to search: message contents, step tool names and contents, plan texts. */
export function transcriptSearchText(t: Partial<Transcript> | null | undefined): string {
  if (!t) return '';
  const lines: string[] = [];
  for (const m of arrayOf<ChatMessage>(t.messages))
    if (typeof m?.content === 'string' && m.content !== '') lines.push(m.content);
  for (const s of arrayOf<TrajectoryStep>(t.trajectory)) {
    if (typeof s?.toolName === 'string' && s.toolName !== '') lines.push(s.toolName);
    if (typeof s?.content === 'string' && s.content !== '') lines.push(s.content);
  }
  for (const p of arrayOf<PlanItem>(t.plan)) if (typeof p?.text === 'string' && p.text !== '') lines.push(p.text);
  return lines.join('\n');
}
