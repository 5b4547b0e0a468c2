// Pointer drags of the three resize handles: the primary button only, one drag at a time, at most one
// application per animation frame, and the last offset applied when the drag ends.
import { useCallback, useEffect, useRef, type PointerEvent as ReactPointerEvent } from 'react';

export interface ResizeDragOptions {
  /** Called once when a drag starts; its result is passed back with every offset. */
  begin: () => number;
  apply: (dx: number, start: number) => void;
  setResizing: (resizing: boolean) => void;
}

interface DragState {
  pointerId: number;
  handle: HTMLElement;
  originX: number;
  lastX: number;
  appliedX: number;
  start: number;
  frame: number;
  end: () => void;
}

export function useResizeDrag({ begin, apply, setResizing }: ResizeDragOptions) {
  const drag = useRef<DragState | null>(null);
  const options = useRef({ begin, apply, setResizing });
  options.current = { begin, apply, setResizing };

  const onPointerDown = useCallback((event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0 || drag.current) return;
    event.preventDefault();
    const handle = event.currentTarget;
    const pointerId = event.pointerId;
    try {
      handle.setPointerCapture(pointerId);
    } catch {
      /* a pointer that is already gone still drags until its up event */
    }
    const flush = (state: DragState) => {
      if (state.lastX === state.appliedX) return;
      state.appliedX = state.lastX;
      options.current.apply(state.lastX - state.originX, state.start);
    };
    const onMove = (e: PointerEvent) => {
      const state = drag.current;
      if (!state || e.pointerId !== state.pointerId) return;
      state.lastX = e.clientX;
      if (state.frame) return;
      state.frame = requestAnimationFrame(() => {
        state.frame = 0;
        flush(state);
      });
    };
    const onUp = (e: PointerEvent) => {
      const state = drag.current;
      if (!state || e.pointerId !== state.pointerId) return;
      if (e.type === 'pointerup') state.lastX = e.clientX;
      state.end();
    };
    const state: DragState = {
      pointerId,
      handle,
      originX: event.clientX,
      lastX: event.clientX,
      appliedX: event.clientX,
      start: options.current.begin(),
      frame: 0,
      end: () => {
        window.removeEventListener('pointermove', onMove);
        window.removeEventListener('pointerup', onUp);
        window.removeEventListener('pointercancel', onUp);
        window.removeEventListener('lostpointercapture', onUp);
        if (state.frame) cancelAnimationFrame(state.frame);
        state.frame = 0;
        try {
          if (handle.hasPointerCapture?.(pointerId)) handle.releasePointerCapture(pointerId);
        } catch {
          /* capture already gone */
        }
        drag.current = null;
        flush(state);
        options.current.setResizing(false);
      },
    };
    drag.current = state;
    // On the window, so a handle that leaves the document mid-drag (the inspector turning into a drawer)
    // cannot leave the drag, and with it the saving of the layout, stuck.
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onUp);
    window.addEventListener('lostpointercapture', onUp);
    options.current.setResizing(true);
  }, []);

  // Unmounting ends a drag in progress.
  useEffect(() => () => drag.current?.end(), []);

  return onPointerDown;
}
