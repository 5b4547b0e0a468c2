// Desktop notices for decisions the agent waits on while the window is not in focus: one per waiting item,
// at most five per run, with a page-wide status that the notice explains.
import { cutEndingWithEllipsis } from '../../shell/services/api/redact';
import { removeSecrets } from '../../shell/services/sanitize';
import {
  NOTIFICATION_BODY_MAX,
  type DesktopNotificationBridge,
  type NotificationOutcome,
} from './desktopNotifications';

export const NOTIFICATION_CAP = 5;

export interface WaitingNotice {
  id: string;
  kind: 'approval' | 'question';
  title: string;
  body: string;
  askedAt: number;
}

export type SkipReason = 'focused' | 'cap';
export type StopReason = SkipReason | 'nothing_waiting' | 'duplicate';

export interface NotificationStatus {
  available: boolean;
  permission: string;
  granted: boolean;
  lastOutcome: { attempted: boolean; delivered: boolean; permission: string; reason: string | null } | null;
  sent: number;
  lastSkip: SkipReason | null;
  permissionError: string | null;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {};
}

function askedAt(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** The waiting items in the order they were asked; approvals before questions on a tie. */
export function waitingNotices(
  pendingApprovals: readonly unknown[],
  pendingQuestions: readonly unknown[],
): WaitingNotice[] {
  const items: WaitingNotice[] = [];
  for (const raw of pendingApprovals) {
    const a = record(raw);
    const id = text(a['approvalId']) || text(a['callId']);
    if (id === '') continue;
    const command = removeSecrets(text(a['command'])) || 'Агент ждёт вашего решения.';
    const body = a['origin'] === 'subagent' ? `Воркер: ${command}` : command;
    items.push({
      id,
      kind: 'approval',
      title: 'Нужно решение',
      body: cutEndingWithEllipsis(body, NOTIFICATION_BODY_MAX),
      askedAt: askedAt(a['askedAt']),
    });
  }
  for (const raw of pendingQuestions) {
    const q = record(raw);
    const id = text(q['id']);
    if (id === '') continue;
    const body = removeSecrets(text(q['question'])) || 'Агент задал вопрос.';
    items.push({
      id,
      kind: 'question',
      title: 'Вопрос от агента',
      body: cutEndingWithEllipsis(body, NOTIFICATION_BODY_MAX),
      askedAt: askedAt(q['askedAt']),
    });
  }
  // Array sort is stable, so equal times keep the order built above.
  return items.sort((x, y) => x.askedAt - y.askedAt);
}

export interface Ledger {
  notified: Set<string>;
  sent: number;
  lastNotifiedId: string | null;
}

export function emptyLedger(): Ledger {
  return { notified: new Set(), sent: 0, lastNotifiedId: null };
}

/** Takes every item that may go out now into the ledger and says why it stopped. */
export function chooseNotices(
  items: readonly WaitingNotice[],
  ledger: Ledger,
  focused: boolean,
): { chosen: WaitingNotice[]; stop: StopReason } {
  const chosen: WaitingNotice[] = [];
  for (;;) {
    if (focused) return { chosen, stop: 'focused' };
    const next = items.find((item) => !ledger.notified.has(item.id));
    if (!next) return { chosen, stop: items.length === 0 ? 'nothing_waiting' : 'duplicate' };
    if (ledger.sent >= NOTIFICATION_CAP) return { chosen, stop: 'cap' };
    ledger.notified.add(next.id);
    ledger.sent += 1;
    ledger.lastNotifiedId = next.id;
    chosen.push(next);
  }
}

// ---- the page-wide status -------------------------------------------------------------------------------

const INITIAL_STATUS: NotificationStatus = {
  available: false,
  permission: 'unknown',
  granted: false,
  lastOutcome: null,
  sent: 0,
  lastSkip: null,
  permissionError: null,
};
let status: NotificationStatus = INITIAL_STATUS;
const statusListeners = new Set<() => void>();

export function notificationStatus(): NotificationStatus {
  return status;
}

export function subscribeNotificationStatus(listener: () => void): () => void {
  statusListeners.add(listener);
  return () => {
    statusListeners.delete(listener);
  };
}

export function patchNotificationStatus(patch: Partial<NotificationStatus>): void {
  status = { ...status, ...patch };
  for (const listener of [...statusListeners]) {
    try {
      listener();
    } catch {
      /* a failing subscriber is ignored */
    }
  }
}

/** For tests: the status as a fresh page has it. */
export function resetNotificationStatus(): void {
  status = INITIAL_STATUS;
}

async function readPermission(
  bridge: DesktopNotificationBridge,
  request: boolean,
): Promise<{ permission: string; granted: boolean }> {
  try {
    const answer = await (request ? bridge.requestPermission() : bridge.permission());
    patchNotificationStatus({
      available: bridge.available,
      permission: answer.permission,
      granted: answer.granted,
      permissionError: null,
    });
    return answer;
  } catch (error) {
    const message = error instanceof Error && error.message.trim() !== '' ? error.message : 'неизвестная ошибка';
    patchNotificationStatus({ permissionError: message });
    return { permission: 'unknown', granted: false };
  }
}

export const refreshNotificationPermission = (bridge: DesktopNotificationBridge) => readPermission(bridge, false);
export const requestNotificationPermission = (bridge: DesktopNotificationBridge) => readPermission(bridge, true);

// ---- the per-run sender ---------------------------------------------------------------------------------

export class WorkspaceNotifier {
  private ledger = emptyLedger();
  private runId: string | null | undefined = undefined;

  constructor(private readonly bridge: DesktopNotificationBridge) {}

  /** A new active run (or none) starts an empty ledger. */
  setRun(runId: string | null): void {
    if (runId === this.runId) return;
    const first = this.runId === undefined;
    this.runId = runId;
    this.ledger = emptyLedger();
    if (!first) patchNotificationStatus({ sent: 0, lastOutcome: null, lastSkip: null });
  }

  async update(items: readonly WaitingNotice[], focused: boolean): Promise<void> {
    const ledger = this.ledger;
    const { chosen, stop } = chooseNotices(items, ledger, focused);
    const skip = stop === 'focused' || stop === 'cap' ? stop : null;
    if (chosen.length === 0) {
      if (skip) patchNotificationStatus({ lastSkip: skip });
      return;
    }
    for (const item of chosen) {
      let outcome: NotificationOutcome;
      try {
        outcome = await this.bridge.notify(item.title, item.body);
      } catch (error) {
        const reason = error instanceof Error && error.message !== '' ? error.message : 'delivery_failed';
        outcome = { delivered: false, permission: 'unknown', reason };
      }
      // A run that ended meanwhile has its own ledger; its status is no longer this one's.
      if (ledger !== this.ledger) return;
      patchNotificationStatus({
        available: this.bridge.available,
        sent: ledger.sent,
        lastOutcome: { attempted: true, ...outcome },
        lastSkip: null,
        ...(outcome.permission !== 'unknown'
          ? { permission: outcome.permission, granted: outcome.delivered || outcome.permission === 'granted' }
          : {}),
      });
    }
    if (skip) patchNotificationStatus({ lastSkip: skip });
  }
}
