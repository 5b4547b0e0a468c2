import { classNames } from '../class-names';

export interface SegmentOption<T extends string> {
  value: T;
  label: string;
}

interface GroupLabelling {
  ariaLabel?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
}

export interface SegmentedControlProps<T extends string> extends GroupLabelling {
  options: readonly SegmentOption<T>[];
  value: T;
  onChange: (value: T) => void;
  size?: 'sm' | 'md';
  className?: string;
}

export function SegmentedControl<T extends string>({
  options,
  value,
  onChange,
  size = 'md',
  ariaLabel,
  className,
  ...aria
}: SegmentedControlProps<T>) {
  return (
    <div
      role="group"
      aria-label={ariaLabel}
      aria-labelledby={aria['aria-labelledby']}
      aria-describedby={aria['aria-describedby']}
      className={classNames('quor-segmented', `quor-segmented--${size}`, className)}
    >
      {options.map((option) => {
        const current = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            aria-pressed={current}
            className={classNames('quor-segmented__option', 'quor-motion', 'quor-press', current && 'is-active')}
            onClick={() => onChange(option.value)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export type Priority = 'low' | 'normal' | 'high';

const PRIORITIES: readonly SegmentOption<Priority>[] = [
  { value: 'low', label: 'Низкий' },
  { value: 'normal', label: 'Обычный' },
  { value: 'high', label: 'Высокий' },
];

export function PrioritySelector({
  value,
  onChange,
  ...labelling
}: { value: Priority; onChange: (value: Priority) => void } & GroupLabelling) {
  return (
    <SegmentedControl options={PRIORITIES} value={value} onChange={onChange} className="quor-priority" {...labelling} />
  );
}
