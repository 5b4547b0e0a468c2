// The user's command hooks from the workspace's hook file: parsing, matching, running one command
// through the shell tool, reading its outcome, and wiring the four events to the run loop's hook points.
import type { HookBus, StepPayload } from './hookBus';
import { isRecord, type ToolResultLike } from './types';
import { errorText, isFilledText, isNonBlankText, textOf } from '../../values';

export const hookConfigPaths = ['.claude/settings.json', '.claude/hooks.json', '.quorbench/hooks.json'] as const;

export type HookEvent = 'UserPromptSubmit' | 'PreToolUse' | 'PostToolUse' | 'Stop';
const HOOK_EVENTS: readonly HookEvent[] = ['UserPromptSubmit', 'PreToolUse', 'PostToolUse', 'Stop'];
const TOOL_EVENTS = new Set<HookEvent>(['PreToolUse', 'PostToolUse']);

export const DEFAULT_HOOK_TIMEOUT_MS = 600_000;
/** The shell tool's own ceiling: a hook's timeout is sent as at most this. */
export const MAX_HOOK_SHELL_TIMEOUT_MS = 120_000;

export interface CommandHook {
  event: HookEvent;
  command: string;
  matcher?: string;
  timeoutMs?: number;
}

export interface SkippedHook {
  type: string;
  reason: string;
}

export interface HooksConfig {
  hooks: CommandHook[];
  skipped: SkippedHook[];
}

const SIMPLE_MATCHER = /^[A-Za-z0-9_|]*$/;

export function parseHooksConfig(text: string): HooksConfig {
  const hooks: CommandHook[] = [];
  const skipped: SkippedHook[] = [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    skipped.push({
      type: 'config',
      reason: `hooks config is not valid JSON: ${errorText(error)}`,
    });
    return { hooks, skipped };
  }
  if (!isRecord(parsed)) {
    skipped.push({ type: 'config', reason: 'hooks config is not a JSON object' });
    return { hooks, skipped };
  }
  const table = isRecord(parsed.hooks) ? parsed.hooks : parsed;
  for (const event of HOOK_EVENTS) {
    if (!(event in table)) continue;
    const groups = table[event];
    if (!Array.isArray(groups)) {
      skipped.push({ type: event, reason: `${event} hooks config is not an array` });
      continue;
    }
    for (const group of groups) {
      if (!isRecord(group) || !Array.isArray(group.hooks)) {
        skipped.push({ type: event, reason: `${event} matcher group has no hooks array` });
        continue;
      }
      let matcher: string | undefined;
      if (TOOL_EVENTS.has(event) && typeof group.matcher === 'string') {
        matcher = group.matcher;
        if (matcher !== '*' && !SIMPLE_MATCHER.test(matcher)) {
          try {
            new RegExp(matcher);
          } catch {
            skipped.push({ type: event, reason: `invalid matcher regex ${JSON.stringify(matcher)} on ${event}` });
            continue;
          }
        }
      }
      for (const entry of group.hooks) {
        if (!isRecord(entry)) {
          skipped.push({ type: event, reason: `${event} hook entry is not an object` });
          continue;
        }
        const type = entry.type ?? 'command';
        if (type !== 'command') {
          skipped.push({
            type: event,
            reason: `${event} hook type ${JSON.stringify(type)} is not supported: only command hooks run`,
          });
          continue;
        }
        if (!isNonBlankText(entry.command)) {
          skipped.push({ type: event, reason: `${event} command hook has no non-empty "command" string` });
          continue;
        }
        const hook: CommandHook = { event, command: entry.command };
        if (matcher !== undefined) hook.matcher = matcher;
        if (typeof entry.timeout_ms === 'number' && entry.timeout_ms > 0) hook.timeoutMs = entry.timeout_ms;
        else if (typeof entry.timeout === 'number' && entry.timeout > 0) hook.timeoutMs = entry.timeout * 1000;
        hooks.push(hook);
      }
    }
  }
  for (const [key, value] of Object.entries(table)) {
    if (HOOK_EVENTS.includes(key as HookEvent) || !Array.isArray(value) || value.length === 0) continue;
    skipped.push({
      type: key,
      reason: `unsupported hook event ${JSON.stringify(key)}: only UserPromptSubmit, PreToolUse, PostToolUse, Stop run`,
    });
  }
  return { hooks, skipped };
}

export function hookMatches(hook: CommandHook, toolName: string | null): boolean {
  if (hook.event === 'UserPromptSubmit' || hook.event === 'Stop') return true;
  const matcher = hook.matcher;
  if (matcher === undefined || matcher === '' || matcher === '*') return true;
  if (toolName === null) return false;
  if (SIMPLE_MATCHER.test(matcher)) return matcher.split('|').includes(toolName);
  try {
    return new RegExp(matcher).test(toolName);
  } catch {
    return false;
  }
}

export interface HookCommandRun {
  exitCode: number | null;
  stdout: string;
  stderr: string;
  timedOut: boolean;
  /** The shell asked for an approval, which was withdrawn: the hook produced nothing. */
  withdrawn?: boolean;
}

export type HookShell = (command: string, timeoutMs: number) => Promise<ToolResultLike>;
export type WithdrawApproval = (approvalId: string) => Promise<unknown> | void;

export async function runHookCommand(
  command: string,
  timeoutMs: number,
  run: HookShell,
  withdraw: WithdrawApproval,
): Promise<HookCommandRun> {
  const result = await run(command, Math.min(timeoutMs, MAX_HOOK_SHELL_TIMEOUT_MS));
  if (result.needsApproval) {
    if (isFilledText(result.approvalId)) {
      try {
        await withdraw(result.approvalId);
      } catch {
        /* the approval stays unanswered and the runtime drops it */
      }
    }
    return { exitCode: null, stdout: '', stderr: '', timedOut: false, withdrawn: true };
  }
  if (result.timedOut) return { exitCode: null, stdout: '', stderr: '', timedOut: true };
  const exitCode = typeof result.exitCode === 'number' ? result.exitCode : null;
  const output = textOf(result.content);
  if (exitCode === 2) return { exitCode, stdout: '', stderr: output, timedOut: false };
  return { exitCode, stdout: exitCode === null ? '' : output, stderr: '', timedOut: false };
}

export interface HookOutcome {
  block: boolean;
  exitCode: number | null;
  timedOut: boolean;
  forceTurn?: true;
  reason?: string;
  additionalContext?: string;
  error?: string;
}

/** The outcome of one command; `expected` is the event that fired it. */
export function hookOutcome(run: HookCommandRun, expected: HookEvent | null): HookOutcome {
  const base: HookOutcome = { block: false, exitCode: run.exitCode, timedOut: run.timedOut };
  if (run.timedOut || run.withdrawn) return base;
  let decision: string | undefined;
  let reason: string | undefined;
  let additionalContext: string | undefined;
  const out = run.stdout.trim();
  if (run.exitCode === 0 && out.startsWith('{')) {
    try {
      const parsed: unknown = JSON.parse(out);
      if (isRecord(parsed)) {
        if (parsed.decision === 'approve' || parsed.decision === 'block') decision = parsed.decision;
        if (typeof parsed.reason === 'string') reason = parsed.reason;
        const specific = parsed.hookSpecificOutput;
        if (isRecord(specific)) {
          const declared = specific.hookEventName;
          if (expected === null || declared === expected) {
            const permission = specific.permissionDecision;
            if (permission === 'allow' || permission === 'deny' || permission === 'ask') decision = permission;
            if (typeof specific.permissionDecisionReason === 'string') reason = specific.permissionDecisionReason;
            if (typeof specific.additionalContext === 'string') additionalContext = specific.additionalContext;
          }
        }
      }
    } catch {
      /* plain output */
    }
  }
  let block = false;
  if (run.exitCode === 2) {
    block = true;
    const err = run.stderr.trim();
    reason = err !== '' ? err : undefined;
  } else if (decision === 'block' || decision === 'deny') {
    block = true;
    reason = reason && reason.trim() !== '' ? reason : undefined;
  }
  const outcome: HookOutcome = { ...base };
  if (additionalContext && additionalContext.trim() !== '') outcome.additionalContext = additionalContext;
  if (block && expected === 'Stop') outcome.forceTurn = true;
  else outcome.block = block;
  if (block && reason) outcome.reason = reason;
  return outcome;
}

export interface FiredHooks {
  block: boolean;
  forceTurn: boolean;
  reason: string;
  additionalContext: string[];
  outcomes: HookOutcome[];
}

export interface CommandHookRunner {
  run: HookShell;
  withdraw: WithdrawApproval;
}

export async function fireHooks(
  hooks: readonly CommandHook[],
  event: HookEvent,
  toolName: string | null,
  runner: CommandHookRunner,
): Promise<FiredHooks> {
  const outcomes: HookOutcome[] = [];
  for (const hook of hooks) {
    if (hook.event !== event || !hookMatches(hook, toolName)) continue;
    try {
      const run = await runHookCommand(
        hook.command,
        hook.timeoutMs ?? DEFAULT_HOOK_TIMEOUT_MS,
        runner.run,
        runner.withdraw,
      );
      outcomes.push(hookOutcome(run, event));
    } catch (error) {
      outcomes.push({
        block: false,
        exitCode: null,
        timedOut: false,
        error: errorText(error),
      });
    }
  }
  const reasons = outcomes.filter((o) => (o.block || o.forceTurn) && o.reason).map((o) => o.reason!);
  return {
    block: outcomes.some((o) => o.block),
    forceTurn: outcomes.some((o) => o.forceTurn),
    reason: reasons.join('\n\n'),
    additionalContext: outcomes.flatMap((o) => (o.additionalContext ? [o.additionalContext] : [])),
    outcomes,
  };
}

export interface CommandHookWiring extends CommandHookRunner {
  /** The trusted hooks of the current workspace, read at each firing. */
  hooks: () => readonly CommandHook[];
  /** Keeps a hook's additional context for the run's next model turn. */
  collect: (runScope: object, text: string) => void;
  onWarning?: (message: string) => void;
  onExecutions?: (event: HookEvent, fired: FiredHooks) => void;
}

const noReason = (reason: string) => (reason !== '' ? reason : 'no reason given');

export function installCommandHooks(bus: HookBus, wiring: CommandHookWiring): () => void {
  const fire = async (event: HookEvent, tool: string | null, runScope: object | null) => {
    const hooks = wiring.hooks();
    if (!hooks.some((h) => h.event === event)) return null;
    const fired = await fireHooks(hooks, event, tool, wiring);
    if (fired.outcomes.length > 0) wiring.onExecutions?.(event, fired);
    if (runScope && fired.additionalContext.length > 0) wiring.collect(runScope, fired.additionalContext.join('\n\n'));
    return fired;
  };
  const offs = [
    bus.on('agent/pre-step', async (payload: { runScope: object }) => {
      const fired = await fire('UserPromptSubmit', null, payload.runScope);
      if (fired?.block) {
        wiring.onWarning?.(
          `UserPromptSubmit hook blocked the prompt (${noReason(fired.reason)}), but agent/pre-step is an emit observer that cannot refuse: the prompt was NOT blocked.`,
        );
      }
    }),
    bus.onWaterfall(
      'tools/pre-execute',
      async (call: { id: string; name: string; args: string }, previous?: unknown) => {
        if (previous === null || (isRecord(previous) && previous.block === true)) return previous;
        // An earlier hook may have renamed the call: match what will run.
        const name = isRecord(previous) && isFilledText(previous.name) ? previous.name : call.name;
        const fired = await fire('PreToolUse', name, null);
        if (fired?.block) return { block: true, ...(fired.reason !== '' ? { reason: fired.reason } : {}) };
        return previous;
      },
    ),
    bus.on('step:after', async (payload: StepPayload) => {
      const fired = await fire('PostToolUse', payload.call.name, payload.runScope);
      if (fired?.block) {
        wiring.onWarning?.(
          `PostToolUse hook blocked ${payload.call.name}, but step:after is an observer fired after the step was recorded: the step was NOT blocked.`,
        );
      }
    }),
    bus.onWaterfall('agent/turn-stopping', async (reason: string, previous?: string) => {
      const fired = await fire('Stop', null, null);
      if (fired?.forceTurn) {
        wiring.onWarning?.(
          `Stop hook asked for another model turn (${noReason(fired.reason)}), but agent/turn-stopping can only substitute a terminal reason and cannot force a turn: the run stops.`,
        );
      }
      return previous ?? reason;
    }),
  ];
  return () => offs.forEach((off) => off());
}

/**
 * The command function the controller gives the hooks: the executor's "shell" in the run's current access
 * mode and workspace; an approval the shell asks for is withdrawn, so a hook never waits on the owner.
 */
export function createHookRunner(options: {
  execute: (name: string, args: string, context: Record<string, unknown>) => Promise<ToolResultLike>;
  resolveApproval: (approvalId: string, decision: 'deny') => Promise<unknown>;
  context: () => Record<string, unknown>;
}): CommandHookRunner {
  return {
    run: (command, timeoutMs) =>
      options.execute('shell', JSON.stringify({ command, timeout_ms: timeoutMs }), options.context()),
    withdraw: (approvalId) => options.resolveApproval(approvalId, 'deny'),
  };
}
