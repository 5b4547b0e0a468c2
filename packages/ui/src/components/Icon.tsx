export type IconName =
  | 'catalog'
  | 'search'
  | 'server'
  | 'plug'
  | 'warning'
  | 'key'
  | 'lock'
  | 'inbox'
  | 'spark'
  | 'plus'
  | 'folder'
  | 'hourglass';

// Line drawings on a 24-unit grid.
export const ICON_PATHS: Record<IconName, string> = {
  catalog: 'M4.5 4.5h6v6h-6zM13.5 4.5h6v6h-6zM4.5 13.5h6v6h-6zM13.5 13.5h6v6h-6z',
  search: 'M10.5 4.5a6 6 0 1 1 0 12a6 6 0 1 1 0-12zM15 15l4.5 4.5',
  server: 'M4.5 4.5h15v6h-15zM4.5 13.5h15v6h-15zM8 7.5h.01M8 16.5h.01M12 7.5h4M12 16.5h4',
  plug: 'M9 3.5v4.5M15 3.5v4.5M6.5 8h11v3a5.5 5.5 0 0 1-11 0zM12 16.5v4',
  warning: 'M12 4L3 19.5h18zM12 10v4.5M12 17.2v.01',
  key: 'M8.5 11a4 4 0 1 1 0 8a4 4 0 1 1 0-8zM11.5 12.5l7.5-7.5M16 8l2.5 2.5M14 10l2 2',
  lock: 'M5.5 11h13v9h-13zM8.5 11V8a3.5 3.5 0 0 1 7 0v3M12 14.5v2',
  inbox: 'M3.5 13.5l2.5-8.5h12l2.5 8.5v5.5h-17zM3.5 13.5h5l1 2.5h5l1-2.5h5',
  spark: 'M12 3.5v4M12 16.5v4M3.5 12h4M16.5 12h4M6 6l2.6 2.6M15.4 15.4L18 18M6 18l2.6-2.6M15.4 8.6L18 6',
  plus: 'M12 5v14M5 12h14',
  folder: 'M3.5 6.5h6l2 2h9v10h-17z',
  hourglass: 'M6.5 3.5h11M6.5 20.5h11M7.5 3.5c0 5 9 5 9 8.5s-9 3.5-9 8.5M16.5 3.5c0 5-9 5-9 8.5s9 3.5 9 8.5',
};

/** A 24-unit stroked glyph in the shared icon style; `path` is its SVG path data. */
export function StrokeIcon({
  path,
  size = 22,
  className,
  dataIcon,
  strokeWidth = 1.65,
}: {
  path: string;
  size?: number;
  className?: string;
  dataIcon?: string;
  strokeWidth?: number;
}) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-icon={dataIcon}
    >
      <path d={path} />
    </svg>
  );
}

export function Icon({ name, size = 22 }: { name: IconName; size?: number }) {
  return <StrokeIcon path={ICON_PATHS[name]} size={size} className="quor-icon" />;
}
