// @-mentions in a message: their syntax, the token being typed and its completion, the composer's chips,
// and their expansion into a context block with file contents, folder listings and a repository map.
import { pluralRu } from '@quor/ui/plural';
import {
  buildFileTree,
  listWorkspaceFilesResult,
  readWorkspaceFileForEditor,
  type FileListing,
  type FileTreeNode,
} from './editorRead';
import { getSessionDataStore } from '../../sessions/dataStore';
import type { FsBinding, VirtualScope } from './types';
import type { VirtualFileStore } from './virtualWorkspace';
import { compareCodeUnits } from '../../values';

export type MentionKind = 'file' | 'folder' | 'git' | 'terminal' | 'repo';

export interface Mention {
  kind: MentionKind;
  /** The path for file and folder, empty otherwise. */
  value: string;
}

export interface MentionChip {
  kind: MentionKind;
  token: string;
  path: string;
}

export interface MentionSuggestion extends MentionChip {
  label: string;
  available: boolean;
  note: string;
}

export const MENTION_LABELS: Readonly<Record<MentionKind, string>> = Object.freeze({
  file: 'файл',
  folder: 'папка',
  repo: 'карта проекта',
  git: 'git-состояние',
  terminal: 'вывод терминала',
});

export const GIT_UNAVAILABLE =
  '@git: git-контекст через @-упоминание недоступен — этот клиент не подключён к источнику данных git (ни в web-превью, ни в десктопной сборке @git не читает состояние репозитория). Состояние можно получить инструментом shell (git status / git diff / git log).';
export const TERMINAL_UNAVAILABLE =
  '@terminal: вывод терминала через @-упоминание недоступен — этот клиент не подключён к буферу терминала (ни в web-превью, ни в десктопной сборке @terminal не передаёт вывод). Вывод команды можно получить инструментом shell.';
const REPO_NOTE_BOUND = 'карта проекта: сжатая сводка до 300 файлов проекта и 80000 символов — не весь проект';
const REPO_NOTE_VIRTUAL =
  'карта виртуальной ФС браузера: проект не привязан к папке, сжатая сводка до 300 файлов и 80000 символов';

export function mentionToken(kind: MentionKind, path = ''): string {
  return kind === 'file' || kind === 'folder' ? `@${kind}:${path}` : `@${kind}`;
}

const SPECIAL_KINDS: readonly MentionKind[] = ['git', 'terminal', 'repo'];
const wholeWord = (kind: MentionKind) => new RegExp(`(?<![\\p{L}\\p{N}_])@${kind}(?![\\p{L}\\p{N}_])`, 'u');

export function parseMentions(text: string): Mention[] {
  const mentions: Mention[] = [];
  for (const match of text.matchAll(/@(file|folder):(\S+)/g))
    mentions.push({ kind: match[1] as MentionKind, value: match[2]! });
  for (const kind of SPECIAL_KINDS) if (wholeWord(kind).test(text)) mentions.push({ kind, value: '' });
  return mentions;
}

export function collectMentions(text: string, chips: readonly MentionChip[] = []): Mention[] {
  const out: Mention[] = [];
  for (const mention of [...parseMentions(text), ...chips.map((c) => ({ kind: c.kind, value: c.path }))]) {
    if (!out.some((m) => m.kind === mention.kind && m.value === mention.value)) out.push(mention);
  }
  return out;
}

export interface MentionToken {
  start: number;
  end: number;
  term: string;
}

const TOKEN_OPENERS = '([{,;:';

export function findMentionToken(text: string, caret: number): MentionToken | null {
  const at = Math.max(0, Math.min(text.length, Number.isFinite(caret) ? Math.trunc(caret) : 0));
  if (at === 0) return null;
  const start = text.lastIndexOf('@', at - 1);
  if (start < 0) return null;
  const before = start === 0 ? '' : text[start - 1]!;
  if (start > 0 && !/\s/.test(before) && !TOKEN_OPENERS.includes(before)) return null;
  const term = text.slice(start + 1, at);
  if (/\s/.test(term)) return null;
  const rest = text.slice(at).search(/\s/);
  return { start, end: rest < 0 ? text.length : at + rest, term };
}

export interface FileEntry {
  path: string;
  isDir: boolean;
}

/** A project's file listing as the mention pop-up and chips see it: its tree flattened in tree order, each
 *  folder before what it holds, so folders can be mentioned too. */
export function mentionEntries(files: readonly FileEntry[]): FileEntry[] {
  const flatten = (nodes: readonly FileTreeNode[]): FileEntry[] =>
    nodes.flatMap((node) => [{ path: node.path, isDir: node.isDir }, ...flatten(node.children)]);
  return flatten(buildFileTree(files.filter((f) => !f.isDir).map((f) => f.path)));
}

function special(kind: MentionKind, bound: boolean): MentionSuggestion {
  const note =
    kind === 'repo'
      ? bound
        ? REPO_NOTE_BOUND
        : REPO_NOTE_VIRTUAL
      : kind === 'git'
        ? GIT_UNAVAILABLE
        : TERMINAL_UNAVAILABLE;
  return { kind, token: mentionToken(kind), path: '', label: MENTION_LABELS[kind], available: kind === 'repo', note };
}

function entrySuggestion(entry: FileEntry): MentionSuggestion {
  const kind: MentionKind = entry.isDir ? 'folder' : 'file';
  return {
    kind,
    token: mentionToken(kind, entry.path),
    path: entry.path,
    label: MENTION_LABELS[kind],
    available: true,
    note: '',
  };
}

const SUGGESTED_SPECIALS: readonly MentionKind[] = ['repo', 'git', 'terminal'];

export function suggestMentions(
  entries: readonly FileEntry[],
  term: string,
  bound: boolean,
  limit = 8,
): MentionSuggestion[] {
  if (limit <= 0) return [];
  const lower = term.toLowerCase();
  if (lower === '')
    return [...SUGGESTED_SPECIALS.map((k) => special(k, bound)), ...entries.map(entrySuggestion)].slice(0, limit);
  const specials = SUGGESTED_SPECIALS.filter((k) => k.startsWith(lower)).map((k) => special(k, bound));
  const ranked: { entry: FileEntry; rank: number; index: number }[] = [];
  entries.forEach((entry, index) => {
    const path = entry.path.toLowerCase();
    const base = path.slice(path.lastIndexOf('/') + 1);
    const rank = base.startsWith(lower) ? 0 : base.includes(lower) ? 1 : path.includes(lower) ? 2 : -1;
    if (rank >= 0) ranked.push({ entry, rank, index });
  });
  ranked.sort((a, b) => a.rank - b.rank || compareCodeUnits(a.entry.path, b.entry.path) || a.index - b.index);
  return [...specials, ...ranked.map((r) => entrySuggestion(r.entry))].slice(0, limit);
}

/** Removing a token joins both sides; one space stays where both had whitespace at the join. */
function joinSides(left: string, right: string): { text: string; caret: number } {
  const l = left.replace(/\s+$/, '');
  const r = right.replace(/^\s+/, '');
  if (l === '') return { text: r, caret: 0 };
  if (r === '') return { text: l, caret: l.length };
  const space = /\s$/.test(left) && /^\s/.test(right) ? ' ' : '';
  return { text: l + space + r, caret: l.length };
}

export function applyMention(
  text: string,
  token: { start: number; end: number },
  insert: string,
): { text: string; caret: number } {
  const left = text.slice(0, token.start);
  const right = text.slice(token.end);
  if (insert === '') return joinSides(left, right);
  return { text: `${left}${insert} ${right}`, caret: left.length + insert.length + 1 };
}

export interface MentionListState {
  open: boolean;
  count: number;
  active: number;
}

export interface MentionKeyOutcome {
  handled: boolean;
  active: number;
  accept?: boolean;
  close?: boolean;
}

export function mentionKeys(state: MentionListState, key: string, modifier = false): MentionKeyOutcome {
  const none: MentionKeyOutcome = { handled: false, active: state.active };
  if (!state.open) return none;
  const count = Math.max(0, state.count);
  switch (key) {
    case 'ArrowDown':
      return { handled: true, active: count ? (state.active + 1) % count : 0 };
    case 'ArrowUp':
      return { handled: true, active: count ? (state.active - 1 + count) % count : 0 };
    case 'Enter':
      return count > 0 && !modifier ? { handled: true, active: state.active, accept: true } : none;
    case 'Tab':
      return count > 0 ? { handled: true, active: state.active, accept: true } : none;
    case 'Escape':
      return { handled: true, active: state.active, close: true };
    default:
      return none;
  }
}

// ---- chips

const sameChip = (a: { kind: MentionKind; path: string }, b: { kind: MentionKind; path: string }) =>
  a.kind === b.kind && a.path === b.path;

export function chipOf(mention: Mention): MentionChip {
  return { kind: mention.kind, token: mentionToken(mention.kind, mention.value), path: mention.value };
}

export function addChip(chips: readonly MentionChip[], chip: MentionChip): MentionChip[] {
  return chips.some((c) => sameChip(c, chip)) ? chips.slice() : [...chips, chip];
}

export function removeChip(chips: readonly MentionChip[], chip: MentionChip): MentionChip[] {
  return chips.filter((c) => !sameChip(c, chip));
}

export function addChipsFromText(chips: readonly MentionChip[], text: string): MentionChip[] {
  return parseMentions(text).reduce((list, mention) => addChip(list, chipOf(mention)), chips.slice());
}

/** The text without the chip's token (its first occurrence followed by whitespace or the end). */
export function removeChipToken(text: string, chip: MentionChip): string {
  for (let at = text.indexOf(chip.token); at >= 0; at = text.indexOf(chip.token, at + 1)) {
    const end = at + chip.token.length;
    if (end === text.length || /\s/.test(text[end]!)) return joinSides(text.slice(0, at), text.slice(end)).text;
  }
  return text;
}

// ---- expansion

export const MAX_CONTEXT_FILE_CHARS = 120_000;
const CONTEXT_HEAD_CHARS = 119_600;
const CONTEXT_TAIL_CHARS = 200;
export const REPO_MAP_MAX_FILES = 300;
export const REPO_MAP_MAX_CHARS = 80_000;
const REPO_MAP_DECLARATIONS = 4;

/** Where mentions are read from: the folder's tool service, or the virtual workspace's file map. */
export interface MentionSources {
  virtualFiles?: () => VirtualFileStore;
}

const pageSources: MentionSources = { virtualFiles: () => getSessionDataStore().config };

function virtualScope(binding: FsBinding | null | undefined): VirtualScope | null {
  if (!binding || binding.kind !== 'virtual' || !binding.scope) return null;
  const { workspaceId, sessionId } = binding.scope;
  return workspaceId?.trim() && sessionId?.trim() ? binding.scope : null;
}

function diskFolder(binding: FsBinding | null | undefined): string | null {
  return binding?.kind === 'disk' && binding.workspace ? binding.workspace : null;
}

export function cutContextFile(content: string): string {
  if (content.length <= MAX_CONTEXT_FILE_CHARS) return content;
  return `${content.slice(0, CONTEXT_HEAD_CHARS)}\n…[обрезано: файл слишком велик — показаны первые ${CONTEXT_HEAD_CHARS} и последние ${CONTEXT_TAIL_CHARS} символов из ${content.length}; используйте read_file с offset/limit, чтобы прочитать пропущенное]…\n${content.slice(-CONTEXT_TAIL_CHARS)}`;
}

type FileRead = { ok: true; text: string } | { ok: false; error: string };

async function readOne(
  binding: FsBinding | null | undefined,
  path: string,
  sources: MentionSources,
): Promise<FileRead | null> {
  const folder = diskFolder(binding);
  if (folder) {
    const read = await readWorkspaceFileForEditor(folder, path);
    return read.ok ? { ok: true, text: read.text } : { ok: false, error: read.error };
  }
  const scope = virtualScope(binding);
  const text = scope && sources.virtualFiles ? sources.virtualFiles().readFile(scope, path) : null;
  return text === null ? null : { ok: true, text };
}

/** Every file of the bound project (the folder through the tool service), or null when nothing is bound. */
export async function listProjectFiles(
  binding: FsBinding | null | undefined,
  sources: MentionSources = pageSources,
  signal?: AbortSignal | null,
): Promise<FileListing | null> {
  const folder = diskFolder(binding);
  if (folder) return listWorkspaceFilesResult(folder, signal);
  const scope = virtualScope(binding);
  if (!scope || !sources.virtualFiles) return null;
  return { ok: true, files: Object.keys(sources.virtualFiles().getFiles(scope)) };
}

async function fileBlock(
  path: string,
  binding: FsBinding | null | undefined,
  sources: MentionSources,
): Promise<string> {
  const head = `@file:${path}`;
  const read = await readOne(binding, path, sources);
  if (read === null) return `${head}\n(файл не найден)`;
  if (!read.ok) return `${head}\n(не удалось прочитать файл ${path}: ${read.error || 'причина не сообщена рантаймом'})`;
  return `${head}\n\`\`\`\n${cutContextFile(read.text)}\n\`\`\``;
}

export const MENTION_PREVIEW_CHARS = 1000;

/** What a chip's preview shows: the note of git, terminal and the repository map, a file's content, or the
 *  files of a folder as its expansion would list them. Never fails: a failure is the preview's text. */
export async function mentionPreviewText(
  chip: MentionChip,
  binding: FsBinding | null | undefined,
  sources: MentionSources = pageSources,
): Promise<string> {
  if (chip.kind === 'git') return GIT_UNAVAILABLE;
  if (chip.kind === 'terminal') return TERMINAL_UNAVAILABLE;
  if (chip.kind === 'repo') {
    const limits = `сжатая сводка до ${REPO_MAP_MAX_FILES} файлов и ${REPO_MAP_MAX_CHARS} символов.`;
    return diskFolder(binding)
      ? `Карта проекта читается из файлов проекта в момент отправки задачи: ${limits}`
      : `Карта читается из виртуальной ФС браузера в момент отправки задачи: ${limits}`;
  }
  if (chip.kind === 'folder') {
    const listing = await listProjectFiles(binding, sources);
    if (listing && !listing.ok) return `не удалось получить список файлов: ${listing.error}`;
    const files = (listing?.files ?? []).filter((f) => f.startsWith(chip.path)).sort(compareCodeUnits);
    return files.length ? files.join('\n') : '(пусто)';
  }
  const read = await readOne(binding, chip.path, sources);
  if (read === null) return 'файл не найден';
  return read.ok ? read.text : `файл не найден (${read.error})`;
}

/** A preview body cut to its first characters, with the note saying so. */
export function cutMentionPreview(text: string): { text: string; note: string | null } {
  if (text.length <= MENTION_PREVIEW_CHARS) return { text, note: null };
  return {
    text: text.slice(0, MENTION_PREVIEW_CHARS),
    note: `показаны первые ${MENTION_PREVIEW_CHARS} символов из ${text.length}`,
  };
}

async function folderBlock(
  path: string,
  binding: FsBinding | null | undefined,
  sources: MentionSources,
): Promise<string> {
  const head = `@folder:${path}`;
  const listing = await listProjectFiles(binding, sources);
  if (listing && !listing.ok) return `${head}\n(не удалось получить список файлов: ${listing.error})`;
  const files = (listing?.files ?? []).filter((f) => f.startsWith(path)).sort(compareCodeUnits);
  return `${head}\n${files.length ? files.join('\n') : '(пусто)'}`;
}

/** The "[Контекст]" block appended to a message; empty without mentions. Never fails. */
export async function expandMentions(
  mentions: readonly Mention[],
  binding: FsBinding | null | undefined,
  sources: MentionSources = pageSources,
): Promise<string> {
  if (mentions.length === 0) return '';
  const blocks: string[] = [];
  for (const mention of mentions) {
    if (mention.kind === 'file') blocks.push(await fileBlock(mention.value, binding, sources));
    else if (mention.kind === 'folder') blocks.push(await folderBlock(mention.value, binding, sources));
    else if (mention.kind === 'git') blocks.push(GIT_UNAVAILABLE);
    else if (mention.kind === 'terminal') blocks.push(TERMINAL_UNAVAILABLE);
    else blocks.push(await repoMap(binding, sources));
  }
  return `\n\n[Контекст]\n${blocks.join('\n\n')}`;
}

// ---- repository map

const BINARY_EXTENSIONS = new Set(
  'png ico icns jpg jpeg gif webp bmp tiff woff woff2 ttf otf eot zip gz tgz bz2 xz tar pdf so dylib dll exe bin wasm jar class o a pyc mp3 mp4 mov webm sqlite sqlite3 db'.split(
    ' ',
  ),
);

const DECLARATION = [
  /^(?:export\s+(?:default\s+)?)?(?:async\s+)?(?:function\*?|class|interface|type|enum|const|let|var)\s+[A-Za-z_$][\w$]*/,
  /^(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?(?:fn|struct|enum|impl|trait|mod)\s+[A-Za-z_]\w*/,
  /^(?:def|class)\s+[A-Za-z_]\w*/,
];

export function declarationsOf(text: string): { line: number; text: string }[] {
  const out: { line: number; text: string }[] = [];
  text.split('\n').forEach((raw, i) => {
    const line = raw.trim();
    if (line !== '' && line.length < 120 && DECLARATION.some((re) => re.test(line)))
      out.push({ line: i + 1, text: line });
  });
  return out;
}

const FILE_FORMS = ['файл', 'файла', 'файлов'] as const;
const SYMBOL_FORMS = ['символ', 'символа', 'символов'] as const;

export async function repoMap(
  binding: FsBinding | null | undefined,
  sources: MentionSources = pageSources,
  maxFiles = REPO_MAP_MAX_FILES,
  maxChars = REPO_MAP_MAX_CHARS,
): Promise<string> {
  const listing = await listProjectFiles(binding, sources);
  if (listing && !listing.ok) return `[Repo Map]\n(не удалось получить список файлов: ${listing.error})`;
  const all = [...(listing?.files ?? [])].sort(compareCodeUnits);
  if (all.length === 0) return '[Repo Map]\n(пусто)';
  const paths = all.slice(0, maxFiles);
  let count = '[Repo Map]\n'.length;
  const entries: string[] = [];
  const failures: string[] = [];
  let cut = false;
  let shown = paths.length;
  for (let i = 0; i < paths.length; i += 1) {
    const path = paths[i]!;
    const dot = path.lastIndexOf('.');
    const ext = dot > path.lastIndexOf('/') ? path.slice(dot + 1).toLowerCase() : '';
    let entry: string;
    if (BINARY_EXTENSIONS.has(ext)) entry = path;
    else {
      const read = await readOne(binding, path, sources);
      if (!read || !read.ok) {
        failures.push(`${path}: ${read ? read.error : 'файл не найден'}`);
        continue;
      }
      const declarations = declarationsOf(read.text);
      if (declarations.length === 0) continue;
      const lines = [path, ...declarations.slice(0, REPO_MAP_DECLARATIONS).map((d) => `  ${d.line}: ${d.text}`)];
      const more = declarations.length - REPO_MAP_DECLARATIONS;
      if (more > 0) lines.push(`  … ещё ${more} ${pluralRu(more, SYMBOL_FORMS)} (полный список — @file:${path})`);
      entry = lines.join('\n');
    }
    const added = entry.length + (entries.length > 0 ? 1 : 0);
    if (count + added + 1 > maxChars) {
      cut = true;
      shown = i;
      break;
    }
    count += added;
    entries.push(entry);
  }
  const notes: string[] = [];
  if (cut || all.length > maxFiles) {
    notes.push(
      `карта обрезана: показаны первые ${shown} ${pluralRu(shown, FILE_FORMS)} из ${all.length} — уточните @file:путь для нужного файла`,
    );
  }
  if (failures.length > 0) notes.push(`не удалось прочитать: ${failures.join('; ')}`);
  const body = entries.length > 0 ? entries.join('\n') : '(нет объявлений)';
  return `[Repo Map]\n${body}${notes.length ? `\n(${notes.join('; ')})` : ''}`;
}
