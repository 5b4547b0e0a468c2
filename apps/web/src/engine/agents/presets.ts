// The engine's fixed preset tables: the OpenAI-compatible providers a user can add with an own key, and the six
// task domains with the classifier that files a first prompt under one of them.

export interface ProviderPreset {
  id: string;
  name: string;
  base_url: string;
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = Object.freeze([
  { id: 'openai', name: 'OpenAI', base_url: 'https://api.openai.com/v1' },
  { id: 'google-gemini', name: 'Google Gemini', base_url: 'https://generativelanguage.googleapis.com/v1beta/openai' },
  { id: 'deepseek', name: 'DeepSeek', base_url: 'https://api.deepseek.com/v1' },
  { id: 'mistral', name: 'Mistral', base_url: 'https://api.mistral.ai/v1' },
  { id: 'groq', name: 'Groq', base_url: 'https://api.groq.com/openai/v1' },
]);

export type TaskDomainId = 'code' | 'text' | 'table' | 'content' | 'document' | 'research';

export interface TaskDomain {
  domain: TaskDomainId;
  label: string;
  description: string;
  icon: string;
  default_prompt: string;
}

export const TASK_DOMAINS: readonly TaskDomain[] = Object.freeze([
  {
    domain: 'code',
    label: 'Код',
    description: 'Пишет и правит код, запускает команды',
    icon: '{ }',
    default_prompt: 'Собери и отладь компонент…',
  },
  {
    domain: 'text',
    label: 'Текст',
    description: 'Заметки, письма, посты',
    icon: '«»',
    default_prompt: 'Напиши текст…',
  },
  {
    domain: 'table',
    label: 'Таблица',
    description: 'Данные, сводки, выгрузки',
    icon: '▦',
    default_prompt: 'Сведи данные в таблицу…',
  },
  {
    domain: 'content',
    label: 'Контент',
    description: 'Генерация контента и креатив',
    icon: '✦',
    default_prompt: 'Сгенерируй контент…',
  },
  {
    domain: 'document',
    label: 'Документ',
    description: 'Документы, отчёты, ТЗ',
    icon: '¶',
    default_prompt: 'Подготовь документ…',
  },
  {
    domain: 'research',
    label: 'Анализ',
    description: 'Исследование, анализ, сравнение',
    icon: '◎',
    default_prompt: 'Исследуй и сравни…',
  },
] satisfies TaskDomain[]);

// Checked in this order; the first domain with a matching fragment wins.
const DOMAIN_PATTERNS: readonly [TaskDomainId, readonly string[]][] = [
  ['code', ['код', 'code', 'баг', 'собери', 'реализуй', 'api', 'функц', 'компонент']],
  ['table', ['таблиц', 'данн', 'csv', 'свод', 'график']],
  ['document', ['документ', 'отчёт', 'отчет', 'тз', 'регламент']],
  ['research', ['исслед', 'сравни', 'анализ', 'research', 'обзор']],
  ['content', ['контент', 'пост', 'стать', 'слоган', 'описан']],
];

export function guessTaskDomain(text: string): TaskDomainId {
  const lower = (text ?? '').toLowerCase();
  for (const [domain, fragments] of DOMAIN_PATTERNS) if (fragments.some((f) => lower.includes(f))) return domain;
  return 'text';
}

/** The domain's row; an unknown id gets the first row. */
export function taskDomain(id: string | null | undefined): TaskDomain {
  return TASK_DOMAINS.find((d) => d.domain === id) ?? TASK_DOMAINS[0]!;
}
