// The repeated-call guard: the same tool with the same arguments several times in a row gets a reminder
// before the next model turn, gentle at the first threshold and explicit after that.
import type { HookBus, StepPayload } from './hookBus';
import { observeSteps } from './hookBus';
import { canonicalArguments } from './types';

export interface RepeatGuardConfig {
  thresholds?: readonly number[];
  include?: readonly string[];
  exclude?: readonly string[];
  argumentsPreviewChars?: number;
}

export const DEFAULT_REPEAT_THRESHOLDS = [3, 5, 8] as const;
export const DEFAULT_REPEAT_EXCLUDE = ['todo', 'plan', 'workers', 'job_list', 'job_output'] as const;
export const DEFAULT_ARGUMENTS_PREVIEW_CHARS = 500;

export class RepeatGuardConfigError extends Error {
  override name = 'RepeatGuardConfigError';
}

export function resolveRepeatConfig(config: RepeatGuardConfig = {}) {
  const thresholds = config.thresholds ?? DEFAULT_REPEAT_THRESHOLDS;
  if (thresholds.length === 0) {
    throw new RepeatGuardConfigError(
      'Повторы вызовов: список порогов пуст — нужен хотя бы один порог (по умолчанию [3, 5, 8]).',
    );
  }
  const seen = new Set<number>();
  for (const t of thresholds) {
    if (!Number.isInteger(t)) throw new RepeatGuardConfigError(`Повторы вызовов: порог ${t} не является целым числом.`);
    if (t < 2) {
      throw new RepeatGuardConfigError(
        `Повторы вызовов: порог ${t} меньше 2 — напоминание имеет смысл начиная со второго одинакового вызова.`,
      );
    }
    if (seen.has(t))
      throw new RepeatGuardConfigError(`Повторы вызовов: порог ${t} указан дважды — пороги должны быть уникальными.`);
    seen.add(t);
  }
  const preview = config.argumentsPreviewChars ?? DEFAULT_ARGUMENTS_PREVIEW_CHARS;
  if (!Number.isInteger(preview) || preview < 1) {
    throw new RepeatGuardConfigError(
      `Повторы вызовов: argumentsPreviewChars должен быть целым числом не меньше 1, получено ${preview}.`,
    );
  }
  return {
    thresholds: [...thresholds],
    smallest: Math.min(...thresholds),
    include: new Set(config.include ?? []),
    exclude: new Set(config.exclude ?? DEFAULT_REPEAT_EXCLUDE),
    argumentsPreviewChars: preview,
  };
}

const SHORT_REMINDER =
  'Ты повторяешь один и тот же вызов инструмента с одинаковыми аргументами. Разбери предыдущий результат, прежде чем вызывать его снова: если задача ещё не решена, попробуй другой подход или другие аргументы вместо повтора.';

const ENVIRONMENT_HINTS: Record<string, string> = {
  callTimedOut:
    'Сервис инструментов работает — вызов прервался по времени, а не по недоступности. Не повторяй его с теми же аргументами. Для долгой команды запустите её в фоне (run_in_background: true) и читайте вывод через job_output, увеличьте timeout_ms (до 120000 мс) или разбейте работу на шаги.',
  unboundWorkspace:
    'Другие аргументы не помогут: у проекта не привязана папка, поэтому файловые инструменты и shell недоступны — вызов не выполнялся. Объясни это пользователю и предложи привязать папку.',
  runtimeUnavailable:
    'Локальный рантайм недоступен, поэтому вызов не выполнялся — не повторяй его подряд. Объясни это пользователю и предложи проверить, что рантайм запущен.',
};

function previewArguments(text: string, max: number): string {
  const points = Array.from(text);
  if (points.length <= max) return text;
  return `${points.slice(0, max).join('')}… (+ ещё ${points.length - max} симв.)`;
}

export function repeatReminder(
  tool: string,
  streak: number,
  args: string,
  envRefusal: string | null | undefined,
  smallest: number,
  previewChars: number,
): string {
  if (envRefusal && ENVIRONMENT_HINTS[envRefusal]) {
    return [
      envRefusal === 'callTimedOut'
        ? 'Повторный вызов, не уложившийся в отведённое время:'
        : 'Повторный вызов инструмента, который не может выполнить среда:',
      `- инструмент: ${tool}`,
      `- одинаковых вызовов подряд: ${streak}`,
      ENVIRONMENT_HINTS[envRefusal],
    ].join('\n');
  }
  if (streak === smallest) return SHORT_REMINDER;
  return [
    'Повторный вызов инструмента с теми же аргументами:',
    `- инструмент: ${tool}`,
    `- одинаковых вызовов подряд: ${streak}`,
    `- аргументы: ${previewArguments(args, previewChars)}`,
    'Похоже, эти повторы не продвигают задачу. Не вызывай этот инструмент с этими же аргументами снова — посмотри последний результат и выбери другое действие, другие аргументы или заверши задачу, если данных уже достаточно.',
  ].join('\n');
}

/** Observes executed calls and queues reminders for the run through `queue`. */
export function installRepeatGuard(
  bus: HookBus,
  config: RepeatGuardConfig,
  queue: (runScope: object, text: string) => void,
) {
  const resolved = resolveRepeatConfig(config);
  // One tracker per session, or per run when the run has no session id.
  const bySession = new Map<string, { signature: string; streak: number }>();
  const byRun = new WeakMap<object, { signature: string; streak: number }>();
  const off = observeSteps(bus, (payload: StepPayload) => {
    const tool = payload.call.name;
    if (resolved.exclude.has(tool)) return;
    if (resolved.include.size > 0 && !resolved.include.has(tool)) return;
    const args = canonicalArguments(payload.call.arguments);
    const signature = `${tool}\u0000${args}`;
    const key = payload.sessionId;
    const previous = key ? bySession.get(key) : byRun.get(payload.runScope);
    const tracker =
      previous && previous.signature === signature
        ? { signature, streak: previous.streak + 1 }
        : { signature, streak: 1 };
    if (key) bySession.set(key, tracker);
    else byRun.set(payload.runScope, tracker);
    if (resolved.thresholds.includes(tracker.streak)) {
      queue(
        payload.runScope,
        repeatReminder(
          tool,
          tracker.streak,
          args,
          payload.result.envRefusal,
          resolved.smallest,
          resolved.argumentsPreviewChars,
        ),
      );
    }
  });
  return { off, reset: () => bySession.clear() };
}
