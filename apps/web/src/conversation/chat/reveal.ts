// The gradual reveal of streamed text: the answer (and the reasoning) is typed out frame by frame
// behind the text received so far, catching up faster the further it lags, so a burst of tokens
// reads as typing rather than as jumps, and a long backlog still drains within a fraction of a second.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useLiveAssistantText, useLiveTextByKey } from '../../shell/app-state/contexts';
import { EMPTY_TEXT_STORE, type LiveRow } from '../../shell/app-state/slots';
import { motionAllowed } from '../markdown/motion';
import { cancelFrame, nextFrame, type FrameId } from '../../engine/controller/liveStores';

/** The least a frame adds, so a short tail does not crawl. */
const MIN_STEP = 3;
/** The share of the backlog a frame adds: the lag shrinks geometrically (1000 characters in about 0.5 s). */
const BACKLOG_SHARE = 0.15;
/** How far a cut may move on to reach the end of the word it fell in. */
const WORD_REACH = 32;

const isSpace = (ch: string | undefined) => ch === undefined || /\s/.test(ch);

/** Where to cut the text at or after `at`: never inside a word (unless the word runs past the reach),
 * so a half-typed word never flashes. */
export function revealCut(text: string, at: number): number {
  if (at <= 0) return 0;
  if (at >= text.length) return text.length;
  const limit = Math.min(text.length, at + WORD_REACH);
  let cut = at;
  while (cut < limit && !isSpace(text[cut]) && !isSpace(text[cut - 1])) cut += 1;
  return cut;
}

/** The shown length one frame later: a step that grows with the backlog, never below `floor`. */
export function nextRevealLength(shown: number, text: string, floor: number): number {
  const total = text.length;
  if (shown >= total) return total;
  const step = Math.max(MIN_STEP, Math.ceil((total - shown) * BACKLOG_SHARE));
  return revealCut(text, Math.max(shown + step, Math.min(floor, total)));
}

/** How many characters of `text` to show now. Without `animate` the whole text; otherwise it never
 * shows less than before nor less than `floor`, and it schedules no frame once it has caught up. */
function useRevealLength(text: string, animate: boolean, floor: number, fromStart: boolean): number {
  const high = useRef(fromStart ? 0 : text.length);
  const latest = useRef({ text, floor });
  latest.current = { text, floor };
  const pending = useRef<FrameId | null>(null);
  const [, setFrame] = useState(0);
  const total = text.length;
  // A shorter text is a new one (the stream started over): the reveal starts over with it.
  if (high.current > total) high.current = animate ? 0 : total;
  const shown = animate ? Math.max(high.current, revealCut(text, Math.min(floor, total))) : total;
  high.current = shown;

  useEffect(() => {
    if (shown >= total || pending.current !== null) return;
    pending.current = nextFrame(() => {
      pending.current = null;
      high.current = nextRevealLength(high.current, latest.current.text, latest.current.floor);
      setFrame((n) => n + 1);
    });
  });
  useEffect(
    () => () => {
      if (pending.current !== null) cancelFrame(pending.current);
      pending.current = null;
    },
    [],
  );
  return shown;
}

export interface AnswerReveal {
  /** The part of the live answer to show in this frame. */
  text: string;
  /** Less than the received text is shown yet. */
  revealing: boolean;
}

/** The live answer of the running turn as far as it is revealed. The whole text at once for a turn that
 * is not the latest, once the answer is complete, and when motion is not allowed. */
export function useAnswerReveal(isLatest: boolean, floor: number, completed: boolean): AnswerReveal {
  const live = useLiveAssistantText();
  const store = isLatest && !completed ? live : EMPTY_TEXT_STORE;
  const received = useSyncExternalStore(store.subscribe, () => store.get());
  const length = useRevealLength(received, isLatest && !completed && motionAllowed(), floor, true);
  return length >= received.length
    ? { text: received, revealing: false }
    : { text: received.slice(0, length), revealing: true };
}

export interface ReasoningRevealOptions {
  /** Type out the text already there when the block appears (else it shows at once). */
  animateInitial?: boolean;
  /** Finish typing the rest after the reasoning stops being live (else the rest shows at once). */
  drain?: boolean;
}

/** The reasoning text to show: revealed while live (and, with `drain`, until caught up afterwards). */
export function useReasoningReveal(text: string, live: boolean, options: ReasoningRevealOptions = {}): string {
  const animate = (live || options.drain === true) && motionAllowed();
  const length = useRevealLength(text, animate, 0, live && options.animateInitial === true);
  return length >= text.length ? text : text.slice(0, length);
}

const noSubscription = () => () => {};

/** The live reasoning row `rowId` (its text and thinking time) while `enabled` and the run controller holds it,
 * else null. Changes of other rows leave the caller unrendered: the store keeps an unchanged row's object. */
export function useLiveRow(rowId: string | null | undefined, enabled: boolean): LiveRow | null {
  const store = useLiveTextByKey();
  const key = enabled && rowId ? rowId : null;
  return useSyncExternalStore(key === null ? noSubscription : store.subscribe, () =>
    key === null ? null : store.row(key),
  );
}
