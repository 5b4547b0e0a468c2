// The parameter form generated from a model's input schema, and the facts sheet of a model.
import { useEffect, useState } from 'react';
import type { MediaModel } from './mediaApi';
import { MediaListbox } from './MediaListbox';
import {
  modelFacts,
  modelLabel,
  optionText,
  parameterFields,
  parseNumberInput,
  radioColumns,
  type ParamField,
  type ParamValue,
  type ParamValues,
} from './mediaModels';
import './mediaStyles';

export interface MediaParamsProps {
  model: MediaModel | null;
  values: ParamValues;
  onChange: (patch: Record<string, ParamValue>) => void;
  disabled?: boolean;
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <div className="media-empty-note">
      <strong>{title}</strong>
      <p>{text}</p>
    </div>
  );
}

/** Keeps the typed text while it reads as the same number, so "1," stays on screen on its way to "1,5". */
function NumberInput({
  id,
  field,
  value,
  set,
  disabled,
}: {
  id: string;
  field: ParamField;
  value: unknown;
  set: (v: ParamValue) => void;
  disabled?: boolean;
}) {
  const outside = typeof value === 'number' ? value : null;
  const [draft, setDraft] = useState(outside === null ? '' : String(outside));
  useEffect(() => {
    setDraft((d) => (parseNumberInput(d) === outside ? d : outside === null ? '' : String(outside)));
  }, [outside]);
  return (
    <input
      id={id}
      className="media-input"
      type="text"
      inputMode="decimal"
      aria-valuemin={field.min}
      aria-valuemax={field.max}
      data-step={field.step}
      value={draft}
      disabled={disabled}
      onChange={(event) => {
        setDraft(event.target.value);
        set(parseNumberInput(event.target.value));
      }}
    />
  );
}

function FieldControl({
  field,
  value,
  set,
  disabled,
}: {
  field: ParamField;
  value: unknown;
  set: (v: ParamValue) => void;
  disabled?: boolean;
}) {
  const id = `media-param-${field.name}`;
  const shown = value === undefined || value === null ? '' : String(value);
  if (field.type === 'enum') {
    const options = field.options ?? [];
    const columns = radioColumns(options);
    const current = optionText(value) ?? '';
    if (columns !== null) {
      return (
        <div
          role="radiogroup"
          aria-labelledby={`${id}-label`}
          className="media-radios"
          style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}
        >
          {options.map((option) => (
            <button
              key={option.value}
              type="button"
              role="radio"
              aria-checked={current === option.value}
              className="media-radio"
              disabled={disabled}
              onClick={() => set(current === option.value ? null : option.value)}
            >
              {option.label}
            </button>
          ))}
        </div>
      );
    }
    return (
      <MediaListbox
        id={id}
        ariaLabel={field.label}
        options={[{ value: '', label: 'Не задано' }, ...options]}
        value={current}
        onValueChange={(v) => set(v === '' ? null : v)}
        required={field.required}
        disabled={disabled}
        placeholder="Не задано"
      />
    );
  }
  if (field.type === 'boolean') {
    const on = value === true;
    return (
      <label className="media-check">
        <input
          id={id}
          type="checkbox"
          checked={on}
          disabled={disabled}
          onChange={(event) => set(event.target.checked)}
        />
        <span>{on ? 'включено' : 'выключено'}</span>
      </label>
    );
  }
  if (field.type === 'number') return <NumberInput id={id} field={field} value={value} set={set} disabled={disabled} />;
  return (
    <input
      id={id}
      className="media-input"
      type="text"
      value={shown}
      disabled={disabled}
      onChange={(event) => set(event.target.value === '' ? null : event.target.value)}
    />
  );
}

export function MediaParams({ model, values, onChange, disabled }: MediaParamsProps) {
  if (!model) return <Empty title="Модель не выбрана" text="Параметры появятся после выбора модели." />;
  const fields = parameterFields(model);
  if (fields.length === 0) {
    return (
      <Empty
        title="Модель не публикует список параметров"
        text="Схема параметров для этой модели недоступна: доступны только описание запроса и поддерживаемые моделью исходники."
      />
    );
  }
  return (
    <div className="media-params">
      <h3 className="media-section-title">Параметры модели</h3>
      {fields.map((field) => {
        const set = Object.prototype.hasOwnProperty.call(values, field.name);
        const value = set ? values[field.name] : field.default;
        const defaultText = !set ? optionText(field.default) : null;
        return (
          <div key={field.name} className="media-param">
            <label
              id={`media-param-${field.name}-label`}
              htmlFor={`media-param-${field.name}`}
              className="media-param__label"
            >
              {field.label}
              {field.required ? (
                <span title="Обязательный параметр" aria-hidden="true">
                  *
                </span>
              ) : null}
              {field.type === 'number' ? <span className="media-chip">число</span> : null}
            </label>
            <FieldControl field={field} value={value} set={(v) => onChange({ [field.name]: v })} disabled={disabled} />
            {field.description ? <p className="media-note">{field.description}</p> : null}
            {defaultText !== null ? <p className="media-note">Значение по умолчанию: {defaultText}</p> : null}
          </div>
        );
      })}
    </div>
  );
}

export function MediaModelFacts({ model }: { model: MediaModel | null }) {
  if (!model) return <Empty title="Модель не выбрана" text="Выберите модель, чтобы увидеть её характеристики." />;
  const rows = modelFacts(model);
  return (
    <div className="media-facts">
      <h3 className="media-section-title">{modelLabel(model)}</h3>
      {rows.length === 0 ? (
        <p className="media-note">Модель не публикует дополнительных сведений.</p>
      ) : (
        <dl>
          {rows.map((row) => (
            <div key={row.label} className="media-fact">
              <dt>{row.label}</dt>
              <dd>
                {row.entries
                  ? row.entries.map((e) => (
                      <span key={e.key} className="media-fact__price">
                        {e.label} {e.amount}
                      </span>
                    ))
                  : row.value}
              </dd>
            </div>
          ))}
        </dl>
      )}
    </div>
  );
}
