// The cap every tool result passes before the model reads it: head and tail of a long output with a
// notice that says how to get the rest, and a page limit for read_file that keeps whole lines.

export const OUTPUT_CAP_CHARS = 24_000;
export const OUTPUT_HEAD_CHARS = 18_000;
export const OUTPUT_TAIL_CHARS = 3600;
export const READ_FILE_PAGE_CHARS = 200_000;
/** Room for the notice and the blank lines around it. */
export const READ_FILE_NOTICE_RESERVE = 606;
export const READ_FILE_MAX_PAGE_LINES = 2000;

const HINTS: Record<string, string> = {
  shell: 'остаток получают, сузив команду (grep/head/tail/sed -n): повтор той же команды обрежется так же',
  grep: 'сузьте pattern, чтобы результат поместился целиком',
  glob: 'сузьте pattern, чтобы результат поместился целиком',
  web_fetch: 'запросите более узкий фрагмент страницы',
  read_file: 'остаток страницы читается повторным вызовом read_file с бо́льшим offset',
};
const DEFAULT_HINT = 'сузьте запрос, чтобы результат поместился целиком';

function headTailCap(tool: string, text: string): string {
  if (text.length <= OUTPUT_CAP_CHARS) return text;
  const head = text.slice(0, OUTPUT_HEAD_CHARS);
  const tail = text.slice(text.length - OUTPUT_TAIL_CHARS);
  const middle = text.slice(OUTPUT_HEAD_CHARS, text.length - OUTPUT_TAIL_CHARS);
  const lines = middle === '' ? 0 : middle.split('\n').length;
  const notice =
    `…(вывод обрезан) опущено ${middle.length} символов, строк: ${lines}, из ${text.length}; ` +
    `показаны первые ${head.length} и последние ${tail.length} символов. ${HINTS[tool] ?? DEFAULT_HINT}…`;
  return `${head}\n${notice}\n${tail}`;
}

const HEADER_RE = /\[read_file\].*— строки (\d+)-(\d+) из (\d+)/;

function readFilePage(text: string): string {
  if (text.length <= READ_FILE_PAGE_CHARS) return text;
  if (!text.includes('\n')) return headTailCap('read_file', text);
  const lines = text.split('\n');
  const header = lines[0] ?? '';
  const footer = lines.length > 1 ? (lines[lines.length - 1] ?? '') : '';
  const body = lines.slice(1, -1);
  const parsed = HEADER_RE.exec(header);
  let page = body;
  let from = 1;
  if (parsed) {
    from = Number(parsed[1]);
    const count = Math.max(0, Number(parsed[2]) - from + 1);
    // The page is the body's lines that end just before its last line; anything above them is dropped.
    const end = Math.max(0, body.length - 1);
    page = body.slice(Math.max(0, end - count), end);
  }
  const room = READ_FILE_PAGE_CHARS - header.length - footer.length - READ_FILE_NOTICE_RESERVE;
  const kept: string[] = [];
  let used = 0;
  for (const line of page) {
    if (used + line.length + 1 > room) break;
    kept.push(line);
    used += line.length + 1;
  }
  if (kept.length === page.length) return [header, kept.join('\n'), footer].filter((p) => p !== '').join('\n\n');
  const omitted = page.slice(kept.length);
  const omittedChars = omitted.reduce((s, l) => s + l.length + 1, 0);
  let what: string;
  let advice: string;
  if (parsed) {
    const p = from + kept.length;
    const q = from + page.length - 1;
    what = `строки ${p}..${q} страницы`;
    advice =
      omitted.length <= READ_FILE_MAX_PAGE_LINES
        ? `прочитайте ровно их вызовом read_file с offset=${p}, limit=${omitted.length}`
        : `прочитайте их страницами по ${READ_FILE_MAX_PAGE_LINES} строк, начиная с read_file offset=${p}`;
  } else {
    what = `${omitted.length} строк в середине страницы`;
    advice = 'прочитайте пропущенное отдельными вызовами read_file (offset/limit)';
  }
  const notice =
    `…(вывод обрезан) страница read_file превысила потолок ${READ_FILE_PAGE_CHARS} символов: опущено ${what} (${omittedChars} символов); ` +
    `${advice}. Заголовок с диапазоном и подсказка о следующем offset сохранены.…`;
  return [header, kept.join('\n'), notice, footer].filter((p) => p !== '').join('\n\n');
}

/** The text the model reads of a tool's result. */
export function capToolOutput(tool: string, text: string): string {
  if (tool === 'read_file') return readFilePage(text);
  if (tool === 'skill') return text;
  return headTailCap(tool, text);
}
