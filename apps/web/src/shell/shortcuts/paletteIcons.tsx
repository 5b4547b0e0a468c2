// Line icons of the palette rows, on the library's 24-unit grid.
import { StrokeIcon } from '@quor/ui';
const PATHS: Record<string, string> = {
  task: 'M12 5v14M5 12h14',
  search: 'M10.5 4.5a6 6 0 1 1 0 12a6 6 0 1 1 0-12zM15 15l4.5 4.5',
  timeline: 'M5 6h4M5 12h9M5 18h6M17 4.5v15',
  diff: 'M6 3.5h8l4 4v13H6zM9.5 11h5M12 8.5v5M9.5 16.5h5',
  settings:
    'M12 9a3 3 0 1 1 0 6a3 3 0 1 1 0-6zM12 3.5v2.5M12 18v2.5M3.5 12h2.5M18 12h2.5M6 6l1.8 1.8M16.2 16.2L18 18M6 18l1.8-1.8M16.2 7.8L18 6',
  help: 'M12 3.5a8.5 8.5 0 1 1 0 17a8.5 8.5 0 1 1 0-17zM9.6 9.6a2.5 2.5 0 1 1 3.4 2.3c-.7.3-1 .8-1 1.6M12 16.8v.01',
  tour: 'M5 20V4.5M5 5h11l-2 3.5 2 3.5H5',
  devices: 'M7.5 3.5h9v17h-9zM11 17.5h2',
  logout: 'M14 4.5H5.5v15H14M10 12h10M16.5 8.5L20 12l-3.5 3.5',
  command: 'M9 6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3z',
};

const ICON_BY_COMMAND: Record<string, string> = {
  new: 'task',
  search: 'search',
  traj: 'timeline',
  artifacts: 'diff',
  settings: 'settings',
  help: 'help',
  onboarding: 'tour',
  devices: 'devices',
  logout: 'logout',
};

export function paletteIconName(commandId: string): string {
  return ICON_BY_COMMAND[commandId] ?? 'command';
}

export function PaletteIcon({ name, size = 18 }: { name: string; size?: number }) {
  return <StrokeIcon path={PATHS[name] ?? PATHS.command ?? ''} size={size} dataIcon={name} />;
}
