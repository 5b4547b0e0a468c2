import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { classNames } from '../class-names';
import { placeSelectList, typeaheadIndex, type ListPlacement } from './select-logic';

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  id?: string;
  label?: string;
  value: string;
  onChange: (value: string) => void;
  options: readonly SelectOption[];
  disabled?: boolean;
  ariaLabel?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
  name?: string;
}

// Open lists, page-wide: an overlay that takes Escape in the window's capture phase and was registered before
// a list opened inside it would otherwise close itself, list and all, before the list sees the key.
let openLists = 0;

/** True while a Select's list is open; its Escape closes the list before any overlay around it. */
export function isSelectListOpen(): boolean {
  return openLists > 0;
}

export function Select({ id, label, value, onChange, options, disabled, ariaLabel, name, ...aria }: SelectProps) {
  const generated = useId();
  const baseId = id ?? `quor-select-${generated}`;
  const labelId = `${baseId}-label`;
  const listId = `${baseId}-list`;
  const optionId = (i: number) => `${baseId}-option-${i}`;
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [placement, setPlacement] = useState<ListPlacement | null>(null);

  const currentIndex = options.findIndex((o) => o.value === value);
  const current = currentIndex >= 0 ? options[currentIndex] : undefined;
  const labelledBy = aria['aria-labelledby'] ?? (label ? labelId : undefined);

  const place = useCallback(() => {
    const el = trigger.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPlacement(placeSelectList(r, { width: window.innerWidth, height: window.innerHeight }));
  }, []);

  const openList = () => {
    if (disabled || options.length === 0) return;
    place();
    setActive(currentIndex >= 0 ? currentIndex : 0);
    setOpen(true);
  };
  const close = () => setOpen(false);
  const choose = (index: number) => {
    const option = options[index];
    if (!option) return;
    onChange(option.value);
    setOpen(false);
    trigger.current?.focus();
  };

  useEffect(() => {
    if (!open) return undefined;
    const onPointerDown = (event: Event) => {
      const target = event.target as Node | null;
      if (target && (trigger.current?.contains(target) || list.current?.contains(target))) return;
      setOpen(false);
    };
    // Escape belongs to the open list before any overlay around it: the window's capture phase runs first.
    const onEscape = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
      trigger.current?.focus();
    };
    openLists++;
    window.addEventListener('keydown', onEscape, true);
    window.addEventListener('resize', place);
    document.addEventListener('scroll', place, true);
    document.addEventListener('pointerdown', onPointerDown, true);
    return () => {
      openLists--;
      window.removeEventListener('keydown', onEscape, true);
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', place, true);
      document.removeEventListener('pointerdown', onPointerDown, true);
    };
  }, [open, place]);

  useLayoutEffect(() => {
    if (!open) return;
    document.getElementById(`${baseId}-option-${active}`)?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active, baseId]);

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const key = event.key;
    if (!open) {
      if (key === 'Enter' || key === ' ' || key === 'ArrowDown' || key === 'ArrowUp') {
        event.preventDefault();
        openList();
      }
      return;
    }
    const last = options.length - 1;
    switch (key) {
      case 'ArrowDown':
        event.preventDefault();
        setActive((i) => Math.min(last, i + 1));
        return;
      case 'ArrowUp':
        event.preventDefault();
        setActive((i) => Math.max(0, i - 1));
        return;
      case 'Home':
        event.preventDefault();
        setActive(0);
        return;
      case 'End':
        event.preventDefault();
        setActive(last);
        return;
      case 'Enter':
      case ' ':
        event.preventDefault();
        choose(active);
        return;
      case 'Tab':
        close();
        return;
      default:
        if (key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
          event.preventDefault();
          setActive((i) =>
            typeaheadIndex(
              options.map((o) => o.label),
              i,
              key,
            ),
          );
        }
    }
  };

  return (
    <div className="quor-select">
      {label ? (
        <span id={labelId} className="quor-select__label" onClick={() => trigger.current?.focus()}>
          {label}
        </span>
      ) : null}
      <button
        ref={trigger}
        id={baseId}
        type="button"
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open ? optionId(active) : undefined}
        aria-label={ariaLabel}
        aria-labelledby={labelledBy}
        aria-describedby={aria['aria-describedby']}
        disabled={disabled}
        className="quor-select__trigger quor-motion"
        onClick={() => (open ? close() : openList())}
        onKeyDown={onKeyDown}
      >
        <span className="quor-select__value">{current?.label ?? ''}</span>
        <svg
          className={classNames('quor-select__chevron', open && 'is-open')}
          width="14"
          height="14"
          viewBox="0 0 24 24"
          aria-hidden="true"
        >
          <path
            d="M6 9l6 6 6-6"
            fill="none"
            stroke="currentColor"
            strokeWidth="1.8"
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        </svg>
      </button>
      {name !== undefined ? <input type="hidden" name={name} value={value} /> : null}
      {open && placement
        ? createPortal(
            <ul
              ref={list}
              id={listId}
              role="listbox"
              aria-labelledby={labelledBy}
              aria-label={labelledBy ? undefined : ariaLabel}
              className="quor-select__list"
              style={{
                left: placement.left,
                width: placement.width,
                maxHeight: placement.maxHeight,
                top: placement.top,
                bottom: placement.bottom,
              }}
              onPointerDown={(e) => e.preventDefault()}
              onMouseDown={(e) => e.preventDefault()}
            >
              {options.map((option, i) => (
                <li
                  key={option.value}
                  id={optionId(i)}
                  role="option"
                  aria-selected={option.value === value}
                  className={classNames('quor-select__option', i === active && 'is-active')}
                  onPointerEnter={() => setActive(i)}
                  onMouseEnter={() => setActive(i)}
                  onClick={() => choose(i)}
                >
                  <span className="quor-select__check" aria-hidden="true">
                    ✓
                  </span>
                  {option.label}
                </li>
              ))}
            </ul>,
            document.body,
          )
        : null}
    </div>
  );
}
