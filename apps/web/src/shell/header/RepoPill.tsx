// The repository pill: the branch or detached commit of the workspace's folder, read through the tool
// service. Without a source, or on any failure, it shows nothing.
import { useEffect, useState } from 'react';
import { hasGitDir, parseHead, repoLabel, type RepoRef } from './headerModel';

/** The tool-service reads the pill needs; each call honours its signal and a 5 s deadline. */
export interface RepoSource {
  /** Directory names of "." in the workspace. */
  listDirectories(workspace: string, signal: AbortSignal): Promise<string[]>;
  /** Up to `count` lines of a file of the workspace from line `from` (1-based). */
  readLines(workspace: string, file: string, from: number, count: number, signal: AbortSignal): Promise<string[]>;
}

const DEADLINE_MS = 5000;

function withDeadline(parent: AbortSignal): AbortSignal {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), DEADLINE_MS);
  parent.addEventListener('abort', () => controller.abort(), { once: true });
  controller.signal.addEventListener('abort', () => clearTimeout(timer), { once: true });
  return controller.signal;
}

export async function readRepoRef(source: RepoSource, workspace: string, signal: AbortSignal): Promise<RepoRef | null> {
  const dirs = await source.listDirectories(workspace, withDeadline(signal));
  if (!hasGitDir(dirs)) return null;
  return parseHead(await source.readLines(workspace, '.git/HEAD', 1, 5, withDeadline(signal)));
}

/** The branch or commit of the workspace's folder, read again when `key` changes; null until known or on failure. */
export function useRepoRef(source: RepoSource | undefined, workspace: string | null, key?: unknown): RepoRef | null {
  const [ref, setRef] = useState<RepoRef | null>(null);
  useEffect(() => {
    setRef(null);
    if (!source || !workspace) return;
    const controller = new AbortController();
    readRepoRef(source, workspace, controller.signal).then(
      (found) => {
        if (!controller.signal.aborted) setRef(found);
      },
      () => undefined,
    );
    return () => controller.abort();
  }, [source, workspace, key]);
  return ref;
}

export function RepoPill({
  source,
  workspace,
  sessionId,
}: {
  source?: RepoSource;
  workspace: string | null;
  sessionId: string | null;
}) {
  const ref = useRepoRef(source, workspace, sessionId);
  if (!ref) return null;
  const label = repoLabel(ref);
  return (
    <span className="header-repo-pill" title={label} aria-label={label}>
      <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
        <path
          d="M5 3v7M5 10a2 2 0 1 0 0 .01M11 6a2 2 0 1 0 0-.01M11 6c0 3-6 2-6 4"
          fill="none"
          stroke="currentColor"
          strokeWidth="1.4"
        />
      </svg>
      <span>{ref.kind === 'branch' ? ref.name : ref.hash}</span>
    </span>
  );
}
