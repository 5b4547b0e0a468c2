import { useId, type CSSProperties, type KeyboardEventHandler } from 'react';
import { classNames } from '../class-names';

interface FieldBase {
  id?: string;
  label?: string;
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  mono?: boolean;
  disabled?: boolean;
  autoFocus?: boolean;
  className?: string;
  style?: CSSProperties;
}

export interface TextFieldProps extends FieldBase {
  type?: string;
  error?: string;
  onKeyDown?: KeyboardEventHandler<HTMLInputElement>;
}

export function TextField({
  id,
  label,
  value,
  onChange,
  placeholder,
  type = 'text',
  error,
  mono,
  disabled,
  autoFocus,
  onKeyDown,
  className,
  style,
}: TextFieldProps) {
  const generated = useId();
  const inputId = id ?? `quor-field-${generated}`;
  const errorId = `${inputId}-error`;
  const labelId = `${inputId}-label`;
  const hasError = typeof error === 'string' && error !== '';
  return (
    <label className={classNames('quor-field', className)} style={style} htmlFor={inputId}>
      {label ? (
        <span id={labelId} className={classNames('quor-field__label', hasError && 'is-error')}>
          {label}
        </span>
      ) : null}
      <input
        id={inputId}
        className={classNames('quor-input', 'quor-motion', mono && 'quor-input--mono', hasError && 'is-invalid')}
        type={type}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        autoFocus={autoFocus}
        onKeyDown={onKeyDown}
        onChange={(e) => onChange(e.target.value)}
        // The frame also holds the error text; the name is the label text alone.
        aria-labelledby={label ? labelId : undefined}
        aria-invalid={hasError || undefined}
        aria-describedby={hasError ? errorId : undefined}
      />
      {hasError ? (
        <span id={errorId} className="quor-field__error" role="alert">
          {error}
        </span>
      ) : null}
    </label>
  );
}

export interface TextAreaProps extends FieldBase {
  rows?: number;
  onKeyDown?: KeyboardEventHandler<HTMLTextAreaElement>;
}

export function TextArea({
  id,
  label,
  value,
  onChange,
  placeholder,
  rows = 3,
  mono,
  disabled,
  autoFocus,
  onKeyDown,
  className,
  style,
}: TextAreaProps) {
  const generated = useId();
  const inputId = id ?? `quor-field-${generated}`;
  return (
    <label className={classNames('quor-field', className)} style={style} htmlFor={inputId}>
      {label ? <span className="quor-field__label">{label}</span> : null}
      <textarea
        id={inputId}
        className={classNames('quor-textarea', 'quor-motion', mono && 'quor-textarea--mono')}
        rows={rows}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        autoFocus={autoFocus}
        onKeyDown={onKeyDown}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}
