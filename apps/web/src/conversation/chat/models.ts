// The model of one turn as the card reads it. The step classes are worked out on first read, so the
// turns hidden above the transcript window cost only their grouping when a long session opens.
import type { StepAttachment, TrajectoryStep } from '../../sessions/transcript';
import type { BashStep, ToolStep } from '../tools/steps';
import type { TurnNoteKind } from './notes';
import { isQuietNote } from './notes';
import { classifySteps, thinkingTexts, type StepClasses, type TurnGroup } from './turns';

export interface TurnModel {
  id: string;
  steps: TrajectoryStep[];
  userText: string;
  note: TurnNoteKind | null;
  attachments: (StepAttachment & { text: string })[];
  answer: string;
  answerId: string | null;
  readonly think: string[];
  readonly bash: BashStep[];
  readonly tool: ToolStep[];
  /** Subagent records of this turn (their cards belong to the subagent views). */
  subagents: unknown[];
  workers: unknown[];
  isLatest: boolean;
}

/** The last assistant message of the turn that is not a quiet note. */
export function turnAnswer(steps: readonly TrajectoryStep[]): { answer: string; answerId: string | null } {
  for (let i = steps.length - 1; i >= 0; i -= 1) {
    const step = steps[i]!;
    if (step.kind === 'message' && step.role === 'assistant' && !isQuietNote(step))
      return { answer: step.content ?? '', answerId: step.id };
  }
  return { answer: '', answerId: null };
}

export function createTurnModel(group: TurnGroup, isLatest: boolean, subagents: unknown[]): TurnModel {
  const { answer, answerId } = turnAnswer(group.steps);
  let classes: StepClasses | null = null;
  let think: string[] | null = null;
  const classified = () => (classes ??= classifySteps(group.steps, answerId, think ?? undefined));
  return {
    id: group.id,
    steps: group.steps,
    userText: group.userText,
    note: group.note,
    attachments: group.attachments,
    answer,
    answerId,
    // The card reads only the reasoning texts, on every render of a running turn: they skip pairing the calls.
    get think() {
      return (think ??= classes?.think ?? thinkingTexts(group.steps, answerId));
    },
    get bash() {
      return classified().bash;
    },
    get tool() {
      return classified().tool;
    },
    subagents,
    workers: subagents,
    isLatest,
  };
}
