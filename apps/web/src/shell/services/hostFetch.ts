// HTTP requests through the host's HTTP plug-in, for code that must reach a service from inside the desktop
// shell (the shell only lets requests through to the addresses its permission scope allows).
//
// The plug-in's protocol: "plugin:http|fetch" checks the request and answers its id; "fetch_send" answers
// the final response head once redirects are followed; "fetch_read_body" answers the next bytes
// ({data: base64, done}); "fetch_cancel" and "fetch_cancel_body" stop the request or drop its body.

import { callHost, resolveInvoke, type InvokeFn, type InvokeOption } from './bridge';
import { errorMessage } from '../../values';

export const HTTP_COMMANDS = {
  fetch: 'plugin:http|fetch',
  send: 'plugin:http|fetch_send',
  readBody: 'plugin:http|fetch_read_body',
  cancel: 'plugin:http|fetch_cancel',
  cancelBody: 'plugin:http|fetch_cancel_body',
} as const;

export type HostHeadersInit = Headers | Record<string, string> | Array<[string, string]>;
export type HostFetchBody = string | ArrayBuffer | ArrayBufferView | null;

export interface HostFetchInit {
  method?: string;
  headers?: HostHeadersInit;
  body?: HostFetchBody;
  signal?: AbortSignal | null;
  /** The whole request, body included, must end within this time; the host enforces it. */
  timeoutMs?: number;
  /** A body longer than this fails while it is read (a larger declared length fails at once). */
  maxBytes?: number;
  /** "manual": the host follows no redirect and the redirect itself is the response. */
  redirect?: 'follow' | 'manual';
  /** The service's name the host shows when it asks the user to allow an address outside its scope. */
  consentLabel?: string;
}

export type HostFetchErrorKind = 'unavailable' | 'scope' | 'timeout' | 'too_large' | 'network' | 'protocol';

export class HostFetchError extends Error {
  readonly kind: HostFetchErrorKind;
  constructor(kind: HostFetchErrorKind, message: string) {
    super(message);
    this.name = 'HostFetchError';
    this.kind = kind;
  }
}

export interface HostResponseHead {
  status: number;
  statusText: string;
  /** The address of the final response, after redirects. */
  url: string;
  ok: boolean;
  headers: Headers;
  /** The response's header lines as received: order, case and repeated names kept. */
  rawHeaders: Array<[string, string]>;
}

export interface HostBodyReader {
  read(): Promise<{ done: true; value: undefined } | { done: false; value: Uint8Array }>;
  /** Drops the rest of the body. */
  cancel(): Promise<void>;
}

export interface HostStreamResponse extends HostResponseHead {
  body: HostBodyReader;
}

export interface HostResponse extends HostResponseHead {
  body: Uint8Array;
  text(): string;
  json(): unknown;
}

const NO_HOST = 'the host HTTP transport is not available';

/** The plug-in's fixed failure texts, read back into kinds. */
export function classifyHostFailure(reason: unknown): HostFetchError {
  if (typeof reason !== 'string' || reason.trim() === '') {
    const message = errorMessage(reason) || 'the host HTTP request failed without a reason';
    return new HostFetchError('network', message);
  }
  if (reason.startsWith('url not allowed on the configured scope')) return new HostFetchError('scope', reason);
  if (reason.startsWith('request timed out after')) return new HostFetchError('timeout', reason);
  if (reason.startsWith('response body exceeds the limit of')) return new HostFetchError('too_large', reason);
  const refusedGrant = /^Command plugin:http\|\w+ not allowed by ACL$/.test(reason);
  if (refusedGrant || / is not available in this application$/.test(reason))
    return new HostFetchError('unavailable', reason);
  return new HostFetchError('network', reason);
}

function abortReason(signal: AbortSignal): unknown {
  if (signal.reason !== undefined) return signal.reason;
  return new DOMException('The operation was aborted.', 'AbortError');
}

function bytesOf(body: ArrayBuffer | ArrayBufferView): Uint8Array {
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function headerPairs(init: HostHeadersInit | undefined): Array<[string, string]> {
  if (!init) return [];
  if (Array.isArray(init)) return init.map(([n, v]) => [String(n), String(v)]);
  if (typeof Headers !== 'undefined' && init instanceof Headers) {
    const out: Array<[string, string]> = [];
    init.forEach((value, name) => out.push([name, value]));
    return out;
  }
  return Object.entries(init as Record<string, string>).map(([n, v]) => [n, String(v)]);
}

function hasHeader(pairs: Array<[string, string]>, name: string): boolean {
  return pairs.some(([n]) => n.toLowerCase() === name);
}

function requestArgs(url: string, init: HostFetchInit): Record<string, unknown> {
  const headers = headerPairs(init.headers);
  let body: string | null = null;
  if (init.body !== undefined && init.body !== null) {
    if (typeof init.body === 'string') {
      // A text body is UTF-8 and says so, as the browser's fetch does.
      if (!hasHeader(headers, 'content-type')) headers.push(['Content-Type', 'text/plain;charset=UTF-8']);
      body = bytesToBase64(new TextEncoder().encode(init.body));
    } else {
      body = bytesToBase64(bytesOf(init.body));
    }
  }
  return {
    method: init.method ?? 'GET',
    url,
    headers,
    body,
    maxRedirects: init.redirect === 'manual' ? 0 : null,
    timeoutMs: init.timeoutMs ?? null,
    maxBytes: init.maxBytes ?? null,
    ...(init.consentLabel !== undefined ? { consentLabel: init.consentLabel } : {}),
  };
}

function readHead(value: unknown): HostResponseHead & { rid: number } {
  if (value === null || typeof value !== 'object') {
    throw new HostFetchError('protocol', 'the host sent no response head');
  }
  const v = value as Record<string, unknown>;
  if (typeof v.status !== 'number' || typeof v.rid !== 'number' || !Array.isArray(v.headers)) {
    throw new HostFetchError('protocol', 'the host sent a malformed response head');
  }
  const rawHeaders: Array<[string, string]> = [];
  for (const pair of v.headers) {
    if (Array.isArray(pair) && pair.length === 2 && typeof pair[0] === 'string' && typeof pair[1] === 'string') {
      rawHeaders.push([pair[0], pair[1]]);
    }
  }
  const headers = new Headers();
  for (const [n, val] of rawHeaders) {
    try {
      headers.append(n, val);
    } catch {
      // a name the Headers class refuses stays in rawHeaders only
    }
  }
  return {
    status: v.status,
    statusText: typeof v.statusText === 'string' ? v.statusText : '',
    url: typeof v.url === 'string' ? v.url : '',
    ok: v.status >= 200 && v.status <= 299,
    headers,
    rawHeaders,
    rid: v.rid,
  };
}

function readChunk(value: unknown): { data: Uint8Array; done: boolean } {
  if (value === null || typeof value !== 'object') throw new HostFetchError('protocol', 'the host sent no body chunk');
  const v = value as Record<string, unknown>;
  if (typeof v.data !== 'string' || typeof v.done !== 'boolean') {
    throw new HostFetchError('protocol', 'the host sent a malformed body chunk');
  }
  return { data: base64ToBytes(v.data), done: v.done };
}

/** Sends a request and answers when the response head is in; the body is read from `body`. */
export async function openHostFetch(
  url: string,
  init: HostFetchInit = {},
  options?: InvokeOption,
): Promise<HostStreamResponse> {
  const invoke: InvokeFn | null = resolveInvoke(options);
  if (!invoke) throw new HostFetchError('unavailable', NO_HOST);
  const signal = init.signal ?? null;
  if (signal?.aborted) throw abortReason(signal);

  const args = requestArgs(url, init);
  let rid: number;
  try {
    const answer = await callHost(invoke, HTTP_COMMANDS.fetch, args);
    if (typeof answer !== 'number') throw new HostFetchError('protocol', 'the host answered no request id');
    rid = answer;
  } catch (error) {
    if (signal?.aborted) throw abortReason(signal);
    throw error instanceof HostFetchError ? error : classifyHostFailure(error);
  }
  if (signal?.aborted) {
    callHost(invoke, HTTP_COMMANDS.cancel, { rid }).catch(() => undefined);
    throw abortReason(signal);
  }

  let headArrived = false;
  let finished = false;
  let abortWaiter: ((reason: unknown) => void) | null = null;
  const onAbort = () => {
    if (finished) return;
    finished = true;
    // The host answers what is still waiting with "request cancelled"; the caller sees the abort instead.
    callHost(invoke, headArrived ? HTTP_COMMANDS.cancelBody : HTTP_COMMANDS.cancel, { rid }).catch(() => undefined);
    abortWaiter?.(abortReason(signal as AbortSignal));
  };
  signal?.addEventListener('abort', onAbort, { once: true });
  const settle = () => {
    finished = true;
    signal?.removeEventListener('abort', onAbort);
  };
  const untilAbort = new Promise<never>((_, reject) => {
    abortWaiter = reject;
  });
  untilAbort.catch(() => undefined);
  const guarded = async <T>(work: Promise<T>): Promise<T> => {
    try {
      return await Promise.race([work, untilAbort]);
    } catch (error) {
      if (signal?.aborted) throw abortReason(signal);
      throw error instanceof HostFetchError ? error : classifyHostFailure(error);
    }
  };

  let head: HostResponseHead & { rid: number };
  try {
    head = readHead(await guarded(callHost(invoke, HTTP_COMMANDS.send, { rid })));
  } catch (error) {
    if (!finished) {
      settle();
      callHost(invoke, HTTP_COMMANDS.cancel, { rid }).catch(() => undefined);
    }
    throw error;
  }
  headArrived = true;
  const bodyRid = head.rid;

  const reader: HostBodyReader = {
    async read() {
      for (;;) {
        if (signal?.aborted) throw abortReason(signal);
        if (finished) return { done: true, value: undefined };
        let chunk: { data: Uint8Array; done: boolean };
        try {
          chunk = readChunk(await guarded(callHost(invoke, HTTP_COMMANDS.readBody, { rid: bodyRid })));
        } catch (error) {
          if (!finished) {
            settle();
            callHost(invoke, HTTP_COMMANDS.cancelBody, { rid: bodyRid }).catch(() => undefined);
          }
          throw error;
        }
        if (chunk.done) settle();
        if (chunk.data.length > 0) return { done: false, value: chunk.data };
      }
    },
    async cancel() {
      if (finished) return;
      settle();
      await callHost(invoke, HTTP_COMMANDS.cancelBody, { rid: bodyRid }).catch(() => undefined);
    },
  };
  return {
    status: head.status,
    statusText: head.statusText,
    url: head.url,
    ok: head.ok,
    headers: head.headers,
    rawHeaders: head.rawHeaders,
    body: reader,
  };
}

/** A fetch-like request through the host: the whole body is read before it answers. */
export async function hostFetch(url: string, init: HostFetchInit = {}, options?: InvokeOption): Promise<HostResponse> {
  const response = await openHostFetch(url, init, options);
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const next = await response.body.read();
    if (next.done) break;
    parts.push(next.value);
    size += next.value.length;
  }
  const body = new Uint8Array(size);
  let offset = 0;
  for (const p of parts) {
    body.set(p, offset);
    offset += p.length;
  }
  return {
    status: response.status,
    statusText: response.statusText,
    url: response.url,
    ok: response.ok,
    headers: response.headers,
    rawHeaders: response.rawHeaders,
    body,
    text: () => new TextDecoder().decode(body),
    json: () => JSON.parse(new TextDecoder().decode(body)) as unknown,
  };
}

/** The host event that has it forget the user's answer about an address's origin. */
export const PROVIDER_REMOVED_EVENT = 'quor://provider-removed';

function originOf(url: string): string | null {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

/**
 * A provider was removed: unless another provider still uses its origin, the host forgets that the user
 * allowed it, so a provider added there later is asked about again. Outside the host, or on a failure,
 * nothing happens.
 */
export async function forgetProviderOrigin(
  removedUrl: string,
  remainingUrls: string[],
  options?: InvokeOption,
): Promise<void> {
  const origin = originOf(removedUrl);
  const invoke = resolveInvoke(options);
  if (!invoke || origin === null || origin === 'null') return;
  if (remainingUrls.some((url) => originOf(url) === origin)) return;
  try {
    await callHost(invoke, 'plugin:event|emit', { event: PROVIDER_REMOVED_EVENT, payload: { url: removedUrl } });
  } catch {
    // Only a later question is lost: the answer stays as it was.
  }
}
