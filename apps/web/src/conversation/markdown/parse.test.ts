import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import {
  blockCacheKeys,
  blockCacheSize,
  blockKey,
  clearBlockCache,
  parseIncremental,
  parseInline,
  parseMarkdown,
  parseStreaming,
  repairLiveBlocks,
  sourceKey,
  type Block,
  type ParseResult,
} from './parse';

const kinds = (text: string) => parseMarkdown(text).blocks.map((b) => b.kind);

describe('block grammar', () => {
  it.each([
    ['##### five', ['paragraph']],
    ['#### four', ['heading']],
    ['1. one\n- two', ['list', 'list']],
    ['| a | b |\n| c | d |\n| e | f |', ['paragraph']],
    ['| a |\n|---|---|\n| 1 | 2 |', ['table']],
    ['| a | b | c |\n|---|---|\n| 1 | 2 |', ['paragraph']],
    ['| a | b |\n|---|---|', ['paragraph']],
    ['text\n# head\nmore', ['paragraph', 'heading', 'paragraph']],
    ['para\n| a | b |\n|:-:|--:|\n| 1 | 2 |', ['paragraph', 'table']],
  ])('%j gives %j', (text, expected) => {
    expect(kinds(text)).toEqual(expected);
  });

  it('reads headings, flat lists and table alignments', () => {
    const { blocks } = parseMarkdown('#### Four\n1) a\n  2. b\n\n| l | c | r |\n|---|:-:|--:|\n| 1 | 2 |\nx');
    expect(blocks[0]).toEqual({ kind: 'heading', level: 4, text: 'Four' });
    expect(blocks[1]).toEqual({ kind: 'list', ordered: true, items: ['a', 'b'] });
    expect(blocks[2]).toEqual({
      kind: 'table',
      header: ['l', 'c', 'r'],
      rows: [['1', '2', '']],
      aligns: ['left', 'center', 'right'],
    });
  });

  it('runs an unterminated fence to the end and lets a closing fence carry a language', () => {
    const open = parseMarkdown('```ts\nconst a = 1;\n\n# not a heading');
    expect(open.blocks).toEqual([{ kind: 'code', language: 'ts', code: 'const a = 1;\n\n# not a heading' }]);
    const closed = parseMarkdown('```\n  x\n```js\nafter');
    expect(closed.blocks[0]).toEqual({ kind: 'code', language: '', code: '  x' });
    expect(closed.blocks[1]).toEqual({ kind: 'paragraph', lines: ['after'] });
  });

  it('records block offsets and blank-line separation; drops the carriage return', () => {
    const result = parseMarkdown('a\r\nb\n\n# h');
    expect(result.blocks[0]).toEqual({ kind: 'paragraph', lines: ['a', 'b'] });
    expect(result.blockStarts).toEqual([0, 6]);
    expect(result.separatedBefore).toEqual([false, true]);
  });
});

describe('inline grammar', () => {
  it('keeps only http, https and mailto links', () => {
    expect(parseInline('[x](javascript:alert(1))')).toEqual([
      { kind: 'text', text: '[x](javascript:alert(1))', pos: 0 },
    ]);
    expect(parseInline('[x](data:text/html,hi)')[0]!.kind).toBe('text');
    expect(parseInline('[x](https://a.b/\u0001)')[0]!.kind).toBe('text');
    expect(parseInline('[w](https://en.wikipedia.org/wiki/A_(b))')).toEqual([
      { kind: 'link', text: 'w', href: 'https://en.wikipedia.org/wiki/A_(b)', pos: 0 },
    ]);
    expect(parseInline('[m](MAILTO:a@b.c)')[0]).toMatchObject({ kind: 'link', href: 'MAILTO:a@b.c' });
  });

  it('takes the earliest form, code before bold at the same place, and nests nothing', () => {
    expect(parseInline('a `b **c**` **d** __e__')).toEqual([
      { kind: 'text', text: 'a ', pos: 0 },
      { kind: 'code', text: 'b **c**', pos: 2 },
      { kind: 'text', text: ' ', pos: 11 },
      { kind: 'strong', text: 'd', pos: 12 },
      { kind: 'text', text: ' ', pos: 17 },
      { kind: 'strong', text: 'e', pos: 18 },
    ]);
    expect(parseInline('*it* <b>x</b>')).toEqual([{ kind: 'text', text: '*it* <b>x</b>', pos: 0 }]);
  });

  it.each([
    [
      'say **bo',
      [
        { kind: 'text', text: 'say ', pos: 0 },
        { kind: 'strong', text: 'bo', pos: 4 },
      ],
    ],
    [
      'see [docs](https://ex',
      [
        { kind: 'text', text: 'see ', pos: 0 },
        { kind: 'link', text: 'docs', href: '', pos: 4 },
      ],
    ],
    [
      'run `npm t',
      [
        { kind: 'text', text: 'run ', pos: 0 },
        { kind: 'code', text: 'npm t', pos: 4 },
      ],
    ],
    ['run `', [{ kind: 'text', text: 'run ', pos: 0 }]],
    ['a**b', [{ kind: 'text', text: 'a**b', pos: 0 }]],
    ['`a **b** c', [{ kind: 'code', text: 'a **b** c', pos: 0 }]],
  ])('repairs the live tail %j', (line, expected) => {
    expect(parseInline(line, true)).toEqual(expected);
  });
});

describe('live tail repairs', () => {
  const repaired = (text: string) => repairLiveBlocks(parseMarkdown(text).blocks);

  it.each<[string, Block[]]>([
    ['```py', [{ kind: 'code', language: 'py', code: '' }]],
    ['```\nx = 1\n``', [{ kind: 'code', language: '', code: 'x = 1' }]],
    ['text\n-', [{ kind: 'paragraph', lines: ['text'] }]],
    ['# h\n12.', [{ kind: 'heading', level: 1, text: 'h' }]],
    ['| a | b', [{ kind: 'table', header: ['a', 'b'], rows: [], aligns: ['left', 'left'] }]],
    ['| a | b |\n|:-- | :', [{ kind: 'table', header: ['a', 'b'], rows: [], aligns: ['left', 'left'] }]],
    ['| a | b |\n| x | y |', [{ kind: 'paragraph', lines: ['| a | b |', '| x | y |'] }]],
    ['| |', []],
  ])('%j shows as %j', (text, expected) => {
    expect(repaired(text)).toEqual(expected);
  });

  it('leaves the settled blocks before the tail alone', () => {
    expect(repaired('a\n-\n\nb')).toEqual([
      { kind: 'paragraph', lines: ['a', '-'] },
      { kind: 'paragraph', lines: ['b'] },
    ]);
  });

  it('tidies the tail of a long streaming answer without a new copy of its list per token', () => {
    // Many small tables, each typed as a paragraph of "|" lines until its separator line is done.
    const final = Array.from({ length: 60 }, (_, i) => `| k${i} | v |\n|---|---|\n| ${i} | x |`).join('\n\n');
    let state: ParseResult | null = null;
    let previous: readonly Block[] | null = null;
    let reused = 0;
    let tidied = 0;
    for (let n = 1; n <= final.length; n += 1) {
      const text = final.slice(0, n);
      state = parseStreaming(state, text);
      const shown = repairLiveBlocks(state.blocks);
      expect(shown, JSON.stringify(text)).toEqual(repairLiveBlocks(parseMarkdown(text).blocks));
      if (shown !== state.blocks) {
        tidied += 1;
        // The blocks before the tail are the parse's own objects.
        for (let i = 0; i < state.blocks.length - 1; i += 1) expect(shown[i]).toBe(state.blocks[i]);
        if (shown === previous) reused += 1;
      }
      previous = shown === state.blocks ? null : shown;
    }
    expect(tidied).toBeGreaterThan(1000);
    expect(reused).toBeGreaterThan(tidied * 0.9);
  });
});

/**
 * Streams the tokens, grown by concatenation as a live answer is, checks the result against a full parse and
 * gives the heap bytes the stream and the block cache still hold after a collection.
 */
function keptWhileStreaming(final: string, tokens: readonly string[]): number {
  setFlagsFromString('--expose-gc');
  const gc = runInNewContext('gc') as () => void;
  clearBlockCache();
  gc();
  const before = process.memoryUsage().heapUsed;
  let state: ParseResult | null = null;
  let text = '';
  for (const token of tokens) {
    text += token;
    state = parseStreaming(state, text);
  }
  gc();
  const kept = process.memoryUsage().heapUsed - before;
  expect(state!.blocks).toEqual(parseMarkdown(final).blocks);
  return kept;
}

describe('incremental parse and the block cache', () => {
  it('keys by length and two hashes', () => {
    expect(sourceKey('')).toBe(`0.${(2166136261).toString(36)}${(2654435769).toString(36)}`);
    expect(sourceKey('a')).not.toBe(sourceKey('b'));
  });

  // Texts whose growth crosses every turn of the grammar: a heading right under a paragraph, items of
  // both kinds, code lines that look like headings, items or tables, a fence closed with a language,
  // CRLF line ends, a table that only becomes one with its third line, and a lone carriage return.
  const growing = [
    '# Title\n\nFirst paragraph with **bold**.\n\n- one\n- two\n\n```ts\nconst x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nEnd.',
    'intro line\n## Heading under it\n1. first\n2) second\n- other kind\n* star\ntext after\n\n```\n# not a heading\n1. not an item\n| not | a table |\n```py\nafter the fence',
    'a\r\nb\r\n\r\n```sh\r\necho 1\r\n```\r\npara\n| x | y |\n|:-:|--:|\n| 1 | 2 |\nrest\n- item\rwith a carriage return\n#### four\n##### five',

    // Rows shorter and longer than the header, typed cell by cell.
    '| a | b | c |\n|---|---|---|\n| one cell only\n| 1 | 2 | 3 | 4 cut off\n| x | closed |\n|   spaced   cell  \nend',
  ];

  it.each([
    ['incremental', parseIncremental, 3],
    ['streaming', parseStreaming, 3],
    ['streaming, one character a time', parseStreaming, 1],
  ] as const)('the %s parse equals a full parse at every step of a growing text', (_, parse, step) => {
    for (const final of growing) {
      clearBlockCache();
      let state: ParseResult | null = null;
      for (let n = 1; n <= final.length; n += step) {
        const text = final.slice(0, n);
        state = parse(state, text);
        const full = parseMarkdown(text);
        expect(state.blocks, JSON.stringify(text)).toEqual(full.blocks);
        expect(state.blockStarts).toEqual(full.blockStarts);
        expect(state.separatedBefore).toEqual(full.separatedBefore);
      }
      expect(parseIncremental(state, final).blocks).toEqual(parseMarkdown(final).blocks);
    }
  });

  // Generated texts: lines from every turn of the grammar (and lines that only almost are one), joined
  // with LF or CRLF and streamed in tokens of random size.
  const fragments = [
    '# Title',
    '#### four',
    '##### five',
    '#',
    '- item',
    '* star',
    '+ plus',
    '-',
    '1. one',
    '2) two',
    '12.',
    'plain words here',
    '**bold** start',
    '`code` start',
    '```',
    '```ts',
    '``',
    '| a | b |',
    '|---|---|',
    '|:-:|--:|',
    '| 1 | 2 | 3 |',
    '|',
    'a | b',
    '',
    '   ',
    'lone \r inside',
    '- item\u2028more',
    '# head\rtail',
    // Lines whose last part grows on its own: a row's open last cell, indented and blank-ended lines.
    '| 1 | open cell',
    '| 1 | 2 | 3 | 4 x',
    '| one cell of a short row',
    '   indented words  ',
    '- item \r',
    '1. one  ',
    '- other\u00a0\u3000\ufeff blanks\u2003',
  ];
  function seeded(seed: number) {
    let s = seed >>> 0;
    return (n: number) => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return Math.floor((s / 2 ** 32) * n);
    };
  }

  it('the streaming parse equals a full parse at every step of generated texts; blocks shown as finished never change and half-typed ones leave the cache', () => {
    const pick = seeded(11);
    for (let round = 0; round < 40; round += 1) {
      clearBlockCache();
      const eol = pick(4) === 0 ? '\r\n' : '\n';
      const final = Array.from({ length: 30 }, () => fragments[pick(fragments.length)]).join(eol);
      const shown = new Map<Block, string>();
      let state: ParseResult | null = null;
      for (let n = 0; n < final.length;) {
        n = Math.min(final.length, n + 1 + pick(8));
        const text = final.slice(0, n);
        state = parseStreaming(state, text);
        const full = parseMarkdown(text);
        expect(state.blocks, JSON.stringify(text)).toEqual(full.blocks);
        expect(state.blockStarts).toEqual(full.blockStarts);
        expect(state.separatedBefore).toEqual(full.separatedBefore);
        // The streaming parse tells the tail repairs when they have nothing to do; they must agree.
        expect(repairLiveBlocks(state.blocks), JSON.stringify(text)).toEqual(repairLiveBlocks(full.blocks));
        state.blocks.slice(0, -1).forEach((block) => {
          if (!shown.has(block)) shown.set(block, JSON.stringify(block));
        });
      }
      for (const [block, json] of shown) expect(JSON.stringify(block)).toBe(json);
      const settled = parseIncremental(state, final);
      expect(settled.blocks).toEqual(parseMarkdown(final).blocks);
      // Each settled block is keyed by its own source, as a fresh full parse keys it.
      const keys = settled.blocks.map(blockKey);
      clearBlockCache();
      expect(keys).toEqual(parseMarkdown(final).blocks.map(blockKey));
      // Streamed again without the full parses beside it: the blocks cached while they looked finished
      // and then read otherwise have left the cache. (A line break character inside an item or heading
      // has the text read afresh, which may leave one behind; those are taken out here.)
      const plain = final.replace(/\r(?!\n)|[\u2028\u2029]/g, ' ');
      clearBlockCache();
      state = null;
      for (let n = 0; n < plain.length;) {
        n = Math.min(plain.length, n + 3);
        state = parseStreaming(state, plain.slice(0, n));
      }
      const shownBlocks = new Set(parseIncremental(state, plain).blocks);
      expect(blockCacheSize()).toBe(shownBlocks.size);
    }
  });

  it('a streaming parse keeps its settled block objects and leaves only the growing block out of the cache', () => {
    clearBlockCache();
    const final = growing[0]!;
    let state: ParseResult | null = null;
    let heading: Block | undefined;
    for (let n = 12; n <= final.length; n += 2) {
      state = parseStreaming(state, final.slice(0, n));
      heading ??= state.blocks[0];
      expect(state.blocks[0]).toBe(heading);
    }
    expect(blockCacheKeys()).toContain('| a | b |\n|---|---|\n| 1 | 2 |');
    expect(blockCacheKeys()).not.toContain('End.');
    expect(blockCacheKeys().some((key) => key.startsWith('End'))).toBe(false);
    // Once the text is settled its last block is cached like the others, keyed by its source.
    const settled = parseIncremental(state, final);
    expect(blockCacheKeys()).toContain('End.');
    expect(blockKey(settled.blocks[settled.blocks.length - 1]!)).toBe(sourceKey('End.'));
  });

  it('a list that shows as finished while its next line may still become an item stays out of the cache and keeps its object once certain', () => {
    clearBlockCache();
    const shown = parseStreaming(parseStreaming(null, '- a\n- b'), '- a\n- b\n-');
    const list = shown.blocks[0]!;
    expect(shown.blocks.map((b) => b.kind)).toEqual(['list', 'paragraph']);
    expect(blockCacheKeys()).toEqual([]);
    expect(blockKey(list)).toBe(sourceKey('- a\n- b'));
    // Read on as the same list: the object stays and now is cached.
    const certain = parseStreaming(shown, '- a\n- b\n-\n');
    expect(certain.blocks[0]).toBe(list);
    expect(blockCacheKeys()).toEqual(['- a\n- b']);
    // Settled with other text than the last live one: the parse that follows finds it in the cache.
    clearBlockCache();
    const live = parseStreaming(parseStreaming(null, '- a\n- b'), '- a\n- b\n-');
    const liveList = live.blocks[0];
    const settled = parseIncremental(live, '- a\n- b\n-x');
    expect(settled.blocks).toEqual(parseMarkdown('- a\n- b\n-x').blocks);
    expect(settled.blocks[0]).toBe(liveList);
  });

  it('a streaming parse notices a text that did not grow from the previous one', () => {
    const first = parseStreaming(null, 'alpha\n\nbeta gamma');
    expect(parseStreaming(first, 'alpha\n\nbeta').blocks).toEqual(parseMarkdown('alpha\n\nbeta').blocks);
    // A longer text with other words before its last characters is caught within a few parses.
    let state = parseStreaming(null, 'one\n\ntwo three');
    const other = (n: number) => `ONE\n\ntwo three${' four'.repeat(n)}`;
    for (let n = 1; n <= 8; n += 1) state = parseStreaming(state, other(n));
    expect(state.blocks).toEqual(parseMarkdown(other(8)).blocks);
  });

  it('parses two texts from the same previous parse each on their own', () => {
    const previous = parseStreaming(parseStreaming(null, 'a\n\nb'), 'a\n\nb c');
    expect(parseStreaming(previous, 'a\n\nb c d').blocks).toEqual(parseMarkdown('a\n\nb c d').blocks);
    expect(parseStreaming(previous, 'a\n\nb c\n# e').blocks).toEqual(parseMarkdown('a\n\nb c\n# e').blocks);
  });

  it('equals a full parse at every step of a growing text and keeps finished block objects', () => {
    clearBlockCache();
    const final =
      '# Title\n\nFirst paragraph with **bold**.\n\n- one\n- two\n\n```ts\nconst x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nEnd.';
    let state = null as ReturnType<typeof parseIncremental> | null;
    let firstHeading: Block | undefined;
    for (let n = 1; n <= final.length; n += 3) {
      const text = final.slice(0, n);
      state = parseIncremental(state, text);
      const full = parseMarkdown(text);
      expect(state.blocks).toEqual(full.blocks);
      expect(state.blockStarts).toEqual(full.blockStarts);
      expect(state.separatedBefore).toEqual(full.separatedBefore);
      if (n > 12) {
        firstHeading ??= state.blocks[0];
        expect(state.blocks[0]).toBe(firstHeading);
      }
    }
    state = parseIncremental(state, final);
    expect(state.blocks).toEqual(parseMarkdown(final).blocks);
    // Half-written tails do not pile up: the cache holds the final blocks plus a few prefixes at most.
    expect(blockCacheSize()).toBeLessThan(20);
  });

  it('a text grown by concatenation, as a live answer is, leaves the streaming parse no copy of the text per finished line', () => {
    const section = (i: number) =>
      `## Шаг ${i}\n\nАбзац о модуле ${i}, достаточно длинный, чтобы его строки были срезами текста.\n` +
      `- пункт первый раздела ${i}\n- пункт второй раздела ${i}\n\n` +
      `\`\`\`ts\nconst value${i} = compute(${i});\n\`\`\`\n\n| a | b |\n|---|---|\n| ${i} | строка таблицы |\n\n`;
    const final = Array.from({ length: 200 }, (_, i) => section(i)).join('');
    const tokens: string[] = [];
    for (let n = 0; n < final.length; n += 4) tokens.push(final.slice(n, n + 4));
    const kept = keptWhileStreaming(final, tokens);
    // The text itself takes two bytes a character; a whole copy kept per line would be hundreds of times more.
    expect(kept).toBeLessThan(final.length * 100);
  });

  it('a list shown as finished before it is certain enters the cache with a copy of its source', () => {
    // Lists of either kind in turn: each shows as finished while the next line's first character may still
    // begin an item of its own kind, and is certain once that line is an item of the other kind.
    const final = Array.from(
      { length: 150 },
      (_, i) => `- первый пункт списка номер ${i}\n- второй пункт списка номер ${i}\n1. пункт другого списка ${i}`,
    ).join('\n');
    const tokens: string[] = [];
    let from = 0;
    for (let at = final.indexOf('\n'); at >= 0; at = final.indexOf('\n', at + 1)) {
      tokens.push(final.slice(from, at + 2));
      from = at + 2;
    }
    tokens.push(final.slice(from));
    const kept = keptWhileStreaming(final, tokens);
    // The lines, blocks and cache take about 30 bytes a character; a copy of the text kept per list, 150 more.
    expect(kept).toBeLessThan(final.length * 80);
  });

  it('re-reads the block before a last block that began on an unfinished line', () => {
    const previous = parseMarkdown('para\n| a | b |\n|---|---|');
    expect(previous.blocks.map((b) => b.kind)).toEqual(['paragraph']);
    const grown = parseIncremental(parseMarkdown('x\n\npara\n| a |'), 'x\n\npara\n| a |\n|---|\n| 1 |');
    expect(grown.blocks.map((b) => b.kind)).toEqual(['paragraph', 'paragraph', 'table']);
  });

  it('re-reads the blocks whose reading the two lines before the last may still change', () => {
    // A "|" line and the item after it become a table's header and separator once a third "|" line follows.
    const before = 'x\n\n| h |\n- |\n';
    const grown = parseIncremental(parseMarkdown(before), `${before}  | `);
    expect(grown.blocks).toEqual(parseMarkdown(`${before}  | `).blocks);
  });

  it('gives repeated blocks one key (the view adds the repeat suffix)', () => {
    const { blocks } = parseMarkdown('same\n\nsame');
    expect(blocks[0]).toBe(blocks[1]);
    expect(blockKey(blocks[0]!)).toBe(sourceKey('same'));
  });
});
