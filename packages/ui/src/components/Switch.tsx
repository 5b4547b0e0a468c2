import { useId } from 'react';
import { classNames } from '../class-names';

export interface SwitchProps {
  id?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  label?: string;
  disabled?: boolean;
  ariaLabel?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
}

export function Switch({ id, checked, onChange, label, disabled, ariaLabel, ...aria }: SwitchProps) {
  const generated = useId();
  const switchId = id ?? `quor-switch-${generated}`;
  const button = (
    <button
      id={switchId}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={ariaLabel}
      aria-labelledby={aria['aria-labelledby']}
      aria-describedby={aria['aria-describedby']}
      disabled={disabled}
      className={classNames('quor-switch', 'quor-motion')}
      onClick={() => onChange(!checked)}
    >
      <span className="quor-switch__knob" aria-hidden="true" />
    </button>
  );
  if (!label) return button;
  return (
    <span className="quor-switch-row">
      {button}
      <label className="quor-switch__label" htmlFor={switchId}>
        {label}
      </label>
    </span>
  );
}
