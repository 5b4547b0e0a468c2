// Hook files inside a workspace run commands before every turn, so a cloned repository could make the
// app run programs. A workspace's hook file runs only after the owner has seen its commands and trusted
// that exact content; the trust is a SHA-256 digest per workspace, and a changed file is asked about again.
import { readStorage, writeStorage } from '../../shell/services/storage';
import { hookConfigPaths, parseHooksConfig, type CommandHook, type SkippedHook } from './commandHooks';
import { isRecord } from './types';

export const HOOK_TRUST_KEY = 'quor.hooks.trust';

export interface HookTrustRecord {
  path: string;
  sha256: string;
  trustedAt: number;
}

export interface HookTrustStore {
  get(workspace: string): HookTrustRecord | null;
  trust(workspace: string, record: HookTrustRecord): void;
  revoke(workspace: string): void;
}

function readAll(): Record<string, HookTrustRecord> {
  const text = readStorage(HOOK_TRUST_KEY);
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    if (!isRecord(parsed)) return {};
    const out: Record<string, HookTrustRecord> = {};
    for (const [workspace, value] of Object.entries(parsed)) {
      if (
        isRecord(value) &&
        typeof value.path === 'string' &&
        typeof value.sha256 === 'string' &&
        /^[0-9a-f]{64}$/.test(value.sha256)
      ) {
        out[workspace] = {
          path: value.path,
          sha256: value.sha256,
          trustedAt: typeof value.trustedAt === 'number' ? value.trustedAt : 0,
        };
      }
    }
    return out;
  } catch {
    return {};
  }
}

/** The trust records in the page's local storage, one per workspace folder. */
export function localHookTrustStore(): HookTrustStore {
  return {
    get: (workspace) => readAll()[workspace] ?? null,
    trust(workspace, record) {
      writeStorage(HOOK_TRUST_KEY, JSON.stringify({ ...readAll(), [workspace]: record }));
    },
    revoke(workspace) {
      const all = readAll();
      delete all[workspace];
      writeStorage(HOOK_TRUST_KEY, JSON.stringify(all));
    },
  };
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** What the owner is shown before a hook file may run. */
export interface HookTrustRequest {
  workspace: string;
  path: string;
  hooks: readonly CommandHook[];
  /** The workspace had trusted an earlier content of this file (or another hook file). */
  changed: boolean;
}

export type RequestHookTrust = (request: HookTrustRequest) => Promise<boolean>;

export interface WorkspaceHooks {
  /** The hook file used, or null when none exists. */
  path: string | null;
  /** The hooks that may run: empty unless the owner trusts this content. */
  hooks: CommandHook[];
  skipped: SkippedHook[];
  trusted: boolean;
}

export interface LoadWorkspaceHooksOptions {
  workspace: string;
  /** The text of a workspace file, or null when it does not exist. */
  readFile: (relativePath: string) => Promise<string | null>;
  store: HookTrustStore;
  requestTrust: RequestHookTrust;
  now?: () => number;
}

/** Reads the first hook file that exists, and lets its hooks run only with the owner's trust in its content. */
export async function loadWorkspaceHooks(options: LoadWorkspaceHooksOptions): Promise<WorkspaceHooks> {
  for (const path of hookConfigPaths) {
    const text = await options.readFile(path);
    if (text === null) continue;
    const { hooks, skipped } = parseHooksConfig(text);
    if (hooks.length === 0) return { path, hooks: [], skipped, trusted: false };
    const sha256 = await sha256Hex(text);
    const known = options.store.get(options.workspace);
    if (known && known.path === path && known.sha256 === sha256) return { path, hooks, skipped, trusted: true };
    let granted = false;
    try {
      granted = await options.requestTrust({ workspace: options.workspace, path, hooks, changed: known !== null });
    } catch {
      granted = false;
    }
    if (!granted) return { path, hooks: [], skipped, trusted: false };
    options.store.trust(options.workspace, { path, sha256, trustedAt: (options.now ?? Date.now)() });
    return { path, hooks, skipped, trusted: true };
  }
  return { path: null, hooks: [], skipped: [], trusted: false };
}

/** A skipped hook entry as the application log shows it. */
export function skippedHookLine(path: string, skipped: SkippedHook): string {
  return `hooks ${path} — ${skipped.type}: ${skipped.reason}`;
}

/**
 * The owner's side of trust requests: each request waits in order until a view decides it. The run
 * controller hands `requestTrust` to `loadWorkspaceHooks`; a dialog shows `current()` and calls `decide`.
 */
export interface HookTrustDesk {
  requestTrust: RequestHookTrust;
  current(): HookTrustRequest | null;
  decide(trusted: boolean): void;
  /** Refuses every waiting request (the workspace closed). */
  refuseAll(): void;
  subscribe(listener: () => void): () => void;
}

export function createHookTrustDesk(): HookTrustDesk {
  const queue: Array<{ request: HookTrustRequest; settle: (trusted: boolean) => void }> = [];
  const listeners = new Set<() => void>();
  const changed = () => listeners.forEach((l) => l());
  return {
    requestTrust: (request) =>
      new Promise<boolean>((settle) => {
        queue.push({ request, settle });
        changed();
      }),
    current: () => queue[0]?.request ?? null,
    decide(trusted) {
      const head = queue.shift();
      if (!head) return;
      head.settle(trusted);
      changed();
    },
    refuseAll() {
      for (const entry of queue.splice(0)) entry.settle(false);
      changed();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
