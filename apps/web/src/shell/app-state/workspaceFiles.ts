// The project's file listing for the inspector: a project folder is listed through the tool service's glob,
// a project without folder from its virtual files, capped like the glob tool. The listing is read again
// whenever the project changes or an edit is applied.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { FsBinding } from '../../engine/tools/types';
import { bindingOf } from '../../conversation/artifacts/shellPlace';
import { INERT_DAEMON, type DaemonSlots, type UseDaemonClient } from './slots';
import type { DiffItem } from './types';
import { compareCodeUnits } from '../../values';

export interface WorkspaceFileEntry {
  path: string;
  isDir: false;
}

export interface WorkspaceFilesHost {
  currentWorkspaceId: string | null;
  currentWorkspacePath: string | null;
  currentSessionId: string | null;
  diffs: readonly DiffItem[];
}

const NO_FILES: readonly WorkspaceFileEntry[] = Object.freeze([]);

/** One listing of the place's files, sorted and capped; null when it could not be read. */
export async function readWorkspaceListing(
  binding: FsBinding,
  signal?: AbortSignal,
): Promise<WorkspaceFileEntry[] | null> {
  // The listing's tools load with the first listing, not with the page.
  const [{ listProjectFiles }, { MAX_GLOB_RESULTS }] = await Promise.all([
    import('../../engine/tools/mentions'),
    import('../../engine/tools/virtualWorkspace'),
  ]);
  const listing = await listProjectFiles(binding, undefined, signal);
  if (!listing?.ok) return null;
  const paths = [...new Set(listing.files.filter((p) => p !== ''))].sort(compareCodeUnits);
  return paths.slice(0, MAX_GLOB_RESULTS).map((path) => ({ path, isDir: false }));
}

/** What the applied edits look like: a change here means files on disk (or in the virtual store) changed. */
function appliedKey(diffs: readonly DiffItem[]): string {
  return diffs
    .filter((d) => d.status === 'applied')
    .map((d) => `${d.id}@${String(d.ts ?? '')}`)
    .join('\n');
}

export function useWorkspaceFiles(
  host: WorkspaceFilesHost,
): Pick<DaemonSlots, 'files' | 'activeFile' | 'openFile' | 'fsVersion'> {
  const { currentWorkspaceId, currentWorkspacePath, currentSessionId } = host;
  // A folder project's listing does not depend on the session; a folderless one's files live per session.
  const placeKey =
    currentWorkspacePath !== null
      ? `disk\n${currentWorkspacePath}`
      : `virtual\n${currentWorkspaceId ?? ''}\n${currentSessionId ?? ''}`;
  const applied = appliedKey(host.diffs);
  const [fsVersion, setFsVersion] = useState(0);
  const [files, setFiles] = useState<readonly WorkspaceFileEntry[]>(NO_FILES);
  const [activeFile, setActiveFile] = useState<string | null>(null);
  const seen = useRef({ placeKey, applied });
  // The listing effect reads the current place through this ref and runs on the version alone.
  const place = useRef({ currentWorkspaceId, currentWorkspacePath, currentSessionId });
  place.current = { currentWorkspaceId, currentWorkspacePath, currentSessionId };

  useEffect(() => {
    const before = seen.current;
    seen.current = { placeKey, applied };
    if (before.placeKey !== placeKey) {
      // Another project: its own listing, and no file of the previous one stays open.
      setFiles(NO_FILES);
      setActiveFile(null);
      setFsVersion((v) => v + 1);
    } else if (before.applied !== applied) {
      setFsVersion((v) => v + 1);
    }
  }, [placeKey, applied]);

  // Every place change also raises the version, so the version alone says when to list again.
  useEffect(() => {
    const controller = new AbortController();
    const listedFor = seen.current.placeKey;
    const {
      currentWorkspaceId: workspaceId,
      currentWorkspacePath: workspacePath,
      currentSessionId: sessionId,
    } = place.current;
    const binding = bindingOf({ accessMode: 'read_only', workspacePath, workspaceId, sessionId });
    if (binding.kind === 'virtual' && !binding.scope) return undefined;
    readWorkspaceListing(binding, controller.signal)
      .then((listed) => {
        // A failed re-read keeps the last listing of this project rather than showing it empty.
        if (!controller.signal.aborted && listed !== null && seen.current.placeKey === listedFor) setFiles(listed);
      })
      .catch(() => undefined);
    return () => controller.abort();
  }, [fsVersion]);

  const openFile = useCallback((path: string) => setActiveFile(path), []);
  return useMemo(
    () => ({ files: files as unknown[], activeFile, openFile, fsVersion }),
    [files, activeFile, openFile, fsVersion],
  );
}

/** The page's daemon client: the workspace files filled in, the server-run fields as the run engine leaves them. */
export const usePageDaemonClient: UseDaemonClient = (host) => {
  const workspace = useWorkspaceFiles(host);
  return useMemo(() => ({ ...INERT_DAEMON, ...workspace }), [workspace]);
};
