// Benchmarks of the conversation's own algorithms against a baseline measured in the same run. They
// print ratios; nothing here is a pass or fail.
import { MAX_DIFF_LINES, countChanges, lineDiff } from '../src/conversation/diff/lineDiff';
import { computeDiffReply } from '../src/conversation/diff/protocol';
import {
  clearBlockCache,
  parseIncremental,
  parseMarkdown,
  parseStreaming,
  repairLiveBlocks,
  type ParseResult,
} from '../src/conversation/markdown/parse';
import { timeAlternating } from './timeIt';

type DiffArrays = (a: string[], b: string[]) => { added?: boolean; removed?: boolean; count?: number }[];

function seeded(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

/** A 10k-line file with 5 % of its lines changed, inserted or removed. */
export function diffInput(lines = 10_000, share = 0.05) {
  const random = seeded(42);
  const before = Array.from(
    { length: lines },
    (_, i) => `    const value${i} = compute(${i % 97}, "${(i * 7919) % 10007}");`,
  );
  const after: string[] = [];
  for (const line of before) {
    const roll = random();
    if (roll < share / 3) continue;
    if (roll < (2 * share) / 3) after.push(`${line} // changed`);
    else if (roll < share) after.push(line, `    inserted(${after.length});`);
    else after.push(line);
  }
  return { before, after };
}

/**
 * The diff worker's work for one request (the engine with the default limits and the counts) against
 * `diffArrays` on the same window: with the default limits a 10k-line file is over the line limit, so the
 * worker diffs the window after the common head and tail (at most MAX_DIFF_LINES lines a side) and marks its
 * reply incomplete; the baseline gets those same two windows. Then the same engine with its limits raised to
 * the whole file against `diffArrays` on the whole file, whose counts must equal the engine's. Each pair is
 * measured in turn, run by run.
 */
export function diffBench(diffArrays: DiffArrays) {
  const { before, after } = diffInput();
  const beforeText = `${before.join('\n')}\n`;
  const afterText = `${after.join('\n')}\n`;
  const lines = (text: string) => text.slice(0, -1).split('\n');
  const request = { path: 'big.ts', before: beforeText, after: afterText };
  // The worker's window: the lines after the common head, short of the common tail, at most MAX_DIFF_LINES.
  const windowOf = (a: string[], b: string[]) => {
    let x = 0;
    while (x < a.length && x < b.length && a[x] === b[x]) x += 1;
    let p = 0;
    while (p < a.length - x && p < b.length - x && a[a.length - 1 - p] === b[b.length - 1 - p]) p += 1;
    return [
      a.slice(x, x + Math.min(a.length - x - p, MAX_DIFF_LINES)),
      b.slice(x, x + Math.min(b.length - x - p, MAX_DIFF_LINES)),
    ] as const;
  };
  const [worker, windowBaseline] = timeAlternating([
    () => computeDiffReply(request),
    () => diffArrays(...windowOf(lines(beforeText), lines(afterText))),
  ]) as [number, number];
  const [exact, baseline] = timeAlternating([
    () => lineDiff(beforeText, afterText, { maxLines: 20_000 }),
    () => diffArrays(lines(beforeText), lines(afterText)),
  ]) as [number, number];

  const reply = computeDiffReply(request);
  const whole = lineDiff(beforeText, afterText, { maxLines: 20_000 });
  const counted = countChanges(whole.lines);
  let added = 0;
  let removed = 0;
  for (const part of diffArrays(lines(beforeText), lines(afterText))) {
    if (part.added) added += part.count ?? 0;
    else if (part.removed) removed += part.count ?? 0;
  }
  const [windowOld] = windowOf(lines(beforeText), lines(afterText));
  return {
    baselineMs: baseline,
    windowBaselineMs: windowBaseline,
    windowLines: windowOld.length,
    workerMs: worker,
    exactMs: exact,
    workerRatio: worker / windowBaseline,
    exactRatio: exact / baseline,
    workerComplete: reply.ok && reply.complete,
    exactComplete: whole.complete,
    sameCounts: counted.added === added && counted.removed === removed,
    changed: added + removed,
  };
}

/** About 20 kB of a typical answer: headings, paragraphs, lists, code and a table. */
export function answerText(targetChars = 20_000): string {
  const random = seeded(7);
  const words = [
    'файл',
    'функция',
    'тест',
    'сборка',
    'parser',
    'render',
    'значение',
    'модуль',
    'ошибка',
    'поток',
    'кэш',
    'строка',
  ];
  const sentence = () => {
    const n = 8 + Math.floor(random() * 10);
    const parts = Array.from({ length: n }, () => words[Math.floor(random() * words.length)]!);
    if (random() < 0.3) parts[2] = `\`${parts[2]}\``;
    if (random() < 0.2) parts[4] = `**${parts[4]}**`;
    return `${parts.join(' ')}.`;
  };
  const blocks: string[] = [];
  let size = 0;
  let i = 0;
  while (size < targetChars) {
    const kind = i % 6;
    let block: string;
    if (kind === 0) block = `## Шаг ${i}`;
    else if (kind === 2) block = Array.from({ length: 4 }, () => `- ${sentence()}`).join('\n');
    else if (kind === 3)
      block = `\`\`\`ts\n${Array.from({ length: 8 }, (_, k) => `const x${k} = f(${k});`).join('\n')}\n\`\`\``;
    else if (kind === 5 && i % 12 === 5)
      block = `| a | b |\n|---|---|\n${Array.from({ length: 4 }, (_, k) => `| ${k} | ${sentence()} |`).join('\n')}`;
    else block = Array.from({ length: 3 }, sentence).join(' ');
    blocks.push(block);
    size += block.length + 2;
    i += 1;
  }
  return blocks.join('\n\n').slice(0, targetChars);
}

/**
 * The Markdown work of a streaming answer, token by token, as the live view does it on each render: the
 * parse of the text so far and the repair of its tail. Three ways: the streaming parse (what the live view
 * uses), the incremental parse that compares the whole text with the one before on every token, and a
 * whole parse per token. The texts of the tokens are cut before the timing: making them is not Markdown work.
 * They are slices of the final text, where the live view gets a text grown by concatenation: once its first
 * read has flattened it (the cost of its making) the parse reads it the same way, and what such texts add,
 * each being a string of its own that a kept slice holds whole, is checked by the parse tests.
 */
export function markdownBench(tokenChars = 4) {
  const text = answerText();
  const oneParse = () => {
    clearBlockCache();
    parseMarkdown(text);
  };
  const prefixes: string[] = [];
  for (let n = tokenChars; n < text.length + tokenChars; n += tokenChars) prefixes.push(text.slice(0, n));
  const stream = (parse: (previous: ParseResult | null, text: string) => ParseResult) => () => {
    clearBlockCache();
    let state: ParseResult | null = null;
    for (const prefix of prefixes) {
      state = parse(state, prefix);
      repairLiveBlocks(state.blocks);
    }
  };
  // Each way against one parse, measured in turn with it run by run.
  const [one, streaming] = timeAlternating([oneParse, stream(parseStreaming)], 1500, 15) as [number, number];
  const [oneForIncremental, incremental] = timeAlternating([oneParse, stream(parseIncremental)]) as [number, number];
  const [oneForWhole, whole] = timeAlternating([oneParse, stream((_, prefix) => parseMarkdown(prefix))], 600, 5) as [
    number,
    number,
  ];
  return {
    chars: text.length,
    tokens: prefixes.length,
    oneParseMs: one,
    streamingMs: streaming,
    incrementalMs: incremental,
    wholeMs: whole,
    ratio: streaming / one,
    incrementalRatio: incremental / oneForIncremental,
    wholeRatio: whole / oneForWhole,
  };
}
