// The header's texts that depend on data: the crumbs, the repository reference and the worker lists.
import { pluralRu } from '@quor/ui';
import { subagentShortLabel } from '../../engine/workers/labels';

/** The last segment of a project folder; backslashes read as slashes, trailing slashes dropped. */
export function projectCrumb(path: string | null | undefined): string {
  if (!path) return 'Задачи';
  const parts = path.replace(/\\/g, '/').replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || path;
}

export function taskCrumb(title: string | null | undefined): string {
  return title && title.trim() !== '' ? title : 'Новая задача';
}

/**
 * The worker's one-line label and its whole plain task as the chat's worker card names it: a delegated brief
 * is named by its first line of substance, not by its Markdown headings.
 */
export function taskSummary(task: string): { text: string; title: string } {
  return subagentShortLabel(task);
}

export interface CrumbStep {
  id: string;
  kind: string;
  toolName?: string;
  content?: string;
}

export interface WorkerRecord {
  id: string;
  task?: string;
  status?: string;
  background?: boolean;
  sessionId?: string;
}

/** The selected worker's task text: the worker record, else the launching call's task/prompt, else its content. */
export function workerTask(
  id: string,
  workers: readonly WorkerRecord[],
  trajectory: readonly CrumbStep[],
): string | null {
  const worker = workers.find((w) => w.id === id);
  if (worker?.task && worker.task.trim()) return worker.task;
  const call = trajectory.find((s) => s.id === id && s.kind === 'tool_call');
  if (!call) return null;
  try {
    const args = JSON.parse(call.content ?? '') as { task?: unknown; prompt?: unknown };
    if (typeof args.task === 'string' && args.task.trim()) return args.task;
    if (typeof args.prompt === 'string' && args.prompt.trim()) return args.prompt;
  } catch {
    // not JSON arguments: the content itself is the text
  }
  return call.content && call.content.trim() ? call.content : null;
}

export type RepoRef = { kind: 'branch'; name: string } | { kind: 'commit'; hash: string };

export function hasGitDir(directories: readonly string[]): boolean {
  return directories.some((d) => d.replace(/[\\/]+$/, '') === '.git');
}

export function parseHead(lines: readonly string[]): RepoRef | null {
  for (const raw of lines) {
    const line = raw.trim();
    const ref = /^ref:\s*refs\/heads\/(.+)$/.exec(line);
    if (ref?.[1]) return { kind: 'branch', name: ref[1] };
    if (/^(?:[0-9a-f]{40}|[0-9a-f]{64})$/.test(line)) return { kind: 'commit', hash: line.slice(0, 7) };
  }
  return null;
}

export function repoLabel(ref: RepoRef): string {
  return ref.kind === 'branch' ? `Ветка ${ref.name}` : `Коммит ${ref.hash}`;
}

const STATUS_ORDER = ['running', 'done', 'failed', 'stopped', 'unknown'];
const known = (s: string | undefined) => (s && STATUS_ORDER.includes(s) ? s : 'unknown');

export interface WorkerRow {
  id: string;
  task: string;
  status: string;
}

export function workerLists(workers: readonly WorkerRecord[]): { rows: WorkerRow[]; background: WorkerRow[] } {
  const toRow = (w: WorkerRecord): WorkerRow => ({ id: w.id, task: w.task ?? '', status: known(w.status) });
  const rows = workers.filter((w) => !w.background).map(toRow);
  const listed = new Set(rows.map((r) => r.id));
  const seen = new Set<string>();
  const background = workers
    .filter((w) => w.background && !listed.has(w.id) && !seen.has(w.id) && seen.add(w.id))
    .map(toRow)
    .sort((a, b) => STATUS_ORDER.indexOf(a.status) - STATUS_ORDER.indexOf(b.status));
  return { rows, background };
}

export function workerCountLabel(prefix: 'Субагенты: ' | 'Фоновые задачи: ', running: number, total: number): string {
  return `${prefix}${running} из ${total} ${pluralRu(running, ['работает', 'работают', 'работают'])}`;
}

export const WORKER_STATE_WORDS: Record<string, string> = {
  running: 'работает',
  done: 'готово',
  stopped: 'остановлен',
  unknown: 'нет результата',
};
