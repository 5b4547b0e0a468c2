// The line diff: Myers' shortest edit script with hard limits on lines and edit distance, so that no
// file can freeze the page. Past a limit the result is marked incomplete instead of being exact.

export type DiffLineType = 'context' | 'add' | 'remove';

export interface DiffLine {
  type: DiffLineType;
  text: string;
  oldLine?: number;
  newLine?: number;
}

export interface DiffResult {
  lines: DiffLine[];
  complete: boolean;
}

export interface DiffOptions {
  maxLines?: number;
  maxD?: number;
  context?: number;
}

export const MAX_DIFF_LINES = 2000;
export const MAX_DIFF_DISTANCE = 20000;
export const DIFF_CONTEXT_LINES = 3;
/** The text of a gap marker: a context line standing for hidden lines. */
export const GAP_TEXT = '\u2026';
// The trace keeps one frontier per edit step; beyond this window size the linear-space search is used.
const TRACE_WINDOW_LIMIT = 6000;
const INT16_LIMIT = 30000;

export function isGapMarker(line: DiffLine): boolean {
  return line.type === 'context' && line.text === GAP_TEXT;
}

function splitLines(text: string): string[] {
  const lines = text.split('\n');
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// A last line without its newline is compared with a newline after it (no line holds one otherwise), so a file
// that gains or loses its final newline changes that line; the mark is taken off again for display.
const NO_FINAL_NEWLINE = '\n';

function comparedLines(text: string): string[] {
  const lines = splitLines(text);
  if (lines.length > 0 && !text.endsWith('\n')) lines[lines.length - 1] += NO_FINAL_NEWLINE;
  return lines;
}

const shown = (line: string) => (line.endsWith(NO_FINAL_NEWLINE) ? line.slice(0, -1) : line);

/** One edit of the window: a kept, removed or added line, by index into the window's two sides. */
type Op = { t: 0; a: number; b: number } | { t: 1; a: number } | { t: 2; b: number };
const KEEP = 0;
const REMOVE = 1;
const ADD = 2;

/**
 * The forward search: the smallest edit distance up to `maxD` (-1 beyond it), with the frontier of
 * every step when `keepTrace` (for reading the path back).
 */
function forwardSearch(a: string[], b: string[], maxD: number, keepTrace: boolean): { d: number; trace: Int16Array[] } {
  const n = a.length;
  const m = b.length;
  const max = n + m;
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace: Int16Array[] = [];
  for (let d = 0; d <= Math.min(max, maxD); d += 1) {
    let done = false;
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1]! < v[off + k + 1]!) ? v[off + k + 1]! : v[off + k - 1]! + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x += 1;
        y += 1;
      }
      v[off + k] = x;
      if (x >= n && y >= m) done = true;
    }
    if (keepTrace) trace.push(Int16Array.from(v.subarray(off - d, off + d + 1)));
    if (done) return { d, trace };
  }
  return { d: -1, trace };
}

/** Forward search with a saved frontier per step; the path is read back from the trace. */
function traceMyers(a: string[], b: string[], maxD: number): Op[] | null {
  const n = a.length;
  const m = b.length;
  if (n > INT16_LIMIT || m > INT16_LIMIT) throw new Error('diff: snapshot Myers window exceeds the Int16 trace limit');
  const { d: found, trace } = forwardSearch(a, b, maxD, true);
  if (found < 0) return null;
  const ops: Op[] = [];
  let x = n;
  let y = m;
  for (let d = found; d > 0; d -= 1) {
    const prev = trace[d - 1]!;
    const at = (k: number) => prev[k + d - 1]!;
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const prevK = down ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      x -= 1;
      y -= 1;
      ops.push({ t: KEEP, a: x, b: y });
    }
    if (down) ops.push({ t: ADD, b: prevY });
    else ops.push({ t: REMOVE, a: prevX });
    x = prevX;
    y = prevY;
  }
  while (x > 0 && y > 0) {
    x -= 1;
    y -= 1;
    ops.push({ t: KEEP, a: x, b: y });
  }
  return ops.reverse();
}

/** The linear-space variant: split at the middle snake, recurse on both halves. */
function linearMyers(a: string[], b: string[]): Op[] {
  const ops: Op[] = [];
  const solve = (aLo: number, aHi: number, bLo: number, bHi: number): void => {
    while (aLo < aHi && bLo < bHi && a[aLo] === b[bLo]) {
      ops.push({ t: KEEP, a: aLo, b: bLo });
      aLo += 1;
      bLo += 1;
    }
    let tail = 0;
    while (aHi - tail > aLo && bHi - tail > bLo && a[aHi - tail - 1] === b[bHi - tail - 1]) tail += 1;
    aHi -= tail;
    bHi -= tail;
    if (aLo === aHi) for (let j = bLo; j < bHi; j += 1) ops.push({ t: ADD, b: j });
    else if (bLo === bHi) for (let i = aLo; i < aHi; i += 1) ops.push({ t: REMOVE, a: i });
    else {
      const snake = middleSnake(a, aLo, aHi - aLo, b, bLo, bHi - bLo);
      solve(aLo, aLo + snake.x, bLo, bLo + snake.y);
      for (let i = 0; i < snake.u - snake.x; i += 1) ops.push({ t: KEEP, a: aLo + snake.x + i, b: bLo + snake.y + i });
      solve(aLo + snake.u, aHi, bLo + snake.v, bHi);
    }
    for (let i = tail; i > 0; i -= 1) ops.push({ t: KEEP, a: aHi + tail - i, b: bHi + tail - i });
  };
  solve(0, a.length, 0, b.length);
  return ops;
}

function middleSnake(a: string[], aLo: number, n: number, b: string[], bLo: number, m: number) {
  const delta = n - m;
  const odd = (delta & 1) !== 0;
  const max = Math.ceil((n + m) / 2);
  const off = max + 1;
  const vf = new Int32Array(2 * max + 3);
  const vb = new Int32Array(2 * max + 3);
  for (let d = 0; d <= max; d += 1) {
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && vf[off + k - 1]! < vf[off + k + 1]!) ? vf[off + k + 1]! : vf[off + k - 1]! + 1;
      let y = x - k;
      const sx = x;
      const sy = y;
      while (x < n && y < m && a[aLo + x] === b[bLo + y]) {
        x += 1;
        y += 1;
      }
      vf[off + k] = x;
      const kb = delta - k;
      if (odd && kb >= -(d - 1) && kb <= d - 1 && x + vb[off + kb]! >= n) {
        return { x: sx, y: sy, u: x, v: y };
      }
    }
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && vb[off + k - 1]! < vb[off + k + 1]!) ? vb[off + k + 1]! : vb[off + k - 1]! + 1;
      let y = x - k;
      const sx = x;
      const sy = y;
      while (x < n && y < m && a[aLo + n - 1 - x] === b[bLo + m - 1 - y]) {
        x += 1;
        y += 1;
      }
      vb[off + k] = x;
      const kf = delta - k;
      if (!odd && kf >= -d && kf <= d && x + vf[off + kf]! >= n) {
        return { x: n - x, y: m - y, u: n - sx, v: m - sy };
      }
    }
  }
  throw new Error('diff: middle snake not found');
}

/** Pairs the window's lines in order when no exact script is affordable. */
function pairedOps(s: number, h: number): Op[] {
  const ops: Op[] = [];
  const both = Math.min(s, h);
  for (let i = 0; i < both; i += 1) {
    ops.push({ t: REMOVE, a: i });
    ops.push({ t: ADD, b: i });
  }
  for (let i = both; i < s; i += 1) ops.push({ t: REMOVE, a: i });
  for (let j = both; j < h; j += 1) ops.push({ t: ADD, b: j });
  return ops;
}

function gap(oldLine: number, newLine: number): DiffLine {
  return { type: 'context', text: GAP_TEXT, oldLine, newLine };
}

/** Keeps lines within `context` of a change; unmarked runs between changes become one gap marker. */
function trimContext(lines: DiffLine[], context: number): DiffLine[] {
  const changed: number[] = [];
  lines.forEach((line, i) => {
    if (line.type !== 'context') changed.push(i);
  });
  if (changed.length === 0) return [];
  const keep = new Uint8Array(lines.length);
  for (const i of changed) {
    for (let j = Math.max(0, i - context); j <= Math.min(lines.length - 1, i + context); j += 1) keep[j] = 1;
  }
  const first = changed[0]!;
  const last = changed[changed.length - 1]!;
  const out: DiffLine[] = [];
  for (let i = 0; i < lines.length; i += 1) {
    if (keep[i]) {
      out.push(lines[i]!);
      continue;
    }
    if (i > first && i < last && (i === 0 || keep[i - 1])) {
      const hidden = lines[i]!;
      out.push(gap(hidden.oldLine ?? 0, hidden.newLine ?? 0));
    }
  }
  return out;
}

export function lineDiff(before: string, after: string, options: DiffOptions = {}): DiffResult {
  const maxLines = Math.max(1, Math.floor(options.maxLines ?? MAX_DIFF_LINES));
  const maxD = Math.max(0, Math.floor(options.maxD ?? MAX_DIFF_DISTANCE));
  const context = Math.max(0, Math.floor(options.context ?? DIFF_CONTEXT_LINES));
  const a = comparedLines(before);
  const b = comparedLines(after);
  if (before === after || (a.length === b.length && a.every((line, i) => line === b[i]))) {
    return {
      lines: a.map((text, i) => ({ type: 'context', text: shown(text), oldLine: i + 1, newLine: i + 1 })),
      complete: true,
    };
  }
  let x = 0;
  while (x < a.length && x < b.length && a[x] === b[x]) x += 1;
  let p = 0;
  while (p < a.length - x && p < b.length - x && a[a.length - 1 - p] === b[b.length - 1 - p]) p += 1;
  const s = a.length - x - p;
  const w = b.length - x - p;
  const windowOld = a.slice(x, x + Math.min(s, maxLines));
  const windowNew = b.slice(x, x + Math.min(w, maxLines));
  const clipped = windowOld.length < s || windowNew.length < w;
  const oversized = a.length > maxLines || b.length > maxLines;

  let ops: Op[] | null = null;
  let exact = true;
  try {
    if (windowOld.length + windowNew.length <= TRACE_WINDOW_LIMIT) ops = traceMyers(windowOld, windowNew, maxD);
    else if (forwardSearch(windowOld, windowNew, maxD, false).d >= 0) ops = linearMyers(windowOld, windowNew);
  } catch {
    ops = null;
  }
  if (!ops) {
    exact = false;
    ops = pairedOps(windowOld.length, windowNew.length);
  }
  const middle: DiffLine[] = ops.map((op) => {
    if (op.t === KEEP)
      return { type: 'context', text: shown(windowOld[op.a]!), oldLine: x + op.a + 1, newLine: x + op.b + 1 };
    if (op.t === REMOVE) return { type: 'remove', text: shown(windowOld[op.a]!), oldLine: x + op.a + 1 };
    return { type: 'add', text: shown(windowNew[op.b]!), newLine: x + op.b + 1 };
  });
  if (!exact && windowOld.length !== windowNew.length && !clipped) {
    middle.push(gap(x + windowOld.length + 1, x + windowNew.length + 1));
  }
  const suffixLine = (i: number): DiffLine => ({
    type: 'context',
    text: shown(a[a.length - p + i]!),
    oldLine: a.length - p + i + 1,
    newLine: b.length - p + i + 1,
  });

  if (!oversized) {
    const all: DiffLine[] = [];
    for (let i = 0; i < x; i += 1) all.push({ type: 'context', text: shown(a[i]!), oldLine: i + 1, newLine: i + 1 });
    all.push(...middle);
    for (let i = 0; i < p; i += 1) all.push(suffixLine(i));
    return { lines: trimContext(all, context), complete: exact };
  }

  const lines: DiffLine[] = [];
  if (x > context) lines.push(gap(1, 1));
  for (let i = Math.max(0, x - context); i < x; i += 1)
    lines.push({ type: 'context', text: shown(a[i]!), oldLine: i + 1, newLine: i + 1 });
  lines.push(...trimContext(middle, context));
  if (clipped) lines.push(gap(x + windowOld.length + 1, x + windowNew.length + 1));
  for (let i = 0; i < Math.min(context, p); i += 1) lines.push(suffixLine(i));
  if (p > context) lines.push(gap(a.length - p + context + 1, b.length - p + context + 1));
  return { lines, complete: false };
}

/** The number of lines the diff sees in a text (a final newline ends the last line). */
export function countLines(text: string): number {
  return splitLines(text).length;
}

export function diffLines(before: string, after: string): DiffLine[] {
  return lineDiff(before, after).lines;
}

export function countChanges(lines: readonly DiffLine[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const line of lines) {
    if (line.type === 'add') added += 1;
    else if (line.type === 'remove') removed += 1;
  }
  return { added, removed };
}
