// How views name a worker: its task (often a Markdown brief) flattened to plain text, a short one-line label,
// the stop control's state and label, and the steps of its log that wait for the owner's decision.
import { textOf } from '../../values';

export const SUBAGENT_LABEL_FALLBACK = 'Субагент';
export const SUBAGENT_SHORT_LABEL_MAX = 38;

const HEADING_MARK = /^ {0,3}#{1,6}(?:\s+|$)/;
const LIST_MARK = /^\s*(?:[-*+]|\d+[.)])\s+/;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const TRAILING_PUNCTUATION = /[\s.,;:!?\-\u2010-\u2015\u2212]+$/u;

const hasLetterOrDigit = (text: string) => LETTER_OR_DIGIT.test(text);

function plainLine(line: string): string {
  return line
    .replace(HEADING_MARK, '')
    .replace(LIST_MARK, '')
    .replace(/`/g, '')
    .replace(/\*\*(.+?)\*\*/g, '$1')
    .replace(/__(.+?)__/g, '$1');
}

/** The text without heading, list, code and bold marks, on one line with whitespace folded. */
export function briefPlainText(text: string): string {
  return String(text ?? '')
    .split(/\r?\n/)
    .map(plainLine)
    .join(' ')
    .replace(/\s+/g, ' ')
    .trim();
}

/** The task's plain text, or the fallback when it names nothing. */
export function subagentPlainText(task: string): string {
  const plain = briefPlainText(task);
  return hasLetterOrDigit(plain) ? plain : SUBAGENT_LABEL_FALLBACK;
}

/** "{prefix}: {task}", or the prefix alone for a task without words. */
export function workerLabel(prefix: string, task: string): string {
  const plain = subagentPlainText(task);
  return plain === SUBAGENT_LABEL_FALLBACK ? prefix : `${prefix}: ${plain}`;
}

function shortenLabel(text: string, max: number): string {
  const points = [...text];
  if (points.length <= max) return text;
  const cut = points.slice(0, max).join('');
  const space = cut.lastIndexOf(' ');
  const atWord = space > 0 ? cut.slice(0, space) : cut;
  const tidy = atWord.replace(TRAILING_PUNCTUATION, '');
  return `${hasLetterOrDigit(tidy) ? tidy : cut.trimEnd()}…`;
}

/** One line for cards and crumbs (the first line of substance), and the whole plain task as its title. */
export function subagentShortLabel(
  task: string,
  max: number = SUBAGENT_SHORT_LABEL_MAX,
): { text: string; title: string } {
  const title = subagentPlainText(task);
  const lines = String(task ?? '').split(/\r?\n/);
  const line =
    lines.find((l) => !HEADING_MARK.test(l) && hasLetterOrDigit(briefPlainText(l))) ??
    lines.find((l) => hasLetterOrDigit(briefPlainText(l)));
  const text = line === undefined ? SUBAGENT_LABEL_FALLBACK : briefPlainText(line);
  return { text: shortenLabel(text, max), title };
}

export type WorkerStopState = 'hidden' | 'stopping' | 'available';

export function workerStopState(status: string | undefined, stopping: boolean): WorkerStopState {
  if (status !== 'running') return 'hidden';
  return stopping ? 'stopping' : 'available';
}

/** The stop button's label, or null when there is no button. */
export function stopWorkerLabel(status: string | undefined, stopping: boolean, task: string): string | null {
  const state = workerStopState(status, stopping);
  if (state === 'hidden') return null;
  return workerLabel(state === 'stopping' ? 'Остановка субагента' : 'Остановить субагента', task);
}

/** Asks for the stop; the worker's id when it was accepted, else null. */
export async function requestWorkerStop(
  worker: { id: string },
  stop: (id: string) => boolean | Promise<boolean>,
): Promise<string | null> {
  return (await stop(worker.id)) === true ? worker.id : null;
}

export interface WorkerLogStepView {
  id?: string;
  name?: string;
  result?: string;
  isError?: boolean;
  needsApproval?: boolean;
  /** The local launcher's word for a step waiting for approval. */
  awaiting?: boolean;
  command?: string;
  preview?: unknown;
}

export interface PendingWorkerOperation {
  id: string;
  name: string;
  command?: string;
  preview?: unknown;
  note: string;
}

/** The log's steps that wait for the owner's approval. */
export function pendingWorkerOperations(log: readonly WorkerLogStepView[] | undefined): PendingWorkerOperation[] {
  return (log ?? [])
    .filter((s) => s.needsApproval === true || s.awaiting === true)
    .map((s, at) => ({
      id: s.id ?? `step-${at}`,
      name: s.name ?? 'tool',
      ...(s.command ? { command: s.command } : {}),
      ...(s.preview ? { preview: s.preview } : {}),
      note: textOf(s.result),
    }));
}

export const WORKER_STATUS_LABELS: Readonly<Record<string, string>> = Object.freeze({
  running: 'Работает',
  done: 'Готово',
  failed: 'Ошибка',
  stopped: 'Остановлен',
  unknown: 'Нет результата',
});

export function workerStatusLabel(status: string | undefined): string {
  return WORKER_STATUS_LABELS[status ?? 'unknown'] ?? WORKER_STATUS_LABELS.unknown!;
}
