// The composer's access control: three modes, full access only through the confirmation, and during a
// running turn only lower modes.
import { useRef, useState, type KeyboardEvent } from 'react';
import { ACCESS_MODES, LOWER_ONLY_NOTE, accessAllowed, accessInfo, chooseAccess, type AccessMode } from './access';
import { FullAccessConfirm } from './FullAccessConfirm';
import { ControlIcon, type ControlIconName } from './icons';
import { OptionText, TaskPopoverPanel } from './TaskPopoverPanel';
import { useTaskPopover } from './useTaskPopover';
import './pickerStyles';

const ICONS: Record<AccessMode, ControlIconName> = {
  full_access: 'warning',
  read_only: 'eye',
  workspace_write: 'shield',
};
const POPOVER_WIDTH = 320;

export interface AccessControlProps {
  value: AccessMode;
  onChange: (mode: AccessMode) => void;
  disabled?: boolean;
  lowerOnly?: boolean;
}

export function AccessControl({ value, onChange, disabled = false, lowerOnly = false }: AccessControlProps) {
  const pop = useTaskPopover(POPOVER_WIDTH, disabled);
  const [confirming, setConfirming] = useState(false);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const info = accessInfo(value);
  const title = disabled
    ? 'Режим доступа зафиксирован для текущего запуска'
    : lowerOnly
      ? LOWER_ONLY_NOTE
      : info.description;

  const pick = (mode: AccessMode) => {
    const choice = chooseAccess(value, mode, lowerOnly);
    if (choice.kind === 'none') return;
    if (choice.kind === 'confirm') {
      pop.close(false);
      setConfirming(true);
      return;
    }
    pop.close();
    onChange(choice.mode);
  };

  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const buttons = [...event.currentTarget.querySelectorAll<HTMLButtonElement>('button')];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = event.key === 'ArrowDown' ? (at + 1) % buttons.length : (at - 1 + buttons.length) % buttons.length;
    buttons[next]?.focus();
  };

  const endConfirm = (mode: AccessMode | null) => {
    setConfirming(false);
    if (mode) onChange(mode);
    // After the dialog closes the focus returns to the trigger.
    setTimeout(() => trigger.current?.focus(), 0);
  };

  return (
    <>
      <button
        ref={(el) => {
          trigger.current = el;
          pop.triggerRef(el);
        }}
        type="button"
        className={`quor-task-trigger quor-motion quor-press${value === 'full_access' ? ' is-danger' : ''}`}
        aria-haspopup="dialog"
        aria-expanded={pop.open}
        aria-label={`Режим доступа: ${info.label}`}
        // The native tooltip would cover the pop-over's head while it is open.
        title={pop.open ? undefined : title}
        disabled={disabled}
        onClick={pop.toggle}
      >
        <ControlIcon name={ICONS[value]} size={14} />
        <span>{info.label}</span>
      </button>
      <TaskPopoverPanel pop={pop} label="Режим доступа">
        {lowerOnly ? <p className="quor-task-popover__note">{LOWER_ONLY_NOTE}</p> : null}
        <div className="quor-access-list" onKeyDown={onListKey}>
          {ACCESS_MODES.map((mode) => {
            const allowed = accessAllowed(value, mode.value, lowerOnly);
            return (
              <button
                key={mode.value}
                type="button"
                className={`quor-access-option quor-motion quor-press${mode.value === value ? ' is-current' : ''}`}
                aria-pressed={mode.value === value}
                disabled={!allowed}
                title={allowed ? undefined : LOWER_ONLY_NOTE}
                onClick={() => pick(mode.value)}
              >
                <ControlIcon name={ICONS[mode.value]} />
                <OptionText label={mode.label} description={mode.description} current={mode.value === value} />
              </button>
            );
          })}
        </div>
      </TaskPopoverPanel>
      <FullAccessConfirm
        open={confirming}
        onCancel={() => endConfirm(null)}
        onConfirm={() => endConfirm('full_access')}
      />
    </>
  );
}
