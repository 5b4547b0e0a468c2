// What the composer's submit does: a slash command runs here, a text while a turn streams steers it,
// any other text starts a run. The panel hands in the hub's actions and its own dialogs.
import { SLASH_HELP, parseSlashCommand } from '../composer/slash';
import type { GoalClient } from '../../engine/goals/goalClient';
import type { CompactSessionAnswer } from '../../engine/run/compaction';
import { errorText } from '../../values';

export const NEW_SESSION_TITLE = 'Новая сессия';
export const NEW_SESSION_CREATED = 'Создана новая сессия.';
export const NEW_SESSION_UNAVAILABLE = 'Новая сессия недоступна: выберите рабочее пространство.';
export const COMPACTING = 'Сжимаю контекст…';
export const FEEDBACK_OPENED = 'Открыта форма обратной связи.';
export const DELEGATION_OPENED = 'Открыто окно делегирования задачи.';
export const GOAL_CREATED = 'Цель создана: агент продолжит раунды сам, пока не достигнет её.';

export type SubmitOutcome =
  /** The draft (and what goes with it) is cleared. */
  | 'cleared'
  /** A command ran: its text leaves the field, the attachments and mentions stay for the next task. */
  | 'command'
  /** The draft stays as typed. */
  | 'kept';

export interface SubmitInput {
  draft: string;
  attachments: unknown[];
  mentions: unknown[];
  streaming: boolean;
  workspaceId: string | null;
  /** A selected model that can take the task (signed in, or a model of an own provider). */
  modelUsable: boolean;
}

export interface SubmitDeps {
  setMessage(text: string | null): void;
  createSession(workspaceId: string, title: string): { id: string };
  selectSession(id: string): void;
  compactSession(instruction: string): Promise<CompactSessionAnswer>;
  openFeedback(kind: 'issue' | 'bug', description: string): void;
  /** Opens the delegation dialog; false when this page has none. */
  openDelegation(objective: string): boolean;
  summonGoalBar(): void;
  goalClient: GoalClient | null;
  goalCreated(): void;
  steerRun(text: string): 'delivered' | 'rejected' | 'no_run';
  /** Remembered before a send so a failed run gives the draft back. */
  recordForRecovery(record: { text: string; attachments: unknown[]; mentions: unknown[] }): void;
  sendMessage(text: string, attachments: unknown[], mentions: unknown[]): Promise<boolean>;
  /** Clears the draft and the attachments while keeping the mentions (a delivered steer). */
  clearDraftKeepMentions(): void;
}

async function runCommand(name: string, args: string, input: SubmitInput, deps: SubmitDeps): Promise<SubmitOutcome> {
  switch (name) {
    case 'new': {
      if (!input.workspaceId) {
        deps.setMessage(NEW_SESSION_UNAVAILABLE);
        return 'kept';
      }
      const session = deps.createSession(input.workspaceId, NEW_SESSION_TITLE);
      deps.selectSession(session.id);
      deps.setMessage(NEW_SESSION_CREATED);
      return 'command';
    }
    case 'help':
      deps.setMessage(SLASH_HELP);
      return 'command';
    case 'delegate':
      if (!deps.openDelegation(args)) return 'kept';
      deps.setMessage(DELEGATION_OPENED);
      return 'command';
    case 'compact':
      deps.setMessage(COMPACTING);
      try {
        deps.setMessage((await deps.compactSession(args)).message);
      } catch (error) {
        deps.setMessage(`Не удалось сжать контекст: ${errorText(error)}`);
      }
      return 'command';
    case 'feedback':
      deps.openFeedback(/^issue/i.test(args) ? 'issue' : 'bug', args);
      deps.setMessage(FEEDBACK_OPENED);
      return 'command';
    case 'goal': {
      deps.summonGoalBar();
      const objective = args.trim();
      if (objective === '') {
        deps.setMessage(null);
        return 'command';
      }
      if (!deps.goalClient) return 'command';
      try {
        const result = await deps.goalClient.create(objective);
        if (result.ok) {
          deps.setMessage(GOAL_CREATED);
          deps.goalCreated();
        } else deps.setMessage(result.failure.text);
      } catch (error) {
        deps.setMessage(`Не удалось создать цель: ${errorText(error)}.`);
      }
      return 'command';
    }
    default:
      return 'kept';
  }
}

export async function submitDraft(input: SubmitInput, deps: SubmitDeps): Promise<SubmitOutcome> {
  const parsed = parseSlashCommand(input.draft);
  if (parsed.kind === 'invalid') {
    deps.setMessage(parsed.error);
    return 'kept';
  }
  if (parsed.kind === 'command') return runCommand(parsed.name, parsed.args, input, deps);
  const text = input.draft;
  if (text.trim() === '') return 'kept';
  if (input.streaming) {
    if (deps.steerRun(text) !== 'delivered') return 'kept';
    deps.clearDraftKeepMentions();
    return 'kept';
  }
  if (!input.modelUsable) return 'kept';
  deps.recordForRecovery({ text, attachments: input.attachments, mentions: input.mentions });
  const sending = deps.sendMessage(text, input.attachments, input.mentions);
  // The composer clears at once; a failed start gives the draft back through the recovery record.
  void sending.catch(() => undefined);
  return 'cleared';
}
