// A focusable vertical separator that resizes a region by pointer or arrow keys.
import type { KeyboardEvent, PointerEvent } from 'react';

export interface ResizeHandleProps {
  className: string;
  label: string;
  min: number;
  max: number;
  value: number;
  onPointerDown: (event: PointerEvent<HTMLDivElement>) => void;
  /** The new width for a key, or null when the key does nothing here. */
  keyWidth: (key: string) => number | null;
  onKeyWidth: (width: number) => void;
}

export function ResizeHandle({
  className,
  label,
  min,
  max,
  value,
  onPointerDown,
  keyWidth,
  onKeyWidth,
}: ResizeHandleProps) {
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const width = keyWidth(event.key);
    if (width === null) return;
    event.preventDefault();
    onKeyWidth(width);
  };
  return (
    <div
      className={`resize-handle ${className}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuemin={Math.round(min)}
      aria-valuemax={Math.round(max)}
      aria-valuenow={Math.round(value)}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onKeyDown={onKeyDown}
    />
  );
}
