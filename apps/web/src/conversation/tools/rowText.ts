// The words of a tool row: its status, verb, object, badges and the reason line under the head.
import { toolLabel } from '../../shell/inspector/labels';
import { lineDiff, countChanges } from '../diff/lineDiff';
import { diffPreviewStats, type DiffPreviewData } from '../diff/stats';
import { classifyToolOutcome, type CallFlags, type ToolOutcome } from './outcome';
import { isMetaTool, parseArgs, toolMetaSummary } from './meta';

export type RowStatus = 'running' | 'done' | 'error' | 'awaiting' | 'policy' | 'denied' | 'interrupted' | 'no_result';

export const STATUS_WORDS: Record<RowStatus, string> = {
  running: 'выполняется',
  done: 'готово',
  error: 'ошибка',
  awaiting: 'ждёт подтверждения',
  policy: 'отказ политики',
  denied: 'отклонено пользователем',
  interrupted: 'прервано',
  no_result: 'нет результата',
};

/** The flags of a tool step, with the pending command or write and how the call ended. */
export interface StepFlags extends Omit<CallFlags, 'content'> {
  command?: string;
  preview?: DiffPreviewData | null;
  durationMs?: number;
  unresolved?: string;
}

/** A tool or shell step as the row reads it. */
export interface ToolRowStep extends StepFlags {
  kind: 'tool' | 'bash';
  name: string;
  /** The argument text, or the command of a shell call. */
  detail: string;
  result: string;
  recovered?: boolean;
  enterSignature?: string;
}

const blank = (text: string | null | undefined) => (text ?? '').trim() === '';

export function rowOutcome(step: ToolRowStep): ToolOutcome {
  const observed = !blank(step.result);
  return classifyToolOutcome({
    observed,
    content: step.result,
    isError: step.isError,
    exitCode: step.exitCode,
    policyDenied: step.policyDenied,
    code: step.code,
    needsApproval: step.needsApproval,
    autoApproved: step.autoApproved,
    duplicate: step.duplicate,
    resultTruncated: step.resultTruncated,
    running: !observed,
  });
}

export function rowStatus(step: ToolRowStep, outcome: ToolOutcome = rowOutcome(step)): RowStatus {
  if (blank(step.result) && step.unresolved) return step.unresolved === 'interrupted' ? 'interrupted' : 'no_result';
  switch (outcome.kind) {
    case 'pending':
      return 'awaiting';
    case 'userDenied':
      return 'denied';
    case 'policy':
      return 'policy';
    case 'error':
      return 'error';
    case 'success':
      return 'done';
    default:
      return 'running';
  }
}

const VERBS: Record<string, [done: string, running: string, failed: string]> = {
  read_file: ['Прочитал', 'Читаю', 'Не удалось прочитать'],
  write_file: ['Записал', 'Записываю', 'Запись не прошла'],
  edit_file: ['Отредактировал', 'Редактирую', 'Правка не прошла'],
  glob: ['Поискал файлы', 'Ищу файлы', 'Поиск файлов не прошёл'],
  grep: ['Поискал в файлах', 'Ищу в файлах', 'Поиск не прошёл'],
  shell: ['Запустил', 'Запускаю', 'Команда не прошла'],
  web_fetch: ['Загрузил страницу', 'Загружаю страницу', 'Страница не загрузилась'],
  web_search: ['Поискал в сети', 'Ищу в сети', 'Поиск в сети не прошёл'],
  docs_search: ['Нашёл в документации', 'Ищу в документации', 'Поиск по документации не прошёл'],
};

export function rowVerb(step: ToolRowStep, status: RowStatus): string {
  if (isMetaTool(step.name)) return toolMetaSummary(step.name, step.detail, step.result).label;
  const verbs = step.kind === 'bash' ? VERBS.shell : VERBS[step.name];
  if (!verbs) return toolLabel(step.name);
  if (status === 'done') return verbs[0];
  if (status === 'running' || status === 'awaiting') return verbs[1];
  return verbs[2];
}

const OBJECT_KEYS = ['command', 'cmd', 'path', 'file', 'query', 'pattern', 'url', 'text', 'content'];

/** What the call acted on: the command, a path or query, or a short account of the arguments. */
export function rowObject(step: ToolRowStep): string {
  if (step.kind === 'bash') return step.detail;
  if (isMetaTool(step.name)) return toolMetaSummary(step.name, step.detail, step.result).text;
  let value: unknown;
  try {
    value = JSON.parse(step.detail);
  } catch {
    return step.detail;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value))
    return typeof value === 'string' ? value : JSON.stringify(value);
  const args = value as Record<string, unknown>;
  for (const key of OBJECT_KEYS) {
    const v = args[key];
    if (typeof v === 'string' && v !== '') return v;
  }
  for (const [key, v] of Object.entries(args)) {
    if (typeof v === 'string' && v.trim() !== '') return `${key}: ${v}`;
  }
  return `${Object.keys(args).length} параметров`;
}

function lastCount(output: string, word: string): number | null {
  let found: number | null = null;
  for (const match of output.matchAll(new RegExp(`\\b(\\d+)\\s+${word}\\b`, 'gi'))) found = Number(match[1]);
  return found;
}

export function testBadge(step: ToolRowStep): { text: string; variant: 'danger' | 'success' } | null {
  if (step.kind !== 'bash' || blank(step.result)) return null;
  const failed = lastCount(step.result, 'failed');
  if (failed !== null && failed > 0) return { text: `${failed} failed`, variant: 'danger' };
  const passed = lastCount(step.result, 'passed');
  return passed !== null ? { text: `${passed} passed`, variant: 'success' } : null;
}

export interface LineChanges {
  added: number;
  removed: number;
  complete: boolean;
}

export function lineChanges(step: ToolRowStep, status: RowStatus): LineChanges | null {
  if (status === 'awaiting' && step.preview) {
    const stats = diffPreviewStats(step.preview);
    return { added: stats.added, removed: stats.removed, complete: stats.complete };
  }
  if (status === 'done' && step.name === 'edit_file') {
    const args = parseArgs(step.detail);
    if (typeof args.old_string !== 'string' || typeof args.new_string !== 'string') return null;
    const diff = lineDiff(args.old_string, args.new_string);
    return { ...countChanges(diff.lines), complete: diff.complete };
  }
  return null;
}

/** "640 мс", "2,4 с", "3 мин 5 с". */
export function rowDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} мс`;
  if (ms < 60_000) return `${(Math.round(ms / 100) / 10).toFixed(1).replace('.', ',')} с`;
  const seconds = Math.floor(ms / 1000);
  return `${Math.floor(seconds / 60)} мин ${seconds % 60} с`;
}

function collapse(text: string): string {
  return text.replace(/[ \t]+/g, ' ').trim();
}

function jsonReason(result: string): string | null {
  try {
    const value: unknown = JSON.parse(result);
    if (!value || typeof value !== 'object') return null;
    const record = value as Record<string, unknown>;
    const text =
      typeof record.error === 'string' ? record.error : typeof record.message === 'string' ? record.message : null;
    const first = text?.split('\n').find((line) => line.trim() !== '');
    return first ? collapse(first) : null;
  } catch {
    return null;
  }
}

export const AWAITING_REASON = 'Ожидает подтверждения — решение принимает пользователь.';

/** The reason line under the head: why a call failed, waits or has no result. */
export function rowReason(step: ToolRowStep, status: RowStatus): string | null {
  if (status === 'interrupted')
    return 'Прогон остановлен до результата: чем закончился вызов — неизвестно, подтверждения нет.';
  if (status === 'no_result') return 'Прогон завершился, а результат этого вызова в журнал не поступил.';
  if (status === 'awaiting') return AWAITING_REASON;
  if (status !== 'policy' && status !== 'denied' && status !== 'error') return null;
  const fromJson = jsonReason(step.result);
  if (fromJson) return fromJson;
  const line = step.result.split('\n').find((l) => l.trim() !== '');
  if (line) return collapse(line);
  if (!blank(step.code)) return step.code!;
  return status === 'error' ? 'Ошибка выполнения без сообщения' : null;
}
