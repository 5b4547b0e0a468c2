// Rows of the coordination tools (questions, plans, goals, workers) read as what they mean rather than
// as a raw call: a label, one line of text, and the fields for the row's body.
import { pluralRu } from '@quor/ui';
import { shortenText } from '../../engine/tools/text';

export const META_TOOLS: ReadonlySet<string> = new Set([
  'ask_user_question',
  'plan',
  'todo',
  'todo_write',
  'goal_get',
  'goal_create',
  'goal_update',
  'spawn_subagent',
  'delegate',
  'workers',
  'worker_wait',
  'worker_message',
  'worker_stop',
]);

/** Meta tools whose body leaves the raw result out (the fields already say it). */
export const META_RESULT_HIDDEN: ReadonlySet<string> = new Set([
  'ask_user_question',
  'plan',
  'todo',
  'todo_write',
  'goal_create',
  'goal_update',
]);

export function isMetaTool(name: string): boolean {
  return META_TOOLS.has(name);
}

export interface MetaField {
  label: string;
  value: string;
}

export interface MetaOption {
  label: string;
  chosen: boolean;
}

export interface MetaSummary {
  label: string;
  text: string;
  fields: MetaField[];
  options: MetaOption[];
  items: string[];
  waitingWord: string | null;
}

const META_TEXT_LIMIT = 200;
const ITEM_TEXT_LIMIT = 120;

/** One line of at most `limit` characters, the last one "…" when cut. */
export function cutText(value: unknown, limit = META_TEXT_LIMIT): string {
  const text = typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
  return shortenText(text.trim(), limit);
}

export function parseArgs(argsText: string | null | undefined): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(argsText ?? '');
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function itemText(item: unknown): string {
  if (typeof item === 'string') return item;
  if (item && typeof item === 'object') {
    const record = item as Record<string, unknown>;
    const text = record.text ?? record.content;
    return typeof text === 'string' ? text : '';
  }
  return '';
}

type Answer =
  | { kind: 'option'; label: string; id: string | null }
  | { kind: 'text'; text: string }
  | { kind: 'withdrawn'; reason: string | null };

function parseAnswer(result: string): Answer | null {
  const option = /пользователь выбрал вариант «([^»]*)»(?: \(id: ([^)]*)\))?/.exec(result);
  if (option) return { kind: 'option', label: option[1]!, id: option[2] ?? null };
  const text = /пользователь ответил текстом: «([\s\S]*)»/.exec(result);
  if (text) return { kind: 'text', text: text[1]! };
  const withdrawn = /ответа нет — вопрос снят(?: \(([^)]*)\))?/.exec(result);
  if (withdrawn) return { kind: 'withdrawn', reason: withdrawn[1] ?? null };
  return null;
}

const TODO_STATUS: Record<string, string> = { pending: 'ожидает', in_progress: 'в работе', done: 'готово' };
const GOAL_ACTIONS: Record<string, string> = {
  edit: 'изменена',
  pause: 'пауза',
  resume: 'продолжение',
  complete: 'выполнена',
  block: 'заблокирована',
  clear: 'снята',
  round: 'раунд',
};

function objectiveOf(result: string): string {
  try {
    const value: unknown = JSON.parse(result);
    if (!value || typeof value !== 'object') return '';
    const record = value as Record<string, unknown>;
    const goal = record.goal && typeof record.goal === 'object' ? (record.goal as Record<string, unknown>) : record;
    return typeof goal.objective === 'string' ? goal.objective : '';
  } catch {
    return '';
  }
}

function field(label: string, value: unknown): MetaField[] {
  const text = cutText(value);
  return text ? [{ label, value: text }] : [];
}

export function toolMetaSummary(
  name: string,
  argsText: string | null | undefined,
  result: string | null | undefined,
): MetaSummary {
  const args = parseArgs(argsText);
  const out = (label: string, text: string, extra: Partial<MetaSummary> = {}): MetaSummary => ({
    label,
    text,
    fields: [],
    options: [],
    items: [],
    waitingWord: null,
    ...extra,
  });
  const resultText = result ?? '';
  switch (name) {
    case 'ask_user_question': {
      const question = cutText(args.question);
      const answer = resultText.trim() ? parseAnswer(resultText) : null;
      const rawOptions = Array.isArray(args.options) ? args.options : [];
      const options = rawOptions.map((option) => {
        const record = option && typeof option === 'object' ? (option as Record<string, unknown>) : {};
        const label = typeof option === 'string' ? option : typeof record.label === 'string' ? record.label : '';
        const id = typeof record.id === 'string' ? record.id : null;
        const chosen = answer?.kind === 'option' && (answer.id !== null ? answer.id === id : answer.label === label);
        return { label: cutText(label), chosen };
      });
      const answerText =
        answer?.kind === 'option'
          ? cutText(answer.label)
          : answer?.kind === 'text'
            ? cutText(answer.text)
            : answer?.kind === 'withdrawn'
              ? answer.reason
                ? `нет — вопрос снят (${answer.reason})`
                : 'нет — вопрос снят'
              : '';
      const fields = [...field('Вопрос', question), ...field('Ответ', answerText)];
      if (!resultText.trim()) return out('Вопрос', question, { fields, options, waitingWord: 'ждёт ответа' });
      if (answer?.kind === 'option' || answer?.kind === 'text') return out('Ответ', answerText, { fields, options });
      return out('Вопрос', question ? `${question} — без ответа` : 'без ответа', { fields, options });
    }
    case 'plan':
    case 'todo_write': {
      const source = Array.isArray(args.items) ? args.items : Array.isArray(args.todos) ? args.todos : [];
      const items = source
        .map(itemText)
        .map((t) => cutText(t))
        .filter((t) => t !== '');
      const first = items[0] ? ` — ${cutText(items[0], ITEM_TEXT_LIMIT)}` : '';
      return out('План', `${items.length} ${pluralRu(items.length, ['пункт', 'пункта', 'пунктов'])}${first}`, {
        items,
      });
    }
    case 'todo': {
      const id =
        typeof args.id === 'string' && args.id.trim()
          ? args.id.trim()
          : typeof args.id === 'number'
            ? String(args.id)
            : '?';
      const status = typeof args.status === 'string' ? (TODO_STATUS[args.status] ?? args.status) : '?';
      return out('План', `пункт ${id} → ${status}`, { fields: [...field('Пункт', id), ...field('Статус', status)] });
    }
    case 'goal_get':
      return out('Цель', cutText(objectiveOf(resultText)) || 'чтение');
    case 'goal_create':
      return out('Новая цель', cutText(args.objective), {
        fields: [
          ...field('Цель', args.objective),
          ...field('Критерии успеха', args.successCriteria),
          ...field('Раундов не больше', args.maxRounds),
        ],
      });
    case 'goal_update': {
      const action = typeof args.action === 'string' ? (GOAL_ACTIONS[args.action] ?? args.action) : '';
      const reason = cutText(args.reason);
      return out('Цель', reason ? `${action}: ${reason}` : action, {
        fields: [...field('Действие', action), ...field('Цель', args.objective), ...field('Причина', args.reason)],
      });
    }
    case 'spawn_subagent':
    case 'delegate':
      return out(args.background === true ? 'Субагент в фоне' : 'Субагент', cutText(args.task), {
        fields: [...field('Задача', args.task), ...field('Агент', args.agent)],
      });
    case 'workers': {
      const id = cutText(args.id);
      return out('Воркеры', id ? `воркер ${id}` : 'список');
    }
    case 'worker_wait':
      return out('Жду воркера', cutText(args.id));
    case 'worker_message':
      return out('Воркеру', `${cutText(args.id)}: ${cutText(args.text)}`, { fields: field('Сообщение', args.text) });
    case 'worker_stop':
      return out('Остановить воркера', cutText(args.id));
    default:
      return out(name, '');
  }
}
