// The artifact panel's rules that need no view: the overview's worker rows, the project file tree with its
// filter and per-level limits, the edits' line counts with their small cache, and the check results.
import type { TrajectoryStep } from '../../sessions/transcript';
import { journalWorkers } from '../subagents/journalWorkers';
import { normalizeTask, subagentTaskOf } from '../chat/turns';
import { filledTextOf, textsOf } from '../../values';

export type OverviewStatus = 'running' | 'done' | 'failed' | 'stopped' | 'unknown';

export interface OverviewSubagent {
  id: string;
  task: string;
  status: OverviewStatus;
  agent: string | null;
  role: string | null;
  currentTool: string | null;
  background: boolean;
  stepCount: number;
}

const STATUS_ORDER: OverviewStatus[] = ['running', 'done', 'failed', 'stopped', 'unknown'];
type Obj = Record<string, unknown>;

/**
 * One row per worker the trajectory records, filled in from its live record (same id or alias, a running
 * record winning), newest first and then by status.
 */
export function buildOverviewSubagents(
  subagents: readonly unknown[],
  trajectory: readonly TrajectoryStep[],
): OverviewSubagent[] {
  const live = subagents.filter((s): s is Obj => !!s && typeof s === 'object' && typeof (s as Obj).id === 'string');
  const byKey = new Map<string, Obj>();
  for (const record of live) {
    const keys = [record.id as string, ...textsOf(record.aliases)];
    for (const key of keys) {
      const seen = byKey.get(key);
      if (!seen || (seen.status !== 'running' && record.status === 'running')) byKey.set(key, record);
    }
  }
  const backgroundTasks = new Set(
    trajectory
      .filter(
        (s) =>
          s.kind === 'tool_call' &&
          (s.toolName === 'spawn_subagent' || s.toolName === 'delegate') &&
          s.duplicate !== true,
      )
      .filter((s) => {
        try {
          return (JSON.parse(s.content ?? '{}') as Obj).background === true;
        } catch {
          return false;
        }
      })
      .map((s) => normalizeTask(subagentTaskOf(s))),
  );
  const used = new Set<Obj>();
  const rows = journalWorkers(trajectory).map((w): OverviewSubagent => {
    let record = [w.id, ...w.aliases].map((k) => byKey.get(k)).find((r) => r !== undefined);
    record ??= live.find((r) => !used.has(r) && normalizeTask(String(r.task ?? '')) === normalizeTask(w.task));
    if (record) used.add(record);
    const logLength = Array.isArray(record?.log) ? record.log.length : w.log.length;
    const steps = typeof record?.steps === 'number' ? record.steps : 0;
    const status = (
      record && STATUS_ORDER.includes(record.status as OverviewStatus)
        ? record.status
        : w.status === 'running'
          ? 'unknown'
          : w.status
    ) as OverviewStatus;
    return {
      id: record ? (record.id as string) : w.id,
      task: w.task,
      status,
      agent: filledTextOf(record?.agent),
      role: filledTextOf(record?.role),
      currentTool: filledTextOf(record?.currentTool),
      background: record?.background === true || backgroundTasks.has(normalizeTask(w.task)),
      stepCount: Math.max(logLength, steps),
    };
  });
  rows.reverse();
  return rows
    .map((r, i) => ({ r, i }))
    .sort((a, b) => STATUS_ORDER.indexOf(a.r.status) - STATUS_ORDER.indexOf(b.r.status) || a.i - b.i)
    .map((x) => x.r);
}

// ---- the file tree

export interface FileNode {
  name: string;
  path: string;
  isDir: boolean;
  children: FileNode[];
}

export const FILES_PER_LEVEL = 150;

/** The tree of the project's files, from nodes with children or from a flat list of paths. */
export function fileTree(files: readonly unknown[]): FileNode[] {
  const entries = files.filter((f): f is Obj => !!f && typeof f === 'object' && typeof (f as Obj).path === 'string');
  if (entries.some((e) => Array.isArray(e.children))) {
    const read = (e: Obj): FileNode => ({
      name: typeof e.name === 'string' ? e.name : String(e.path).split('/').pop()!,
      path: String(e.path),
      isDir: e.isDir === true,
      children: Array.isArray(e.children)
        ? (e.children as unknown[]).filter((c): c is Obj => !!c && typeof c === 'object').map(read)
        : [],
    });
    return entries.map(read);
  }
  const root: FileNode = { name: '', path: '', isDir: true, children: [] };
  const dirs = new Map<string, FileNode>([['', root]]);
  const dirOf = (path: string): FileNode => {
    const known = dirs.get(path);
    if (known) return known;
    const cut = path.lastIndexOf('/');
    const parent = dirOf(cut < 0 ? '' : path.slice(0, cut));
    const node: FileNode = { name: path.slice(cut + 1), path, isDir: true, children: [] };
    parent.children.push(node);
    dirs.set(path, node);
    return node;
  };
  for (const e of entries) {
    const path = String(e.path).replace(/^\.?\/+|\/+$/g, '');
    if (path === '') continue;
    if (e.isDir === true) {
      dirOf(path);
      continue;
    }
    const cut = path.lastIndexOf('/');
    dirOf(cut < 0 ? '' : path.slice(0, cut)).children.push({
      name: path.slice(cut + 1),
      path,
      isDir: false,
      children: [],
    });
  }
  return root.children;
}

export function countFiles(nodes: readonly FileNode[]): number {
  return nodes.reduce((n, node) => n + (node.isDir ? countFiles(node.children) : 1), 0);
}

/** Files whose name or path holds the text, and the folders that hold a kept node or whose name holds it. */
export function filterTree(nodes: readonly FileNode[], query: string): FileNode[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...nodes];
  const out: FileNode[] = [];
  for (const node of nodes) {
    if (!node.isDir) {
      if (node.name.toLowerCase().includes(q) || node.path.toLowerCase().includes(q)) out.push(node);
      continue;
    }
    const children = filterTree(node.children, q);
    if (children.length > 0 || node.name.toLowerCase().includes(q))
      out.push({ ...node, children: children.length > 0 ? children : node.children });
  }
  return out;
}

// ---- line counts of the edits

export interface LineCount {
  added: number;
  removed: number;
}

export const LINE_COUNT_CACHE_LIMIT = 128;
const lineCounts = new Map<string, LineCount | null>();

export const lineCountKey = (edit: { id: string; before: string; after: string }) =>
  `${edit.id}:${edit.before.length}:${edit.after.length}`;

export function cachedLineCount(key: string): LineCount | null | undefined {
  return lineCounts.get(key);
}

/** Keeps a count (or none, for a diff that failed); the oldest inserted entry goes first. */
export function rememberLineCount(key: string, count: LineCount | null): void {
  if (!lineCounts.has(key) && lineCounts.size >= LINE_COUNT_CACHE_LIMIT)
    lineCounts.delete(lineCounts.keys().next().value!);
  lineCounts.set(key, count);
}

export function sumCounts(counts: readonly (LineCount | null | undefined)[]): LineCount | null {
  if (counts.some((c) => !c)) return null;
  return (counts as LineCount[]).reduce((s, c) => ({ added: s.added + c.added, removed: s.removed + c.removed }), {
    added: 0,
    removed: 0,
  });
}

/** "+a" when something was added or nothing removed, "-r" when something was removed. */
export function countParts(count: LineCount): string[] {
  const parts: string[] = [];
  if (count.added > 0 || count.removed === 0) parts.push(`+${count.added}`);
  if (count.removed > 0) parts.push(`-${count.removed}`);
  return parts;
}

// ---- file edits and deliverables as the journal holds them

export interface FileEdit {
  id: string;
  path: string;
  before: string;
  after: string;
  status: 'proposed' | 'applied';
}

export function fileEdits(diffs: readonly unknown[]): FileEdit[] {
  return diffs.flatMap((d) => {
    if (!d || typeof d !== 'object') return [];
    const e = d as Obj;
    if (typeof e.id !== 'string' || typeof e.path !== 'string') return [];
    return [
      {
        id: e.id,
        path: e.path,
        before: typeof e.before === 'string' ? e.before : '',
        after: typeof e.after === 'string' ? e.after : '',
        status: e.status === 'applied' ? 'applied' : 'proposed',
      },
    ];
  });
}

export interface DeliverableView {
  id: string;
  createdAt: number;
  files: { path: string; description: string }[];
}

export function deliverablesOf(value: readonly unknown[]): DeliverableView[] {
  return value.flatMap((d) => {
    if (!d || typeof d !== 'object') return [];
    const e = d as Obj;
    if (typeof e.id !== 'string' || !Array.isArray(e.files)) return [];
    const files = e.files.filter(
      (f): f is { path: string; description?: string } => !!f && typeof (f as Obj).path === 'string',
    );
    return [
      {
        id: e.id,
        createdAt: typeof e.createdAt === 'number' ? e.createdAt : 0,
        files: files.map((f) => ({
          path: f.path,
          description: typeof f.description === 'string' ? f.description : '',
        })),
      },
    ];
  });
}

export const fileName = (path: string) => path.split('/').pop() ?? path;
export const folderOf = (path: string) => {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? '' : path.slice(0, cut);
};

/** How a preview shows a file: a sandboxed frame, an image or text. */
export function previewKind(path: string): 'html' | 'svg' | 'text' {
  const lower = path.toLowerCase();
  if (lower.endsWith('.html') || lower.endsWith('.htm')) return 'html';
  if (lower.endsWith('.svg')) return 'svg';
  return 'text';
}
