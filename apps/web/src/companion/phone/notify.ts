// The phone's local notifications: what a new status is worth telling while the app is hidden, the texts of
// their outcomes, and the notices the user dismissed in this tab.

import type { CompanionStatusSnapshot } from '../messages';
import type { NotificationOutcome } from '../notifications/desktopNotifications';

export const ENABLE_NOTIFICATIONS_LABEL = 'Включить';
export const NOTIFICATIONS_HEADING = 'Уведомления';
export const NOTIFICATIONS_GRANTED_LINE =
  'Уведомления разрешены: о новом решении и о завершении запуска сообщит система.';
export const NOTIFICATIONS_UNAVAILABLE_LINE =
  'Уведомления недоступны: откройте приложение QuorBench на телефоне, чтобы получать их.';
export const NOTIFICATIONS_REQUEST_FAILED_LINE = 'Не удалось запросить разрешение на уведомления. Попробуйте ещё раз.';

const DENIED =
  'Разрешение на уведомления отклонено: предупредить не получится. Разрешите уведомления в настройках приложения.';
const NOT_YET = 'Разрешение на уведомления ещё не выдано: нажмите «Включить уведомления», чтобы запросить его.';

export function notificationLine(available: boolean, permission: string): string {
  if (!available) return NOTIFICATIONS_UNAVAILABLE_LINE;
  if (permission === 'granted') return NOTIFICATIONS_GRANTED_LINE;
  return outcomeHint({ delivered: false, permission, reason: null });
}

export function shouldOfferNotificationRequest(available: boolean, permission: string): boolean {
  return available && permission !== 'granted';
}

/** The hint line after a local notification was tried. */
export function outcomeHint(outcome: NotificationOutcome): string {
  if (outcome.reason === 'unavailable') {
    return 'Системное уведомление не отправлено: эта среда не умеет показывать уведомления, поэтому ничего не обещаем.';
  }
  if (outcome.delivered) return 'Уведомление показано системой.';
  if (outcome.permission === 'denied') return DENIED;
  if (outcome.permission === 'prompt' || outcome.permission === 'prompt_with_rationale') return NOT_YET;
  const reason = outcome.reason;
  if (reason === 'permission_not_granted')
    return 'Компьютер не показал уведомление: разрешение на уведомления не выдано.';
  if (reason?.startsWith('delivery_failed')) {
    return 'Система не показала уведомление: доставка не подтверждена. Проверьте уведомления в настройках приложения.';
  }
  if (reason) return `Уведомление не доставлено. Компьютер сообщил причину: ${reason}.`;
  return 'Уведомление не доставлено, причина неизвестна.';
}

export interface LocalNotice {
  kind: 'question' | 'decision' | 'finished' | 'failed';
  title: string;
  body: string;
}

const ACTIVE = new Set(['working', 'paused', 'awaiting_decision']);

/** What a new status is worth a notification for, compared with the previous one. */
export function localNoticeFor(
  previous: CompanionStatusSnapshot | null,
  next: CompanionStatusSnapshot,
): LocalNotice | null {
  const seen = new Set((previous?.decisions ?? []).map((d) => d.id));
  const fresh = (next.decisions ?? []).find((d) => !seen.has(d.id));
  if (fresh) {
    const question = fresh.kind === 'question';
    return {
      kind: question ? 'question' : 'decision',
      title: question ? 'Вопрос от агента' : 'Нужно решение',
      body: fresh.label || KIND_WORDS[fresh.kind] || 'действие',
    };
  }
  if (previous && ACTIVE.has(previous.phase) && (next.phase === 'stopped' || next.phase === 'failed')) {
    const body = next.title || 'Компьютер не передал название запуска.';
    return next.phase === 'stopped'
      ? { kind: 'finished', title: 'Запуск завершён', body }
      : { kind: 'failed', title: 'Запуск завершился с ошибкой', body };
  }
  return null;
}

export const KIND_WORDS: Record<string, string> = {
  write: 'запись',
  shell: 'команда',
  other: 'действие',
  question: 'вопрос',
};

/** Remembers the last `limit` keys, oldest dropped. */
export function rememberKey(keys: readonly string[], key: string, limit: number): string[] {
  return [...keys.filter((k) => k !== key), key].slice(-limit);
}

export const DISMISSED_KEY = 'quorbench.mobile.dismissed-outcomes.v1';
const DISMISSED_LIMIT = 8;

function session(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function readDismissed(storage: Storage | null = session()): string[] {
  try {
    const value: unknown = JSON.parse(storage?.getItem(DISMISSED_KEY) ?? '[]');
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string').slice(-DISMISSED_LIMIT) : [];
  } catch {
    return [];
  }
}

export function dismissNotice(requestId: string, storage: Storage | null = session()): string[] {
  const next = rememberKey(readDismissed(storage), requestId, DISMISSED_LIMIT);
  try {
    storage?.setItem(DISMISSED_KEY, JSON.stringify(next));
  } catch {
    // Session storage refused: the notice stays hidden for this page life only.
  }
  return next;
}
