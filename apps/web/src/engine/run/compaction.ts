// Compaction: the older part of a conversation is replaced by a summary the model writes, or, when it
// cannot, by a digest built from the messages, so that the request fits the model's window again.
import { anySignal, deadlineSignal } from '../../shell/services/api/bodies';
import { cutCodePoints } from '../../shell/services/api/redact';
import {
  estimateMessageTokens,
  estimateMessagesTokens,
  isCompactionDue,
  measureContext,
  normalizeWindow,
} from './context';
import { abortError, codePointLength, isRecord, type CompletionClient, type ModelMessage } from './types';
import { errorMessage, isFilledText, isNonBlankText, textOr } from '../../values';

export const COMPACTION_OPEN_TAG = '<context_compaction>';
export const COMPACTION_CLOSE_TAG = '</context_compaction>';
export const COMPACTION_ACK = 'Контекст учтён, продолжаю работу.';
export const COMPACTION_ABORT_TEXT = 'Сжатие контекста прервано';

export const SUMMARY_MAX_TOKENS = 2048;
export const SUMMARY_TEMPERATURE = 0.2;
export const SUMMARY_TIMEOUT_MS = 45_000;
export const SUMMARY_MAX_CHARS = 16_000;
/** Room kept out of the summary request for the answer and the framing. */
export const SUMMARY_BUDGET_RESERVE = 2048 + 512;
export const SUMMARY_MIN_BUDGET = 1024;
export const TAIL_RATIO = 0.2;
export const TAIL_MIN_TOKENS = 2000;
export const TAIL_MAX_TOKENS = 24_000;
export const TAIL_FLOOR_WINDOW = 10_000;
export const TAIL_NO_WINDOW_TOKENS = 8000;
export const AUTO_MIN_PREFIX_GROUPS = 2;
export const PREVIOUS_SUMMARY_CHARS = 1600;
export const DIGEST_MAX_CHARS = 2000;
export const DIGEST_RICH_MAX_CHARS = 4000;
const TOOL_CONTENT_FIRST_CAP = 2000;
const TRANSCRIPT_CAPS = [2000, 1000, 500, 250] as const;
const MIN_TRANSCRIPT_CUT = 128;

export type CompactionTrigger = 'auto' | 'manual';

export interface CompactionMeta {
  trigger: CompactionTrigger;
  method: 'llm' | 'fallback';
  fallbackReason?: string;
  instruction?: string;
  beforeTokens: number;
  afterTokens: number;
  contextWindow?: number;
  beforePercent?: number;
  afterPercent?: number;
  compactedMessages: number;
  keptMessages: number;
}

export type CompactionResult =
  | { compacted: false; reason: 'below_threshold' | 'too_short'; messages: ModelMessage[] }
  | { compacted: true; meta: CompactionMeta; summary: string; messages: ModelMessage[] };

/** The owner's compaction by hand: whether it happened or was scheduled, and the text that says so. */
export interface CompactSessionAnswer {
  ok: boolean;
  status: 'compacted' | 'queued' | 'too_short' | 'error';
  message: string;
}

export interface CompactContextOptions {
  client: CompletionClient;
  model: string;
  system?: string | null;
  messages: ModelMessage[];
  tools?: readonly unknown[] | null;
  trigger?: CompactionTrigger;
  instruction?: string | null;
  signal?: AbortSignal;
  aggressive?: boolean;
  contextWindow?: number | null;
  timeoutMs?: number;
}

// ---- Texts -------------------------------------------------------------------------------------------

/** Removes leading opening and trailing closing compaction tags, trimming, until nothing changes. */
export function cleanCompactionTags(text: string): string {
  let out = text.trim();
  for (;;) {
    let next = out;
    if (next.startsWith(COMPACTION_OPEN_TAG)) next = next.slice(COMPACTION_OPEN_TAG.length).trim();
    if (next.endsWith(COMPACTION_CLOSE_TAG)) next = next.slice(0, -COMPACTION_CLOSE_TAG.length).trim();
    if (next === out) return out;
    out = next;
  }
}

/** The summary inside a compaction block, or null when the text holds none. */
export function readCompactionBlock(text: string): string | null {
  const open = text.indexOf(COMPACTION_OPEN_TAG);
  const close = text.lastIndexOf(COMPACTION_CLOSE_TAG);
  if (open < 0 || close < 0 || close < open) return null;
  const inner = cleanCompactionTags(text.slice(open + COMPACTION_OPEN_TAG.length, close));
  return inner === '' ? null : inner;
}

export function compactionBlock(summary: string): string {
  return `${COMPACTION_OPEN_TAG}\n${summary}\n${COMPACTION_CLOSE_TAG}`;
}

function previousSummaryOf(message: ModelMessage | undefined): string | null {
  if (!message || message.role !== 'user' || typeof message.content !== 'string') return null;
  if (!message.content.trimStart().startsWith(COMPACTION_OPEN_TAG)) return null;
  return readCompactionBlock(message.content);
}

function isAck(message: ModelMessage | undefined): boolean {
  return (
    message?.role === 'assistant' && typeof message.content === 'string' && message.content.trim() === COMPACTION_ACK
  );
}

/** A text cut to `n` code points around a "[... k chars skipped ...]" line, keeping 70% head and 30% tail. */
export function middleCut(text: string, n: number): string {
  const points = Array.from(text);
  if (points.length <= n) return text;
  if (n <= 32) return points.slice(0, n).join('');
  const markerFor = (k: number) => `[... ${k} chars skipped ...]`;
  const room = n - codePointLength(markerFor(points.length - n)) - 2;
  if (room < 16) return points.slice(0, n).join('');
  let head = Math.floor(room * 0.7);
  let tail = room - head;
  const build = () =>
    `${points.slice(0, head).join('')}\n${markerFor(points.length - head - tail)}\n${points.slice(points.length - tail).join('')}`;
  let out = build();
  while (codePointLength(out) > n && head + tail > 0) {
    if (head > 0) head -= 1;
    else tail -= 1;
    out = build();
  }
  return out;
}

/** Text of a message's content without reasoning. */
function contentText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (content === null || content === undefined) return '';
  if (Array.isArray(content)) {
    return content
      .map((part) => {
        if (typeof part === 'string') return part;
        if (isRecord(part) && part.type === 'reasoning') return '';
        if (isRecord(part) && typeof part.text === 'string') return part.text;
        return '';
      })
      .filter((t) => t !== '')
      .join('\n');
  }
  try {
    return JSON.stringify(content) ?? '';
  } catch {
    return '';
  }
}

// ---- Groups and split ------------------------------------------------------------------------------

interface Group {
  start: number;
  end: number;
  tokens: number;
}

/** Tool messages join the group before them (an assistant message with its calls); every other message stands alone. */
export function groupMessages(messages: readonly ModelMessage[]): Group[] {
  const groups: Group[] = [];
  messages.forEach((message, index) => {
    const tokens = estimateMessageTokens(message);
    const last = groups[groups.length - 1];
    if (message.role === 'tool' && last) {
      last.end = index + 1;
      last.tokens += tokens;
      return;
    }
    groups.push({ start: index, end: index + 1, tokens });
  });
  return groups;
}

export function tailBudget(window: number | null, aggressive: boolean): number {
  if (aggressive) return 0;
  if (window === null) return TAIL_NO_WINDOW_TOKENS;
  const raw = Math.round(window * TAIL_RATIO);
  return window >= TAIL_FLOOR_WINDOW ? Math.min(TAIL_MAX_TOKENS, Math.max(TAIL_MIN_TOKENS, raw)) : Math.max(0, raw);
}

export type SplitResult =
  { ok: false } | { ok: true; prefix: ModelMessage[]; tail: ModelMessage[]; prefixTokens: number };

export function splitForCompaction(
  messages: readonly ModelMessage[],
  window: number | null,
  manual: boolean,
  aggressive: boolean,
): SplitResult {
  const groups = groupMessages(messages);
  if (groups.length < 2) return { ok: false };
  const budget = tailBudget(window, aggressive);
  const tokensOf = (i: number) => groups[i]?.tokens ?? 0;
  let first = groups.length - 1;
  let tailTokens = tokensOf(first);
  if (!aggressive) {
    while (first > 0 && tailTokens + tokensOf(first - 1) <= budget) {
      first -= 1;
      tailTokens += tokensOf(first);
    }
  }
  if (manual && first === 0) first = groups.length - 1;
  const required = manual || aggressive ? 1 : AUTO_MIN_PREFIX_GROUPS;
  if (first < required) return { ok: false };
  const cut = groups[first]?.start ?? 0;
  if (messages[cut]?.role === 'tool') return { ok: false };
  const prefixTokens = groups.slice(0, first).reduce((s, g) => s + g.tokens, 0);
  return {
    ok: true,
    prefix: messages.slice(0, cut).map((m) => ({ ...m })),
    tail: messages.slice(cut).map((m) => ({ ...m })),
    prefixTokens,
  };
}

// ---- Summary request -------------------------------------------------------------------------------

const SYSTEM_LINES_HEAD = [
  'Ты сжимаешь ранний префикс рабочего диалога в краткую, строго фактическую техническую сводку для продолжения задачи.',
  'Правила:',
  '- Опирайся только на переданную историю; не выдумывай файлы, решения, ошибки или результаты проверок.',
  '- Сохраняй точные пути файлов, имена символов, команды, статусы тестов/сборок, ключевые ограничения и открытые блокеры.',
  '- Не включай сырые дампы файлов и длинные логи.',
  '- Не оборачивай ответ в теги `<context_compaction>` / `</context_compaction>` — рантайм добавит их сам.',
];
const SYSTEM_MERGE_LINE =
  '- В начале префикса уже есть предыдущая сводка `[previous_summary]`: аккуратно объедини и актуализируй её с новыми сообщениями в ОДНУ цельную сводку без дублирования устаревших деталей и без вложенных тегов `<context_compaction>`.';
const SYSTEM_LINES_TAIL = [
  '- Используй ровно 4 раздела Markdown:',
  '### Цель и контекст задачи',
  '### Принятые решения',
  '### Изменённые и проверенные файлы',
  '### Открытые хвосты и следующие шаги',
];

function summarySystemText(hasPrevious: boolean): string {
  return [...SYSTEM_LINES_HEAD, ...(hasPrevious ? [SYSTEM_MERGE_LINE] : []), ...SYSTEM_LINES_TAIL].join('\n');
}

interface TranscriptCaps {
  /** Cut of tool message contents. */
  tool: number | null;
  /** Cut of every content and call argument. */
  all: number | null;
}

function cut(text: string, cap: number | null): string {
  return cap === null ? text : middleCut(text, cap);
}

function prefixTranscript(
  prefix: readonly ModelMessage[],
  caps: TranscriptCaps,
): { text: string; hasPrevious: boolean } {
  const parts: string[] = [];
  let start = 0;
  const previous = previousSummaryOf(prefix[0]);
  if (previous !== null) {
    const cap = caps.all ?? caps.tool;
    parts.push(
      `[previous_summary]\n${cap === null ? previous : middleCut(previous, Math.max(cap, PREVIOUS_SUMMARY_CHARS))}`,
    );
    start = isAck(prefix[1]) ? 2 : 1;
  }
  for (const message of prefix.slice(start)) {
    const head = message.role === 'tool' ? `[tool ${message.tool_call_id || 'unknown'}]` : `[${message.role}]`;
    let text = contentText(message.content);
    if (message.role === 'tool') text = cut(text, caps.tool);
    text = cut(text, caps.all);
    const lines = [head, text];
    for (const call of message.tool_calls ?? []) {
      const name = call?.function?.name || 'unknown';
      const args = cut(String(call?.function?.arguments ?? ''), caps.all);
      lines.push(call?.id ? `tool_call[${call.id}]: ${name}(${args})` : `tool_call: ${name}(${args})`);
    }
    parts.push(lines.join('\n'));
  }
  return { text: parts.join('\n\n'), hasPrevious: previous !== null };
}

function summaryRequestMessages(transcript: string, hasPrevious: boolean, instruction: string | null): ModelMessage[] {
  const userParts: string[] = [];
  if (instruction) {
    userParts.push(
      `<focus_instruction>\n${instruction}\n</focus_instruction>\nПриоритетно сохрани детали, относящиеся к \`<focus_instruction>\`.`,
    );
  }
  if (hasPrevious) {
    userParts.push(
      'Обнови и объедини предыдущую сводку из `[previous_summary]` с новыми сообщениями ниже в единую сводку без вложенных тегов.',
    );
  }
  userParts.push(`<conversation_prefix>\n${transcript}\n</conversation_prefix>`);
  return [
    { role: 'system', content: summarySystemText(hasPrevious) },
    { role: 'user', content: userParts.join('\n\n') },
  ];
}

/** The summary request, shrunk step by step until its estimate fits `budget` (when one is given). */
export function buildSummaryRequest(
  prefix: readonly ModelMessage[],
  instruction: string | null,
  budget: number | null,
): ModelMessage[] {
  const attempt = (caps: TranscriptCaps) => {
    const { text, hasPrevious } = prefixTranscript(prefix, caps);
    return { text, hasPrevious, messages: summaryRequestMessages(text, hasPrevious, instruction) };
  };
  let current = attempt({ tool: null, all: null });
  if (budget === null || estimateMessagesTokens(current.messages) <= budget) return current.messages;
  current = attempt({ tool: TOOL_CONTENT_FIRST_CAP, all: null });
  if (estimateMessagesTokens(current.messages) <= budget) return current.messages;
  for (const cap of TRANSCRIPT_CAPS) {
    current = attempt({ tool: cap, all: cap });
    if (estimateMessagesTokens(current.messages) <= budget) return current.messages;
  }
  let text = current.text;
  let estimate = estimateMessagesTokens(current.messages);
  let length = codePointLength(text);
  while (estimate > budget && length > MIN_TRANSCRIPT_CUT) {
    const next = Math.max(
      MIN_TRANSCRIPT_CUT,
      Math.min(Math.floor((length * budget) / estimate), Math.floor((length * 3) / 4)),
    );
    if (next >= length) break;
    text = middleCut(text, next);
    length = codePointLength(text);
    current = { ...current, text, messages: summaryRequestMessages(text, current.hasPrevious, instruction) };
    estimate = estimateMessagesTokens(current.messages);
  }
  return current.messages;
}

// ---- Fallback digest -------------------------------------------------------------------------------

const PATH_KEYS = ['path', 'file', 'file_path', 'filepath', 'target_file'] as const;
const COMMAND_KEYS = ['command', 'cmd'] as const;
const MAX_DIGEST_FILES = 20;
const MAX_DIGEST_COMMANDS = 10;
const DIGEST_ITEM_CHARS = 120;
const DIGEST_LINE_CHARS = 120;
const DIGEST_TOOL_LINE_CHARS = 80;
const FOCUS_CHARS = 200;

function cutWithNewlineEllipsis(text: string, max: number): string {
  const points = Array.from(text);
  if (points.length <= max) return text;
  return `${points.slice(0, Math.max(0, max - 2)).join('')}\n…`;
}

function oneLine(text: string, max: number): string {
  return cutCodePoints(cleanCompactionTags(text).replace(/\r?\n/g, ' '), max);
}

function collectArguments(messages: readonly ModelMessage[]): { files: string[]; commands: string[] } {
  const files: string[] = [];
  const commands: string[] = [];
  const addUnique = (list: string[], value: unknown, limit: number) => {
    if (!isNonBlankText(value) || list.length >= limit) return;
    const item = cutCodePoints(value, DIGEST_ITEM_CHARS);
    if (!list.includes(item)) list.push(item);
  };
  for (const message of messages) {
    for (const call of message.tool_calls ?? []) {
      let args: unknown;
      try {
        args = JSON.parse(call?.function?.arguments ?? '');
      } catch {
        continue;
      }
      if (!isRecord(args)) continue;
      for (const key of PATH_KEYS) addUnique(files, args[key], MAX_DIGEST_FILES);
      if (Array.isArray(args.files)) {
        for (const f of args.files)
          addUnique(files, typeof f === 'string' ? f : isRecord(f) ? f.path : undefined, MAX_DIGEST_FILES);
      }
      for (const key of COMMAND_KEYS) addUnique(commands, args[key], MAX_DIGEST_COMMANDS);
    }
  }
  return { files, commands };
}

function digestLine(message: ModelMessage): string {
  const text = contentText(message.content);
  if (message.role === 'tool')
    return `- tool ${message.tool_call_id || 'call'}: ${oneLine(text, DIGEST_TOOL_LINE_CHARS)}`;
  if (message.role === 'assistant') {
    const names = (message.tool_calls ?? []).map((c) => c?.function?.name || 'tool');
    const shown = oneLine(text, DIGEST_LINE_CHARS);
    if (names.length === 0) return `- assistant: ${shown}`;
    return shown === ''
      ? `- assistant: [tools: ${names.join(', ')}]`
      : `- assistant: ${shown} [tools: ${names.join(', ')}]`;
  }
  return `- ${message.role}: ${oneLine(text, DIGEST_LINE_CHARS)}`;
}

export function fallbackDigest(prefix: readonly ModelMessage[], instruction: string | null): string {
  const parts: string[] = [];
  if (instruction) parts.push(`Фокус: ${cutCodePoints(instruction.replace(/\r?\n/g, ' '), FOCUS_CHARS)}`);
  let rest = prefix;
  const previous = previousSummaryOf(prefix[0]);
  if (previous !== null) {
    parts.push(`Предыдущая сводка:\n${cutWithNewlineEllipsis(previous, PREVIOUS_SUMMARY_CHARS)}`);
    rest = prefix.slice(isAck(prefix[1]) ? 2 : 1);
  }
  const { files, commands } = collectArguments(rest);
  if (files.length > 0) parts.push(`Файлы: ${files.join(', ')}`);
  if (commands.length > 0) parts.push(`Команды: ${commands.join('; ')}`);
  const heading = previous !== null ? `Сжато ${rest.length} новых сообщений:` : `Сжато ${rest.length} сообщений:`;
  parts.push([heading, ...rest.map(digestLine)].join('\n'));
  const rich = previous !== null || files.length > 0 || commands.length > 0;
  return cutWithNewlineEllipsis(parts.join('\n\n'), rich ? DIGEST_RICH_MAX_CHARS : DIGEST_MAX_CHARS);
}

// ---- compactContext --------------------------------------------------------------------------------

class SummaryTimeout extends Error {}

function percent(tokens: number, window: number): number {
  return Math.round((tokens / window) * 100);
}

function answerText(answer: unknown): string {
  if (!isRecord(answer) || !Array.isArray(answer.choices)) return '';
  const message = (answer.choices[0] as { message?: { content?: unknown } } | undefined)?.message;
  return contentText(message?.content);
}

async function requestSummary(
  options: CompactContextOptions,
  request: ModelMessage[],
): Promise<{ text: string } | { failure: string }> {
  const userSignal = options.signal;
  const deadline = deadlineSignal(options.timeoutMs ?? SUMMARY_TIMEOUT_MS);
  const signal = userSignal ? anySignal(userSignal, deadline.signal) : deadline.signal;
  // The client may not follow the signal to the letter; the deadline and Stop win the race either way.
  let stop: (() => void) | null = null;
  const stopped = new Promise<never>((_, reject) => {
    stop = () => reject(userSignal?.aborted ? abortError(COMPACTION_ABORT_TEXT) : new SummaryTimeout());
    signal.addEventListener('abort', stop, { once: true });
  });
  stopped.catch(() => undefined);
  try {
    const answer = await Promise.race([
      options.client.chat.complete(
        {
          model: options.model,
          messages: request,
          max_tokens: SUMMARY_MAX_TOKENS,
          temperature: SUMMARY_TEMPERATURE,
          stream: false,
        },
        signal,
      ),
      stopped,
    ]);
    return { text: answerText(answer) };
  } catch (error) {
    if (userSignal?.aborted) throw abortError(COMPACTION_ABORT_TEXT);
    if (error instanceof SummaryTimeout || deadline.signal.aborted) return { failure: 'timeout' };
    const message = errorMessage(error).trim();
    return { failure: message || 'llm_error' };
  } finally {
    deadline.clear();
    if (stop) signal.removeEventListener('abort', stop);
  }
}

export async function compactContext(options: CompactContextOptions): Promise<CompactionResult> {
  const { signal, trigger = 'auto', aggressive = false } = options;
  if (signal?.aborted) throw abortError(COMPACTION_ABORT_TEXT);
  const window = normalizeWindow(options.contextWindow);
  const instruction = isNonBlankText(options.instruction) ? options.instruction.trim() : null;

  const leading: ModelMessage[] = [];
  let index = 0;
  for (const message of options.messages) {
    if (message.role !== 'system') break;
    leading.push(message);
    index += 1;
  }
  const body = options.messages.slice(index).filter((m) => m.role !== 'system');
  const firstContent = leading[0]?.content;
  const firstSystem = textOr(firstContent, null);
  const system = isFilledText(options.system) ? options.system : firstSystem;
  const tools = options.tools ?? null;

  const before = measureContext(body, system, tools, null, window);
  if (trigger === 'auto' && !aggressive && window !== null && !isCompactionDue(before.projectedTokens, window)) {
    return { compacted: false, reason: 'below_threshold', messages: options.messages };
  }
  const split = splitForCompaction(body, window, trigger === 'manual', aggressive);
  if (!split.ok) return { compacted: false, reason: 'too_short', messages: options.messages };

  const budget = window !== null ? Math.max(SUMMARY_MIN_BUDGET, window - SUMMARY_BUDGET_RESERVE) : null;
  const request = buildSummaryRequest(split.prefix, instruction, budget);
  const answer = await requestSummary(options, request);

  let summary: string | null = null;
  let fallbackReason: string | undefined;
  if ('failure' in answer) fallbackReason = answer.failure;
  else if (answer.text.trim() === '') fallbackReason = 'empty_response';
  else {
    const cleaned = cleanCompactionTags(answer.text);
    const tooBig =
      cleaned === '' ||
      codePointLength(cleaned) > SUMMARY_MAX_CHARS ||
      estimateMessageTokens({ role: 'user', content: cleaned }) >= split.prefixTokens;
    if (tooBig) fallbackReason = 'oversized_or_invalid_summary';
    else summary = cleaned;
  }
  const method = summary !== null ? 'llm' : 'fallback';
  if (summary === null) summary = fallbackDigest(split.prefix, instruction);

  const next: ModelMessage[] = [{ role: 'user', content: compactionBlock(summary) }];
  if (split.tail[0]?.role === 'user') next.push({ role: 'assistant', content: COMPACTION_ACK });
  next.push(...split.tail);
  const after = measureContext(next, system, tools, null, window);

  const meta: CompactionMeta = {
    trigger,
    method,
    ...(method === 'fallback' ? { fallbackReason } : {}),
    ...(instruction !== null ? { instruction } : {}),
    beforeTokens: before.projectedTokens,
    afterTokens: after.projectedTokens,
    ...(window !== null
      ? {
          contextWindow: window,
          beforePercent: percent(before.projectedTokens, window),
          afterPercent: percent(after.projectedTokens, window),
        }
      : {}),
    compactedMessages: split.prefix.length,
    keptMessages: split.tail.length,
  };
  return { compacted: true, meta, summary, messages: [...leading, ...next] };
}
