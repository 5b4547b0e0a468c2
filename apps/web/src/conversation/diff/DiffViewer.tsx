// The full diff of one file in the artifact panel's edits tab, computed by the diff worker.
import { useEffect, useState } from 'react';
import { pluralRu } from '@quor/ui';
import { countLines, isGapMarker, type DiffLine } from './lineDiff';
import type { DiffReply } from './protocol';
import { acquireDiffWorkerClient, releaseDiffWorkerClient, type DiffWorkerClient } from './workerClient';
import './diff.css';

export const VIEWER_LINE_LIMIT = 600;
const VIEWER_CACHE_LIMIT = 4;
const INCOMPLETE_SAMPLE_LINES = 20;

type Done = Extract<DiffReply, { ok: true }>;
const replies = new Map<string, Done>();

function textHash(text: string): string {
  let fnv = 2166136261;
  let mixed = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    fnv = Math.imul(fnv ^ c, 16777619) >>> 0;
    mixed = Math.imul(mixed ^ (c + i), 2654435761) >>> 0;
  }
  return `${text.length.toString(36)}.${fnv.toString(36)}.${mixed.toString(36)}`;
}

export function viewerCacheKey(before: string, after: string): string {
  return `${textHash(before)}|${textHash(after)}`;
}

function remember(key: string, reply: Done): void {
  if (replies.size >= VIEWER_CACHE_LIMIT && !replies.has(key)) replies.delete(replies.keys().next().value!);
  replies.set(key, reply);
}

const lines = (n: number) => pluralRu(n, ['строка', 'строки', 'строк']);

/** The separator text of a gap marker, from what each side hides. */
export function gapLabel(left: number | null, right: number | null): string {
  if (left !== null && right !== null) {
    return left === right
      ? `${left} ${lines(left)} пропущено`
      : `${left} ${lines(left)} слева, ${right} ${lines(right)} справа пропущено`;
  }
  const one = left ?? right;
  return one !== null ? `${one} ${lines(one)} пропущено` : 'часть строк пропущена';
}

function hidden(first: number | undefined, next: number | undefined, total: number): number | null {
  if (first === undefined || first < 1) return null;
  const count = next !== undefined ? next - first : total - first + 1;
  return count >= 0 ? count : null;
}

type ViewerRow = { kind: 'hunk'; text: string } | { kind: 'gap'; text: string } | { kind: 'line'; line: DiffLine };

export function viewerRows(diff: DiffLine[], oldTotal: number, newTotal: number): ViewerRow[] {
  const rows: ViewerRow[] = [];
  const header = (from: number) => {
    let end = from;
    while (end < diff.length && !isGapMarker(diff[end]!)) end += 1;
    const chunk = diff.slice(from, end);
    if (chunk.length === 0) return;
    const oldStart = chunk.find((l) => l.oldLine !== undefined)?.oldLine ?? 0;
    const newStart = chunk.find((l) => l.newLine !== undefined)?.newLine ?? 0;
    const oldCount = chunk.filter((l) => l.type !== 'add').length;
    const newCount = chunk.filter((l) => l.type !== 'remove').length;
    rows.push({ kind: 'hunk', text: `@@ -${oldStart},${oldCount} +${newStart},${newCount} @@` });
  };
  diff.forEach((line, i) => {
    if (i === 0 && !isGapMarker(line)) header(0);
    if (isGapMarker(line)) {
      const after = diff.slice(i + 1);
      const nextOld = after.find((l) => l.oldLine !== undefined)?.oldLine;
      const nextNew = after.find((l) => l.newLine !== undefined)?.newLine;
      rows.push({
        kind: 'gap',
        text: gapLabel(hidden(line.oldLine, nextOld, oldTotal), hidden(line.newLine, nextNew, newTotal)),
      });
      header(i + 1);
      return;
    }
    rows.push({ kind: 'line', line });
  });
  return rows;
}

function firstLines(text: string): string {
  return text.split('\n').slice(0, INCOMPLETE_SAMPLE_LINES).join('\n');
}

export interface DiffViewerProps {
  path: string;
  before: string;
  after: string;
  /** Replaces the shared worker client (tests). */
  client?: DiffWorkerClient;
}

type ViewState = { kind: 'computing' } | { kind: 'failed'; error: string } | { kind: 'done'; reply: Done };

export function DiffViewer({ path, before, after, client }: DiffViewerProps) {
  const key = viewerCacheKey(before, after);
  const [state, setState] = useState<{ key: string; view: ViewState }>(() => {
    const cached = replies.get(key);
    return { key, view: cached ? { kind: 'done', reply: cached } : { kind: 'computing' } };
  });
  const [showAll, setShowAll] = useState(false);
  // The shared worker lives as long as some viewer is mounted, not per diff.
  const [shared, setShared] = useState<DiffWorkerClient | null>(null);
  useEffect(() => {
    if (client) return undefined;
    setShared(acquireDiffWorkerClient());
    return () => {
      setShared(null);
      releaseDiffWorkerClient();
    };
  }, [client]);
  const worker = client ?? shared;

  useEffect(() => {
    const cached = replies.get(key);
    if (cached) {
      setState({ key, view: { kind: 'done', reply: cached } });
      return undefined;
    }
    setState({ key, view: { kind: 'computing' } });
    if (!worker) return undefined;
    let alive = true;
    void worker.diff({ path, before, after }).then((reply) => {
      if (!alive) return;
      if (reply.ok) {
        remember(key, reply);
        setState({ key, view: { kind: 'done', reply } });
      } else {
        setState({ key, view: { kind: 'failed', error: reply.error } });
      }
    });
    return () => {
      alive = false;
    };
  }, [key, path, before, after, worker]);

  const view: ViewState = state.key === key ? state.view : { kind: 'computing' };
  const reply = view.kind === 'done' ? view.reply : null;
  const counts = reply ? `+${reply.added} −${reply.removed}` : view.kind === 'failed' ? '—' : '…';
  const incomplete = reply !== null && !reply.complete;
  const rows = reply ? viewerRows(reply.lines, countLines(before), countLines(after)) : [];
  const lineRows = rows.filter((r) => r.kind === 'line').length;
  let shownRows = rows;
  if (!showAll && lineRows > VIEWER_LINE_LIMIT) {
    let seen = 0;
    const cut = rows.findIndex((r) => r.kind === 'line' && (seen += 1) > VIEWER_LINE_LIMIT);
    shownRows = rows.slice(0, cut);
  }

  return (
    <div className="diff-viewer" data-status={view.kind} data-complete={reply ? String(reply.complete) : undefined}>
      <div className="diff-viewer-head">
        <span className="diff-viewer-path">{path}</span>
        <span
          className="diff-viewer-counts"
          title={
            incomplete ? `${counts} — показана часть изменений: файл слишком большой для полного диффа` : undefined
          }
        >
          {counts}
        </span>
      </div>
      <div className="diff-viewer-body">
        {view.kind === 'computing' ? <div className="diff-viewer-status">Расчёт диффа…</div> : null}
        {view.kind === 'failed' ? (
          <div className="diff-viewer-status" data-error="true">{`// не удалось построить дифф: ${view.error}`}</div>
        ) : null}
        {incomplete ? (
          <div className="diff-viewer-warning">Дифф слишком большой — показана часть изменений.</div>
        ) : null}
        {reply && reply.added + reply.removed === 0 ? <div className="diff-viewer-status">// нет изменений</div> : null}
        {reply
          ? shownRows.map((row, i) => {
              if (row.kind === 'hunk') {
                return (
                  <div key={i} className="diff-viewer-hunk">
                    {row.text}
                  </div>
                );
              }
              if (row.kind === 'gap') {
                return (
                  <div key={i} className="diff-viewer-gap" role="separator">
                    {row.text}
                  </div>
                );
              }
              const { line } = row;
              return (
                <div key={i} className="diff-viewer-line" data-type={line.type}>
                  <span className="diff-viewer-num">{line.oldLine ?? ''}</span>
                  <span className="diff-viewer-num">{line.newLine ?? ''}</span>
                  <span className="diff-viewer-sign">
                    {line.type === 'add' ? '+' : line.type === 'remove' ? '\u2212' : ' '}
                  </span>
                  <span className="diff-viewer-text">{line.text}</span>
                </div>
              );
            })
          : null}
        {reply && !showAll && lineRows > VIEWER_LINE_LIMIT ? (
          <div className="diff-viewer-more">
            <span>{`Показаны первые ${VIEWER_LINE_LIMIT} из ${lineRows} строк`}</span>
            <button type="button" title={`Показать все строки (${lineRows})`} onClick={() => setShowAll(true)}>
              Все строки
            </button>
          </div>
        ) : null}
      </div>
      {incomplete ? (
        <div className="diff-viewer-samples">
          <div>
            <div className="diff-viewer-sample-label">было</div>
            <pre>{firstLines(before)}</pre>
          </div>
          <div>
            <div className="diff-viewer-sample-label">стало</div>
            <pre>{firstLines(after)}</pre>
          </div>
        </div>
      ) : null}
    </div>
  );
}
