// What the app itself writes into a conversation: internal notes of continuation turns, steering
// corrections, provider notes and run-status lines. The turn derivations and the notes' views read them here.
import type { TrajectoryStep } from '../../sessions/transcript';

export const STEER_PREFIX = '[steering] ';

export type TurnNoteKind = 'continuation' | 'notice';

export interface InternalNote {
  label: string;
  title: string;
  body?: string;
  /** Hidden notes are not drawn at all. */
  hidden: boolean;
}

const isMessage = (step: TrajectoryStep) => step.kind === 'message';
const text = (step: TrajectoryStep) => (typeof step.content === 'string' ? step.content : '');

export function isReasoningStep(step: TrajectoryStep): boolean {
  return isMessage(step) && step.role === 'reasoning';
}

export function isCompactionStep(step: TrajectoryStep): boolean {
  return isMessage(step) && step.role === 'compaction';
}

export function isSteerMessage(step: TrajectoryStep): boolean {
  if (!isMessage(step) || step.role !== 'user' || step.continuation === true || step.continuationNotice === true)
    return false;
  return step.steer === true || text(step).startsWith(STEER_PREFIX);
}

/** The user's text as shown: without the steering prefix. */
export function displayUserText(value: string): string {
  return value.startsWith(STEER_PREFIX) ? value.slice(STEER_PREFIX.length) : value;
}

const RUN_STATUS =
  /^(?:(?:запуск|run)\s+(?:завершён|завершен|finished|completed|started|остановлено|остановлен)|(?:status|статус)\s*:\s*(?:completed|finished|done|готово))(?![\p{L}\p{N}_])/u;

/** A line like "Запуск завершён: stop" or "status: done". */
export function isRunStatusLine(value: string): boolean {
  return RUN_STATUS.test(value.trim().toLowerCase());
}

export function isQuietNote(step: TrajectoryStep): boolean {
  if (!isMessage(step) || step.role === 'user' || step.role === 'reasoning' || step.role === 'compaction') return false;
  if (step.providerNote === true || step.continuationNotice === true) return true;
  return step.role === 'assistant' && isRunStatusLine(text(step));
}

export function turnNoteKind(step: TrajectoryStep): TurnNoteKind | null {
  if (step.continuation === true) return 'continuation';
  if (step.continuationNotice === true) return 'notice';
  if (!isSteerMessage(step) && parseInternalNote(text(step))) return 'continuation';
  return null;
}

function cutTitle(value: string, limit: number): string {
  return value.length > limit ? `${value.slice(0, limit - 1)}…` : value;
}

function firstLine(value: string): string {
  return (
    value
      .split('\n')
      .find((line) => line.trim() !== '')
      ?.trim() ?? ''
  );
}

function wrapped(value: string, tag: string): string | null {
  const open = `<${tag}>`;
  const close = `</${tag}>`;
  return value.startsWith(open) && value.endsWith(close) ? value.slice(open.length, value.length - close.length) : null;
}

const HOOK_TAGS = ['hook_context', 'hook-context', 'system-reminder', 'user-prompt-submit-hook'];
const GOAL_ROUND_LINE = /^Автоматический раунд цели(?: (\d+) из (\d+))?\.?$/;
const BACKGROUND_JOB = /^background job (\S+) \(([^)]*)\) finished \[status: ([^,\]]+)(?:, exit code (-?\d+))?\]/;

function goalObjective(value: string): string {
  const line = value.split('\n').find((l) => l.trim().startsWith('Цель (objective):'));
  if (!line) return '';
  const raw = line.trim().slice('Цель (objective):'.length).trim();
  if (raw.startsWith('"')) {
    try {
      const decoded: unknown = JSON.parse(raw);
      if (typeof decoded === 'string') return decoded;
    } catch {
      // Not JSON after all: shown as written.
    }
  }
  return raw;
}

/** Recognises the app-written notes; null for the user's own text. */
export function parseInternalNote(value: string): InternalNote | null {
  const trimmed = value.trim();
  const compaction = wrapped(trimmed, 'context_compaction');
  if (compaction !== null) {
    return {
      label: 'Сводка контекста',
      title: cutTitle(firstLine(compaction), 140),
      body: compaction.trim(),
      hidden: false,
    };
  }
  const roundLine = GOAL_ROUND_LINE.exec(trimmed);
  if (roundLine || trimmed.startsWith('<goal_round>')) {
    let n = roundLine?.[1];
    let m = roundLine?.[2];
    if (!roundLine) {
      const round = /Раунд: (\d+)(?: из (\d+))?/.exec(trimmed);
      n = round?.[1];
      m = round?.[2];
    }
    const round = n ? (m ? `раунд ${n} из ${m}` : `раунд ${n}`) : '';
    const objective = roundLine ? '' : goalObjective(trimmed);
    return { label: 'Продолжение цели', title: [round, objective].filter((p) => p !== '').join(' — '), hidden: false };
  }
  if (wrapped(trimmed, 'session_plan') !== null) return { label: 'План сессии', title: '', hidden: true };
  if (trimmed.startsWith(STEER_PREFIX.trim())) {
    return { label: 'Уточнение', title: trimmed.slice(STEER_PREFIX.trim().length).trim(), hidden: false };
  }
  const job = BACKGROUND_JOB.exec(trimmed);
  if (job) {
    const code = job[4] !== undefined ? `, код ${job[4]}` : '';
    return { label: 'Фоновое задание', title: `${job[1]} завершено (${job[3]}${code})`, hidden: false };
  }
  if (trimmed.startsWith('background job status unknown:')) {
    return { label: 'Фоновое задание', title: 'статус неизвестен — список заданий не прочитан', hidden: false };
  }
  if (HOOK_TAGS.some((tag) => wrapped(trimmed, tag) !== null))
    return { label: 'Контекст хука', title: '', hidden: true };
  if (wrapped(trimmed, 'current_time') !== null || wrapped(trimmed, 'time') !== null)
    return { label: 'Время', title: '', hidden: true };
  return null;
}

/** The label of an automatic notice, read from its wording. */
export function noticeLabel(value: string): string {
  const trimmed = value.trim();
  if (/^(Указание|Прерываю текущий ответ|Активного хода нет)/.test(trimmed)) return 'Уточнение';
  if (/субагент|воркер|(?<![\p{L}])фонов\p{L}* агент/iu.test(trimmed)) return 'Субагенты';
  if (/(?<![\p{L}])цел[ьиея]/iu.test(trimmed)) return 'Цель';
  return 'Система';
}

/** A notice's text as shown: the background agents are called subagents here. */
export function noticeText(value: string): string {
  return value.replace(/^Фоновые агенты/, 'Субагенты');
}

const ANCHOR_LIMIT = 60;

export function turnAnchorLabel(value: string, note: TurnNoteKind | null): string {
  let label = displayUserText(value).replace(/\s+/g, ' ').trim();
  if (note === 'continuation') {
    const parsed = parseInternalNote(value);
    if (parsed) label = [parsed.label, parsed.title].filter((p) => p !== '').join(' · ');
  }
  if (label === '') return 'без текста';
  return label.length > ANCHOR_LIMIT ? `${label.slice(0, ANCHOR_LIMIT)}…` : label;
}
