// The compact diff of a proposed write, inside approval cards and tool rows.
import { useState } from 'react';
import { pluralRu } from '@quor/ui';
import { MAX_DIFF_LINES, countLines, isGapMarker, lineDiff, type DiffLine } from './lineDiff';
import { previewRows, UNCHANGED_PREVIEW_LINES, type PreviewRow } from './previewRows';
import { diffPreviewStats, type DiffPreviewData } from './stats';
import './diff.css';

export const PREVIEW_MAX_LINES = 160;
const EXPANDED_CONTEXT = 2000;
const EXPANDED_STATE_LIMIT = 200;

// The expanded state belongs to the preview itself, so a card that re-mounts keeps it.
const expanded = new Map<string, boolean>();

function identity(preview: DiffPreviewData): string {
  return `${preview.path}\u0000${preview.before.length}\u0000${preview.after.length}`;
}

export function skipLabel(count: number, unchangedOnly: boolean): string {
  const verb = pluralRu(count, ['скрыта', 'скрыто', 'скрыто']);
  const noun = unchangedOnly
    ? pluralRu(count, ['неизменённая строка', 'неизменённые строки', 'неизменённых строк'])
    : pluralRu(count, ['строка', 'строки', 'строк']);
  return `${verb} ${count} ${noun}`;
}

function LineRow({ line }: { line: DiffLine }) {
  const number = line.type === 'remove' ? line.oldLine : (line.newLine ?? line.oldLine);
  const mark = line.type === 'add' ? '+' : line.type === 'remove' ? '-' : ' ';
  return (
    <div className="dsh-diff-row" data-type={line.type}>
      <span className="dsh-diff-num">{number ?? ''}</span>
      <span className="dsh-diff-mark">{mark}</span>
      <span className="dsh-diff-text">{line.text === '' ? ' ' : line.text}</span>
    </div>
  );
}

function Rows({ rows }: { rows: PreviewRow[] }) {
  return (
    <>
      {rows.map((row, i) =>
        row.kind === 'line' ? (
          <LineRow key={i} line={row.line} />
        ) : (
          <div key={i} className="dsh-diff-row dsh-diff-skip" data-type="skip">
            <span className="dsh-diff-num">⋯</span>
            <span className="dsh-diff-text">{skipLabel(row.count, row.unchangedOnly)}</span>
          </div>
        ),
      )}
    </>
  );
}

export interface DiffPreviewProps {
  preview: DiffPreviewData;
  maxLines?: number;
  initiallyExpanded?: boolean;
}

export function DiffPreview({ preview, maxLines, initiallyExpanded = false }: DiffPreviewProps) {
  const id = identity(preview);
  const [open, setOpenState] = useState(() => expanded.get(id) ?? initiallyExpanded);
  const setOpen = (value: boolean) => {
    if (expanded.size >= EXPANDED_STATE_LIMIT) expanded.delete(expanded.keys().next().value!);
    expanded.set(id, value);
    setOpenState(value);
  };
  const stats = diffPreviewStats(preview);
  const counts = { oldLines: countLines(preview.before), newLines: countLines(preview.after) };
  const rows = previewRows(stats.lines, counts, maxLines ?? PREVIEW_MAX_LINES, maxLines ?? UNCHANGED_PREVIEW_LINES);
  const hidden = rows.some((row) => row.kind === 'skip');
  const canExpand = hidden && stats.complete && counts.oldLines <= MAX_DIFF_LINES && counts.newLines <= MAX_DIFF_LINES;
  const showAll = open && canExpand;
  const wholeFile: PreviewRow[] = showAll
    ? lineDiff(preview.before, preview.after, { context: EXPANDED_CONTEXT })
        .lines.filter((line) => !isGapMarker(line))
        .slice(0, MAX_DIFF_LINES)
        .map((line) => ({ kind: 'line', line }))
    : [];
  return (
    <div
      className="dsh-tool-fix-diff"
      data-complete={stats.complete ? 'true' : 'false'}
      data-expanded={showAll ? 'true' : 'false'}
    >
      <div className="dsh-diff-body">
        <Rows rows={showAll ? wholeFile : rows} />
      </div>
      {canExpand ? (
        <button
          type="button"
          className="dsh-diff-toggle"
          aria-label={showAll ? 'Свернуть контекст' : 'Показать весь файл'}
          title={showAll ? 'Свернуть контекст' : 'Показать весь файл'}
          onClick={() => setOpen(!showAll)}
        >
          {showAll ? 'Свернуть' : 'Весь файл'}
        </button>
      ) : null}
      {stats.note ? <div className="dsh-diff-note">{stats.note}</div> : null}
    </div>
  );
}
