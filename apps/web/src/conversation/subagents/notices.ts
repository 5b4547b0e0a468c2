// What a finished worker says in its notice: the task's one-line title, the result's first line, and the
// secrets and paths taken out of anything that may also leave the page as a desktop notification.
import { scrubReportText } from '../../shell/services/sanitize';

export type SubagentStatus = 'running' | 'done' | 'failed' | 'stopped' | 'unknown';

export interface SubagentRecord {
  id: string;
  task: string;
  status: SubagentStatus;
  result?: string;
}

const STATUSES: readonly string[] = ['running', 'done', 'failed', 'stopped', 'unknown'];

/** A live worker record of the run controller as the notices read it. */
export function isSubagentRecord(value: unknown): value is SubagentRecord {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.id === 'string' &&
    typeof v.task === 'string' &&
    typeof v.status === 'string' &&
    STATUSES.includes(v.status)
  );
}

export const NOTICE_TITLE_TASK_MAX = 48;
export const NOTICE_BODY_MAX = 150;
export const MAX_NOTICES = 4;
export const NOTICE_LIFETIME_MS = 9000;
export const CARD_FLASH_MS = 1600;

const HEADING = /^\s{0,3}#{1,6}\s/;

function stripMarkdown(line: string): string {
  return line
    .replace(/^\s{0,3}(#{1,6}\s+|>\s?|[-*+]\s+|\d+[.)]\s+)/, '')
    .replace(/\*\*|__|`/g, '')
    .trim();
}

/** Cut at a word boundary when there is one in the second half, with "…". */
function cutWords(text: string, max: number): string {
  const points = [...text];
  if (points.length <= max) return text;
  const head = points.slice(0, max).join('');
  const space = head.lastIndexOf(' ');
  return `${(space >= max / 2 ? head.slice(0, space) : head).trimEnd()}…`;
}

/** The task's first non-heading line that has a letter or digit, without Markdown, cut to `max`. */
export function taskTitle(task: string, max: number): string {
  const line = task.split('\n').find((l) => !HEADING.test(l) && /[\p{L}\p{N}]/u.test(l)) ?? '';
  return cutWords(stripMarkdown(line), max);
}

function firstResultLine(result: string | undefined): string {
  const line = (result ?? '').split('\n').find((l) => l.trim() !== '') ?? '';
  return cutWords(stripMarkdown(line), NOTICE_BODY_MAX);
}

export interface SubagentNotice {
  id: string;
  workerId: string;
  title: string;
  body: string;
}

export function subagentNotice(worker: SubagentRecord, seq: number): SubagentNotice {
  const task = taskTitle(worker.task, NOTICE_TITLE_TASK_MAX);
  const title =
    worker.status === 'done'
      ? `Субагент «${task}» завершил работу`
      : worker.status === 'failed'
        ? `Субагент «${task}» завершился с ошибкой`
        : `Субагент «${task}» остановлен`;
  const line = firstResultLine(worker.result);
  const body =
    line !== ''
      ? line
      : worker.status === 'done'
        ? 'Результат в карточке субагента.'
        : 'Подробности в карточке субагента.';
  return { id: `${worker.id}:${seq}`, workerId: worker.id, title, body: scrubReportText(body) };
}

/**
 * The notices a new list of workers brings: one per worker that was running before and is not now, never
 * twice for one id. `previous` and `announced` are updated in place.
 */
export function finishedNotices(
  workers: readonly SubagentRecord[],
  previous: Map<string, SubagentStatus>,
  announced: Set<string>,
  first: boolean,
  seq: () => number,
): SubagentNotice[] {
  const out: SubagentNotice[] = [];
  for (const w of workers) {
    const before = previous.get(w.id);
    previous.set(w.id, w.status);
    if (first || before !== 'running' || w.status === 'running' || announced.has(w.id)) continue;
    announced.add(w.id);
    out.push(subagentNotice(w, seq()));
  }
  return out;
}

/** Scrolls the card of a worker into the centre, flashes it and focuses its head; false without such a card. */
export function focusSubagentCard(id: string, reducedMotion = false): boolean {
  if (typeof document === 'undefined') return false;
  const card = [...document.querySelectorAll<HTMLElement>('[data-subagent-id]')].find(
    (el) => el.dataset.subagentId === id,
  );
  if (!card) return false;
  card.scrollIntoView?.({ block: 'center', behavior: reducedMotion ? 'auto' : 'smooth' });
  card.classList.add('subagent-card--flash');
  setTimeout(() => card.classList.remove('subagent-card--flash'), CARD_FLASH_MS);
  (card.querySelector<HTMLElement>('.subagent-card__head') ?? card).focus({ preventScroll: true });
  return true;
}
