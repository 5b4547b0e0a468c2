// The phone screens' wording, computed from the client's state: status strip, task header, control reasons,
// the composer's hint and the rows of the collapsed details.

import { pluralRu } from '@quor/ui';
import type { CompanionStatusSnapshot, CompanionUsage } from '../messages';
import type { MobileCompanionClient, MobileCompanionState } from '../mobileClient';
import { KIND_WORDS } from './notify';

export const EDIT_WITHOUT_TEXT = 'Правку можно отправить только с текстом от 1 до 2000 символов в поле ниже.';

export function linkedPhase(state: MobileCompanionState): boolean {
  return state.phase === 'awaiting_confirmation' || state.phase === 'connected';
}

export function connectionText(state: MobileCompanionState): string {
  switch (state.phase) {
    case 'closed':
      return state.closedReason || 'Устройство отключено';
    case 'claiming':
      return 'Подключаем…';
    case 'awaiting_confirmation':
      return 'Ожидание компьютера';
    case 'connected':
      return state.fresh ? 'Подключено к Harness' : 'Ожидание компьютера';
    default:
      return 'Телефон не подключён';
  }
}

export function toolCountText(count: number): string {
  return `${count} ${pluralRu(count, ['действие', 'действия', 'действий'])}`;
}

/** The freshness note; `now` and the skew place the desktop's last contact on the relay's clock. */
export function freshnessNote(state: MobileCompanionState, now: number): string {
  if (!state.fresh)
    return linkedPhase(state)
      ? 'Свежие данные недоступны. Команды с телефона временно недоступны.'
      : 'Свежие данные недоступны.';
  if (state.desktopSeenAt === null) return 'живо';
  const age = Math.max(0, now + state.serverSkewMs - state.desktopSeenAt);
  if (age < 1000) return 'обновлено только что';
  if (age < 60_000) return `обновлено ${Math.round(age / 1000)} с назад`;
  if (age < 3_600_000) return `обновлено ${Math.round(age / 60_000)} мин назад`;
  return `обновлено ${Math.round(age / 3_600_000)} ч назад`;
}

const PHASE_TITLES: Record<string, string> = {
  idle: 'Нет активного запуска',
  working: 'Задача выполняется',
  awaiting_decision: 'Нужно решение',
  paused: 'Задача на паузе',
  stopped: 'Задача остановлена',
  failed: 'Задача завершилась с ошибкой',
};

export function taskHeader(
  snapshot: CompanionStatusSnapshot | null,
  fresh: boolean,
): { state: string; detail: string } {
  if (!snapshot) {
    return {
      state: 'Ожидание данных компьютера',
      detail: `${fresh ? '' : 'Свежие данные недоступны. '}Статус появится после подтверждения подключения.`,
    };
  }
  if (snapshot.sessionChanged && snapshot.phase === 'idle') {
    return {
      state: 'На компьютере открыта другая задача',
      detail: 'Подключение привязано к другой задаче. Вернитесь к ней в Harness.',
    };
  }
  const state = PHASE_TITLES[snapshot.phase] ?? PHASE_TITLES.idle!;
  switch (snapshot.phase) {
    case 'working':
      return {
        state,
        detail:
          snapshot.canSteer === false
            ? 'Агент выполняет задачу. Компьютер не принимает сообщения в текущий ход.'
            : 'Агент выполняет задачу. Сообщение уйдёт в текущий ход как steering.',
      };
    case 'awaiting_decision':
      return { state, detail: 'На компьютере ждут решения по действию. Проверьте карточку ниже.' };
    case 'paused':
      return { state, detail: 'Запуск приостановлен. Можно продолжить или повторить последний промт.' };
    case 'failed':
      return { state, detail: 'Запуск завершился с ошибкой. Подробности — в Harness на компьютере.' };
    default:
      return { state, detail: 'Напишите агенту новое сообщение ниже.' };
  }
}

export function runActive(snapshot: CompanionStatusSnapshot | null): boolean {
  return (
    snapshot !== null &&
    (snapshot.phase === 'working' || snapshot.phase === 'paused' || snapshot.phase === 'awaiting_decision')
  );
}

/** "Продолжить" replaces "Пауза" while the run is paused or can only be resumed. */
export function showResume(snapshot: CompanionStatusSnapshot | null): boolean {
  return (
    snapshot !== null && (snapshot.phase === 'paused' || (snapshot.canResume === true && snapshot.canPause !== true))
  );
}

export function composerHint(snapshot: CompanionStatusSnapshot | null): string {
  if (!snapshot) return 'Новое сообщение агенту.';
  switch (snapshot.phase) {
    case 'working':
      return snapshot.canSteer === false
        ? 'Компьютер не принимает сообщения в текущий ход — дождитесь завершения.'
        : 'Агент работает: текст уйдёт в текущий ход как steering.';
    case 'paused':
      return 'Задача на паузе: сообщение доставят после продолжения.';
    case 'awaiting_decision':
      return 'Есть ожидающий вопрос или решение — сообщение встанет в очередь хода.';
    default:
      return 'Новая задача: сообщение запустит ход.';
  }
}

export interface Controls {
  stop: string | null;
  pause: string | null;
  resume: string | null;
  resend: string | null;
  edit: string | null;
  send: string | null;
}

/** Each control's first refusal (null: enabled), as the client words it. */
export function controlReasons(client: Pick<MobileCompanionClient, 'canSend'>, draft: string): Controls {
  const reason = (verdict: { allowed: boolean; reason: string | null }) => (verdict.allowed ? null : verdict.reason);
  const edit = draft.trim() === '' ? EDIT_WITHOUT_TEXT : reason(client.canSend('edit', { text: draft }));
  return {
    stop: reason(client.canSend('stop')),
    pause: reason(client.canSend('pause')),
    resume: reason(client.canSend('resume')),
    resend: reason(client.canSend('resend')),
    edit,
    send: reason(client.canSend('prompt', { text: draft })),
  };
}

/** The task hint: the first applicable reason, none while idle or stopped with an empty draft. */
export function taskHint(snapshot: CompanionStatusSnapshot | null, controls: Controls, draft: string): string | null {
  if (snapshot && (snapshot.phase === 'idle' || snapshot.phase === 'stopped') && draft.trim() === '') return null;
  const order = runActive(snapshot) ? [controls.stop, controls.send] : [controls.send];
  return order.find((r): r is string => r !== null) ?? null;
}

const TYPE_WORDS: Record<string, string> = {
  stop: 'Остановка',
  prompt: 'Сообщение',
  decide: 'Решение',
  answer: 'Ответ',
  pause: 'Пауза',
  resume: 'Продолжение',
  resend: 'Повтор промта',
  edit: 'Правка черновика',
  cancel: 'Отмена',
};

export function pendingLabel(type: string, requestId: string): string {
  const id = requestId.length > 10 ? `${requestId.slice(0, 6)}…${requestId.slice(-4)}` : requestId;
  return `${TYPE_WORDS[type] ?? 'неизвестная команда'} · ${id}`;
}

export function kindWord(kind: string): string {
  return KIND_WORDS[kind] ?? 'действие';
}

/** The decision's deadline by the relay's clock. */
export function deadlineLine(expiresAt: number | null | undefined, relayNow: number): string | null {
  if (typeof expiresAt !== 'number' || !Number.isFinite(expiresAt)) return null;
  const left = expiresAt - relayNow;
  if (left <= 0) return 'Это решение уже не имеет силы: компьютер обязан ответить «expired».';
  return `Решение действительно ещё ${Math.ceil(left / 1000)} с.`;
}

const grouped = (n: number) => String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
const NO_DATA = 'нет данных';

export function usageRows(usage: CompanionUsage | undefined): Array<[string, string]> | null {
  if (!usage) return null;
  const n = (v: number | undefined) => (typeof v === 'number' ? grouped(v) : NO_DATA);
  return [
    ['Токены', `вход ${n(usage.inputTokens)} · выход ${n(usage.outputTokens)}`],
    ['Из кэша', n(usage.cachedTokens)],
    ['Стоимость', typeof usage.costUsd === 'number' ? `$${usage.costUsd.toFixed(4)}` : NO_DATA],
    ['Скорость', typeof usage.tps === 'number' ? `${grouped(usage.tps)} ток/с` : NO_DATA],
    ['Первый токен', typeof usage.ttftMs === 'number' ? `${(usage.ttftMs / 1000).toFixed(1)} с` : NO_DATA],
  ];
}

const STEP_KIND_WORDS: Record<string, string> = { tool: 'инструмент', assistant: 'ответ', note: 'заметка' };
/** A step's status in words, on the phone and in the desktop's companion panel. */
export const STEP_STATUS_WORDS: Record<string, string> = {
  running: 'выполняется',
  ok: 'готово',
  error: 'ошибка',
  awaiting: 'ждёт решения',
};

export function stepLine(step: { status: string; ms?: number | null }): string {
  const status = STEP_STATUS_WORDS[step.status] ?? 'статус неизвестен';
  const ms = typeof step.ms === 'number' ? `${grouped(step.ms)} мс` : 'длительность неизвестна';
  return `${status} · ${ms}`;
}

export function stepKindWord(kind: string): string {
  return STEP_KIND_WORDS[kind] ?? 'инструмент';
}

/** The hint after an action: nothing on success, the error, or the fallback texts. */
export function actionHint(answer: { ok: boolean; error?: string | null } | null): string | null {
  if (answer === null) return 'Действие не отправлено: связь с компьютером оборвалась.';
  if (answer.ok) return null;
  return answer.error || 'Компьютер отклонил действие, но причину не сообщил.';
}

export const SUCCESS_OUTCOMES: ReadonlySet<string> = new Set([
  'sent',
  'answered',
  'approved',
  'paused',
  'resumed',
  'resent',
  'canceled',
]);
export const SUCCESS_NOTICE_MS = 45000;
