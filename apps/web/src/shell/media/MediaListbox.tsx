// A single-choice list box whose list floats in the viewport, placed beside its trigger.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { classNames } from '@quor/ui';
import { placeMediaList, type MediaListPlacement } from './mediaModels';
import './mediaStyles';

export interface MediaListboxProps {
  options: ReadonlyArray<{ value: string; label: string }>;
  value: string;
  onValueChange: (value: string) => void;
  ariaLabel: string;
  id?: string;
  ariaDescribedBy?: string;
  required?: boolean;
  disabled?: boolean;
  placeholder?: string;
  minWidth?: number;
}

export function MediaListbox({
  options,
  value,
  onValueChange,
  ariaLabel,
  id,
  ariaDescribedBy,
  required,
  disabled,
  placeholder,
  minWidth = 220,
}: MediaListboxProps) {
  const generated = useId();
  const baseId = id ?? `media-listbox-${generated}`;
  const trigger = useRef<HTMLButtonElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [placement, setPlacement] = useState<MediaListPlacement | null>(null);
  const selected = options.find((o) => o.value === value);

  const place = useCallback(() => {
    const rect = trigger.current?.getBoundingClientRect();
    if (!rect) return;
    setPlacement(placeMediaList(rect, { width: window.innerWidth, height: window.innerHeight }, minWidth));
  }, [minWidth]);

  useLayoutEffect(() => {
    if (!open) return;
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const openList = () => {
    const at = options.findIndex((o) => o.value === value);
    setActive(at >= 0 ? at : 0);
    setOpen(true);
  };
  const pick = (index: number) => {
    const option = options[index];
    if (!option) return;
    onValueChange(option.value);
    setOpen(false);
    trigger.current?.focus();
  };
  const move = (event: KeyboardEvent, delta: number | 'home' | 'end') => {
    event.preventDefault();
    const last = options.length - 1;
    setActive((a) => (delta === 'home' ? 0 : delta === 'end' ? last : Math.max(0, Math.min(last, a + delta))));
  };

  const onTriggerKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (!open) {
        event.preventDefault();
        openList();
      } else move(event, event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Escape' && open) {
      event.preventDefault();
      setOpen(false);
    } else if (open && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      pick(active);
    } else if (open && (event.key === 'Home' || event.key === 'End'))
      move(event, event.key === 'Home' ? 'home' : 'end');
    else if (open && event.key === 'Tab') setOpen(false);
  };

  const style = placement
    ? {
        position: 'fixed' as const,
        left: placement.left,
        width: placement.width,
        maxHeight: placement.maxHeight,
        ...(placement.up ? { bottom: placement.bottom } : { top: placement.top }),
      }
    : undefined;

  return (
    <div className="media-listbox" ref={root}>
      <button
        ref={trigger}
        id={baseId}
        type="button"
        className="media-listbox__trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? `${baseId}-list` : undefined}
        aria-activedescendant={open ? `${baseId}-option-${active}` : undefined}
        aria-label={selected ? `${ariaLabel}: ${selected.label}` : ariaLabel}
        aria-describedby={ariaDescribedBy}
        aria-required={required || undefined}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onTriggerKey}
      >
        <span>{selected ? selected.label : (placeholder ?? '')}</span>
      </button>
      {open ? (
        <ul
          id={`${baseId}-list`}
          role="listbox"
          aria-label={ariaLabel}
          className={classNames('media-listbox__list', placement?.up && 'is-up')}
          style={style}
        >
          {options.map((option, index) => (
            <li
              key={option.value}
              id={`${baseId}-option-${index}`}
              role="option"
              aria-selected={option.value === value}
              className={classNames('media-listbox__option', index === active && 'is-active')}
              onMouseEnter={() => setActive(index)}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => pick(index)}
            >
              {option.label}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
