// What a goal's state means in words, and which actions it admits: shared by the goal tools, the automatic
// rounds and the goal bar, so that the model and the owner read the same explanation.
import type { Goal, GoalFailure } from './goalClient';

export const GOAL_PHASE_LABELS: Readonly<Record<string, string>> = {
  active: 'активна',
  paused: 'на паузе',
  complete: 'завершена',
  blocked: 'заблокирована',
};

export function goalPhaseLabel(phase: string): string {
  return GOAL_PHASE_LABELS[phase] ?? 'неизвестная фаза';
}

export const GOAL_FAILURE_LABELS: Readonly<Record<GoalFailure['kind'], string>> = {
  refused: 'демон отказал',
  conflict: 'конфликт ревизий цели',
  unreachable: 'демон целей недоступен',
  malformed: 'ответ демона не соответствует контракту цели',
  notFound: 'цель не найдена',
};

const CONTRADICTION = ' Демон одновременно прислал armed = true — это противоречие;';

export function goalRoundsText(goal: Goal): string {
  const rounds = `Раундов: ${goal.roundsUsed} из ${goal.maxRounds}.`;
  let state: string;
  switch (goal.phase) {
    case 'active':
      state = goal.armed
        ? 'Цель вооружена (armed): цикл продолжит выполнять раунды автоматически, пока цель не будет завершена или честно заблокирована.'
        : 'Цель не вооружена (armed = false): цикл НЕ продолжит раунды сам по себе — автоматического продолжения не будет. Чтобы снова запустить автоматические раунды, нажмите «Возобновить»: этот вызов заново вооружит цель (armed = true).';
      break;
    case 'paused':
      state = `Цель на паузе: раунды не выполняются, продолжения не будет до «Возобновить».${goal.armed ? `${CONTRADICTION} пауза сильнее, автоматического продолжения нет.` : ''}`;
      break;
    case 'complete':
      state = `Цель завершена: раунды больше не выполняются и продолжения не будет.${goal.armed ? `${CONTRADICTION} завершение сильнее.` : ''}`;
      break;
    case 'blocked':
      state = `Цель заблокирована: раунды не выполняются и продолжения не будет.${goal.armed ? `${CONTRADICTION} блокировка сильнее.` : ''}`;
      break;
    default:
      state = 'Фаза цели неизвестна — состояние не описано контрактом.';
  }
  return `${rounds} ${state}`;
}

/** What `goal_get` answers. */
export function currentGoalText(goal: Goal | null): string {
  if (!goal) {
    return 'Текущей цели нет (демон вернул goal = null): цель не создана или уже удалена (clear). Изменять нечего — её можно создать инструментом goal_create.';
  }
  const lines = [
    `Текущая цель ${goal.goalId}: ${goal.objective}`,
    `фаза: ${goalPhaseLabel(goal.phase)}; ревизия: ${goal.revision}`,
    goalRoundsText(goal),
  ];
  if (goal.successCriteria && goal.successCriteria.trim() !== '')
    lines.push(`Критерий успеха: ${goal.successCriteria}`);
  if (goal.blockedReason && goal.blockedReason.trim() !== '') lines.push(`Причина блокировки: ${goal.blockedReason}`);
  lines.push('Для действия нужна актуальная ревизия: передайте это число в goal_update.revision.');
  return lines.join('\n');
}

export type GoalActionCheck = { ok: true } | { ok: false; reason: string };

const refused = (reason: string): GoalActionCheck => ({ ok: false, reason });
const allowed: GoalActionCheck = { ok: true };

/** Whether the goal admits the action, or why not. */
export function checkGoalAction(goal: Goal | null, action: string): GoalActionCheck {
  if (!goal) return refused('Цель не задана: сначала создайте цель.');
  const { phase, armed, roundsUsed, maxRounds } = goal;
  const exhausted = roundsUsed >= maxRounds;
  switch (action) {
    case 'clear':
    case 'edit':
      return allowed;
    case 'pause':
      if (phase === 'paused') return refused('Цель уже на паузе.');
      if (phase === 'complete') return refused('Завершённую цель нельзя поставить на паузу: завершение окончательно.');
      return allowed;
    case 'resume':
      if (phase === 'complete') return refused('Завершённую цель нельзя возобновить: завершение окончательно.');
      if (phase === 'active' && armed) return refused('Цель уже активна и вооружена: возобновлять нечего.');
      if (exhausted)
        return refused(`Лимит раундов исчерпан (${roundsUsed} из ${maxRounds}): демон отклонит возобновление.`);
      return allowed;
    case 'complete':
      return phase === 'complete' ? refused('Цель уже завершена.') : allowed;
    case 'disarm':
      return phase === 'complete'
        ? refused('Завершённую цель останавливать нечего: раунды уже не выполняются, а «Стоп» не завершает цель.')
        : allowed;
    case 'block':
      if (phase === 'blocked') return refused('Цель уже заблокирована.');
      if (phase === 'complete') return refused('Завершённую цель нельзя заблокировать: завершение окончательно.');
      return allowed;
    case 'round':
      if (phase === 'paused') return refused('Раунд можно записать только для активной цели: цель на паузе.');
      if (phase === 'complete') return refused('Раунд нельзя записать: цель завершена.');
      if (phase === 'blocked') return refused('Раунд нельзя записать: цель заблокирована.');
      if (!armed) return refused('Раунд можно записать только для вооружённой цели (armed = false).');
      if (exhausted)
        return refused(`Лимит раундов исчерпан (${roundsUsed} из ${maxRounds}): новый раунд демон не примет.`);
      return allowed;
    default:
      return refused('Неизвестное действие цели: контракт такого действия не знает.');
  }
}

export type GoalBlockCheck = { ok: true; revision: number; reason: string } | { ok: false; reason: string };

/** Blocking from the goal bar: the block rule and a reason the daemon will accept. */
export function checkGoalBlock(goal: Goal | null, reason: string): GoalBlockCheck {
  const rule = checkGoalAction(goal, 'block');
  if (!rule.ok) return rule;
  const text = (reason ?? '').trim();
  if (text === '') return { ok: false, reason: 'Блокировка требует причины: без неё демон не примет запрос.' };
  return { ok: true, revision: goal!.revision, reason: text };
}

/** The explanation shown next to an action button, or null. */
export function goalActionHint(goal: Goal | null, action: string): string | null {
  if (!goal) return null;
  if (action === 'resume' && goal.phase === 'active' && !goal.armed) {
    return 'Цель активна, но НЕ вооружена (armed = false): автоматического продолжения нет. «Возобновить» заново вооружит цель (armed = true), и цикл снова сможет выполнять раунды.';
  }
  if (action === 'disarm' && goal.phase !== 'complete') {
    const stays = goal.phase === 'active' ? 'остаётся активной' : `остаётся ${goalPhaseLabel(goal.phase)}`;
    return `«Стоп» останавливает ТОЛЬКО автоматические раунды: демон снимает armed (armed = false), фаза не меняется — цель ${stays}. Цель при этом НЕ завершается — завершение это отдельное действие «Завершить» (complete). Ревизия не увеличивается: disarm меняет только флаг продолжения.`;
  }
  return null;
}
