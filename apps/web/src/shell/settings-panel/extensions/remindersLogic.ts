// The reminders dialog's rules: the form's checks before anything reaches the daemon, and the texts of a
// reminder row (due date, cadence, how overdue it is, how it will be delivered) and of a failed action.
import { pluralRu } from '@quor/ui';
import {
  MIN_REPEAT_INTERVAL_MS,
  ScheduleError,
  scheduleErrorText,
  type ScheduleDraft,
} from '../../../daemon/schedules';
import { errorMessage } from '../../../values';

const MINUTE_MS = 60_000;

/** A number typed by the user: trimmed, a decimal comma read as a point; NaN when it is none. */
function typedNumber(text: string): number {
  const t = text.trim().replace(',', '.');
  return t === '' ? Number.NaN : Number(t);
}

const positive = (n: number) => Number.isFinite(n) && n > 0;

export type ReminderForm = { prompt: string; minutes: string; interval: string };
export type FormCheck = { ok: true; draft: ScheduleDraft } | { ok: false; code: string; text: string };

/** The form's checks in order; a passing form gives the request, due from `now`. */
export function checkReminderForm(form: ReminderForm, now: number): FormCheck {
  if (form.prompt.trim() === '')
    return { ok: false, code: 'prompt-blank', text: 'Текст напоминания пустой: напишите, о чём напомнить.' };
  const minutes = typedNumber(form.minutes);
  if (!positive(minutes))
    return { ok: false, code: 'invalid-due-at', text: 'Демон отклонил время напоминания: укажите корректный момент.' };
  let intervalMillis: number | null = null;
  if (form.interval.trim() !== '') {
    const every = typedNumber(form.interval);
    intervalMillis = positive(every) ? Math.round(every * MINUTE_MS) : Number.NaN;
    if (!(intervalMillis >= MIN_REPEAT_INTERVAL_MS))
      return { ok: false, code: 'interval-too-short', text: 'Интервал повторения должен быть не меньше 5 минут.' };
  }
  return {
    ok: true,
    draft: { prompt: form.prompt, dueAtMillis: now + Math.round(minutes * MINUTE_MS), intervalMillis },
  };
}

export const CREATE_FAILED = 'Напоминание не создано: ';
export const CANCEL_FAILED = 'Напоминание не отменено: ';

/** A failed create or cancel, after its prefix. */
export function actionFailureText(error: unknown): string {
  if (error instanceof ScheduleError) return `${scheduleErrorText(error)} (код: ${error.code})`;
  const message = errorMessage(error);
  return message
    ? `Демон не подтвердил действие: ${message}. Напоминание не изменено.`
    : 'Демон не подтвердил действие. Напоминание не изменено.';
}

export function readFailureText(error: unknown): string {
  if (error instanceof ScheduleError)
    return `Напоминания не прочитаны: ${scheduleErrorText(error)} (код: ${error.code})`;
  return `Напоминания не прочитаны: ${errorMessage(error)}. Список не получен — это не «напоминаний нет».`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "05.03.2026, 09:07" in local time. */
export function dueDateText(due: unknown): string {
  if (typeof due !== 'number' || !Number.isFinite(due)) return 'срок не указан';
  const d = new Date(due);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function cadenceText(interval: number | null | undefined): string {
  if (interval === null) return 'один раз';
  if (typeof interval !== 'number' || !positive(interval)) return 'интервал повторения не указан';
  if (interval % MINUTE_MS === 0) {
    const m = interval / MINUTE_MS;
    return m === 1 ? 'каждую минуту' : `каждые ${m} ${pluralRu(m, ['минуту', 'минуты', 'минут'])}`;
  }
  return `каждые ${Math.max(1, Math.round(interval / 1000))} с`;
}

/** How long ago the due time passed. */
export function overdueText(now: number, due: number): string {
  const late = now - due;
  if (late < MINUTE_MS) return `просрочено на ${Math.max(1, Math.floor(late / 1000))} с`;
  const m = Math.floor(late / MINUTE_MS);
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h === 0) return `просрочено на ${m} мин`;
  return r === 0 ? `просрочено на ${h} ч` : `просрочено на ${h} ч ${r} мин`;
}

export function deliveryText(overdue: boolean, live: boolean): string {
  if (overdue && live)
    return 'срок наступил: напоминание будет доставлено обычным сообщением в эту сессию, когда завершится текущий ход';
  if (overdue) {
    return 'срок наступил: демон не держит живую сессию, поэтому напоминание остаётся просроченным и будет доставлено обычным сообщением, когда сессия возобновится; вне сессии напоминания не отправляются';
  }
  if (live) return 'ожидает срока; доставка — обычным сообщением в эту сессию';
  return 'доставка возможна только в живой сессии: пока демон не держит сессию, напоминание останется здесь';
}
