// The compact preview's rows: the changed hunks with two lines around each, and skip rows for the rest,
// under a budget of rows so a long write stays a glance.
import { isGapMarker, type DiffLine } from './lineDiff';

export type PreviewRow = { kind: 'line'; line: DiffLine } | { kind: 'skip'; count: number; unchangedOnly: boolean };

const HUNK_CONTEXT = 2;
const HUNK_MERGE_GAP = 3;
const MIN_HUNK_SHARE = 6;
export const UNCHANGED_PREVIEW_LINES = 14;

interface Hunk {
  from: number;
  to: number;
}

function gapBetween(lines: DiffLine[], from: number, to: number): boolean {
  for (let i = from; i < to; i += 1) if (isGapMarker(lines[i]!)) return true;
  return false;
}

export function previewHunks(lines: DiffLine[]): Hunk[] {
  const hunks: Hunk[] = [];
  lines.forEach((line, i) => {
    if (line.type === 'context') return;
    let from = i;
    let to = i;
    for (let k = 0; k < HUNK_CONTEXT && from > 0 && !isGapMarker(lines[from - 1]!); k += 1) from -= 1;
    for (let k = 0; k < HUNK_CONTEXT && to < lines.length - 1 && !isGapMarker(lines[to + 1]!); k += 1) to += 1;
    const last = hunks[hunks.length - 1];
    if (last && from <= last.to + HUNK_MERGE_GAP && !gapBetween(lines, last.to + 1, from))
      last.to = Math.max(last.to, to);
    else hunks.push({ from, to });
  });
  return hunks;
}

function lineNumber(line: DiffLine): number | undefined {
  return line.newLine ?? line.oldLine;
}

/** Lines hidden between two shown lines: by new numbers, else old numbers, else list positions. */
function hiddenBetween(lines: DiffLine[], a: number, b: number): number {
  const x = lines[a]!;
  const y = lines[b]!;
  if (x.newLine !== undefined && y.newLine !== undefined) return y.newLine - x.newLine - 1;
  if (x.oldLine !== undefined && y.oldLine !== undefined) return y.oldLine - x.oldLine - 1;
  return b - a - 1;
}

function pushSkip(rows: PreviewRow[], count: number, unchangedOnly: boolean): void {
  if (count <= 0) return;
  rows.push({ kind: 'skip', count, unchangedOnly });
}

export function previewRows(
  lines: DiffLine[],
  counts: { oldLines: number; newLines: number },
  maxLines: number,
  unchangedLimit: number,
): PreviewRow[] {
  const rows: PreviewRow[] = [];
  const hunks = previewHunks(lines);
  if (hunks.length === 0) {
    const shown = lines.filter((l) => !isGapMarker(l)).slice(0, Math.min(lines.length, unchangedLimit));
    for (const line of shown) rows.push({ kind: 'line', line });
    pushSkip(rows, counts.newLines - shown.length, true);
    return rows;
  }
  const sizes = hunks.map((h) => h.to - h.from + 1);
  const fits = sizes.reduce((a, b) => a + b, 0) <= maxLines;
  let left = maxLines;
  let previousCut = false;
  let lastShown = -1;
  hunks.forEach((hunk, index) => {
    const size = sizes[index]!;
    if (index === 0) pushSkip(rows, (lineNumber(lines[hunk.from]!) ?? 1) - 1, true);
    else if (!previousCut) pushSkip(rows, hiddenBetween(lines, lastShown, hunk.from), true);
    let take = size;
    if (!fits) {
      const remaining = hunks.length - index;
      take =
        index === hunks.length - 1
          ? left
          : Math.max(1, Math.min(left, Math.max(Math.floor(left / remaining), Math.min(size, MIN_HUNK_SHARE))));
      take = Math.max(0, Math.min(take, size));
    }
    left -= take;
    for (let i = hunk.from; i < hunk.from + take; i += 1) rows.push({ kind: 'line', line: lines[i]! });
    previousCut = take < size;
    if (previousCut) {
      const rest = lines.slice(hunk.from + take, hunk.to + 1);
      pushSkip(
        rows,
        rest.length,
        rest.every((l) => l.type === 'context'),
      );
    }
    lastShown = hunk.to;
  });
  const last = lines[lastShown]!;
  const trailing =
    last.newLine !== undefined
      ? counts.newLines - last.newLine
      : last.oldLine !== undefined
        ? counts.oldLines - last.oldLine
        : lines.length - 1 - lastShown;
  if (trailing > 0) {
    const tail = rows[rows.length - 1];
    if (tail && tail.kind === 'skip') tail.count += trailing;
    else pushSkip(rows, trailing, true);
  }
  return rows;
}
