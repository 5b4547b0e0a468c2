// The agent's answer as the phone renders it: a small Markdown subset parsed into blocks and inline spans.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'bold'; children: Inline[] }
  | { kind: 'italic'; children: Inline[] };

export type AnswerBlock =
  | { kind: 'paragraph'; inline: Inline[] }
  | { kind: 'heading'; level: 1 | 2 | 3; inline: Inline[] }
  | { kind: 'code'; language: string | null; text: string }
  | { kind: 'rule' }
  | { kind: 'quote'; lines: Inline[][] }
  | { kind: 'list'; ordered: boolean; items: Inline[][] };

const FENCE = /^```/;
const RULE = /^(---|\*\*\*|___)$/;
const HEADING = /^(#{1,3}) (.*)$/;
const QUOTE = /^> ?(.*)$/;
const BULLET = /^[-*+][ \t](.*)$/;
const ORDERED = /^\d+\.\s(.*)$/;

function startsBlock(line: string): boolean {
  return (
    FENCE.test(line) ||
    RULE.test(line.trim()) ||
    HEADING.test(line) ||
    QUOTE.test(line) ||
    BULLET.test(line) ||
    ORDERED.test(line)
  );
}

export function formatAnswerDocument(source: string): AnswerBlock[] {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  const blocks: AnswerBlock[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    if (line.trim() === '') {
      i += 1;
      continue;
    }
    if (FENCE.test(line)) {
      const language = line.slice(3).trim() || null;
      const body: string[] = [];
      i += 1;
      while (i < lines.length && !FENCE.test(lines[i]!)) body.push(lines[i++]!);
      i += 1;
      blocks.push({ kind: 'code', language, text: body.join('\n') });
      continue;
    }
    if (RULE.test(line.trim())) {
      blocks.push({ kind: 'rule' });
      i += 1;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: 'heading', level: heading[1]!.length as 1 | 2 | 3, inline: parseInline(heading[2]!) });
      i += 1;
      continue;
    }
    if (QUOTE.test(line)) {
      const quoted: Inline[][] = [];
      while (i < lines.length && QUOTE.test(lines[i]!)) quoted.push(parseInline(QUOTE.exec(lines[i++]!)![1]!));
      blocks.push({ kind: 'quote', lines: quoted });
      continue;
    }
    const listKind = BULLET.test(line) ? BULLET : ORDERED.test(line) ? ORDERED : null;
    if (listKind) {
      const items: Inline[][] = [];
      while (i < lines.length) {
        const current = lines[i]!;
        const item = listKind.exec(current);
        if (item) {
          items.push(parseInline(item[1]!));
          i += 1;
          continue;
        }
        if (current.trim() !== '') break;
        // A list goes on across blank lines when the next line that is not blank is of the same kind.
        let j = i;
        while (j < lines.length && lines[j]!.trim() === '') j += 1;
        if (j < lines.length && listKind.test(lines[j]!)) i = j;
        else break;
      }
      blocks.push({ kind: 'list', ordered: listKind === ORDERED, items });
      continue;
    }
    const para: string[] = [];
    while (i < lines.length && lines[i]!.trim() !== '' && (para.length === 0 || !startsBlock(lines[i]!)))
      para.push(lines[i++]!);
    blocks.push({ kind: 'paragraph', inline: parseInline(para.join('\n')) });
  }
  return blocks;
}

const ESCAPABLE = new Set(['*', '_', '`', '\\']);
const isWord = (ch: string | undefined) => ch !== undefined && /[\p{L}\p{N}]/u.test(ch);
const isSpace = (ch: string | undefined) => ch === undefined || /\s/.test(ch);

/** Inline marks, left to right: escapes, code, bold, italic (asterisks or word-bounded underscores). */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let plain = '';
  const flush = () => {
    if (plain) out.push({ kind: 'text', text: plain });
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i]!;
    if (ch === '\\' && ESCAPABLE.has(text[i + 1] ?? '')) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (ch === '`') {
      const close = text.indexOf('`', i + 1);
      if (close > i + 1) {
        flush();
        out.push({ kind: 'code', text: text.slice(i + 1, close) });
        i = close + 1;
        continue;
      }
    }
    if (ch === '*' && text[i + 1] === '*') {
      const close = findClose(text, i + 2, '**');
      if (close > i + 2) {
        flush();
        out.push({ kind: 'bold', children: parseInline(text.slice(i + 2, close)) });
        i = close + 2;
        continue;
      }
    }
    if (ch === '*') {
      const close = findClose(text, i + 1, '*');
      if (close > i + 1) {
        flush();
        out.push({ kind: 'italic', children: parseInline(text.slice(i + 1, close)) });
        i = close + 1;
        continue;
      }
    }
    if (ch === '_' && !isWord(text[i - 1]) && !isSpace(text[i + 1])) {
      let close = -1;
      for (let j = i + 2; j < text.length; j += 1) {
        if (text[j] === '_' && text[j - 1] !== '\\' && !isSpace(text[j - 1]) && !isWord(text[j + 1])) {
          close = j;
          break;
        }
      }
      if (close > i + 1) {
        flush();
        out.push({ kind: 'italic', children: parseInline(text.slice(i + 1, close)) });
        i = close + 1;
        continue;
      }
    }
    plain += ch;
    i += 1;
  }
  flush();
  return out;
}

/** The next unescaped `mark` at or after `from`, skipping code spans; a single star never matches half of a double one. */
function findClose(text: string, from: number, mark: '*' | '**'): number {
  for (let j = from; j < text.length; j += 1) {
    const ch = text[j];
    if (ch === '\\') {
      j += 1;
      continue;
    }
    if (ch === '`') {
      const end = text.indexOf('`', j + 1);
      if (end > j) j = end;
      continue;
    }
    if (mark === '**' && text.startsWith('**', j)) return j;
    if (mark === '*' && ch === '*') {
      if (text[j + 1] === '*') {
        const inner = findClose(text, j + 2, '**');
        if (inner < 0) return -1;
        j = inner + 1;
        continue;
      }
      return j;
    }
  }
  return -1;
}
