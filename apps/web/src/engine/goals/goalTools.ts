// The three goal tools, answered by the run controller before the executor with the goal client of the
// current workspace. Every answer states only what the daemon's reply asserted.
import type { ToolResult } from '../tools/types';
import type { GoalClient, GoalFailure, GoalResult } from './goalClient';
import { currentGoalText, GOAL_FAILURE_LABELS, goalRoundsText } from './goalRules';
import { objectOf, textOr, trimmedTextOf } from '../../values';

export const GOAL_TOOL_NAMES: readonly string[] = Object.freeze(['goal_get', 'goal_create', 'goal_update']);

export type GoalToolAnswer = ToolResult;

export function isGoalTool(name: string): boolean {
  return GOAL_TOOL_NAMES.includes(name);
}

function failureAnswer(tool: string, failure: GoalFailure): GoalToolAnswer {
  const answer: GoalToolAnswer = {
    content: `${tool}: ${GOAL_FAILURE_LABELS[failure.kind]} — ${failure.text}`,
    isError: true,
  };
  if (failure.kind === 'refused' && failure.code) answer.code = failure.code;
  return answer;
}

const num = (v: unknown): number | undefined => (typeof v === 'number' ? v : undefined);

/** Runs one goal tool; only an abort of the run's signal throws. */
export async function runGoalTool(
  name: string,
  argsText: string,
  client: GoalClient,
  signal?: AbortSignal,
): Promise<GoalToolAnswer> {
  let args: Record<string, unknown>;
  try {
    // Tools without parameters are often called with no argument text at all.
    const parsed: unknown = argsText.trim() === '' ? {} : JSON.parse(argsText);
    args = objectOf(parsed) ?? {};
  } catch {
    return { content: `${name}: некорректные JSON-аргументы — вызов не выполнен.`, isError: true };
  }

  let result: GoalResult;
  switch (name) {
    case 'goal_get':
      result = await client.get(signal);
      return result.ok
        ? { content: currentGoalText(result.goal), isError: false }
        : failureAnswer(name, result.failure);
    case 'goal_create': {
      const objective = textOr(args.objective, undefined);
      if (!objective || objective.trim() === '')
        return { content: 'goal_create: objective должен быть непустой строкой — цель не создана.', isError: true };
      const criteria = textOr(args.successCriteria, undefined);
      result = await client.create(
        objective,
        criteria && criteria.trim() !== '' ? criteria : undefined,
        num(args.maxRounds),
        signal,
      );
      if (!result.ok) return failureAnswer(name, result.failure);
      const goal = result.goal!;
      return {
        content: `Цель создана: ${goal.goalId}. ${goalRoundsText(goal)} Текущая ревизия: ${goal.revision}.`,
        isError: false,
      };
    }
    case 'goal_update': {
      const action = trimmedTextOf(args.action);
      if (action === '') {
        return {
          content: 'goal_update: action обязателен — вызов не выполнен. Действие берётся из описания инструмента.',
          isError: true,
        };
      }
      const revision = args.revision;
      if (typeof revision !== 'number' || !Number.isInteger(revision) || revision < 0) {
        return {
          content: `goal_update: revision обязателен и должен быть целым неотрицательным числом (получено: ${JSON.stringify(revision) ?? 'undefined'}) — вызов не выполнен. Актуальную ревизию даёт goal_get.`,
          isError: true,
        };
      }
      const edit = {
        objective: textOr(args.objective, undefined),
        successCriteria: textOr(args.successCriteria, undefined),
        maxRounds: num(args.maxRounds),
        reason: textOr(args.reason, undefined),
      };
      result = await client.act(action, revision, edit, signal);
      if (!result.ok) return failureAnswer(name, result.failure);
      if (!result.goal)
        return {
          content: `Действие «${action}» выполнено: демон подтвердил, что текущей цели больше нет (goal = null).`,
          isError: false,
        };
      return {
        content: `Действие «${action}» выполнено для цели ${result.goal.goalId}. ${goalRoundsText(result.goal)} Текущая ревизия: ${result.goal.revision}.`,
        isError: false,
      };
    }
    default:
      return { content: `${name}: не инструмент цели — вызов не выполнен.`, isError: true };
  }
}
