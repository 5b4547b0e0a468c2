// The side drawer of the workspace (inspector, navigation, settings sheet, devices). It is modal: it takes
// the top of the modal stack, silences the frame and keeps Tab inside until it closes.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { DRAWER_EXIT_MS, StrokeIcon, prefersReducedMotion } from '@quor/ui';
import { isDialogOpen, isSelectListOpen } from './overlayStacks';
import { focusBeforeOverlay } from './focusables';
import { useModalKeys } from './useModalKeys';
import './drawer.css';

export type DrawerSide = 'right' | 'left' | 'center';
type Phase = 'opening' | 'open' | 'closing';

export interface TaskDrawerProps {
  title: string;
  side?: DrawerSide;
  onClose: () => void;
  children?: ReactNode;
}

// The drawer's close glyphs: a cross at the side, a back arrow on the centred sheet.
const CROSS_PATH = 'M6 6l12 12M18 6L6 18';
const BACK_PATH = 'M19 12H5M11 6l-6 6 6 6';

export function TaskDrawer({ title, side = 'right', onClose, children }: TaskDrawerProps) {
  const [phase, setPhase] = useState<Phase>(() => (prefersReducedMotion() ? 'open' : 'opening'));
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const panelRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const titleId = `task-drawer-title-${useId()}`;
  // Read while rendering, before the drawer takes the focus (a re-run effect would see its own button).
  const [opener] = useState(focusBeforeOverlay);

  const close = useCallback(() => {
    if (phaseRef.current === 'closing') return;
    const immediate = phaseRef.current === 'opening' || prefersReducedMotion();
    phaseRef.current = 'closing';
    setPhase('closing');
    if (immediate) onCloseRef.current();
    else closeTimer.current = setTimeout(() => onCloseRef.current(), DRAWER_EXIT_MS);
  }, []);

  // Two frames after mounting the entrance transition has a start state to run from.
  useEffect(() => {
    if (phaseRef.current !== 'opening') return undefined;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        if (phaseRef.current === 'opening') setPhase('open');
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, []);

  useModalKeys(
    true,
    panelRef,
    closeRef,
    (event) => {
      // An open list inside takes this Escape itself (its listener comes later in the same phase).
      if (event.key !== 'Escape' || event.defaultPrevented || isDialogOpen() || isSelectListOpen()) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      close();
    },
    { opener: () => opener, passTab: isDialogOpen, restoreAfterCommit: true },
  );

  useEffect(
    () => () => {
      if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    },
    [],
  );

  if (typeof document === 'undefined') return null;
  const closeLabel = `Закрыть: ${title}`;
  const closeButton = (
    <button
      ref={closeRef}
      type="button"
      className="task-drawer-close quor-icon-btn quor-motion quor-press"
      aria-label={closeLabel}
      title={closeLabel}
      onClick={close}
    >
      <StrokeIcon path={side === 'center' ? BACK_PATH : CROSS_PATH} size={16} strokeWidth={1.8} />
    </button>
  );
  return createPortal(
    <div
      className={`task-drawer-backdrop task-drawer-backdrop--${side}`}
      data-state={phase}
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div
        ref={panelRef}
        className={`task-drawer task-drawer--${side}`}
        data-state={phase}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        <header className="task-drawer-header">
          {side === 'center' ? closeButton : null}
          <h2 id={titleId} className="task-drawer-title">
            {title}
          </h2>
          {side === 'center' ? null : closeButton}
        </header>
        <div className="task-drawer-content">{children}</div>
      </div>
    </div>,
    document.body,
  );
}
