// Project rules the frame applies: the destination of a new task and a project's initials.

export interface FrameProject {
  id: string;
  name: string;
  path?: string;
}

export type NewTaskTarget =
  | { kind: 'create'; workspaceId: string }
  | { kind: 'bind-folder'; workspaceId: string; name: string }
  | { kind: 'no-workspace' };

const hasPath = (p: FrameProject) => typeof p.path === 'string' && p.path.trim() !== '';

export function newTaskTarget(
  currentWorkspaceId: string | null,
  projects: readonly FrameProject[],
  visibleWorkspaceId: string | null,
): NewTaskTarget {
  const unique: FrameProject[] = [];
  const seen = new Set<string>();
  for (const p of projects) {
    if (typeof p?.id !== 'string' || p.id === '' || seen.has(p.id)) continue;
    seen.add(p.id);
    unique.push(p);
  }
  const byId = (id: string | null) => (id ? unique.find((p) => p.id === id) : undefined);
  const candidate = byId(visibleWorkspaceId) ?? byId(currentWorkspaceId) ?? unique.find(hasPath) ?? unique[0];
  if (!candidate) return { kind: 'no-workspace' };
  if (hasPath(candidate)) return { kind: 'create', workspaceId: candidate.id };
  return { kind: 'bind-folder', workspaceId: candidate.id, name: candidate.name };
}

export function projectInitials(name: string): string {
  const trimmed = (name ?? '').trim();
  if (trimmed === '') return '—';
  const parts = trimmed.split(/[\s\-_./]+/).filter(Boolean);
  if (parts.length >= 2) return ([...parts[0]!][0]! + [...parts[1]!][0]!).toUpperCase();
  const single = parts[0] ?? trimmed;
  const capitals = [...single].filter((c) => c !== c.toLowerCase() && c === c.toUpperCase());
  if (capitals.length >= 2) return (capitals[0]! + capitals[1]!).toUpperCase();
  return [...single].slice(0, 2).join('').toUpperCase();
}
