// The problem report seeded from a failed run: the error, where it ran and its last tool steps.
// The report form scrubs and cuts every field again before anything leaves the page.
import { MAX_TOOL_STEPS, RUN_FIELD_MAX, type ReportSeed, type RunToolStep } from '../../shell/reports/diagnostics';
import { reportEnvironment } from '../../shell/reports/environment';
import { sanitizeReportText } from '../../shell/services/sanitize';
import type { TrajectoryStep } from '../../sessions/transcript';
import { classifyToolOutcome, outcomeInputOf } from '../tools/outcome';

export interface RunReportInput {
  chatError: string;
  chatErrorDetails: unknown;
  trajectory: readonly TrajectoryStep[];
  streaming: boolean;
  activeRunId: string | null;
  sessionId: string | null;
  workspaceBound: boolean;
  model: string;
  provider: string | null;
  agentId: string;
  agentName: string;
  profileName?: string;
  accessMode: string;
  turns: number;
}

function runState(input: RunReportInput): string {
  if (input.streaming) return 'running';
  const last = input.trajectory[input.trajectory.length - 1];
  if (last?.turnFailure) return 'failed';
  if (last?.partial) return 'cancelled';
  return input.chatError ? 'failed' : 'completed';
}

function usage(trajectory: readonly TrajectoryStep[]): { input?: number; output?: number } {
  for (let i = trajectory.length - 1; i >= 0; i -= 1) {
    const step = trajectory[i]!;
    if (step.role === 'assistant' && (typeof step.tokensIn === 'number' || typeof step.tokensOut === 'number')) {
      return { input: step.tokensIn, output: step.tokensOut };
    }
  }
  return {};
}

export function reportToolSteps(trajectory: readonly TrajectoryStep[]): RunToolStep[] {
  const calls = trajectory.filter((s) => s.kind === 'tool_call');
  return calls.slice(-MAX_TOOL_STEPS).map((call) => {
    const result = trajectory.find((s) => s.kind === 'tool_result' && s.parentId === call.id);
    const outcome = classifyToolOutcome(outcomeInputOf(call, result));
    const status = outcome.isPending ? 'awaiting_approval' : !result && call.unresolved ? 'stopped' : undefined;
    const exitCode = result?.exitCode ?? call.exitCode;
    const verdict =
      outcome.isPolicyRefusal || outcome.isUserDenial
        ? 'policy_denied'
        : outcome.isError
          ? 'failed'
          : exitCode === 0
            ? 'completed'
            : undefined;
    return {
      name: call.toolName,
      phase: call.phase,
      ...(status ? { status } : {}),
      ...(verdict ? { outcome: verdict } : {}),
      code: result?.code ?? call.code,
      exitCode,
      truncated: result?.resultTruncated === true,
    };
  });
}

export function buildRunReportSeed(input: RunReportInput): ReportSeed {
  const environment = reportEnvironment();
  const field = (value: string | null | undefined) => (value ? sanitizeReportText(value, RUN_FIELD_MAX) : undefined);
  const tokens = usage(input.trajectory);
  const message = sanitizeReportText(input.chatError);
  return {
    kind: 'bug',
    title: 'Сбой запуска агента',
    error: { name: 'RunFailure', message },
    runContext: {
      runtime: {
        appVersion: environment.appVersion,
        platform: environment.platform,
        runId: field(input.activeRunId),
        sessionId: field(input.sessionId),
        provider: field(input.provider),
        model: field(input.model),
        workspaceBound: input.workspaceBound,
        agentId: field(input.agentId),
        agentName: field(input.agentName),
        profileName: field(input.profileName),
        accessMode: field(input.accessMode),
        state: runState(input),
        turns: input.turns,
        providerInputTokens: tokens.input,
        providerOutputTokens: tokens.output,
      },
      error: { source: 'chat', type: 'RunFailure', message, details: input.chatErrorDetails ?? undefined },
      toolSteps: reportToolSteps(input.trajectory),
    },
  };
}
