// The daemon's durable turn outline of the current session: the newest page on open, on a session
// change and whenever a turn ends; earlier pages on request, one at a time.
import { useCallback, useEffect, useRef, useState } from 'react';
import { daemonFetch } from '../../daemon/transport';
import {
  applyDurableOutlineEarlierPage,
  applyDurableOutlinePage,
  durableTurnOutlinePath,
  type DurableOutlineState,
} from './outline';

export type OutlineFetch = (path: string) => Promise<Response>;

const LOADING: DurableOutlineState = { status: 'loading', entries: [], nextBefore: null };
const UNAVAILABLE: DurableOutlineState = { status: 'unavailable', entries: [], nextBefore: null };

async function readJson(fetcher: OutlineFetch, path: string): Promise<unknown> {
  const response = await fetcher(path);
  if (!response.ok) throw new Error(`outline: ${response.status}`);
  return response.json();
}

export interface DurableTurnOutline {
  state: DurableOutlineState;
  loadingEarlier: boolean;
  loadEarlier: () => void;
}

export function useDurableTurnOutline(
  sessionId: string | null,
  refreshKey: unknown,
  { enabled = true, fetcher = (path: string) => daemonFetch(path) }: { enabled?: boolean; fetcher?: OutlineFetch } = {},
): DurableTurnOutline {
  const [state, setState] = useState<DurableOutlineState>(LOADING);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const current = useRef(sessionId);
  current.current = sessionId;
  const fetchRef = useRef(fetcher);
  fetchRef.current = fetcher;
  const stateRef = useRef(state);
  stateRef.current = state;

  useEffect(() => {
    setState(LOADING);
    if (!sessionId || !enabled) {
      setState(UNAVAILABLE);
      return undefined;
    }
    let alive = true;
    readJson(fetchRef.current, durableTurnOutlinePath(sessionId))
      .then((page) => alive && setState(applyDurableOutlinePage(page)))
      .catch(() => alive && setState(UNAVAILABLE));
    return () => {
      alive = false;
    };
  }, [sessionId, refreshKey, enabled]);

  const busy = useRef(false);
  const loadEarlier = useCallback(() => {
    const session = current.current;
    const before = stateRef.current.nextBefore;
    if (busy.current || !session || stateRef.current.status !== 'durable' || before === null) return;
    busy.current = true;
    setLoadingEarlier(true);
    readJson(fetchRef.current, durableTurnOutlinePath(session, before))
      .then((page) => {
        // An answer for a session that is no longer current is dropped.
        if (current.current === session) setState((s) => applyDurableOutlineEarlierPage(s, page));
      })
      .catch(() => {})
      .finally(() => {
        busy.current = false;
        setLoadingEarlier(false);
      });
  }, []);

  return { state, loadingEarlier, loadEarlier };
}
