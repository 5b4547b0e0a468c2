// The answer renderer's own small grammar: fenced code, headings, flat lists, pipe tables and
// paragraphs, with four inline forms. Parsing is incremental (only the tail of a growing text is read
// again) and finished blocks keep their object identity through a bounded cache keyed by source text.

export type TableAlign = 'left' | 'center' | 'right';

export type Block =
  | { kind: 'paragraph'; lines: string[] }
  | { kind: 'heading'; level: 1 | 2 | 3 | 4; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'code'; language: string; code: string }
  | { kind: 'table'; header: string[]; rows: string[][]; aligns: TableAlign[] };

export interface ParseResult {
  text: string;
  blocks: Block[];
  blockStarts: number[];
  separatedBefore: boolean[];
}

export type InlineSpan =
  | { kind: 'text'; text: string; pos: number }
  | { kind: 'code'; text: string; pos: number }
  | { kind: 'strong'; text: string; pos: number }
  | { kind: 'link'; text: string; href: string; pos: number };

export const BLOCK_CACHE_LIMIT = 4096;

const blockCache = new Map<string, Block>();
// The key is computed when a view first asks for it: the live tail is re-parsed on every token and never keyed.
const blockInfo = new WeakMap<Block, { source: string; key: string | null }>();

/** How many sources the block cache holds now (for tests and the benchmark). */
export function blockCacheSize(): number {
  return blockCache.size;
}

export function clearBlockCache(): void {
  blockCache.clear();
}

// ---------------------------------------------------------------- keys

function hashUnits(text: string, seed: number, prime: number): number {
  let h = seed >>> 0;
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, prime) >>> 0;
  }
  return h >>> 0;
}

/** Length, a point and two 32-bit hashes, all in base 36. */
export function sourceKey(source: string): string {
  const h1 = hashUnits(source, 2166136261, 16777619);
  const h2 = hashUnits(source, 2654435769, 2246822507);
  return `${source.length.toString(36)}.${h1.toString(36)}${h2.toString(36)}`;
}

export function blockKey(block: Block): string {
  const info = blockInfo.get(block);
  if (!info) return sourceKey(JSON.stringify(block));
  info.key ??= sourceKey(info.source);
  return info.key;
}

function internBlock(source: string, make: () => Block): Block {
  const cached = blockCache.get(source);
  if (cached) return cached;
  const block = make();
  if (blockCache.size >= BLOCK_CACHE_LIMIT) blockCache.clear();
  blockCache.set(source, block);
  blockInfo.set(block, { source, key: null });
  return block;
}

function forgetBlock(block: Block): void {
  const info = blockInfo.get(block);
  if (info && blockCache.get(info.source) === block) blockCache.delete(info.source);
}

// ---------------------------------------------------------------- block grammar

const FENCE = /^```\s*([A-Za-z0-9_+#.-]*)\s*$/;
const HEADING = /^(#{1,4})\s+(\S.*)$/;
const ORDERED_ITEM = /^\d+[.)]\s+(\S.*)$/;
const UNORDERED_ITEM = /^[-*+]\s+(\S.*)$/;
const SEPARATOR_CELL = /^:?-+:?$/;

interface Line {
  raw: string;
  trimmed: string;
  start: number;
  end: number;
}

function splitLines(text: string, base: number): Line[] {
  const lines: Line[] = [];
  let from = 0;
  for (;;) {
    const nl = text.indexOf('\n', from);
    const stop = nl < 0 ? text.length : nl;
    let raw = text.slice(from, stop);
    if (nl >= 0 && raw.endsWith('\r')) raw = raw.slice(0, -1);
    lines.push({ raw, trimmed: raw.trim(), start: base + from, end: base + from + raw.length });
    if (nl < 0) break;
    from = nl + 1;
  }
  return lines;
}

/** Cells of a table line: one leading and one trailing "|" removed, split at "|", trimmed. */
export function splitCells(line: string): string[] {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|')) body = body.slice(0, -1);
  return body.split('|').map((cell) => cell.trim());
}

export function cellAlign(cell: string): TableAlign {
  const left = cell.startsWith(':');
  const right = cell.endsWith(':') && cell.length > 1;
  if (left && right) return 'center';
  if (right) return 'right';
  return 'left';
}

function listKind(trimmed: string): 'ordered' | 'unordered' | null {
  if (ORDERED_ITEM.test(trimmed)) return 'ordered';
  if (UNORDERED_ITEM.test(trimmed)) return 'unordered';
  return null;
}

function listItemText(trimmed: string): string {
  return (ORDERED_ITEM.exec(trimmed) ?? UNORDERED_ITEM.exec(trimmed))?.[1] ?? trimmed;
}

function fitCells(cells: string[], count: number): string[] {
  const out = cells.slice(0, count);
  while (out.length < count) out.push('');
  return out;
}

/** The table starting at `at`, with the index after its last line, or null when the candidate fails. */
function readTable(lines: Line[], at: number): { block: Block; next: number } | null {
  let next = at;
  while (next < lines.length && lines[next]!.trimmed !== '' && lines[next]!.trimmed.includes('|')) next += 1;
  if (next - at < 3) return null;
  const separator = splitCells(lines[at + 1]!.trimmed);
  if (!separator.every((cell) => SEPARATOR_CELL.test(cell))) return null;
  const header = splitCells(lines[at]!.trimmed);
  if (!header.some((cell) => cell !== '') || header.length > separator.length) return null;
  const columns = separator.length;
  const rows: string[][] = [];
  for (let i = at + 2; i < next; i += 1) {
    if (!lines[i]!.trimmed.includes('|')) continue;
    rows.push(fitCells(splitCells(lines[i]!.trimmed), columns));
  }
  if (rows.length === 0) return null;
  return { block: { kind: 'table', header: fitCells(header, columns), rows, aligns: separator.map(cellAlign) }, next };
}

function sourceOf(text: string, base: number, lines: Line[], from: number, to: number): string {
  return text.slice(lines[from]!.start - base, lines[to - 1]!.end - base);
}

/** Parses `text`, whose first character sits at `base` of the whole message. */
function parseBlocks(text: string, base: number): Omit<ParseResult, 'text'> {
  const lines = splitLines(text, base);
  const blocks: Block[] = [];
  const blockStarts: number[] = [];
  const separatedBefore: boolean[] = [];
  let separated = false;
  let i = 0;
  const push = (from: number, to: number, make: () => Block) => {
    blocks.push(internBlock(sourceOf(text, base, lines, from, to), make));
    blockStarts.push(lines[from]!.start);
    separatedBefore.push(separated);
    separated = false;
  };
  while (i < lines.length) {
    const line = lines[i]!;
    const t = line.trimmed;
    if (t === '') {
      separated = true;
      i += 1;
      continue;
    }
    const fence = FENCE.exec(t);
    if (fence) {
      let close = i + 1;
      while (close < lines.length && !FENCE.test(lines[close]!.trimmed)) close += 1;
      const codeLines = lines.slice(i + 1, close).map((l) => l.raw);
      const end = Math.min(close + 1, lines.length);
      const language = fence[1] ?? '';
      push(i, end, () => ({ kind: 'code', language, code: codeLines.join('\n') }));
      i = end;
      continue;
    }
    const heading = HEADING.exec(t);
    if (heading) {
      const level = heading[1]!.length as 1 | 2 | 3 | 4;
      const text = heading[2]!.trim();
      push(i, i + 1, () => ({ kind: 'heading', level, text }));
      i += 1;
      continue;
    }
    const kind = listKind(t);
    if (kind) {
      let end = i + 1;
      while (end < lines.length && listKind(lines[end]!.trimmed) === kind) end += 1;
      const items = lines.slice(i, end).map((l) => listItemText(l.trimmed));
      push(i, end, () => ({ kind: 'list', ordered: kind === 'ordered', items }));
      i = end;
      continue;
    }
    if (t.includes('|')) {
      const table = readTable(lines, i);
      if (table) {
        push(i, table.next, () => table.block);
        i = table.next;
        continue;
      }
    }
    let end = i + 1;
    while (end < lines.length) {
      const next = lines[end]!.trimmed;
      if (next === '' || FENCE.test(next) || HEADING.test(next) || listKind(next)) break;
      if (next.includes('|') && readTable(lines, end)) break;
      end += 1;
    }
    const paragraphLines = lines.slice(i, end).map((l) => l.trimmed);
    push(i, end, () => ({ kind: 'paragraph', lines: paragraphLines }));
    i = end;
  }
  return { blocks, blockStarts, separatedBefore };
}

export function parseMarkdown(text: string): ParseResult {
  return { text, ...parseBlocks(text, 0) };
}

/** Whether `text` begins with `prefix`; comparing a slice is many times faster than startsWith in V8. */
function startsWithText(text: string, prefix: string): boolean {
  return text.length >= prefix.length && text.slice(0, prefix.length) === prefix;
}

/**
 * The parse of `text`, reusing `previous` when the text only grew: blocks before the last one whose
 * start is certain are kept, the rest is read again.
 */
export function parseIncremental(previous: ParseResult | null, text: string): ParseResult {
  if (previous && previous.text === text) return previous;
  let result: ParseResult;
  if (previous && previous.blocks.length >= 2 && startsWithText(text, previous.text)) {
    const lastNewline = previous.text.lastIndexOf('\n');
    let from = -1;
    for (let i = previous.blocks.length - 1; i >= 1; i -= 1) {
      if (previous.separatedBefore[i] || previous.blockStarts[i]! < lastNewline) {
        from = i;
        break;
      }
    }
    if (from < 0) {
      result = parseMarkdown(text);
    } else {
      const start = previous.blockStarts[from]!;
      const tail = parseBlocks(text.slice(start), start);
      if (tail.separatedBefore.length > 0 && previous.separatedBefore[from]) tail.separatedBefore[0] = true;
      result = {
        text,
        blocks: previous.blocks.slice(0, from).concat(tail.blocks),
        blockStarts: previous.blockStarts.slice(0, from).concat(tail.blockStarts),
        separatedBefore: previous.separatedBefore.slice(0, from).concat(tail.separatedBefore),
      };
    }
  } else {
    result = parseMarkdown(text);
  }
  if (previous && previous.blocks.length > 0) {
    const last = previous.blocks[previous.blocks.length - 1]!;
    if (!result.blocks.includes(last)) forgetBlock(last);
  }
  return result;
}

// ---------------------------------------------------------------- inline grammar

const LINK_TARGET = String.raw`(?:[^()\n]|\([^()\n]*\))*`;
// One pass finds the earliest match; at one position the alternatives are tried in this order.
const INLINE = new RegExp(
  String.raw`(\x60[^\x60]+\x60)|\*\*([^*]+)\*\*|__([^_]+)__|\[([^\]\n]+)\]\((${LINK_TARGET})\)`,
  'g',
);
 
const CONTROL = /[\u0000-\u001f\u007f]/;
const ALLOWED_SCHEME = /^(https?|mailto):/i;

/** The link target when it may be followed, else null (the match then stays plain text). */
export function safeHref(target: string): string | null {
  const trimmed = target.trim();
  if (trimmed === '' || CONTROL.test(trimmed) || !ALLOWED_SCHEME.test(trimmed)) return null;
  return trimmed;
}

function pushText(out: InlineSpan[], text: string, pos: number): void {
  if (text === '') return;
  const last = out[out.length - 1];
  if (last && last.kind === 'text' && last.pos + last.text.length === pos) {
    out[out.length - 1] = { kind: 'text', text: last.text + text, pos: last.pos };
  } else {
    out.push({ kind: 'text', text, pos });
  }
}

/** The earliest half-written form in `segment` (which starts at `offset` of the line). */
function unfinishedForm(line: string, segment: string, offset: number): { at: number; spans: InlineSpan[] } | null {
  const candidates: { at: number; spans: InlineSpan[] }[] = [];
  const link = /\[([^\]\n]*)\]\(/.exec(segment);
  if (link) {
    const at = offset + link.index;
    candidates.push({ at, spans: link[1] ? [{ kind: 'link', text: link[1], href: '', pos: at }] : [] });
  }
  const tick = segment.indexOf('`');
  if (tick >= 0) {
    const at = offset + tick;
    const rest = line.slice(at + 1);
    candidates.push({ at, spans: rest === '' || rest.startsWith('`') ? [] : [{ kind: 'code', text: rest, pos: at }] });
  }
  const bold = /(^|\s)(\*\*|__)/.exec(segment);
  if (bold) {
    const at = offset + bold.index + bold[1]!.length;
    const rest = line.slice(at + 2);
    candidates.push({ at, spans: rest.trim() === '' ? [] : [{ kind: 'strong', text: rest, pos: at }] });
  }
  if (candidates.length === 0) return null;
  return candidates.reduce((a, b) => (b.at < a.at ? b : a));
}

/**
 * Inline spans of one line. With `repairTail` (the last line of a live text) the earliest unfinished
 * form is shown as if it were closed.
 */
export function parseInline(line: string, repairTail = false): InlineSpan[] {
  const out: InlineSpan[] = [];
  let cursor = 0;
  INLINE.lastIndex = 0;
  for (;;) {
    const match = INLINE.exec(line);
    const stop = match ? match.index : line.length;
    const segment = line.slice(cursor, stop);
    if (repairTail) {
      const open = unfinishedForm(line, segment, cursor);
      if (open) {
        pushText(out, line.slice(cursor, open.at), cursor);
        out.push(...open.spans);
        return out;
      }
    }
    pushText(out, segment, cursor);
    if (!match) return out;
    const at = match.index;
    if (match[1] !== undefined) out.push({ kind: 'code', text: match[1].slice(1, -1), pos: at });
    else if (match[2] !== undefined) out.push({ kind: 'strong', text: match[2], pos: at });
    else if (match[3] !== undefined) out.push({ kind: 'strong', text: match[3], pos: at });
    else {
      const href = safeHref(match[5] ?? '');
      if (href) out.push({ kind: 'link', text: match[4]!, href, pos: at });
      else pushText(out, match[0], at);
    }
    cursor = at + match[0].length;
    INLINE.lastIndex = cursor;
  }
}

// ---------------------------------------------------------------- live tail repairs

const LONE_MARKER = /^(#{1,4}|[-*+]|\d{1,3}[.)])$/;
const PARTIAL_FENCE_LINE = /^\s*`{1,2}\s*$/;
const PARTIAL_SEPARATOR_CELL = /^:?-*:?$/;

function earlyTable(lines: string[]): Block | null | 'keep' {
  const header = splitCells(lines[0]!);
  let aligns: TableAlign[] = header.map(() => 'left');
  if (lines.length >= 2) {
    const separator = splitCells(lines[1]!);
    if (!separator.every((cell) => PARTIAL_SEPARATOR_CELL.test(cell))) return 'keep';
    aligns = header.map((_, i) => {
      const cell = separator[i] ?? '';
      return cell.includes('-') ? cellAlign(cell) : 'left';
    });
  }
  if (!header.some((cell) => cell !== '')) return null;
  const rows = lines.slice(2).map((line) => fitCells(splitCells(line), header.length));
  return { kind: 'table', header, rows, aligns };
}

function repairBlock(block: Block): Block | null {
  if (block.kind === 'code') {
    const lines = block.code.split('\n');
    if (!PARTIAL_FENCE_LINE.test(lines[lines.length - 1]!)) return block;
    return { ...block, code: lines.slice(0, -1).join('\n') };
  }
  if (block.kind !== 'paragraph') return block;
  let lines = block.lines;
  if (lines.length > 0 && LONE_MARKER.test(lines[lines.length - 1]!)) lines = lines.slice(0, -1);
  if (lines.length === 0) return null;
  if (lines.every((line) => line.startsWith('|'))) {
    const table = earlyTable(lines);
    if (table !== 'keep') return table;
  }
  return lines === block.lines ? block : { kind: 'paragraph', lines };
}

/**
 * The blocks of a live text as they should show: the last block may be half-typed (a closing fence,
 * a lone list or heading marker, a table still missing rows), so it is tidied on a copy of the list.
 */
export function repairLiveBlocks(blocks: readonly Block[]): Block[] {
  if (blocks.length === 0) return [];
  const out = blocks.slice(0, -1);
  const last = repairBlock(blocks[blocks.length - 1]!);
  if (last) out.push(last);
  return out;
}
