// The motion primitives every conversation view shares: rows that rise into place once, bodies that
// open and close, shimmering status text and swapped content. All of them stand still under reduced
// motion and in the "lite" render profile.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { classNames, prefersReducedMotion } from '@quor/ui';
import { isLiteProfile } from '../../shell/renderProfile';
import { nextFrame } from '../../engine/controller/liveStores';

/** Opening a session holds entry animations this long, so stored content shows without motion. */
export const ENTER_HOLD_MS = 720;
const ENTER_ROWS_PER_FRAME = 8;
const ENTER_MAX_INDEX = 5;
const SEEN_SIGNATURES_LIMIT = 2000;
const COLLAPSE_MAX_MS = 600;

export function motionAllowed(): boolean {
  return !prefersReducedMotion() && !isLiteProfile();
}

export interface EnterRow {
  live: boolean;
  signature?: string;
}

export interface EnterMotion {
  arm(): void;
  disarm(): void;
  hold(ms: number): void;
  isArmed(): boolean;
  register(node: HTMLElement, row: EnterRow): void;
}

export interface EnterMotionOptions {
  reducedMotion?: () => boolean;
  now?: () => number;
  requestFrame?: (callback: () => void) => void;
}

export function createEnterMotion(options: EnterMotionOptions = {}): EnterMotion {
  const now = options.now ?? (() => Date.now());
  const still = options.reducedMotion ?? (() => !motionAllowed());
  const requestFrame = options.requestFrame ?? nextFrame;
  let armedFrom: number | null = null;
  let holdUntil = 0;
  let batch: { node: HTMLElement; row: EnterRow }[] = [];
  let flushQueued = false;
  let frameRows = 0;
  let frameAnimated = 0;
  let frameResetQueued = false;
  const seen = new Set<string>();

  const isArmed = () => armedFrom !== null && now() >= armedFrom && now() >= holdUntil;

  const animate = (node: HTMLElement, index: number) => {
    node.setAttribute('data-gv-enter', '');
    node.style.setProperty('--gv-enter-i', String(index));
    const done = (event: AnimationEvent) => {
      if (event.target !== node || event.animationName !== 'gv-enter') return;
      node.removeAttribute('data-gv-enter');
      node.style.removeProperty('--gv-enter-i');
      node.removeEventListener('animationend', done);
      node.removeEventListener('animationcancel', done);
    };
    node.addEventListener('animationend', done);
    node.addEventListener('animationcancel', done);
  };

  const flush = () => {
    flushQueued = false;
    const rows = batch;
    batch = [];
    frameRows += rows.length;
    if (!frameResetQueued) {
      frameResetQueued = true;
      requestFrame(() => {
        frameResetQueued = false;
        frameRows = 0;
        frameAnimated = 0;
      });
    }
    const armed = isArmed();
    const allowed = !still();
    const crowded = frameRows > ENTER_ROWS_PER_FRAME;
    if (armed && allowed && !crowded && rows.length > 1) {
      rows.sort((a, b) => (a.node.compareDocumentPosition(b.node) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    }
    for (const { node, row } of rows) {
      const signature = row.signature;
      const known = signature !== undefined && seen.has(signature);
      if (signature !== undefined && !known) {
        if (seen.size >= SEEN_SIGNATURES_LIMIT) seen.clear();
        seen.add(signature);
      }
      if (!armed || !allowed || crowded || !row.live || known) continue;
      animate(node, Math.min(frameAnimated, ENTER_MAX_INDEX));
      frameAnimated += 1;
    }
  };

  return {
    arm: () => {
      armedFrom = now();
    },
    disarm: () => {
      armedFrom = null;
    },
    hold: (ms: number) => {
      holdUntil = Math.max(holdUntil, now() + ms);
    },
    isArmed,
    register: (node, row) => {
      batch.push({ node, row });
      if (flushQueued) return;
      flushQueued = true;
      queueMicrotask(flush);
    },
  };
}

export const EnterMotionContext = createContext<EnterMotion | null>(null);
/** True inside a turn that is still running. */
export const LiveTurnContext = createContext(false);
/** The transcript's request to stay at its bottom while content grows (null outside a transcript). */
export const TranscriptFollowContext = createContext<(() => void) | null>(null);

/** A ref callback that registers its element once with the enter motion controller. */
export function useEnterMotion(live?: boolean, signature?: string, controller?: EnterMotion | null) {
  const fromContext = useContext(EnterMotionContext);
  const liveTurn = useContext(LiveTurnContext);
  const motion = controller ?? fromContext;
  const registered = useRef<HTMLElement | null>(null);
  const rowLive = live ?? liveTurn;
  return useCallback(
    (node: HTMLElement | null) => {
      if (!node || !motion || registered.current === node) return;
      registered.current = node;
      motion.register(node, signature === undefined ? { live: rowLive } : { live: rowLive, signature });
    },
    [motion, rowLive, signature],
  );
}

// ---------------------------------------------------------------- collapse

export type CollapsePhase = 'open' | 'opening' | 'closing' | 'closed';

export function useCollapsePhase(open: boolean): [CollapsePhase, () => void] {
  const [phase, setPhase] = useState<CollapsePhase>(open ? 'open' : 'closed');
  const openRef = useRef(open);
  useLayoutEffect(() => {
    if (openRef.current === open) return;
    openRef.current = open;
    if (!motionAllowed()) setPhase(open ? 'open' : 'closed');
    else setPhase(open ? 'opening' : 'closing');
  }, [open]);
  const settle = useCallback(() => setPhase(openRef.current ? 'open' : 'closed'), []);
  useEffect(() => {
    if (phase !== 'opening' && phase !== 'closing') return undefined;
    const timer = setTimeout(settle, COLLAPSE_MAX_MS);
    return () => clearTimeout(timer);
  }, [phase, settle]);
  return [phase, settle];
}

export function CollapseBody({
  open,
  phase,
  settle,
  children,
  className,
}: {
  open: boolean;
  phase: CollapsePhase;
  settle: () => void;
  children?: ReactNode;
  className?: string;
}) {
  const follow = useContext(TranscriptFollowContext);
  const lastOpenChildren = useRef<ReactNode>(children);
  if (open) lastOpenChildren.current = children;
  useEffect(() => {
    if (phase !== 'opening' || !follow || typeof requestAnimationFrame !== 'function') return undefined;
    let frame = 0;
    const tick = () => {
      follow();
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [phase, follow]);
  if (phase === 'closed') return null;
  const moving = phase === 'opening' || phase === 'closing';
  return (
    <div
      className={classNames('gv-collapse', className)}
      data-collapse={moving ? phase : undefined}
      onAnimationEnd={(event) => {
        if (event.target === event.currentTarget) settle();
      }}
    >
      <div className="gv-collapse-inner">{phase === 'closing' ? lastOpenChildren.current : children}</div>
    </div>
  );
}

export function Collapse({ open, children, className }: { open: boolean; children?: ReactNode; className?: string }) {
  const [phase, settle] = useCollapsePhase(open);
  return (
    <CollapseBody open={open} phase={phase} settle={settle} className={className}>
      {children}
    </CollapseBody>
  );
}

// ---------------------------------------------------------------- shimmer, swap, changed

export function Shimmer({ text, className, role }: { text: string; className?: string; role?: string }) {
  return (
    <span className={classNames('gv-shimmer', className)} role={role}>
      {text}
      <span className="gv-shimmer-sweep" aria-hidden="true" data-text={text} />
    </span>
  );
}

/** True in the render in which `value` changed (never under reduced motion). */
export function useChanged(value: unknown): boolean {
  const previous = useRef(value);
  const changed = previous.current !== value;
  useEffect(() => {
    previous.current = value;
  });
  return changed && motionAllowed();
}

export function Swap({
  stateKey,
  children,
  className,
  leaving = true,
}: {
  stateKey: string | number;
  children?: ReactNode;
  className?: string;
  leaving?: boolean;
}) {
  const [outgoing, setOutgoing] = useState<{ key: string | number; node: ReactNode } | null>(null);
  const current = useRef({ key: stateKey, node: children });
  const [entered, setEntered] = useState<string | number | null>(null);
  if (current.current.key !== stateKey) {
    const previous = current.current;
    current.current = { key: stateKey, node: children };
    if (motionAllowed()) {
      if (leaving) setOutgoing({ key: previous.key, node: previous.node });
      setEntered(stateKey);
    }
  } else {
    current.current.node = children;
  }
  // An animation that never runs (hidden, cancelled) must not leave the old content behind.
  useEffect(() => {
    if (!outgoing && entered === null) return undefined;
    const timer = setTimeout(() => {
      setOutgoing(null);
      setEntered(null);
    }, COLLAPSE_MAX_MS);
    return () => clearTimeout(timer);
  }, [outgoing, entered]);
  return (
    <span className={classNames('gv-swap', className)}>
      {entered === stateKey ? (
        <span className="gv-swap-in" key={String(stateKey)} onAnimationEnd={() => setEntered(null)}>
          {children}
        </span>
      ) : (
        children
      )}
      {outgoing ? (
        <span
          className="gv-swap-out"
          aria-hidden="true"
          key={`out:${String(outgoing.key)}`}
          onAnimationEnd={() => setOutgoing(null)}
        >
          {outgoing.node}
        </span>
      ) : null}
    </span>
  );
}
