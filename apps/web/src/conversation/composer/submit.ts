// Whether a draft may be sent, what the send button says about it, and what Enter does.
import { isComposing } from '../../shell/shortcuts/keys';
import { catalogProblems, type ModelOption } from '../../shell/model-picker/selectorState';
import { parseSlashCommand } from './slash';
import { KEY_LOST_REASON } from '../../shell/app-state/catalog';

export const GUEST_MODEL_UNAVAILABLE = 'Нужен вход в Plenara';

/** The selected model when it can take a task; in guest mode a model without provider cannot. */
function usableModel(
  models: readonly ModelOption[],
  selected: string,
  authMode?: string | null,
): { entry: ModelOption | null; reason: string | null } {
  const entry = models.find((m) => m.value === selected) ?? null;
  if (!entry) return { entry: null, reason: null };
  if (entry.unavailable) return { entry: null, reason: entry.unavailable };
  if (authMode === 'guest' && !entry.provider) return { entry: null, reason: GUEST_MODEL_UNAVAILABLE };
  return { entry, reason: null };
}

const isCommandDraft = (draft: string) => parseSlashCommand(draft).kind !== 'message';

export interface SubmitInput {
  streaming: boolean;
  draft: string;
  models: readonly ModelOption[];
  selectedModel: string;
  authMode?: string | null;
}

export function composerSubmitBlocked({ streaming, draft, models, selectedModel, authMode }: SubmitInput): boolean {
  if (streaming || isCommandDraft(draft)) return false;
  return draft.trim() === '' || usableModel(models, selectedModel, authMode).entry === null;
}

export interface HintInput extends SubmitInput {
  hasContext: boolean;
  catalogError?: string | null;
  hasConfiguredProviders: boolean;
}

const SIGN_IN = 'Выберите модель: войдите в Plenara или добавьте ключ API — Настройки → Провайдеры';
const MISSING_KEY = 'Выберите модель: у провайдера не задан API-ключ — Настройки → Провайдеры';
const KEY_LOST = 'Ключ провайдера пропал после перезапуска — введите его заново: Настройки → Провайдеры';

export function composerSubmitHint(input: HintInput): string {
  if (isCommandDraft(input.draft)) return 'Выполнить команду локально';
  const usable = usableModel(input.models, input.selectedModel, input.authMode);
  if (!usable.entry) {
    if (input.models.length === 0) {
      const { problems, guestOnly } = catalogProblems(input.catalogError);
      const first = problems[0];
      if (first) {
        if (first.kind === 'missing_key') return first.detail.includes(KEY_LOST_REASON) ? KEY_LOST : MISSING_KEY;
        if (first.kind === 'rejected_key') return 'Выберите модель: провайдер отверг API-ключ — Настройки → Провайдеры';
        if (first.kind === 'unreachable') return 'Выберите модель: провайдер недоступен — Настройки → Провайдеры';
        return `Выберите модель: ${first.detail}`;
      }
      if (input.hasConfiguredProviders) return MISSING_KEY;
      // Only account-required problems are left here.
      if (guestOnly || input.authMode === 'guest') return SIGN_IN;
      return 'Выберите модель: ни один провайдер не подключён — Настройки → Провайдеры';
    }
    if (usable.reason) return `Выберите модель: ${usable.reason}`;
    if (input.selectedModel === '') return 'Выберите модель в списке моделей';
    const { problems } = catalogProblems(input.catalogError);
    if (problems.some((p) => p.detail.includes(KEY_LOST_REASON))) return KEY_LOST;
    const allUnavailable = input.models.every((m) => usableModel([m], m.value, input.authMode).entry === null);
    if (input.authMode === 'guest' && allUnavailable) return SIGN_IN;
    return 'Выберите модель: выбранная модель недоступна — Настройки → Провайдеры';
  }
  if (input.draft.trim() === '') {
    return input.hasContext
      ? 'Введите задачу: контекст без вопроса отправить нельзя'
      : 'Введите задачу: пустой запрос отправить нельзя';
  }
  return 'Отправить задачу';
}

export type EnterBehavior = 'send' | 'mod';

export function enterBehaviorOf(setting: unknown): EnterBehavior {
  return setting === 'send' ? 'send' : 'mod';
}

export const ENTER_TITLES: Record<EnterBehavior, string> = {
  send: '⏎ отправить · ⇧⏎ новая строка',
  mod: '⌘⏎ отправить · ⏎ новая строка',
};

/** What a key press in the field does: submit, let the newline in, or nothing of ours. */
export function enterAction(
  event: {
    key: string;
    shiftKey: boolean;
    metaKey: boolean;
    ctrlKey: boolean;
    isComposing?: boolean;
    keyCode?: number;
  },
  behavior: EnterBehavior,
): 'submit' | 'newline' | 'ignore' {
  if (isComposing(event) || event.key !== 'Enter') return 'ignore';
  if (behavior === 'send') return event.shiftKey ? 'newline' : 'submit';
  return event.metaKey || event.ctrlKey ? 'submit' : 'newline';
}
