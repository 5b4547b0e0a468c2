// The assistant's answers as elements (never raw HTML). Finished blocks render once per block object;
// while a text is live only its tail and the blocks holding freshly revealed words render again.
import { memo, useContext, useEffect, useReducer, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { copyText } from './copyText';
import { EnterMotionContext, LiveTurnContext, motionAllowed } from './motion';
import {
  blockKey,
  parseIncremental,
  parseInline,
  parseStreaming,
  repairLiveBlocks,
  type Block,
  type InlineSpan,
  type ParseResult,
} from './parse';
import './markdown.css';

export const WORD_TAIL_LIMIT = 40;
export const WORD_MAX_CHARS = 24;
export const WORD_ANIMATION_MS = 540;
export const WORD_MOTION_LINGER_MS = 600;
const INITIAL_BURST_WORDS = 4;
const COPY_FEEDBACK_MS = 1400;
const FRESH_WORD_MS = 16;

// Optional opening quote or bracket, letters of the Latin, Cyrillic or Greek scripts, digits, marks
// and apostrophes, optional closing punctuation.
const PLAIN_WORD = /^[("'«„“[]?[\p{Script=Latin}\p{Script=Cyrillic}\p{Script=Greek}\p{Nd}\p{M}'’]+[.,:;!?…)"'»”\]]*$/u;

// ---------------------------------------------------------------- words

interface WordClock {
  times: number[];
  start: number;
  now: number;
}

interface WordCursor {
  index: number;
}

/** The inline lines of a block in reading order; the last one is repaired when `repairLast`. */
function blockLines(block: Block, repairLast: boolean): InlineSpan[][] {
  const texts: string[] = [];
  switch (block.kind) {
    case 'paragraph':
      texts.push(...block.lines);
      break;
    case 'heading':
      texts.push(block.text);
      break;
    case 'list':
      texts.push(...block.items);
      break;
    case 'table':
      texts.push(...block.header, ...block.rows.flat());
      break;
    case 'code':
      return [];
  }
  return texts.map((text, i) => parseInline(text, repairLast && i === texts.length - 1));
}

function spanWordCount(span: InlineSpan): number {
  if (span.kind === 'code' || span.kind === 'link') return 1;
  return span.text.split(/\s+/).filter((w) => w !== '').length;
}

// Settled blocks are counted once per block object: a live text's render counts only its last block again.
const settledWordCounts = new WeakMap<Block, number>();

export function countBlockWords(block: Block, repairLast = false): number {
  const known = repairLast ? undefined : settledWordCounts.get(block);
  if (known !== undefined) return known;
  let n = 0;
  for (const line of blockLines(block, repairLast)) for (const span of line) n += spanWordCount(span);
  if (!repairLast) settledWordCounts.set(block, n);
  return n;
}

function wordStyle(clock: WordClock, index: number): CSSProperties | undefined {
  const seen = clock.times[index];
  if (seen === undefined) return undefined;
  const age = clock.now - seen;
  return age > FRESH_WORD_MS ? ({ '--gv-word-t': `${-Math.round(age)}ms` } as CSSProperties) : undefined;
}

function wordSpan(content: ReactNode, key: string, flat: boolean, clock: WordClock, index: number) {
  return (
    <span key={key} className={flat ? 'gv-word gv-word--flat' : 'gv-word'} style={wordStyle(clock, index)}>
      {content}
    </span>
  );
}

/** Plain or bold text with each revealed word in its own span. */
function revealText(
  text: string,
  keyBase: string,
  cursor: WordCursor,
  clock: WordClock,
  touchesBefore: boolean,
  touchesAfter: boolean,
) {
  const parts = text.split(/(\s+)/);
  const out: ReactNode[] = [];
  let pending = '';
  parts.forEach((part, i) => {
    if (part === '' || /^\s+$/.test(part)) {
      pending += part;
      return;
    }
    const index = cursor.index;
    cursor.index += 1;
    if (index < clock.start) {
      pending += part;
      return;
    }
    if (pending) out.push(pending);
    pending = '';
    const first = parts.slice(0, i).every((p) => p === '');
    const last = parts.slice(i + 1).every((p) => p === '');
    const flat =
      (first && touchesBefore) ||
      (last && touchesAfter) ||
      part.length > WORD_MAX_CHARS ||
      ([...part].length > 1 && !PLAIN_WORD.test(part));
    out.push(wordSpan(part, `${keyBase}w${index}`, flat, clock, index));
  });
  if (pending) out.push(pending);
  return out;
}

// ---------------------------------------------------------------- inline and blocks

function spanElement(span: InlineSpan, key: string, children?: ReactNode): ReactNode {
  switch (span.kind) {
    case 'code':
      return (
        <code key={key} className="message-inline-code">
          {span.text}
        </code>
      );
    case 'strong':
      return <strong key={key}>{children ?? span.text}</strong>;
    case 'link':
      // A half-typed link has no target yet: it shows as a link that goes nowhere.
      return span.href ? (
        <a key={key} href={span.href} target="_blank" rel="noopener noreferrer">
          {span.text}
        </a>
      ) : (
        <a key={key}>{span.text}</a>
      );
    case 'text':
      return children ?? span.text;
  }
}

function renderSpans(
  spans: InlineSpan[],
  keyBase: string,
  cursor: WordCursor | null,
  clock: WordClock | null,
): ReactNode[] {
  return spans.map((span, i) => {
    const key = `${keyBase}s${i}`;
    if (!cursor || !clock) return spanElement(span, key);
    if (span.kind === 'code' || span.kind === 'link') {
      const index = cursor.index;
      cursor.index += 1;
      const element = spanElement(span, key);
      return index < clock.start ? element : wordSpan(element, `${key}u`, false, clock, index);
    }
    const before = i > 0 && !/^\s/.test(span.text);
    const after = i < spans.length - 1 && !/\s$/.test(span.text);
    const words = revealText(span.text, key, cursor, clock, before, after);
    return span.kind === 'strong' ? <strong key={key}>{words}</strong> : <span key={key}>{words}</span>;
  });
}

function CodeBlock({ language, code }: { language: string; code: string }) {
  const [state, setState] = useState<{ kind: 'idle' | 'done' | 'failed'; error?: string }>({ kind: 'idle' });
  useEffect(() => {
    if (state.kind === 'idle') return undefined;
    const timer = setTimeout(() => setState({ kind: 'idle' }), COPY_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [state]);
  const label = language || 'code';
  const caption = state.kind === 'done' ? 'Готово' : state.kind === 'failed' ? 'Ошибка' : 'Копировать';
  const aria = state.kind === 'done' ? 'Скопировано' : state.kind === 'failed' ? 'Не скопировано' : 'Скопировать код';
  return (
    <div className="message-code-block" data-language={label}>
      <div className="message-code-head">
        <span className="message-code-lang">{label}</span>
        <button
          type="button"
          className="message-code-copy"
          aria-label={aria}
          title={state.kind === 'failed' ? state.error : undefined}
          data-status={state.kind}
          onClick={() => {
            void copyText(code).then((outcome) =>
              setState(outcome.ok ? { kind: 'done' } : { kind: 'failed', error: outcome.error ?? '' }),
            );
          }}
        >
          {caption}
        </button>
      </div>
      <pre tabIndex={0} aria-label={`Блок кода, ${label}`}>
        <code>{code}</code>
      </pre>
    </div>
  );
}

/**
 * One block as elements. With a cursor and clock the revealed words get their own spans; `repairLast`
 * completes a half-written inline form on the block's last line.
 */
function renderBlock(
  block: Block,
  key: string,
  repairLast: boolean,
  cursor: WordCursor | null,
  clock: WordClock | null,
): ReactNode {
  const lines = blockLines(block, repairLast);
  const inline = (i: number) => renderSpans(lines[i] ?? [], `${i}:`, cursor, clock);
  switch (block.kind) {
    case 'paragraph':
      return (
        <p key={key} data-block-key={key}>
          {block.lines.map((_, i) => (
            <span key={i}>
              {i > 0 ? <br /> : null}
              {inline(i)}
            </span>
          ))}
        </p>
      );
    case 'heading': {
      const Tag = `h${block.level}` as 'h1' | 'h2' | 'h3' | 'h4';
      return (
        <Tag key={key} data-block-key={key}>
          {inline(0)}
        </Tag>
      );
    }
    case 'list': {
      const Tag = block.ordered ? 'ol' : 'ul';
      return (
        <Tag key={key} data-block-key={key}>
          {block.items.map((_, i) => (
            <li key={i}>
              <span>{inline(i)}</span>
            </li>
          ))}
        </Tag>
      );
    }
    case 'table': {
      const columns = block.header.length;
      return (
        <div key={key} className="message-table-wrap" data-block-key={key}>
          <table className="message-table">
            <thead>
              <tr>
                {block.header.map((_, c) => (
                  <th key={c} style={{ textAlign: block.aligns[c] ?? 'left' }}>
                    {inline(c)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((_, c) => (
                    <td key={c} style={{ textAlign: block.aligns[c] ?? 'left' }}>
                      {inline(columns + r * columns + c)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    }
    case 'code':
      return (
        <div key={key} data-block-key={key} className="message-code-wrap">
          <CodeBlock language={block.language} code={block.code} />
        </div>
      );
  }
}

// Settled blocks render once per block object.
const SettledBlock = memo(
  function SettledBlock({ block, blockId }: { block: Block; blockId: string }) {
    return <>{renderBlock(block, blockId, false, null, null)}</>;
  },
  (a, b) => a.block === b.block && a.blockId === b.blockId,
);

// ---------------------------------------------------------------- the message

/** How many leading entries of the ascending `times` are at or before `limit`. */
function countAtOrBefore(times: number[], limit: number): number {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid]! <= limit) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export interface MarkdownMessageProps {
  text: string;
  live?: boolean;
  wordMotion?: boolean;
}

export function MarkdownMessage({ text, live = false, wordMotion = true }: MarkdownMessageProps) {
  const parseRef = useRef<ParseResult | null>(null);
  // A live text is parsed on from where the last render stopped; a settled one is checked in full.
  const parsed = (live ? parseStreaming : parseIncremental)(parseRef.current, text);
  parseRef.current = parsed;
  const blocks = live ? repairLiveBlocks(parsed.blocks) : parsed.blocks;

  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const liveEndedAt = useRef<number | null>(null);
  const wasLive = useRef(live);
  if (wasLive.current !== live) {
    wasLive.current = live;
    liveEndedAt.current = live ? null : Date.now();
  }
  const now = Date.now();
  const lingering = !live && liveEndedAt.current !== null && now - liveEndedAt.current < WORD_MOTION_LINGER_MS;
  const revealing = wordMotion && (live || lingering) && motionAllowed();

  const counts = blocks.map((block, i) => countBlockWords(block, live && i === blocks.length - 1));
  const total = counts.reduce((a, b) => a + b, 0);

  const turnLive = useContext(LiveTurnContext);
  const enter = useContext(EnterMotionContext);
  const initialStart = useRef<number | null>(null);
  if (initialStart.current === null) {
    initialStart.current = turnLive && enter?.isArmed() && total <= INITIAL_BURST_WORDS ? 0 : total;
  }

  const times = useRef<number[]>([]);
  if (times.current.length > total) times.current.length = total;
  while (times.current.length < total) times.current.push(now);
  const settledCount = countAtOrBefore(times.current, now - WORD_ANIMATION_MS);
  const start = revealing ? Math.max(total - WORD_TAIL_LIMIT, settledCount, initialStart.current) : total;
  const clock: WordClock = { times: times.current, start, now };

  // Re-render when the oldest revealed word settles, and once more when the linger time ends.
  useEffect(() => {
    const waits: number[] = [];
    if (start < total) waits.push(times.current[start]! + WORD_ANIMATION_MS - Date.now());
    if (lingering && liveEndedAt.current !== null) waits.push(liveEndedAt.current + WORD_MOTION_LINGER_MS - Date.now());
    if (waits.length === 0) return undefined;
    const timer = setTimeout(rerender, Math.max(1, Math.min(...waits) + 1));
    return () => clearTimeout(timer);
  });

  const seenKeys = new Map<string, number>();
  let offset = 0;
  const children = blocks.map((block, i) => {
    const first = offset;
    offset += counts[i]!;
    const isLast = i === blocks.length - 1;
    const animated = revealing && counts[i]! > 0 && offset > start;
    if ((live && isLast) || animated) {
      const cursor = animated ? { index: first } : null;
      return renderBlock(block, `live:${i}:${block.kind}`, live && isLast, cursor, animated ? clock : null);
    }
    const base = blockKey(block);
    const repeat = seenKeys.get(base) ?? 0;
    seenKeys.set(base, repeat + 1);
    const id = repeat === 0 ? base : `${base}~${repeat}`;
    return <SettledBlock key={id} block={block} blockId={id} />;
  });

  return (
    <div className="message-markdown" data-live={live ? 'true' : undefined}>
      {children}
    </div>
  );
}
