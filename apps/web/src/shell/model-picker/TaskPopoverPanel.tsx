// The pieces the task controls' pop-overs share: the panel portalled to the page body with the hook's
// placement and state, and an option's label, description and current-mark.
import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { ControlIcon } from './icons';
import type { TaskPopover } from './useTaskPopover';

export function TaskPopoverPanel({
  pop,
  label,
  className,
  children,
}: {
  pop: TaskPopover;
  label: string;
  className?: string;
  children: ReactNode;
}) {
  if (!pop.mounted || typeof document === 'undefined') return null;
  return createPortal(
    <div
      ref={pop.panelRef}
      className={className ? `quor-task-popover ${className}` : 'quor-task-popover'}
      data-state={pop.open ? 'open' : 'closing'}
      role="dialog"
      aria-label={label}
      style={pop.style}
    >
      {children}
    </div>,
    document.body,
  );
}

export function OptionText({ label, description, current }: { label: string; description: string; current: boolean }) {
  return (
    <>
      <span className="quor-access-option__text">
        <span className="quor-access-option__label">{label}</span>
        <span className="quor-access-option__desc">{description}</span>
      </span>
      {current ? <ControlIcon name="check" size={14} /> : null}
    </>
  );
}
