// The tools a main run supervises its workers with, the owner question, and the arguments of a launch. No tool
// here throws: every refusal is a result with `isError`, except an abort of the run during a wait.
import type { ToolResult, ToolRunContext } from '../tools/types';
import type { QuestionAsker, QuestionOption, WorkerSnapshot, WorkerSupervision } from './types';
import { UNTITLED_TASK } from './launch';
import { workerDetailText, workerListText, workerStatusLabel, workerWaitText } from './workerTexts';
import { abortReason, errorText, isAbortError, isNonBlankText, jsonObjectOf, trimmedTextOf } from '../../values';

export const DEFAULT_WAIT_MS = 60000;
export const MIN_WAIT_MS = 1000;
export const MAX_WAIT_MS = 600000;
export const MAX_WORKER_MESSAGE_CHARS = 2000;

const SUPERVISION_KEYS = ['supervision', 'workers', 'workerSupervision'] as const;
const ASKER_KEYS = ['questions', 'askUser', 'userQuestions'] as const;

const ok = (content: string): ToolResult => ({ content, isError: false });
const fail = (content: string): ToolResult => ({ content, isError: true });

/** The first context member that offers all four supervision operations. */
export function findSupervision(context: ToolRunContext | null | undefined): WorkerSupervision | null {
  for (const key of SUPERVISION_KEYS) {
    const value = context?.[key] as Partial<WorkerSupervision> | undefined;
    if (
      value &&
      typeof value === 'object' &&
      typeof value.listWorkers === 'function' &&
      typeof value.waitForWorker === 'function' &&
      typeof value.messageWorker === 'function' &&
      typeof value.stopWorker === 'function'
    ) {
      return value as WorkerSupervision;
    }
  }
  return null;
}

export function findQuestionAsker(context: ToolRunContext | null | undefined): QuestionAsker | null {
  for (const key of ASKER_KEYS) {
    const value = context?.[key] as Partial<QuestionAsker> | undefined;
    if (value && typeof value === 'object' && typeof value.ask === 'function') return value as QuestionAsker;
  }
  return null;
}

function argsOf(argsText: string): Record<string, unknown> {
  return jsonObjectOf(argsText) ?? {};
}

// A refusal the tool answers with, carried out of nested lookups.
class Refusal extends Error {
  constructor(readonly result: ToolResult) {
    super('refused');
  }
}

async function lookUp(tool: string, supervision: WorkerSupervision, id: string): Promise<WorkerSnapshot | null> {
  try {
    const list = await supervision.listWorkers(id);
    return (list ?? []).find((w) => w.id === id) ?? null;
  } catch (error) {
    throw new Refusal(fail(`${tool}: не удалось прочитать состояние воркеров — ${errorText(error)}`));
  }
}

async function found(tool: string, supervision: WorkerSupervision, id: string): Promise<WorkerSnapshot> {
  const worker = await lookUp(tool, supervision, id);
  if (!worker) {
    throw new Refusal(
      fail(
        `${tool}: воркер не найден: ${id}. Видны только воркеры текущей сессии; полный список даёт инструмент workers.`,
      ),
    );
  }
  return worker;
}

function waitTimeout(value: unknown): number | ToolResult {
  if (value === undefined || value === null || value === '') return DEFAULT_WAIT_MS;
  const n = typeof value === 'number' ? value : isNonBlankText(value) ? Number(value) : NaN;
  if (!Number.isFinite(n))
    return fail('worker_wait: timeout_ms должен быть числом от 1000 до 600000 мс (по умолчанию 60000).');
  if (n < MIN_WAIT_MS || n > MAX_WAIT_MS) {
    return fail(
      `worker_wait: timeout_ms=${n} вне диапазона 1000–600000 мс. По умолчанию 60000 мс, максимум 600000 мс (10 минут).`,
    );
  }
  return Math.round(n);
}

function untilAborted<T>(work: Promise<T>, signal: AbortSignal | null | undefined): Promise<T> {
  if (!signal) return work;
  if (signal.aborted) return Promise.reject(abortReason(signal));
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortReason(signal));
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

/** `workers`, `worker_wait`, `worker_message` or `worker_stop` against the run context's supervision. */
export async function runWorkerTool(
  name: string,
  argsText: string,
  context: ToolRunContext,
  now: () => number = Date.now,
): Promise<ToolResult> {
  const supervision = findSupervision(context);
  if (!supervision) {
    return fail(
      `${name}: управление воркерами недоступно в этом запуске — родительская сессия не подключила наблюдение за воркерами. Уже запущенные воркеры продолжают работу; их состояние видно в карточке воркеров.`,
    );
  }
  const args = argsOf(argsText);
  const listing = name === 'workers' && (args.id === undefined || args.id === null);
  const id = trimmedTextOf(args.id);
  if (!listing && id === '')
    return fail(`${name}: id должен быть непустой строкой — возьмите id из вывода инструмента workers.`);

  try {
    switch (name) {
      case 'workers': {
        if (!listing) return ok(workerDetailText(await found(name, supervision, id)));
        let all: WorkerSnapshot[];
        try {
          all = (await supervision.listWorkers()) ?? [];
        } catch (error) {
          return fail(`${name}: не удалось прочитать состояние воркеров — ${errorText(error)}`);
        }
        if (all.length === 0)
          return ok(
            'Воркеров нет: в этой сессии не запущено ни одного субагента. Запуск — инструментами spawn_subagent/delegate.',
          );
        return ok(workerListText(all));
      }
      case 'worker_wait': {
        const timeout = waitTimeout(args.timeout_ms);
        if (typeof timeout !== 'number') return timeout;
        const before = await found(name, supervision, id);
        const started = now();
        let after: WorkerSnapshot | null | undefined;
        try {
          after = await untilAborted(supervision.waitForWorker(id, timeout), context.signal);
        } catch (error) {
          if (isAbortError(error) || context.signal?.aborted) throw error;
          return fail(`${name}: не удалось прочитать состояние воркеров — ${errorText(error)}`);
        }
        const worker = after ?? before;
        return {
          content: workerWaitText(worker, now() - started, timeout),
          isError: worker.status === 'failed' || worker.status === 'unknown',
        };
      }
      case 'worker_message': {
        const text = trimmedTextOf(args.text);
        if (text === '')
          return fail('worker_message: text должен быть непустой строкой — сформулируйте указание воркеру.');
        const length = Array.from(text).length;
        if (length > MAX_WORKER_MESSAGE_CHARS)
          return fail(`worker_message: text длиной ${length} символов превышает лимит 2000. Сократите указание.`);
        const worker = await found(name, supervision, id);
        if (worker.status !== 'running') {
          return fail(
            `worker_message: воркер ${id} уже не работает (статус: ${workerStatusLabel(worker.status)}) — указание не доставлено. Итог смотрите в worker_wait ${id} или workers ${id}.`,
          );
        }
        if (!(await supervision.messageWorker(id, text))) {
          const again = await lookUp(name, supervision, id);
          return fail(
            `worker_message: указание не принято воркером ${id} — живого прогона для него нет (статус: ${workerStatusLabel(again?.status)}). В контекст воркера оно НЕ попало. Проверьте инструментом workers.`,
          );
        }
        return ok(
          `worker_message: указание принято в очередь воркера ${id} — он увидит его в следующем запросе, пока прогон продолжается. Если прогон завершится раньше, указание останется в его транскрипте как недоставленное (это видно в workers ${id}). Прогресс — инструментом workers, итог — worker_wait.`,
        );
      }
      case 'worker_stop': {
        const worker = await found(name, supervision, id);
        if (worker.status !== 'running') {
          return ok(
            `Воркер ${id} уже не работает (статус: ${workerStatusLabel(worker.status)}) — останавливать нечего. Повторная остановка безопасна.`,
          );
        }
        if (await supervision.stopWorker(id))
          return ok(
            `Остановка воркера ${id} запрошена. Он завершится на ближайшем шаге; убедиться можно инструментом workers.`,
          );
        const again = await lookUp(name, supervision, id);
        if (!again || again.status !== 'running') {
          return ok(
            `Воркер ${id} уже не работает (статус: ${workerStatusLabel(again?.status)}) — останавливать нечего.`,
          );
        }
        return fail(
          `worker_stop: остановка воркера ${id} не подтверждена — он всё ещё работает. Повторите вызов или проверьте статус инструментом workers.`,
        );
      }
      default:
        return fail(`${name}: не инструмент управления воркерами.`);
    }
  } catch (error) {
    if (error instanceof Refusal) return error.result;
    if (isAbortError(error) || context.signal?.aborted) throw error;
    return fail(`${name}: не удалось прочитать состояние воркеров — ${errorText(error)}`);
  }
}

const QUESTION_LIMIT = 300;
const OPTION_ID_LIMIT = 64;
const OPTION_LABEL_LIMIT = 80;

function checkOptions(value: unknown): QuestionOption[] | string {
  if (!Array.isArray(value)) return 'options должен быть массивом из 1..4 вариантов { id, label }.';
  if (value.length < 1 || value.length > 4) return `options: получено ${value.length} вариантов, допустимо 1..4.`;
  const options: QuestionOption[] = [];
  for (const item of value) {
    if (item === null || typeof item !== 'object' || Array.isArray(item))
      return 'options: каждый вариант должен быть объектом { id, label }.';
    const raw = item as Record<string, unknown>;
    const id = trimmedTextOf(raw.id);
    if (id === '') return 'options: у каждого варианта должен быть непустой строковый id.';
    if (Array.from(id).length > OPTION_ID_LIMIT)
      return `options: id длиной ${Array.from(id).length} превышает лимит 64.`;
    const label = trimmedTextOf(raw.label);
    if (label === '') return `options: у варианта ${id} должна быть непустая строковая label.`;
    if (Array.from(label).length > OPTION_LABEL_LIMIT)
      return `options: label длиной ${Array.from(label).length} превышает лимит 80.`;
    if (options.some((o) => o.id === id)) return `options: id ${id} повторяется — варианты должны быть различимы.`;
    options.push({ id, label });
  }
  return options;
}

/** `ask_user_question`: asks the owner through the run's question broker and waits for the answer. */
export async function runAskUserQuestion(argsText: string, context: ToolRunContext): Promise<ToolResult> {
  const asker = findQuestionAsker(context);
  if (!asker) {
    return fail(
      'ask_user_question: субагент не может задать вопрос пользователю — у этого запуска нет человеческой поверхности (воркер/дочерний прогон или headless-вызов). Вопрос не задан, ответа нет.',
    );
  }
  const args = argsOf(argsText);
  const question = trimmedTextOf(args.question);
  if (question === '') return fail('ask_user_question: question должен быть непустой строкой.');
  const length = Array.from(question).length;
  if (length > QUESTION_LIMIT)
    return fail(`ask_user_question: question длиной ${length} символов превышает лимит 300.`);
  const options = checkOptions(args.options);
  if (typeof options === 'string') return fail(`ask_user_question: ${options}`);

  let answer;
  try {
    answer = await asker.ask({ question, options, allowText: args.allowText === true });
  } catch (error) {
    if (isAbortError(error) || context.signal?.aborted) throw error;
    return fail(`ask_user_question: вопрос не доставлен — ${errorText(error)}. Ответа нет.`);
  }
  if (answer?.kind === 'answered') {
    if (answer.option && typeof answer.option.id === 'string') {
      return ok(`ask_user_question: пользователь выбрал вариант «${answer.option.label}» (id: ${answer.option.id}).`);
    }
    const text = trimmedTextOf(answer.text);
    if (text !== '') return ok(`ask_user_question: пользователь ответил текстом: «${text}».`);
    return fail('ask_user_question: ответ получен, но он пуст — считайте, что ответа нет.');
  }
  if (answer?.kind === 'timeout') {
    return fail(
      'ask_user_question: ответа нет — вопрос снят (пользователь не ответил за отведённое время). Ответ не выдуман.',
    );
  }
  const reason =
    answer && 'reason' in answer && typeof answer.reason === 'string' ? answer.reason : 'причина не указана';
  return fail(`ask_user_question: ответа нет — вопрос снят (${reason}). Ответ не выдуман.`);
}

export interface SpawnArguments {
  task: string;
  background: boolean;
  agent?: string;
}

/** The arguments of `spawn_subagent` and `delegate`; unreadable arguments fall back to the defaults. */
export function spawnArguments(argsText: string): SpawnArguments {
  const args = argsOf(argsText);
  const spawn: SpawnArguments = {
    task: isNonBlankText(args.task) ? args.task : UNTITLED_TASK,
    background: args.background === true,
  };
  if (isNonBlankText(args.agent)) spawn.agent = args.agent.trim();
  return spawn;
}
