// The part of the state hub the frame reads: the account, the projects, the sessions, the current ids and
// the three actions it calls. Read from the settings and actions contexts only, so streamed answer text
// does not re-render the frame.
import { useMemo } from 'react';
import { useActions, useSettings } from '../app-state/AppProvider';
import type { FrameProject } from './projectRules';

export interface FrameUser {
  name: string;
  email: string;
}

export interface FrameSession {
  id: string;
  workspace_id?: string;
  title?: string;
}

export interface FrameHub {
  user: FrameUser | null;
  workspaces: FrameProject[];
  sessions: FrameSession[];
  currentWorkspaceId: string | null;
  currentSessionId: string | null;
  currentWorkspacePath: string | null;
  logout: () => void;
  createSession: (workspaceId: string, title: string) => unknown;
  selectSession: (sessionId: string) => void;
}

export function useFrameHub(): FrameHub {
  const state = useSettings();
  const actions = useActions();
  return useMemo(
    () => ({
      user: state.user ? { name: state.user.name ?? '', email: state.user.email ?? '' } : null,
      workspaces: state.workspaces,
      sessions: state.sessions,
      currentWorkspaceId: state.currentWorkspaceId,
      currentSessionId: state.currentSessionId,
      currentWorkspacePath: state.currentWorkspacePath,
      logout: actions.logout,
      createSession: actions.createSession,
      selectSession: actions.selectSession,
    }),
    [state, actions],
  );
}
