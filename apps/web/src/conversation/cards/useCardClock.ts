// A card's own clock: it ticks once a second while the card has a deadline, unless the caller gives the time.
import { useEffect, useState } from 'react';

const TICK_MS = 1000;

export function useCardClock(given: number | undefined, hasDeadline: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (given !== undefined || !hasDeadline) return undefined;
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [given, hasDeadline]);
  return given ?? now;
}
