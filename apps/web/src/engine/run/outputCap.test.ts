import { describe, expect, it } from 'vitest';
import { capToolOutput } from './outputCap';

describe('capToolOutput', () => {
  it('keeps head and tail of a long shell output with the narrowing hint', () => {
    const text = 'h'.repeat(18_000) + 'm\n'.repeat(4200) + 't'.repeat(3600);
    const out = capToolOutput('shell', text);
    const [head, notice, tail] = out.split('\n').filter((l) => l !== '' && l !== 'm');
    expect(head).toBe('h'.repeat(18_000));
    expect(tail).toBe('t'.repeat(3600));
    expect(notice).toBe(
      '…(вывод обрезан) опущено 8400 символов, строк: 4201, из 30000; показаны первые 18000 и последние 3600 символов. ' +
        'остаток получают, сузив команду (grep/head/tail/sed -n): повтор той же команды обрежется так же…',
    );
    expect(out.startsWith('h'.repeat(18_000) + '\n…(вывод обрезан)')).toBe(true);
    expect(out.endsWith('так же…\n' + 't'.repeat(3600))).toBe(true);
  });

  it.each([
    ['grep', 'сузьте pattern'],
    ['web_fetch', 'запросите более узкий фрагмент'],
    ['mcp__x', 'сузьте запрос'],
  ])('names the hint for %s', (tool, hint) => {
    expect(capToolOutput(tool, 'x'.repeat(30_000))).toContain(hint);
  });

  it('leaves 24000 characters and skill results alone', () => {
    const text = 'x'.repeat(24_000);
    expect(capToolOutput('shell', text)).toBe(text);
    expect(capToolOutput('skill', 'x'.repeat(90_000))).toHaveLength(90_000);
  });

  it('keeps whole read_file lines under the page limit and names the next offset', () => {
    const line = 'y'.repeat(49);
    const body = Array.from({ length: 5000 }, () => line).join('\n');
    const text = `[read_file] src/big.txt — строки 1-5000 из 9000\n${body}\n\nзапросите offset=5001`;
    expect(text.length).toBeGreaterThan(250_000 - 1000);
    const out = capToolOutput('read_file', text);
    expect(out.length).toBeLessThanOrEqual(200_000);
    const keptLines = out.split('\n').filter((l) => l === line).length;
    expect(keptLines).toBe(Math.floor((200_000 - 48 - 20 - 606) / 50));
    const next = 1 + keptLines;
    expect(out).toContain(`опущено строки ${next}..5000 страницы`);
    expect(out).toContain(`прочитайте ровно их вызовом read_file с offset=${next}, limit=${5000 - keptLines}`);
    expect(out.startsWith('[read_file] src/big.txt — строки 1-5000 из 9000\n\n')).toBe(true);
    expect(out.endsWith('\n\nзапросите offset=5001')).toBe(true);
  });

  it('caps a one-line read_file text like any other output', () => {
    const out = capToolOutput('read_file', 'z'.repeat(250_000));
    expect(out).toContain('с бо́льшим offset');
    expect(out.length).toBeLessThan(24_000);
  });
});
