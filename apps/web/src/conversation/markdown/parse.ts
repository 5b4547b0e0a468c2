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
// The base of InfoSlot: its constructor hands back the object it is given, so that InfoSlot's private field is
// added to that object instead of to a new one.
class Stamped {
  constructor(target: object) {
    return target as Stamped;
  }
}

/**
 * The info, held in a private field of the block object itself: out of sight of comparisons, JSON and copies
 * like a hidden property, and many times cheaper to add than one (a weak map costs the collector more).
 */
class InfoSlot extends Stamped {
  #info: BlockInfo;

  private constructor(block: Block, info: BlockInfo) {
    super(block);
    this.#info = info;
  }

  static of(block: Block): BlockInfo | undefined {
    return #info in block ? block.#info : undefined;
  }

  static add(block: Block, info: BlockInfo): void {
    new InfoSlot(block, info);
  }
}

function infoOf(block: Block): BlockInfo | undefined {
  return InfoSlot.of(block);
}

function setInfo(block: Block, source: string, cached: boolean): void {
  const info = infoOf(block);
  if (!info) InfoSlot.add(block, { source, key: null, cached });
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

/**
 * A copy of `part` that holds none of the text it was cut from. A slice keeps its whole text alive, and a
 * streamed text is a new string on every token: kept slices of them would hold a copy of the text each.
 */
function detached(part: string): string {
  // Engines copy short slices anyway.
  return part.length < 16 ? part : (' ' + part).slice(1);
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

// Where the block grammar stands between lines: between blocks or inside an open one (a heading closes at once).
const IN_NONE = 0;
const IN_CODE = 1;
const IN_LIST = 2;
const IN_TABLE = 3;
const IN_PARAGRAPH = 4;
const IS_HEADING = 5;

// How one line reads; what it carries is left in the variables below (read them before the next line).
const LINE_BLANK = 0;
const LINE_FENCE = 1;
const LINE_HEADING = 2;
const LINE_ITEM = 3;
const LINE_TEXT = 4;

/** The fence's language, the heading's text or the item's text of the line last classified. */
let lineText = '';
let lineLevel: 1 | 2 | 3 | 4 = 1;
let lineOrdered = false;

function classify(trimmed: string): number {
  if (trimmed === '') return LINE_BLANK;
  // Each form takes three characters at least, so the marker a streaming text's new line begins with skips
  // every expression; and each begins with its own character, so most other lines do too.
  if (trimmed.length < 3) return LINE_TEXT;
  const first = trimmed.charCodeAt(0);
  if (first === BACKTICK) {
    const m = FENCE.exec(trimmed);
    if (!m) return LINE_TEXT;
    lineText = m[1] ?? '';
    return LINE_FENCE;
  }
  if (first === HASH) {
    const m = HEADING.exec(trimmed);
    if (!m) return LINE_TEXT;
    lineLevel = m[1]!.length as 1 | 2 | 3 | 4;
    lineText = m[2]!.trim();
    return LINE_HEADING;
  }
  let m: RegExpExecArray | null = null;
  if (first >= 48 && first <= 57) {
    m = ORDERED_ITEM.exec(trimmed);
    lineOrdered = true;
  } else if (first === 45 || first === 42 || first === 43) {
    m = UNORDERED_ITEM.exec(trimmed);
    lineOrdered = false;
  }
  if (!m) return LINE_TEXT;
  lineText = m[1]!;
  return LINE_ITEM;
}

function isFence(trimmed: string): boolean {
  return trimmed.charCodeAt(0) === BACKTICK && FENCE.test(trimmed);
}

function separatorRow(cells: readonly string[]): boolean {
  for (const cell of cells) if (!SEPARATOR_CELL.test(cell)) return false;
  return true;
}

function named(cells: readonly string[]): boolean {
  for (const cell of cells) if (cell !== '') return true;
  return false;
}

const CRLF = /\r\n/g;

/**
 * The block grammar as a reader fed one line at a time, which hands on each block as it closes. Its state is
 * a few plain fields: the open block and its parts, and up to two "|" lines held back until the line after
 * them tells whether a table starts there.
 */
class BlockReader {
  /** The text the lines are cut from (a streaming text's latest one). */
  text = '';
  /** What takes the blocks as they close; without it they are cached and listed here. */
  sink: BlockSink | null = null;
  readonly blocks: Block[] = [];
  readonly blockStarts: number[] = [];
  readonly separatedBefore: boolean[] = [];

  mode = IN_NONE;
  /** A blank line came before the open block (between blocks: before the next one). */
  separated = false;
  /** Where the open block's first line starts and its last line ends. */
  start = 0;
  end = 0;
  /** The open block's first line (a one-line block's source). */
  firstRaw = '';
  language = '';
  /** Where the open code's first and last lines start and end (-1 before its first line). */
  codeFrom = -1;
  codeEnd = 0;
  /** A line of the open code lost a carriage return, so its code is joined from its lines. */
  cr = false;
  ordered = false;
  columns = 0;
  header: string[] = [];
  aligns: TableAlign[] = [];
  /** The open block's paragraph lines, list items or table rows; its object holds this same list. */
  parts: (string | string[])[] = [];
  level: 1 | 2 | 3 | 4 = 1;
  heading = '';
  /** How many "|" lines are held back: the first may be a table's header, the second its separator. */
  held = 0;
  heldRaw = '';
  heldStart = 0;
  heldCr = false;
  heldTrimmed = '';
  heldCells: string[] | null = null;
  sepRaw = '';
  sepStart = 0;
  sepCr = false;
  sepCells: string[] = [];

  /** Reads one line: `raw` without its line end (and the carriage return before it, noted as `cr`). */
  line(raw: string, start: number, cr: boolean): void {
    const trimmed = raw.trim();
    const end = start + raw.length;
    if (this.mode === IN_CODE) {
      this.end = end;
      if (isFence(trimmed)) this.close();
      else {
        if (this.codeFrom < 0) this.codeFrom = start;
        this.codeEnd = end;
        if (cr) this.cr = true;
      }
      return;
    }
    const kind = classify(trimmed);
    if (this.held !== 0) this.afterHeld(raw, start, cr, trimmed, end, kind);
    else this.take(raw, start, cr, trimmed, end, kind);
  }

  /** The text has ended: what is held back and the open block close. */
  finish(): void {
    while (this.held !== 0) {
      const second = this.held === 2;
      this.unhold();
      if (second) this.line(this.sepRaw, this.sepStart, this.sepCr);
    }
    if (this.mode !== IN_NONE) this.close();
  }

  /** The code of the open code block's lines read so far. */
  code(): string {
    if (this.codeFrom < 0) return '';
    const code = this.text.slice(this.codeFrom, this.codeEnd);
    return this.cr ? code.replace(CRLF, '\n') : code;
  }

  /** The object of the open block (or of the heading just read), holding its parts list. */
  build(kind: number): Block {
    if (kind === IN_PARAGRAPH) return { kind: 'paragraph', lines: this.parts as string[] };
    if (kind === IN_LIST) return { kind: 'list', ordered: this.ordered, items: this.parts as string[] };
    if (kind === IN_CODE) return { kind: 'code', language: this.language, code: this.code() };
    if (kind === IN_TABLE)
      return { kind: 'table', header: this.header, rows: this.parts as string[][], aligns: this.aligns };
    return { kind: 'heading', level: this.level, text: this.heading };
  }

  /** Takes the state of `other`, with a list of parts of its own. */
  copy(other: BlockReader, parts: (string | string[])[]): void {
    this.text = other.text;
    this.mode = other.mode;
    this.separated = other.separated;
    this.start = other.start;
    this.end = other.end;
    this.firstRaw = other.firstRaw;
    this.language = other.language;
    this.codeFrom = other.codeFrom;
    this.codeEnd = other.codeEnd;
    this.cr = other.cr;
    this.ordered = other.ordered;
    this.columns = other.columns;
    this.header = other.header;
    this.aligns = other.aligns;
    this.parts = parts;
    this.held = other.held;
    this.heldRaw = other.heldRaw;
    this.heldStart = other.heldStart;
    this.heldCr = other.heldCr;
    this.heldTrimmed = other.heldTrimmed;
    this.heldCells = other.heldCells;
    this.sepRaw = other.sepRaw;
    this.sepStart = other.sepStart;
    this.sepCr = other.sepCr;
    this.sepCells = other.sepCells;
  }

  private take(raw: string, start: number, cr: boolean, trimmed: string, end: number, kind: number): void {
    const mode = this.mode;
    if (mode === IN_PARAGRAPH) {
      if (kind === LINE_TEXT) {
        if (trimmed.includes('|')) this.hold(raw, start, cr, trimmed);
        else {
          this.parts.push(trimmed);
          this.end = end;
        }
        return;
      }
      this.close();
    } else if (mode === IN_LIST) {
      if (kind === LINE_ITEM && lineOrdered === this.ordered) {
        this.parts.push(lineText);
        this.end = end;
        return;
      }
      this.close();
    } else if (mode === IN_TABLE) {
      if (kind !== LINE_BLANK && trimmed.includes('|')) {
        this.parts.push(fitCells(splitCells(trimmed), this.columns));
        this.end = end;
        return;
      }
      this.close();
    }
    if (kind === LINE_BLANK) {
      this.separated = true;
      return;
    }
    this.start = start;
    this.end = end;
    this.firstRaw = raw;
    if (kind === LINE_FENCE) {
      this.mode = IN_CODE;
      this.language = lineText;
      this.codeFrom = -1;
      this.cr = false;
    } else if (kind === LINE_HEADING) {
      this.level = lineLevel;
      this.heading = lineText;
      this.emit(IS_HEADING, start, end, this.separated);
      this.separated = false;
    } else if (kind === LINE_ITEM) {
      this.mode = IN_LIST;
      this.ordered = lineOrdered;
      this.parts = [lineText];
    } else if (trimmed.includes('|')) this.hold(raw, start, cr, trimmed);
    else {
      this.mode = IN_PARAGRAPH;
      this.parts = [trimmed];
    }
  }

  /** A "|" line that would end the paragraph (or begin a block) if a table starts at it. */
  private hold(raw: string, start: number, cr: boolean, trimmed: string): void {
    this.held = 1;
    this.heldRaw = raw;
    this.heldStart = start;
    this.heldCr = cr;
    this.heldTrimmed = trimmed;
    this.heldCells = null;
  }

  /** A line after held ones: a table's separator or first row, or the end of the candidate. */
  private afterHeld(raw: string, start: number, cr: boolean, trimmed: string, end: number, kind: number): void {
    if (kind !== LINE_BLANK && trimmed.includes('|')) {
      if (this.held === 2) {
        this.openTable();
        this.parts.push(fitCells(splitCells(trimmed), this.columns));
        this.end = end;
        return;
      }
      const separator = splitCells(trimmed);
      if (separatorRow(separator)) {
        const header = (this.heldCells ??= splitCells(this.heldTrimmed));
        if (named(header) && header.length <= separator.length) {
          this.held = 2;
          this.sepRaw = raw;
          this.sepStart = start;
          this.sepCr = cr;
          this.sepCells = separator;
          return;
        }
      }
    }
    const second = this.held === 2;
    this.unhold();
    if (second) {
      // The separator line is read again as a line of its own, then this one.
      this.line(this.sepRaw, this.sepStart, this.sepCr);
      this.line(raw, start, cr);
    } else this.take(raw, start, cr, trimmed, end, kind);
  }

  /** No table starts at the held line: it is a paragraph line. */
  private unhold(): void {
    this.held = 0;
    if (this.mode === IN_NONE) {
      this.mode = IN_PARAGRAPH;
      this.start = this.heldStart;
      this.firstRaw = this.heldRaw;
      this.parts = [this.heldTrimmed];
    } else this.parts.push(this.heldTrimmed);
    this.end = this.heldStart + this.heldRaw.length;
  }

  /**
   * The held lines begin a table, whose first row is the next line: a "|" line, which a streaming text may
   * still be typing (it stays one however it goes on).
   */
  openTable(): void {
    if (this.mode === IN_PARAGRAPH) this.close();
    const separator = this.sepCells;
    const columns = separator.length;
    this.held = 0;
    this.mode = IN_TABLE;
    this.start = this.heldStart;
    this.firstRaw = this.heldRaw;
    this.end = this.sepStart + this.sepRaw.length;
    this.columns = columns;
    this.header = fitCells(this.heldCells!, columns);
    this.aligns = separator.map(cellAlign);
    this.parts = [];
  }

  private close(): void {
    this.emit(this.mode, this.start, this.end, this.separated);
    this.mode = IN_NONE;
    this.separated = false;
  }

  private emit(kind: number, start: number, end: number, separated: boolean): void {
    if (this.sink) this.sink.blockClosed(this, kind, start, end, separated);
    else {
      const source = this.text.slice(start, end);
      let block = blockCache.get(source);
      if (!block) {
        block = this.build(kind);
        cacheBlock(source, block);
        setInfo(block, source, true);
      }
      this.blocks.push(block);
      this.blockStarts.push(start);
      this.separatedBefore.push(separated);
    }
  }
}

/** Takes each block a reader closes (a full parse's reader caches and lists them itself). */
interface BlockSink {
  blockClosed(reader: BlockReader, kind: number, start: number, end: number, separated: boolean): void;
}

/**
 * Feeds `reader` the finished lines of `text` from `from` (a line start), the first ending at `nl`, each with
 * its line end cut off (`copy`: as a copy of its own, not a slice of the text); returns where the unfinished
 * last line starts.
 */
function readFinishedLines(reader: BlockReader, text: string, from: number, nl: number, copy: boolean): number {
  for (; nl >= 0; nl = text.indexOf('\n', from)) {
    const cr = nl > from && text.charCodeAt(nl - 1) === 13;
    const raw = text.slice(from, cr ? nl - 1 : nl);
    reader.line(copy ? detached(raw) : raw, from, cr);
    from = nl + 1;
  }
  return from;
}

/** Feeds `reader` the lines of `text` from `from` (a line start) on, and ends it. */
function readText(reader: BlockReader, text: string, from: number): void {
  reader.text = text;
  from = readFinishedLines(reader, text, from, text.indexOf('\n', from), false);
  reader.line(text.slice(from), from, false);
  reader.finish();
}

export function parseMarkdown(text: string): ParseResult {
  const reader = new BlockReader();
  readText(reader, text, 0);
  return { text, blocks: reader.blocks, blockStarts: reader.blockStarts, separatedBefore: reader.separatedBefore };
}

// ---------------------------------------------------------------- incremental parse

/** A block at or after the place where the next parse reads again. */
interface TailBlock {
  block: Block;
  start: number;
  /** Where its source ends, or -1 when not known (the block is then looked up again). */
  end: number;
}

/**
 * What a parse hands to the next one: the next parse keeps the first `keep` blocks and reads the text
 * again from `start`, where it finds the blocks of `tail`; those keep their objects while their source is
 * unchanged.
 */
interface Resume {
  keep: number;
  start: number;
  tail: TailBlock[];
}

/** The blocks an incremental parse reads again: those whose source is unchanged keep their objects. */
class Region implements BlockSink {
  readonly tail: TailBlock[] = [];
  readonly separated: boolean[] = [];
  private old = 0;

  constructor(
    private readonly text: string,
    private readonly oldTail: readonly TailBlock[],
    /** The end of the text the old blocks were read from. */
    private readonly verifiedEnd: number,
  ) {}

  blockClosed(reader: BlockReader, kind: number, start: number, end: number, separated: boolean): void {
    const oldTail = this.oldTail;
    while (this.old < oldTail.length && oldTail[this.old]!.start < start) this.old += 1;
    const old = oldTail[this.old];
    const block =
      old && old.start === start && old.end === end && end <= this.verifiedEnd
        ? old.block
        : internBlock(this.text.slice(start, end), () => reader.build(kind));
    this.tail.push({ block, start, end });
    this.separated.push(separated);
  }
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
  const from = n >= 2 ? lastOpenBlock(previous.text, previous.blockStarts, previous.separatedBefore) : -1;
  const keep = Math.max(from, 0);
  const tail: TailBlock[] = [];
  for (let i = keep; i < n; i += 1) tail.push({ block: previous.blocks[i]!, start: previous.blockStarts[i]!, end: -1 });
  return { keep, start: from >= 0 ? previous.blockStarts[from]! : 0, tail };
}

/**
 * The last block index i >= 1 that was separated by a blank line or starts at least three lines before the
 * text's last line: everything before it is settled (whether a table starts at a line depends on the two lines
 * after it, and the last line may still change). -1 when there is none (the whole text is read again).
 */
function lastOpenBlock(text: string, starts: readonly number[], separated: readonly boolean[]): number {
  let settled = text.lastIndexOf('\n');
  for (let k = 0; k < 2 && settled > 0; k += 1) settled = text.lastIndexOf('\n', settled - 1);
  for (let i = starts.length - 1; i >= 1; i -= 1) if (separated[i] || starts[i]! < settled) return i;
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
  const region = new Region(text, oldTail, grows ? previous!.text.length : 0);
  const reader = new BlockReader();
  reader.sink = region;
  readText(reader, text, start);
  const read = region.tail;
  const gone = resume?.tail[resume.tail.length - 1];
  if (gone && !read.some((t) => t.block === gone.block)) forgetBlock(gone.block);

  // The lists: the kept blocks, then what was read again.
  const wasSeparated = grows && keep > 0 && previous!.separatedBefore[keep] === true;
  const blocks = grows ? previous!.blocks.slice(0, keep) : [];
  const blockStarts = grows ? previous!.blockStarts.slice(0, keep) : [];
  const separatedBefore = grows ? previous!.separatedBefore.slice(0, keep) : [];
  read.forEach((t, i) => {
    blocks.push(t.block);
    blockStarts.push(t.start);
    separatedBefore.push(region.separated[i]! || (i === 0 && wasSeparated));
  });

  // Where the next parse reads again.
  const count = blocks.length;
  const next = count >= 2 ? lastOpenBlock(text, blockStarts, separatedBefore) : -1;
  const nextKeep = Math.max(next, 0);
  let tail: TailBlock[];
  if (nextKeep >= keep) tail = nextKeep === keep ? read : read.slice(nextKeep - keep);
  else {
    tail = [];
    for (let i = nextKeep; i < keep; i += 1) tail.push({ block: blocks[i]!, start: blockStarts[i]!, end: -1 });
    tail = tail.concat(read);
  }
  const nextStart = next >= 0 ? blockStarts[next]! : 0;
  return new GrowingParse(text, blocks, blockStarts, separatedBefore, { keep: nextKeep, start: nextStart, tail });
}

// ---------------------------------------------------------------- streaming parse

// A streaming text is compared in full with the one before it once it has grown by an eighth since the
// last full comparison; in between it is taken to have grown when it is longer.
const FULL_CHECK_SHARE = 8;

/**
 * A block after the last finished line of a streaming text: it may still change with the text that follows.
 * Such blocks stay out of the block cache until they are certain (or the text is settled).
 */
interface OpenBlock {
  start: number;
  end: number;
  separated: boolean;
  block: Block;
  /** It showed as a finished block (not as the last one), so its object no longer changes. */
  shown: boolean;
}

// What became of the reader's open block in the tail of a streaming text.
const OPEN_GROWS = 0; // it is the last block, and its object is changed in place
const OPEN_SHOWN = 1; // it showed as finished: its object no longer changes
const OPEN_CACHED = 2; // it showed as finished and is certain: its object is in the cache

/** Lists the blocks a look-ahead reader closes, uncached. */
class TailSink implements BlockSink {
  constructor(private readonly found: OpenBlock[]) {}

  blockClosed(reader: BlockReader, kind: number, start: number, end: number, separated: boolean): void {
    this.found.push({ start, end, separated, block: reader.build(kind), shown: false });
  }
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

// The stream whose block list this is: the tail repairs keep their copy of it on the stream.
const STREAM_OF = Symbol('stream');

function liveList(stream: Stream): Block[] {
  const list: Block[] = [];
  Object.defineProperty(list, STREAM_OF, { value: stream });
  return list;
}

/**
 * The block grammar's reader kept over a growing text. It has read every finished line, and the blocks it
 * closed are final and cached. The last, unfinished line is read on every token against that state, without
 * changing it, to find the tail a full parse ends with: the reader's open block as that line leaves it (the
 * last block, changed in place, or shown as finished) and the block the line begins.
 */
class Stream implements BlockSink {
  text = '';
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
  private readonly reader = new BlockReader();
  /** A copy of the reader for a tail that held lines decide. */
  private ahead: BlockReader | null = null;
  /** How many leading blocks the reader closed (the rest are the tail). */
  private committed = 0;
  /** Where the unfinished last line starts. */
  private lineStart = 0;
  /** The open block's object, which shares the reader's parts list, and what the tail did with it. */
  private open: Block | null = null;
  private openState = OPEN_GROWS;
  /** The last line took a part in the reader's list after the reader's own (or, in code, is part of it). */
  private tentative = false;
  private found: OpenBlock[] = [];
  private recent: OpenBlock[] = [];
  /** The last line as the tail read it. */
  private lastRaw = '';
  private lastTrimmed = '';
  private lastKind = LINE_BLANK;
  private lastItem = '';
  /** The block holding the last line, while a token that only lengthens that line may skip the tail. */
  private quick: OpenBlock | null = null;
  /** What of the last line the block holds (a paragraph line, an item's text, code): where it begins. */
  private quickFrom = 0;
  private quickCode = false;
  /** The list and place in it that take the line's part: a paragraph's lines, list items, row cells. */
  private quickParts: string[] = [];
  private quickSlot = 0;
  /** The last line, in open code, is blank so far: a backtick on it may begin a closing fence. */
  private quickBlank = false;

  constructor() {
    this.reader.sink = this;
  }

  start(text: string): void {
    plainTail = null;
    this.text = text;
    this.reader.text = text;
    this.checked = text.length;
    // A finished line's texts are cut from a copy of its own, not from the streamed text.
    this.lineStart = readFinishedLines(this.reader, text, 0, text.indexOf('\n'), true);
    this.readTail();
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

  /** Reads on to `text`, which extends this text. */
  extend(text: string): void {
    plainTail = null;
    this.quick = null;
    // The first line end among the added characters (a call to indexOf costs more than reading a few).
    let nl = this.text.length;
    while (nl < text.length && text.charCodeAt(nl) !== 10) nl += 1;
    this.text = text;
    this.reader.text = text;
    if (nl < text.length) {
      this.dropTail();
      this.lineStart = readFinishedLines(this.reader, text, this.lineStart, nl, true);
    }
    this.readTail();
    this.armQuick();
  }

  /** Before the reader reads on: the tail's blocks leave the lists, and its part leaves the reader's list. */
  private dropTail(): void {
    this.popTo(this.committed);
    const reader = this.reader;
    if (this.openState !== OPEN_GROWS) {
      // The object showed as finished and keeps its list; the reader goes on in a copy.
      if (reader.mode !== IN_CODE && this.open) reader.parts = reader.parts.slice();
      this.open = null;
      this.openState = OPEN_GROWS;
    } else if (this.tentative && reader.mode !== IN_CODE) reader.parts.pop();
    this.tentative = false;
  }

  private popTo(count: number): void {
    const { blocks, blockStarts, separatedBefore } = this;
    while (blocks.length > count) {
      blocks.pop();
      blockStarts.pop();
      separatedBefore.pop();
    }
    if (count < this.shownSame) this.shownSame = count;
  }

  /** A block the reader closed: final, and cached. */
  blockClosed(reader: BlockReader, kind: number, start: number, end: number, separated: boolean): void {
    // A block that showed as finished while it was not yet certain keeps its object and the source it noted.
    const shown = sameBlock(this.found, start, end);
    let block: Block;
    let source: string | undefined;
    if (shown?.shown) {
      block = shown.block;
      source = infoOf(block)?.source;
    } else if (kind !== IS_HEADING && this.open) block = this.open;
    else block = reader.build(kind);
    // Closed code is kept as it is: open code is cut from the newest text again on the next token.
    if (kind === IN_CODE && block !== shown?.block) (block as { code: string }).code = detached(reader.code());
    if (kind !== IS_HEADING) {
      this.open = null;
      this.openState = OPEN_GROWS;
      this.tentative = false;
    }
    // A one-line block's source is its line, already a copy of its own.
    const line = reader.firstRaw;
    const oneLine = end - start === line.length;
    if (oneLine) source = line;
    this.blocks.push(internBlock(source ?? this.text.slice(start, end), () => block, !oneLine));
    this.blockStarts.push(start);
    this.separatedBefore.push(separated);
    this.committed = this.blocks.length;
  }

  /** The tail: what the last line, read against the reader's state, makes of the open block and after it. */
  private readTail(): void {
    this.popTo(this.committed);
    const reader = this.reader;
    const text = this.text;
    const from = this.lineStart;
    const raw = text.slice(from);
    const trimmed = raw.trim();
    const end = text.length;
    if (reader.held === 2 && trimmed !== '' && trimmed.includes('|')) reader.openTable();
    // The two lists take turns: the older one is emptied for this tail.
    const found = this.recent;
    while (found.length > 0) found.pop();
    this.recent = this.found;
    this.found = found;
    this.lastRaw = raw;
    this.lastTrimmed = trimmed;
    this.lastKind = LINE_TEXT;
    if (reader.held !== 0) this.readAhead(raw, from);
    else if (reader.mode === IN_CODE) {
      if (isFence(trimmed)) this.ended(end);
      else {
        const block = this.grow(null, end);
        const code = text.slice(reader.codeFrom < 0 ? from : reader.codeFrom, end);
        (block as { code: string }).code = reader.cr ? code.replace(CRLF, '\n') : code;
      }
    } else {
      const kind = classify(trimmed);
      this.lastKind = kind;
      if (kind === LINE_ITEM) this.lastItem = lineText;
      const mode = reader.mode;
      if (mode === IN_NONE) {
        if (kind !== LINE_BLANK) this.lineBlock(kind, trimmed, from, end, reader.separated);
      } else if (mode === IN_PARAGRAPH && kind === LINE_TEXT) this.grow(trimmed, end);
      else if (mode === IN_LIST && kind === LINE_ITEM && lineOrdered === reader.ordered) this.grow(lineText, end);
      else if (mode === IN_TABLE && kind !== LINE_BLANK && trimmed.includes('|'))
        this.grow(fitCells(splitCells(trimmed), reader.columns), end);
      else {
        const closed = this.ended(reader.end);
        if (kind !== LINE_BLANK) {
          // A heading or item after a paragraph stays one as it is typed, and so does a line after a list that
          // cannot become an item: the block is certain, and enters the cache as the full parse has it.
          if (
            mode === IN_PARAGRAPH
              ? kind === LINE_HEADING || kind === LINE_ITEM
              : mode === IN_LIST && (kind === LINE_ITEM || !itemStart(trimmed.charCodeAt(0)))
          )
            this.certain(closed);
          this.lineBlock(kind, trimmed, from, end, false);
        }
      }
    }
    this.list();
  }

  /** The open block takes the last line's part (null for code, which the caller sets). */
  private grow(part: string | string[] | null, end: number): Block {
    const reader = this.reader;
    let block = this.open;
    if (this.openState !== OPEN_GROWS) {
      // It showed as finished and stays as it was: the open block goes on in a new object.
      if (reader.mode !== IN_CODE) reader.parts = reader.parts.slice();
      block = null;
      this.openState = OPEN_GROWS;
    }
    if (part !== null) {
      const parts = reader.parts;
      if (this.tentative) parts[parts.length - 1] = part;
      else parts.push(part);
    }
    this.tentative = true;
    if (block === null) block = this.open = reader.build(reader.mode);
    this.found.push({ start: reader.start, end, separated: reader.separated, block, shown: false });
    return block;
  }

  /** The open block ends before the last line (or with it, for a closing fence): it holds what the reader read. */
  private ended(end: number): OpenBlock {
    const reader = this.reader;
    let block = this.open;
    if (this.openState === OPEN_GROWS) {
      if (this.tentative && reader.mode !== IN_CODE) reader.parts.pop();
      if (block === null) block = this.open = reader.build(reader.mode);
      else if (reader.mode === IN_CODE) (block as { code: string }).code = reader.code();
    }
    this.tentative = false;
    const closed = {
      start: reader.start,
      end,
      separated: reader.separated,
      block: block!,
      shown: this.openState !== OPEN_GROWS,
    };
    this.found.push(closed);
    return closed;
  }

  /** The closed open block is certain already: it enters the cache now (once). */
  private certain(closed: OpenBlock): void {
    if (this.openState === OPEN_CACHED) return;
    const made = closed.block;
    const source = this.openState === OPEN_SHOWN ? infoOf(made)?.source : undefined;
    closed.block = this.open = internBlock(source ?? this.text.slice(closed.start, closed.end), () => made, true);
    this.openState = OPEN_CACHED;
  }

  /** The block the last line begins on its own. */
  private lineBlock(kind: number, trimmed: string, start: number, end: number, separated: boolean): void {
    let block: Block;
    if (kind === LINE_FENCE) block = { kind: 'code', language: lineText, code: '' };
    else if (kind === LINE_HEADING) block = { kind: 'heading', level: lineLevel, text: lineText };
    else if (kind === LINE_ITEM) block = { kind: 'list', ordered: lineOrdered, items: [lineText] };
    else block = { kind: 'paragraph', lines: [trimmed] };
    this.found.push({ start, end, separated, block, shown: false });
  }

  /** The tail while held lines wait for a table's next line: a copy of the reader reads the last line and ends. */
  private readAhead(raw: string, from: number): void {
    const reader = this.reader;
    const ahead = (this.ahead ??= new BlockReader());
    ahead.copy(reader, reader.parts.slice());
    ahead.sink = new TailSink(this.found);
    ahead.line(raw, from, false);
    ahead.finish();
  }

  /**
   * The tail's blocks into the lists: those before the last show as finished, keeping the objects of the last
   * tail while their source is the same; all of them stay out of the cache until they are certain.
   */
  private list(): void {
    const { found, recent, text } = this;
    const last = found.length - 1;
    for (let k = 0; k <= last; k += 1) {
      const f = found[k]!;
      let old: OpenBlock | undefined;
      if (f.block !== this.open) {
        // The open block's object changed since: it is not taken for what it was.
        old = sameBlock(recent, f.start, f.end);
        if (old?.block === this.open) old = undefined;
        if (old) {
          f.block = old.block;
          if (k === last) f.shown = old.shown;
        }
      }
      if (k < last) {
        // A block that stays out of the cache gets its source once, so that its key is the one it keeps when
        // cached. The source is copied when the block enters the cache: a long list shows as finished at many
        // of its items.
        if (!old?.shown && !infoOf(f.block)) setInfo(f.block, text.slice(f.start, f.end), false);
        f.shown = true;
        if (f.block === this.open && this.openState === OPEN_GROWS) this.openState = OPEN_SHOWN;
      }
      this.blocks.push(f.block);
      this.blockStarts.push(f.start);
      this.separatedBefore.push(f.separated);
    }
  }

  /**
   * The commonest token: characters other than line ends and "|" added to a
   * paragraph line, list item, code line or a table row's last cell that no more text can make another
   * kind of line. The block holding the line takes the new end in one slice.
   */
  typeQuick(text: string): boolean {
    const f = this.quick;
    if (f === null) return false;
    if (this.quickCode) return this.codeQuick(text, f);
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
    this.quickParts[this.quickSlot] = text.slice(this.quickFrom, stop);
    return this.tookQuick(f, text);
  }

  /** The block ends where the quick token does. */
  private tookQuick(f: OpenBlock, text: string): boolean {
    f.end = text.length;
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
    if (nl >= 0) return text.charCodeAt(nl - 1) !== 13 && this.codeLinesQuick(text, f);
    (f.block as { code: string }).code = text.slice(this.quickFrom, end);
    this.quickBlank = blank;
    return this.tookQuick(f, text);
  }

  /**
   * New lines in an open code block, none of which can be a fence (the token holds no backtick after its
   * first line end): the reader takes them as code lines, and the code takes the new end.
   */
  private codeLinesQuick(text: string, f: OpenBlock): boolean {
    const reader = this.reader;
    const nl = text.lastIndexOf('\n');
    if (reader.codeFrom < 0) reader.codeFrom = this.lineStart;
    reader.codeEnd = nl;
    reader.end = nl;
    this.lineStart = nl + 1;
    (f.block as { code: string }).code = text.slice(this.quickFrom, text.length);
    this.quickBlank = blanksFrom(text, nl + 1) === text.length - nl - 1;
    return this.tookQuick(f, text);
  }

  /** Whether the next token may take the quick way (see typeQuick), and where the block's part of the line begins. */
  private armQuick(): void {
    this.quick = null;
    this.quickBlank = false;
    const reader = this.reader;
    const f = this.found[this.found.length - 1];
    const trimmed = this.lastTrimmed;
    if (reader.held !== 0 || !f || f.shown || f.end !== this.text.length || trimmed === '') return;
    const raw = this.lastRaw;
    const lead = blanksFrom(raw, 0);
    const from = this.lineStart;
    const first = trimmed.charCodeAt(0);
    const block = f.block;
    this.quickCode = false;
    if (block.kind === 'table') {
      // A row whose last cell has begun and is not closed: the token lengthens that cell.
      const bar = lastBar(trimmed);
      const cellLead = blanksFrom(trimmed, bar + 1);
      if (trimmed === '|' || bar + 1 + cellLead === trimmed.length) return;
      this.quickFrom = from + lead + bar + 1 + cellLead;
      // The row holds the line's cells, padded to the columns; a cell past the columns is cut.
      const row = block.rows[block.rows.length - 1]!;
      let cells = 1;
      for (let i = 0; i < trimmed.length; i += 1) if (trimmed.charCodeAt(i) === BAR) cells += 1;
      if (first === BAR) cells -= 1;
      this.quickSlot = cells - 1;
      this.quickParts = cells <= row.length ? row : [];
    } else if (raw.includes('|')) return;
    else if (block.kind === 'paragraph') {
      if (mayBecomeMarked(first)) return;
      this.quickFrom = from + lead;
      this.quickParts = block.lines;
      this.quickSlot = block.lines.length - 1;
    } else if (block.kind === 'list' && this.lastKind === LINE_ITEM) {
      // A line end character among the blanks at the end would stop the line being an item once more follows.
      if (breaksLine(raw, lead + trimmed.length)) return;
      this.quickFrom = from + lead + trimmed.length - this.lastItem.length;
      this.quickParts = block.items;
      this.quickSlot = block.items.length - 1;
    } else if (block.kind === 'code' && block === this.open && !reader.cr) {
      if (first === BACKTICK) return;
      this.quickFrom = reader.codeFrom < 0 ? from : reader.codeFrom;
      this.quickCode = true;
    } else return;
    this.quick = f;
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
}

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
 * each finished line is read once and the unfinished last line again on each token, the growing last
 * block stays out of the cache until the text is settled, the text is compared in full with the previous
 * one only now and then (in between, its last characters), and the lists of `previous` are taken over
 * and changed in place (`previous` must not be read afterwards).
 */
export function parseStreaming(previous: ParseResult | null, text: string): ParseResult {
  if (previous instanceof StreamParse) {
    const stream = previous.stream;
    if (stream.owner === previous) {
      if (previous.text === text) return previous;
      // The quick way first: most tokens take it, and it is kept out of extend to stay small.
      if (!stream.closed && stream.grownTo(text)) {
        if (!stream.typeQuick(text)) stream.extend(text);
        return stream.own(text);
      }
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
  // A marker begins with its own character: the first words of a new paragraph skip the expression.
  if (last !== undefined && last.length <= 4 && mayBecomeMarked(last.charCodeAt(0)) && LONE_MARKER.test(last))
    lines = lines.slice(0, -1);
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
