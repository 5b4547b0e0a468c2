// The transcript's follow state: it records the reader's scroll intent, reads every scroll through the
// rules, and pins the view to its bottom at most once per frame while it is allowed to.
import { useCallback, useEffect, useMemo, useRef } from 'react';
import { prefersReducedMotion } from '@quor/ui';
import { isEditableElement } from '../../shell/shortcuts/keys';
import { nextFrame } from '../../engine/controller/liveStores';
import {
  FIRST_OPEN_RETRY_MS,
  SCROLL_KEYS,
  SMOOTH_JUMP_PROGRAMMATIC_MS,
  STREAM_TAIL_PIN_MS,
  USER_SCROLL_INTENT_MS,
  bottomScrollTop,
  createTranscriptGeometryStore,
  transcriptFollow,
  transcriptScroll,
} from './follow';

interface FollowState {
  nearBottom: boolean;
  userPinned: boolean;
  lastIntent: number;
  dragging: boolean;
  programmatic: boolean;
  programmaticUntil: number;
  lastTop: number;
  pinQueued: boolean;
  streamEndedAt: number;
  /** A jump waiting for the next frame, and whether that frame is asked for. */
  jumpQueued: ScrollBehavior | null;
  jumpFrame: boolean;
}

export interface TranscriptFollow {
  /** The scroll container's ref. */
  ref: (element: HTMLElement | null) => void;
  /** Pins to the bottom when following is allowed (stream updates, opening bodies). */
  follow: () => void;
  /** A change of the step or message count; `sent` when the user has just sent a message. */
  jump: (options: { sent?: boolean; grew?: boolean }) => void;
  /** The user took control (the rail navigated, a reveal button was pressed). */
  holdForUser: () => void;
  /** Scrolls to the bottom at once, on the next frame and a moment later (a session opened). */
  openAtBottom: () => void;
  /** Follows again from the bottom: another session is shown, so the reader's hold on the last one ends. */
  release: () => void;
  state: () => Readonly<Pick<FollowState, 'nearBottom' | 'userPinned'>>;
}

export function useTranscriptFollow({ streaming }: { streaming: boolean }): TranscriptFollow {
  const element = useRef<HTMLElement | null>(null);
  const geometry = useMemo(() => createTranscriptGeometryStore(), []);
  const s = useRef<FollowState>({
    nearBottom: true,
    userPinned: false,
    lastIntent: 0,
    dragging: false,
    programmatic: false,
    programmaticUntil: 0,
    lastTop: 0,
    pinQueued: false,
    streamEndedAt: 0,
    jumpQueued: null,
    jumpFrame: false,
  });
  const streamingRef = useRef(streaming);
  useEffect(() => {
    if (streamingRef.current && !streaming) s.current.streamEndedAt = Date.now();
    streamingRef.current = streaming;
  }, [streaming]);

  const scrollToBottom = useCallback(
    (behavior: ScrollBehavior) => {
      const el = element.current;
      if (!el) return;
      const top = bottomScrollTop(geometry.measure(el));
      s.current.programmatic = true;
      if (behavior === 'smooth' && typeof el.scrollTo === 'function') {
        s.current.programmaticUntil = Date.now() + SMOOTH_JUMP_PROGRAMMATIC_MS;
        el.scrollTo({ top, behavior: 'smooth' });
      } else {
        el.scrollTop = top;
        nextFrame(() => {
          s.current.programmatic = Date.now() < s.current.programmaticUntil;
        });
      }
    },
    [geometry],
  );

  const pin = useCallback(() => {
    const state = s.current;
    if (state.pinQueued) return;
    state.pinQueued = true;
    nextFrame(() => {
      state.pinQueued = false;
      const el = element.current;
      if (!el || state.userPinned || !state.nearBottom) return;
      if (!geometry.isLive()) geometry.measure(el);
      state.programmatic = true;
      el.scrollTop = bottomScrollTop(geometry.get());
      nextFrame(() => {
        state.programmatic = Date.now() < state.programmaticUntil;
      });
    });
  }, [geometry]);

  const follow = useCallback(() => {
    const state = s.current;
    const answer = transcriptFollow({
      kind: 'stream',
      userPinned: state.userPinned,
      nearBottom: state.nearBottom,
      reducedMotion: prefersReducedMotion(),
    });
    if (answer === 'pin') pin();
  }, [pin]);

  const jump = useCallback(
    ({ sent = false, grew = false }: { sent?: boolean; grew?: boolean }) => {
      const state = s.current;
      let near: boolean;
      if (sent) {
        state.userPinned = false;
        near = true;
      } else {
        near = !state.userPinned && grew && state.nearBottom;
      }
      state.nearBottom = near;
      const answer = transcriptFollow({
        kind: 'jump',
        userPinned: state.userPinned,
        nearBottom: near,
        reducedMotion: prefersReducedMotion(),
      });
      if (answer === 'hold') return;
      const behavior = answer === 'smooth' ? 'smooth' : 'auto';
      if (sent) {
        scrollToBottom(behavior);
        return;
      }
      // Content that grew is scrolled to on the next frame, before it is drawn: the geometry is then read once
      // for all the commits of a frame instead of forcing a layout in each of them.
      state.jumpQueued = behavior;
      if (state.jumpFrame) return;
      state.jumpFrame = true;
      nextFrame(() => {
        state.jumpFrame = false;
        const queued = state.jumpQueued;
        state.jumpQueued = null;
        if (queued && !state.userPinned) scrollToBottom(queued);
      });
    },
    [scrollToBottom],
  );

  const holdForUser = useCallback(() => {
    s.current.userPinned = true;
    s.current.nearBottom = false;
  }, []);

  const release = useCallback(() => {
    s.current.userPinned = false;
    s.current.nearBottom = true;
  }, []);

  const openAtBottom = useCallback(() => {
    const go = () => {
      if (s.current.nearBottom && !s.current.userPinned) scrollToBottom('auto');
    };
    go();
    nextFrame(go);
    setTimeout(go, FIRST_OPEN_RETRY_MS);
  }, [scrollToBottom]);

  const cleanup = useRef<(() => void) | null>(null);
  const ref = useCallback(
    (el: HTMLElement | null) => {
      cleanup.current?.();
      cleanup.current = null;
      element.current = el;
      if (!el) return;
      const state = s.current;
      state.lastTop = el.scrollTop;
      const intent = () => {
        state.lastIntent = Date.now();
      };
      const onScroll = () => {
        if (!geometry.isLive()) geometry.measure(el);
        const g = geometry.get();
        const top = el.scrollTop;
        const movedUp = top < state.lastTop;
        state.lastTop = top;
        const next = transcriptScroll({
          distanceFromBottom: g.scrollHeight - top - g.clientHeight,
          movedUp,
          userIntent: state.dragging || Date.now() - state.lastIntent < USER_SCROLL_INTENT_MS,
          userPinned: state.userPinned,
          programmatic: state.programmatic || Date.now() < state.programmaticUntil,
        });
        state.nearBottom = next.nearBottom;
        state.userPinned = next.userPinned;
      };
      const onMouseDown = (event: MouseEvent) => {
        if (event.target === el) state.dragging = true;
      };
      const onMouseUp = () => {
        if (!state.dragging) return;
        state.dragging = false;
        intent();
      };
      const onKey = (event: KeyboardEvent) => {
        if (!SCROLL_KEYS.has(event.key)) return;
        if (isEditableElement(event.target instanceof Element ? event.target : null)) return;
        intent();
      };
      el.addEventListener('scroll', onScroll, { passive: true });
      el.addEventListener('wheel', intent, { passive: true });
      el.addEventListener('touchstart', intent, { passive: true });
      el.addEventListener('touchmove', intent, { passive: true });
      el.addEventListener('mousedown', onMouseDown);
      window.addEventListener('mouseup', onMouseUp);
      window.addEventListener('keydown', onKey, true);

      // Size changes of the container and its children: keep the geometry current and stay pinned while
      // a stream runs or has just ended.
      let resize: ResizeObserver | null = null;
      let mutations: MutationObserver | null = null;
      if (typeof ResizeObserver === 'function') {
        resize = new ResizeObserver(() => {
          const before = geometry.get();
          const after = geometry.measure(el);
          if (before.scrollHeight === after.scrollHeight && before.clientHeight === after.clientHeight) return;
          const recent = streamingRef.current || Date.now() - state.streamEndedAt < STREAM_TAIL_PIN_MS;
          if (recent && !state.userPinned && state.nearBottom) pin();
        });
        resize.observe(el);
        for (const child of Array.from(el.children)) resize.observe(child);
        geometry.setLive(true);
        if (typeof MutationObserver === 'function') {
          mutations = new MutationObserver((records) => {
            for (const record of records) {
              record.addedNodes.forEach((node) => node instanceof Element && resize!.observe(node));
              record.removedNodes.forEach((node) => node instanceof Element && resize!.unobserve(node));
            }
          });
          mutations.observe(el, { childList: true });
        }
      }
      cleanup.current = () => {
        el.removeEventListener('scroll', onScroll);
        el.removeEventListener('wheel', intent);
        el.removeEventListener('touchstart', intent);
        el.removeEventListener('touchmove', intent);
        el.removeEventListener('mousedown', onMouseDown);
        window.removeEventListener('mouseup', onMouseUp);
        window.removeEventListener('keydown', onKey, true);
        resize?.disconnect();
        mutations?.disconnect();
        geometry.setLive(false);
      };
    },
    [geometry, pin],
  );

  useEffect(() => () => cleanup.current?.(), []);

  const state = useCallback(() => ({ nearBottom: s.current.nearBottom, userPinned: s.current.userPinned }), []);
  // One object for the panel's life: a ref callback that changed on every render would take the observers down
  // and set them up again (and read the geometry) at each commit.
  return useMemo(
    () => ({ ref, follow, jump, holdForUser, openAtBottom, release, state }),
    [ref, follow, jump, holdForUser, openAtBottom, release, state],
  );
}
