// The small rows of a conversation that are not the agent's answer: steering corrections, provider
// notes, compactions, app-written continuation turns, run failures and the reload warning.
import { useState } from 'react';
import { Badge, Button } from '@quor/ui';
import { MarkdownMessage } from '../markdown/MarkdownMessage';
import { noticeLabel, noticeText, parseInternalNote, type TurnNoteKind } from './notes';

export function SteerMessage({ text }: { text: string }) {
  return (
    <div className="chat-steer" aria-label={`Уточнение: ${text}`}>
      <span className="chat-steer-label">уточнение</span>
      <span className="chat-steer-text">{text}</span>
    </div>
  );
}

export function ProviderNote({ text }: { text: string }) {
  return <div className="chat-provider-note">{text}</div>;
}

/** "1,2M", "35k", "812"; "0" for what cannot be a count. */
export function formatCompactionTokens(value: unknown): string {
  const n = typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;
  if (n >= 1_000_000) return `${(Math.round(n / 100_000) / 10).toFixed(1).replace('.', ',')}M`;
  if (n >= 1000) return `${Math.round(n / 1000)}k`;
  return String(Math.round(n));
}

const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function compactionMeta(record: Record<string, unknown>): string {
  const before = num(record.beforeTokens);
  const after = num(record.afterTokens);
  const window = num(record.contextWindow);
  let b = num(record.beforePercent);
  let a = num(record.afterPercent);
  if (window !== null && window > 0) {
    if (b === null && before !== null) b = Math.round((before / window) * 100);
    if (a === null && after !== null) a = Math.round((after / window) * 100);
  }
  const percents = b !== null && a !== null ? ` (${Math.round(b)}% → ${Math.round(a)}%)` : '';
  return `${formatCompactionTokens(before)} → ${formatCompactionTokens(after)} ток.${percents}`;
}

export function CompactionRow({ text, compaction }: { text: string; compaction: Record<string, unknown> }) {
  const [open, setOpen] = useState(false);
  const fallback = compaction.method === 'fallback';
  const reason =
    typeof compaction.fallbackReason === 'string' && compaction.fallbackReason !== ''
      ? compaction.fallbackReason
      : null;
  const instruction =
    typeof compaction.instruction === 'string' && compaction.instruction.trim() !== '' ? compaction.instruction : null;
  return (
    <div className="chat-compaction" data-method={fallback ? 'fallback' : 'llm'}>
      <div className="chat-compaction-head">
        <span className="chat-compaction-title">Контекст сжат</span>
        <span className="chat-compaction-meta">{compactionMeta(compaction)}</span>
        <span
          title={
            fallback
              ? `Локальная сводка (резервный режим)${reason ? `: ${reason}` : ''}`
              : 'Сводка сформирована моделью'
          }
        >
          <Badge variant={fallback ? 'warning' : 'accent'}>{fallback ? 'Авто' : 'LLM'}</Badge>
        </span>
        <button type="button" className="chat-compaction-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? 'Скрыть' : 'Сводка'}
        </button>
      </div>
      {open ? (
        <div className="chat-compaction-body">
          {instruction ? <div>{`Фокус: ${instruction}`}</div> : null}
          {fallback ? <div>{reason ? `Локальная сводка (${reason}).` : 'Локальная сводка.'}</div> : null}
          <MarkdownMessage text={text} />
        </div>
      ) : null}
    </div>
  );
}

// ---------------------------------------------------------------- continuation turns

export interface WorkerResult {
  id: string;
  task: string;
  verdict: 'done' | 'failed' | 'stopped';
  answer: string;
}

const WORKERS_HEAD = /^Фоновые агенты завершили работу \((\d+)\)/;
const RESULTS_LINE = 'Результаты фоновых агентов:';
const SECTION =
  /^Субагент (\S+) \((.*)\) — (готово:|завершился с ошибкой:|остановлен \(результат может быть неполным\):)$/;
const VERDICTS: Record<string, WorkerResult['verdict']> = {
  'готово:': 'done',
  'завершился с ошибкой:': 'failed',
  'остановлен (результат может быть неполным):': 'stopped',
};

/** The results the background workers left in an automatic continuation prompt; null for other texts. */
export function parseWorkerResults(text: string): { count: number; workers: WorkerResult[] } | null {
  const head = WORKERS_HEAD.exec(text.trim());
  if (!head) return null;
  const lines = text.split('\n');
  const start = lines.findIndex((l) => l.trim() === RESULTS_LINE);
  const workers: WorkerResult[] = [];
  let current: WorkerResult | null = null;
  let body: string[] = [];
  const close = () => {
    if (current) workers.push({ ...current, answer: body.join('\n').trim() });
    body = [];
  };
  for (const line of start >= 0 ? lines.slice(start + 1) : []) {
    const section = SECTION.exec(line);
    if (section) {
      close();
      current = { id: section[1]!, task: section[2]!, verdict: VERDICTS[section[3]!]!, answer: '' };
    } else if (current) body.push(line);
  }
  close();
  return { count: Number(head[1]), workers };
}

const VERDICT_WORDS: Record<WorkerResult['verdict'], [mark: string, word: string]> = {
  done: ['✓', 'готово'],
  failed: ['✕', 'ошибка'],
  stopped: ['■', 'остановлен'],
};

function cut(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

function plainFirstLine(text: string): string {
  const line = text.split('\n').find((l) => l.trim() !== '') ?? '';
  return line
    .replace(/[*_`#>~]+/g, '')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .trim();
}

const CONTINUATION_LIMIT = 160;

/** A note's "Полный текст" toggle and, while open, the whole text under it. */
function FullText({ text, open, onToggle }: { text: string; open: boolean; onToggle: () => void }) {
  return (
    <>
      <button type="button" className="chat-continuation-toggle" aria-expanded={open} onClick={onToggle}>
        Полный текст
      </button>
      {open ? <div className="chat-continuation-body">{text}</div> : null}
    </>
  );
}

export function ContinuationNote({ text, kind }: { text: string; kind: TurnNoteKind }) {
  const [open, setOpen] = useState(false);
  if (kind === 'notice') {
    const shown = noticeText(text);
    const label = noticeLabel(text);
    return (
      <div className="chat-continuation" data-note="notice" aria-label={`Система: ${label} · ${shown}`}>
        <span className="chat-continuation-label">{label}</span>
        <span className="chat-continuation-title">{shown}</span>
      </div>
    );
  }
  const results = parseWorkerResults(text);
  if (results) {
    const title = `Субагенты завершили работу (${results.count}) — продолжаю`;
    return (
      <div className="chat-continuation" data-note="workers" aria-label={`Система: Автопродолжение · ${title}`}>
        <span className="chat-continuation-label">Автопродолжение</span>
        <span className="chat-continuation-title">{title}</span>
        <ul className="chat-continuation-workers">
          {results.workers.map((w) => {
            const [mark, word] = VERDICT_WORDS[w.verdict];
            return (
              <li key={w.id} data-verdict={w.verdict}>
                {`${mark} ${cut(w.task, 60)} · ${word}`}
                {w.answer ? (
                  <span className="chat-continuation-line">{` — ${cut(plainFirstLine(w.answer), 110)}`}</span>
                ) : null}
              </li>
            );
          })}
        </ul>
        <button type="button" className="chat-continuation-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          Результаты
        </button>
        {open
          ? results.workers.map((w) => (
              <div key={w.id} className="chat-continuation-body">
                <div>{`Субагент ${w.id} (${w.task})`}</div>
                {w.answer ? <MarkdownMessage text={w.answer} /> : <div>Субагент не вернул текста.</div>}
              </div>
            ))
          : null}
      </div>
    );
  }
  const note = parseInternalNote(text);
  if (note?.hidden) return null;
  if (note) {
    return (
      <div
        className="chat-continuation"
        data-note="internal"
        aria-label={`Система: ${[note.label, note.title].filter((p) => p !== '').join(' · ')}`}
      >
        <span className="chat-continuation-label">{note.label}</span>
        <span className="chat-continuation-title">{note.title}</span>
        {note.body ? <FullText text={note.body} open={open} onToggle={() => setOpen(!open)} /> : null}
      </div>
    );
  }
  const long = text.includes('\n') || text.length > CONTINUATION_LIMIT;
  const title = cut(text.trim(), CONTINUATION_LIMIT);
  return (
    <div className="chat-continuation" data-note="continuation" aria-label={`Система: Продолжение · ${title}`}>
      <span className="chat-continuation-label">Продолжение</span>
      <span className="chat-continuation-title">{title}</span>
      {long ? <FullText text={text} open={open} onToggle={() => setOpen(!open)} /> : null}
    </div>
  );
}

// ---------------------------------------------------------------- failures

function detailsText(details: unknown): string {
  if (details === null || details === undefined || details === '') return '';
  if (typeof details === 'string') return details;
  try {
    return JSON.stringify(details, null, 2);
  } catch {
    return String(details);
  }
}

export function ChatErrorBanner({ message, details }: { message: string; details?: unknown }) {
  const extra = detailsText(details);
  return (
    <div className="chat-error" role="alert">
      <div className="chat-error-title">Не удалось завершить задачу</div>
      <div className="chat-error-hint">Сохранённый текст можно поправить и отправить повторно.</div>
      <details className="chat-error-details">
        <summary>Технические детали</summary>
        <pre>{extra ? `${message}\n\n${extra}` : message}</pre>
      </details>
    </div>
  );
}

export function ChatReportRow({ onReport }: { onReport: () => void }) {
  return (
    <div className="chat-report-row">
      <Button size="sm" variant="ghost" aria-label="Сообщить о проблеме" title="Сообщить о проблеме" onClick={onReport}>
        Сообщить
      </Button>
    </div>
  );
}

export const RELOAD_STOPS_TURN = 'Если обновить страницу, этот ход прервётся.';

/** A local run lives in this page only; in server mode a cause that kept the run local says why. */
export function RunDurabilityNote({
  serverRunMode,
  localRunCause,
}: {
  serverRunMode: boolean;
  localRunCause: string | null;
}) {
  const text = serverRunMode && localRunCause ? localRunCause : RELOAD_STOPS_TURN;
  return (
    <span className="chat-durability-note" title="Обновление страницы остановит этот ход.">
      {text}
    </span>
  );
}
