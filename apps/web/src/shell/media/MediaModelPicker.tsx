// The searchable, grouped picker of media models.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { classNames, Skeleton } from '@quor/ui';
import type { MediaKind, MediaModel } from './mediaApi';
import { displayKind, groupModels, KIND_WORD, modelLabel, priceLine } from './mediaModels';
import './mediaStyles';

export interface MediaModelPickerProps {
  models: readonly MediaModel[];
  value: string | null;
  onChange: (id: string) => void;
  kind?: MediaKind;
  state: 'loading' | 'ready' | 'error';
  error?: string;
  onRetry?: () => void;
  disabled?: boolean;
}

export function MediaModelPicker({
  models,
  value,
  onChange,
  kind,
  state,
  error,
  onRetry,
  disabled,
}: MediaModelPickerProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const search = useRef<HTMLInputElement>(null);

  const selected = models.find((m) => m.id === value) ?? null;
  const ofKind = useMemo(() => models.filter((m) => !kind || displayKind(m) === kind), [models, kind]);
  const groups = useMemo(() => groupModels(models, query, kind), [models, query, kind]);
  const rows = useMemo(() => groups.flatMap((g) => g.models), [groups]);

  useEffect(() => {
    if (open && (disabled || state !== 'ready')) setOpen(false);
  }, [open, disabled, state]);

  useEffect(() => {
    if (!open) return;
    search.current?.focus();
    const onDown = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const openPopover = () => {
    setQuery('');
    const all = groupModels(models, '', kind).flatMap((g) => g.models);
    const at = all.findIndex((m) => m.id === value);
    setActive(at >= 0 ? at : 0);
    setOpen(true);
  };
  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };
  const pick = (model: MediaModel | undefined) => {
    if (!model) return;
    setOpen(false);
    setQuery('');
    trigger.current?.focus();
    onChange(model.id);
  };
  const move = (event: KeyboardEvent, to: (a: number) => number) => {
    event.preventDefault();
    setActive((a) => Math.max(0, Math.min(rows.length - 1, to(a))));
  };

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === 'ArrowDown') move(event, (a) => a + 1);
    else if (event.key === 'ArrowUp') move(event, (a) => a - 1);
    else if (event.key === 'Home') move(event, () => 0);
    else if (event.key === 'End') move(event, () => rows.length - 1);
    else if (event.key === 'Enter') {
      event.preventDefault();
      pick(rows[active]);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  };
  const onTriggerKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    if (!open) openPopover();
    else setActive((a) => Math.max(0, Math.min(rows.length - 1, a + (event.key === 'ArrowDown' ? 1 : -1))));
  };

  const selectedKind = selected ? displayKind(selected) : null;
  let body;
  if (state === 'loading') {
    body = (
      <div className="media-picker__status">
        {Array.from({ length: 5 }, (_, i) => (
          <Skeleton key={i} shape="line" />
        ))}
        <span className="quor-visually-hidden" role="status">
          Каталог моделей загружается…
        </span>
      </div>
    );
  } else if (state === 'error') {
    body = (
      <div className="media-picker__status" role="alert">
        <p>{error || 'Не удалось загрузить каталог моделей.'}</p>
        {onRetry ? (
          <button type="button" className="media-link" onClick={onRetry}>
            Повторить
          </button>
        ) : null}
      </div>
    );
  } else if (ofKind.length === 0) {
    body = <p className="media-picker__status">Каталог моделей пуст</p>;
  } else if (rows.length === 0) {
    body = (
      <div className="media-picker__status">
        <p>Ничего не найдено</p>
        <button type="button" className="media-link" onClick={() => setQuery('')}>
          Сбросить поиск
        </button>
      </div>
    );
  } else {
    let index = -1;
    body = (
      <div role="listbox" aria-label="Модели" className="media-picker__list">
        {groups.map((group) => (
          <div key={group.name} role="group" aria-label={group.name} className="media-picker__group">
            <div className="media-picker__group-name">
              {group.name} <span>{group.models.length}</span>
            </div>
            {group.models.map((model) => {
              index += 1;
              const at = index;
              const k = displayKind(model);
              const price = priceLine(model.pricing);
              return (
                <div
                  key={model.id}
                  role="option"
                  aria-selected={model.id === value}
                  title={model.id}
                  className={classNames('media-picker__row', at === active && 'is-active')}
                  onMouseEnter={() => setActive(at)}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => pick(model)}
                >
                  <span className="media-picker__check" aria-hidden="true">
                    {model.id === value ? '✓' : ''}
                  </span>
                  <span className="media-picker__name">{modelLabel(model)}</span>
                  {typeof model.tier === 'string' && model.tier.trim() ? (
                    <span className="media-chip">{model.tier.trim()}</span>
                  ) : null}
                  {k ? <span className="media-chip">{KIND_WORD[k]}</span> : null}
                  <span className="media-picker__id">{model.id}</span>
                  {price ? <span className="media-picker__price">{price}</span> : null}
                </div>
              );
            })}
          </div>
        ))}
      </div>
    );
  }

  return (
    <div className="media-picker" ref={root}>
      <button
        ref={trigger}
        type="button"
        className="media-picker__trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={selected ? `Модель: ${modelLabel(selected)}` : 'Выбор модели'}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openPopover())}
        onKeyDown={onTriggerKey}
      >
        {selected ? (
          <>
            <span>{modelLabel(selected)}</span>
            {selectedKind ? <span className="media-chip">{KIND_WORD[selectedKind]}</span> : null}
          </>
        ) : (
          <span>Выберите модель</span>
        )}
      </button>
      {open ? (
        <div className="media-picker__popover">
          <input
            ref={search}
            type="search"
            className="media-input"
            placeholder="Поиск моделей"
            aria-label="Поиск моделей"
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setActive(0);
            }}
            onKeyDown={onSearchKey}
          />
          {kind && state === 'ready' ? <p className="media-note">Показаны только модели: {KIND_WORD[kind]}.</p> : null}
          {body}
        </div>
      ) : null}
    </div>
  );
}
