import { useCallback, useEffect, useRef, useState } from 'react';

/** How long the first click of a destructive button keeps it armed. */
export const ARMED_CONFIRM_TIMEOUT_MS = 5000;

export interface ArmedConfirm {
  armed: boolean;
  /** First call arms; a second call while armed runs the action and disarms. */
  press: (action: () => void) => void;
  disarm: () => void;
}

export function useArmedConfirm(timeoutMs: number = ARMED_CONFIRM_TIMEOUT_MS): ArmedConfirm {
  const [armed, setArmed] = useState(false);
  const armedRef = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const clearTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const disarm = useCallback(() => {
    clearTimer();
    armedRef.current = false;
    setArmed(false);
  }, []);
  const press = useCallback(
    (action: () => void) => {
      if (armedRef.current) {
        disarm();
        action();
        return;
      }
      armedRef.current = true;
      setArmed(true);
      clearTimer();
      timer.current = setTimeout(disarm, timeoutMs);
    },
    [disarm, timeoutMs],
  );
  useEffect(() => clearTimer, []);
  return { armed, press, disarm };
}
