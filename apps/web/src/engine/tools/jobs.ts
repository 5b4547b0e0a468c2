// Background jobs of the daemon: the record as it reports it, the job client, the three job tools and the
// background shell start. Nothing here invents a job or a status the daemon did not state.
import { isToolsUnreachable, toolsFetch } from '../../daemon/transport';
import { readBodyCapped } from '../../shell/services/api/bodies';
import { formatDuration, shortenText } from './text';
import { errorResult, type ToolResult } from './types';
import { errorText, isFilledText, isFiniteNumber, isNonBlankText, isObject, textOr, trimmedTextOf } from '../../values';

export type JobStatus = 'running' | 'done' | 'failed' | 'killed';
const JOB_STATUSES: readonly string[] = ['running', 'done', 'failed', 'killed'];
const MAX_JOB_REPLY_BYTES = 16 * 1024 * 1024;
export const DEFAULT_JOB_WAIT_MS = 30_000;

export interface JobRecord {
  id: string;
  status: JobStatus;
  command: string;
  startedAt: string;
  kind?: string;
  endedAt?: string;
  exitCode?: number;
  bytesOut?: number;
  bytesErr?: number;
  lastLine?: string;
  persistent?: true;
  truncated?: true;
}

type Obj = Record<string, unknown>;

/** A record with the four required fields, else null; `fallbackId` stands in for a missing `id`. */
export function parseJobRecord(value: unknown, fallbackId?: string): JobRecord | null {
  if (!isObject(value)) return null;
  const id = isFilledText(value.id) ? value.id : fallbackId;
  const { status, command, startedAt } = value;
  if (!isFilledText(id) || typeof status !== 'string' || !JOB_STATUSES.includes(status) || typeof command !== 'string')
    return null;
  if (!isFilledText(startedAt) || Number.isNaN(Date.parse(startedAt))) return null;
  const job: JobRecord = { id, status: status as JobStatus, command, startedAt };
  if (typeof value.kind === 'string') job.kind = value.kind;
  if (typeof value.endedAt === 'string') job.endedAt = value.endedAt;
  for (const key of ['exitCode', 'bytesOut', 'bytesErr'] as const) {
    const n = value[key];
    if (isFiniteNumber(n)) job[key] = n;
  }
  if (typeof value.lastLine === 'string') job.lastLine = value.lastLine;
  if (value.persistent === true) job.persistent = true;
  if (value.truncated === true) job.truncated = true;
  return job;
}

export const JOB_STATUS_LABELS: Readonly<Record<string, string>> = Object.freeze({
  running: 'выполняется',
  done: 'завершена',
  failed: 'ошибка',
  killed: 'остановлена',
});

export function jobStatusLabel(status: string): string {
  return JOB_STATUS_LABELS[status] ?? 'неизвестно';
}

export function jobStartedText(job: JobRecord): string {
  const name = job.kind ? `${job.id} (${job.kind})` : job.id;
  const command = job.command.trim() !== '' ? shortenText(job.command, 200) : '(команда не передана)';
  const persistent = job.persistent ? '; процесс объявлен постоянным и не завершается вместе с вызовом' : '';
  return [
    `Фоновая команда запущена: ${name} — «${command}».`,
    `статус: ${jobStatusLabel(job.status)}; это ЗАПУЩЕННОЕ задание, а не завершённая команда${persistent}.`,
    'Вывод читается через job_output (offset → nextOffset, ничего не перечитывается), состояние — job_list, остановка — job_kill. Задание живёт в процессе демона: после его перезапуска список пуст.',
  ].join('\n');
}

/** A started background job as a tool result: the started text, with the job's id, status and command. */
export function jobStartedResult(job: JobRecord): ToolResult {
  return {
    content: jobStartedText(job),
    isError: false,
    jobId: job.id,
    jobStatus: job.status,
    jobCommand: job.command,
  };
}

// ---- the job client

/** Why a job request failed: the job is unknown, the daemon refused, it could not be reached, or its reply broke the contract. */
export type JobFailureKind = 'not_found' | 'daemon' | 'unreachable' | 'malformed';
export type JobFailure = { ok: false; kind: JobFailureKind; notFound: boolean; text: string; code?: string };
export type JobAnswer<T> = ({ ok: true } & T) | JobFailure;

export interface JobScope {
  workspace?: string | null;
  sessionId?: string | null;
  signal?: AbortSignal | null;
}

const CONTRACT_TEXT = 'Ответ демона не соответствует контракту заданий — данные не показаны (ничего не выдумано).';
const CONTRACT_FAILURE: JobFailure = { ok: false, kind: 'malformed', notFound: false, text: CONTRACT_TEXT };

export function jobNotFoundText(id: string): string {
  return `Задание ${id} не найдено (JOB_NOT_FOUND). Задания принадлежат сессии, которая их запустила, и живут в процессе демона: другая сессия их не видит, а после перезапуска демона они не восстанавливаются.`;
}

/** "{code}: {error}", either alone, or "HTTP {status}". */
export function refusalDetail(status: number, body: Obj | null): string {
  const code = trimmedTextOf(body?.code);
  const error = trimmedTextOf(body?.error);
  const detail = [code, error].filter((part) => part !== '').join(': ');
  return detail === '' ? `HTTP ${status}` : detail;
}

function scopeQuery(scope: JobScope, extra: Record<string, string> = {}): string {
  const query = new URLSearchParams(extra);
  if (scope.workspace) query.set('workspace', scope.workspace);
  if (scope.sessionId) query.set('session_id', scope.sessionId);
  const text = query.toString();
  return text === '' ? '' : `?${text}`;
}

/** The daemon's refusal as the job client and the MCP calls word it. */
export function jobRefusalText(status: number, body: Obj | null): string {
  return `Демон отклонил запрос заданий: ${refusalDetail(status, body)}.`;
}

async function jobRequest(
  path: string,
  init: Parameters<typeof toolsFetch>[1],
  scope: JobScope,
): Promise<{ ok: true; body: Obj } | JobFailure> {
  let status: number;
  let okStatus: boolean;
  let body: unknown;
  try {
    const response = await toolsFetch(path, {
      ...init,
      signal: scope.signal ?? null,
      ...(scope.workspace ? { daemonToken: true } : {}),
    });
    status = response.status;
    okStatus = response.ok;
    const text = await readBodyCapped(response, MAX_JOB_REPLY_BYTES, { signal: scope.signal ?? undefined });
    try {
      body = text === '' ? null : JSON.parse(text);
    } catch {
      body = undefined;
    }
  } catch (error) {
    if (scope.signal?.aborted) throw error;
    const message = errorText(error);
    return {
      ok: false,
      kind: 'unreachable',
      notFound: false,
      text: isToolsUnreachable(error)
        ? message
        : `Демон заданий недоступен: ${message}. Список не получен — это не «заданий нет».`,
    };
  }
  const obj = isObject(body) ? body : null;
  if (obj && obj.code === 'JOB_NOT_FOUND')
    return { ok: false, kind: 'not_found', notFound: true, text: '', code: 'JOB_NOT_FOUND' };
  if (!okStatus) {
    const failure: JobFailure = { ok: false, kind: 'daemon', notFound: false, text: jobRefusalText(status, obj) };
    if (obj && typeof obj.code === 'string') failure.code = obj.code;
    return failure;
  }
  if (!obj) return CONTRACT_FAILURE;
  return { ok: true, body: obj };
}

function failureFor(id: string, failure: JobFailure): string {
  return failure.notFound ? jobNotFoundText(id) : failure.text;
}

export async function listJobs(scope: JobScope = {}): Promise<JobAnswer<{ jobs: JobRecord[]; skipped: number }>> {
  const answer = await jobRequest(`/jobs${scopeQuery(scope)}`, { method: 'GET' }, scope);
  if (!answer.ok) return answer;
  if (!Array.isArray(answer.body.jobs)) return CONTRACT_FAILURE;
  const jobs: JobRecord[] = [];
  let skipped = 0;
  for (const item of answer.body.jobs) {
    const job = parseJobRecord(item);
    if (job) jobs.push(job);
    else skipped += 1;
  }
  return { ok: true, jobs, skipped };
}

export interface JobWait {
  wait?: boolean;
  timeoutMs?: number;
}

function waitQuery(wait: JobWait): Record<string, string> {
  if (wait.wait !== true) return {};
  const ms = isFiniteNumber(wait.timeoutMs) && wait.timeoutMs > 0 ? Math.round(wait.timeoutMs) : DEFAULT_JOB_WAIT_MS;
  return { wait: 'true', timeout_ms: String(ms) };
}

function waitDeadline(wait: JobWait): number | undefined {
  return wait.wait === true ? Number(waitQuery(wait).timeout_ms) : undefined;
}

export interface JobDetail {
  job: JobRecord;
  tail?: string;
  waited?: 'settled' | 'timeout';
  truncated?: boolean;
}

export async function getJob(id: string, scope: JobScope = {}, wait: JobWait = {}): Promise<JobAnswer<JobDetail>> {
  const deadline = waitDeadline(wait);
  const answer = await jobRequest(
    `/jobs/${encodeURIComponent(id)}${scopeQuery(scope, waitQuery(wait))}`,
    { method: 'GET', ...(deadline !== undefined ? { timeoutMs: deadline } : {}) },
    scope,
  );
  if (!answer.ok) return answer;
  const body = answer.body;
  const job = parseJobRecord(isObject(body.job) ? body.job : body);
  if (!job) return CONTRACT_FAILURE;
  const detail: JobDetail = { job };
  if (typeof body.tail === 'string') detail.tail = body.tail;
  if (body.waited === 'settled' || body.waited === 'timeout') detail.waited = body.waited;
  if (body.truncated === true) detail.truncated = true;
  return { ok: true, ...detail };
}

export interface JobChunk {
  chunk: string;
  nextOffset: number;
  eof: boolean;
  truncated: boolean;
}

export async function readJobOutput(
  id: string,
  offset: number,
  scope: JobScope = {},
  wait: JobWait = {},
): Promise<JobAnswer<JobChunk>> {
  const deadline = waitDeadline(wait);
  const from = Number.isFinite(offset) && offset > 0 ? Math.floor(offset) : 0;
  const answer = await jobRequest(
    `/jobs/${encodeURIComponent(id)}/output${scopeQuery(scope, { offset: String(from), ...waitQuery(wait) })}`,
    { method: 'GET', ...(deadline !== undefined ? { timeoutMs: deadline } : {}) },
    scope,
  );
  if (!answer.ok) return answer;
  const { chunk, nextOffset, eof, truncated } = answer.body;
  if (typeof chunk !== 'string' || !isFiniteNumber(nextOffset) || nextOffset < 0) {
    return CONTRACT_FAILURE;
  }
  return { ok: true, chunk, nextOffset, eof: eof === true, truncated: truncated === true };
}

export async function killJob(
  id: string,
  scope: JobScope = {},
  journaled = false,
): Promise<JobAnswer<{ id: string; status: string }>> {
  const body: Obj = {};
  if (scope.sessionId) body.session_id = scope.sessionId;
  if (journaled) body.journal = false;
  const hasBody = Object.keys(body).length > 0;
  const answer = await jobRequest(
    `/jobs/${encodeURIComponent(id)}/kill${scope.workspace ? `?workspace=${encodeURIComponent(scope.workspace)}` : ''}`,
    {
      method: 'POST',
      daemonToken: true,
      ...(hasBody ? { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) } : {}),
    },
    { ...scope, sessionId: null },
  );
  if (!answer.ok) return answer;
  if (typeof answer.body.status !== 'string') return CONTRACT_FAILURE;
  return { ok: true, id: textOr(answer.body.id, id), status: answer.body.status };
}

// ---- output reading state of the jobs view

export interface JobOutputState {
  shown: string;
  nextOffset: number;
  eof: boolean;
  truncated: boolean;
}

// ---- the job tools

export interface JobToolContext extends JobScope {
  journaled?: boolean;
  now?: () => number;
}

function jobElapsed(job: JobRecord, now: number): string {
  const start = Date.parse(job.startedAt);
  const end = job.status === 'running' ? now : job.endedAt ? Date.parse(job.endedAt) : Number.NaN;
  const text = Number.isFinite(start) && Number.isFinite(end) ? formatDuration(end - start) : '';
  if (text === '') return '';
  return job.status === 'running' ? `, идёт ${text}` : `, за ${text}`;
}

function skippedNote(skipped: number): string {
  return `записей не по контракту пропущено: ${skipped} (не показаны, а не выдуманы).`;
}

const capitalized = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export async function jobListTool(context: JobToolContext): Promise<ToolResult> {
  const answer = await listJobs(context);
  if (!answer.ok) return errorResult(`job_list: ${failureFor('', answer)}`, answer.code);
  if (answer.jobs.length === 0) {
    const base =
      'Заданий нет: в этой сессии не запущено ни одной фоновой команды. Запуск — shell с run_in_background: true. Список живёт в процессе демона и после его перезапуска пуст.';
    return {
      content: answer.skipped > 0 ? `${base} ${capitalized(skippedNote(answer.skipped))}` : base,
      isError: false,
    };
  }
  const now = (context.now ?? Date.now)();
  const lines = [`Задания этой сессии: ${answer.jobs.length}`];
  if (answer.skipped > 0) lines.push(skippedNote(answer.skipped));
  for (const job of answer.jobs) {
    const exit = typeof job.exitCode === 'number' ? `; код выхода ${job.exitCode}` : '';
    const last = job.lastLine !== undefined ? `; последняя строка: «${shortenText(job.lastLine, 200)}»` : '';
    lines.push(
      `- ${job.id}: ${jobStatusLabel(job.status)}${jobElapsed(job, now)}${exit} — «${shortenText(job.command, 200)}»${last}`,
    );
  }
  return { content: lines.join('\n'), isError: false };
}

function jobIdArg(value: unknown): string | null {
  return isNonBlankText(value) ? value.trim() : null;
}

function jobIdRefusal(tool: string): ToolResult {
  return errorResult(
    `${tool}: id должен быть непустой строкой — возьмите id из ответа shell (run_in_background) или job_list.`,
    'INVALID_ARGUMENT',
  );
}

export async function jobOutputTool(args: Obj, context: JobToolContext): Promise<ToolResult> {
  const id = jobIdArg(args.id);
  if (id === null) return jobIdRefusal('job_output');
  let offset = 0;
  const raw = args.offset;
  if (raw !== undefined && raw !== null && raw !== '') {
    const n = typeof raw === 'string' ? Number(raw.trim()) : raw;
    if (!isFiniteNumber(n) || n < 0 || (typeof raw === 'string' && raw.trim() === '')) {
      return errorResult(
        `job_output: offset должен быть неотрицательным числом (получено: ${JSON.stringify(raw)}).`,
        'INVALID_ARGUMENT',
      );
    }
    offset = Math.floor(n);
  }
  const wait: JobWait = {};
  if (args.wait === true) {
    wait.wait = true;
    if (isFiniteNumber(args.timeout_ms)) wait.timeoutMs = args.timeout_ms;
  }
  const answer = await readJobOutput(id, offset, context, wait);
  if (!answer.ok) {
    const code = answer.notFound ? 'JOB_NOT_FOUND' : answer.code;
    return errorResult(`job_output: ${failureFor(id, answer)}`, code, { jobId: id });
  }
  const lines = [
    `Вывод задания ${id} (следующий offset: ${answer.nextOffset}${answer.eof ? '; это конец вывода' : ''}):`,
  ];
  if (answer.truncated)
    lines.push('вывод ограничен: старшие байты отброшены демоном (его собственная пометка truncated).');
  lines.push(answer.chunk !== '' ? answer.chunk : '(нового вывода нет)');
  const result: ToolResult = { content: lines.join('\n'), isError: false, jobId: id };
  if (answer.truncated) result.truncated = true;
  return result;
}

export async function jobKillTool(args: Obj, context: JobToolContext): Promise<ToolResult> {
  const id = jobIdArg(args.id);
  if (id === null) return jobIdRefusal('job_kill');
  const answer = await killJob(id, context, context.journaled === true);
  if (!answer.ok) {
    const code = answer.notFound ? 'JOB_NOT_FOUND' : answer.code;
    return errorResult(`job_kill: ${failureFor(id, answer)}`, code, { jobId: id });
  }
  if (answer.status === 'killed')
    return {
      content: `Задание ${id} остановлено (статус: остановлена).`,
      isError: false,
      jobId: id,
      jobStatus: 'killed',
    };
  if (answer.status === 'running') {
    return errorResult(
      `job_kill: остановка задания ${id} не подтверждена — демон всё ещё сообщает статус «выполняется». Проверьте job_list.`,
      undefined,
      { jobId: id, jobStatus: 'running' },
    );
  }
  return {
    content: `Задание ${id} уже не выполняется (статус: ${jobStatusLabel(answer.status)}) — останавливать нечего, повторная остановка безопасна.`,
    isError: false,
    jobId: id,
    jobStatus: answer.status,
  };
}
