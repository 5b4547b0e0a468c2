// The session plan: the `plan` and `todo` tools that the model writes it with, and the block that shows it to
// the model at the end of every user message until every item is done.
import { pluralRu } from '../../../../../packages/ui/src/text/plural';
import type { PlanItem, PlanStatus } from '../../sessions/transcript';
import type { ToolResult } from '../tools/types';
import { isFiniteNumber, isNonBlankText, isObject, trimmedTextOf } from '../../values';

export const PLAN_STATUS_LABELS: Readonly<Record<PlanStatus, string>> = {
  pending: 'ожидает',
  in_progress: 'в работе',
  done: 'выполнено',
};
const STATUSES: readonly string[] = ['pending', 'in_progress', 'done'];
const ITEM_FORMS = ['пункт', 'пункта', 'пунктов'] as const;

/** What the executor answers for a plan tool; `plan` is set only when the plan changed. */
export interface PlanToolAnswer extends ToolResult {
  plan?: PlanItem[];
}

export interface PlanContext {
  plan?: PlanItem[] | null;
  updatePlan?: ((plan: PlanItem[]) => void) | null;
}

function parseArgs(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

const refuse = (content: string): PlanToolAnswer => ({ content, isError: true });

/** The new plan replaces the old one whole; a refusal leaves the old one as it was. */
export function planTool(argsText: string): PlanToolAnswer {
  const parsed = parseArgs(argsText);
  if (!parsed.ok) return refuse('plan: некорректные JSON-аргументы — план не изменён.');
  if (!isObject(parsed.value)) return refuse('plan: аргументы должны быть объектом с полем items — план не изменён.');
  const items = parsed.value.items;
  if (!Array.isArray(items)) return refuse('plan: поле items должно быть массивом строк — план не изменён.');
  const bad = items.findIndex((item) => !isNonBlankText(item));
  if (bad >= 0) return refuse(`plan: пункт ${bad + 1} не является непустой строкой — план не изменён.`);
  const plan: PlanItem[] = (items as string[]).map((text, i) => ({
    id: `p${i}`,
    text: text.trim(),
    status: i === 0 ? 'in_progress' : 'pending',
  }));
  const n = plan.length;
  let content: string;
  if (n === 0) content = 'План создан: 0 пунктов — план пуст.';
  else if (n === 1) content = `План создан: 1 пункт; пункт 1 «${plan[0]!.text}» — в работе.`;
  else
    content = `План создан: ${n} ${pluralRu(n, ITEM_FORMS)}; пункт 1 «${plan[0]!.text}» — в работе, остальные ${n - 1} — ожидают.`;
  return { content, isError: false, plan };
}

/** The index an id names: an exact id, then "p"/"t"/"item-" with a number, then a plain 1-based number. */
export function resolvePlanItem(plan: readonly PlanItem[], id: string): number {
  const exact = plan.findIndex((item) => item.id === id);
  if (exact >= 0) return exact;
  const count = plan.length;
  const prefixed = /^(?:p|t|item-)(\d+)$/i.exec(id);
  if (prefixed) {
    const k = Number(prefixed[1]);
    if (k < count) return k;
    if (k >= 1 && k <= count) return k - 1;
    return -1;
  }
  if (/^\d+$/.test(id)) {
    const k = Number(id);
    if (k >= 1 && k <= count) return k - 1;
    if (k === 0 && count > 0) return 0;
  }
  return -1;
}

export function todoTool(argsText: string, current: readonly PlanItem[]): PlanToolAnswer {
  const parsed = parseArgs(argsText);
  if (!parsed.ok) return refuse('todo: некорректные JSON-аргументы — план не изменён.');
  if (!isObject(parsed.value)) return refuse('todo: аргументы должны быть объектом { id, status } — план не изменён.');
  const { id: rawId, status } = parsed.value;
  if (status === undefined || status === null)
    return refuse('todo: не указан status — допустимы pending, in_progress, done; план не изменён.');
  if (typeof status !== 'string' || !STATUSES.includes(status)) {
    return refuse(
      `todo: недопустимый status ${JSON.stringify(status)} — допустимы pending, in_progress, done; план не изменён.`,
    );
  }
  const id = isFiniteNumber(rawId) ? String(rawId) : trimmedTextOf(rawId);
  if (id === '') return refuse('todo: не указан id пункта — план не изменён.');
  if (current.length === 0)
    return refuse('todo: план пуст — сначала создайте план инструментом plan; ничего не изменено.');
  const index = resolvePlanItem(current, id);
  if (index < 0) {
    return refuse(
      `todo: пункт с id=${id} не найден; в плане ${current.length} ${pluralRu(current.length, ITEM_FORMS)} — план не изменён.`,
    );
  }
  const item = current[index]!;
  const label = PLAN_STATUS_LABELS[status as PlanStatus];
  if (item.status === status)
    return { content: `Пункт ${index + 1} «${item.text}» уже «${label}» — ничего не изменилось.`, isError: false };
  const plan = current.map((p, i) => (i === index ? { ...p, status: status as PlanStatus } : p));
  return { content: `Пункт ${index + 1} «${item.text}» → ${label}.`, isError: false, plan };
}

/** `plan` or `todo` against the run context: a changed plan is reported through `updatePlan`. */
export function runPlanTool(name: 'plan' | 'todo', argsText: string, context: PlanContext): PlanToolAnswer {
  if (!Array.isArray(context.plan) || typeof context.updatePlan !== 'function') {
    return refuse(
      `${name}: план текущей сессии недоступен в этом запуске — ничего не изменено. Планом управляет открытая сессия; воркер, чья сессия уже закрыта, план не правит.`,
    );
  }
  const answer = name === 'plan' ? planTool(argsText) : todoTool(argsText, context.plan);
  if (answer.plan) context.updatePlan(answer.plan);
  return answer;
}

const PLAN_BLOCK_HEAD =
  'Текущий план этой сессии (его ведёт приложение; пункты «выполнено» уже сделаны — не создавай план заново и не повторяй сделанное, продолжай с первого невыполненного пункта через todo, если новое сообщение не меняет задачу):';

/** The plan as the model sees it after the user's text; empty when there is nothing left to do. */
export function sessionPlanBlock(plan: readonly PlanItem[]): string {
  if (plan.length === 0 || plan.every((item) => item.status === 'done')) return '';
  const lines = plan.map((item, i) => `${i + 1}. [${PLAN_STATUS_LABELS[item.status] ?? item.status}] ${item.text}`);
  return ['', '<session_plan>', PLAN_BLOCK_HEAD, ...lines, '</session_plan>'].join('\n');
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const PLAN_BLOCK_PATTERN = new RegExp(
  `(?:\\r?\\n){0,2}<session_plan>\\r?\\n${escapeRegExp(PLAN_BLOCK_HEAD)}[\\s\\S]*?</session_plan>`,
  'g',
);

/** The user's own text, without any plan block the controller appended. */
export function stripSessionPlanBlock(text: string): string {
  return text.replace(PLAN_BLOCK_PATTERN, '');
}
