// One relay client per page, shared by the headless bridge and the devices panel, and the workspace actions
// the phone's commands act through (refreshed by the bridge on every render).

import type { ChatMessage, PlanItem } from '../sessions/transcript';
import { COMPANION_ACTIVATE_EVENT } from '../shell/shellEvents';
import { CompanionClient, type CompanionCallbacks, type CompanionClientOptions } from './client';
import { checkRelayOrigin, defaultRelayOrigin } from './protocol';

export const COMPANION_ACTIVATE = COMPANION_ACTIVATE_EVENT;
export const RELAY_ORIGIN_KEY = 'quor.companion.relayOrigin';

type Answer = unknown | Promise<unknown>;

export interface WorkspaceActions {
  sessionId: string | null;
  activeRunId: string | null;
  streaming: boolean;
  pendingApprovals: readonly unknown[];
  stopRun: (runId: string) => unknown;
  stopStreaming: () => unknown;
  approveApproval: (id: string) => unknown;
  denyApproval: (id: string) => unknown;
  sendMessage: (text: string) => unknown;
  streamingText: string;
  messages: readonly ChatMessage[];
  plan: readonly PlanItem[];
  pauseRun?: () => Answer;
  resumeRun?: () => Answer;
  answerQuestion?: (id: string, answer: string) => Answer;
  cancelCommand?: (target: string) => Answer;
  resendLastPrompt?: (text?: string) => Answer;
  editLastPrompt?: (text: string) => Answer;
  steerMessage?: (text: string) => Answer;
  /** The run controller's own decision, which tells an expired approval from one that is gone. */
  decide?: (id: string, approve: boolean) => Answer;
}

/** Hub names tried in order for each optional action. */
export const OPTIONAL_ACTION_NAMES = {
  pauseRun: ['pauseRun', 'pauseSession', 'pauseActiveRun'],
  resumeRun: ['resumeRun', 'resumeSession', 'resumeActiveRun'],
  answerQuestion: ['answerQuestion', 'answerPendingQuestion', 'submitAnswer'],
  cancelCommand: ['cancelCompanionCommand', 'cancelCommand', 'cancelQueuedCommand'],
  resendLastPrompt: ['resendLastPrompt', 'resendPrompt', 'resendLastMessage'],
  editLastPrompt: ['editLastPrompt', 'editPrompt', 'setDraftPrompt'],
  steerMessage: ['steerMessage', 'steerRun', 'sendSteeringMessage', 'injectMessage'],
} as const;

export function optionalActions(hub: Record<string, unknown>): Partial<WorkspaceActions> {
  const found: Record<string, unknown> = {};
  for (const [slot, names] of Object.entries(OPTIONAL_ACTION_NAMES)) {
    const name = names.find((n) => typeof hub[n] === 'function');
    if (name) found[slot] = hub[name];
  }
  return found;
}

let client: CompanionClient | null = null;
let version = 0;
const listeners = new Set<() => void>();
let actions: WorkspaceActions | null = null;
let phoneStop: { sessionId: string | null } | null = null;

function notify(): void {
  version += 1;
  for (const listener of [...listeners]) listener();
}

export function subscribeCompanion(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const companionVersion = (): number => version;
export const currentCompanionClient = (): CompanionClient | null => client;

export function setWorkspaceActions(next: WorkspaceActions): void {
  actions = next;
}

/** Whether the phone stopped the run of this session (cleared once streaming starts again). */
export function phoneStopped(sessionId: string | null): boolean {
  return phoneStop !== null && phoneStop.sessionId === sessionId;
}

export function clearPhoneStop(): void {
  phoneStop = null;
}

function activate(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(COMPANION_ACTIVATE));
}

function storedOrigin(): string {
  try {
    return window.localStorage.getItem(RELAY_ORIGIN_KEY) || defaultRelayOrigin();
  } catch {
    return defaultRelayOrigin();
  }
}

const pick = <T extends string>(value: unknown, table: Array<[readonly unknown[], T]>, otherwise: T): T => {
  for (const [answers, outcome] of table) if (answers.includes(value)) return outcome;
  return otherwise;
};

/**
 * The callbacks that turn phone commands into workspace actions. The optional ones are getters: a command
 * finds its callback missing exactly while the workspace offers no such action when it runs.
 */
export function workspaceCallbacks(): CompanionCallbacks {
  const optional = <K extends keyof typeof OPTIONAL_ACTION_NAMES, R>(
    name: K,
    run: (fn: NonNullable<WorkspaceActions[K]>) => R,
  ) => ({
    get() {
      const fn = actions?.[name];
      return typeof fn === 'function' ? run(fn) : undefined;
    },
    enumerable: true,
  });
  const base: CompanionCallbacks = {
    onStop: async () => {
      const a = actions;
      if (!a) return 'not_running';
      if (a.activeRunId) {
        if (await a.stopRun(a.activeRunId)) {
          phoneStop = { sessionId: a.sessionId };
          return 'stopped';
        }
        return a.streaming ? 'session_changed' : 'not_running';
      }
      if (a.streaming) {
        await a.stopStreaming();
        phoneStop = { sessionId: a.sessionId };
        return 'stopped';
      }
      return 'not_running';
    },
    onDecide: async (id, allow) => {
      const a = actions;
      if (a?.decide)
        return pick<'approved' | 'denied' | 'expired' | 'stale'>(
          await a.decide(id, allow),
          [
            [['approved'], 'approved'],
            [['denied'], 'denied'],
            [['expired'], 'expired'],
          ],
          'stale' as const,
        );
      const pending = a?.pendingApprovals.some((p) => (p as { callId?: unknown } | null)?.callId === id);
      if (!a || !pending) return 'expired';
      await (allow ? a.approveApproval(id) : a.denyApproval(id));
      return allow ? 'approved' : 'denied';
    },
    onPrompt: async (text) => {
      const a = actions;
      if (!a || a.streaming) return 'busy';
      await a.sendMessage(text);
      return 'sent';
    },
  };
  return Object.defineProperties(base, {
    onPause: optional(
      'pauseRun',
      (fn) => async () =>
        pick(
          await fn(),
          [
            [['paused'], 'paused'],
            [['not_running', 'no_run', false], 'not_running'],
            [['rejected'], 'rejected'],
          ],
          'paused' as const,
        ),
    ),
    onResume: optional(
      'resumeRun',
      (fn) => async () =>
        pick(
          await fn(),
          [
            [['resumed'], 'resumed'],
            [['not_running', 'no_run', false], 'not_running'],
            [['rejected'], 'rejected'],
          ],
          'resumed' as const,
        ),
    ),
    onAnswer: optional(
      'answerQuestion',
      (fn) => async (answer: { id: string; optionId?: string; text?: string }) =>
        pick(
          await fn(answer.id, answer.optionId ?? answer.text ?? ''),
          [
            [['answered'], 'answered'],
            [['expired'], 'expired'],
            [['rejected'], 'rejected'],
            [['stale', false], 'stale'],
          ],
          'answered' as const,
        ),
    ),
    onCancel: optional(
      'cancelCommand',
      (fn) => async (target: string) =>
        pick(
          await fn(target),
          [
            [['canceled'], 'canceled'],
            [['rejected'], 'rejected'],
          ],
          'stale' as const,
        ),
    ),
    onResend: optional(
      'resendLastPrompt',
      (fn) => async (text?: string) =>
        pick(
          await fn(text),
          [
            [['resent'], 'resent'],
            [['rejected'], 'rejected'],
            [['no_run', 'stale', false], 'stale'],
          ],
          'resent' as const,
        ),
    ),
    onEdit: optional(
      'editLastPrompt',
      (fn) => async (text: string) =>
        pick(
          await fn(text),
          [
            [['edited', 'sent'], 'sent'],
            [['rejected'], 'rejected'],
            [['no_run', 'stale', false], 'stale'],
          ],
          'sent' as const,
        ),
    ),
    onSteer: optional(
      'steerMessage',
      (fn) => async (text: string) =>
        pick(
          await fn(text),
          [
            [['delivered', 'sent'], 'sent'],
            [['rejected', 'no_run', false], 'rejected'],
          ],
          'sent' as const,
        ),
    ),
  });
}

function makeClient(origin: string, relayKey: string | null): CompanionClient {
  // Assigned onto the callbacks object so that their getters are read when a command runs, not now.
  const options: CompanionClientOptions = Object.assign(workspaceCallbacks(), {
    origin,
    pairingKey: relayKey,
    onChange: notify,
  });
  return new CompanionClient(options);
}

/** The page's client, made from the stored or default relay origin when there is none yet. */
export function ensureCompanionClient(): CompanionClient | null {
  activate();
  if (client) return client;
  const origin = checkRelayOrigin(storedOrigin(), 'desktop');
  if (!origin.ok) return null;
  client = makeClient(origin.origin, null);
  notify();
  return client;
}

export async function replaceCompanionClient(origin: string, relayKey: string | null): Promise<CompanionClient> {
  activate();
  const old = client;
  client = null;
  if (old) await old.disconnect({ revoke: true, silent: true });
  client = makeClient(origin, relayKey);
  notify();
  return client;
}

export async function dropCompanionClient(): Promise<void> {
  const old = client;
  client = null;
  notify();
  if (old) await old.disconnect({ revoke: true });
}
