// Automatic goal rounds: while the session goal is active and armed, an idle session gets one model turn per
// round. Rounds that never reach the model do not spend the daemon's budget; three of them in a row stop the
// loop and block the goal with the reason.
import { pluralRu } from '../../../../../packages/ui/src/text/plural';
import type { Goal, GoalClient } from './goalClient';
import { checkGoalAction } from './goalRules';
import { isNonBlankText } from '../../values';

export const MAX_CONSECUTIVE_BLOCKED_ROUNDS = 3;
const ROUND_FORMS = ['раунд', 'раунда', 'раундов'] as const;

export type GoalRoundReason =
  | 'stopped'
  | 'no-goal'
  | 'not-active'
  | 'not-armed'
  | 'rounds-exhausted'
  | 'blocked-too-often'
  | 'armed-and-idle'
  | 'busy';

export type GoalRoundDecision =
  | { start: true; reason: 'armed-and-idle'; roundNumber: number }
  | { start: false; reason: Exclude<GoalRoundReason, 'armed-and-idle'>; note: string };

const count = (v: number) => (Number.isFinite(v) && v > 0 ? Math.trunc(v) : 0);
const rounds = (k: number) => `${k} ${pluralRu(k, ROUND_FORMS)}`;

const PHASE_NOTES: Readonly<Record<string, string>> = {
  paused:
    'Цель на паузе (фаза paused): автоматические раунды не выполняются. Возобновите цель (resume) — сама она не возобновится.',
  complete:
    'Цель завершена (фаза complete): раунды больше не выполняются, автоматического продолжения не будет. Завершение окончательно; если работа нужна снова, создайте новую цель.',
  blocked:
    'Цель заблокирована (фаза blocked): раунды не выполняются. Прочитайте причину блокировки и либо устраните её и возобновите цель (resume), либо завершите цель (complete).',
};

/** `phase` null means there is no goal. */
export function decideGoalRound(
  phase: string | null | undefined,
  armed: boolean,
  roundsUsed: number,
  maxRounds: number,
  consecutiveBlocks: number,
  idle: boolean,
  stopped: boolean,
): GoalRoundDecision {
  const used = count(roundsUsed);
  const max = count(maxRounds);
  const blocks = count(consecutiveBlocks);
  if (stopped) {
    return {
      start: false,
      reason: 'stopped',
      note: 'Остановлено владельцем: пока стоп не снят, автоматические раунды не запускаются, даже если цель active и armed. Снимите стоп (вооружите цель заново), чтобы продолжить.',
    };
  }
  if (phase === null || phase === undefined) {
    return {
      start: false,
      reason: 'no-goal',
      note: 'Цель не задана: автоматическое продолжение запускать не для чего. Создайте цель или перечитайте её состояние — пока цели нет, раунды не выполняются.',
    };
  }
  if (phase !== 'active') {
    return {
      start: false,
      reason: 'not-active',
      note:
        PHASE_NOTES[phase] ??
        `Фаза цели «${phase}» не описана контрактом (active | paused | complete | blocked): раунды в такой фазе не запускаются. Перечитайте состояние цели — по неизвестной фазе решение о продолжении принять нельзя.`,
    };
  }
  if (!armed) {
    return {
      start: false,
      reason: 'not-armed',
      note: 'Цель активна, но не вооружена (armed = false): автоматического продолжения нет. Нажмите «Возобновить» (resume) — этот вызов заново вооружит цель и вернёт цикл к раундам.',
    };
  }
  if (max < 1 || used >= max) {
    return {
      start: false,
      reason: 'rounds-exhausted',
      note: `Лимит раундов исчерпан (${used} из ${max}): новый раунд демон не примет. Нужно, чтобы человек поднял лимит (edit с новым maxRounds) или завершил цель (complete) — цикл сам этого не сделает.`,
    };
  }
  if (blocks >= MAX_CONSECUTIVE_BLOCKED_ROUNDS) {
    return {
      start: false,
      reason: 'blocked-too-often',
      note: `Автоматическое продолжение остановлено: ${rounds(blocks)} подряд не дошли до модели (лимит 3). Такие раунды не расходуют лимит раундов у демона — сейчас израсходовано ${used} из ${max}. Устраните причину (доступность модели, транспорт, отмена) и продолжите вручную: счётчик сбрасывается только раундом, дошедшим до модели.`,
    };
  }
  if (idle) return { start: true, reason: 'armed-and-idle', roundNumber: Math.min(used + 1, max) };
  return {
    start: false,
    reason: 'busy',
    note: 'Сессия занята: в ней уже идёт запуск, и новый раунд столкнётся с ним. Дождитесь завершения текущего запуска — раунд начнётся сам, когда сессия освободится (если цель всё ещё active и armed).',
  };
}

export function goalRoundPrompt(
  objective: string,
  successCriteria: string | null | undefined,
  roundNumber: number,
  maxRounds: number,
): string {
  const criteria = isNonBlankText(successCriteria)
    ? `Критерии успеха (successCriteria): ${JSON.stringify(successCriteria)}`
    : 'Критерии успеха (successCriteria): не заданы — не выдумывай их; ориентируйся на цель выше.';
  return [
    '<goal_round>',
    `Цель (objective): ${JSON.stringify(objective)}`,
    criteria,
    `Раунд: ${roundNumber} из ${maxRounds}`,
    '',
    'Это автоматическое продолжение ТОЙ ЖЕ цели в этой же сессии, а не новая задача. Текущее состояние рабочей области, результаты инструментов и сохранённое состояние сессии — источник истины: проверяй их, а не опирайся на прежние пересказы. Сделай конкретный шаг к цели и проверь результат. Прежде чем объявить цель выполненной, собери доказательства того, что цель достигнута целиком, перечитай состояние цели и заверши её (complete). Если работа осталась — оставь цель активной для следующего раунда. Прежде чем сообщать о блокировке, следуй политике инструментов цели.',
    '</goal_round>',
  ].join('\n');
}

export interface GoalRoundOutcome {
  consecutiveBlocks: number;
  stop: boolean;
  note: string;
}

export function goalRoundOutcome(reachedModel: boolean, consecutiveBlocks: number): GoalRoundOutcome {
  if (reachedModel) {
    return {
      consecutiveBlocks: 0,
      stop: false,
      note: 'Раунд дошёл до модели: счётчик неудачных раундов сброшен (0 из 3).',
    };
  }
  const k = count(consecutiveBlocks) + 1;
  if (k >= MAX_CONSECUTIVE_BLOCKED_ROUNDS) {
    return {
      consecutiveBlocks: k,
      stop: true,
      note: `Автоматическое продолжение остановлено: ${rounds(k)} подряд не дошли до модели (лимит 3). Такие раунды не расходуют лимит раундов у демона — счётчик израсходованных раундов не менялся. Устраните причину (доступность модели, транспорт, отмена) и продолжите вручную: счётчик сбрасывается только раундом, дошедшим до модели.`,
    };
  }
  return {
    consecutiveBlocks: k,
    stop: false,
    note: `Раунд не дошёл до модели: лимит раундов у демона он не израсходовал. Неудачных раундов подряд: ${k} из 3 — при достижении лимита автоматическое продолжение остановится.`,
  };
}

export interface GoalRoundInput {
  client: GoalClient;
  /** The last goal this session saw; undefined before the first read. */
  previousGoal: Goal | null | undefined;
  consecutiveBlocks: number;
  /** The owner stopped the last run. */
  stopped: boolean;
  idle: boolean;
  /** Sends the round prompt as a new turn of the session; resolves whether the turn reached the model. */
  sendRound(prompt: string, roundNumber: number): Promise<boolean>;
  signal?: AbortSignal;
}

export type GoalRoundBlocker = 'none' | 'blocked' | 'refused-locally' | 'block-failed';

export interface GoalRoundAttempt {
  started: boolean;
  reason: GoalRoundReason | 'unreadable';
  consecutiveBlocks: number;
  goalBefore: Goal | null;
  latestGoal: Goal | null;
  task: string | null;
  roundNumber: number | null;
  /** The note to show as a notice row, or null. */
  note: string | null;
  /** The outcome stopped the automatic rounds. */
  stopped: boolean;
  recorded: boolean;
  rearmed: boolean;
  blocker: GoalRoundBlocker;
  /** The owner-stop flag to keep: a re-armed goal clears it. */
  ownerStopped: boolean;
}

const isLive = (goal: Goal | null | undefined) => !!goal && goal.phase === 'active' && goal.armed;

/** One attempt at an automatic round, called when the session becomes idle. */
export async function runGoalRound(input: GoalRoundInput): Promise<GoalRoundAttempt> {
  const read = await input.client.get(input.signal);
  const base = {
    started: false,
    task: null,
    roundNumber: null,
    stopped: false,
    recorded: false,
    blocker: 'none' as GoalRoundBlocker,
  };
  if (!read.ok) {
    return {
      ...base,
      reason: 'unreadable',
      consecutiveBlocks: input.consecutiveBlocks,
      goalBefore: null,
      latestGoal: null,
      note: read.failure.text,
      rearmed: false,
      ownerStopped: input.stopped,
    };
  }
  const goal = read.goal;
  const rearmed = isLive(goal) && input.previousGoal != null && !isLive(input.previousGoal);
  const blocks = rearmed ? 0 : input.consecutiveBlocks;
  const ownerStopped = rearmed ? false : input.stopped;
  const decision = decideGoalRound(
    goal?.phase ?? null,
    goal?.armed ?? false,
    goal?.roundsUsed ?? 0,
    goal?.maxRounds ?? 0,
    blocks,
    input.idle,
    ownerStopped,
  );
  if (!decision.start) {
    const shown = decision.reason === 'rounds-exhausted' || decision.reason === 'blocked-too-often';
    return {
      ...base,
      reason: decision.reason,
      consecutiveBlocks: blocks,
      goalBefore: goal,
      latestGoal: goal,
      note: shown ? decision.note : null,
      rearmed,
      ownerStopped,
    };
  }

  const live = goal!;
  const task = goalRoundPrompt(live.objective, live.successCriteria, decision.roundNumber, live.maxRounds);
  const reached = await input.sendRound(task, decision.roundNumber);
  const outcome = goalRoundOutcome(reached, blocks);
  let latest: Goal | null = live;
  let note: string | null = null;
  let recorded = false;
  let blocker: GoalRoundBlocker = 'none';

  if (reached) {
    const round = await input.client.act('round', live.revision, {}, input.signal);
    if (round.ok) {
      latest = round.goal;
      recorded = true;
    } else note = `${outcome.note} ${round.failure.text}`;
  }
  if (outcome.stop) {
    const rule = checkGoalAction(latest, 'block');
    if (!rule.ok) {
      note = `${outcome.note} ${rule.reason}`;
      blocker = 'refused-locally';
    } else {
      const block = await input.client.act('block', latest!.revision, { reason: outcome.note }, input.signal);
      if (block.ok) {
        note = outcome.note;
        latest = block.goal;
        blocker = 'blocked';
      } else {
        note = `${outcome.note} ${block.failure.text}`;
        blocker = 'block-failed';
      }
    }
  }
  return {
    started: true,
    reason: decision.reason,
    consecutiveBlocks: outcome.consecutiveBlocks,
    goalBefore: goal,
    latestGoal: latest,
    task,
    roundNumber: decision.roundNumber,
    note,
    stopped: outcome.stop,
    recorded,
    rearmed,
    blocker,
    ownerStopped,
  };
}
