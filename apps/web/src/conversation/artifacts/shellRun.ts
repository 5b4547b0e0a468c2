// One command through the local tool executor's shell tool, as the checks tab and the command console run
// it: under the settings' access mode and the current workspace binding, with the owner's decision sent
// once per approval id when the tool service holds the command for approval.
import { executeLocalTool, resolveToolApproval, type ToolResult } from '../../engine/tools/executor';
import { createApprovalResolver, lostApprovalText } from '../../engine/run/loopParts';
import { accessModeOf, bindingOf, type ShellPlace } from './shellPlace';

export { accessModeOf, bindingOf, type ShellPlace };

export const SHELL_ABORTED_TEXT =
  'shell: выполнение прервано: инструмент не вернул результат; результат НЕ ПОДТВЕРЖДЁН — проверьте состояние перед повтором.';

export type Decided = { ok: true; result: ToolResult } | { ok: false; text: string };

export interface ShellRun {
  run(command: string): Promise<ToolResult>;
  /** The owner's decision on a held command; at most one request per approval id. */
  decide(approvalId: string, decision: 'approve' | 'deny'): Promise<Decided>;
}

/** A run of commands bound to one place and one cancel signal. */
export function shellRun(place: ShellPlace, signal: AbortSignal): ShellRun {
  const binding = bindingOf(place);
  const resolver = createApprovalResolver((id, decision, s) => resolveToolApproval(id, decision, s, binding), signal);
  return {
    run: (command) =>
      executeLocalTool('shell', JSON.stringify({ command }), {
        accessMode: place.accessMode,
        fsBinding: binding,
        sessionId: place.sessionId,
        signal,
      }),
    decide: async (approvalId, decision) => {
      const outcome = await resolver.send(approvalId, decision);
      return outcome.ok
        ? { ok: true, result: outcome.result }
        : { ok: false, text: lostApprovalText(decision, outcome) };
    },
  };
}

/** Denies a held command when the place it was asked for goes away; failures are ignored. */
export function denyQuietly(place: ShellPlace, approvalId: string): void {
  void resolveToolApproval(approvalId, 'deny', null, bindingOf(place)).catch(() => undefined);
}
