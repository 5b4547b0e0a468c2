// Admission of long-running requests per http origin: a browser keeps few connections per host, and a
// handful of streaming or waiting requests must not starve the short ones behind them.

export const ORIGIN_SLOT_CAPACITY = 4;
export const SLOT_WAIT_ABORTED_TEXT = 'The request was aborted while waiting for a connection.';

export type ReleaseSlot = () => void;

interface Waiter {
  admit: (release: ReleaseSlot) => void;
}

interface OriginState {
  active: number;
  queue: Waiter[];
}

const origins = new Map<string, OriginState>();

function slotAbortError(): DOMException {
  return new DOMException(SLOT_WAIT_ABORTED_TEXT, 'AbortError');
}

function pageAddress(): string {
  try {
    return typeof location !== 'undefined' && location.href ? location.href : 'http://localhost/';
  } catch {
    return 'http://localhost/';
  }
}

function releaseFor(state: OriginState): ReleaseSlot {
  let released = false;
  return () => {
    if (released) return;
    released = true;
    state.active = Math.max(0, state.active - 1);
    while (state.active < ORIGIN_SLOT_CAPACITY && state.queue.length > 0) {
      const next = state.queue.shift()!;
      state.active += 1;
      next.admit(releaseFor(state));
    }
  };
}

/** Waits for one of the origin's slots; https origins are never limited, priority requests never wait. */
export function acquireOriginSlot(
  url: string,
  signal?: AbortSignal | null,
  options: { priority?: boolean } = {},
): Promise<ReleaseSlot> {
  let origin: string;
  try {
    const parsed = new URL(url, pageAddress());
    if (parsed.protocol !== 'http:') return Promise.resolve(() => {});
    origin = parsed.origin;
  } catch {
    return Promise.resolve(() => {});
  }
  if (signal?.aborted) return Promise.reject(slotAbortError());
  let state = origins.get(origin);
  if (!state) {
    state = { active: 0, queue: [] };
    origins.set(origin, state);
  }
  const s = state;
  if (options.priority === true || s.active < ORIGIN_SLOT_CAPACITY) {
    s.active += 1;
    return Promise.resolve(releaseFor(s));
  }
  return new Promise<ReleaseSlot>((resolve, reject) => {
    const onAbort = () => {
      const index = s.queue.indexOf(waiter);
      if (index >= 0) s.queue.splice(index, 1);
      reject(slotAbortError());
    };
    const waiter: Waiter = {
      admit: (release) => {
        signal?.removeEventListener('abort', onAbort);
        resolve(release);
      },
    };
    s.queue.push(waiter);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export function isLongDaemonRequest(method: string | undefined, path: string): boolean {
  const cut = path.indexOf('?');
  const route = (cut >= 0 ? path.slice(0, cut) : path).split('#')[0] ?? '';
  const query = cut >= 0 ? (path.slice(cut + 1).split('#')[0] ?? '') : '';
  if (route.endsWith('/cancel') || route.endsWith('/kill')) return false;
  const verb = (method ?? 'GET').toUpperCase();
  if (verb === 'POST') {
    if (['/tools/shell', '/tools/web_fetch', '/tools/web_search', '/tools/docs_search'].includes(route)) return true;
    if (route.startsWith('/tools/approvals/')) return true;
    if (/^\/mcp\/[^/]+\/call$/.test(route)) return true;
  }
  if (route.startsWith('/runs/') && route.endsWith('/events')) return true;
  return route.startsWith('/jobs/') && new URLSearchParams(query).has('wait');
}
