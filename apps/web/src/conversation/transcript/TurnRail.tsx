// A thin strip right of the transcript with one tick per turn: hover previews a turn, a click or the
// keys go to it, dragging scrubs through the conversation.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import type { OutlineEntry } from './outline';
import {
  PREVIEW_WIDTH_PX,
  SCRUB_START_PX,
  STATUS_LINE,
  activeCardIndex,
  cardRatio,
  hitBoxHeight,
  nearestIndex,
  previewLeft,
  railPlacement,
  reachStatement,
  sampleTickIndexes,
  type RailPlacement,
  type TurnStatus,
} from './railGeometry';
import { TURN_INDEX_ATTRIBUTE } from './useTranscriptWindow';
import './transcript.css';

export const TRANSCRIPT_NAVIGATE_EVENT = 'quor:transcript-navigate';
export const RAIL_SCROLL_ATTRIBUTE = 'data-turn-rail-scroll';
const MUTATION_DEBOUNCE_MS = 350;
const CONTAINER_WAIT_FRAMES = 120;
const NAVIGATE_OFFSET_PX = 10;
const MIN_TICKS = 3;

interface CardInfo {
  turn: number;
  label: string;
  status: TurnStatus;
  top: number;
  element: HTMLElement;
}

interface Snapshot {
  placement: RailPlacement;
  cards: CardInfo[];
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

interface Tick {
  turn: number;
  label: string;
  status: TurnStatus;
  ratio: number;
  entry: OutlineEntry | null;
  card: CardInfo | null;
}

function readStatus(value: string | null): TurnStatus {
  return value === 'error' || value === 'truncated' || value === 'running' || value === 'pending' ? value : 'ok';
}

function readSnapshot(container: HTMLElement): Snapshot | null {
  if (!container.isConnected) return null;
  const rect = container.getBoundingClientRect();
  if (rect.width === 0 || rect.height === 0) return null;
  const cardEls = Array.from(container.querySelectorAll<HTMLElement>(`[${TURN_INDEX_ATTRIBUTE}]`));
  const contentRight = cardEls.reduce((right, el) => Math.max(right, el.getBoundingClientRect().right), rect.left);
  const placement = railPlacement(rect, contentRight, window.innerWidth);
  if (!placement) return null;
  const cards = cardEls.map((element) => {
    const index = Number(element.getAttribute(TURN_INDEX_ATTRIBUTE));
    const number = Number(element.getAttribute('data-turn-number'));
    return {
      turn: Number.isFinite(number) && number > 0 ? number : index + 1,
      label: element.getAttribute('data-turn-label') ?? '',
      status: readStatus(element.getAttribute('data-turn-status')),
      top: element.getBoundingClientRect().top - rect.top + container.scrollTop,
      element,
    };
  });
  return {
    placement,
    cards,
    scrollTop: container.scrollTop,
    scrollHeight: container.scrollHeight,
    clientHeight: container.clientHeight,
  };
}

export interface TurnRailProps {
  containerRef: RefObject<HTMLElement | null>;
  outline?: readonly OutlineEntry[] | null;
  outlineReach?: 'window' | 'durable';
  outlineHasEarlier?: boolean;
  outlineLoadingEarlier?: boolean;
  onLoadEarlier?: () => void;
  /** Goes to an outline entry by its event index (the panel reveals the turn when it is hidden). */
  onLoadTurn?: (fromEventIndex: number) => void;
  /** The reader took control: the panel stops following. */
  onUserNavigate?: () => void;
}

export function TurnRail({
  containerRef,
  outline,
  outlineReach = 'window',
  outlineHasEarlier = false,
  outlineLoadingEarlier = false,
  onLoadEarlier,
  onLoadTurn,
  onUserNavigate,
}: TurnRailProps) {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [hovered, setHovered] = useState<number | null>(null);
  const [focused, setFocused] = useState<number | null>(null);
  const [previewHidden, setPreviewHidden] = useState(false);
  const scrub = useRef<{ pointerId: number; startY: number; active: boolean } | null>(null);
  const ignoreClick = useRef(false);

  const remeasure = useCallback(() => {
    const el = containerRef.current;
    setSnapshot(el ? readSnapshot(el) : null);
  }, [containerRef]);

  useEffect(() => {
    let frames = 0;
    let waitFrame = 0;
    let scrollFrame = 0;
    let debounce: ReturnType<typeof setTimeout> | null = null;
    const cleanups: (() => void)[] = [];
    const attach = (el: HTMLElement) => {
      const onScroll = () => {
        if (scrollFrame) return;
        scrollFrame = requestAnimationFrame(() => {
          scrollFrame = 0;
          remeasure();
        });
      };
      el.addEventListener('scroll', onScroll, { passive: true });
      window.addEventListener('resize', remeasure);
      document.addEventListener('scroll', onScroll, { passive: true, capture: true });
      cleanups.push(() => {
        el.removeEventListener('scroll', onScroll);
        window.removeEventListener('resize', remeasure);
        document.removeEventListener('scroll', onScroll, { capture: true });
      });
      if (typeof ResizeObserver === 'function') {
        const resize = new ResizeObserver(onScroll);
        for (let node: HTMLElement | null = el; node; node = node.parentElement) resize.observe(node);
        cleanups.push(() => resize.disconnect());
      }
      if (typeof MutationObserver === 'function') {
        const mutations = new MutationObserver(() => {
          if (debounce) clearTimeout(debounce);
          debounce = setTimeout(remeasure, MUTATION_DEBOUNCE_MS);
        });
        mutations.observe(el, {
          subtree: true,
          childList: true,
          attributes: true,
          attributeFilter: ['data-turn-status', 'data-turn-label', 'data-turn-number'],
        });
        cleanups.push(() => mutations.disconnect());
      }
      remeasure();
    };
    const wait = () => {
      const el = containerRef.current;
      if (el) {
        attach(el);
        return;
      }
      frames += 1;
      if (frames < CONTAINER_WAIT_FRAMES) waitFrame = requestAnimationFrame(wait);
    };
    wait();
    return () => {
      cancelAnimationFrame(waitFrame);
      cancelAnimationFrame(scrollFrame);
      if (debounce) clearTimeout(debounce);
      for (const cleanup of cleanups) cleanup();
    };
  }, [containerRef, remeasure]);

  // The outline may hold every turn of a long session and the geometry is read again on every frame of a
  // stream: the ticks are rebuilt only when either changes, finding each turn's card in one map.
  const ticks = useMemo((): Tick[] => {
    if (!snapshot) return [];
    if (outline && outline.length > 0) {
      const cards = new Map<number, (typeof snapshot.cards)[number]>();
      for (const card of snapshot.cards) if (!cards.has(card.turn)) cards.set(card.turn, card);
      return outline.map((entry, i, all) => ({
        turn: entry.turn,
        label: entry.preview,
        status: 'ok',
        ratio: all.length > 1 ? i / (all.length - 1) : 0,
        entry,
        card: cards.get(entry.turn) ?? null,
      }));
    }
    return snapshot.cards.map((card) => ({
      turn: card.turn,
      label: card.label,
      status: card.status,
      ratio: cardRatio(card.top, snapshot.scrollHeight, snapshot.clientHeight),
      entry: null,
      card,
    }));
  }, [snapshot, outline]);
  const shown = snapshot !== null && ticks.length >= MIN_TICKS;

  useLayoutEffect(() => {
    const el = containerRef.current;
    if (!el) return undefined;
    if (shown) el.setAttribute(RAIL_SCROLL_ATTRIBUTE, '');
    else el.removeAttribute(RAIL_SCROLL_ATTRIBUTE);
    return () => el.removeAttribute(RAIL_SCROLL_ATTRIBUTE);
  }, [containerRef, shown]);

  if (!shown || !snapshot) return null;
  const { placement } = snapshot;
  const sampled = sampleTickIndexes(ticks.length).map((i) => ({ ...ticks[i]!, index: i }));
  const activeCard = activeCardIndex(
    snapshot.cards.map((c) => c.top),
    snapshot.scrollTop,
    snapshot.scrollHeight,
    snapshot.clientHeight,
  );
  let activeTickIndex = activeCard;
  if (outline && outline.length > 0 && activeCard >= 0) {
    const cardTurn = snapshot.cards[activeCard]!.turn;
    activeTickIndex = nearestIndex(
      ticks.map((t) => t.turn),
      cardTurn,
    );
  }
  const activeSampled = nearestIndex(
    sampled.map((t) => t.index),
    activeTickIndex,
  );
  const hit = hitBoxHeight(placement.height, sampled.length);

  const navigate = (tick: Tick) => {
    const el = containerRef.current;
    if (!el) return;
    if (tick.entry) onLoadTurn?.(tick.entry.fromEventIndex);
    else if (tick.card) el.scrollTop = Math.max(0, tick.card.top - NAVIGATE_OFFSET_PX);
    el.dispatchEvent(new CustomEvent(TRANSCRIPT_NAVIGATE_EVENT, { bubbles: true, detail: { turn: tick.turn } }));
    onUserNavigate?.();
  };

  const tickAt = (clientY: number) =>
    nearestIndex(
      sampled.map((t) => t.ratio * placement.height),
      clientY - placement.top,
    );

  const previewIndex = previewHidden ? null : (hovered ?? focused);
  const preview = previewIndex !== null ? sampled[previewIndex] : undefined;
  const statusLine = preview ? STATUS_LINE[preview.status] : undefined;

  return createPortal(
    <div className="turn-rail-layer">
      {outlineReach === 'durable' && outlineHasEarlier ? (
        <button
          type="button"
          className="turn-rail-earlier"
          style={{ left: placement.left, top: Math.max(0, placement.top - 22), width: placement.width }}
          aria-label="Загрузить более ранние ходы"
          title="Загрузить более ранние ходы"
          disabled={outlineLoadingEarlier}
          onClick={onLoadEarlier}
        >
          {outlineLoadingEarlier ? '…' : '↑'}
        </button>
      ) : null}
      <div
        className="turn-rail"
        role="listbox"
        aria-label="Навигация по ходам"
        tabIndex={0}
        aria-activedescendant={focused !== null ? `turn-rail-${sampled[focused]?.turn}` : undefined}
        style={{ left: placement.left, top: placement.top, width: placement.width, height: placement.height }}
        onMouseLeave={() => setHovered(null)}
        onWheel={(event) => {
          const el = containerRef.current;
          if (el) el.scrollTop += event.deltaY;
        }}
        onPointerDown={(event) => {
          scrub.current = { pointerId: event.pointerId, startY: event.clientY, active: false };
        }}
        onPointerMove={(event) => {
          const s = scrub.current;
          if (!s || s.pointerId !== event.pointerId) return;
          if (!s.active && Math.abs(event.clientY - s.startY) > SCRUB_START_PX) {
            s.active = true;
            event.currentTarget.setPointerCapture?.(event.pointerId);
          }
          if (!s.active) return;
          const el = containerRef.current;
          const ratio = Math.min(1, Math.max(0, (event.clientY - placement.top) / placement.height));
          if (el) el.scrollTop = ratio * (el.scrollHeight - el.clientHeight);
          setHovered(tickAt(event.clientY));
        }}
        onPointerUp={(event) => {
          const s = scrub.current;
          scrub.current = null;
          if (s?.active) {
            ignoreClick.current = true;
            event.currentTarget.releasePointerCapture?.(event.pointerId);
            onUserNavigate?.();
          }
        }}
        onKeyDown={(event) => {
          const last = sampled.length - 1;
          const from = focused ?? activeSampled;
          if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            setPreviewHidden(false);
            setFocused(Math.min(last, Math.max(0, from + (event.key === 'ArrowDown' ? 1 : -1))));
          } else if (event.key === 'Home' || event.key === 'End') {
            event.preventDefault();
            const target = event.key === 'Home' ? 0 : last;
            setFocused(target);
            navigate(sampled[target]!);
          } else if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            navigate(sampled[hovered ?? focused ?? activeSampled]!);
          } else if (event.key === 'Escape') {
            setPreviewHidden(true);
          }
        }}
      >
        {sampled.map((tick, i) => (
          <div
            key={`${tick.turn}:${tick.index}`}
            id={`turn-rail-${tick.turn}`}
            role="option"
            aria-selected={i === activeSampled}
            aria-label={`Ход ${tick.turn}: ${tick.label || 'без текста'}`}
            className="turn-rail-tick"
            data-status={tick.status}
            data-active={i === activeSampled ? 'true' : undefined}
            data-preview={i === previewIndex ? 'true' : undefined}
            style={{
              top: tick.ratio * placement.height - hit / 2,
              height: hit,
              transitionDelay: `${Math.round((i / Math.max(1, sampled.length - 1)) * 70)}ms`,
            }}
            onMouseEnter={() => {
              setPreviewHidden(false);
              setHovered(i);
            }}
            onClick={() => {
              if (ignoreClick.current) {
                ignoreClick.current = false;
                return;
              }
              navigate(tick);
            }}
          >
            <span className="turn-rail-bar" />
          </div>
        ))}
      </div>
      {preview ? (
        <div
          className="turn-rail-preview"
          role="tooltip"
          style={{
            left: previewLeft(placement, window.innerWidth),
            top: placement.top + preview.ratio * placement.height,
            width: PREVIEW_WIDTH_PX,
          }}
        >
          <div className="turn-rail-preview-title">{`Ход ${preview.turn}`}</div>
          <div className="turn-rail-preview-label">{preview.label || 'без текста'}</div>
          {statusLine ? <div className="turn-rail-preview-status">{statusLine}</div> : null}
          <div className="turn-rail-preview-reach">{reachStatement(outlineReach, outlineHasEarlier)}</div>
        </div>
      ) : null}
    </div>,
    document.body,
  );
}
