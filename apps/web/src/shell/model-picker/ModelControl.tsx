// The composer's model control: the model sheet over the hub's catalog, and the reason when no model can be used.
import { useMemo } from 'react';
import type { ModelCatalogEntry } from '../app-state/catalog';
import { ModelPicker } from './ModelPicker';
import { ControlIcon } from './icons';
import { itemFromCatalogEntry, plainItem, type ModelPickerItem } from './modelItems';
import { GUEST_REASON, modelSelectorState, type ModelOption } from './selectorState';
import { requestSettings } from '../shellEvents';
import './pickerStyles';

export const MODEL_FROZEN_TITLE = 'Модель зафиксирована до окончания текущего запуска.';

export interface ModelControlProps {
  value: string;
  options: readonly ModelOption[];
  /** The hub's catalog; options are joined with their entries by id. */
  catalog?: readonly ModelCatalogEntry[];
  onChange: (value: string) => void;
  loading?: boolean;
  error?: string | null;
  onRefresh?: () => void;
  disabled?: boolean;
  onConnectProvider?: () => void;
}

function openProviders(): void {
  requestSettings('providers');
}

export function controlItems(
  options: readonly ModelOption[],
  catalog: readonly ModelCatalogEntry[],
): ModelPickerItem[] {
  const byId = new Map(catalog.map((e) => [e.id, e]));
  return options.map((option) => {
    const entry = byId.get(option.value);
    const base: ModelPickerItem = entry
      ? itemFromCatalogEntry(entry)
      : { ...plainItem(option.value), vendor: option.provider ?? null };
    return {
      ...base,
      label: option.label ? option.label : base.label,
      vendor: base.vendor ?? option.provider ?? null,
      unavailable: option.unavailable ?? null,
    };
  });
}

export function ModelControl({
  value,
  options,
  catalog = [],
  onChange,
  loading = false,
  error = null,
  onRefresh,
  disabled = false,
  onConnectProvider,
}: ModelControlProps) {
  const state = modelSelectorState({ options, value, loading, error });
  const items = useMemo(() => controlItems(options, catalog), [options, catalog]);
  const connect = onConnectProvider ?? openProviders;
  const blockedConnect = state.state === 'blocked' && state.showConnect;
  const notice = loading ? (
    <p role="status">Загружаем каталог моделей…</p>
  ) : state.problems.length > 0 ? (
    state.problems.map((p) => (
      <p key={p.detail} role="alert">
        {p.detail}
      </p>
    ))
  ) : state.guestOnly ? (
    <p role="status">{GUEST_REASON}</p>
  ) : undefined;
  const tooltip = disabled ? MODEL_FROZEN_TITLE : state.reason;

  return (
    <span className="quor-model-control">
      <ModelPicker
        items={items}
        value={value}
        onSelect={onChange}
        variant="sheet"
        mount="viewport"
        width={720}
        ariaLabel="Модель"
        listLabel="Доступные модели"
        placeholder={state.label}
        missingLabel="Модель недоступна"
        emptyLabel={loading ? 'Каталог моделей загружается.' : state.showConnect ? state.reason : 'Модели не найдены'}
        emptyAction={
          state.showConnect ? { label: state.actionLabel, onClick: connect, description: state.reason } : undefined
        }
        notice={notice}
        busy={loading}
        refresh={onRefresh ? { content: 'Обновить каталог', onRefresh, disabled: loading } : undefined}
        disabled={disabled}
        renderTrigger={({ buttonProps, label }) => (
          <button
            {...buttonProps}
            aria-label={`Модель: ${label}`}
            title={disabled || state.state === 'blocked' ? tooltip : label}
            className="quor-task-trigger quor-motion quor-press"
          >
            {blockedConnect ? <ControlIcon name="warning" size={14} /> : null}
            <span className="quor-model-control__label">{label}</span>
          </button>
        )}
      />
      {blockedConnect ? (
        <button
          type="button"
          className="quor-task-trigger quor-task-trigger--warn quor-motion quor-press"
          aria-label={`${state.actionLabel}. ${state.reason}`}
          title={state.reason}
          onClick={connect}
        >
          <ControlIcon name="warning" size={14} />
          <span>{state.actionLabel}</span>
        </button>
      ) : null}
      {blockedConnect ? <span className="quor-visually-hidden">{state.reason}</span> : null}
    </span>
  );
}
