// The automatically gathered part of a report: the crash seed, the diagnostics blocks of a crash and of a
// failed run, and the plain-text form of a whole report. Everything here passes the scrubber.
import { codePointLength, cutReportText, sanitizeReportText, scrubReportText } from '../services/sanitize';
import { reportEnvironment, type ReportEnvironment } from './environment';
import { isObject } from '../../values';

export type ReportKind = 'bug' | 'issue' | 'feature';

export const REPORT_KINDS: readonly { value: ReportKind; label: string }[] = [
  { value: 'bug', label: 'Ошибка' },
  { value: 'issue', label: 'Проблема' },
  { value: 'feature', label: 'Идея' },
];

export function reportKindLabel(kind: ReportKind): string {
  return REPORT_KINDS.find((k) => k.value === kind)?.label ?? kind;
}

export interface ReportError {
  name?: unknown;
  message?: unknown;
  stack?: unknown;
}

export interface RunToolStep {
  name?: unknown;
  phase?: unknown;
  outcome?: unknown;
  status?: unknown;
  code?: unknown;
  exitCode?: unknown;
  durationMs?: unknown;
  truncated?: unknown;
  timedOut?: unknown;
  summary?: unknown;
  args?: unknown;
  result?: unknown;
  error?: unknown;
}

export interface RunContext {
  runtime?: Record<string, unknown> | null;
  error?: { source?: unknown; type?: unknown; message?: unknown; details?: unknown; stack?: unknown } | null;
  reachability?: { daemon?: unknown; tools?: unknown } | null;
  toolSteps?: RunToolStep[] | null;
  logTailWasCut?: boolean;
}

export interface ReportSeed {
  kind?: ReportKind;
  title?: string;
  description?: string;
  error?: { name: string; message: string; stack?: string };
  runContext?: RunContext;
}

export const DIAGNOSTICS_MAX = 6000;
export const LOG_MAX = 4000;
export const RUN_FIELD_MAX = 120;
export const TOOL_FIELD_MAX = 320;
export const MAX_TOOL_STEPS = 12;
export const CRASH_TITLE_MAX = 120;
export const NO_DATA = 'нет данных';
export const DIAGNOSTICS_HEADER = 'Диагностика (собрана автоматически, секреты и посторонние пути вырезаны):';
export const LOG_HEADER = 'Журнал приложения (последние записи):';
export const LOG_CUT_NOTE = 'Журнал обрезан: показаны только последние записи.';
export const TOOL_STEPS_OMITTED = 'Подробные сводки шагов инструментов опущены из-за общего ограничения размера.';
export const LOG_OMITTED = 'Подробные записи журнала опущены из-за общего ограничения размера.';
export const RENDER_ERROR_CONTEXT = 'Ошибка отрисовки интерфейса';

function firstLine(value: unknown): string {
  const text = typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
  return text.split(/\r?\n/, 1)[0] ?? '';
}

function scrubbedName(value: unknown): string {
  return scrubReportText(firstLine(value)).trim() || 'Error';
}

export function errorReportSeed(error: ReportError | null | undefined, context?: string): ReportSeed {
  const name = scrubbedName(error?.name);
  const message = sanitizeReportText(firstLine(error?.message)).trim();
  const rawTitle = (message ? `Сбой: ${message}` : 'Сбой без сообщения').replace(/[\r\n]+/g, ' ');
  const title =
    codePointLength(rawTitle) > CRASH_TITLE_MAX ? `${[...rawTitle].slice(0, CRASH_TITLE_MAX - 1).join('')}…` : rawTitle;
  const lines: string[] = [];
  if (context && context.trim() !== '') lines.push(sanitizeReportText(context));
  lines.push(`Ошибка: ${name}`, `Сообщение: ${message}`, '', 'Что вы делали перед этим: ');
  const seedError: { name: string; message: string; stack?: string } = {
    name,
    message: sanitizeReportText(typeof error?.message === 'string' ? error.message : ''),
  };
  if (typeof error?.stack === 'string' && error.stack !== '') seedError.stack = sanitizeReportText(error.stack);
  return { kind: 'bug', title, description: sanitizeReportText(lines.join('\n')), error: seedError };
}

/** The seed of the render-error screen: the crash plus a run context that names the render as the source. */
export function renderErrorSeed(error: ReportError, environment: ReportEnvironment = reportEnvironment()): ReportSeed {
  const seed = errorReportSeed(error, RENDER_ERROR_CONTEXT);
  return {
    ...seed,
    runContext: {
      runtime: { appVersion: environment.appVersion, platform: environment.platform },
      error: { source: 'render', type: seed.error?.name, message: seed.error?.message, stack: seed.error?.stack },
    },
  };
}

function logSection(logText: string, cutByContext: boolean, blank: string): string[] {
  if (logText.trim() === '') return [LOG_HEADER, blank];
  const scrubbed = scrubReportText(logText);
  const lines = [LOG_HEADER, cutReportText(scrubbed, LOG_MAX)];
  if (cutByContext || codePointLength(scrubbed) > LOG_MAX) lines.push(LOG_CUT_NOTE);
  return lines;
}

export function errorDiagnostics(
  error: ReportError | null | undefined,
  logText: string,
  environment: ReportEnvironment = reportEnvironment(),
): string {
  const lines = [
    DIAGNOSTICS_HEADER,
    `Версия приложения: ${environment.appVersion}`,
    `Платформа: ${environment.platform}`,
  ];
  if (error) {
    lines.push(`Ошибка: ${scrubbedName(error.name)}`, `Сообщение: ${scrubReportText(firstLine(error.message))}`);
    if (typeof error.stack === 'string' && error.stack !== '') lines.push(`Стек: ${scrubReportText(error.stack)}`);
  }
  lines.push(...logSection(logText, false, 'Записей нет.'));
  return sanitizeReportText(lines.join('\n'), DIAGNOSTICS_MAX);
}

type FieldKind = 'text' | 'count' | 'flag' | 'number';

const RUNTIME_FIELDS: readonly [string, string, FieldKind][] = [
  ['appVersion', 'Версия приложения', 'text'],
  ['platform', 'Платформа', 'text'],
  ['runId', 'Запуск', 'text'],
  ['sessionId', 'Сессия', 'text'],
  ['provider', 'Провайдер', 'text'],
  ['model', 'Модель', 'text'],
  ['workspaceBound', 'Привязан к рабочей области', 'flag'],
  ['agent', 'Агент', 'text'],
  ['agentId', 'Идентификатор агента', 'text'],
  ['agentName', 'Имя агента', 'text'],
  ['profile', 'Профиль', 'text'],
  ['profileId', 'Идентификатор профиля', 'text'],
  ['profileName', 'Имя профиля', 'text'],
  ['accessMode', 'Режим доступа', 'text'],
  ['state', 'Состояние запуска', 'text'],
  ['reason', 'Причина', 'text'],
  ['turns', 'Ходы', 'count'],
  ['elapsedMs', 'Время, мс', 'count'],
  ['inputTokens', 'Входные токены', 'count'],
  ['outputTokens', 'Выходные токены', 'count'],
  ['providerInputTokens', 'Токены провайдера, вход', 'count'],
  ['providerOutputTokens', 'Токены провайдера, выход', 'count'],
  ['providerTotalTokens', 'Токены провайдера, всего', 'count'],
  ['contextPressure', 'Давление контекста', 'number'],
  ['truncated', 'Ответ обрезан', 'flag'],
];

function textValue(value: unknown, max: number): string {
  let text: string;
  if (typeof value === 'string') text = value;
  else if (typeof value === 'number' && Number.isFinite(value)) text = String(value);
  else if (typeof value === 'boolean') return value ? 'да' : 'нет';
  else if (value !== null && typeof value === 'object') {
    try {
      text = JSON.stringify(value) ?? '';
    } catch {
      return NO_DATA;
    }
  } else return NO_DATA;
  const trimmed = text.trim();
  return trimmed === '' ? NO_DATA : sanitizeReportText(trimmed, max);
}

function fieldValue(value: unknown, kind: FieldKind, max: number): string {
  switch (kind) {
    case 'count':
      return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? String(Math.round(value)) : NO_DATA;
    case 'flag':
      return typeof value === 'boolean' ? (value ? 'да' : 'нет') : NO_DATA;
    case 'number':
      return typeof value === 'number' && Number.isFinite(value) ? String(value) : NO_DATA;
    default:
      return typeof value === 'string' ? textValue(value, max) : NO_DATA;
  }
}

function toolStepLine(step: RunToolStep): string {
  const t = (v: unknown) => textValue(v, TOOL_FIELD_MAX);
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(Math.round(v)) : t(v));
  return (
    `Инструмент: ${t(step.name)}; фаза: ${t(step.phase)}; итог: ${t(step.outcome)}; статус: ${t(step.status)}; ` +
    `код: ${t(step.code)}; выход: ${count(step.exitCode)}; мс: ${count(step.durationMs)}; обрезан: ${t(step.truncated)}; ` +
    `таймаут: ${t(step.timedOut)}; резюме: ${t(step.summary)}; ` +
    `аргументы (очищенная ограниченная сводка): ${t(step.args)}; ` +
    `результат (очищенная ограниченная сводка): ${t(step.result)}; ` +
    `ошибка (очищенная ограниченная сводка): ${t(step.error)}`
  );
}

type Detail = 'full' | 'no-steps' | 'no-steps-no-log' | 'notes-only';

export function runDiagnostics(runContext: RunContext, logText: string): string {
  const runtime = isObject(runContext.runtime) ? runContext.runtime : {};
  const runtimeLines = RUNTIME_FIELDS.map(
    ([key, label, kind]) => `${label}: ${fieldValue(runtime[key], kind, RUN_FIELD_MAX)}`,
  );

  const errorLines = ['Ошибка запуска:'];
  const err = runContext.error;
  if (isObject(err)) {
    errorLines.push(
      `Источник: ${textValue(err['source'], RUN_FIELD_MAX)}`,
      `Тип: ${textValue(err['type'], RUN_FIELD_MAX)}`,
      `Сообщение: ${textValue(err['message'], RUN_FIELD_MAX)}`,
      `Детали: ${textValue(err['details'], TOOL_FIELD_MAX)}`,
      `Стек: ${textValue(err['stack'], TOOL_FIELD_MAX)}`,
    );
  } else errorLines.push(NO_DATA);

  const reachLines = ['Доступность:'];
  const reach = runContext.reachability;
  if (isObject(reach)) {
    reachLines.push(
      `Демон: ${textValue(reach['daemon'], RUN_FIELD_MAX)}`,
      `Инструменты: ${textValue(reach['tools'], RUN_FIELD_MAX)}`,
    );
  } else reachLines.push(NO_DATA);

  const steps = Array.isArray(runContext.toolSteps) ? runContext.toolSteps.filter(isObject) : [];
  // The most recent steps are the ones that explain a failure.
  const shownSteps = steps.slice(-MAX_TOOL_STEPS);
  const limitLine = steps.length > MAX_TOOL_STEPS ? [`Шаги инструментов ограничены: ${MAX_TOOL_STEPS}.`] : [];
  const logBlank = logText.trim() === '';

  const build = (detail: Detail): string => {
    const stepLines =
      steps.length === 0
        ? [NO_DATA]
        : detail === 'full'
          ? [...limitLine, ...shownSteps.map(toolStepLine)]
          : [...limitLine, TOOL_STEPS_OMITTED];
    const log =
      detail === 'no-steps-no-log' && !logBlank
        ? [LOG_HEADER, LOG_OMITTED]
        : logSection(logText, runContext.logTailWasCut === true, NO_DATA);
    if (detail === 'notes-only')
      return [DIAGNOSTICS_HEADER, TOOL_STEPS_OMITTED, ...(logBlank ? [] : [LOG_OMITTED])].join('\n');
    return [
      DIAGNOSTICS_HEADER,
      ...runtimeLines,
      ...errorLines,
      ...reachLines,
      'Шаги инструментов:',
      ...stepLines,
      ...log,
    ].join('\n');
  };

  for (const detail of ['full', 'no-steps', 'no-steps-no-log'] as const) {
    const text = build(detail);
    if (codePointLength(text) <= DIAGNOSTICS_MAX) return text;
  }
  return sanitizeReportText(build('notes-only'), DIAGNOSTICS_MAX);
}

export function diagnosticsSummary(diagnostics: string): string {
  const trimmed = diagnostics.trim();
  return `Строк диагностики: ${trimmed === '' ? 0 : trimmed.split(/\r?\n/).length}.`;
}

export interface ReportTextInput {
  kind: ReportKind;
  title: string;
  description: string;
  diagnostics: string;
}

export function reportText(report: ReportTextInput, environment: ReportEnvironment = reportEnvironment()): string {
  const lines = [
    'QuorBench — отчёт',
    `Версия: ${environment.appVersion}`,
    `Платформа: ${environment.platform}`,
    `Тип: ${reportKindLabel(report.kind)}`,
    `Заголовок: ${report.title.trim()}`,
    '',
    'Описание:',
    report.description.trim(),
  ];
  if (report.diagnostics.trim() !== '') lines.push('', '--- Диагностика ---', '', report.diagnostics);
  return lines.join('\n');
}
