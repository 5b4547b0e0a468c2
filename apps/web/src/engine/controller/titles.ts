// Automatic session titles: one short model call after the first completed answer. Both texts are cleaned of
// personal data and secrets before they leave the page, and an answer that reads like a refusal, a heading or
// a placeholder is ignored rather than stored.
import { collapseWhitespace, cutCodePoints } from '../../shell/services/api/redact';
import { textOf } from '../../values';

export const TITLE_TASK_CHARS = 600;
export const TITLE_ANSWER_CHARS = 900;
export const TITLE_MAX_CHARS = 60;
export const TITLE_DEADLINE_MS = 10_000;
export const TITLE_FAILED_WARNING = 'Automatic session title generation failed.';
export const TITLE_INSTRUCTION =
  'Создай краткий русский заголовок сессии из 3–8 слов только по контексту ниже. Не включай персональные данные, секреты, ключи или идентификаторы. Не используй инструменты. Ответь только заголовком: без пояснений, Markdown, кавычек и форматирования. Не более 60 символов.';

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
// Seven or more characters of digits, spaces, brackets, dots and dashes, optionally after "+", holding digits.
const PHONE = /\+?[\d(][\d\s().-]{5,}\d/g;
const SECRET = /\b(?:api[\s_-]?key|token|key|secret|password|passwd)\s*[=:]\s*\S+/gi;
const BEARER = /\bbearer\s+\S+/gi;
const FENCED = /```[\s\S]*?(?:```|$)/g;
const TAG = /<\/?[A-Za-z][^>]*>/g;

const CONTROL = /[\u0000-\u001f\u007f]/g;
const MARKUP = /[>#*_`{}|]/g;

// Stand-ins kept while the markup characters are blanked, so that the markers' underscores survive.
const MARKERS: readonly [string, string][] = [
  ['\uE000', '[REDACTED_EMAIL]'],
  ['\uE001', '[REDACTED_PHONE]'],
  ['\uE002', '[REDACTED_SECRET]'],
];

/** A text as it may go to the model for a title. */
export function cleanTitleSource(text: string, max: number): string {
  let cleaned = text
    .replace(/[\uE000-\uE002]/g, ' ')
    .replace(FENCED, ' ')
    .replace(EMAIL, '\uE000')
    .replace(BEARER, '\uE002')
    .replace(SECRET, '\uE002')
    .replace(PHONE, '\uE001')
    .replace(TAG, ' ')
    .replace(CONTROL, ' ')
    .replace(MARKUP, ' ');
  for (const [stand, marker] of MARKERS) cleaned = cleaned.split(stand).join(marker);
  return cutCodePoints(collapseWhitespace(cleaned), max);
}

/** The user message of the title request, or null when there is nothing to title. */
export function titlePrompt(task: string, answer: string): string | null {
  const cleanTask = cleanTitleSource(task, TITLE_TASK_CHARS);
  const cleanAnswer = cleanTitleSource(answer, TITLE_ANSWER_CHARS);
  if (cleanTask === '' && cleanAnswer === '') return null;
  const lines = [TITLE_INSTRUCTION, ''];
  if (cleanTask !== '') lines.push(`User task: ${cleanTask}`);
  if (cleanAnswer !== '') lines.push(`Assistant answer: ${cleanAnswer}`);
  return lines.join('\n');
}

const PLACEHOLDERS: ReadonlySet<string> = new Set([
  'n/a',
  'none',
  'null',
  'untitled',
  'new chat',
  'new session',
  'session',
  'conversation',
  'title',
]);
const REFUSAL_WORDS = [
  'sorry',
  'apology',
  'apologize',
  'cannot',
  "can't",
  'unable',
  'error',
  'instruction',
  'prompt',
  'as an ai',
  "here's",
  'here is',
];
const REFUSAL = new RegExp(
  `(?:^|[^\\p{L}\\p{N}])(?:${REFUSAL_WORDS.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})(?=$|[^\\p{L}\\p{N}])`,
  'iu',
);
const BAD_CHARS = /["'«»„“”()[\]{}<>`]/;
const BAD_START = /^(?:title:|session title:|#|[-*+•]\s|1\.|1\))/i;

/** The title to store from the model's answer, or null when it must be ignored. */
export function acceptTitle(answer: unknown): string | null {
  if (typeof answer !== 'string') return null;
  const raw = answer.trim();
  if (raw === '' || /[\r\n]/.test(raw) || BAD_CHARS.test(raw) || BAD_START.test(raw) || raw.includes('**')) return null;
  const title = cutCodePoints(collapseWhitespace(raw), TITLE_MAX_CHARS).trim();
  if ([...title].length < 2) return null;
  if (PLACEHOLDERS.has(title.toLowerCase().replace(/[.!]+$/, ''))) return null;
  if (REFUSAL.test(title)) return null;
  return title;
}

export interface TitleClient {
  chat: {
    complete(
      request: Record<string, unknown> & { model: string; messages: unknown[] },
      signal?: AbortSignal,
    ): Promise<unknown>;
  };
}

function answerText(reply: unknown): string {
  const choice = (reply as { choices?: Array<{ message?: { content?: unknown } }> } | null)?.choices?.[0];
  const content = choice?.message?.content;
  return textOf(content);
}

/** Asks the model for a title within 10 s; null when there was nothing to ask, no answer or an unusable one. */
export async function generateTitle(
  client: TitleClient,
  model: string,
  task: string,
  answer: string,
  deadlineMs = TITLE_DEADLINE_MS,
): Promise<string | null> {
  const prompt = titlePrompt(task, answer);
  if (prompt === null) return null;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), deadlineMs);
  try {
    const reply = await client.chat.complete(
      { model, messages: [{ role: 'user', content: prompt }], tools: [], tool_choice: 'none' },
      controller.signal,
    );
    return acceptTitle(answerText(reply));
  } finally {
    clearTimeout(timer);
  }
}
