import { RADIUS_SMALL } from '../motion';

export type SkeletonShape = 'line' | 'circle' | 'block';

export interface SkeletonProps {
  width?: number | string;
  height?: number | string;
  shape?: SkeletonShape;
}

export function Skeleton({ width = '100%', height = 14, shape = 'line' }: SkeletonProps) {
  return (
    <span
      className="quor-skeleton"
      data-skeleton="true"
      data-shape={shape}
      aria-hidden="true"
      style={{ width, height, borderRadius: shape === 'circle' ? '50%' : RADIUS_SMALL }}
    >
      <span className="quor-skeleton-shimmer" />
    </span>
  );
}

export type LoadingShape = 'rows' | 'lines' | 'inline';

const ROW_WIDTHS = ['74%', '58%', '66%', '50%', '62%', '44%'];
const LINE_WIDTHS = ['100%', '92%', '97%', '84%', '96%', '72%'];
const DEFAULT_COUNT: Record<Exclude<LoadingShape, 'inline'>, number> = { rows: 4, lines: 5 };

export interface LoadingPlaceholderProps {
  label?: string;
  shape?: LoadingShape;
  count?: number;
}

export function LoadingPlaceholder({ label, shape = 'rows', count }: LoadingPlaceholderProps) {
  if (shape === 'inline') {
    return (
      <span className="quor-loading quor-loading--inline" role="status" aria-busy="true">
        <Skeleton width={56} height={10} />
        {label ? <span className="quor-loading__label">{label}</span> : null}
      </span>
    );
  }
  const rows = Math.max(0, Math.floor(count ?? DEFAULT_COUNT[shape]));
  const widths = shape === 'rows' ? ROW_WIDTHS : LINE_WIDTHS;
  return (
    <div className={`quor-loading quor-loading--${shape}`} role="status" aria-busy="true">
      <div className="quor-loading__grid" style={{ gap: shape === 'rows' ? 10 : 6 }}>
        {Array.from({ length: rows }, (_, i) =>
          shape === 'rows' ? (
            <div key={i} className="quor-loading__row">
              <Skeleton width={18} height={18} shape="block" />
              <Skeleton width={widths[i % widths.length]} height={12} />
            </div>
          ) : (
            <Skeleton key={i} width={widths[i % widths.length]} height={10} />
          ),
        )}
      </div>
      {label ? <span className="quor-loading__label">{label}</span> : null}
    </div>
  );
}
