import type { CSSProperties, ReactNode } from 'react';
import { classNames } from '../class-names';

export function Panel({
  children,
  className,
  pad,
  style,
}: {
  children?: ReactNode;
  className?: string;
  pad?: number | string;
  style?: CSSProperties;
}) {
  return (
    <div className={classNames('quor-panel', className)} style={pad === undefined ? style : { ...style, padding: pad }}>
      {children}
    </div>
  );
}

export type BadgeVariant = 'neutral' | 'accent' | 'success' | 'warning' | 'danger';

export function Badge({ children, variant = 'neutral' }: { children?: ReactNode; variant?: BadgeVariant }) {
  return <span className={`quor-badge quor-badge--${variant}`}>{children}</span>;
}

export type StatusDotState = 'online' | 'idle' | 'pending' | 'error' | 'offline';

export function StatusDot({ state = 'offline' }: { state?: StatusDotState }) {
  return <span className={`quor-status-dot quor-status-dot--${state}`} data-state={state} aria-hidden="true" />;
}

export function Kbd({ children }: { children?: ReactNode }) {
  return <kbd className="quor-kbd">{children}</kbd>;
}

export interface EmptyStateProps {
  title?: ReactNode;
  description?: ReactNode;
  icon?: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
}

export function EmptyState({ title, description, icon, action, children }: EmptyStateProps) {
  return (
    <div className="quor-empty">
      {icon ? <div className="quor-empty__icon">{icon}</div> : null}
      {title ? <h3 className="quor-empty__title">{title}</h3> : null}
      {description ? <p className="quor-empty__description">{description}</p> : null}
      {children}
      {action ? <div className="quor-empty__actions">{action}</div> : null}
    </div>
  );
}
