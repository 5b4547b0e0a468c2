// One line drawing per settings section, named like the section.
import { StrokeIcon } from '@quor/ui';
import type { SettingsSection } from '../shellEvents';

const PATHS: Record<SettingsSection, string> = {
  models: 'M12 3.5l7.5 4.25v8.5L12 20.5l-7.5-4.25v-8.5zM12 12l7.5-4.25M12 12v8.5M12 12L4.5 7.75',
  providers: 'M4.5 4.5h15v6h-15zM4.5 13.5h15v6h-15zM8 7.5h.01M8 16.5h.01M12 7.5h4M12 16.5h4',
  access: 'M5.5 11h13v9h-13zM8.5 11V8a3.5 3.5 0 0 1 7 0v3M12 14.5v2',
  input: 'M3.5 7h17v10h-17zM6.5 10h.01M9.5 10h.01M12.5 10h.01M15.5 10h.01M8 14h8',
  extensions: 'M9 3.5v4.5M15 3.5v4.5M6.5 8h11v3a5.5 5.5 0 0 1-11 0zM12 16.5v4',
  agents: 'M12 4a3.5 3.5 0 1 1 0 7a3.5 3.5 0 1 1 0-7zM5 20a7 7 0 0 1 14 0',
  data: 'M5 6.5c0-1.5 3-2.5 7-2.5s7 1 7 2.5v11c0 1.5-3 2.5-7 2.5s-7-1-7-2.5zM5 6.5c0 1.5 3 2.5 7 2.5s7-1 7-2.5M5 12c0 1.5 3 2.5 7 2.5s7-1 7-2.5',
  support: 'M12 4a8 8 0 1 1 0 16a8 8 0 1 1 0-16zM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .8-1 1.5v.4M12 16.5v.01',
  help: 'M6 4.5h9l3 3v12h-12zM15 4.5v3h3M9 11h6M9 14h6M9 17h4',
};

export function SectionIcon({ id }: { id: SettingsSection }) {
  return <StrokeIcon path={PATHS[id]} size={18} dataIcon={id} />;
}
