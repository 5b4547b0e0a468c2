// How worker snapshots read to the model: the list, one worker's detail and the outcome of a wait.
import { formatDuration, shortenText } from '../tools/text';
import type { WorkerSnapshot } from './types';
import { isFilledText, isFiniteNumber, isNonBlankText } from '../../values';

export const MAX_LISTED_WORKERS = 20;
const PREVIEW_LIMIT = 600;

const STATUS_LABELS: Readonly<Record<string, string>> = {
  running: 'работает',
  done: 'завершён',
  failed: 'ошибка',
  stopped: 'остановлен',
};

export function workerStatusLabel(status: string | undefined): string {
  return (status && STATUS_LABELS[status]) || 'неизвестно';
}

const indent = (lines: string[], by = '  ') => lines.map((line) => `${by}${line}`);

export function workerStateLine(w: WorkerSnapshot): string {
  const parts = [workerStatusLabel(w.status)];
  if (w.status !== 'unknown') {
    const duration = isFiniteNumber(w.elapsedMs) ? formatDuration(w.elapsedMs) : '';
    if (duration !== '') parts.push(w.status === 'running' ? `идёт ${duration}` : `за ${duration}`);
    if (isFiniteNumber(w.stepCount)) parts.push(`шагов: ${w.stepCount}`);
  }
  if (isNonBlankText(w.currentTool)) parts.push(`сейчас: ${w.currentTool}`);
  return parts.join(', ');
}

export function pendingDecisionLines(w: WorkerSnapshot): string[] {
  const command = w.pendingDecision?.command;
  if (!isNonBlankText(command)) return [];
  const lines = [`ждёт решения: ${shortenText(command, 200)}`];
  const preview = w.pendingDecision?.preview;
  if (isNonBlankText(preview)) {
    const points = Array.from(preview);
    const cut = points.length > PREVIEW_LIMIT;
    const shown = cut ? points.slice(0, PREVIEW_LIMIT).join('').trimEnd() : preview;
    lines.push('предпросмотр:', ...indent(shown.split('\n')));
    if (cut) lines.push('  … (обрезано)');
  }
  return lines;
}

function stepLines(w: WorkerSnapshot): string[] {
  return (w.recentSteps ?? []).map((step, i) => {
    const name = isNonBlankText(step.name) ? step.name.trim() : '(шаг)';
    const summary = isNonBlankText(step.summary) ? ` — ${shortenText(step.summary, 200)}` : '';
    return `  ${i + 1}. ${name}${summary}${step.isError ? ' (ошибка)' : ''}`;
  });
}

const turnOf = (turn: unknown) => (isFiniteNumber(turn) ? String(turn) : '?');
const shortOr = (text: unknown, missing: string) => (isFilledText(text) ? shortenText(text, 200) : missing);

export function deliveryProblemLines(w: WorkerSnapshot): string[] {
  const lines: string[] = [];
  const undelivered = w.undeliveredInjected ?? [];
  if (undelivered.length > 0) {
    lines.push(`указания, не дошедшие до модели: ${undelivered.length}`);
    for (const item of undelivered)
      lines.push(`  - [ход ${turnOf(item.turn)}] ${shortOr(item.text, '(текст недоступен)')}`);
  }
  const failures = w.inboxFailures ?? [];
  if (failures.length > 0) {
    lines.push(`сбои очереди указаний: ${failures.length}`);
    for (const item of failures)
      lines.push(`  - [ход ${turnOf(item.turn)}] ${shortOr(item.message, '(причина не указана)')}`);
  }
  const collapsed = w.collapsedInjected ?? [];
  if (collapsed.length > 0) {
    lines.push(`повторов указаний не отправлено: ${collapsed.length}`);
    for (const item of collapsed) {
      lines.push(
        `  - повтор указания не отправлен: идентичный текст уже ушёл в контекст в этом же ходу (ход ${turnOf(item.turn)}): «${shortOr(item.text, '(текст недоступен)')}»`,
      );
    }
  }
  return lines;
}

function problemSummary(w: WorkerSnapshot): string {
  const parts: string[] = [];
  const count = (list: unknown[] | undefined) => list?.length ?? 0;
  if (count(w.undeliveredInjected) > 0) parts.push(`не доставлено указаний: ${count(w.undeliveredInjected)}`);
  if (count(w.inboxFailures) > 0) parts.push(`сбоев очереди: ${count(w.inboxFailures)}`);
  if (count(w.collapsedInjected) > 0) parts.push(`не отправлено повторов: ${count(w.collapsedInjected)}`);
  return parts.join(', ');
}

/** The `workers` list, newest first, at most 20 shown. */
export function workerListText(workers: readonly WorkerSnapshot[]): string {
  const total = workers.length;
  const shown = workers.slice(0, MAX_LISTED_WORKERS);
  const lines = [`Воркеры этой сессии: ${total}`];
  if (total > MAX_LISTED_WORKERS) {
    lines.push(
      `показаны последние ${shown.length} из ${total} воркеров (свежие сверху); ещё ${total - shown.length} более старых не показано — уточните id инструментом workers.`,
    );
  }
  for (const w of shown) {
    const problems = problemSummary(w);
    lines.push(
      `- ${w.id}: ${workerStateLine(w)}${problems ? `, ${problems}` : ''} — задача: «${shortenText(w.task ?? '', 80)}»${w.background ? ' (фон)' : ''}`,
      ...indent(pendingDecisionLines(w)),
    );
  }
  return lines.join('\n');
}

const taskLine = (w: WorkerSnapshot) => `задача: ${isNonBlankText(w.task) ? shortenText(w.task, 400) : '(пусто)'}`;

function tailLines(w: WorkerSnapshot, heading: string): string[] {
  const tail = (w.resultTail ?? '').trim();
  return tail === '' ? [] : [heading, ...indent(tail.split('\n'))];
}

export function workerDetailText(w: WorkerSnapshot): string {
  const lines = [`Воркер ${w.id}`, taskLine(w), `статус: ${workerStateLine(w)}`];
  if (w.background) lines.push('запуск: фоновый (родитель его не ждал)');
  if (isFiniteNumber(w.startedAt) && w.startedAt > 0) lines.push(`старт: ${new Date(w.startedAt).toISOString()}`);
  lines.push(...deliveryProblemLines(w), ...pendingDecisionLines(w));
  const steps = stepLines(w);
  if (steps.length > 0) lines.push('что делал (последние шаги):', ...steps);
  lines.push(...tailLines(w, 'результат (хвост):'));
  return lines.join('\n');
}

const spelled = (ms: number) => formatDuration(ms) || `${ms} мс`;

/** What `worker_wait` answers after `waitedMs` of a requested `requestedMs`. */
export function workerWaitText(w: WorkerSnapshot, waitedMs: number, requestedMs: number): string {
  const steps = stepLines(w);
  const stepBlock = steps.length > 0 ? ['последние шаги:', ...steps] : [];
  if (w.status === 'running') {
    return [
      `Воркер ${w.id} ещё работает после ожидания ${spelled(waitedMs)} (запрошено ${spelled(requestedMs)}): он не завершился.`,
      `текущее состояние: ${workerStateLine(w)}`,
      ...deliveryProblemLines(w),
      ...pendingDecisionLines(w),
      ...stepBlock,
      'Это не ошибка: можно снова вызвать worker_wait или вмешаться через worker_message.',
    ].join('\n');
  }
  if (w.status !== 'done' && w.status !== 'failed' && w.status !== 'stopped') {
    return [
      `Воркер ${w.id}: состояние неизвестно после ожидания ${spelled(waitedMs)}.`,
      `текущее состояние: ${workerStateLine(w)}`,
      ...stepBlock,
    ].join('\n');
  }
  const duration = isFiniteNumber(w.elapsedMs) ? formatDuration(w.elapsedMs) : '';
  const first =
    w.status === 'done'
      ? `Воркер ${w.id} завершён${duration ? ` за ${duration}` : ''}.`
      : w.status === 'stopped'
        ? `Воркер ${w.id} остановлен${duration ? ` после ${duration}` : ''} — это осознанная остановка, не сбой.`
        : `Воркер ${w.id} завершился с ошибкой${duration ? ` за ${duration}` : ''}.`;
  const tail = tailLines(w, w.status === 'failed' ? 'результат/ошибка (хвост):' : 'результат (хвост):');
  return [
    first,
    taskLine(w),
    ...deliveryProblemLines(w),
    ...(tail.length > 0 ? tail : ['результат: текст итога отсутствует.']),
  ].join('\n');
}
