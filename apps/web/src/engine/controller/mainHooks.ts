// The main run's hook bus: made once per page with the standard hook set and reused by every main run.
// Before each run it learns the run's place (workspace, access mode) and reads the workspace's hook file,
// whose commands run only once the owner has trusted its content. Worker runs never get this bus.
import { readWorkspaceFileForEditor } from '../tools/editorRead';
import { executeLocalTool, resolveToolApproval } from '../tools/executor';
import type { FsBinding, ToolRunContext } from '../tools/types';
import { createHookRunner, type CommandHook } from '../run/commandHooks';
import { createHookBus, type HookBus } from '../run/hookBus';
import {
  createHookTrustDesk,
  loadWorkspaceHooks,
  localHookTrustStore,
  skippedHookLine,
  type HookTrustDesk,
  type HookTrustStore,
} from '../run/hookTrust';
import { createSpillWriter, SPILL_MAX_INLINE_BYTES } from '../run/spill';
import { installStandardHooks, type StandardHooks } from '../run/standardHooks';

export interface MainRunPlace {
  workspacePath: string | null;
  binding: FsBinding;
  accessMode: NonNullable<ToolRunContext['accessMode']>;
  sessionId: string;
}

export interface MainHooksOptions {
  log: (level: 'error' | 'warning', message: string) => void;
  /** The time of the last user or assistant message before the current prompt. */
  lastMessageAt: () => number | null;
  /** The text of a workspace file, or null when it cannot be read. */
  readFile?: (workspace: string, path: string) => Promise<string | null>;
  trustStore?: HookTrustStore;
}

export interface MainHooks {
  bus: HookBus;
  /** The owner's side of hook-file trust questions, shown by the workspace's dialog. */
  trust: HookTrustDesk;
  /** Binds the bus to the coming run; a user prompt (not a continuation) starts a new repeat streak. */
  prepare(place: MainRunPlace, userPrompt: boolean): Promise<void>;
}

async function readHookFile(workspace: string, path: string): Promise<string | null> {
  const read = await readWorkspaceFileForEditor(workspace, path);
  return read.ok ? read.text : null;
}

export function createMainHooks(options: MainHooksOptions): MainHooks {
  const bus = createHookBus();
  const trust = createHookTrustDesk();
  const trustStore = options.trustStore ?? localHookTrustStore();
  const readFile = options.readFile ?? readHookFile;
  let place: MainRunPlace | null = null;
  let hooks: readonly CommandHook[] = [];
  const context = (): ToolRunContext => ({
    accessMode: place?.accessMode ?? 'read_only',
    fsBinding: place?.binding ?? null,
    sessionId: place?.sessionId,
  });
  const runner = createHookRunner({
    execute: executeLocalTool,
    resolveApproval: (id, decision) => resolveToolApproval(id, decision, null, place?.binding),
    context,
  });
  const standard: StandardHooks = installStandardHooks(bus, {
    commands: { hooks: () => hooks, ...runner },
    time: { lastMessageAt: options.lastMessageAt },
    spill: {
      maxInlineBytes: SPILL_MAX_INLINE_BYTES,
      write: createSpillWriter({
        workspacePath: () => place?.workspacePath ?? null,
        accessMode: () => place?.accessMode ?? 'read_only',
        execute: (name, args, extra) => executeLocalTool(name, args, { ...context(), ...extra }),
        resolveApproval: (id, decision, signal) => resolveToolApproval(id, decision, signal, place?.binding),
      }),
    },
    onDiagnostic: (message) => options.log('error', message),
  });

  return {
    bus,
    trust,
    async prepare(next, userPrompt) {
      place = next;
      if (userPrompt) standard.resetRepeatStreak();
      const workspace = next.workspacePath;
      if (!workspace) {
        hooks = [];
        return;
      }
      const loaded = await loadWorkspaceHooks({
        workspace,
        readFile: (path) => readFile(workspace, path),
        store: trustStore,
        requestTrust: trust.requestTrust,
      });
      for (const skipped of loaded.skipped) options.log('error', skippedHookLine(loaded.path ?? '', skipped));
      hooks = loaded.hooks;
    },
  };
}
