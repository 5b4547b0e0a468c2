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
// `cached` is false for the last block of a streaming text, which stays out of the cache while it grows.
const blockInfo = new WeakMap<Block, { source: string; key: string | null; cached: boolean }>();

/** How many sources the block cache holds now (for tests and the benchmark). */
/** The sources the block cache holds now (for tests). */
export function blockCacheKeys(): string[] {
  return [...blockCache.keys()];
}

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

function cacheBlock(source: string, block: Block): void {
  if (blockCache.size >= BLOCK_CACHE_LIMIT) blockCache.clear();
  blockCache.set(source, block);
}

function internBlock(source: string, make: () => Block): Block {
  const cached = blockCache.get(source);
  if (cached) return cached;
  const block = make();
  cacheBlock(source, block);
  blockInfo.set(block, { source, key: null, cached: true });
  return block;
}

function forgetBlock(block: Block): void {
  const info = blockInfo.get(block);
  if (info?.cached && blockCache.get(info.source) === block) blockCache.delete(info.source);
}

// ---------------------------------------------------------------- block grammar

const FENCE = /^```\s*([A-Za-z0-9_+#.-]*)\s*$/;
const HEADING = /^(#{1,4})\s+(\S.*)$/;
const ORDERED_ITEM = /^\d+[.)]\s+(\S.*)$/;
const UNORDERED_ITEM = /^[-*+]\s+(\S.*)$/;
const SEPARATOR_CELL = /^:?-+:?$/;

const BACKTICK = 96;
const HASH = 35;

/** One line of the text, classified once: a streaming text only re-reads the line that is still growing. */
interface Line {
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
  cells: string[] | null;
}

function lineAt(text: string, start: number, stop: number, complete: boolean): Line {
  let raw = text.slice(start, stop);
  let cr = false;
  if (complete && raw.endsWith('\r')) {
    raw = raw.slice(0, -1);
    cr = true;
  }
  const trimmed = raw.trim();
  const first = trimmed.charCodeAt(0);
  let fence: string | null = null;
  let heading: Line['heading'] = null;
  let list: Line['list'] = null;
  // Each form begins with its own character, so most lines skip every expression.
  if (first === BACKTICK) {
    const m = FENCE.exec(trimmed);
    if (m) fence = m[1] ?? '';
  } else if (first === HASH) {
    const m = HEADING.exec(trimmed);
    if (m) heading = { level: m[1]!.length as 1 | 2 | 3 | 4, text: m[2]!.trim() };
  } else if (first >= 48 && first <= 57) {
    const m = ORDERED_ITEM.exec(trimmed);
    if (m) list = { ordered: true, text: m[1]! };
  } else if (first === 45 || first === 42 || first === 43) {
    const m = UNORDERED_ITEM.exec(trimmed);
    if (m) list = { ordered: false, text: m[1]! };
  }
  return {
    raw,
    trimmed,
    start,
    end: start + raw.length,
    cr,
    fence,
    heading,
    list,
    pipe: trimmed.includes('|'),
    cells: null,
  };
}

/** Appends the lines of `text` from `from` (a line start) to its end. */
function pushLines(lines: Line[], text: string, from: number): void {
  for (;;) {
    const nl = text.indexOf('\n', from);
    if (nl < 0) {
      lines.push(lineAt(text, from, text.length, false));
      return;
    }
    lines.push(lineAt(text, from, nl, true));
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
  /** The source of the growing last block of a streaming text, which is kept out of the cache. */
  pending: string | null;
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
  /** The grammar's pieces over `lines`, one per entry of `tail`, when the next parse reads the same lines. */
  pieces: Piece[] | null;
  tail: TailBlock[];
  /** Parses since the settled part was last compared in full (streaming only). */
  unchecked: number;
}

/** The lists of a streaming parse, shared along the stream and changed in place by the latest parse. */
interface Lists {
  blocks: Block[];
  blockStarts: number[];
  separatedBefore: boolean[];
  owner: ParseResult | null;
}

/** A parse made here: the blocks, and what the next parse of the same growing text starts from. */
class GrowingParse implements ParseResult {
  constructor(
    readonly text: string,
    readonly lists: Lists,
    readonly resume: Resume,
  ) {}

  get blocks(): Block[] {
    return this.lists.blocks;
  }

  get blockStarts(): number[] {
    return this.lists.blockStarts;
  }

  get separatedBefore(): boolean[] {
    return this.lists.separatedBefore;
  }
}

// A streaming text is compared in full with the one before it on every few parses only; in between only
// its last characters are, and the text is taken to have grown. A settled render always compares in full.
const FULL_CHECK_EVERY = 8;
const RECENT_CHARS = 12;

/** The resume of a parse made elsewhere (a full parse): nothing is handed over but where to read again. */
function resumeOf(previous: ParseResult): Resume {
  const n = previous.blocks.length;
  const from =
    n >= 2 ? lastOpenBlock(previous.text.lastIndexOf('\n'), previous.blockStarts, previous.separatedBefore) : -1;
  const keep = Math.max(from, 0);
  const tail: TailBlock[] = [];
  for (let i = keep; i < n; i += 1)
    tail.push({ block: previous.blocks[i]!, start: previous.blockStarts[i]!, end: -1, line: -1, pending: null });
  return { keep, start: from >= 0 ? previous.blockStarts[from]! : 0, lines: null, pieces: null, tail, unchecked: 0 };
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

/** Makes the growing last block of a finished text an ordinary cached block. */
function settleLast(resume: Resume): void {
  const last = resume.tail[resume.tail.length - 1];
  if (!last?.pending) return;
  if (!blockCache.has(last.pending)) {
    cacheBlock(last.pending, last.block);
    blockInfo.set(last.block, { source: last.pending, key: null, cached: true });
  }
  last.pending = null;
}

// What a token may add for the line it lands on to be read as before: no new line, no table bar.
const RESHAPING = /[\n\r\u2028\u2029|]/;

/**
 * The last line with `added` typed at its end, classified without reading it again, or null when the
 * addition could change how the grammar reads it (then the line is read afresh).
 */
function growLine(old: Line, text: string, added: string): Line | null {
  if (old.trimmed === '' || old.pipe || old.fence !== null || RESHAPING.test(added)) return null;
  // Blanks at the end of the line become inner characters; a carriage return there changes the reading.
  if (RESHAPING.test(old.raw.slice(old.raw.trimEnd().length))) return null;
  const raw = text.slice(old.start);
  const trimmed = raw.trim();
  let heading = old.heading;
  let list = old.list;
  if (heading) heading = { level: heading.level, text: trimmed.slice(old.trimmed.length - heading.text.length) };
  else if (list) list = { ordered: list.ordered, text: trimmed.slice(old.trimmed.length - list.text.length) };
  else if (/[`#0-9*+-]/.test(old.trimmed.charAt(0))) return null; // the line may turn into a heading or an item
  return {
    raw,
    trimmed,
    start: old.start,
    end: old.start + raw.length,
    cr: false,
    fence: null,
    heading,
    list,
    pipe: false,
    cells: null,
  };
}

/**
 * The usual token of a stream: more characters on the last line, which the grammar reads as before. Then
 * every block but the last stays as it is and only the last is built again. Null when that does not hold.
 */
function typeOn(previous: GrowingParse, text: string): ParseResult | null {
  const resume = previous.resume;
  const { lines, pieces, tail } = resume;
  const lists = previous.lists;
  if (!lines || !pieces || pieces.length === 0 || lists.owner !== previous) return null;
  const line = growLine(lines[lines.length - 1]!, text, text.slice(previous.text.length));
  if (!line) return null;
  lines[lines.length - 1] = line;
  const block = pieces[pieces.length - 1]!.make(text);
  // The previous parse is used up: its tail entry is brought up to date in place.
  const last = tail[tail.length - 1]!;
  tail[tail.length - 1] = {
    block,
    start: last.start,
    end: line.end,
    line: last.line,
    pending: text.slice(last.start, line.end),
  };
  lists.blocks[lists.blocks.length - 1] = block;
  resume.lines = null;
  resume.pieces = null;
  const result = new GrowingParse(text, lists, {
    keep: resume.keep,
    start: resume.start,
    lines,
    pieces,
    tail,
    unchecked: resume.unchecked,
  });
  lists.owner = result;
  return result;
}

function growingParse(previous: ParseResult | null, text: string, streaming: boolean): ParseResult {
  if (previous && previous.text === text) {
    if (previous instanceof GrowingParse && !streaming) settleLast(previous.resume);
    return previous;
  }
  const resume = previous ? (previous instanceof GrowingParse ? previous.resume : resumeOf(previous)) : undefined;
  let grows = false;
  if (previous && resume && text.length > previous.text.length) {
    const checkAll = !streaming || resume.unchecked + 1 >= FULL_CHECK_EVERY;
    const n = previous.text.length;
    const near = Math.max(0, n - RECENT_CHARS);
    grows = checkAll ? startsWithText(text, previous.text) : text.slice(near, n) === previous.text.slice(near);
    resume.unchecked = checkAll ? 0 : resume.unchecked + 1;
  }
  if (grows && streaming && previous instanceof GrowingParse) {
    const quick = typeOn(previous, text);
    if (quick) return quick;
  }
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

  // Blocks read again whose source is unchanged keep their objects; only a streaming text's last block
  // stays out of the cache, since it will change with the next token.
  const pieces = scanBlocks(lines);
  const verifiedEnd = grows ? previous!.text.length : 0;
  const region: TailBlock[] = [];
  let o = 0;
  for (let index = 0; index < pieces.length; index += 1) {
    const piece = pieces[index]!;
    const blockStart = lines[piece.from]!.start;
    const blockEnd = lines[piece.to - 1]!.end;
    const growing = streaming && index === pieces.length - 1;
    while (o < oldTail.length && oldTail[o]!.start < blockStart) o += 1;
    const old = oldTail[o];
    let block: Block;
    let pending: string | null = null;
    if (old && old.start === blockStart && old.end === blockEnd && blockEnd <= verifiedEnd) {
      block = old.block;
      pending = old.pending;
      if (pending !== null && !growing) {
        const kept = old.block;
        block = internBlock(pending, () => kept);
        pending = null;
      }
    } else if (growing) {
      pending = text.slice(blockStart, blockEnd);
      block = piece.make(text);
    } else {
      block = internBlock(text.slice(blockStart, blockEnd), () => piece.make(text));
    }
    region.push({ block, start: blockStart, end: blockEnd, line: piece.from, pending });
  }
  const gone = resume?.tail[resume.tail.length - 1];
  if (gone && gone.pending === null && !region.some((t) => t.block === gone.block)) forgetBlock(gone.block);

  // The lists: the kept blocks, then what was read again. A stream changes its lists in place.
  const wasSeparated = grows && keep > 0 && previous!.separatedBefore[keep] === true;
  let lists: Lists;
  const own = previous instanceof GrowingParse ? previous.lists : null;
  if (streaming && grows && own && own.owner === previous) {
    lists = own;
    // Popping keeps the lists' storage; shortening by length gives it back and makes the next push grow it.
    while (lists.blocks.length > keep) {
      lists.blocks.pop();
      lists.blockStarts.pop();
      lists.separatedBefore.pop();
    }
  } else {
    lists = {
      blocks: grows ? previous!.blocks.slice(0, keep) : [],
      blockStarts: grows ? previous!.blockStarts.slice(0, keep) : [],
      separatedBefore: grows ? previous!.separatedBefore.slice(0, keep) : [],
      owner: null,
    };
  }
  pieces.forEach((piece, i) => {
    lists.blocks.push(region[i]!.block);
    lists.blockStarts.push(region[i]!.start);
    lists.separatedBefore.push(piece.separated || (i === 0 && wasSeparated));
  });

  // Where the next parse reads again.
  const count = lists.blocks.length;
  const lastNewline = lines.length >= 2 ? lines[lines.length - 1]!.start - 1 : start - 1;
  const next = count >= 2 ? lastOpenBlock(lastNewline, lists.blockStarts, lists.separatedBefore) : -1;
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
      tail.push({ block: lists.blocks[i]!, start: lists.blockStarts[i]!, end: -1, line: -1, pending: null });
    tail = tail.concat(region);
  }
  const nextStart = next >= 0 ? lists.blockStarts[next]! : 0;
  const samePieces = nextLines === lines && tail === region ? pieces : null;
  const result = new GrowingParse(text, lists, {
    keep: nextKeep,
    start: nextStart,
    lines: nextLines,
    pieces: samePieces,
    tail,
    unchecked: grows ? resume!.unchecked : 0,
  });
  if (streaming) lists.owner = result;
  return result;
}

/**
 * The parse of `text`, reusing `previous` when the text only grew: blocks before the last one whose
 * start is certain are kept, the rest is read again.
 */
export function parseIncremental(previous: ParseResult | null, text: string): ParseResult {
  return growingParse(previous, text, false);
}

/**
 * The same parse for a text that is still streaming in, doing work in proportion to what was added:
 * the growing part is read on from where the scan stopped, its last block stays out of the cache until
 * it is done, the text is compared in full with the previous one only on every few calls (in between,
 * its last characters), and the lists of `previous` are taken over and changed in place (`previous`
 * must not be read afterwards).
 */
export function parseStreaming(previous: ParseResult | null, text: string): ParseResult {
  return growingParse(previous, text, true);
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
    // Only the last line matters: the code of a long block is not split on every token.
    const nl = block.code.lastIndexOf('\n');
    if (!PARTIAL_FENCE_LINE.test(block.code.slice(nl + 1))) return block;
    return { ...block, code: nl < 0 ? '' : block.code.slice(0, nl) };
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
 * When nothing needs tidying the list itself is returned.
 */
export function repairLiveBlocks(blocks: readonly Block[]): readonly Block[] {
  if (blocks.length === 0) return blocks;
  const original = blocks[blocks.length - 1]!;
  const last = repairBlock(original);
  if (last === original) return blocks;
  const out = blocks.slice(0, -1);
  if (last) out.push(last);
  return out;
}
