// The composer's slash commands: recognised in the draft, suggested while typed, run by the panel.

export interface SlashCommand {
  name: string;
  usage: string;
  description: string;
}

export const SLASH_COMMANDS: readonly SlashCommand[] = Object.freeze([
  {
    name: 'compact',
    usage: '/compact [инструкция]',
    description: 'сжать историю контекста (с необязательным фокусом)',
  },
  {
    name: 'delegate',
    usage: '/delegate [задача]',
    description: 'делегировать задачу отдельному агенту; текст станет целью брифа',
  },
  { name: 'goal', usage: '/goal [цель]', description: 'постановка цели; свободный текст' },
  { name: 'feedback', usage: '/feedback [заметка]', description: 'отзыв: категория или заметка' },
  { name: 'help', usage: '/help', description: 'список доступных команд' },
  { name: 'new', usage: '/new', description: 'начать новую сессию (псевдоним: /clear)' },
]);

const ALIASES: Readonly<Record<string, string>> = Object.freeze({ clear: 'new' });

export const SLASH_HELP = [
  '/compact [инструкция] — сжать историю контекста (с необязательным фокусом)',
  '/delegate  — делегировать задачу отдельному агенту; текст станет целью брифа',
  '/goal      — постановка цели; свободный текст',
  '/feedback  — отзыв: категория или заметка',
  '/help      — список доступных команд',
  '/new       — начать новую сессию (псевдоним: /clear)',
].join('\n');

const COMMAND_LIST = SLASH_COMMANDS.map((c) => `/${c.name}`).join(', ');

export type SlashParse =
  | { kind: 'message'; text: string }
  | { kind: 'command'; name: string; args: string }
  | { kind: 'invalid'; offset: number; name: string; error: string };

export function parseSlashCommand(text: string): SlashParse {
  const offset = text.length - text.trimStart().length;
  if (text[offset] !== '/') return { kind: 'message', text };
  const rest = text.slice(offset + 1);
  const name = /^\S*/.exec(rest)![0];
  const args = rest.slice(name.length).replace(/^\s+/, '');
  if (name === '')
    return {
      kind: 'invalid',
      offset,
      name,
      error: `Команда не указана: после «/» нужно имя. Допустимые: ${COMMAND_LIST}.`,
    };
  const lower = name.toLowerCase();
  const resolved = ALIASES[lower] ?? lower;
  if (!SLASH_COMMANDS.some((c) => c.name === resolved)) {
    return { kind: 'invalid', offset, name, error: `Неизвестная команда «/${name}». Допустимые: ${COMMAND_LIST}.` };
  }
  return { kind: 'command', name: resolved, args };
}

export function slashSuggestions(text: string): SlashCommand[] {
  const term = text.replace(/^\/+/, '').toLowerCase();
  if (term === '') return [...SLASH_COMMANDS];
  if (/\s/.test(term)) return [];
  const found: SlashCommand[] = SLASH_COMMANDS.filter((c) => c.name.startsWith(term));
  for (const [alias, target] of Object.entries(ALIASES)) {
    const command = SLASH_COMMANDS.find((c) => c.name === target);
    if (alias.startsWith(term) && command && !found.includes(command)) found.push(command);
  }
  if (found.length > 0) return found;
  return SLASH_COMMANDS.filter((c) => c.name.includes(term) || c.description.toLowerCase().includes(term));
}
