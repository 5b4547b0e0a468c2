// The application state hub as far as start-up needs it: booting, the account, the settings and the
// current session. The full hub (account refresh, sessions, runs) plugs in here.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

export interface AccountUser {
  id: string;
  name: string;
  email: string;
}

export interface ShellSettings {
  accent_theme: 'teal' | 'mono';
  frame_style: 'ide' | 'bento';
  haze_enabled: boolean;
}

export const DEFAULT_SHELL_SETTINGS: ShellSettings = { accent_theme: 'teal', frame_style: 'ide', haze_enabled: true };

export interface AppState {
  booting: boolean;
  user: AccountUser | null;
  settings: ShellSettings;
  currentSessionId: string | null;
}

const AppContext = createContext<AppState | null>(null);

export function AppProvider({ children, initial }: { children?: ReactNode; initial?: Partial<AppState> }) {
  const [bootingOwn, setBooting] = useState(true);
  // Start-up's own work ends after the first commit; later stages of the hub extend this.
  useEffect(() => {
    setBooting(false);
  }, []);
  const booting = initial?.booting ?? bootingOwn;
  const value = useMemo<AppState>(
    () => ({
      booting,
      user: initial?.user ?? null,
      settings: initial?.settings ?? DEFAULT_SHELL_SETTINGS,
      currentSessionId: initial?.currentSessionId ?? null,
    }),
    [booting, initial?.user, initial?.settings, initial?.currentSessionId],
  );
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error('useApp outside AppProvider');
  return state;
}

export function useSettings(): ShellSettings {
  return useApp().settings;
}
