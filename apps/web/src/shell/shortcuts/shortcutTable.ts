// Every keyboard shortcut of the workspace. Places that show a shortcut format it from this table, so a
// changed combination shows the same everywhere.

export interface KeyCombo {
  /** The key as KeyboardEvent.key reports it; compared without regard to case. */
  key: string;
  meta?: boolean;
  ctrl?: boolean;
  shift?: boolean;
  alt?: boolean;
}

export interface ShortcutDefinition {
  id: string;
  label: string;
  description: string;
  combos: KeyCombo[];
}

export type ShortcutId =
  | 'palette'
  | 'session-search'
  | 'help'
  | 'dismiss'
  | 'new-task'
  | 'toggle-sidebar'
  | 'stop-run'
  | 'approval-allow'
  | 'approval-deny'
  | 'diff-accept'
  | 'diff-reject';

/** The same combination on the Mac (⌘) and elsewhere (Ctrl). */
function both(key: string, extra: Omit<KeyCombo, 'key' | 'meta' | 'ctrl'> = {}): KeyCombo[] {
  return [
    { key, meta: true, ...extra },
    { key, ctrl: true, ...extra },
  ];
}

export const SHORTCUTS: readonly ShortcutDefinition[] = [
  {
    id: 'palette',
    label: 'Командная палитра',
    description: 'Все действия рабочего пространства в одном списке: задача, поиск, журнал, настройки, устройства.',
    combos: both('k'),
  },
  {
    id: 'session-search',
    label: 'Поиск по задачам',
    description: 'Полнотекстовый поиск по сохранённым сессиям.',
    combos: both('f', { shift: true }),
  },
  {
    id: 'help',
    label: 'Справка и о программе',
    description: 'Версия сборки, эта шпаргалка по клавишам, документация и повторное обучение.',
    combos: [{ key: 'F1' }],
  },
  {
    id: 'dismiss',
    label: 'Закрыть окно',
    description: 'Закрывает обучение и окно «Справка» — то же действие, что и кнопка «Закрыть».',
    combos: [{ key: 'Escape' }],
  },
  {
    id: 'new-task',
    label: 'Новая задача',
    description: 'Открывает новую задачу в текущем проекте — то же, что строка «Новая задача» в боковой панели.',
    combos: both('n'),
  },
  {
    id: 'toggle-sidebar',
    label: 'Свернуть или развернуть боковую панель',
    description:
      'То же, что нажатие на значок проекта в левом верхнем углу: панель сворачивается до значков и разворачивается обратно.',
    combos: both('b'),
  },
  {
    id: 'stop-run',
    label: 'Остановить агента',
    description:
      'Останавливает идущий ход агента — та же кнопка «Стоп» в композере. Работает и из поля ввода; открытое меню или окно Esc сначала закрывает.',
    combos: [{ key: 'Escape' }],
  },
  {
    id: 'approval-allow',
    label: 'Разрешить действие',
    description:
      'Разрешает самое раннее ожидающее действие агента (команду или правку) — та же кнопка «Разрешить» в карточке запроса.',
    combos: both('y'),
  },
  {
    id: 'approval-deny',
    label: 'Отклонить действие',
    description: 'Отклоняет самое раннее ожидающее действие агента — та же кнопка «Отклонить» в карточке запроса.',
    combos: both('Backspace'),
  },
  {
    id: 'diff-accept',
    label: 'Применить правку',
    description:
      'Во вкладке «Изменения» применяет самую свежую ожидающую правку — та же кнопка «Применить» в карточке диффа.',
    combos: both('y', { shift: true }),
  },
  {
    id: 'diff-reject',
    label: 'Отклонить правку',
    description:
      'Во вкладке «Изменения» отклоняет самую свежую ожидающую правку — та же кнопка «Отклонить» в карточке диффа.',
    combos: both('Backspace', { shift: true }),
  },
];

export function findShortcut(id: string): ShortcutDefinition | undefined {
  return SHORTCUTS.find((s) => s.id === id);
}
