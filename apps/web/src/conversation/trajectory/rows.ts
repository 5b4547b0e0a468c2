// What one timeline row shows of a step: its object and preview, tone, kind label, time since the first
// step, call span and waterfall bar, and the search and filter rules. No view: the panel draws these.
import type { TrajectoryStep } from '../../sessions/transcript';
import { roleLabel, toolLabel, stepKindLabel } from '../../shell/inspector/labels';
import { formatMetricDuration, formatTokens } from '../../engine/run/metrics';
import { formatCost } from '../answer/answerView';
import { TRAJ_COLLAPSED_PREVIEW_MAX } from './timeline';

export type TrajectoryView = 'dots' | 'tree' | 'balls';
export type TrajectoryFilter = 'all' | 'messages' | 'calls';

const OBJECT_KEYS = ['path', 'file_path', 'command', 'pattern', 'query', 'url', 'task', 'name', 'id'] as const;

function cut(text: string, max = TRAJ_COLLAPSED_PREVIEW_MAX): string {
  const points = [...text];
  return points.length > max ? `${points.slice(0, max).join('')}…` : text;
}

function parseArgs(text: string | undefined): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const firstLine = (text: string) =>
  text
    .split('\n')
    .find((l) => l.trim() !== '')
    ?.trim() ?? '';

function computeObject(step: TrajectoryStep): string {
  if (step.kind === 'tool_call') {
    const args = parseArgs(step.content);
    for (const key of OBJECT_KEYS) {
      const value = args?.[key];
      if (typeof value === 'string' && value.trim() !== '') return cut(firstLine(value));
    }
  }
  return cut(firstLine(step.content ?? ''));
}

// Object and preview are worked out once per step record, again only when its content changed.
const derived = new WeakMap<TrajectoryStep, { content: string | undefined; object: string; preview: string }>();

function derive(step: TrajectoryStep) {
  const seen = derived.get(step);
  if (seen && seen.content === step.content) return seen;
  const next = { content: step.content, object: computeObject(step), preview: cut(step.content ?? '') };
  derived.set(step, next);
  return next;
}

export const stepObject = (step: TrajectoryStep) => derive(step).object;
export const stepPreview = (step: TrajectoryStep) => derive(step).preview;

const EDIT_TOOL = /edit|write|patch|replace|create_file|apply_diff/i;
// The package manager's word counts as a check too: "npm test" and "npm run lint" are checks.
const CHECK_TOOL = /shell|bash|test|check|verify|lint|typecheck|pytest|npm/i;

export const isEditTool = (name: string | undefined) => EDIT_TOOL.test(name ?? '');
export const isCheckTool = (name: string | undefined) => CHECK_TOOL.test(name ?? '');

const isModelMessage = (s: TrajectoryStep) =>
  s.kind === 'message' && (s.role === 'assistant' || s.role === 'reasoning');
const awaiting = (s: TrajectoryStep) => s.kind === 'tool_call' && s.needsApproval === true && s.autoApproved !== true;
const failed = (s: TrajectoryStep | undefined) => !!s && s.isError === true && s.policyDenied !== true;

/** Each call's result, and each call's span when its result is not earlier than the call. */
export function callIndex(steps: readonly TrajectoryStep[]) {
  const calls = new Map(steps.filter((s) => s.kind === 'tool_call').map((s) => [s.id, s]));
  const resultOf = new Map<string, TrajectoryStep>();
  const spans = new Map<string, { start: number; end: number }>();
  for (const s of steps) {
    if (s.kind !== 'tool_result' || !s.parentId) continue;
    const call = calls.get(s.parentId);
    if (!call) continue;
    resultOf.set(call.id, s);
    if (s.ts >= call.ts) spans.set(call.id, { start: call.ts, end: s.ts });
  }
  return { resultOf, spans };
}

export type DotTone = 'model' | 'neutral' | 'wait' | 'error' | 'ok';

export function dotTone(step: TrajectoryStep): DotTone {
  if (step.kind === 'message') return isModelMessage(step) ? 'model' : 'neutral';
  if (step.kind === 'tool_call') return awaiting(step) ? 'wait' : 'neutral';
  if (step.policyDenied) return 'neutral';
  return step.isError ? 'error' : 'ok';
}

const MESSAGE_KINDS: Record<string, string> = {
  user: 'Пользователь',
  assistant: 'Модель',
  compaction: 'Система',
  reasoning: 'Размышления',
};

export function kindLabel(step: TrajectoryStep): string {
  if (step.kind === 'message') return MESSAGE_KINDS[step.role ?? ''] ?? stepKindLabel(step.kind);
  return stepKindLabel(step.kind);
}

export function stepName(step: TrajectoryStep): string {
  if (step.kind === 'message') return roleLabel(step.role ?? 'assistant');
  if (step.toolName) return toolLabel(step.toolName);
  return stepKindLabel(step.kind);
}

/** "+m:ss.t" since the first step. */
export function sinceFirstLabel(ms: number): string {
  const safe = Number.isFinite(ms) && ms > 0 ? ms : 0;
  const minutes = Math.floor(safe / 60_000);
  const tenths = Math.floor((safe % 60_000) / 100);
  const seconds = Math.floor(tenths / 10);
  return `+${minutes}:${String(seconds).padStart(2, '0')}.${tenths % 10}`;
}

export function spanDurationLabel(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)} мс` : formatMetricDuration(ms);
}

export function stepMatches(step: TrajectoryStep, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  const text = [
    step.content ?? '',
    step.toolName ?? '',
    step.toolName ? toolLabel(step.toolName) : '',
    step.role ? roleLabel(step.role) : '',
  ]
    .join('\n')
    .toLowerCase();
  return text.includes(q);
}

export function filterSteps(steps: readonly TrajectoryStep[], filter: TrajectoryFilter): TrajectoryStep[] {
  if (filter === 'messages') return steps.filter((s) => s.kind === 'message');
  if (filter === 'calls') return steps.filter((s) => s.kind !== 'message');
  return [...steps];
}

export type BarTone = 'warn' | 'info' | 'neutral' | 'bad' | 'ok' | 'accent';

export interface Bar {
  left: number;
  width: number;
  tone: BarTone;
}

const round = (n: number) => Math.round(n * 100) / 100;

/** The waterfall bar of a step, in percent of the timeline's span. */
export function waterfallBar(
  step: TrajectoryStep,
  first: number,
  span: number,
  index: ReturnType<typeof callIndex>,
): Bar {
  const result = index.resultOf.get(step.id);
  const tone = barTone(step, result);
  if (!(span > 0)) return { left: 0, width: 14, tone };
  const at = Math.max(0, ((step.ts - first) / span) * 100);
  const callSpan = step.kind === 'tool_call' ? index.spans.get(step.id) : undefined;
  if (callSpan) {
    const left = Math.min(92, ((callSpan.start - first) / span) * 100);
    return {
      left: round(left),
      width: round(Math.min(100 - left, Math.max(6, ((callSpan.end - callSpan.start) / span) * 100))),
      tone,
    };
  }
  if (awaiting(step)) {
    const left = Math.min(92, at);
    return { left: round(left), width: round(Math.max(8, 100 - left)), tone };
  }
  const left = Math.min(100, at);
  return { left: round(left), width: round(Math.min(100 - left, 7)), tone };
}

function barTone(step: TrajectoryStep, result: TrajectoryStep | undefined): BarTone {
  if (awaiting(step)) return 'warn';
  if (step.kind === 'message') return isModelMessage(step) ? 'info' : 'neutral';
  if (step.kind === 'tool_result') return step.policyDenied ? 'neutral' : step.isError ? 'bad' : 'ok';
  if (failed(result)) return 'bad';
  if (result && result.isError !== true && result.policyDenied !== true && isCheckTool(step.toolName)) return 'ok';
  if (isEditTool(step.toolName)) return 'info';
  return 'accent';
}

export function tokensTitle(step: TrajectoryStep): string | null {
  const tin = step.tokensIn ?? 0;
  const tout = step.tokensOut ?? 0;
  if (step.tokensIn === undefined && step.tokensOut === undefined) return null;
  const cost =
    typeof step.cost === 'number' ? ` · $${step.cost.toLocaleString('ru-RU', { maximumFractionDigits: 6 })}` : '';
  return `${tin.toLocaleString('ru-RU')} вход · ${tout.toLocaleString('ru-RU')} выход${cost}`;
}

export function stepTokens(step: TrajectoryStep): string | null {
  if (step.tokensIn === undefined && step.tokensOut === undefined) return null;
  return formatTokens((step.tokensIn ?? 0) + (step.tokensOut ?? 0));
}

export interface Lanes {
  input: number[];
  model: number[];
  tools: { left: number; width: number }[];
}

/** The lanes above the rows: prompts, model messages and call spans; none without a call span. */
export function timingLanes(steps: readonly TrajectoryStep[], index: ReturnType<typeof callIndex>): Lanes | null {
  if (steps.length === 0 || index.spans.size === 0) return null;
  const first = steps[0]!.ts;
  const span = steps[steps.length - 1]!.ts - first;
  if (!(span > 0)) return null;
  const pos = (t: number) => round(Math.min(100, Math.max(0, ((t - first) / span) * 100)));
  const lanes: Lanes = { input: [], model: [], tools: [] };
  for (const s of steps) {
    if (s.kind === 'message') (isModelMessage(s) ? lanes.model : lanes.input).push(pos(s.ts));
    if (s.kind !== 'tool_call') continue;
    const callSpan = index.spans.get(s.id);
    if (callSpan)
      lanes.tools.push({
        left: pos(callSpan.start),
        width: round(Math.max(0.35, pos(callSpan.end) - pos(callSpan.start))),
      });
    else if (awaiting(s)) lanes.tools.push({ left: pos(s.ts), width: round(100 - pos(s.ts)) });
  }
  return lanes;
}

export { awaiting as isAwaitingCall };

// ---- the summary of the task

export interface SummaryCell {
  key: string;
  label: string;
  value: string;
  sub: string;
  title?: string;
}

export interface SummaryInput {
  steps: readonly TrajectoryStep[];
  metrics: { llmMs: number | null; toolMs: number | null } | null;
  usage: { inputTokens: number; outputTokens: number; usageReports: number; cacheHitPercent: number | null } | null;
  pending: { askedAt?: number }[];
  now: number;
}

const clock = (ms: number) => {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
};

export function summaryCells({ steps, metrics, usage, pending, now }: SummaryInput): SummaryCell[] {
  const cells: SummaryCell[] = [];
  const NO = 'нет данных';
  if (metrics && (metrics.llmMs !== null || metrics.toolMs !== null)) {
    const parts = [
      metrics.llmMs !== null ? `модель ${formatMetricDuration(metrics.llmMs)}` : null,
      metrics.toolMs !== null ? `инстр. ${formatMetricDuration(metrics.toolMs)}` : null,
    ];
    cells.push({
      key: 'work',
      label: 'Работа агента',
      value: formatMetricDuration((metrics.llmMs ?? 0) + (metrics.toolMs ?? 0)),
      sub: parts.filter(Boolean).join(' · '),
      title: `Модель: ${metrics.llmMs !== null ? formatMetricDuration(metrics.llmMs) : NO} · инструменты: ${metrics.toolMs !== null ? formatMetricDuration(metrics.toolMs) : NO}`,
    });
  }
  if (pending.length > 0) {
    const times = pending.map((p) => p.askedAt).filter((t): t is number => typeof t === 'number' && Number.isFinite(t));
    cells.push({
      key: 'waiting',
      label: 'Ждёт вас',
      value: times.length > 0 ? clock(now - Math.min(...times)) : String(pending.length),
      sub: `ожидает решений: ${pending.length}`,
      title: `Ожидает решений: ${pending.length}`,
    });
  }
  const calls = steps.filter((s) => s.kind === 'tool_call').length;
  if (calls > 0)
    cells.push({ key: 'tools', label: 'Инструменты', value: String(calls), sub: `шагов в ленте: ${steps.length}` });
  const measured = usage && (usage.usageReports > 0 || usage.inputTokens + usage.outputTokens > 0);
  const tin = measured ? usage!.inputTokens : steps.reduce((n, s) => n + (s.tokensIn ?? 0), 0);
  const tout = measured ? usage!.outputTokens : steps.reduce((n, s) => n + (s.tokensOut ?? 0), 0);
  if (tin + tout > 0) {
    cells.push({
      key: 'tokens',
      label: 'Токены',
      value: formatTokens(tin + tout),
      sub: `вх. ${formatTokens(tin)} · вых. ${formatTokens(tout)}`,
      title: `Вход ${formatTokens(tin)} · выход ${formatTokens(tout)}`,
    });
  }
  if (usage && usage.cacheHitPercent !== null)
    cells.push({
      key: 'cache',
      label: 'Из кэша',
      value: `${Math.round(usage.cacheHitPercent)}%`,
      sub: 'префикс контекста',
    });
  const costs = steps.filter((s) => typeof s.cost === 'number' && Number.isFinite(s.cost));
  if (costs.length > 0) {
    const cost = costs.reduce((n, s) => n + (s.cost as number), 0);
    cells.push({ key: 'cost', label: 'Стоимость', value: formatCost(cost), sub: 'за текущую задачу' });
  }
  return cells;
}
