// Where the phone's BACK key and touch gestures lead: dismiss the decision sheet, stay with a hint, or leave
// BACK to the platform (which may close the app).

import type { MobilePhase } from '../mobileClient';

export interface Navigation {
  screen: 'pairing' | 'task';
  overlay: { kind: 'decision'; id: string } | null;
}

export type BackDecision = { kind: 'dismiss' } | { kind: 'stay'; hint: string } | { kind: 'platform' };

export const BACK_DECISION_HINT = 'Есть неотвеченный вопрос: закройте экран решения, прежде чем выходить.';
export const BACK_PAIRING_HINT = 'Идёт подключение — приложение не закрываем. Дождитесь ответа компьютера.';

export function backDecision(nav: Navigation, context: { phase: MobilePhase; decisionWaiting: boolean }): BackDecision {
  if (nav.overlay) return { kind: 'dismiss' };
  if (nav.screen === 'task' && context.decisionWaiting) return { kind: 'stay', hint: BACK_DECISION_HINT };
  if (nav.screen === 'pairing' && (context.phase === 'claiming' || context.phase === 'awaiting_confirmation')) {
    return { kind: 'stay', hint: BACK_PAIRING_HINT };
  }
  return { kind: 'platform' };
}

export interface TouchPoint {
  x: number;
  y: number;
  t: number;
}

const SWIPE = { minX: 72, maxY: 36, maxMs: 600 };
const PULL = { maxX: 40, minY: 80, maxMs: 900 };

/** The gesture from touch start to touch end: a back swipe wins over a pull to refresh. */
export function classifyGesture(
  start: TouchPoint,
  end: TouchPoint,
  context: { backDismisses: boolean; taskWithoutOverlay: boolean; atTop: boolean },
): 'back' | 'refresh' | null {
  const dx = end.x - start.x;
  const dy = end.y - start.y;
  const ms = end.t - start.t;
  if (context.backDismisses && Math.abs(dx) >= SWIPE.minX && Math.abs(dy) <= SWIPE.maxY && ms <= SWIPE.maxMs)
    return 'back';
  if (context.taskWithoutOverlay && context.atTop && Math.abs(dx) <= PULL.maxX && dy >= PULL.minY && ms <= PULL.maxMs)
    return 'refresh';
  return null;
}
