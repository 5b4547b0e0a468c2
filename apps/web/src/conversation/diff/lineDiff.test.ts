import { describe, expect, it } from 'vitest';
import { GAP_TEXT, countChanges, isGapMarker, lineDiff, type DiffLine } from './lineDiff';

const numbered = (n: number, prefix = 'line') => Array.from({ length: n }, (_, i) => `${prefix} ${i + 1}`);
const text = (lines: string[]) => (lines.length ? `${lines.join('\n')}\n` : '');

/** Length of the longest common subsequence, by dynamic programming (the reference for small inputs). */
function lcs(a: string[], b: string[]): number {
  let prev = new Int32Array(b.length + 1);
  for (let i = 1; i <= a.length; i += 1) {
    const row = new Int32Array(b.length + 1);
    for (let j = 1; j <= b.length; j += 1)
      row[j] = a[i - 1] === b[j - 1] ? prev[j - 1]! + 1 : Math.max(prev[j]!, row[j - 1]!);
    prev = row;
  }
  return prev[b.length]!;
}

/** Checks that the script (with every line kept) turns `a` into `b` with numbered lines. */
function replay(lines: DiffLine[], a: string[], b: string[]) {
  const oldSide = lines.filter((l) => l.type !== 'add').map((l) => l.text);
  const newSide = lines.filter((l) => l.type !== 'remove').map((l) => l.text);
  expect(oldSide).toEqual(a);
  expect(newSide).toEqual(b);
  for (const l of lines) {
    if (l.oldLine !== undefined) expect(a[l.oldLine - 1]).toBe(l.text);
    if (l.newLine !== undefined) expect(b[l.newLine - 1]).toBe(l.text);
  }
}

function seeded(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe('lineDiff', () => {
  it('sees a gained or lost final newline as a change of the last line', () => {
    const lines = [
      { type: 'context', text: 'a', oldLine: 1, newLine: 1 },
      { type: 'remove', text: 'b', oldLine: 2 },
      { type: 'add', text: 'b', newLine: 2 },
    ];
    expect(lineDiff('a\nb', 'a\nb\n')).toEqual({ complete: true, lines });
    expect(lineDiff('a\nb\n', 'a\nb')).toEqual({ complete: true, lines });
    expect(lineDiff('a\nb', 'a\nc').lines.map((l) => l.text)).toEqual(['a', 'b', 'c']);
    expect(lineDiff('a\nb\n', 'a\nb\n').lines.every((l) => l.type === 'context')).toBe(true);
  });

  it('keeps three lines of context around one insertion and no markers outside the changes', () => {
    const a = numbered(100);
    const b = [...a.slice(0, 50), 'inserted', ...a.slice(50)];
    const { lines, complete } = lineDiff(text(a), text(b));
    expect(complete).toBe(true);
    expect(lines.map((l) => l.type)).toEqual(['context', 'context', 'context', 'add', 'context', 'context', 'context']);
    expect(lines[3]).toEqual({ type: 'add', text: 'inserted', newLine: 51 });
    expect(lines[0]).toMatchObject({ oldLine: 48, newLine: 48 });
    expect(lines.some(isGapMarker)).toBe(false);
  });

  it('joins two changes ten lines apart with one gap marker naming the first hidden line', () => {
    const a = numbered(40);
    const b = a.map((l, i) => (i === 10 || i === 20 ? `${l} changed` : l));
    const { lines } = lineDiff(text(a), text(b));
    const gaps = lines.filter(isGapMarker);
    expect(gaps).toEqual([{ type: 'context', text: GAP_TEXT, oldLine: 15, newLine: 15 }]);
    expect(countChanges(lines)).toEqual({ added: 2, removed: 2 });
  });

  it('finds a shortest script on random edits and numbers every line', () => {
    const random = seeded(7);
    for (let round = 0; round < 40; round += 1) {
      const a = Array.from({ length: Math.floor(random() * 30) }, () =>
        String.fromCharCode(97 + Math.floor(random() * 4)),
      );
      const b = a.filter(() => random() > 0.3).map((l) => (random() > 0.8 ? 'x' : l));
      b.splice(Math.floor(random() * b.length), 0, 'y');
      const { lines, complete } = lineDiff(text(a), text(b), { context: 1000 });
      expect(complete).toBe(true);
      replay(lines, a, b);
      const { added, removed } = countChanges(lines);
      expect(added + removed).toBe(a.length + b.length - 2 * lcs(a, b));
    }
  });

  it('uses the linear-space search for a wide window and still finds a shortest script', () => {
    const random = seeded(11);
    const a = Array.from({ length: 3200 }, (_, i) => `l${i % 500}`);
    const b = a.map((l) => (random() > 0.97 ? `${l}!` : l)).filter(() => random() > 0.02);
    const { lines, complete } = lineDiff(text(a), text(b), { maxLines: 10000, context: 100000 });
    expect(complete).toBe(true);
    replay(lines, a, b);
    const { added, removed } = countChanges(lines);
    expect(added + removed).toBe(a.length + b.length - 2 * lcs(a, b));
  });

  it('gives up exactness past the edit distance limit and pairs the lines instead', () => {
    const result = lineDiff('a\nb\nc\n', 'x\ny\n', { maxD: 2 });
    expect(result.complete).toBe(false);
    expect(result.lines.map((l) => `${l.type}:${l.text}`)).toEqual([
      'remove:a',
      'add:x',
      'remove:b',
      'add:y',
      'remove:c',
      `context:${GAP_TEXT}`,
    ]);
  });

  it('marks a file over the line limit incomplete, starting with a gap marker at line 1', () => {
    const a = numbered(2500);
    const b = a.map((l, i) => (i === 1200 ? 'changed' : l));
    const { lines, complete } = lineDiff(text(a), text(b));
    expect(complete).toBe(false);
    expect(lines[0]).toEqual({ type: 'context', text: GAP_TEXT, oldLine: 1, newLine: 1 });
    expect(lines.slice(1, -1).map((l) => l.text)).toEqual([
      'line 1198',
      'line 1199',
      'line 1200',
      'line 1201',
      'changed',
      'line 1202',
      'line 1203',
      'line 1204',
    ]);
    expect(lines[lines.length - 1]).toMatchObject({ text: GAP_TEXT, oldLine: 1205 });
  });

  it('clips the window of a huge change and marks where it was cut', () => {
    const a = numbered(3000, 'old');
    const b = numbered(3000, 'new');
    const { lines, complete } = lineDiff(text(a), text(b));
    expect(complete).toBe(false);
    expect(countChanges(lines)).toEqual({ added: 2000, removed: 2000 });
    expect(lines[lines.length - 1]).toEqual({ type: 'context', text: GAP_TEXT, oldLine: 2001, newLine: 2001 });
  });
});
