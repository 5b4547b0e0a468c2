// Reading the conversation for the run controls: the open turn a prompt continues, the last prompt the
// owner typed, and the messages a run is seeded with.
import type { ChatMessage, TrajectoryStep } from '../../sessions/transcript';
import { textOf } from '../../values';

const isUserRow = (row: TrajectoryStep) => row.kind === 'message' && row.role === 'user';
const isNotice = (row: TrajectoryStep) => row.continuationNotice === true;
const isCompleteAnswer = (row: TrajectoryStep) =>
  row.kind === 'message' &&
  row.role === 'assistant' &&
  row.partial !== true &&
  row.turnFailure === undefined &&
  !isNotice(row);

export interface OpenTurn {
  row: TrajectoryStep;
  /** The rows without the turn's failure rows. */
  trajectory: TrajectoryStep[];
}

/**
 * The last user row with exactly this text that no complete answer follows; the failure rows after it are
 * dropped so that sending the prompt again continues that turn instead of adding a second one.
 */
export function findOpenTurn(trajectory: readonly TrajectoryStep[], text: string): OpenTurn | null {
  for (let i = trajectory.length - 1; i >= 0; i -= 1) {
    const row = trajectory[i]!;
    if (!isUserRow(row) || isNotice(row) || row.content !== text) continue;
    const after = trajectory.slice(i + 1);
    if (after.some(isCompleteAnswer)) return null;
    return { row, trajectory: [...trajectory.slice(0, i + 1), ...after.filter((r) => r.turnFailure === undefined)] };
  }
  return null;
}

/** The last prompt the owner typed: a user row that is neither automatic nor a notice and not blank. */
export function lastPromptRow(trajectory: readonly TrajectoryStep[]): TrajectoryStep | null {
  for (let i = trajectory.length - 1; i >= 0; i -= 1) {
    const row = trajectory[i]!;
    if (isUserRow(row) && !row.continuation && !isNotice(row) && !row.steer && (row.content ?? '').trim() !== '')
      return row;
  }
  return null;
}

const contentText = (message: ChatMessage | undefined) => textOf(message?.content);

/**
 * The messages before the prompt message: a prompt that is already the last message (an open turn) is sent
 * again without a copy; resuming an open turn whose prompt an earlier message holds repeats nothing.
 */
export function seedMessages(
  messages: readonly ChatMessage[],
  text: string,
  openTurn: boolean,
  resuming: boolean,
): { messages: ChatMessage[]; repeatPrompt: boolean } {
  const last = messages[messages.length - 1];
  if (openTurn && last?.role === 'user' && contentText(last).startsWith(text))
    return { messages: messages.slice(0, -1), repeatPrompt: true };
  if (openTurn && resuming && messages.some((m) => m.role === 'user' && contentText(m).startsWith(text)))
    return { messages: [...messages], repeatPrompt: false };
  return { messages: [...messages], repeatPrompt: true };
}
