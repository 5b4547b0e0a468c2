// The six file tools over a project without a folder on disk: the page's own per-scope file map, with the
// same limits and answers a disk workspace gives.
import { globToRegExp, normalizeToolPath, relativeToFolder } from './glob';
import { GREP_TIME_BUDGET_MS, type GrepRunner } from './grepRunner';
import { errorResult, invalidArgument, type ToolResult, type VirtualScope } from './types';
import { compareCodeUnits, isFilledText, isNonBlankText } from '../../values';

export const MAX_VIRTUAL_FILE_BYTES = 1_048_576;
export const MAX_PATTERN_CHARS = 512;
export const MAX_GLOB_RESULTS = 10_000;
export const MAX_GREP_SCAN_BYTES = 16_777_216;
export const DEFAULT_READ_LIMIT = 250;
export const MAX_READ_LIMIT = 2000;

/** The page's per-scope file map. */
export interface VirtualFileStore {
  getFiles(scope: VirtualScope): Record<string, string>;
  readFile(scope: VirtualScope, path: string): string | null;
  writeFile(scope: VirtualScope, path: string, content: string): void;
}

export interface VirtualToolEnv {
  store: VirtualFileStore;
  scope: VirtualScope;
  grep: GrepRunner;
  signal?: AbortSignal | null;
  grepBudgetMs?: number;
}

type Args = Record<string, unknown>;

const encoder = new TextEncoder();

export function utf8Bytes(text: string): number {
  return encoder.encode(text).length;
}

const PATH_ERROR = 'path должен быть непустой строкой без NUL.';

function filePath(value: unknown): string | null {
  if (typeof value !== 'string' || value.includes('\0')) return null;
  const normalized = normalizeToolPath(value);
  return normalized.ok && normalized.folder !== '' ? normalized.folder : null;
}

function integerArg(value: unknown): number | null {
  const n = isNonBlankText(value) ? Number(value) : value;
  return typeof n === 'number' && Number.isInteger(n) ? n : null;
}

function splitLines(text: string): string[] {
  if (text === '') return [];
  const lines = text.split('\n');
  if (text.endsWith('\n')) lines.pop();
  return lines;
}

function readFile(env: VirtualToolEnv, args: Args): ToolResult {
  const path = filePath(args.path);
  if (path === null) return invalidArgument(PATH_ERROR);
  let offset = 1;
  if (args.offset !== undefined && args.offset !== null) {
    const n = integerArg(args.offset);
    if (n === null || n < 0 || n > Number.MAX_SAFE_INTEGER)
      return invalidArgument('offset должен быть целым числом от 1 до 9007199254740991.');
    offset = n === 0 ? 1 : n;
  }
  let limit = DEFAULT_READ_LIMIT;
  if (args.limit !== undefined && args.limit !== null) {
    const n = integerArg(args.limit);
    if (n === null || n < 1 || n > MAX_READ_LIMIT)
      return invalidArgument('limit должен быть целым числом от 1 до 2000.');
    limit = n;
  }
  const text = env.store.readFile(env.scope, path);
  if (text === null) return errorResult(`[read_file] ${path}: файл не найден.`, 'FILE_NOT_FOUND');
  if (utf8Bytes(text) > MAX_VIRTUAL_FILE_BYTES)
    return errorResult(`[read_file] ${path}: файл превышает лимит 1 MiB UTF-8.`, 'FILE_TOO_LARGE');
  const lines = splitLines(text);
  const total = lines.length;
  const endsWithNewline = text.endsWith('\n');
  if (total === 0 && offset === 1) {
    return {
      content: `[read_file] ${path} — строки 0-0 из 0\n\n[read_file] конец файла.`,
      isError: false,
      offset: 0,
      limit,
      totalLines: 0,
      returnedLines: 0,
      endsWithNewline,
    };
  }
  if (offset > total) {
    return errorResult(`[read_file] ${path}: offset=${offset} за концом файла (всего ${total} строк).`, 'OUT_OF_RANGE');
  }
  const slice = lines.slice(offset - 1, offset - 1 + limit);
  const last = offset + slice.length - 1;
  const more = last < total;
  const footer = more
    ? `[read_file] файл продолжается: запросите offset=${last + 1}, limit=${limit} (всего ${total} строк)`
    : '[read_file] конец файла.';
  const result: ToolResult = {
    content: `[read_file] ${path} — строки ${offset}-${last} из ${total}\n\n${slice.join('\n')}\n\n${footer}`,
    isError: false,
    offset,
    limit,
    totalLines: total,
    returnedLines: slice.length,
    endsWithNewline,
  };
  if (more) result.truncated = true;
  return result;
}

function writeFile(env: VirtualToolEnv, args: Args): ToolResult {
  const path = filePath(args.path);
  if (path === null) return invalidArgument(PATH_ERROR);
  if (typeof args.content !== 'string') return invalidArgument('content должен быть строкой.');
  if (utf8Bytes(args.content) > MAX_VIRTUAL_FILE_BYTES) return invalidArgument('content превышает лимит 1 MiB UTF-8.');
  const before = env.store.readFile(env.scope, path) ?? '';
  env.store.writeFile(env.scope, path, args.content);
  return { content: `Записан файл ${path}.`, isError: false, preview: { path, before, after: args.content } };
}

function countOccurrences(text: string, needle: string): number {
  let count = 0;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) count += 1;
  return count;
}

function toCrlf(text: string): string {
  return text.replace(/\r\n/g, '\n').replace(/\n/g, '\r\n');
}

// Plain slicing: String.replace would read "$&" and friends in the new text as patterns.
function replaceText(text: string, needle: string, replacement: string, all: boolean): string {
  if (all) return text.split(needle).join(replacement);
  const at = text.indexOf(needle);
  return at < 0 ? text : text.slice(0, at) + replacement + text.slice(at + needle.length);
}

function editFile(env: VirtualToolEnv, args: Args): ToolResult {
  const path = filePath(args.path);
  if (path === null) return invalidArgument(PATH_ERROR);
  if (!isFilledText(args.old_string)) return invalidArgument('old_string должен быть непустой строкой.');
  if (typeof args.new_string !== 'string') return invalidArgument('new_string должен быть строкой.');
  if (args.replace_all !== undefined && typeof args.replace_all !== 'boolean')
    return invalidArgument('replace_all должен быть булевым значением.');
  const before = env.store.readFile(env.scope, path);
  if (before === null) return errorResult(`[edit_file] ${path}: файл не найден.`, 'FILE_NOT_FOUND');
  let oldString = args.old_string;
  let newString = args.new_string;
  let count = countOccurrences(before, oldString);
  if (count === 0 && before.includes('\r\n')) {
    const crlf = toCrlf(oldString);
    if (crlf !== oldString) {
      const crlfCount = countOccurrences(before, crlf);
      if (crlfCount > 0) {
        oldString = crlf;
        newString = toCrlf(newString);
        count = crlfCount;
      }
    }
  }
  if (count === 0) return errorResult(`[edit_file] ${path}: old_string не найден.`, 'OLD_STRING_NOT_FOUND');
  const all = args.replace_all === true;
  if (count > 1 && !all)
    return errorResult(`[edit_file] ${path}: old_string найден более одного раза.`, 'OLD_STRING_NOT_UNIQUE');
  const after = replaceText(before, oldString, newString, all);
  if (utf8Bytes(after) > MAX_VIRTUAL_FILE_BYTES)
    return invalidArgument('Результат edit_file превышает лимит 1 MiB UTF-8.');
  env.store.writeFile(env.scope, path, after);
  return { content: `Изменён файл ${path}.`, isError: false, preview: { path, before, after } };
}

const PATTERN_ERROR = 'pattern должен быть непустой строкой без NUL длиной до 512.';

function patternArg(value: unknown): string | null {
  return isFilledText(value) && !value.includes('\0') && value.length <= MAX_PATTERN_CHARS ? value : null;
}

function anyDepth(pattern: string): string {
  return pattern.includes('/') ? pattern : `**/${pattern}`;
}

function sortedFiles(env: VirtualToolEnv): [string, string][] {
  const files = env.store.getFiles(env.scope);
  return Object.keys(files)
    .sort(compareCodeUnits)
    .map((path) => [path, files[path]!]);
}

function matchesIn(regex: RegExp, file: string, folder: string): boolean {
  const relative = relativeToFolder(file, folder);
  if (relative === null) return false;
  return regex.test(relative) || (folder !== '' && file === folder && regex.test(file));
}

function glob(env: VirtualToolEnv, args: Args): ToolResult {
  const pattern = patternArg(args.pattern);
  if (pattern === null) return invalidArgument(PATTERN_ERROR);
  const folder = normalizeToolPath(args.path);
  if (!folder.ok) return invalidArgument(folder.error);
  const regex = globToRegExp(anyDepth(pattern));
  const found = sortedFiles(env)
    .map(([path]) => path)
    .filter((path) => matchesIn(regex, path, folder.folder));
  const files = found.slice(0, MAX_GLOB_RESULTS);
  const result: ToolResult = { content: files.length ? files.join('\n') : '(нет совпадений)', isError: false, files };
  if (found.length > files.length) result.truncated = true;
  return result;
}

async function grep(env: VirtualToolEnv, args: Args): Promise<ToolResult> {
  const pattern = patternArg(args.pattern);
  if (pattern === null) return invalidArgument(PATTERN_ERROR);
  const folder = normalizeToolPath(args.path);
  if (!folder.ok) return invalidArgument(folder.error);
  let filter: RegExp | null = null;
  if (args.glob !== undefined && args.glob !== null) {
    if (typeof args.glob !== 'string' || args.glob.includes('\0') || args.glob.length > MAX_PATTERN_CHARS) {
      return invalidArgument('glob должен быть строкой без NUL длиной до 512.');
    }
    const trimmed = args.glob.trim();
    if (trimmed !== '') filter = globToRegExp(anyDepth(trimmed));
  }
  if (args.case_insensitive !== undefined && typeof args.case_insensitive !== 'boolean') {
    return invalidArgument('case_insensitive должен быть булевым значением.');
  }
  const files: [string, string][] = [];
  let scanned = 0;
  let budgetHit = false;
  for (const [path, content] of sortedFiles(env)) {
    const relative = relativeToFolder(path, folder.folder);
    if (relative === null) continue;
    if (filter && !filter.test(relative) && !(folder.folder !== '' && filter.test(path))) continue;
    const size = utf8Bytes(content);
    if (scanned + size > MAX_GREP_SCAN_BYTES) {
      budgetHit = true;
      break;
    }
    scanned += size;
    files.push([path, content]);
  }
  const budgetMs = env.grepBudgetMs ?? GREP_TIME_BUDGET_MS;
  const outcome = await env.grep(
    { pattern, caseInsensitive: args.case_insensitive !== false, files },
    budgetMs,
    env.signal,
  );
  if (outcome === 'timeout') {
    return errorResult(
      `[grep] поиск остановлен: регулярное выражение не уложилось в ${Math.ceil(budgetMs / 1000)} с. Упростите pattern или сузьте path/glob.`,
      'GREP_TIMEOUT',
    );
  }
  const result: ToolResult = {
    content: outcome.matches.length ? outcome.matches.join('\n') : '(нет совпадений)',
    isError: false,
    matches: outcome.matches,
  };
  if (outcome.truncated || budgetHit) result.truncated = true;
  return result;
}

/** Folders first with a trailing "/", then files; "(пустая директория)" when both are empty. */
export function listingText(dirs: readonly string[], files: readonly string[]): string {
  const lines = [...dirs.map((d) => (d.endsWith('/') || d.endsWith('\\') ? d : `${d}/`)), ...files];
  return lines.length ? lines.join('\n') : '(пустая директория)';
}

function listDir(env: VirtualToolEnv, args: Args): ToolResult {
  const normalized = normalizeToolPath(args.path);
  if (!normalized.ok) return invalidArgument(normalized.error);
  const folder = normalized.folder;
  const all = env.store.getFiles(env.scope);
  if (folder !== '' && Object.prototype.hasOwnProperty.call(all, folder)) {
    return invalidArgument(`[list_dir] ${folder}: путь указывает на файл, а не на директорию.`);
  }
  const dirs = new Set<string>();
  const files: string[] = [];
  for (const path of Object.keys(all)) {
    const relative = folder === '' ? path : path.startsWith(`${folder}/`) ? path.slice(folder.length + 1) : null;
    if (relative === null || relative === '') continue;
    const cut = relative.indexOf('/');
    if (cut >= 0) dirs.add(relative.slice(0, cut));
    else files.push(relative);
  }
  if (folder !== '' && dirs.size === 0 && files.length === 0) {
    return errorResult(`[list_dir] ${folder}: директория не найдена.`, 'FILE_NOT_FOUND');
  }
  const dirList = [...dirs].sort(compareCodeUnits);
  const fileList = files.sort(compareCodeUnits);
  return { content: listingText(dirList, fileList), isError: false, dirs: dirList, files: fileList };
}

export const VIRTUAL_FILE_TOOLS: readonly string[] = Object.freeze([
  'read_file',
  'write_file',
  'edit_file',
  'glob',
  'grep',
  'list_dir',
]);

export async function runVirtualTool(name: string, args: Args, env: VirtualToolEnv): Promise<ToolResult> {
  switch (name) {
    case 'read_file':
      return readFile(env, args);
    case 'write_file':
      return writeFile(env, args);
    case 'edit_file':
      return editFile(env, args);
    case 'glob':
      return glob(env, args);
    case 'grep':
      return grep(env, args);
    case 'list_dir':
      return listDir(env, args);
    default:
      return errorResult(`Инструмент недоступен: ${name}`);
  }
}
