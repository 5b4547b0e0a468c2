// The context rail's call graph: each tool call of the trajectory with its origin and outcome.
import { toolLabel } from './labels';

export interface GraphStep {
  id: string;
  kind: string;
  toolName?: string;
  content?: string;
  parentId?: string;
  role?: string;
}

export type OutcomeKind = 'success' | 'pending' | 'policy' | 'userDenied' | 'error' | 'unobserved';

export interface ToolOutcome {
  kind: OutcomeKind;
  label: string;
  isError: boolean;
  isPending: boolean;
}

export const OUTCOME_MARKS: Record<OutcomeKind, { icon: string; colour: string }> = {
  success: { icon: 'check', colour: 'var(--success-400)' },
  pending: { icon: 'warning', colour: 'var(--warning-500)' },
  policy: { icon: 'close', colour: 'var(--ink-2)' },
  userDenied: { icon: 'close', colour: 'var(--ink-2)' },
  error: { icon: 'warning', colour: 'var(--danger-500)' },
  unobserved: { icon: 'graph', colour: 'var(--ink-2)' },
};

/** The outcome of a call from its result text; a conservative reading of the result until the run engine supplies its own. */
export function classifyToolOutcome(call: GraphStep, result: GraphStep | null, streaming: boolean): ToolOutcome {
  const make = (kind: OutcomeKind, label: string): ToolOutcome => ({
    kind,
    label,
    isError: kind === 'error',
    isPending: kind === 'pending',
  });
  if (!result) return streaming ? make('unobserved', 'Ожидаем результат') : make('unobserved', 'Нет подтверждения');
  const text = (result.content ?? '').toLowerCase();
  if (/awaiting approval|ждёт подтверждения/.test(text)) return make('pending', 'Ждёт подтверждения');
  if (/denied by policy|policy denied|отказ политики/.test(text)) return make('policy', 'Отказ политики');
  if (/denied by user|user denied|отклонено пользователем/.test(text))
    return make('userDenied', 'Отклонено пользователем');
  if (/^\s*(error|ошибка)\b|"error"\s*:/.test(text)) return make('error', 'Ошибка');
  return make('success', 'Получен результат');
}

export interface GraphRow {
  id: string;
  tool: string;
  toolId: string;
  origin: string | null;
  outcome: ToolOutcome;
  /** An outcome line with its mark, else the label as plain text. */
  marked: boolean;
}

export function graphRows(steps: readonly GraphStep[], streaming: boolean): GraphRow[] {
  const byId = new Map(steps.map((s) => [s.id, s]));
  return steps
    .filter((s) => s.kind === 'tool_call')
    .map((call) => {
      const result = steps.find((s) => s.kind === 'tool_result' && s.parentId === call.id) ?? null;
      const outcome = classifyToolOutcome(call, result, streaming);
      let origin: string | null = null;
      if (call.parentId) {
        const parent = byId.get(call.parentId);
        if (parent?.kind === 'tool_call') origin = `Из ${toolLabel(parent.toolName)}`;
        else if (parent?.kind === 'message' && parent.role === 'user') origin = 'Из сообщения пользователя';
        else origin = 'Из события журнала';
      }
      return {
        id: call.id,
        tool: toolLabel(call.toolName),
        toolId: call.toolName ?? '',
        origin,
        outcome,
        marked: result !== null || outcome.isPending,
      };
    });
}
