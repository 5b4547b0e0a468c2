// The worker cards' rules: the merge of the workers a turn's journal records with the live records, the
// live line of a running worker, the clock, the result's one-line summary and a log row's outcome.
import type { TrajectoryStep } from '../../sessions/transcript';
import { collapseWhitespace, cutWithEllipsis } from '../../shell/services/api/redact';
import { filledTextOf, textOf, textsOf } from '../../values';
import { normalizeTask } from '../chat/turns';
import { parseArgs } from '../tools/meta';
import { classifyToolOutcome } from '../tools/outcome';
import { journalWorkers, type JournalWorkerStep } from './journalWorkers';

export type WorkerStatus = 'running' | 'done' | 'failed' | 'stopped' | 'unknown';

export interface WorkerStep extends JournalWorkerStep {
  jobId?: string;
  jobCommand?: string;
  jobStatus?: string;
}

export interface WorkerRecord {
  id: string;
  task: string;
  status: WorkerStatus;
  result: string;
  log: WorkerStep[];
  steps?: number;
  agent?: string;
  role?: string;
  currentTool?: string;
  currentToolDetail?: string;
  startedAt?: number;
  finishedAt?: number;
  background?: boolean;
  aliases?: string[];
  journalOnly?: boolean;
}

const STATUSES: readonly string[] = ['running', 'done', 'failed', 'stopped', 'unknown'];
type Obj = Record<string, unknown>;

/** A live record of the run controller as the cards read it; anything without an id and task is skipped. */
export function readWorker(value: unknown): WorkerRecord | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Obj;
  if (typeof v.id !== 'string' || typeof v.task !== 'string') return null;
  const str = (x: unknown) => filledTextOf(x) ?? undefined;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : undefined);
  const log = Array.isArray(v.log)
    ? (v.log.filter((s) => s && typeof s === 'object' && typeof (s as Obj).name === 'string') as WorkerStep[])
    : [];
  const record: WorkerRecord = {
    id: v.id,
    task: v.task,
    status: (STATUSES.includes(String(v.status)) ? v.status : 'unknown') as WorkerStatus,
    result: textOf(v.result),
    log,
  };
  const optional = {
    steps: num(v.steps),
    agent: str(v.agent),
    role: str(v.role),
    currentTool: str(v.currentTool),
    currentToolDetail: str(v.currentToolDetail),
    startedAt: num(v.startedAt),
    finishedAt: num(v.finishedAt),
  };
  for (const [key, value] of Object.entries(optional)) if (value !== undefined) (record as unknown as Obj)[key] = value;
  if (v.background === true) record.background = true;
  if (Array.isArray(v.aliases)) record.aliases = textsOf(v.aliases);
  return record;
}

/**
 * The workers of a turn (or of a whole session): those its journal records, in journal order, each with its
 * live record (same id or alias, else the first unused one with the same task), or rebuilt from the journal
 * alone (a "running" worker then reads "unknown"); live records left over come last.
 */
export function mergeTurnWorkers(steps: readonly TrajectoryStep[], liveWorkers: readonly unknown[]): WorkerRecord[] {
  const live = liveWorkers.map(readWorker).filter((w): w is WorkerRecord => w !== null);
  const journal = journalWorkers(steps);
  if (journal.length === 0) return live;
  const used = new Set<WorkerRecord>();
  const merged = journal.map((j): WorkerRecord => {
    const keys = new Set([j.id, ...j.aliases]);
    let match = live.find((w) => !used.has(w) && (keys.has(w.id) || (w.aliases ?? []).some((a) => keys.has(a))));
    match ??= live.find((w) => !used.has(w) && normalizeTask(w.task) === normalizeTask(j.task));
    if (match) {
      used.add(match);
      return match;
    }
    return {
      id: j.id,
      aliases: j.aliases,
      task: j.task,
      status: j.status === 'running' ? 'unknown' : j.status,
      result: j.result,
      log: j.log,
      journalOnly: true,
    };
  });
  return [...merged, ...live.filter((w) => !used.has(w))];
}

const OBJECT_KEYS = ['command', 'cmd', 'path', 'file', 'query', 'pattern', 'url', 'text', 'content'];

/** What a log step acted on: its command, a named argument, any text argument, else the raw arguments. */
export function stepObjectOf(step: WorkerStep): string {
  if (step.command) return step.command;
  const args = parseArgs(step.args);
  for (const key of OBJECT_KEYS)
    if (typeof args[key] === 'string' && (args[key] as string) !== '') return args[key] as string;
  const any = Object.values(args).find((v): v is string => typeof v === 'string' && v !== '');
  return any ?? step.args ?? '';
}

/** The tool a running worker is in and what it acts on. */
export function subagentLiveLine(worker: WorkerRecord): { name: string | null; detail: string } {
  const last = worker.log[worker.log.length - 1];
  const name = worker.currentTool ?? last?.name ?? null;
  if (!name) return { name: null, detail: '' };
  if (worker.currentTool && worker.currentToolDetail)
    return { name, detail: collapseWhitespace(worker.currentToolDetail) };
  if (last && last.name === name) return { name, detail: stepObjectOf(last) };
  return { name, detail: '' };
}

/** The result's first non-blank line without heading, quote and list marks, bold marks and backticks. */
export function resultSummary(result: string, max = 160): string {
  const line = result.split('\n').find((l) => l.trim() !== '') ?? '';
  const plain = line
    .replace(/^\s{0,3}(#{1,6}\s+|>\s?|[-*+]\s+|\d+[.)]\s+)/, '')
    .replace(/\*\*|__|`/g, '')
    .trim();
  return cutWithEllipsis(plain, max);
}

/** "{mm}:{ss}" while running; "{s} с" or "{m} мин {s} с" once finished; none without valid times. */
export function workerClock(
  worker: Pick<WorkerRecord, 'status' | 'startedAt' | 'finishedAt'>,
  now: number,
): string | null {
  const start = worker.startedAt;
  if (typeof start !== 'number' || !(start > 0)) return null;
  if (worker.status === 'running') {
    const s = Math.max(0, Math.floor((now - start) / 1000));
    return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
  }
  const end = worker.finishedAt;
  if (typeof end !== 'number' || end < start) return null;
  const s = Math.floor((end - start) / 1000);
  return s < 60 ? `${s} с` : `${Math.floor(s / 60)} мин ${s % 60} с`;
}

const JOB_WORDS: Record<string, string> = {
  running: 'выполняется',
  done: 'завершена',
  failed: 'ошибка',
  killed: 'остановлена',
};
const JOB_TOOL_WORDS: Record<string, string> = {
  job_list: 'список заданий',
  job_output: 'вывод задания',
  job_kill: 'остановка задания',
};

export function backgroundShell(step: WorkerStep): { jobId: string | null; command: string | null } | null {
  if (step.name !== 'shell') return null;
  const args = parseArgs(step.args);
  if (args.run_in_background !== true) return null;
  const jobId = step.jobId ?? /job-\d+/.exec(step.result ?? '')?.[0] ?? null;
  const fromArgs = args.command;
  return {
    jobId,
    command: step.jobCommand ?? (typeof fromArgs === 'string' ? fromArgs : null) ?? step.command ?? null,
  };
}

/** The outcome a log row shows after its name and object. */
export function loopStepOutcome(step: WorkerStep): string {
  const outcome = classifyToolOutcome({
    observed: step.result !== undefined,
    content: step.result ?? null,
    isError: step.isError,
    exitCode: step.exitCode ?? null,
    policyDenied: step.policyDenied,
    code: step.code ?? null,
    needsApproval: step.needsApproval,
    autoApproved: step.autoApproved,
    resultTruncated: step.resultTruncated,
  });
  if (outcome.isPending) return 'ждёт подтверждения';
  if (outcome.isUserDenial) return 'отклонено пользователем';
  if (outcome.isPolicyRefusal) return 'отказ политики';
  if (typeof step.exitCode === 'number') return `→ exit ${step.exitCode}`;
  if (outcome.isError) return '→ ошибка';
  const job = backgroundShell(step);
  if (job) return job.jobId ? `→ ${job.jobId}: ${jobWord(step.jobStatus)}` : '→ запуск не подтверждён';
  if (JOB_TOOL_WORDS[step.name] && step.result !== undefined) return `→ ${JOB_TOOL_WORDS[step.name]}`;
  return step.result !== undefined ? '→ ок' : '→ нет результата';
}

export function jobWord(status: string | undefined): string {
  return JOB_WORDS[status ?? ''] ?? 'неизвестно';
}

export const STATUS_LABELS: Record<WorkerStatus, string> = {
  running: 'Работает',
  done: 'Готово',
  failed: 'Ошибка',
  stopped: 'Остановлен',
  unknown: 'Нет результата',
};
