// The session timeline's rules that do not need a view: step depth, row indentation, the export menu's
// keys, and the timeline export as JSON or as a Markdown table for review.
import type { TrajectoryStep } from '../../sessions/transcript';

export const TRAJ_WINDOW_SIZE = 200;
export const TRAJ_COLLAPSED_PREVIEW_MAX = 240;
export const TRAJ_INDENT_STEP = 14;
export const TRAJ_MAX_INDENT_DEPTH = 9;
export const TRAJ_ROW_PAD_LEFT = 8;
export const TRAJ_ROW_PAD_RIGHT = 8;
export const TRAJ_PAYLOAD_PAD_LEFT = 16;
export const TRAJ_MIN_TEXT_WIDTH = 180;

const MARKDOWN_EVENT_MAX = 140;
const FILE_TITLE_MAX = 60;
const REVOKE_AFTER_MS = 10_000;

export function trajectoryIndentLevel(depth: number): number {
  if (!Number.isFinite(depth)) return 0;
  return Math.min(Math.max(Math.trunc(depth), 0), TRAJ_MAX_INDENT_DEPTH);
}

export function trajectoryIndent(depth: number): number {
  return TRAJ_ROW_PAD_LEFT + trajectoryIndentLevel(depth) * TRAJ_INDENT_STEP;
}

/** The length of each step's parent chain; a chain that loops counts as depth 0 at the repeated step. */
export function stepDepths(steps: readonly TrajectoryStep[]): Map<string, number> {
  const byId = new Map(steps.map((s) => [s.id, s]));
  const depths = new Map<string, number>();
  for (const step of steps) {
    const seen = new Set<string>([step.id]);
    let depth = 0;
    let parent = step.parentId;
    while (parent !== undefined && byId.has(parent)) {
      if (seen.has(parent)) {
        depth = 0;
        break;
      }
      seen.add(parent);
      depth += 1;
      parent = byId.get(parent)!.parentId;
    }
    depths.set(step.id, depth);
  }
  return depths;
}

export function exportMenuArrowIndex(count: number, index: number, key: string): number {
  if (count <= 0) return -1;
  if (key === 'ArrowDown') return (index + 1 + count) % count;
  return index <= 0 ? count - 1 : index - 1;
}

export interface TimelineMeta {
  title: string;
  sessionId: string | null;
  exportedAt: string;
}

export function timelineFileName(
  { title, exportedAt }: { title: string; exportedAt: string },
  extension: 'json' | 'md',
): string {
  const base = [
    ...title
      .toLowerCase()
      .replace(/[^\p{L}\p{N}]+/gu, '-')
      .replace(/^-+|-+$/g, ''),
  ]
    .slice(0, FILE_TITLE_MAX)
    .join('');
  const date = new Date(exportedAt);
  const day = Number.isFinite(date.getTime()) ? date.toISOString().slice(0, 10) : exportedAt.slice(0, 10);
  return `${base === '' ? 'хронология' : base}-${day}.${extension}`;
}

export function timelineJson(steps: readonly TrajectoryStep[], meta: TimelineMeta): string {
  return JSON.stringify(
    {
      kind: 'quorbench.timeline',
      version: 1,
      exportedAt: meta.exportedAt,
      task: { title: meta.title, sessionId: meta.sessionId },
      stepCount: steps.length,
      steps,
    },
    null,
    2,
  );
}

function markdownType(step: TrajectoryStep): string {
  if (step.kind === 'message') {
    if (step.role === 'user') return 'Пользователь';
    if (step.role === 'compaction') return 'Система';
    if (step.role === 'reasoning') return 'Размышления';
    return 'Модель';
  }
  if (step.kind === 'tool_call') return step.needsApproval ? 'Разрешение' : 'Инструмент';
  if (step.policyDenied) return 'Отказ политики';
  return step.isError ? 'Ошибка' : 'Результат';
}

function markdownEvent(step: TrajectoryStep): string {
  const raw =
    step.kind === 'message' ? (step.content ?? '') : `${step.toolName ?? ''} ${step.command ?? step.content ?? ''}`;
  const flat = raw.replace(/\s+/g, ' ').trim();
  const points = [...flat];
  const cut = points.length > MARKDOWN_EVENT_MAX ? `${points.slice(0, MARKDOWN_EVENT_MAX).join('')}…` : flat;
  return cut.replace(/\|/g, '\\|');
}

/** "+m:ss.t" since the first step, rounded to tenths first so that 59.96 s carries into the minute. */
function sinceFirst(ms: number): string {
  const tenths = Math.round(Number.isFinite(ms) && ms > 0 ? ms / 100 : 0);
  const minutes = Math.floor(tenths / 600);
  const rest = tenths % 600;
  return `+${minutes}:${String(Math.floor(rest / 10)).padStart(2, '0')}.${rest % 10}`;
}

export function timelineMarkdown(steps: readonly TrajectoryStep[], meta: TimelineMeta): string {
  const first = steps[0]?.ts ?? 0;
  const lines = [
    `# Хронология: ${meta.title || 'задача'}`,
    '',
    `Экспорт: ${meta.exportedAt} · шагов: ${steps.length}${meta.sessionId ? ` · сессия \`${meta.sessionId}\`` : ''}`,
    '',
    '| Время | Тип | Событие |',
    '| --- | --- | --- |',
    ...steps.map((s) => `| ${sinceFirst(s.ts - first)} | ${markdownType(s)} | ${markdownEvent(s)} |`),
  ];
  return `${lines.join('\n')}\n`;
}

/** Saves a text through an object URL and a hidden link; the URL is revoked after 10 s. */
export function downloadText(name: string, text: string, mimeType: string): void {
  if (typeof window === 'undefined' || typeof document === 'undefined' || typeof URL.createObjectURL !== 'function') {
    throw new Error('загрузка файла недоступна вне окна браузера');
  }
  const url = URL.createObjectURL(new Blob([text], { type: mimeType }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
}
