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
// `cached` is false for a block of a streaming text that shows as finished but may still be read otherwise:
// it has its key, and enters the cache once it is certain.
interface BlockInfo {
  source: string;
  key: string | null;
  cached: boolean;
}
// Held on the block itself, out of sight of comparisons and JSON: a weak map costs the collector more.
const INFO = Symbol('block source');

function infoOf(block: Block): BlockInfo | undefined {
  return (block as { [INFO]?: BlockInfo })[INFO];
}

function setInfo(block: Block, source: string, cached: boolean): void {
  const info = infoOf(block);
  if (!info) Object.defineProperty(block, INFO, { value: { source, key: null, cached } });
  else {
    info.source = source;
    info.key = null;
    info.cached = cached;
  }
}

/** The sources the block cache holds now (for tests). */
export function blockCacheKeys(): string[] {
  return [...blockCache.keys()];
}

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
  const info = infoOf(block);
  if (!info) return sourceKey(JSON.stringify(block));
  info.key ??= sourceKey(info.source);
  return info.key;
}

function cacheBlock(source: string, block: Block): void {
  if (blockCache.size >= BLOCK_CACHE_LIMIT) blockCache.clear();
  blockCache.set(source, block);
}

/** The cached block of `source`, or the one `make` gives, cached; `detach` keeps a copy of a streamed source. */
function internBlock(source: string, make: () => Block, detach = false): Block {
  // Copied before the lookup, so that the string hashed is the one kept: a long source is hashed once.
  if (detach) source = detached(source);
  const cached = blockCache.get(source);
  if (cached) return cached;
  const block = make();
  cacheBlock(source, block);
  setInfo(block, source, true);
  return block;
}

// The last block of a streaming parse when its latest change cannot have made a tail repair apply (see
// typeQuick): the repairs then leave the list as it is without reading the block.
let plainTail: Block | null = null;

function forgetBlock(block: Block): void {
  const info = infoOf(block);
  if (info?.cached && blockCache.get(info.source) === block) blockCache.delete(info.source);
}

// ---------------------------------------------------------------- block grammar

const FENCE = /^```\s*([A-Za-z0-9_+#.-]*)\s*$/;
const HEADING = /^(#{1,4})\s+(\S.*)$/;
const ORDERED_ITEM = /^\d+[.)]\s+(\S.*)$/;
const UNORDERED_ITEM = /^[-*+]\s+(\S.*)$/;
const SEPARATOR_CELL = /^:?-+:?$/;

const BACKTICK = 96;
const BAR = 124;
const HASH = 35;

/** One line of the text, classified once: a streaming text only re-reads the line that is still growing. */
interface Line {
  /** The line's text ('' for a finished line of open code that a streaming text no longer reads). */
  raw: string;
  trimmed: string;
  start: number;
  end: number;
  /** A carriage return before the newline was dropped from `raw`. */
  cr: boolean;
  /** The language when the line is a fence, else null. */
  fence: string | null;
  heading: { level: 1 | 2 | 3 | 4; text: string } | null;
  list: { ordered: boolean; text: string } | null;
  pipe: boolean;
  /** Where the last "|" stands in `trimmed` (-1 for none), or -2 until a streaming text asks. */
  bar: number;
  cells: string[] | null;
}

/**
 * A copy of `part` that holds none of the text it was cut from. A slice keeps its whole text alive, and a
 * streamed text is a new string on every token: kept slices of them would hold a copy of the text each.
 */
function detached(part: string): string {
  // Engines copy short slices anyway.
  return part.length < 16 ? part : (' ' + part).slice(1);
}

function lineAt(text: string, start: number, stop: number, complete: boolean, detach = false): Line {
  let raw = text.slice(start, stop);
  if (complete && detach) raw = detached(raw);
  let cr = false;
  if (complete && raw.endsWith('\r')) {
    raw = raw.slice(0, -1);
    cr = true;
  }
  const trimmed = raw.trim();
  const line: Line = {
    raw,
    trimmed,
    start,
    end: start + raw.length,
    cr,
    fence: null,
    heading: null,
    list: null,
    pipe: trimmed.includes('|'),
    bar: -2,
    cells: null,
  };
  classifyLine(line);
  return line;
}

/** Reads whether the trimmed line is a fence, a heading or a list item. */
function classifyLine(line: Line): void {
  const trimmed = line.trimmed;
  const first = trimmed.charCodeAt(0);
  line.fence = null;
  line.heading = null;
  line.list = null;
  // Each form begins with its own character, so most lines skip every expression.
  if (first === BACKTICK) {
    const m = FENCE.exec(trimmed);
    if (m) line.fence = m[1] ?? '';
  } else if (first === HASH) {
    const m = HEADING.exec(trimmed);
    if (m) line.heading = { level: m[1]!.length as 1 | 2 | 3 | 4, text: m[2]!.trim() };
  } else if (first >= 48 && first <= 57) {
    const m = ORDERED_ITEM.exec(trimmed);
    if (m) line.list = { ordered: true, text: m[1]! };
  } else if (first === 45 || first === 42 || first === 43) {
    const m = UNORDERED_ITEM.exec(trimmed);
    if (m) line.list = { ordered: false, text: m[1]! };
  }
}

/** Appends the lines of `text` from `from` (a line start) to its end. */
function pushLines(lines: Line[], text: string, from: number, detach = false): void {
  for (;;) {
    const nl = text.indexOf('\n', from);
    if (nl < 0) {
      lines.push(lineAt(text, from, text.length, false));
      return;
    }
    lines.push(lineAt(text, from, nl, true, detach));
    from = nl + 1;
  }
}

/**
 * Brings `lines` (the lines of `text` from some line start up to `oldLength`) up to the whole `text`, which
 * extends it: the last line is read again, or completed, and the new lines are added.
 */
function extendLines(lines: Line[], text: string, oldLength: number): void {
  const last = lines.pop()!;
  const nl = text.indexOf('\n', oldLength);
  if (nl >= 0) {
    lines.push(lineAt(text, last.start, nl, true));
    pushLines(lines, text, nl + 1);
  } else {
    lines.push(lineAt(text, last.start, text.length, false));
  }
}

function cellsOf(line: Line): string[] {
  line.cells ??= splitCells(line.trimmed);
  return line.cells;
}

/** Cells of a table line: one leading and one trailing "|" removed, split at "|", trimmed. */
export function splitCells(line: string): string[] {
  const body = line.trim();
  const from = body.charCodeAt(0) === BAR ? 1 : 0;
  const to = body.length > from && body.charCodeAt(body.length - 1) === BAR ? body.length - 1 : body.length;
  return pushCells([], body, from, to);
}

/** Appends the trimmed cells of `text` between `from` and `to`, split at "|" (a loop of indexOf beats split and map). */
function pushCells(out: string[], text: string, from: number, to: number): string[] {
  for (;;) {
    const bar = text.indexOf('|', from);
    if (bar < 0 || bar >= to) {
      out.push(text.slice(from, to).trim());
      return out;
    }
    out.push(text.slice(from, bar).trim());
    from = bar + 1;
  }
}

export function cellAlign(cell: string): TableAlign {
  const left = cell.startsWith(':');
  const right = cell.endsWith(':') && cell.length > 1;
  if (left && right) return 'center';
  if (right) return 'right';
  return 'left';
}

function fitCells(cells: string[], count: number): string[] {
  if (cells.length === count) return cells;
  const out = cells.slice(0, count);
  while (out.length < count) out.push('');
  return out;
}

/** The table starting at `at`, with the index after its last line, or null when the candidate fails. */
function readTable(lines: readonly Line[], at: number): { block: Block; next: number } | null {
  let next = at;
  while (next < lines.length && lines[next]!.trimmed !== '' && lines[next]!.pipe) next += 1;
  if (next - at < 3) return null;
  const separator = cellsOf(lines[at + 1]!);
  if (!separator.every((cell) => SEPARATOR_CELL.test(cell))) return null;
  const header = cellsOf(lines[at]!);
  if (!header.some((cell) => cell !== '') || header.length > separator.length) return null;
  const columns = separator.length;
  const rows: string[][] = [];
  for (let i = at + 2; i < next; i += 1) {
    if (!lines[i]!.pipe) continue;
    rows.push(fitCells(cellsOf(lines[i]!), columns));
  }
  if (rows.length === 0) return null;
  return { block: { kind: 'table', header: fitCells(header, columns), rows, aligns: separator.map(cellAlign) }, next };
}

/**
 * A block found by the grammar: its lines [from, to), whether a blank line preceded it, and how to build
 * it from the lines as they are when asked (a streaming text builds its last block again from them).
 */
interface Piece {
  from: number;
  to: number;
  separated: boolean;
  make: (text: string) => Block;
}

/** The code between a fence line and its closing line; one slice of the text unless a line lost a "\r". */
function codeOf(text: string, lines: readonly Line[], from: number, to: number): string {
  if (to <= from) return '';
  for (let i = from; i < to; i += 1)
    if (lines[i]!.cr)
      return lines
        .slice(from, to)
        .map((l) => l.raw)
        .join('\n');
  return text.slice(lines[from]!.start, lines[to - 1]!.end);
}

/** The block grammar over classified lines. */
function scanBlocks(lines: readonly Line[]): Piece[] {
  const pieces: Piece[] = [];
  let separated = false;
  let i = 0;
  const push = (from: number, to: number, make: (text: string) => Block) => {
    pieces.push({ from, to, separated, make });
    separated = false;
  };
  while (i < lines.length) {
    const line = lines[i]!;
    if (line.trimmed === '') {
      separated = true;
      i += 1;
      continue;
    }
    if (line.fence !== null) {
      let close = i + 1;
      while (close < lines.length && lines[close]!.fence === null) close += 1;
      const end = Math.min(close + 1, lines.length);
      const language = line.fence;
      const first = i + 1;
      push(i, end, (now) => ({ kind: 'code', language, code: codeOf(now, lines, first, close) }));
      i = end;
      continue;
    }
    if (line.heading) {
      const at = i;
      push(i, i + 1, () => {
        const heading = lines[at]!.heading!;
        return { kind: 'heading', level: heading.level, text: heading.text };
      });
      i += 1;
      continue;
    }
    const item = line.list;
    if (item) {
      let end = i + 1;
      while (end < lines.length && lines[end]!.list?.ordered === item.ordered) end += 1;
      const from = i;
      push(i, end, () => ({
        kind: 'list',
        ordered: item.ordered,
        items: lines.slice(from, end).map((l) => l.list!.text),
      }));
      i = end;
      continue;
    }
    if (line.pipe) {
      const table = readTable(lines, i);
      if (table) {
        push(i, table.next, () => table.block);
        i = table.next;
        continue;
      }
    }
    let end = i + 1;
    while (end < lines.length) {
      const next = lines[end]!;
      if (next.trimmed === '' || next.fence !== null || next.heading || next.list) break;
      if (next.pipe && readTable(lines, end)) break;
      end += 1;
    }
    const from = i;
    push(i, end, () => ({ kind: 'paragraph', lines: lines.slice(from, end).map((l) => l.trimmed) }));
    i = end;
  }
  return pieces;
}

export function parseMarkdown(text: string): ParseResult {
  const lines: Line[] = [];
  pushLines(lines, text, 0);
  const pieces = scanBlocks(lines);
  const blocks: Block[] = [];
  const blockStarts: number[] = [];
  const separatedBefore: boolean[] = [];
  for (const piece of pieces) {
    const start = lines[piece.from]!.start;
    blocks.push(internBlock(text.slice(start, lines[piece.to - 1]!.end), () => piece.make(text)));
    blockStarts.push(start);
    separatedBefore.push(piece.separated);
  }
  return { text, blocks, blockStarts, separatedBefore };
}

// ---------------------------------------------------------------- incremental parse

/** A block at or after the place where the next parse reads again. */
interface TailBlock {
  block: Block;
  start: number;
  /** Where its source ends, or -1 when not known (the block is then looked up again). */
  end: number;
  /** Its first line in the handed-over lines. */
  line: number;
}

/**
 * What a parse hands to the next one: the next parse keeps the first `keep` blocks and reads the text
 * again from `start` (with the classified lines from there, unless another parse took them), where it
 * finds the blocks of `tail`; those keep their objects while their source is unchanged.
 */
interface Resume {
  keep: number;
  start: number;
  lines: Line[] | null;
  tail: TailBlock[];
}

/** A parse made here: the blocks, and what the next parse of the same growing text starts from. */
class GrowingParse implements ParseResult {
  constructor(
    readonly text: string,
    readonly blocks: Block[],
    readonly blockStarts: number[],
    readonly separatedBefore: boolean[],
    readonly resume: Resume,
  ) {}
}

/** The resume of a parse made elsewhere (a full parse): nothing is handed over but where to read again. */
function resumeOf(previous: ParseResult): Resume {
  const n = previous.blocks.length;
  const from =
    n >= 2 ? lastOpenBlock(previous.text.lastIndexOf('\n'), previous.blockStarts, previous.separatedBefore) : -1;
  const keep = Math.max(from, 0);
  const tail: TailBlock[] = [];
  for (let i = keep; i < n; i += 1)
    tail.push({ block: previous.blocks[i]!, start: previous.blockStarts[i]!, end: -1, line: -1 });
  return { keep, start: from >= 0 ? previous.blockStarts[from]! : 0, lines: null, tail };
}

/**
 * The last block index i >= 1 that was separated by a blank line or starts before the text's last newline:
 * everything before it is settled. -1 when there is none (the whole text is read again).
 */
function lastOpenBlock(lastNewline: number, starts: readonly number[], separated: readonly boolean[]): number {
  for (let i = starts.length - 1; i >= 1; i -= 1) if (separated[i] || starts[i]! < lastNewline) return i;
  return -1;
}

/** Whether `text` begins with `prefix`; comparing a slice is many times faster than startsWith in V8. */
function startsWithText(text: string, prefix: string): boolean {
  return text.length >= prefix.length && text.slice(0, prefix.length) === prefix;
}

function incrementalParse(previous: ParseResult | null, text: string): ParseResult {
  if (previous && previous.text === text) return previous;
  const resume = previous ? (previous instanceof GrowingParse ? previous.resume : resumeOf(previous)) : undefined;
  const grows = !!previous && text.length > previous.text.length && startsWithText(text, previous.text);
  const keep = grows ? resume!.keep : 0;
  const start = grows ? resume!.start : 0;
  const oldTail = grows ? resume!.tail : [];
  const handed = grows ? resume!.lines : null;
  if (resume) resume.lines = null;
  let lines: Line[];
  if (handed) {
    extendLines(handed, text, previous!.text.length);
    lines = handed;
  } else {
    lines = [];
    pushLines(lines, text, start);
  }

  // Blocks read again whose source is unchanged keep their objects.
  const pieces = scanBlocks(lines);
  const verifiedEnd = grows ? previous!.text.length : 0;
  const region: TailBlock[] = [];
  let o = 0;
  for (const piece of pieces) {
    const blockStart = lines[piece.from]!.start;
    const blockEnd = lines[piece.to - 1]!.end;
    while (o < oldTail.length && oldTail[o]!.start < blockStart) o += 1;
    const old = oldTail[o];
    const block =
      old && old.start === blockStart && old.end === blockEnd && blockEnd <= verifiedEnd
        ? old.block
        : internBlock(text.slice(blockStart, blockEnd), () => piece.make(text));
    region.push({ block, start: blockStart, end: blockEnd, line: piece.from });
  }
  const gone = resume?.tail[resume.tail.length - 1];
  if (gone && !region.some((t) => t.block === gone.block)) forgetBlock(gone.block);

  // The lists: the kept blocks, then what was read again.
  const wasSeparated = grows && keep > 0 && previous!.separatedBefore[keep] === true;
  const blocks = grows ? previous!.blocks.slice(0, keep) : [];
  const blockStarts = grows ? previous!.blockStarts.slice(0, keep) : [];
  const separatedBefore = grows ? previous!.separatedBefore.slice(0, keep) : [];
  pieces.forEach((piece, i) => {
    blocks.push(region[i]!.block);
    blockStarts.push(region[i]!.start);
    separatedBefore.push(piece.separated || (i === 0 && wasSeparated));
  });

  // Where the next parse reads again.
  const count = blocks.length;
  const lastNewline = lines.length >= 2 ? lines[lines.length - 1]!.start - 1 : start - 1;
  const next = count >= 2 ? lastOpenBlock(lastNewline, blockStarts, separatedBefore) : -1;
  const nextKeep = Math.max(next, 0);
  let tail: TailBlock[];
  let nextLines: Line[] | null = null;
  if (nextKeep >= keep) {
    tail = nextKeep === keep ? region : region.slice(nextKeep - keep);
    const at = next < 0 ? (start === 0 ? 0 : -1) : (tail[0]?.line ?? -1);
    if (at === 0) nextLines = lines;
    else if (at > 0) {
      nextLines = lines.slice(at);
      tail = tail.map((t) => ({ ...t, line: t.line - at }));
    }
  } else {
    tail = [];
    for (let i = nextKeep; i < keep; i += 1)
      tail.push({ block: blocks[i]!, start: blockStarts[i]!, end: -1, line: -1 });
    tail = tail.concat(region);
  }
  const nextStart = next >= 0 ? blockStarts[next]! : 0;
  return new GrowingParse(text, blocks, blockStarts, separatedBefore, {
    keep: nextKeep,
    start: nextStart,
    lines: nextLines,
    tail,
  });
}

// ---------------------------------------------------------------- streaming parse

// Where the scan of a streaming text stands: between blocks or inside an open one.
const IN_NONE = 0;
const IN_CODE = 1;
const IN_LIST = 2;
const IN_TABLE = 3;
const IN_PARAGRAPH = 4;

// What the look-ahead for a table at a line finds; unsure while the lines it needs are still being typed.
const TABLE_NO = 0;
const TABLE_YES = 1;
const TABLE_UNSURE = 2;

// A streaming text is compared in full with the one before it once it has grown by an eighth since the
// last full comparison; in between it is taken to have grown when it is longer.
const FULL_CHECK_SHARE = 8;

/** The block scan's state before one line; a copy of it is where the next parse reads on from. */
class ScanState {
  line = 0;
  mode = IN_NONE;
  /** The first line of the open block. */
  from = 0;
  /** A blank line came before the open block (between blocks: before the next one). */
  separated = false;
  language = '';
  /** A line of the open code block lost a carriage return, so its code is joined from its lines. */
  cr = false;
  ordered = false;
  columns = 0;
  header: string[] = [];
  aligns: TableAlign[] = [];
  /** The open block's paragraph lines, list items or table rows; its object holds this same list. */
  parts: (string | string[])[] = [];
  /** How many of `parts` had been read when this copy was made. */
  count = 0;
  /** The open block's object, brought up to date in place while it is the last block. */
  block: Block | null = null;
  /** `block` went into the cache as a finished block, so it is copied before it changes. */
  shown = false;
  /** Finished blocks before this place. */
  blocks = 0;

  copy(other: ScanState): void {
    this.line = other.line;
    this.mode = other.mode;
    this.from = other.from;
    this.separated = other.separated;
    this.language = other.language;
    this.cr = other.cr;
    this.ordered = other.ordered;
    this.columns = other.columns;
    this.header = other.header;
    this.aligns = other.aligns;
    this.parts = other.parts;
    this.count = other.parts.length;
    this.block = other.block;
    this.shown = other.shown;
    this.blocks = other.blocks;
  }
}

/**
 * A block read after the last certain place: it may still change with the text that follows. Such blocks
 * stay out of the block cache until they are certain (or the text is settled).
 */
interface OpenBlock {
  start: number;
  end: number;
  separated: boolean;
  block: Block;
  /** It showed as a finished block (not as the last one), so its object no longer changes. */
  shown: boolean;
}

/** The block of the last parse with this source span, if any. */
function sameBlock(blocks: readonly OpenBlock[], start: number, end: number): OpenBlock | undefined {
  for (const b of blocks) if (b.start === start && b.end === end) return b;
  return undefined;
}

/** Whether a line beginning with this character may be or become a list item. */
function itemStart(first: number): boolean {
  return (first >= 48 && first <= 57) || first === 45 || first === 42 || first === 43;
}

/** Whether a line beginning with this character may be or become a fence, a heading or a list item. */
function mayBecomeMarked(first: number): boolean {
  return first === BACKTICK || first === HASH || itemStart(first);
}

/** Whether the line may still become a list item as more is typed. */
function mayBecomeItem(line: Line): boolean {
  return line.trimmed === '' || (!line.list && itemStart(line.trimmed.charCodeAt(0)));
}

/**
 * The cells of the table line `after`, which grew from `before` (cells `cells`, its last "|" at `bar`):
 * the cells before that "|" stay, and only the text after it is split again. Null when `before` was a
 * lone "|", whose one bar is both the leading and the trailing one.
 */
function grownCells(cells: string[], before: string, after: string, bar: number, newBar: boolean): string[] | null {
  if (before === '|' || bar < 0) return null;
  const closed = bar === before.length - 1;
  if (!newBar) {
    // The usual token: only the last cell grows (or a new one begins after a closing "|").
    const out = cells.slice();
    const cell = after.slice(bar + 1).trim();
    if (closed) out.push(cell);
    else out[out.length - 1] = cell;
    return out;
  }
  const end = after.charCodeAt(after.length - 1) === BAR ? after.length - 1 : after.length;
  return pushCells(closed ? cells.slice() : cells.slice(0, -1), after, bar + 1, end);
}

/** Whether `text` holds, from `from` on, a character that ends what "." matches in an expression. */
function breaksLine(text: string, from: number): boolean {
  for (let i = from; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c === 13 || c === 0x2028 || c === 0x2029) return true;
  }
  return false;
}

/** Whether trimming removes the character (white space and line ends as String.prototype.trim reads them). */
function isBlank(c: number): boolean {
  if (c > 32 && c < 0xa0) return false;
  return (
    c === 32 ||
    (c >= 9 && c <= 13) ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  );
}

/** Where the last "|" of `text` stands, or -1 (lastIndexOf is a call into the engine's runtime in V8). */
function lastBar(text: string): number {
  let i = text.length - 1;
  while (i >= 0 && text.charCodeAt(i) !== BAR) i -= 1;
  return i;
}

/** How many characters from `from` on trimming would remove at the start of `text` cut there. */
function blanksFrom(text: string, from: number): number {
  let i = from;
  while (i < text.length && isBlank(text.charCodeAt(i))) i += 1;
  return i - from;
}

/** Whether the character may be one that trimming removes (a quick test that errs towards yes). */
function mayBeBlank(c: number): boolean {
  return c <= 32 || c === 0xa0 || c >= 0x1680;
}

// How the last line of a streaming text took what was added to it.
const LINE_REREAD = 0; // its reading may have changed in a way that needs the whole text read again
const LINE_CHANGED = 1; // it may now be read as another kind of line
const LINE_SAME = 2; // it is the same kind of line with more text

/**
 * The last line of a streaming text read on up to `stop` (complete when a newline follows), in place and
 * in proportion to what was added. A heading or list item that takes a line break character stops being
 * one, which earlier decisions may have counted on: then the whole text is read again.
 */
function growLine(line: Line, text: string, stop: number, complete: boolean, bar: boolean, odd: boolean): number {
  let raw = text.slice(line.start, stop);
  if (complete) raw = detached(raw);
  let cr = false;
  if (complete && raw.charCodeAt(raw.length - 1) === 13) {
    raw = raw.slice(0, -1);
    cr = true;
  }
  const before = line.trimmed;
  if (before === '' || line.fence !== null) {
    // A blank or fence line is short, and may turn into anything: it is read afresh.
    const fresh = lineAt(text, line.start, stop, complete, true);
    line.raw = fresh.raw;
    line.end = fresh.end;
    line.cr = fresh.cr;
    if (before === '' && fresh.trimmed === '') return LINE_SAME;
    line.trimmed = fresh.trimmed;
    line.fence = fresh.fence;
    line.heading = fresh.heading;
    line.list = fresh.list;
    line.pipe = fresh.pipe;
    line.bar = fresh.bar;
    line.cells = null;
    return LINE_CHANGED;
  }
  // Trimming is a call into the engine; a line without blanks at its ends is its own trimmed form.
  const trimmed = mayBeBlank(raw.charCodeAt(0)) || mayBeBlank(raw.charCodeAt(raw.length - 1)) ? raw.trim() : raw;
  let kind = LINE_SAME;
  if (trimmed.length > before.length) {
    const { heading, list } = line;
    // A line break character may also have stood as a blank at the end of the line before.
    const unsure =
      (heading || list) &&
      (odd || mayBeBlank(line.raw.charCodeAt(line.raw.length - 1))) &&
      breaksLine(trimmed, before.length);
    if (heading) {
      if (unsure) return LINE_REREAD;
      heading.text = trimmed.slice(before.length - heading.text.length);
    } else if (list) {
      if (unsure) return LINE_REREAD;
      list.text = trimmed.slice(before.length - list.text.length);
    } else if (mayBecomeMarked(before.charCodeAt(0))) {
      // The line may just have become a fence, a heading or an item.
      line.trimmed = trimmed;
      classifyLine(line);
      if (line.fence !== null || line.heading || line.list) kind = LINE_CHANGED;
    }
    if (bar && !line.pipe) {
      kind = LINE_CHANGED;
      line.pipe = true;
    } else if (line.cells) {
      // The place of the last "|" is looked up once per line and new "|".
      if (line.bar === -2) line.bar = lastBar(before);
      line.cells = grownCells(line.cells, before, trimmed, line.bar, bar);
    }
    if (bar) line.bar = -2;
  } else if (complete) {
    // A finished line's texts are all cut from its own copy.
    if (line.heading) line.heading.text = trimmed.slice(before.length - line.heading.text.length);
    else if (line.list) line.list.text = trimmed.slice(before.length - line.list.text.length);
  }
  if (complete) line.cells = null;
  line.raw = raw;
  line.trimmed = trimmed;
  line.end = line.start + raw.length;
  line.cr = cr;
  return kind;
}

// The stream whose block list this is: the tail repairs keep their copy of it on the stream.
const STREAM_OF = Symbol('stream');

function liveList(stream: Stream): Block[] {
  const list: Block[] = [];
  Object.defineProperty(list, STREAM_OF, { value: stream });
  return list;
}

/**
 * The block grammar run as a resumable scan over a growing text. Every parse goes back to `mark`, the
 * last place whose reading no later text can change, and reads on from there (a few lines). The blocks
 * before it are final and cached; those after it are read again each time, and the last of them, which
 * grows, keeps one object that is changed in place and stays out of the cache.
 */
class Stream {
  text = '';
  readonly lines: Line[] = [];
  readonly blocks: Block[] = liveList(this);
  readonly blockStarts: number[] = [];
  readonly separatedBefore: boolean[] = [];
  /** The latest parse: only it may read on. */
  owner: StreamParse | null = null;
  /** The text is settled: it is not read on any more. */
  closed = false;
  /** The text's length at the last full comparison. */
  private checked = 0;
  /** The blocks as the live view shows them (the last one tidied), kept from token to token. */
  private readonly shownList: Block[] = [];
  /** How many leading entries of `shownList` are still those of `blocks`. */
  private shownSame = 0;
  private readonly at = new ScanState();
  private readonly mark = new ScanState();
  private found: OpenBlock[] = [];
  private recent: OpenBlock[] = [];
  /** The block holding the last line, while a token that only lengthens that line may skip the scan. */
  private quick: OpenBlock | null = null;
  /** What of the last line the block holds (a paragraph line, an item's text, code): where it begins. */
  private quickFrom = 0;
  /** The scan mode of that block (its kind, without reading the block). */
  private quickMode = IN_NONE;
  /** The last line, and the list and place in it that take its part: a paragraph's lines, list items, row cells. */
  private quickLine: Line | null = null;
  private quickParts: string[] = [];
  private quickSlot = 0;
  /** The item that holds the part too (a list line), and a padded copy of the row's cells that does. */
  private quickItem: { text: string } | null = null;
  private quickRow: string[] | null = null;
  /** The last line, in open code, is blank so far: a backtick on it may begin a closing fence. */
  private quickBlank = false;
  /** The last line's `raw` and `trimmed` lag behind its end: quick tokens moved only the end. */
  private stale = false;

  start(text: string): void {
    plainTail = null;
    this.text = text;
    this.checked = text.length;
    pushLines(this.lines, text, 0, true);
    this.scan();
    this.armQuick();
  }

  /**
   * Whether `text` may be this text with more at its end: compared in full only now and then, and in
   * between taken on trust.
   */
  grownTo(text: string): boolean {
    const old = this.text;
    if (text.length <= old.length) return false;
    if ((text.length - this.checked) * FULL_CHECK_SHARE < this.checked) return true;
    this.checked = text.length;
    return startsWithText(text, old);
  }

  /** Reads on to `text`, which extends this text; false when the text must be read from its start. */
  extend(text: string): boolean {
    plainTail = null;
    const lines = this.lines;
    const last = lines.length - 1;
    const line = lines[last]!;
    const n = this.text.length;
    if (this.stale) {
      this.stale = false;
      line.raw = this.text.slice(line.start, line.end);
      line.trimmed = line.raw.trim();
    }
    this.quick = null;
    // One pass over what was added: where the line ends, and whether it took a "|" or a line break character.
    let nl = -1;
    let bar = false;
    let odd = false;
    for (let i = n; i < text.length; i += 1) {
      const c = text.charCodeAt(i);
      if (c === 10) {
        nl = i;
        break;
      }
      if (c === BAR) bar = true;
      else if (c === 13 || c === 0x2028 || c === 0x2029) odd = true;
    }
    const grown = growLine(line, text, nl < 0 ? text.length : nl, nl >= 0, bar, odd);
    if (grown === LINE_REREAD) return false;
    this.text = text;
    if (nl < 0 && grown === LINE_SAME && this.mark.line === last && this.typeOn(line)) {
      this.armQuick();
      return true;
    }
    if (nl >= 0) pushLines(lines, text, nl + 1, true);
    this.scan();
    this.armQuick();
    return true;
  }

  /**
   * The commonest token: characters other than line ends and "|" added to a
   * paragraph line, list item, code line or a table row's last cell that no more text can make another
   * kind of line. The block holding the line takes the new end in one slice; the line's own texts are
   * brought up to date later.
   */
  typeQuick(text: string): boolean {
    const f = this.quick;
    if (f === null) return false;
    if (this.quickMode === IN_CODE) return this.codeQuick(text, f);
    const end = text.length;
    let c = 0;
    for (let i = this.text.length; i < end; i += 1) {
      c = text.charCodeAt(i);
      // Letters of most scripts stand above every character that matters here.
      if (c > BAR ? c === 0x2028 || c === 0x2029 : c === 10 || c === BAR || c === 13) return false;
    }
    // The part is trimmed, and begins with a character that is not blank. The loop ended on the last character.
    let stop = end;
    if (mayBeBlank(c)) while (isBlank(text.charCodeAt(stop - 1))) stop -= 1;
    const part = text.slice(this.quickFrom, stop);
    this.quickParts[this.quickSlot] = part;
    const item = this.quickItem;
    if (item !== null) item.text = part;
    const row = this.quickRow;
    if (row !== null) row[this.quickSlot] = part;
    return this.tookQuick(f, text);
  }

  /** The line and its block end where the quick token does; the line's own texts are read later. */
  private tookQuick(f: OpenBlock, text: string): boolean {
    this.quickLine!.end = text.length;
    f.end = text.length;
    this.stale = true;
    this.text = text;
    plainTail = f.block;
    return true;
  }

  /** The quick token in open code, which keeps its blanks and may take whole lines (see codeLinesQuick). */
  private codeQuick(text: string, f: OpenBlock): boolean {
    const end = text.length;
    let blank = this.quickBlank;
    let nl = -1;
    for (let i = this.text.length; i < end; i += 1) {
      const c = text.charCodeAt(i);
      if (blank && nl < 0 && !(mayBeBlank(c) && isBlank(c))) {
        if (c === BACKTICK) return false;
        blank = false;
      }
      if (c > BAR) {
        if (c === 0x2028 || c === 0x2029) return false;
      } else if (c === 10 && nl < 0) nl = i;
      else if (c === 13 || (c === BACKTICK && nl >= 0)) return false;
    }
    // A carriage return before the line end is dropped from the line, and the code is then joined from its lines.
    if (nl >= 0) return text.charCodeAt(nl - 1) !== 13 && this.codeLinesQuick(text, nl);
    (f.block as { code: string }).code = text.slice(this.quickFrom, end);
    this.quickBlank = blank;
    return this.tookQuick(f, text);
  }

  /**
   * New lines in an open code block, none of which can be a fence (the token holds no backtick after its
   * first line end): the lines are added and the code takes the new end, with no scan.
   */
  private codeLinesQuick(text: string, nl: number): boolean {
    const lines = this.lines;
    const last = lines.length - 1;
    const f = this.quick!;
    // The finished line is behind the mark, where no scan reads, and the code is cut from the text: the line
    // keeps its place only, not a copy of its text.
    const done = lines[last]!;
    done.raw = '';
    done.trimmed = '';
    done.end = nl;
    done.heading = null;
    done.list = null;
    done.pipe = false;
    done.cells = null;
    pushLines(lines, text, nl + 1, true);
    this.stale = false;
    // Every line of open code is settled as it comes: the next scan reads on from the last line.
    this.mark.line = lines.length - 1;
    (f.block as { code: string }).code = text.slice(this.quickFrom, text.length);
    f.end = text.length;
    this.text = text;
    // The new lines hold no backtick, so none of them is a closing fence being typed.
    plainTail = f.block;
    this.quickLine = lines[lines.length - 1]!;
    this.quickBlank = this.quickLine.trimmed === '';
    return true;
  }

  /** Whether the next token may take the quick way (see typeQuick), and where the block's part of the line begins. */
  private armQuick(): void {
    this.quick = null;
    this.quickBlank = false;
    const lines = this.lines;
    const last = lines.length - 1;
    const line = lines[last]!;
    const f = this.found[this.found.length - 1];
    const at = this.at;
    if (this.mark.line !== last || !f || f.shown || f.end !== line.end || line.trimmed === '') return;
    const lead = blanksFrom(line.raw, 0);
    const trimmed = line.trimmed;
    const first = trimmed.charCodeAt(0);
    this.quickItem = null;
    this.quickRow = null;
    if (at.mode === IN_TABLE && f.block.kind === 'table' && line.cells) {
      // A row whose last cell has begun and is not closed: the token lengthens that cell.
      const bar = lastBar(trimmed);
      const cellLead = blanksFrom(trimmed, bar + 1);
      if (trimmed === '|' || bar + 1 + cellLead === trimmed.length) return;
      this.quickFrom = line.start + lead + bar + 1 + cellLead;
      // The row is the line's cells, or a copy padded to the columns; a cell past the columns is cut.
      const cells = line.cells;
      const rows = f.block.rows;
      const row = rows[rows.length - 1]!;
      this.quickParts = cells;
      this.quickSlot = cells.length - 1;
      if (row !== cells && cells.length <= row.length) this.quickRow = row;
    } else if (line.pipe) return;
    else if (at.mode === IN_PARAGRAPH && f.block.kind === 'paragraph') {
      if (mayBecomeMarked(first)) return;
      this.quickFrom = line.start + lead;
      this.quickParts = f.block.lines;
      this.quickSlot = f.block.lines.length - 1;
    } else if (at.mode === IN_LIST && f.block.kind === 'list' && line.list) {
      // A line end character among the blanks at the end would stop the line being an item once more follows.
      if (breaksLine(line.raw, lead + line.trimmed.length)) return;
      this.quickFrom = line.start + lead + line.trimmed.length - line.list.text.length;
      this.quickParts = f.block.items;
      this.quickSlot = f.block.items.length - 1;
      this.quickItem = line.list;
    } else if (at.mode === IN_CODE && f.block.kind === 'code' && !at.cr && last > at.from) {
      if (first === BACKTICK) return;
      this.quickFrom = lines[at.from + 1]!.start;
    } else return;
    this.quickMode = at.mode;
    this.quickLine = line;
    this.quick = f;
  }

  /**
   * The usual token: more text on the last line, which is read as the same kind of line, and no decision
   * before it looked at it (the mark is at it). Then only the block holding it changes, in place.
   */
  private typeOn(line: Line): boolean {
    const found = this.found;
    const f = found[found.length - 1];
    if (!f || f.end < line.start) return true; // no block holds the line: it is blank between blocks
    if (f.shown) return false;
    f.end = line.end;
    // The scan's mode tells the kind of the block that holds the last line (a heading when between blocks).
    const mode = this.at.mode;
    const block = f.block;
    let parts: unknown[] | null = null;
    if (mode === IN_PARAGRAPH) parts = (block as { lines: string[] }).lines;
    else if (mode === IN_LIST) parts = (block as { items: string[] }).items;
    else if (mode === IN_TABLE) parts = (block as { rows: string[][] }).rows;
    if (parts)
      parts[parts.length - 1] =
        mode === IN_PARAGRAPH
          ? line.trimmed
          : mode === IN_LIST
            ? line.list!.text
            : fitCells(cellsOf(line), this.at.columns);
    else if (mode === IN_CODE) (block as { code: string }).code = this.codeOf(this.at.from + 1, this.lines.length);
    else (block as { text: string }).text = line.heading!.text;
    return true;
  }

  /**
   * The blocks with `last` (the tidied last block, or null for none) in place of the last one. The list is
   * kept and brought up to date from the first block that changed since, and holds until the next parse.
   */
  showTidied(last: Block | null): readonly Block[] {
    const { blocks, shownList } = this;
    const keep = blocks.length - 1;
    let i = Math.min(this.shownSame, keep);
    while (shownList.length > i) shownList.pop();
    for (; i < keep; i += 1) shownList.push(blocks[i]!);
    this.shownSame = keep;
    if (last) shownList.push(last);
    return shownList;
  }

  own(text: string): StreamParse {
    const result = new StreamParse(text, this);
    this.owner = result;
    return result;
  }

  /** The text is finished: the blocks that were not yet certain go into the cache like the others. */
  settle(): void {
    this.closed = true;
    const found = this.found;
    const first = this.blocks.length - found.length;
    if (first < this.shownSame) this.shownSame = first;
    for (let k = 0; k < found.length; k += 1) {
      const { block, start, end } = found[k]!;
      if (this.blocks[first + k] === block)
        this.blocks[first + k] = internBlock(this.text.slice(start, end), () => block, true);
    }
  }

  private scan(): void {
    const { lines, at, mark, blocks, blockStarts, separatedBefore } = this;
    at.copy(mark);
    if (mark.shown) {
      at.parts = mark.parts.slice(0, mark.count);
      at.block = null;
      at.shown = false;
      mark.copy(at);
    } else if (mark.mode === IN_LIST || mark.mode === IN_TABLE || mark.mode === IN_PARAGRAPH) {
      // Popping is much cheaper in V8 than setting the length.
      while (at.parts.length > mark.count) at.parts.pop();
    }
    while (blocks.length > mark.blocks) {
      blocks.pop();
      blockStarts.pop();
      separatedBefore.pop();
    }
    if (blocks.length < this.shownSame) this.shownSame = blocks.length;
    // The two lists take turns: the older one is emptied for this scan.
    const found = this.recent;
    while (found.length > 0) found.pop();
    this.recent = this.found;
    this.found = found;
    const last = lines.length - 1;
    let sure = true;
    for (;;) {
      const j = at.line;
      if (j > last) break;
      if (sure) {
        mark.copy(at);
        mark.blocks = blocks.length;
      }
      const line = lines[j]!;
      if (at.mode === IN_NONE) {
        if (line.trimmed === '') {
          at.separated = true;
          at.line = j + 1;
          continue;
        }
        at.from = j;
        at.block = null;
        at.shown = false;
        at.line = j + 1;
        if (line.fence !== null) {
          at.mode = IN_CODE;
          at.language = line.fence;
          at.cr = false;
        } else if (line.heading) {
          const { level, text } = line.heading;
          sure = this.finish({ kind: 'heading', level, text }, j + 1, j < last, sure);
        } else if (line.list) {
          at.mode = IN_LIST;
          at.ordered = line.list.ordered;
          at.parts = [line.list.text];
        } else {
          const table = line.pipe ? this.tableAt(j, last) : TABLE_NO;
          if (table === TABLE_YES) {
            const separator = cellsOf(lines[j + 1]!);
            at.mode = IN_TABLE;
            at.columns = separator.length;
            at.header = fitCells(cellsOf(line), at.columns);
            at.aligns = separator.map(cellAlign);
            at.parts = [];
            at.line = j + 2;
          } else {
            if (table === TABLE_UNSURE) sure = false;
            at.mode = IN_PARAGRAPH;
            at.parts = [line.trimmed];
          }
        }
        continue;
      }
      if (at.mode === IN_CODE) {
        at.line = j + 1;
        if (line.fence !== null) sure = this.finish(this.openBlock(j), j + 1, j < last, sure);
        else if (line.cr) at.cr = true;
        continue;
      }
      if (at.mode === IN_LIST) {
        if (line.list?.ordered === at.ordered) {
          at.parts.push(line.list.text);
          at.line = j + 1;
        } else sure = this.finish(this.openBlock(j), j, j < last || !mayBecomeItem(line), sure);
        continue;
      }
      if (at.mode === IN_TABLE) {
        if (line.trimmed !== '' && line.pipe) {
          at.parts.push(fitCells(cellsOf(line), at.columns));
          at.line = j + 1;
        } else sure = this.finish(this.openBlock(j), j, j < last, sure);
        continue;
      }
      // A paragraph: a heading or item ending it stays one as it is typed; a blank or fence line may not.
      if (line.trimmed === '' || line.fence !== null || line.heading || line.list) {
        sure = this.finish(this.openBlock(j), j, j < last || line.heading !== null || line.list !== null, sure);
        continue;
      }
      const table = line.pipe ? this.tableAt(j, last) : TABLE_NO;
      if (table === TABLE_YES) {
        sure = this.finish(this.openBlock(j), j, true, sure);
        continue;
      }
      if (table === TABLE_UNSURE) sure = false;
      at.parts.push(line.trimmed);
      at.line = j + 1;
    }
    if (at.mode !== IN_NONE) {
      const block = this.openBlock(lines.length);
      found.push({
        start: lines[at.from]!.start,
        end: lines[last]!.end,
        separated: at.separated,
        block,
        shown: false,
      });
    }

    // Blocks after the mark: those before the last show as finished blocks, keeping the objects of the last
    // parse while their source is the same; all of them stay out of the cache until they are certain.
    const recent = this.recent;
    for (let k = 0; k < found.length; k += 1) {
      const f = found[k]!;
      const old = sameBlock(recent, f.start, f.end);
      if (old) f.block = old.block;
      if (k < found.length - 1) {
        // A block that stays out of the cache gets its source once, so that its key is the one it keeps when cached.
        // The source is copied when the block enters the cache: a long list shows as finished at many of its items.
        if (!old?.shown && !infoOf(f.block)) setInfo(f.block, this.text.slice(f.start, f.end), false);
        if (f.block === mark.block) mark.shown = true;
        f.shown = true;
      } else if (old) f.shown = old.shown;
      blocks.push(f.block);
      blockStarts.push(f.start);
      separatedBefore.push(f.separated);
    }
  }

  /** Ends the open block (or a heading) before line `to`: final blocks are cached now, others wait. */
  private finish(block: Block, to: number, final: boolean, sure: boolean): boolean {
    const at = this.at;
    const start = this.lines[at.from]!.start;
    const end = this.lines[to - 1]!.end;
    const settled = final && sure;
    if (settled) {
      // A block that showed as finished while it was not yet certain keeps its object.
      const shown = sameBlock(this.recent, start, end);
      const made = shown?.shown ? shown.block : block;
      // A one-line block's source is its line, already a copy of its own; a shown block keeps the source it noted.
      const oneLine = to - 1 === at.from && at.from < this.lines.length - 1;
      const source = oneLine ? this.lines[at.from]!.raw : shown?.shown ? infoOf(made)?.source : undefined;
      this.blocks.push(internBlock(source ?? this.text.slice(start, end), () => made, !oneLine));
      this.blockStarts.push(start);
      this.separatedBefore.push(at.separated);
    } else this.found.push({ start, end, separated: at.separated, block, shown: false });
    at.mode = IN_NONE;
    at.separated = false;
    at.block = null;
    at.shown = false;
    return settled;
  }

  /** The open block's object as of line `close` (where its code ends), made once per block. */
  private openBlock(close: number): Block {
    const at = this.at;
    let block = at.block;
    if (!block) {
      if (at.mode === IN_CODE) block = { kind: 'code', language: at.language, code: '' };
      else if (at.mode === IN_LIST) block = { kind: 'list', ordered: at.ordered, items: at.parts as string[] };
      else if (at.mode === IN_TABLE)
        block = { kind: 'table', header: at.header, rows: at.parts as string[][], aligns: at.aligns };
      else block = { kind: 'paragraph', lines: at.parts as string[] };
      at.block = block;
      const mark = this.mark;
      if (mark.mode === at.mode && mark.from === at.from) mark.block = block;
    }
    if (block.kind === 'code') {
      const code = this.codeOf(at.from + 1, close);
      // Closed code is kept as it is; open code is cut from the newest text again on the next token.
      block.code = close < this.lines.length ? detached(code) : code;
    }
    return block;
  }

  private codeOf(from: number, to: number): string {
    if (to <= from) return '';
    const lines = this.lines;
    const text = this.text;
    // Cut from the text: a line of open code finished on the quick way keeps no text of its own.
    if (this.at.cr)
      return lines
        .slice(from, to)
        .map((l) => text.slice(l.start, l.end))
        .join('\n');
    return text.slice(lines[from]!.start, lines[to - 1]!.end);
  }

  /** Whether a table starts at line `at`, or unsure while its second or third line is still being typed. */
  private tableAt(at: number, last: number): number {
    const lines = this.lines;
    if (at + 1 > last) return TABLE_UNSURE;
    const ifDone = at + 1 < last ? TABLE_NO : TABLE_UNSURE;
    const second = lines[at + 1]!;
    if (second.trimmed === '' || !second.pipe) return ifDone;
    const separator = cellsOf(second);
    if (!separator.every((cell) => SEPARATOR_CELL.test(cell))) return ifDone;
    const header = cellsOf(lines[at]!);
    if (!header.some((cell) => cell !== '') || header.length > separator.length) return ifDone;
    if (at + 2 > last) return TABLE_UNSURE;
    const third = lines[at + 2]!;
    if (third.trimmed === '' || !third.pipe) return at + 2 < last ? TABLE_NO : TABLE_UNSURE;
    return TABLE_YES;
  }
}

/** A parse of a streaming text: its lists belong to the stream and change with the next parse. */
class StreamParse implements ParseResult {
  constructor(
    readonly text: string,
    readonly stream: Stream,
  ) {}

  // Read through the stream: one is made per token, and two fields make it half the size.
  get blocks(): Block[] {
    return this.stream.blocks;
  }

  get blockStarts(): number[] {
    return this.stream.blockStarts;
  }

  get separatedBefore(): boolean[] {
    return this.stream.separatedBefore;
  }
}

/**
 * The parse of `text`, reusing `previous` when the text only grew: blocks before the last one whose
 * start is certain are kept, the rest is read again.
 */
export function parseIncremental(previous: ParseResult | null, text: string): ParseResult {
  if (previous instanceof StreamParse) {
    const stream = previous.stream;
    if (stream.owner !== previous) return incrementalParse(null, text);
    // The blocks that were not yet certain go into the cache before a parse that keeps some of them.
    if (!stream.closed) stream.settle();
    if (previous.text === text) return previous;
  }
  return incrementalParse(previous, text);
}

/**
 * The same parse for a text that is still streaming in, doing work in proportion to what was added:
 * the scan goes on from the last place no later text can change, the growing last block stays out of
 * the cache until the text is settled, the text is compared in full with the previous one only now and
 * then (in between, its last characters), and the lists of `previous` are taken over and changed in
 * place (`previous` must not be read afterwards).
 */
export function parseStreaming(previous: ParseResult | null, text: string): ParseResult {
  if (previous instanceof StreamParse) {
    const stream = previous.stream;
    if (stream.owner === previous) {
      if (previous.text === text) return previous;
      // The quick way first: most tokens take it, and it is kept out of extend to stay small.
      if (!stream.closed && stream.grownTo(text) && (stream.typeQuick(text) || stream.extend(text)))
        return stream.own(text);
    }
  } else if (previous && previous.text === text) return previous;
  const stream = new Stream();
  stream.start(text);
  return stream.own(text);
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

// The header cells of the last early table with more than its header: while its later lines are typed the
// header line stays the same. Held as a copy, so as not to keep the text it was cut from.
let earlyHeaderLine = '';
let earlyHeader: string[] = [];

function earlyTable(lines: string[]): Block | null | 'keep' {
  const first = lines[0]!;
  let header: string[];
  if (lines.length < 2) header = splitCells(first);
  else {
    if (first !== earlyHeaderLine) {
      earlyHeaderLine = detached(first);
      earlyHeader = splitCells(earlyHeaderLine);
    }
    header = earlyHeader;
  }
  const separator = lines.length >= 2 ? splitCells(lines[1]!) : null;
  const aligns: TableAlign[] = [];
  let named = false;
  for (let i = 0; i < header.length; i += 1) {
    if (header[i] !== '') named = true;
    const cell = separator?.[i] ?? '';
    aligns.push(cell.includes('-') ? cellAlign(cell) : 'left');
  }
  if (separator) for (const cell of separator) if (!PARTIAL_SEPARATOR_CELL.test(cell)) return 'keep';
  if (!named) return null;
  const rows: string[][] = [];
  for (let i = 2; i < lines.length; i += 1) rows.push(fitCells(splitCells(lines[i]!), header.length));
  return { kind: 'table', header, rows, aligns };
}

function repairBlock(block: Block): Block | null {
  if (block.kind === 'code') {
    // Only the last line matters: the code of a long block is not split on every token.
    const code = block.code;
    // Most code ends in a character other than a backtick or a blank, which settles it at once.
    const end = code.charCodeAt(code.length - 1);
    if (end !== BACKTICK && !mayBeBlank(end)) return block;
    const nl = code.lastIndexOf('\n');
    if (!PARTIAL_FENCE_LINE.test(code.slice(nl + 1))) return block;
    return { ...block, code: nl < 0 ? '' : block.code.slice(0, nl) };
  }
  if (block.kind !== 'paragraph') return block;
  let lines = block.lines;
  const last = lines[lines.length - 1];
  if (last !== undefined && last.length <= 4 && LONE_MARKER.test(last)) lines = lines.slice(0, -1);
  if (lines.length === 0) return null;
  if (lines[0]!.charCodeAt(0) === 124 && lines.every((line) => line.startsWith('|'))) {
    const table = earlyTable(lines);
    if (table !== 'keep') return table;
  }
  return lines === block.lines ? block : { kind: 'paragraph', lines };
}

/**
 * The blocks of a live text as they should show: the last block may be half-typed (a closing fence,
 * a lone list or heading marker, a table still missing rows), so it is tidied on a copy of the list
 * (for a streaming parse's list, one kept from call to call, which holds until its next parse). When
 * nothing needs tidying the list itself is returned.
 */
export function repairLiveBlocks(blocks: readonly Block[]): readonly Block[] {
  if (blocks.length === 0) return blocks;
  const original = blocks[blocks.length - 1]!;
  if (original === plainTail) return blocks;
  const last = repairBlock(original);
  if (last === original) return blocks;
  // A streaming parse's list keeps its tidied copy: a token changes its end only, not the whole list.
  const stream = (blocks as { [STREAM_OF]?: Stream })[STREAM_OF];
  if (stream) return stream.showTidied(last);
  const out = blocks.slice(0, -1);
  if (last) out.push(last);
  return out;
}
