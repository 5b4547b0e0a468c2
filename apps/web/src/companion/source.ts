// The workspace's live state as the phone sees it: the pieces of a status source built from the hub's values.

import { lineDiff } from '../conversation/diff/lineDiff';
import { averageTtftMs, tokensPerSecond, type SessionMetrics } from '../engine/run/metrics';
import type { ChatMessage, PlanItem, TrajectoryStep } from '../sessions/transcript';
import {
  clamp,
  head,
  type CompanionDecision,
  type CompanionDiff,
  type CompanionOption,
  type CompanionPlan,
  type CompanionStep,
  type CompanionUsage,
  type DecisionKind,
} from './messages';
import { isObject, textOf } from '../values';

export function answerOf(streamingText: string, messages: readonly ChatMessage[]): string {
  const live = streamingText.trim();
  if (live) return live;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const message = messages[i];
    if (message?.role === 'assistant') return textOf(message.content).trim();
  }
  return '';
}

export function planSummary(plan: readonly PlanItem[]): CompanionPlan | null {
  const total = Math.floor(plan.length);
  if (total <= 0) return null;
  const done = Math.min(total, Math.max(0, plan.filter((item) => item.status === 'done').length));
  const current = clamp(plan.find((item) => item.status === 'in_progress')?.text, 120);
  return current ? { done, total, current } : { done, total };
}

export function questionOptions(value: unknown): CompanionOption[] {
  if (!Array.isArray(value)) return [];
  const options: CompanionOption[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const id = clamp(entry.id, 128);
    const label = clamp(entry.label, 80);
    if (id && label) options.push({ id, label });
    if (options.length === 8) break;
  }
  return options;
}

const KINDS = new Set<DecisionKind>(['write', 'shell', 'other', 'question']);

function deadline(value: unknown): number | undefined {
  return typeof value === 'number' && value > 0 ? Math.floor(value) : undefined;
}

function previewLines(
  before: string,
  after: string,
  limit: number,
): { lines: string[]; added: number; removed: number; cut: boolean } {
  const cut = before.length > limit || after.length > limit;
  const diff = lineDiff(cut ? before.slice(0, limit) : before, cut ? after.slice(0, limit) : after).lines;
  let added = 0;
  let removed = 0;
  const lines = diff.map((line) => {
    if (line.type === 'add') added += 1;
    if (line.type === 'remove') removed += 1;
    return `${line.type === 'add' ? '+' : line.type === 'remove' ? '-' : ' '}${line.text}`;
  });
  return { lines, added, removed, cut };
}

export function previewSummary(preview: { path?: unknown; before?: unknown; after?: unknown }): string {
  const { lines, added, removed, cut } = previewLines(textOf(preview.before), textOf(preview.after), 1200);
  const text = [`${clamp(preview.path, 240)} · +${added} \u2212${removed}`, ...lines.slice(0, 20)].join('\n');
  if (!cut) return head(text, 1200);
  const note = 'diff показан по первым 1200 символам';
  return `${head(text, 1200 - note.length - 1).trimEnd()}\n${note}`;
}

export function pendingDiff(approvals: readonly unknown[]): CompanionDiff | null {
  const approval = approvals.find((a) => isObject(a) && isObject(a.preview));
  if (!isObject(approval) || !isObject(approval.preview)) return null;
  const preview = approval.preview;
  const { lines, added, removed, cut } = previewLines(textOf(preview.before), textOf(preview.after), 2600);
  const body = lines.join('\n');
  const fileNote = cut ? 'diff показан по первым 2600 символам файла' : null;
  const whole = fileNote ? `${body}\n${fileNote}` : body;
  const diff: CompanionDiff = { path: clamp(preview.path, 240), added, removed, text: whole };
  if (whole.length > 4000) {
    const notes = [fileNote, 'diff усечён до 4000 символов'].filter(Boolean).join('; ');
    diff.text = `${head(body, 4000 - notes.length - 1)}\n${notes}`;
  }
  return diff;
}

export function approvalDecisions(approvals: readonly unknown[]): CompanionDecision[] {
  const out: CompanionDecision[] = [];
  for (const approval of approvals) {
    if (!isObject(approval) || typeof approval.callId !== 'string') continue;
    const command = textOf(approval.command);
    const own = approval.kind as DecisionKind;
    let kind: DecisionKind = KINDS.has(own)
      ? own
      : isObject(approval.preview) || /^(Write|Edit) /.test(command)
        ? 'write'
        : 'shell';
    const options = kind === 'question' ? questionOptions(approval.options) : [];
    if (kind === 'question' && options.length === 0) kind = 'other';
    const decision: CompanionDecision = { id: approval.callId, kind, label: clamp(command, 120) };
    if (isObject(approval.preview) && kind !== 'question') decision.detail = previewSummary(approval.preview);
    if (approval.origin === 'main' || approval.origin === 'subagent') decision.origin = approval.origin;
    if (approval.origin === 'subagent') decision.worker = clamp(approval.subagentTask, 80);
    const expiresAt = deadline(approval.expiresAt);
    if (expiresAt) decision.expiresAt = expiresAt;
    if (options.length) decision.options = options;
    out.push(decision);
  }
  return out;
}

export function questionDecisions(questions: readonly unknown[]): CompanionDecision[] {
  const out: CompanionDecision[] = [];
  for (const question of questions) {
    if (out.length === 8) break;
    if (!isObject(question)) continue;
    const id = textOf(question.id) || textOf(question.questionId);
    if (!id) continue;
    const options = questionOptions(question.options);
    const decision: CompanionDecision = {
      id,
      kind: options.length ? 'question' : 'other',
      label: clamp(textOf(question.label) || textOf(question.text) || textOf(question.question), 120),
    };
    if (question.origin === 'main' || question.origin === 'subagent') decision.origin = question.origin;
    const worker = clamp(textOf(question.worker) || textOf(question.subagentTask), 80);
    if (worker) decision.worker = worker;
    const expiresAt = deadline(question.expiresAt);
    if (expiresAt) decision.expiresAt = expiresAt;
    if (options.length) decision.options = options;
    out.push(decision);
  }
  return out;
}

function runningCalls(running: readonly unknown[]): Array<{ id: string; name: string; args: string }> {
  const seen = new Set<string>();
  const calls: Array<{ id: string; name: string; args: string }> = [];
  for (const call of running) {
    if (!isObject(call)) continue;
    const id = textOf(call.id);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const fn = isObject(call.function) ? call.function : call;
    calls.push({ id, name: textOf(fn.name), args: textOf(fn.arguments) });
  }
  return calls;
}

export function toolCounts(
  trajectory: readonly TrajectoryStep[],
  running: readonly unknown[],
): { completed: number; requested: number } {
  const requested = new Set<string>();
  for (const step of trajectory) if (step.kind === 'tool_call' && !step.duplicate) requested.add(step.id);
  for (const call of runningCalls(running)) requested.add(call.id);
  const finished = new Set(
    trajectory
      .filter((s) => s.kind === 'tool_result' && s.parentId && requested.has(s.parentId))
      .map((s) => s.parentId),
  );
  return { completed: finished.size, requested: requested.size };
}

export function recentSteps(trajectory: readonly TrajectoryStep[], running: readonly unknown[]): CompanionStep[] {
  const steps: CompanionStep[] = [];
  const used = new Set<string>();
  for (const call of runningCalls(running)) {
    if (steps.length === 6) return steps;
    used.add(call.id);
    steps.push({
      id: call.id,
      kind: 'tool',
      name: clamp(call.name, 60) || 'tool',
      summary: clamp(call.args, 200),
      status: 'running',
    });
  }
  const latest = new Map<string, TrajectoryStep>();
  for (const step of trajectory) {
    if (step.kind !== 'tool_result' || !step.parentId) continue;
    const known = latest.get(step.parentId);
    if (!known || step.ts >= known.ts) latest.set(step.parentId, step);
  }
  const ids = new Set(trajectory.map((s) => s.id));
  for (let i = trajectory.length - 1; i >= 0 && steps.length < 6; i -= 1) {
    const step = trajectory[i]!;
    if (used.has(step.id)) continue;
    if (step.kind === 'tool_call') {
      used.add(step.id);
      const result = latest.get(step.id);
      const status: CompanionStep['status'] =
        (step.needsApproval || step.approvalId) && !result
          ? 'awaiting'
          : result
            ? result.isError
              ? 'error'
              : 'ok'
            : 'running';
      const out: CompanionStep = {
        id: step.id,
        kind: 'tool',
        name: clamp(step.toolName, 60) || 'tool',
        summary: clamp(step.command || step.content, 200),
        status,
      };
      if (result && typeof result.ts === 'number' && typeof step.ts === 'number' && result.ts >= step.ts)
        out.ms = Math.round(result.ts - step.ts);
      if (status === 'error') out.error = clamp(result?.content, 200);
      steps.push(out);
    } else if (step.kind === 'message' && step.role === 'assistant') {
      const summary = clamp(step.content, 200);
      if (summary) {
        used.add(step.id);
        steps.push({ id: step.id, kind: 'assistant', name: 'assistant', summary, status: 'ok' });
      }
    } else if (step.kind === 'tool_result' && (!step.parentId || !ids.has(step.parentId))) {
      used.add(step.id);
      const out: CompanionStep = {
        id: step.id,
        kind: 'note',
        name: clamp(step.toolName, 60) || 'tool_result',
        summary: clamp(step.content, 200),
        status: step.isError ? 'error' : 'ok',
      };
      if (step.isError) out.error = clamp(step.content, 200);
      steps.push(out);
    }
  }
  return steps;
}

const measure = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined;

/** The run's usage as the phone shows it: only the measured values, none at all before any measurement. */
export function usageSummary(tokenUsage: unknown, metrics: unknown, costUsd: number): CompanionUsage | null {
  const usage: CompanionUsage = {};
  const tokens = isObject(tokenUsage) ? tokenUsage : {};
  const session = isObject(metrics) ? metrics : {};
  const input = measure(tokens.inputTokens);
  const output = measure(session.outputTokens);
  const cached = measure(tokens.cachedInputTokens);
  if (input !== undefined) usage.inputTokens = Math.floor(input);
  if (output !== undefined) usage.outputTokens = Math.floor(output);
  if (cached !== undefined) usage.cachedTokens = Math.floor(cached);
  if (costUsd > 0) usage.costUsd = costUsd;
  if (session.hasUsage === true || typeof session.ttftSamples === 'number') {
    const m = session as unknown as SessionMetrics;
    const tps = measure(tokensPerSecond(m).tps);
    if (tps !== undefined) usage.tps = Math.round(tps * 10) / 10;
    const ttft = measure(averageTtftMs(m));
    if (ttft !== undefined) usage.ttftMs = Math.round(ttft);
  }
  return Object.keys(usage).length ? usage : null;
}
