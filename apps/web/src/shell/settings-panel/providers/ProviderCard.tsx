// One own provider: its fields, its model list editor, its buttons and the model for the next request.
import { useMemo, useState } from 'react';
import { Button, LoadingPlaceholder, Select, TextArea, TextField, useArmedConfirm } from '@quor/ui';
import type { ModelCatalogEntry } from '../../app-state/catalog';
import { ModelPicker, itemFromCatalogEntry, type ModelPickerItem } from '../../model-picker';
import type { ProviderRecord, WireApi } from '../../services/settings/types';
import { PreferenceRow, PrivateField } from '../layout';
import { PROVIDER_REMOVE_CONFIRM_TIMEOUT_MS, appendIds, modelsCount, splitModelInput } from './providerLogic';

const WIRE_OPTIONS: { value: WireApi; label: string }[] = [
  { value: 'auto', label: 'Авто' },
  { value: 'chat_completions', label: 'Chat' },
  { value: 'responses', label: 'Responses' },
];

export interface ProviderCardProps {
  draft: ProviderRecord;
  error: string | null;
  status: string | null;
  fetching: boolean;
  anyFetching: boolean;
  catalogLoading: boolean;
  streaming: boolean;
  models: readonly ModelCatalogEntry[];
  selectedModel: string;
  onEdit: (patch: Partial<ProviderRecord>) => void;
  onSave: () => void;
  onFetch: () => void;
  onRemove: () => void;
  onSelectModel: (id: string) => void;
}

export function ProviderCard(props: ProviderCardProps) {
  const { draft, fetching } = props;
  const [modelInput, setModelInput] = useState('');
  const remove = useArmedConfirm(PROVIDER_REMOVE_CONFIRM_TIMEOUT_MS);
  const name = draft.name.trim() || draft.id;
  const configured = draft.configured_models;
  const own = useMemo(
    () => props.models.filter((m) => m.provider_id === draft.id).map(itemFromCatalogEntry),
    [props.models, draft.id],
  );
  const hiddenText = draft.models.join('\n');
  const showHidden = configured.length === 0 || draft.models.length > 0;

  const addModels = () => {
    const ids = splitModelInput(modelInput);
    if (ids.length > 0) props.onEdit({ configured_models: appendIds(configured, ids) });
    setModelInput('');
  };

  return (
    <section className="quor-provider-card" aria-label={`Провайдер ${name}`}>
      <div className="quor-provider-card__head">
        <div>
          <div className="quor-provider-card__name">{draft.name}</div>
          <code className="quor-provider-card__id">{draft.id}</code>
        </div>
        <label className="quor-provider-card__enabled">
          <input
            type="checkbox"
            checked={draft.enabled}
            disabled={fetching}
            aria-label={`Включён: ${name}`}
            onChange={(e) => props.onEdit({ enabled: e.target.checked })}
          />
          <span>Включён</span>
        </label>
      </div>
      <div className="quor-provider-card__fields">
        <TextField
          label="Название"
          value={draft.name}
          disabled={fetching}
          onChange={(v) => props.onEdit({ name: v })}
        />
        <TextField
          label="Base URL"
          type="url"
          mono
          placeholder="https://api.example.com/v1"
          value={draft.base_url}
          disabled={fetching}
          onChange={(v) => props.onEdit({ base_url: v })}
        />
        <PrivateField
          label="API key"
          placeholder="Ключ, если его требует провайдер"
          value={draft.api_key}
          disabled={fetching}
          onChange={(v) => props.onEdit({ api_key: v })}
        />
        <div className="quor-provider-card__wire" title="Автовыбор наиболее стабильного протокола по TTFT">
          <span className="quor-provider-card__label">Протокол API</span>
          <Select
            value={draft.wire_api ?? 'auto'}
            options={WIRE_OPTIONS}
            disabled={fetching}
            ariaLabel={`Протокол API: ${name}`}
            onChange={(v) => props.onEdit({ wire_api: v as WireApi })}
          />
        </div>
      </div>

      <div className="quor-provider-models">
        <div className="quor-provider-models__head">
          <span className="quor-provider-card__label">Модели</span>
          <span className="quor-provider-models__count">
            {configured.length > 0 ? modelsCount(configured.length) : 'список пуст'}
          </span>
          {configured.length > 0 ? (
            <Button
              variant="ghost"
              size="sm"
              title={`Убрать все модели ${name}`}
              disabled={fetching}
              onClick={() => props.onEdit({ configured_models: [] })}
            >
              Очистить
            </Button>
          ) : null}
        </div>
        {configured.length > 0 ? (
          <ul className="quor-provider-models__chips" aria-label={`Модели ${name}`}>
            {configured.map((id) => (
              <li key={id} className="quor-chip">
                <code>{id}</code>
                <button
                  type="button"
                  className="quor-chip__remove"
                  aria-label={`Убрать ${id}`}
                  title={`Убрать ${id}`}
                  disabled={fetching}
                  onClick={() => props.onEdit({ configured_models: configured.filter((m) => m !== id) })}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : null}
        {fetching ? <LoadingPlaceholder shape="lines" count={2} label={`Загружаем модели ${name}…`} /> : null}
        <div className="quor-provider-models__add">
          <TextField
            mono
            placeholder="model-id — Enter, чтобы добавить"
            value={modelInput}
            disabled={fetching}
            onChange={setModelInput}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                addModels();
              }
            }}
          />
          <Button variant="secondary" size="sm" disabled={fetching} onClick={addModels}>
            Добавить
          </Button>
        </div>
        <p className="quor-settings-help">
          {configured.length > 0
            ? 'Эти модели появятся в выборе модели. Лишние уберите ×, затем нажмите «Сохранить».'
            : 'Нажмите «Получить модели» — список с /models добавится сюда. Или впишите ID вручную. Пока список пуст, модели берутся с /models при каждом обновлении.'}
        </p>
      </div>

      {showHidden ? (
        <div className="quor-provider-hidden">
          <TextArea
            label="Скрытые модели"
            mono
            rows={3}
            placeholder="model-id, по одному на строку"
            value={hiddenText}
            disabled={fetching}
            onChange={(v) => props.onEdit({ models: v.split('\n') })}
          />
          <p className="quor-settings-help">Пусто — показывать все модели этого endpoint.</p>
        </div>
      ) : null}

      <p
        className={
          props.error ? 'quor-provider-card__status quor-provider-card__status--error' : 'quor-provider-card__status'
        }
        role={props.error ? 'alert' : 'status'}
      >
        {props.error ?? props.status ?? 'Настройте адрес и сохраните подключение'}
      </p>
      <div className="quor-provider-card__actions">
        <Button variant="primary" size="sm" disabled={props.catalogLoading || fetching} onClick={props.onSave}>
          {props.catalogLoading ? 'Обновление…' : 'Сохранить'}
        </Button>
        <Button
          variant="secondary"
          size="sm"
          title="Запросить /models и добавить модели в список провайдера"
          aria-label={`Получить модели ${name}`}
          disabled={props.anyFetching}
          onClick={props.onFetch}
        >
          {fetching ? 'Загрузка…' : 'Получить модели'}
        </Button>
        <Button
          variant={remove.armed ? 'danger' : 'ghost'}
          size="sm"
          aria-label={remove.armed ? `Подтвердить удаление ${name}` : `Удалить ${name}`}
          title={remove.armed ? 'Нажмите ещё раз — провайдер и его ключ будут удалены' : 'Удалить провайдера'}
          onClick={() => remove.press(props.onRemove)}
          onMouseLeave={remove.disarm}
          onBlur={remove.disarm}
          onKeyDown={(e) => {
            if (e.key === 'Escape') remove.disarm();
          }}
        >
          {remove.armed ? 'Удалить?' : 'Удалить'}
        </Button>
      </div>

      {own.length > 0 ? (
        <NextModelRow
          items={own}
          selected={props.selectedModel}
          onSelect={props.onSelectModel}
          placeholder="Выбрать модель этого провайдера…"
          ariaLabel={`Использовать модель ${name}`}
          listLabel={`Доступные модели ${name}`}
          disabled={props.streaming}
        />
      ) : null}
    </section>
  );
}

/** The model for the next request, chosen among one source's models; a model from elsewhere shows as none. */
export function NextModelRow({
  items,
  selected,
  ...picker
}: {
  items: ModelPickerItem[];
  selected: string;
  onSelect: (id: string) => void;
  placeholder: string;
  ariaLabel: string;
  listLabel: string;
  disabled: boolean;
}) {
  return (
    <PreferenceRow
      label="Модель для следующего запроса"
      control={
        <ModelPicker items={items} value={items.some((m) => m.value === selected) ? selected : ''} {...picker} />
      }
    />
  );
}
