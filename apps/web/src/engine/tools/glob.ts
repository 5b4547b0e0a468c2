// Workspace glob patterns as anchored regular expressions, and the path form the file tools share.

function escapeLiteral(ch: string): string {
  return /[\\^$.*+?()[\]{}|/-]/.test(ch) ? `\\${ch}` : ch;
}

function escapeInClass(ch: string): string {
  return /[\\\]\[^-]/.test(ch) ? `\\${ch}` : ch;
}

/** The class "[...]" starting at `start`, or null when it is unclosed or does not compile. */
function readClass(pattern: string, start: number): { source: string; end: number } | null {
  let i = start + 1;
  let negated = false;
  if (pattern[i] === '!' || pattern[i] === '^') {
    negated = true;
    i += 1;
  }
  let body = '';
  let first = true;
  for (; i < pattern.length; i += 1) {
    const ch = pattern[i]!;
    if (ch === ']' && !first) {
      const source = negated ? `[^/${body}]` : `[${body}]`;
      try {
        new RegExp(source);
      } catch {
        return null;
      }
      return { source, end: i + 1 };
    }
    first = false;
    if (ch === '\\' && i + 1 < pattern.length) {
      i += 1;
      body += escapeInClass(pattern[i]!);
    } else if (ch === '-') {
      body += '-';
    } else {
      body += escapeInClass(ch);
    }
  }
  return null;
}

/** The index of the "}" closing the "{" at `start`, or -1. */
function closingBrace(pattern: string, start: number): number {
  let depth = 0;
  for (let i = start; i < pattern.length; i += 1) {
    const ch = pattern[i];
    if (ch === '{') depth += 1;
    else if (ch === '}') {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  return -1;
}

function splitOuterCommas(text: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let current = '';
  for (const ch of text) {
    if (ch === '{') depth += 1;
    if (ch === '}') depth -= 1;
    if (ch === ',' && depth === 0) {
      parts.push(current);
      current = '';
    } else current += ch;
  }
  parts.push(current);
  return parts;
}

function convert(pattern: string): string {
  let out = '';
  let i = 0;
  while (i < pattern.length) {
    const ch = pattern[i]!;
    if (ch === '*') {
      // Lazy quantifiers: the expression is anchored at both ends, so they match the same paths as greedy ones,
      // and they fail sooner on the many paths that miss (no backtracking from the end of every segment).
      let run = 0;
      while (pattern[i + run] === '*') run += 1;
      if (run >= 2 && pattern[i + run] === '/') {
        out += '(?:.*?/)?';
        i += run + 1;
      } else {
        out += run >= 2 ? '.*' : '[^/]*?';
        i += run;
      }
    } else if (ch === '?') {
      out += '[^/]';
      i += 1;
    } else if (ch === '[') {
      const cls = readClass(pattern, i);
      if (cls) {
        out += cls.source;
        i = cls.end;
      } else {
        out += '\\[';
        i += 1;
      }
    } else if (ch === '{') {
      const close = closingBrace(pattern, i);
      if (close < 0) {
        out += '\\{';
        i += 1;
      } else {
        out += `(?:${splitOuterCommas(pattern.slice(i + 1, close))
          .map(convert)
          .join('|')})`;
        i = close + 1;
      }
    } else {
      out += escapeLiteral(ch);
      i += 1;
    }
  }
  return out;
}

export function globToRegExp(pattern: string, flags = ''): RegExp {
  return new RegExp(`^${convert(pattern)}$`, flags);
}

export type NormalizedPath = { ok: true; folder: string } | { ok: false; error: string };

export const PATH_NUL_ERROR = 'path должен быть строкой без NUL.';

/** A tool's folder argument: "" is the scope root. */
export function normalizeToolPath(value: unknown): NormalizedPath {
  if (value === undefined || value === null) return { ok: true, folder: '' };
  if (typeof value !== 'string' || value.includes('\0')) return { ok: false, error: PATH_NUL_ERROR };
  let path = value.trim().replace(/\\/g, '/');
  while (path.startsWith('./')) path = path.slice(2);
  path = path.replace(/^\/+/, '').replace(/\/+$/, '');
  return { ok: true, folder: path === '.' ? '' : path };
}

/** The name of `file` relative to `folder`, or null when it lies outside. */
export function relativeToFolder(file: string, folder: string): string | null {
  if (folder === '') return file;
  if (file === folder) return file.slice(file.lastIndexOf('/') + 1);
  return file.startsWith(`${folder}/`) ? file.slice(folder.length + 1) : null;
}
