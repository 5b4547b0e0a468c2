// Whether the composer's model control can be used, and what it says when it cannot.
import { splitCatalogErrors, type CatalogErrorItem, type CatalogFailureKind } from '../app-state/catalog';

export interface ModelOption {
  value: string;
  label: string;
  provider?: string | null;
  unavailable?: string | null;
}

export interface SelectorInput {
  options: readonly ModelOption[];
  value: string;
  loading: boolean;
  error: string | null | undefined;
}

export interface SelectorState {
  state: 'loading' | 'ready' | 'blocked';
  label: string;
  reason: string;
  showConnect: boolean;
  actionLabel: string;
  problems: CatalogErrorItem[];
  guestOnly: boolean;
}

export const CONNECT_LABEL = '+ Провайдер';
export const GUEST_REASON =
  'Модели аккаунта Plenara появятся после входа в аккаунт; в гостевом режиме подключите свой API.';

const PROBLEM_LABELS: Partial<Record<CatalogFailureKind, string>> = {
  missing_key: 'Нет ключа',
  rejected_key: 'Ключ отвергнут',
  unreachable: 'Нет связи',
  invalid_catalog: 'Ошибка API',
};

export function catalogProblems(error: string | null | undefined): {
  problems: CatalogErrorItem[];
  guestOnly: boolean;
} {
  const items = splitCatalogErrors(error);
  const problems = items.filter((i) => i.kind !== 'account_required');
  return { problems, guestOnly: items.length > 0 && problems.length === 0 };
}

export function modelSelectorState({ options, value, loading, error }: SelectorInput): SelectorState {
  const { problems, guestOnly } = catalogProblems(error);
  const base = { actionLabel: CONNECT_LABEL, problems, guestOnly };
  if (loading)
    return {
      ...base,
      state: 'loading',
      label: 'Загрузка моделей…',
      reason: 'Каталог моделей загружается.',
      showConnect: false,
    };
  const chosen = options.find((o) => o.value === value);
  if (chosen && !chosen.unavailable)
    return { ...base, state: 'ready', label: 'Выбрать модель', reason: '', showConnect: false };

  const first = problems[0];
  const label =
    options.length > 0 ? 'Выбрать модель' : first ? (PROBLEM_LABELS[first.kind] ?? 'Ошибка каталога') : 'Нет моделей';
  // With a model that works at hand, nothing is wrong yet: the user only has to pick one.
  const usable = options.some((o) => !o.unavailable);
  let reason: string;
  if (usable && value === '') reason = 'Модель не выбрана. Выберите модель или подключите провайдера.';
  else if (first) reason = first.detail;
  else if (guestOnly && !usable) reason = `${GUEST_REASON} Настройки → Провайдеры.`;
  else if (options.length > 0) {
    reason =
      chosen?.unavailable ||
      (value !== ''
        ? 'Выбранная модель недоступна. Выберите другую модель или подключите провайдера.'
        : 'Модель не выбрана. Выберите модель или подключите провайдера.');
  } else if (error && error.trim() !== '') {
    reason = 'Каталог моделей пуст: провайдеры ответили ошибкой. Проверьте Настройки → Провайдеры.';
  } else {
    reason =
      'Ни один провайдер не подключён: сервис и локальные провайдеры не вернули ни одной модели. Подключите провайдера в Настройках → Провайдеры.';
  }
  return {
    ...base,
    state: 'blocked',
    label,
    reason,
    showConnect: !usable && (options.length === 0 || problems.length > 0 || guestOnly),
  };
}
