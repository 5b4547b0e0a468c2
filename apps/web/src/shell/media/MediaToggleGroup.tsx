// A row of pressed buttons that picks one of a few values: the library's view and format filter, the
// workspace's mode and what to create.
import type { ReactNode } from 'react';

export interface MediaToggleOption<T extends string> {
  value: T;
  label: ReactNode;
  /** A fuller name where the shown word is short. */
  ariaLabel?: string;
}

export interface MediaToggleGroupProps<T extends string> {
  label: string;
  options: ReadonlyArray<MediaToggleOption<T>>;
  value: T;
  onChange: (value: T) => void;
  disabled?: boolean;
}

export function MediaToggleGroup<T extends string>({
  label,
  options,
  value,
  onChange,
  disabled,
}: MediaToggleGroupProps<T>) {
  return (
    <div role="group" aria-label={label} className="media-tabs">
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          className="media-btn"
          aria-pressed={value === option.value}
          aria-label={option.ariaLabel}
          disabled={disabled}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
