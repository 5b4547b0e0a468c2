// The texts the run controller shows in the conversation as notices, errors and markers.
import { localTurnNotice } from '../../daemon/runs';

export const NEW_TASK_TITLE = 'Новая задача';
export const NO_MODEL_TEXT = 'Выберите модель';
export const MENTIONS_TIMEOUT_NOTICE =
  'Локальный runtime не ответил за 20 с: контекст @-упоминаний не прочитан, запрос отправлен без него. Запустите локальный демон quor и повторите.';
export const RUN_FINISHED_PREFIX = 'Запуск завершён: ';

export const STEER_REJECTED =
  'Указание не доставлено: очередь сообщений текущего хода заполнена (5). Дождитесь следующего шага или остановите запуск.';
export const STEER_NO_RUN =
  'Активного хода нет: указание не передано в текущий ход. Нажмите «Отправить», чтобы отправить его новым запросом.';
export const STEER_INTERRUPT_WITH_PARTIAL =
  'Прерываю текущий ответ, чтобы выполнить указание. Частичный ответ выше сохранён — продолжаю уже с новым указанием.';
export const STEER_INTERRUPT_NO_PARTIAL =
  'Прерываю текущий ответ, чтобы выполнить указание. Ответа ещё не было — продолжаю с новым указанием.';
export const STEER_INTERRUPT_FAILED =
  'Указание принято, но продолжить ход не удалось: ход не начался (нет доступной модели или сессия занята). Отправьте указание ещё раз.';
export const STEER_QUEUED =
  'Указание принято и поставлено в очередь: сейчас ответ не в потоке — применю его на следующем шаге.';
export const STEER_QUEUED_LIMIT =
  'Указание принято и поставлено в очередь: лимит прерываний за ход исчерпан (3), применю его на следующем шаге.';
export const INTERRUPT_MARK = '[ответ прерван — выполняю новое указание]';
export const INTERRUPT_ASK =
  'Пользователь прервал твой ответ и дал новое указание. Не повторяй и не пересказывай уже показанный текст — выполни ровно последнее указание пользователя.';

export const PAUSE_MARK = '[ответ приостановлен — продолжаю с места остановки]';
export const PAUSE_ASK =
  'Пользователь приостановил твой ответ и просит продолжить. Продолжи ровно с места остановки, не повторяя и не пересказывая уже написанное — выдай только продолжение.';
export const RESUME_FAILED =
  'Продолжение после паузы не запустилось: ход не начался (нет доступной модели или сессия занята). Пометка «пауза» сохранена — попробуйте ещё раз.';

export const QUESTION_DENIED_INTERRUPT = 'запуск прерван новым указанием до ответа';
export const QUESTION_DENIED_PAUSE = 'запуск приостановлен до ответа';
export const QUESTION_DENIED_STOP = 'запуск остановлен до ответа';

/** Why a turn runs on the device although the daemon could run it. */
export type LocalRunCauseKind = 'folderless' | 'provider';
export const LOCAL_RUN_CAUSE_TEXTS: Readonly<Record<LocalRunCauseKind, string>> = Object.freeze({
  provider: localTurnNotice('provider'),
  folderless: localTurnNotice('folderless'),
});

export const COMPACTED_TEXT = 'Контекст сжат.';
export const COMPACT_QUEUED_TEXT = 'Сжатие запланировано перед следующим ходом.';
export const compactScheduleFailedText = (error: string) => `Не удалось запланировать сжатие: ${error}`;
export const COMPACT_WAIT_TURN_TEXT = 'Дождитесь окончания текущего хода, чтобы выполнить ручное сжатие.';
export const COMPACT_RUNNING_TEXT = 'Сжатие контекста уже выполняется.';
export const COMPACT_DIALOG_SHORT_TEXT = 'Нечего сжимать: диалог слишком короткий.';
export const COMPACT_HISTORY_SHORT_TEXT = 'Нечего сжимать: история ещё короткая.';
export const compactFailedText = (error: string) => `Не удалось сжать контекст: ${error}`;
