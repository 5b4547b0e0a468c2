// Where a shell command of the checks tab runs: the workspace binding and the access mode, with no tools behind
// them (the hub's file listing reads the binding at start).
import type { FsBinding } from '../../engine/tools/types';
import type { AccessMode } from '../../engine/tools/catalog';

export interface ShellPlace {
  accessMode: AccessMode;
  workspacePath: string | null;
  workspaceId: string | null;
  sessionId: string | null;
}

export function bindingOf(place: ShellPlace): FsBinding {
  return place.workspacePath
    ? { kind: 'disk', workspace: place.workspacePath }
    : {
        kind: 'virtual',
        scope:
          place.workspaceId && place.sessionId ? { workspaceId: place.workspaceId, sessionId: place.sessionId } : null,
      };
}

export function accessModeOf(value: unknown): AccessMode {
  return value === 'workspace_write' || value === 'full_access' ? value : 'read_only';
}
