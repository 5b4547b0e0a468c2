// The context rail's call graph: each tool call of the trajectory with its origin and outcome.
import {
  classifyToolOutcome,
  outcomeInputOf,
  type CallFlags,
  type OutcomeKind,
  type ToolOutcome,
} from '../../conversation/tools/outcome';
import { toolLabel } from './labels';

/** A trajectory step as the graph reads it: its place in the journal and the flags its outcome is read from. */
export interface GraphStep extends CallFlags {
  id: string;
  kind: string;
  toolName?: string;
  parentId?: string;
  role?: string;
}

export const OUTCOME_MARKS: Record<OutcomeKind, { icon: string; colour: string }> = {
  success: { icon: 'check', colour: 'var(--success-400)' },
  pending: { icon: 'warning', colour: 'var(--warning-500)' },
  policy: { icon: 'close', colour: 'var(--ink-2)' },
  userDenied: { icon: 'close', colour: 'var(--ink-2)' },
  error: { icon: 'warning', colour: 'var(--danger-500)' },
  unobserved: { icon: 'graph', colour: 'var(--ink-2)' },
};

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
      // The chat's own reading of the call, so the graph and the conversation never disagree.
      const outcome = classifyToolOutcome(outcomeInputOf(call, result, streaming));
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
