// The panel's building blocks: the section header, the card and the preference row.
import { useId, useState, type ReactNode } from 'react';
import { TextArea } from '@quor/ui';

export function SectionHeader({
  title,
  description,
  actions,
}: {
  title: string;
  description?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <header className="quor-settings-header">
      <div className="quor-settings-header__text">
        <h2 className="quor-settings-header__title">{title}</h2>
        {description ? <p className="quor-settings-header__description">{description}</p> : null}
      </div>
      {actions ? <div className="quor-settings-header__actions">{actions}</div> : null}
    </header>
  );
}

export function SettingsCard({
  title,
  aside,
  children,
  label,
}: {
  title?: ReactNode;
  aside?: ReactNode;
  children?: ReactNode;
  label?: string;
}) {
  return (
    <section className="quor-settings-card" aria-label={label}>
      {title || aside ? (
        <div className="quor-settings-card__head">
          {title ? <h3 className="quor-settings-card__title">{title}</h3> : null}
          {aside ? <div className="quor-settings-card__aside">{aside}</div> : null}
        </div>
      ) : null}
      {children}
    </section>
  );
}

export type RowControl = ReactNode | ((ids: { labelId: string; descriptionId: string | undefined }) => ReactNode);

/** A label with an optional description on the left and its control on the right. */
export function PreferenceRow({
  label,
  description,
  control,
  wide,
}: {
  label: ReactNode;
  description?: ReactNode;
  control: RowControl;
  wide?: boolean;
}) {
  const id = useId();
  const labelId = `quor-pref-${id}-label`;
  const descriptionId = description ? `quor-pref-${id}-description` : undefined;
  return (
    <div className={wide ? 'quor-pref-row quor-pref-row--wide' : 'quor-pref-row'}>
      <div className="quor-pref-row__text">
        <div id={labelId} className="quor-pref-row__label">
          {label}
        </div>
        {description ? (
          <div id={descriptionId} className="quor-pref-row__description">
            {description}
          </div>
        ) : null}
      </div>
      <div className="quor-pref-row__control">
        {typeof control === 'function' ? control({ labelId, descriptionId }) : control}
      </div>
    </div>
  );
}

/** A note under a card: plain, as a status, or as an alert. */
export function Note({ tone = 'note', children }: { tone?: 'note' | 'status' | 'alert'; children?: ReactNode }) {
  const role = tone === 'alert' ? 'alert' : tone === 'status' ? 'status' : undefined;
  return (
    <p className={`quor-settings-note quor-settings-note--${tone}`} role={role}>
      {children}
    </p>
  );
}

/** Copying a text to the clipboard, and the status line that says how it went (none before the first copy). */
export function useCopyLine(done: string, failed: string): { copy: (text: string) => Promise<void>; line: ReactNode } {
  const [status, setStatus] = useState<string | null>(null);
  const copy = async (text: string) => {
    try {
      if (!navigator.clipboard?.writeText) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
      setStatus(done);
    } catch {
      setStatus(failed);
    }
  };
  return { copy, line: status ? <Note tone="status">{status}</Note> : null };
}

const NO_EDIT = () => {};

/** A generated text shown in a disabled monospace area: read and selected, never edited. */
export function ShownText({ label, rows, value }: { label: string; rows: number; value: string }) {
  return <TextArea label={label} mono rows={rows} value={value} onChange={NO_EDIT} disabled />;
}

/** A text input that browsers never fill or remember: keys, and addresses that stand in for one. */
export function PrivateField({
  label,
  value,
  onChange,
  placeholder,
  type = 'password',
  disabled,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  type?: 'password' | 'url';
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <label className="quor-field" htmlFor={`quor-private-${id}`}>
      <span className="quor-field__label">{label}</span>
      <input
        id={`quor-private-${id}`}
        className="quor-input quor-motion quor-input--mono"
        type={type}
        autoComplete="off"
        spellCheck={false}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}
