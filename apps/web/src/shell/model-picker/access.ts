// The three access modes of a task with their order; a running turn may only lower its mode.
import type { AccessModeSetting } from '../services/settings/types';

export type AccessMode = AccessModeSetting;

export const ACCESS_MODES: readonly { value: AccessMode; label: string; description: string; rank: number }[] = [
  {
    value: 'read_only',
    label: 'Read-Only',
    description: 'Чтение и анализ. Запись файлов и выполнение команд отключены.',
    rank: 0,
  },
  {
    value: 'workspace_write',
    label: 'Workspace Work',
    description: 'Правки в пределах рабочего проекта, после подтверждения.',
    rank: 1,
  },
  {
    value: 'full_access',
    label: 'Full Access',
    description:
      'Доступ за пределы проекта: файлы вне workspace и произвольные команды — без дальнейших подтверждений. Подтверждения возвращает переключатель «Спрашивать подтверждение даже в Full Access» (Настройки → Доступ).',
    rank: 2,
  },
];

export const LOWER_ONLY_NOTE = 'Идущий запуск: права можно только понизить. Повысить — для следующего хода.';

export function accessRank(mode: AccessMode): number {
  return ACCESS_MODES.find((m) => m.value === mode)?.rank ?? 0;
}

export function accessInfo(mode: AccessMode) {
  return ACCESS_MODES.find((m) => m.value === mode) ?? ACCESS_MODES[0]!;
}

/** A mode is offered unless the run is lower-only and the mode ranks above the current one. */
export function accessAllowed(current: AccessMode, candidate: AccessMode, lowerOnly: boolean): boolean {
  return !lowerOnly || accessRank(candidate) <= accessRank(current);
}

export type AccessChoice = { kind: 'none' } | { kind: 'confirm' } | { kind: 'change'; mode: AccessMode };

/** What choosing a mode does: nothing for the current or a refused one, the confirmation for full access. */
export function chooseAccess(current: AccessMode, candidate: AccessMode, lowerOnly: boolean): AccessChoice {
  if (candidate === current || !accessAllowed(current, candidate, lowerOnly)) return { kind: 'none' };
  if (candidate === 'full_access') return { kind: 'confirm' };
  return { kind: 'change', mode: candidate };
}

export type AgentIcon = 'code' | 'write' | 'search' | 'chart' | 'agent';

export function agentIcon(value: string, label: string): AgentIcon {
  const words = `${value} ${label}`.toLowerCase();
  if (/coder|code|разработ/.test(words)) return 'code';
  if (/writer|text|писат/.test(words)) return 'write';
  if (/research|исслед/.test(words)) return 'search';
  if (/analyst|анали/.test(words)) return 'chart';
  return 'agent';
}
