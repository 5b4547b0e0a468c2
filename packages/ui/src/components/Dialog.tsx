import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { classNames } from '../class-names';
import { DIALOG_EXIT_MS, Z_LAYER, useReducedMotion } from '../motion';
import { displacedFocus, makeInert } from '../overlay/inert';
import { isOtherDialogOpen, isTopDialog, popDialog, pushDialog, type OverlayStack } from '../overlay/dialog-stack';
import { accessibleName, focusableWithin, nextInCycle } from '../overlay/focusable';
import { IconButton } from './Button';

export type DialogLayer = 'overlay' | 'nested';

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  children?: ReactNode;
  width?: number;
  className?: string;
  layer?: DialogLayer;
  scrollBody?: boolean;
  backgroundInertSelector?: string;
  /**
   * The stack to join instead of the generic dialogs' own (the shell's modal stack). On such a stack
   * the dialog also leaves Escape and Tab to any other generic dialog open above it.
   */
  stack?: OverlayStack;
}

const GENERIC_STACK: OverlayStack = { push: pushDialog, pop: popDialog, isTop: isTopDialog };

type Phase = 'open' | 'closing' | 'closed';

const CLOSE_LABEL = 'Закрыть';
const ENABLED = ':not([disabled])';

function initialFocus(dialog: HTMLElement): HTMLElement | null {
  const marked = dialog.querySelector<HTMLElement>('[data-autofocus]');
  if (marked) return marked;
  const field = dialog.querySelector<HTMLElement>(
    `input${ENABLED}:not([type="hidden"]), textarea${ENABLED}, select${ENABLED}`,
  );
  if (field) return field;
  const buttons = [...dialog.querySelectorAll<HTMLElement>(`button${ENABLED}`)];
  return buttons.find((b) => accessibleName(b) !== CLOSE_LABEL) ?? buttons[0] ?? null;
}

export function Dialog({
  open,
  onClose,
  title,
  children,
  width = 460,
  className,
  layer = 'overlay',
  scrollBody = true,
  backgroundInertSelector = '.app-frame',
  stack,
}: DialogProps) {
  const reduced = useReducedMotion();
  const [phase, setPhase] = useState<Phase>(open ? 'open' : 'closed');
  const dialogRef = useRef<HTMLDivElement>(null);
  const overlayRef = useRef<HTMLDivElement>(null);
  const pressOnBackdrop = useRef(false);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const titleId = `quor-dialog-title-${useId()}`;
  const hasTitle = title !== undefined && title !== null && title !== '';

  // Opening shows at once; closing keeps the exit animation on screen before unmounting.
  useEffect(() => {
    if (open) {
      setPhase('open');
      return undefined;
    }
    if (reduced) {
      setPhase('closed');
      return undefined;
    }
    setPhase((p) => (p === 'closed' ? p : 'closing'));
    const timer = setTimeout(() => setPhase('closed'), DIALOG_EXIT_MS);
    return () => clearTimeout(timer);
  }, [open, reduced]);

  useEffect(() => {
    if (!open) return undefined;
    const token = Symbol('dialog');
    const joined = stack ?? GENERIC_STACK;
    const onTop = () => joined.isTop(token) && (joined === GENERIC_STACK || !isOtherDialogOpen(overlayRef.current));
    joined.push(token);
    const active = document.activeElement;
    const previous = active instanceof HTMLElement && active !== document.body ? active : displacedFocus();
    const release = makeInert(document.querySelector(backgroundInertSelector));
    const frame = requestAnimationFrame(() => {
      const dialog = dialogRef.current;
      if (dialog) initialFocus(dialog)?.focus();
    });
    const onKey = (event: KeyboardEvent) => {
      if (!onTop()) return;
      if (event.key === 'Escape') {
        event.stopPropagation();
        event.preventDefault();
        onCloseRef.current();
        return;
      }
      if (event.key === 'Tab') {
        const dialog = dialogRef.current;
        if (!dialog) return;
        event.preventDefault();
        nextInCycle(focusableWithin(dialog), document.activeElement, event.shiftKey)?.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener('keydown', onKey, true);
      joined.pop(token);
      release();
      // After the whole commit: an owner further up may still hold the background inert here.
      queueMicrotask(() => {
        if (previous && previous.isConnected) previous.focus();
      });
    };
  }, [open, backgroundInertSelector, stack]);

  // An opening dialog is in the document in the same commit, so the effect's next frame finds what to focus.
  if ((phase === 'closed' && !open) || typeof document === 'undefined') return null;
  const state = open ? 'open' : 'closing';

  return createPortal(
    <div
      ref={overlayRef}
      className="quor-overlay"
      data-state={state}
      data-layer={layer}
      style={{ zIndex: layer === 'nested' ? Z_LAYER.nested : Z_LAYER.overlay }}
      onPointerDown={(e) => {
        pressOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const began = pressOnBackdrop.current;
        pressOnBackdrop.current = false;
        if (began && e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={hasTitle ? titleId : undefined}
        className={classNames('quor-dialog', scrollBody && 'quor-dialog--scroll', className)}
        style={{ width: `min(calc(100% - 32px), ${width}px)` }}
      >
        <header className="quor-dialog__header">
          <h2 id={titleId} className="quor-dialog__title">
            {title}
          </h2>
          <IconButton title={CLOSE_LABEL} onClick={() => onCloseRef.current()}>
            ✕
          </IconButton>
        </header>
        <div className="quor-dialog__body" data-dialog-body={scrollBody ? 'scrollable' : undefined}>
          {children}
        </div>
      </div>
    </div>,
    document.body,
  );
}
