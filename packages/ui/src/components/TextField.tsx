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

/** The control's id: the one given, or one made for this field. */
function useFieldId(id: string | undefined): string {
  const generated = useId();
  return id ?? `quor-field-${generated}`;
}

export interface TextFieldProps extends FieldBase {
  type?: string;
  error?: string;
  onKeyDown?: KeyboardEventHandler<HTMLInputElement>;
}

// The value, placeholder, disabled, autoFocus and onKeyDown props pass straight to the control.
export function TextField({
  id,
  label,
  onChange,
  type = 'text',
  error,
  mono,
  className,
  style,
  ...control
}: TextFieldProps) {
  const inputId = useFieldId(id);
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
        {...control}
        id={inputId}
        className={classNames('quor-input', 'quor-motion', mono && 'quor-input--mono', hasError && 'is-invalid')}
        type={type}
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

export function TextArea({ id, label, onChange, rows = 3, mono, className, style, ...control }: TextAreaProps) {
  const inputId = useFieldId(id);
  return (
    <label className={classNames('quor-field', className)} style={style} htmlFor={inputId}>
      {label ? <span className="quor-field__label">{label}</span> : null}
      <textarea
        {...control}
        id={inputId}
        className={classNames('quor-textarea', 'quor-motion', mono && 'quor-textarea--mono')}
        rows={rows}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}
