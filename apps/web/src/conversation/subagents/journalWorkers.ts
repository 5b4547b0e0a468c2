// The workers a trajectory records: each launch row (`subagent:launch`, its content the task) with the
// calls and results under it, and its own result row once the worker ended. The journal cannot tell
// whether a worker without a result still runs.
import type { TrajectoryStep } from '../../sessions/transcript';

export interface JournalWorkerStep {
  id: string;
  name: string;
  args?: string;
  command?: string;
  result?: string;
  isError?: boolean;
  exitCode?: number;
  needsApproval?: boolean;
  autoApproved?: boolean;
  policyDenied?: boolean;
  code?: string;
  resultTruncated?: boolean;
  preview?: Record<string, unknown>;
}

export interface JournalWorker {
  id: string;
  aliases: string[];
  task: string;
  status: 'running' | 'done' | 'failed';
  result: string;
  log: JournalWorkerStep[];
}

export const LAUNCH_TOOL = 'subagent:launch';

export function journalWorkers(steps: readonly TrajectoryStep[]): JournalWorker[] {
  const workers = new Map<string, JournalWorker>();
  const callOwner = new Map<string, { worker: JournalWorker; step: JournalWorkerStep }>();
  for (const s of steps) {
    if (s.kind === 'tool_call' && s.toolName === LAUNCH_TOOL) {
      workers.set(s.id, { id: s.id, aliases: [], task: s.content ?? '', status: 'running', result: '', log: [] });
      continue;
    }
    const owner = s.parentId ? workers.get(s.parentId) : undefined;
    if (s.kind === 'tool_result' && owner && s.toolName === LAUNCH_TOOL) {
      owner.status = s.isError ? 'failed' : 'done';
      owner.result = s.content ?? '';
      continue;
    }
    if (s.kind === 'tool_call' && owner) {
      const step: JournalWorkerStep = {
        id: s.id,
        name: s.toolName ?? 'tool',
        ...(s.content ? { args: s.content } : {}),
        ...(s.command ? { command: s.command } : {}),
        ...(s.needsApproval ? { needsApproval: true } : {}),
        ...(s.autoApproved ? { autoApproved: true } : {}),
      };
      owner.log.push(step);
      callOwner.set(s.id, { worker: owner, step });
      continue;
    }
    if (s.kind === 'tool_result' && s.parentId) {
      const call = callOwner.get(s.parentId);
      if (!call) continue;
      Object.assign(call.step, {
        result: s.content ?? '',
        ...(s.isError ? { isError: true } : {}),
        ...(typeof s.exitCode === 'number' ? { exitCode: s.exitCode } : {}),
        ...(s.policyDenied ? { policyDenied: true } : {}),
        ...(s.code ? { code: s.code } : {}),
        ...(s.resultTruncated ? { resultTruncated: true } : {}),
      });
    }
  }
  return [...workers.values()];
}
