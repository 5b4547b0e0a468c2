// The answer footer's rules that need no view: which step is the answer, its totals as shown texts, the
// edits it made, and the branch (a new session holding the conversation up to this answer).
import type { ChatMessage, TrajectoryStep, Transcript } from '../../sessions/transcript';
import type { DiffItem } from '../../shell/app-state/types';
import { NO_DATA, formatCompact, formatMetricDuration, formatTokens } from '../../engine/run/metrics';
import { asDiffPreview, diffPreviewStats } from '../diff/stats';

type Obj = Record<string, unknown>;
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** A dollar amount: four decimals under one dollar, two from there on. */
export function formatCost(cost: number): string {
  return `$${cost < 1 ? cost.toFixed(4) : cost.toFixed(2)}`;
}

export interface AnswerView {
  usage: { label: string; title: string } | null;
  duration: string;
  cost: string | null;
  partial: boolean;
  time: string;
}

/** The footer's texts of an answer's run totals; every figure the run did not measure reads as such. */
// The footer's clock, built once for every answer.
let clockFormat: Intl.DateTimeFormat | null = null;

export function answerView({
  totals,
  ts,
  partial,
}: {
  totals: Obj | null | undefined;
  ts: number;
  partial: boolean;
}): AnswerView {
  const t = totals ?? null;
  const input = num(t?.input) ?? 0;
  const output = num(t?.output) ?? 0;
  const reports = num(t?.usageReports) ?? 0;
  let usage: AnswerView['usage'] = null;
  if (t) {
    const cached = num(t.cached);
    usage =
      reports > 0 || input + output > 0
        ? {
            label: `${formatCompact(input + output)} ток`,
            title: `Вход ${formatTokens(input)} · выход ${formatTokens(output)}${cached !== null ? ` · из кэша ${formatTokens(cached)}` : ''}`,
          }
        : { label: `Токены ${NO_DATA}`, title: 'Провайдер не сообщил расход токенов' };
  }
  const llm = num(t?.llmMs);
  const tool = num(t?.toolMs);
  const duration = llm === null && tool === null ? NO_DATA : formatMetricDuration((llm ?? 0) + (tool ?? 0));
  const cost = num(t?.cost);
  const date = new Date(ts);
  const time = Number.isFinite(date.getTime())
    ? (clockFormat ??= new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' })).format(date)
    : '';
  return {
    usage,
    duration,
    cost: cost === null ? null : formatCost(cost),
    partial: partial || t?.partial === true,
    time,
  };
}

const isAssistant = (s: TrajectoryStep) => s.kind === 'message' && s.role === 'assistant';

/** The turn's last assistant message with the answer's text (when not blank), else its last assistant message. */
export function answerStepOf(steps: readonly TrajectoryStep[], answer: string): TrajectoryStep | null {
  let last: TrajectoryStep | null = null;
  let matching: TrajectoryStep | null = null;
  for (const step of steps) {
    if (!isAssistant(step)) continue;
    last = step;
    if (answer.trim() !== '' && step.content === answer) matching = step;
  }
  return matching ?? last;
}

/** Which journal occurrence of its text the answer is: the count of equal assistant messages in the turn. */
export function answerOccurrence(steps: readonly TrajectoryStep[], answer: string): number {
  if (answer.trim() === '') return 1;
  const n = steps.filter((s) => isAssistant(s) && s.content === answer).length;
  return n > 0 ? n : 1;
}

// ---- the branch

const BRANCH_TITLE_MAX = 48;
const BRANCH_TITLE_MIN_CUT = 24;

export function branchTitle(userText: string): string {
  const flat = userText.replace(/\s+/g, ' ').trim();
  if (flat === '') return 'Ветка: без текста';
  const points = [...flat];
  if (points.length <= BRANCH_TITLE_MAX) return `Ветка: ${flat}`;
  let cut = points.slice(0, BRANCH_TITLE_MAX).join('');
  const space = cut.lastIndexOf(' ');
  if (space >= BRANCH_TITLE_MIN_CUT) cut = cut.slice(0, space);
  return `Ветка: ${cut}…`;
}

const isPromptStep = (s: TrajectoryStep) => s.kind === 'message' && s.role === 'user' && s.continuationNotice !== true;
const isPromptMessage = (m: ChatMessage) => m.role === 'user' && m.continuationNotice !== true;

/**
 * The conversation up to and including the answer's step: its trajectory, the messages before the next
 * prompt, and the plan. Null when the step is not in the trajectory or no prompt precedes it.
 */
export function branchTranscript(transcript: Transcript, answerStepId: string): Transcript | null {
  const at = transcript.trajectory.findIndex((s) => s.id === answerStepId);
  if (at < 0) return null;
  const trajectory = transcript.trajectory.slice(0, at + 1);
  const prompts = trajectory.filter(isPromptStep).length;
  if (prompts === 0) return null;
  let seen = 0;
  let end = transcript.messages.length;
  for (let i = 0; i < transcript.messages.length; i += 1) {
    if (!isPromptMessage(transcript.messages[i]!)) continue;
    seen += 1;
    if (seen === prompts + 1) {
      end = i;
      break;
    }
  }
  return { messages: transcript.messages.slice(0, end), trajectory, plan: transcript.plan.map((p) => ({ ...p })) };
}

// ---- the edits of an answer

export interface AnswerEdit {
  id: string;
  path: string;
  before: string;
  after: string;
  proposed: boolean;
}

function editOf(item: DiffItem): AnswerEdit | null {
  const preview = asDiffPreview(item);
  return preview ? { id: item.id, ...preview, proposed: item.status === 'proposed' } : null;
}

/** The writes the journal records as done: each result row of a write that went through keeps its preview. */
function journalEdits(steps: readonly TrajectoryStep[]): AnswerEdit[] {
  const edits: AnswerEdit[] = [];
  for (const s of steps) {
    if (s.kind !== 'tool_result' || s.isError === true) continue;
    const preview = asDiffPreview(s.preview);
    if (preview) edits.push({ id: s.id, ...preview, proposed: false });
  }
  // Newest first, as the live edits are listed.
  return edits.reverse();
}

/** The files the journal's steps edited, newest first: what the last answer's edits are told apart by. */
export function journalEditPaths(trajectory: readonly TrajectoryStep[]): string[] {
  return journalEdits(trajectory).map((e) => e.path);
}

/** The live edits a turn's steps name: by step id, parent id, run reference or diff preview path. */
function namedBy(edits: readonly AnswerEdit[], turnSteps: readonly TrajectoryStep[]): AnswerEdit[] {
  const ids = new Set<string>();
  const refs: string[] = [];
  const paths = new Set<string>();
  for (const s of turnSteps) {
    ids.add(s.id);
    if (s.parentId) ids.add(s.parentId);
    if (typeof s.runRef === 'string') refs.push(s.runRef);
    const preview = asDiffPreview(s.preview);
    if (preview) paths.add(preview.path);
  }
  return edits.filter((e) => ids.has(e.id) || refs.some((r) => r.endsWith(`:${e.id}`)) || paths.has(e.path));
}

/**
 * The file edits an answer made, counted once they are applied: the writes its turn's journal records (so they
 * outlive a restart) and the applied live edits: all of those not recorded by another turn for the trajectory's
 * last answer, else those the turn's steps name. Edits of one path are merged; an edit of the turn that still
 * awaits a decision only marks the merged entry of its path.
 */
export function answerEdits(
  diffs: readonly DiffItem[],
  turnSteps: readonly TrajectoryStep[],
  isLastAnswer: boolean,
  trajectory: readonly TrajectoryStep[] = turnSteps,
): AnswerEdit[] {
  const live = diffs.map(editOf).filter((e): e is AnswerEdit => e !== null);
  const own = journalEdits(turnSteps);
  const applied = live.filter((e) => !e.proposed);
  let mine: AnswerEdit[];
  if (isLastAnswer) {
    const ownPaths = new Set(own.map((e) => e.path));
    const elsewhere = new Set(journalEditPaths(trajectory).filter((p) => !ownPaths.has(p)));
    mine = applied.filter((e) => !elsewhere.has(e.path));
  } else mine = namedBy(applied, turnSteps);
  const awaiting = new Set(
    namedBy(
      live.filter((e) => e.proposed),
      turnSteps,
    ).map((e) => e.path),
  );
  const byPath = new Map<string, AnswerEdit>();
  for (const e of [...mine, ...own]) {
    const seen = byPath.get(e.path);
    if (!seen) byPath.set(e.path, { ...e, proposed: awaiting.has(e.path) });
    else if (seen.after !== e.after || seen.before !== e.before) byPath.set(e.path, { ...seen, before: e.before });
  }
  return [...byPath.values()];
}

export interface EditTotals {
  files: number;
  added: number;
  removed: number;
  complete: boolean;
  proposed: boolean;
}

export function editTotals(edits: readonly AnswerEdit[]): EditTotals {
  let added = 0;
  let removed = 0;
  let complete = true;
  for (const e of edits) {
    const stats = diffPreviewStats(e);
    added += stats.added;
    removed += stats.removed;
    complete &&= stats.complete;
  }
  return { files: edits.length, added, removed, complete, proposed: edits.some((e) => e.proposed) };
}
