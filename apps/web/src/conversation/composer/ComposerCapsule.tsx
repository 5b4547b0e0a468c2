// The composer's frame: what sits above the field, the field, its hint, and the toolbar row.
import type { HTMLAttributes, ReactNode } from 'react';
import { classNames } from '@quor/ui';
import './composer.css';

/** Where the composer sits, docked or in the empty state: run and approval keys still act from inside it. */
export const COMPOSER_SCOPE = '.composer-capsule, .composer-dock, .chat-composer-slot';

export interface ComposerCapsuleProps {
  field: ReactNode;
  hint?: ReactNode;
  idle?: boolean;
  above?: ReactNode;
  toolbar?: ReactNode;
  right?: ReactNode;
  submit?: ReactNode;
  className?: string;
  capsuleProps?: HTMLAttributes<HTMLDivElement> & Record<`data-${string}`, string | undefined>;
}

export function ComposerCapsule({
  field,
  hint,
  idle = false,
  above,
  toolbar,
  right,
  submit,
  className,
  capsuleProps,
}: ComposerCapsuleProps) {
  return (
    <div
      {...capsuleProps}
      className={classNames('composer-capsule', className)}
      data-composer-idle={idle ? '' : undefined}
    >
      {above}
      {field}
      {hint}
      <div className="composer-row">
        {toolbar}
        {right !== undefined || submit !== undefined ? (
          <div className="composer-right">
            {right}
            {submit}
          </div>
        ) : null}
      </div>
    </div>
  );
}
