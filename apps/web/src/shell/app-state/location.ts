// Where a start (or a late disk hydration) puts the user: the project and session of the last location,
// else the most recently opened session.
import type { LastLocation } from '../services/settings/types';
import { dateMs } from '../../sessions/storage';

export interface LocatableSession {
  id: string;
  workspace_id: string;
  last_opened_at?: string;
  updated_at?: string;
  created_at?: string;
}

export interface LocatableWorkspace {
  id: string;
}

export interface RestoreTarget {
  workspaceId: string | null;
  sessionId: string | null;
}

/** last_opened_at, else updated_at, else created_at; an unparsable date counts 0. */
export function openedAt(session: LocatableSession): number {
  const text = session.last_opened_at || session.updated_at || session.created_at;
  return dateMs(text);
}

export function mostRecentlyOpened<S extends LocatableSession>(sessions: S[]): S | null {
  let best: S | null = null;
  for (const s of sessions) if (best === null || openedAt(s) > openedAt(best)) best = s;
  return best;
}

export function chooseRestoreTarget(
  workspaces: LocatableWorkspace[],
  sessions: LocatableSession[],
  last: LastLocation | null,
): RestoreTarget {
  let session: LocatableSession | null = null;
  if (last && last.sessionId !== null && last.sessionId !== undefined) {
    session = sessions.find((s) => s.id === last.sessionId) ?? mostRecentlyOpened(sessions);
  } else if (!last) {
    session = mostRecentlyOpened(sessions);
  }
  const exists = (id: string | null | undefined) => !!id && workspaces.some((w) => w.id === id);
  let workspaceId: string | null = null;
  if (session && exists(session.workspace_id)) workspaceId = session.workspace_id;
  else if (last && exists(last.workspaceId)) workspaceId = last.workspaceId;
  else workspaceId = workspaces[0]?.id ?? null;
  return { workspaceId, sessionId: session?.id ?? null };
}
