// The model's reasoning of a turn: a collapsed "Мысли" line that opens to the full text.
import { useContext, useEffect, useRef, useState } from 'react';
import { formatDuration } from '../../engine/tools/text';
import { MarkdownMessage } from '../markdown/MarkdownMessage';
import { Shimmer, TranscriptFollowContext } from '../markdown/motion';
import { useLiveRow, useReasoningReveal } from '../chat/reveal';

const MEASURED_MS = 100;

export interface ReasoningBlockProps {
  text: string;
  ms?: number;
  live?: boolean;
  rowId?: string;
  animateInitial?: boolean;
  drain?: boolean;
}

function firstLine(text: string): string {
  return (
    text
      .split('\n')
      .find((l) => l.trim() !== '')
      ?.trim() ?? ''
  );
}

function lastLine(text: string): string {
  const lines = text.split('\n').filter((l) => l.trim() !== '');
  return lines[lines.length - 1]?.trim() ?? '';
}

export function ReasoningBlock({ text, ms, live = false, rowId, animateInitial, drain }: ReasoningBlockProps) {
  // The run controller's live row runs ahead of the stored one (stored at most once a second), in its text
  // and in its thinking time; the stored row stands when it is the longer one.
  const liveRow = useLiveRow(rowId, rowId !== undefined);
  const fromLive = liveRow !== null && liveRow.content.length >= text.length;
  const thinkingMs = fromLive ? liveRow.reasoningMs : ms;
  const shown = useReasoningReveal(fromLive ? liveRow.content : text, live, { animateInitial, drain });
  const [open, setOpen] = useState(false);
  const body = useRef<HTMLDivElement | null>(null);
  const follow = useContext(TranscriptFollowContext);
  useEffect(() => {
    if (!open || !live) return;
    const el = body.current;
    if (el) el.scrollTop = el.scrollHeight;
    follow?.();
  }, [open, live, shown, follow]);
  const duration =
    !live && typeof thinkingMs === 'number' && thinkingMs >= MEASURED_MS ? formatDuration(thinkingMs) : '';
  const preview = live ? lastLine(shown) : firstLine(shown);
  return (
    <div className="dsh-reasoning" data-status={live ? 'running' : 'done'} data-open={open ? 'true' : 'false'}>
      <button
        type="button"
        className="dsh-reasoning-head"
        aria-expanded={open}
        title="Размышления модели"
        onClick={() => setOpen(!open)}
      >
        <span className="dsh-reasoning-title">Мысли</span>
        {live ? <Shimmer text="Думает…" /> : null}
        {duration ? <span title={`Размышлял ${duration}`}>{` · ${duration}`}</span> : null}
        {!open && preview ? <span className="dsh-reasoning-preview">{preview}</span> : null}
      </button>
      {open ? (
        <div className="dsh-reasoning-body" ref={body}>
          <MarkdownMessage text={shown} live={live} />
        </div>
      ) : null}
    </div>
  );
}
