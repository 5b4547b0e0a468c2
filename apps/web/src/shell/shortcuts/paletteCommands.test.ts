import { describe, expect, it } from 'vitest';
import { filterCommands, paletteHint, stepIndex, type PaletteCommand } from './paletteCommands';

const run = () => {};
// The frame's list, as far as filtering sees it.
const COMMANDS: PaletteCommand[] = [
  { id: 'new', label: 'Новая задача', group: 'Задачи', hint: '⌘N / Ctrl+N', run },
  { id: 'delegate', label: 'Поручить', group: 'Задачи', keywords: ['делегировать задачу', 'субагент', 'воркер'], run },
  { id: 'search', label: 'Поиск по задачам', group: 'Задачи', hint: '⌘⇧F / Ctrl+Shift+F', run },
  { id: 'traj', label: 'Хронология', group: 'Задачи', run },
  { id: 'settings', label: 'Настройки', group: 'Действия', run },
  { id: 'devices', label: 'Устройства', keywords: ['подключить телефон', 'qr'], run },
  { id: 'help', label: 'Справка', group: 'Действия', hint: 'F1', run },
  {
    id: 'onboarding',
    label: 'Обучение',
    group: 'Действия',
    keywords: ['пройти обучение снова', 'первый запуск', 'тур'],
    run,
  },
  { id: 'extensions', label: 'Расширения', group: 'Навыки', keywords: ['навыки', 'интеграции', 'mcp'], run },
];

const ids = (list: PaletteCommand[]) => list.map((c) => c.id);

describe('filterCommands', () => {
  it.each([
    ['', ids(COMMANDS)],
    ['   ', ids(COMMANDS)],
    ['тур', ['onboarding']],
    ['ТУР ', ['onboarding']],
    ['QR', ['devices']],
    ['ctrl+shift', ['search']],
    // The group's own name matches all of its commands; "Поручить" matches by its keyword too.
    ['задачи', ['new', 'delegate', 'search', 'traj']],
    // A command without a group belongs to "Действия".
    ['действия', ['settings', 'devices', 'help', 'onboarding']],
    ['нет такого', []],
  ])('query %j finds %j', (query, expected) => {
    expect(ids(filterCommands(COMMANDS, query))).toEqual(expected);
  });

  it('orders groups by their first match and keeps list order inside a group', () => {
    const mixed: PaletteCommand[] = [
      { id: 'a1', label: 'альфа', group: 'A', run },
      { id: 'b1', label: 'бета x', group: 'B', run },
      { id: 'a2', label: 'гамма x', group: 'A', run },
      { id: 'b2', label: 'дельта x', group: 'B', run },
      { id: 'c1', label: 'эпсилон x', group: 'C', run },
    ];
    expect(ids(filterCommands(mixed, 'x'))).toEqual(['b1', 'b2', 'a2', 'c1']);
  });

  it('an empty list matches nothing', () => {
    expect(filterCommands([], '')).toEqual([]);
  });
});

describe('paletteHint', () => {
  it.each([
    ['⌘K / Ctrl+K', 'MacIntel', '⌘K'],
    ['⌘K / Ctrl+K', 'Linux x86_64', 'Ctrl+K'],
    ['⌘K / Ctrl+K', 'iPhone', '⌘K'],
    ['F1', 'MacIntel', 'F1'],
    ['A / B', 'MacIntel', 'A'],
    ['⌘A / ⌥B', 'Win32', '⌘A'],
  ])('%s on %s shows %s', (hint, platform, shown) => {
    expect(paletteHint(hint, platform)).toBe(shown);
  });
});

describe('stepIndex', () => {
  it.each([
    [0, 3, 1, 1],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [0, 0, 1, 0],
    [0, 0, -1, 0],
  ] as const)('from %i of %i by %i is %i', (index, count, delta, expected) => {
    expect(stepIndex(index, count, delta)).toBe(expected);
  });
});
