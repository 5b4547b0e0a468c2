// What happened to a tool call, read from the call and its result. The chat rows, the execution summary
// and the companion's status all use this one classification, so they never disagree.
import { countRu } from '@quor/ui';

export interface OutcomeInput {
  observed?: boolean;
  content?: string | null;
  isError?: boolean;
  exitCode?: number | null;
  policyDenied?: boolean;
  code?: string | null;
  needsApproval?: boolean;
  autoApproved?: boolean;
  duplicate?: boolean;
  resultTruncated?: boolean;
  running?: boolean;
}

export type OutcomeKind = 'success' | 'pending' | 'policy' | 'userDenied' | 'error' | 'unobserved';
export type TruncationKind = 'arguments' | 'output';

export interface ToolOutcome {
  kind: OutcomeKind;
  label: string;
  isError: boolean;
  isPending: boolean;
  isPolicyRefusal: boolean;
  isUserDenial: boolean;
  isSuccess: boolean;
  isObserved: boolean;
  duplicate: boolean;
  truncation: TruncationKind | null;
}

export const OUTPUT_TRUNCATION_NOTE =
  'вывод обрезан — показана часть вывода; чтобы получить остальное — сузьте запрос или укажите диапазон';

const FAILURE_START = /^(runtime error|error|ошибка|не удалось|отклон[её]н[оаы]?)(?![\p{L}\p{N}_])/iu;
const ARGUMENTS_CUT = /Аргументы\s+\S+\s+обрезаны/;

function parseObject(content: string): Record<string, unknown> | null {
  const trimmed = content.trim();
  if (!trimmed.startsWith('{')) return null;
  try {
    const value: unknown = JSON.parse(trimmed);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function resultLooksFailed(
  content: string | null | undefined,
  flags: { isError?: boolean; exitCode?: number | null } = {},
): boolean {
  const exit = typeof flags.exitCode === 'number' ? flags.exitCode : null;
  if (flags.isError === true || (exit !== null && exit !== 0)) return true;
  if (flags.isError === false || exit === 0) return false;
  const text = content ?? '';
  const object = parseObject(text);
  if (object) {
    if (
      object.isError === true ||
      object.is_error === true ||
      object.error === true ||
      typeof object.error === 'string'
    )
      return true;
    const code =
      typeof object.exit_code === 'number'
        ? object.exit_code
        : typeof object.exitCode === 'number'
          ? object.exitCode
          : null;
    if (code !== null) return code !== 0;
  }
  return FAILURE_START.test(text.trim());
}

export function truncationKind(content: string | null | undefined, resultTruncated?: boolean): TruncationKind | null {
  const text = content ?? '';
  if (ARGUMENTS_CUT.test(text)) return 'arguments';
  if (resultTruncated === true || text.includes('(вывод обрезан)')) return 'output';
  return null;
}

const isBlank = (value: string | null | undefined) => (value ?? '').trim() === '';

const LABELS: Record<OutcomeKind, string> = {
  success: 'Получен результат',
  pending: 'Ждёт подтверждения',
  policy: 'Отказ политики',
  userDenied: 'Отклонено пользователем',
  error: 'Ошибка',
  unobserved: 'Нет подтверждения',
};

export function classifyToolOutcome(input: OutcomeInput): ToolOutcome {
  const observed = input.observed === true;
  const pending = input.needsApproval === true && input.autoApproved !== true;
  const userDenial = !pending && input.policyDenied === true && isBlank(input.code);
  const policy = !pending && !userDenial && input.policyDenied === true;
  const exit = typeof input.exitCode === 'number' ? input.exitCode : null;
  const error = observed
    ? resultLooksFailed(input.content, { isError: input.isError, exitCode: exit })
    : input.isError === true || (exit !== null && exit !== 0);
  const kind: OutcomeKind = pending
    ? 'pending'
    : userDenial
      ? 'userDenied'
      : policy
        ? 'policy'
        : error
          ? 'error'
          : observed
            ? 'success'
            : 'unobserved';
  const duplicate = input.duplicate === true;
  let label = LABELS[kind];
  if (kind === 'success' && duplicate) label = 'Повтор — не выполнялся';
  if (kind === 'unobserved' && input.running === true) label = 'Ожидаем результат';
  return {
    kind,
    label,
    isError: kind === 'error',
    isPending: kind === 'pending',
    isPolicyRefusal: kind === 'policy',
    isUserDenial: kind === 'userDenied',
    isSuccess: kind === 'success',
    isObserved: observed,
    duplicate,
    truncation: truncationKind(input.content, input.resultTruncated),
  };
}

/** A call and its result as step records carry them. */
export interface CallFlags {
  content?: string;
  isError?: boolean;
  exitCode?: number;
  policyDenied?: boolean;
  code?: string;
  needsApproval?: boolean;
  autoApproved?: boolean;
  duplicate?: boolean;
  resultTruncated?: boolean;
}

/** Each flag from the result when it has one, else from the call; auto-approval when either says so. */
export function outcomeInputOf(call: CallFlags, result: CallFlags | null | undefined, running = false): OutcomeInput {
  const pick = <K extends keyof CallFlags>(key: K): CallFlags[K] =>
    result && result[key] !== undefined ? result[key] : call[key];
  return {
    observed: !!result,
    content: result?.content ?? '',
    isError: pick('isError'),
    exitCode: pick('exitCode'),
    policyDenied: pick('policyDenied'),
    code: pick('code'),
    needsApproval: pick('needsApproval'),
    autoApproved: call.autoApproved === true || result?.autoApproved === true,
    duplicate: pick('duplicate'),
    resultTruncated: pick('resultTruncated'),
    running,
  };
}

export type FailureRole = 'recovered' | 'pending' | 'blocking' | null;

/** Walking back from the last call: a failure a later real success repaired is "recovered". */
export function failureRoles(
  outcomes: readonly ToolOutcome[],
  { running = false }: { running?: boolean } = {},
): FailureRole[] {
  const roles: FailureRole[] = outcomes.map(() => null);
  let laterSuccess = false;
  for (let i = outcomes.length - 1; i >= 0; i -= 1) {
    const outcome = outcomes[i]!;
    if (outcome.isError || outcome.isPolicyRefusal)
      roles[i] = laterSuccess ? 'recovered' : running ? 'pending' : 'blocking';
    if (outcome.isSuccess && !outcome.duplicate) laterSuccess = true;
  }
  return roles;
}

export type SummaryState = 'error' | 'policy' | 'denied' | 'pending' | 'running' | 'unknown' | 'observed';

export interface OutcomeSummary {
  state: SummaryState;
  label: string;
  counter: string;
  blockingErrors: number;
  recoveredErrors: number;
  pendingErrors: number;
}

const ERRORS: [string, string, string] = ['ошибка', 'ошибки', 'ошибок'];
const REFUSALS: [string, string, string] = ['отказ', 'отказа', 'отказов'];

export function summarizeToolOutcomes(
  outcomes: readonly ToolOutcome[],
  { running = false, runError = false }: { running?: boolean; runError?: boolean } = {},
): OutcomeSummary {
  const roles = failureRoles(outcomes, { running });
  const count = (test: (o: ToolOutcome, role: FailureRole) => boolean) =>
    outcomes.filter((o, i) => test(o, roles[i]!)).length;
  const observed = count((o) => o.isObserved);
  const errors = (role: FailureRole) => count((o, r) => o.isError && r === role);
  const refusals = (role: FailureRole) => count((o, r) => o.isPolicyRefusal && r === role);
  const blockingErrors = errors('blocking');
  const recoveredErrors = errors('recovered');
  const pendingErrors = errors('pending');
  const blockingRefusals = refusals('blocking');
  const denials = count((o) => o.isUserDenial);
  const pending = count((o) => o.isPending);
  const unobserved = count((o) => o.kind === 'unobserved');
  const duplicates = count((o) => o.duplicate);
  const parts: string[] = [];
  const add = (n: number, text: string) => {
    if (n > 0) parts.push(text);
  };
  add(blockingErrors, countRu(blockingErrors, ERRORS));
  add(recoveredErrors, `${countRu(recoveredErrors, ERRORS)} — работа продолжена`);
  add(pendingErrors, `${countRu(pendingErrors, ERRORS)} — ход продолжается`);
  add(blockingRefusals, countRu(blockingRefusals, REFUSALS));
  add(refusals('recovered'), `${countRu(refusals('recovered'), REFUSALS)} — работа продолжена`);
  add(refusals('pending'), `${countRu(refusals('pending'), REFUSALS)} — ход продолжается`);
  add(denials, countRu(denials, ['отклонение', 'отклонения', 'отклонений']));
  add(pending, countRu(pending, ['ждёт', 'ждут', 'ждут']));
  add(duplicates, countRu(duplicates, ['повтор', 'повтора', 'повторов']));
  const counter = [`${observed} / ${outcomes.length}`, ...parts].join(' · ');
  const [state, label]: [SummaryState, string] =
    blockingErrors > 0
      ? ['error', 'Ошибки команд агента']
      : runError
        ? ['error', 'Ошибка выполнения задачи']
        : blockingRefusals > 0
          ? ['policy', 'Есть отказы политики']
          : denials > 0
            ? ['denied', 'Есть отклонённые действия']
            : pending > 0
              ? ['pending', 'Ожидаются подтверждения']
              : running
                ? ['running', 'Выполнение задачи']
                : unobserved > 0
                  ? ['unknown', 'Не все результаты подтверждены']
                  : ['observed', 'Результаты действий получены'];
  return { state, label, counter, blockingErrors, recoveredErrors, pendingErrors };
}

// ---------------------------------------------------------------- continuation notes

const READ_MORE = /^\[read_file\] файл продолжается: запросите offset=(\d+)(?:, limit=(\d+))?/;
const READ_RANGE = /^\[read_file\] .* — строки (\d+)-(\d+) из (\d+)/;
const LINE_CUT =
  /\[read_file\] строка (\d+) обрезана по бюджету страницы: показаны первые (\d+) символов из (\d+), опущено (\d+) символов\./;
const RUNTIME_CUT = /^\[runtime\] .*result truncated: (\d+) of (\d+) characters shown/;

/** Where a cut output continues, read from the notes the tools leave at its end. */
export function continuationNote(result: string): string {
  const lines = result.split('\n');
  let lastIndex = lines.length - 1;
  while (lastIndex >= 0 && lines[lastIndex]!.trim() === '') lastIndex -= 1;
  const last = lastIndex >= 0 ? lines[lastIndex]!.trim() : '';
  const more = READ_MORE.exec(last);
  if (more) {
    const offset = Number(more[1]);
    for (let i = lastIndex - 1; i >= 0; i -= 1) {
      const range = READ_RANGE.exec(lines[i]!.trim());
      if (!range) continue;
      if (Number(range[2]) + 1 === offset) {
        return `вывод обрезан — запросите offset=${more[1]}${more[2] ? `, limit=${more[2]}` : ''} — продолжение в выводе`;
      }
      break;
    }
  }
  for (const line of lines) {
    const cut = LINE_CUT.exec(line);
    if (cut)
      return `вывод обрезан — строка ${cut[1]} отдана не полностью: остатка строки в выводе нет (опущено ${cut[4]} символов)`;
  }
  const runtime = RUNTIME_CUT.exec(last);
  if (runtime)
    return `вывод обрезан — продолжения (offset) в выводе нет: рантайм показал ${runtime[1]} из ${runtime[2]} символов`;
  return 'вывод обрезан — точного продолжения (offset) в выводе нет: показана часть вывода; чтобы получить остальное — сузьте запрос или укажите диапазон';
}

/** The note under a row whose output was cut; none for other rows. */
export function stepTruncationNote(step: { result?: string | null; resultTruncated?: boolean }): string | null {
  const result = step.result ?? '';
  return truncationKind(result, step.resultTruncated) === 'output' ? continuationNote(result) : null;
}
