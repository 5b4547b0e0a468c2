// The daemon's journal of one session (GET /sessions/{id}/events). Lookups that overlap share one request;
// the shared entry goes as soon as the request settles, so the next reader sees a fresh journal.
import { daemonFetch } from './transport';

export type EventsFetch = (path: string) => Promise<Response>;

const inFlight = new Map<string, Promise<unknown[]>>();

export function sessionEventsPath(sessionId: string): string {
  return `/sessions/${encodeURIComponent(sessionId)}/events`;
}

/** The session's journal events; rejects when the daemon refuses or answers without an `events` list. */
export function readSessionEvents(
  sessionId: string,
  fetcher: EventsFetch = (path) => daemonFetch(path),
): Promise<unknown[]> {
  const running = inFlight.get(sessionId);
  if (running) return running;
  const work = (async () => {
    const response = await fetcher(sessionEventsPath(sessionId));
    if (!response.ok) throw new Error(`session events: HTTP ${response.status}`);
    const body = (await response.json()) as { events?: unknown } | null;
    if (!body || !Array.isArray(body.events)) throw new Error('session events: no events list');
    return body.events as unknown[];
  })();
  inFlight.set(sessionId, work);
  const drop = () => {
    if (inFlight.get(sessionId) === work) inFlight.delete(sessionId);
  };
  work.then(drop, drop);
  return work;
}
