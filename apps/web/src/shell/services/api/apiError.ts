// The one error type of the page's HTTP clients: a Russian message that never carries a credential, the
// HTTP status (0 without a response, 408 for a local time-out) and an optional code.

export interface ApiErrorInit {
  status: number;
  code?: string;
  details?: unknown;
  failure?: unknown;
  transportAttempts?: number;
  retryAfterMs?: number;
}

export class ApiError extends Error {
  override name = 'ApiError';
  status: number;
  code?: string;
  details?: unknown;
  failure?: unknown;
  transportAttempts?: number;
  retryAfterMs?: number;

  constructor(message: string, init: ApiErrorInit) {
    super(message);
    this.status = init.status;
    if (init.code !== undefined) this.code = init.code;
    if (init.details !== undefined) this.details = init.details;
    if (init.failure !== undefined) this.failure = init.failure;
    if (init.transportAttempts !== undefined) this.transportAttempts = init.transportAttempts;
    if (init.retryAfterMs !== undefined) this.retryAfterMs = init.retryAfterMs;
  }
}

/**
 * Retry-After as milliseconds: a number of seconds (rounded), or an HTTP date as the time left until it,
 * never below 0; undefined when absent or unreadable.
 */
export function parseRetryAfter(value: string | null | undefined, now: number = Date.now()): number | undefined {
  if (value === null || value === undefined) return undefined;
  const text = value.trim();
  if (text === '') return undefined;
  if (/^\d+(\.\d+)?$/.test(text)) return Math.round(Number(text) * 1000);
  if (/^\d/.test(text) || text.startsWith('-')) return undefined;
  const at = Date.parse(text);
  if (Number.isNaN(at)) return undefined;
  return Math.max(0, at - now);
}
