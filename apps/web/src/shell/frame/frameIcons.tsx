// Line icons of the frame's rail and header, on the library's 24-unit grid; those the library draws too are its own.
import { ICON_PATHS, StrokeIcon } from '@quor/ui';
const PATHS = {
  plus: ICON_PATHS.plus,
  search: ICON_PATHS.search,
  tasks: 'M8.5 6.5h11M8.5 12h11M8.5 17.5h11M4.5 6.5h.01M4.5 12h.01M4.5 17.5h.01',
  media: 'M4.5 5.5h15v13h-15zM4.5 15l4-4 3.5 3.5 2.5-2.5 5 5M15 9.5h.01',
  plug: ICON_PATHS.plug,
  settings:
    'M12 9a3 3 0 1 1 0 6a3 3 0 1 1 0-6zM12 3.5v2.5M12 18v2.5M3.5 12h2.5M18 12h2.5M6 6l1.8 1.8M16.2 16.2L18 18M6 18l1.8-1.8M16.2 7.8L18 6',
  fold: 'M4.5 4.5h15v15h-15zM9.5 4.5v15M15.5 9.5L13 12l2.5 2.5',
  menu: 'M4.5 7h15M4.5 12h15M4.5 17h15',
  inspector: 'M4.5 4.5h15v15h-15zM14.5 4.5v15',
  devices: 'M7.5 3.5h9v17h-9zM11 17.5h2',
} as const;

export type FrameIconName = keyof typeof PATHS;

export function FrameIcon({ name, size = 18 }: { name: FrameIconName; size?: number }) {
  return <StrokeIcon path={PATHS[name]} size={size} className="frame-icon" />;
}
