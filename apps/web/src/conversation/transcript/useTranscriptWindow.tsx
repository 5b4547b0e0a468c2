// The window of rendered turns and its spacer; a reveal keeps the text under the reader where it was.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import './transcript.css';
import {
  REVEAL_MARGIN_PX,
  cardHeights,
  initialWindowStart,
  medianHeight,
  revealTexts,
  revealedStart,
} from './transcriptWindow';

/** The attribute every rendered turn card carries, with its turn index. */
export const TURN_INDEX_ATTRIBUTE = 'data-turn-index';

interface PendingReveal {
  index: number | null;
  referenceTurn: number;
  referenceTop: number;
  scrollTop: number;
}

function cardsOf(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(`[${TURN_INDEX_ATTRIBUTE}]`));
}

export interface TranscriptWindow {
  start: number;
  hidden: number;
  estimate: number;
  /** Lowers the start by one window, or down to `turnIndex` (then scrolls that turn to the top). */
  reveal: (turnIndex?: number) => void;
}

export function useTranscriptWindow(
  container: React.RefObject<HTMLElement | null>,
  turns: number,
  sessionId: string | null,
): TranscriptWindow {
  const [estimate, setEstimate] = useState(() => medianHeight([]));
  const pending = useRef<PendingReveal | null>(null);
  // A new session starts from its last turns; within a session the start only moves by reveals.
  const [revealed, setRevealed] = useState<{ session: string | null; start: number }>({
    session: sessionId,
    start: -1,
  });
  const start = revealed.session === sessionId && revealed.start >= 0 ? revealed.start : initialWindowStart(turns);

  const measure = useCallback(() => {
    const el = container.current;
    if (!el) return;
    const cards = cardsOf(el).map((card) => ({ top: card.offsetTop, height: card.offsetHeight }));
    if (cards.length > 0) setEstimate(medianHeight(cardHeights(cards)));
  }, [container]);

  const reveal = useCallback(
    (turnIndex?: number) => {
      const el = container.current;
      if (pending.current || !el) return;
      const target = turnIndex === undefined ? revealedStart(start) : Math.max(0, Math.min(turnIndex, start));
      if (target >= start) {
        if (turnIndex !== undefined) {
          el.querySelector<HTMLElement>(`[${TURN_INDEX_ATTRIBUTE}="${turnIndex}"]`)?.scrollIntoView?.({
            block: 'start',
          });
        }
        return;
      }
      const first = cardsOf(el)[0];
      measure();
      pending.current = {
        index: turnIndex ?? null,
        referenceTurn: first ? Number(first.getAttribute(TURN_INDEX_ATTRIBUTE)) : -1,
        referenceTop: first?.offsetTop ?? 0,
        scrollTop: el.scrollTop,
      };
      setRevealed({ session: sessionId, start: target });
    },
    [container, start, measure, sessionId],
  );

  useLayoutEffect(() => {
    const el = container.current;
    const job = pending.current;
    if (!el || !job) return;
    pending.current = null;
    const reference = el.querySelector<HTMLElement>(`[${TURN_INDEX_ATTRIBUTE}="${job.referenceTurn}"]`);
    if (reference) el.scrollTop = Math.max(0, job.scrollTop + (reference.offsetTop - job.referenceTop));
    measure();
    if (job.index !== null) {
      el.querySelector<HTMLElement>(`[${TURN_INDEX_ATTRIBUTE}="${job.index}"]`)?.scrollIntoView?.({ block: 'start' });
    }
  }, [start, container, measure]);

  return { start, hidden: start, estimate, reveal };
}

export function TranscriptWindowSpacer({
  hidden,
  estimate,
  onReveal,
  root,
}: {
  hidden: number;
  estimate: number;
  onReveal: () => void;
  root: React.RefObject<HTMLElement | null>;
}) {
  const spacer = useRef<HTMLDivElement | null>(null);
  const revealRef = useRef(onReveal);
  revealRef.current = onReveal;
  useEffect(() => {
    const el = spacer.current;
    const scroller = root.current;
    if (!el || hidden === 0) return undefined;
    if (typeof IntersectionObserver === 'function') {
      const observer = new IntersectionObserver(
        (entries) => {
          if (entries.some((e) => e.isIntersecting)) revealRef.current();
        },
        { root: scroller, rootMargin: `${REVEAL_MARGIN_PX}px 0px 0px 0px` },
      );
      observer.observe(el);
      return () => observer.disconnect();
    }
    if (!scroller) return undefined;
    const onScroll = () => {
      if (scroller.scrollTop <= 0) revealRef.current();
    };
    scroller.addEventListener('scroll', onScroll, { passive: true });
    return () => scroller.removeEventListener('scroll', onScroll);
  }, [hidden, root]);
  if (hidden === 0) return null;
  const texts = revealTexts(hidden);
  return (
    <div ref={spacer} className="transcript-window-spacer" style={{ height: hidden * estimate }}>
      <button
        type="button"
        className="transcript-window-more"
        title={texts.title}
        aria-label={texts.aria}
        onClick={onReveal}
      >
        {texts.label}
      </button>
    </div>
  );
}
