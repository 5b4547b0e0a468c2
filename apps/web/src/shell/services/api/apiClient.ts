// The page's HTTP client of OpenAI-compatible services: the vendor account and model service, and (with an
// empty prefix, no refresh and a fixed key) the user's own providers. Transport, authorisation, single-flight
// token refresh, bounded bodies and time limits, and error texts that never carry a credential.
import { isObject } from '../../../values';
import { recordAppLog } from '../appLog';
import { ApiError, parseRetryAfter } from './apiError';
import { anySignal, BodyTooLargeError, deadlineSignal, readBodyCapped } from './bodies';
import { collapseWhitespace, cutCodePoints, cutWithEllipsis, MAX_SHOWN_MESSAGE_CHARS, redactSecrets } from './redact';
import { memoryTokenStore, type TokenPair, type TokenStore } from './tokenStores';
import { normalizeModelList, type ModelList } from './models';
import {
  completeChat,
  DEFAULT_STREAM_RETRY_BASE_MS,
  normalizeStreamAttempts,
  streamChat,
  type ChatSettings,
  type ChatTransport,
  type StreamSlot,
} from './chatStream';
import { endpointRoot, sharedWireRouter, WireRouter, type RouterStorage, type WireSnapshot } from '../model/wireRouter';
import type { ChatCompletion, ChatRequest, ChatStreamHandlers, WireApiChoice } from '../model/types';

export type FetchLike = (
  url: string,
  init: RequestInit & { maxBytes?: number; timeoutMs?: number; consentLabel?: string },
) => Promise<Response>;

export const DEFAULT_REQUEST_TIMEOUT_MS = 120_000;
export const DEFAULT_STREAM_IDLE_TIMEOUT_MS = 125_000;
export const MAX_SUCCESS_BODY_BYTES = 1_048_576;
export const MAX_ERROR_BODY_BYTES = 65_536;
export const ERROR_BODY_TIMEOUT_MS = 5_000;
export const MAX_REFRESH_BODY_BYTES = 65_536;
export const MAX_MESSAGE_CHARS = MAX_SHOWN_MESSAGE_CHARS;
export const MAX_TRANSPORT_TEXT_CHARS = 160;
export const MAX_HTML_TITLE_CHARS = 160;
export const MAX_HTML_MESSAGE_CHARS = 200;

const AUTH_PREFIX = '/auth/';
const REFRESH_PATH = '/auth/refresh';
const PROFILE_PATH = '/auth/me';
/** Body members of "/auth/" requests that never appear in a shown message. */
const BODY_SECRET_FIELDS = ['password', 'pending_token', 'turnstile_token', 'code'] as const;

const GENERIC_TRANSPORT_TEXTS = new Set([
  'load failed',
  'failed to fetch',
  'networkerror when attempting to fetch resource.',
  'network request failed',
  'the internet connection appears to be offline.',
]);

/** A browser's own wording of "the request did not get through" (English whatever the page's language). */
export function isGenericTransportText(text: string): boolean {
  return GENERIC_TRANSPORT_TEXTS.has(text.trim().toLowerCase());
}

/** Who a transport failure names: the vendor's service unless the client belongs to an own provider. */
export const VENDOR_TRANSPORT_PEER = 'сервисом Plenara';

function transportText(peer: string, detail?: string): string {
  return `Не удалось связаться с ${peer}${detail !== undefined ? `: ${detail}` : ''}. Проверьте подключение к сети и повторите попытку.`;
}
export const TIMEOUT_TEXT = 'Сервер не ответил вовремя. Повторите запрос.';
export const UNAUTHORIZED_TEXT = 'Запрос отклонён: проверьте вход и ключ провайдера.';

export interface ApiClientOptions {
  baseUrl: string;
  fetch?: FetchLike | null;
  tokenStore?: TokenStore;
  onTokenChange?: (pair: TokenPair | null) => void;
  pathPrefix?: string;
  refreshAuth?: boolean;
  requestTimeoutMs?: number;
  /** Whom a transport failure names, in the instrumental case ("провайдером Ollama"); the vendor's service by default. */
  transportPeer?: string;
  /** A fixed bearer token (own providers); used when the token store holds none. */
  apiKey?: string;
  /** Longest silence (no bytes at all) in a stream. */
  streamIdleTimeoutMs?: number;
  /** Longest time without content; keep-alive bytes do not count. Defaults to the idle limit. */
  streamContentTimeoutMs?: number;
  /** Attempts per streaming call: truncated into 1..8, 4 for a non-number. */
  streamAttempts?: unknown;
  streamRetryBaseMs?: number;
  streamSlot?: StreamSlot;
  /** The protocol choice of this endpoint: "auto" lets the router learn it. */
  wire_api?: WireApiChoice | string;
  wireRouter?: WireRouter;
  /** Storage for a router of this client's own (when no `wireRouter` is given). */
  wireRouterStorage?: RouterStorage;
  /** The jitter's random source (tests fix it). */
  random?: () => number;
}

/** A sent request's response with what is needed to blank secrets out of its error. */
export interface SentResponse {
  response: Response;
  /** The bearer token the response was sent with, or null. */
  sentToken: string | null;
  /** Secrets carried by the request body ("/auth/" paths). */
  bodySecrets: string[];
}

export interface SendInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

export interface RequestInitJson {
  method?: string;
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export interface AccountProfile {
  id: string;
  name: string;
  email: string;
  status?: string;
  role?: string;
  [member: string]: unknown;
}

function positive(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : undefined;
}

function isAbortLike(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  return name === 'AbortError' || name === 'TimeoutError';
}

function nonBlank(value: unknown): string | null {
  if (typeof value === 'string' && value.trim() !== '') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return null;
}

/** The secrets of an "/auth/" request body. */
export function bodySecretsOf(path: string, body: string | undefined): string[] {
  if (!path.startsWith(AUTH_PREFIX) || typeof body !== 'string') return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return [];
  }
  if (!isObject(parsed)) return [];
  const out: string[] = [];
  for (const field of BODY_SECRET_FIELDS) {
    const value = parsed[field];
    if (typeof value === 'string' && value !== '') out.push(value);
  }
  return out;
}

/** A 401 may be cured by a refresh everywhere except on the other auth paths. */
export function refreshableAuthPath(path: string): boolean {
  if (path === REFRESH_PATH) return false;
  return !path.startsWith(AUTH_PREFIX) || path === PROFILE_PATH;
}

/** The text of a transport failure naming `peer`; `secrets` are blanked out. */
export function transportFailureText(
  error: unknown,
  secrets: Array<string | null>,
  peer = VENDOR_TRANSPORT_PEER,
): string {
  let raw = '';
  if (typeof error === 'string') raw = error;
  else if (error && typeof error === 'object') {
    const { message, name } = error as { message?: unknown; name?: unknown };
    raw = typeof message === 'string' && message !== '' ? message : typeof name === 'string' ? name : String(error);
  } else if (error !== undefined && error !== null) raw = String(error);
  const text = collapseWhitespace(raw);
  if (text === '' || isGenericTransportText(text)) return transportText(peer);
  const shown = cutCodePoints(redactSecrets(text, secrets), MAX_TRANSPORT_TEXT_CHARS);
  if (peer !== VENDOR_TRANSPORT_PEER) return transportText(peer, shown);
  // The vendor's services: the user reads the cause in Russian; the transport's own words go to the log.
  recordAppLog('vendor-transport', shown);
  return transportText(peer, transportCause(text));
}

/** The cause a transport's own text names, in Russian; none when it names no known one. */
export function transportCause(text: string): string | undefined {
  return TRANSPORT_CAUSES.find(([pattern]) => pattern.test(text))?.[1];
}

/** The causes a transport's text can name, first match wins. */
const TRANSPORT_CAUSES: readonly (readonly [RegExp, string])[] = [
  [/timed?\s?out|timeout|deadline/i, 'сервис не ответил вовремя'],
  [
    /dns|enotfound|failed to lookup|name resolution|getaddrinfo|no such host|resolve host/i,
    'адрес сервиса не найден (DNS)',
  ],
  [/certificate|tls|ssl|handshake/i, 'защищённое соединение не установлено'],
  [/refused/i, 'соединение отклонено'],
  [/reset|hang up|broken pipe|closed|aborted/i, 'соединение прервано'],
  [/redirect/i, 'сервис ответил переадресацией'],
  [/offline|unreachable|no route|network/i, 'сеть недоступна'],
];

export function transportError(
  error: unknown,
  secrets: Array<string | null> = [],
  peer = VENDOR_TRANSPORT_PEER,
): ApiError {
  return new ApiError(transportFailureText(error, secrets, peer), {
    status: 0,
    code: 'transport_unavailable',
    failure: 'transport',
  });
}

/** True when a body looks like an HTML page: a doctype, an html tag, or an XML declaration before one. */
export function looksLikeHtml(body: string): boolean {
  const head = body.slice(0, 400).trimStart().toLowerCase();
  if (head.startsWith('<!doctype html')) return true;
  if (/^<html[\s>]/.test(head)) return true;
  return /^<\?xml[^>]*\?>\s*<html[\s>]/.test(head);
}

export function htmlReplyError(
  status: number,
  body: string,
  secrets: Array<string | null>,
  retryAfterMs?: number,
): ApiError {
  const title = /<title[^>]*>([\s\S]*?)<\/title\s*>/i.exec(body)?.[1];
  const titleText = title ? cutCodePoints(redactSecrets(collapseWhitespace(title), secrets), MAX_HTML_TITLE_CHARS) : '';
  const that = titleText !== '' ? `${status}: ${titleText}` : String(status);
  const message = cutCodePoints(
    redactSecrets(`Провайдер вернул HTML-страницу вместо ответа модели (HTTP ${that}). Повторите запрос.`, secrets),
    MAX_HTML_MESSAGE_CHARS,
  );
  return new ApiError(message, {
    status,
    code: 'html_response',
    ...(retryAfterMs !== undefined ? { retryAfterMs } : {}),
  });
}

/** The message and code of a failing response's body (steps 3 and 4 of the error conversion). */
export function errorFromBody(status: number, body: string): { message: string; code?: string } {
  const fallback = `Request failed: ${status}`;
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    const trimmed = body.trim();
    return { message: trimmed !== '' && trimmed !== 'Internal Server Error' ? trimmed : fallback };
  }
  // Some providers send the error object inside a list.
  if (Array.isArray(parsed) && isObject(parsed[0])) parsed = parsed[0];
  let inner: unknown = parsed;
  if (isObject(parsed)) {
    if (parsed.error !== undefined && parsed.error !== null) inner = parsed.error;
    else if (parsed.detail !== undefined && parsed.detail !== null) inner = parsed.detail;
  }
  const topCode = isObject(parsed) ? nonBlank(parsed.code) : null;
  if (typeof inner === 'string') {
    return inner.trim() !== '' ? { message: inner, ...(topCode ? { code: topCode } : {}) } : { message: fallback };
  }
  if (isObject(inner)) {
    const message =
      (typeof inner.message === 'string' && inner.message.trim() !== '' ? inner.message : null) ??
      (typeof inner.detail === 'string' && inner.detail.trim() !== '' ? inner.detail : null) ??
      fallback;
    const code = nonBlank(inner.code) ?? nonBlank(inner.type) ?? topCode;
    return code ? { message, code } : { message };
  }
  const numericTop =
    isObject(parsed) && typeof parsed.code === 'number' && Number.isFinite(parsed.code) ? String(parsed.code) : null;
  return numericTop ? { message: fallback, code: numericTop } : { message: fallback };
}

export class ApiClient {
  readonly baseUrl: string;
  readonly pathPrefix: string;
  readonly refreshAuth: boolean;
  readonly requestTimeoutMs: number;
  readonly options: Readonly<ApiClientOptions>;
  /** Incremented by every token change; a refresh started in an older generation cannot store its result. */
  authGeneration = 0;

  private readonly transport: FetchLike | null;
  private readonly tokenStore: TokenStore;
  private readonly apiKey: string | null;
  private refreshFlight: { id: object; generation: number; promise: Promise<TokenPair | null> } | null = null;
  private readonly chatSettings: ChatSettings;

  constructor(options: ApiClientOptions) {
    this.options = options;
    this.baseUrl = options.baseUrl.replace(/\/+$/, '');
    this.pathPrefix = options.pathPrefix ?? '/v1';
    this.refreshAuth = options.refreshAuth ?? true;
    this.requestTimeoutMs = options.requestTimeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS;
    this.tokenStore = options.tokenStore ?? memoryTokenStore();
    this.apiKey = options.apiKey && options.apiKey !== '' ? options.apiKey : null;
    if (options.fetch !== undefined) this.transport = options.fetch;
    else this.transport = typeof fetch === 'function' ? (url, init) => fetch(url, init) : null;
    const idleMs = positive(options.streamIdleTimeoutMs) ?? DEFAULT_STREAM_IDLE_TIMEOUT_MS;
    this.chatSettings = {
      root: endpointRoot(this.baseUrl, this.pathPrefix),
      router:
        options.wireRouter ??
        (options.wireRouterStorage ? new WireRouter({ storage: options.wireRouterStorage }) : sharedWireRouter()),
      wireApi: options.wire_api ?? 'auto',
      idleMs,
      contentMs: positive(options.streamContentTimeoutMs) ?? idleMs,
      attempts: normalizeStreamAttempts(options.streamAttempts),
      retryBaseMs:
        typeof options.streamRetryBaseMs === 'number' && Number.isFinite(options.streamRetryBaseMs)
          ? options.streamRetryBaseMs
          : DEFAULT_STREAM_RETRY_BASE_MS,
      slot: options.streamSlot ?? null,
      random: options.random ?? Math.random,
      now: () => Date.now(),
    };
  }

  /** The endpoint root that keys this client's protocol statistics. */
  get wireRoot(): string {
    return this.chatSettings.root;
  }

  /** The router's statistics for this endpoint and `model`. */
  wireStats(model: string): WireSnapshot {
    return this.chatSettings.router.snapshot(this.chatSettings.root, model);
  }

  readonly chat = {
    /** Streams a chat; answers the function that aborts it (after which no handler is called). */
    stream: (request: ChatRequest, handlers: ChatStreamHandlers, signal?: AbortSignal): (() => void) => {
      const controller = new AbortController();
      if (signal) {
        if (signal.aborted) controller.abort(signal.reason);
        else signal.addEventListener('abort', () => controller.abort(signal.reason), { once: true });
      }
      void streamChat(this.chatTransport(), this.chatSettings, request, handlers, controller.signal).catch(
        (error: unknown) => {
          if (!controller.signal.aborted) handlers.onError?.(error instanceof Error ? error : new Error(String(error)));
        },
      );
      return () => controller.abort(new DOMException('The operation was aborted.', 'AbortError'));
    },
    complete: (request: ChatRequest, signal?: AbortSignal): Promise<ChatCompletion> =>
      completeChat(this.chatTransport(), this.chatSettings, request, signal),
  };

  private chatTransport(): ChatTransport {
    return {
      authorizedSend: (path, init) => this.authorizedSend(path, init),
      errorFromResponse: (sent, signal) => this.errorFromResponse(sent, signal),
      request: (path, init) => this.request(path, init),
      secretsOf: (sent) => this.secretsOf(sent),
      getToken: () => this.getToken(),
      htmlError: (status, body, secrets) => htmlReplyError(status, body, secrets),
    };
  }

  endpoint(path: string): string {
    return `${this.baseUrl}${this.pathPrefix}${path}`;
  }

  getToken(): string | null {
    return this.tokenStore.getAccessToken() ?? this.apiKey;
  }

  setTokens(pair: TokenPair | null): void {
    this.authGeneration += 1;
    if (pair) this.tokenStore.set(pair);
    else this.tokenStore.clear();
    this.options.onTokenChange?.(pair ? { ...pair } : null);
  }

  readonly auth = {
    login: (email: string, password: string) =>
      this.request<Partial<TokenPair>>('/auth/login', { method: 'POST', body: { email, password } }),
    registerInit: (name: string, email: string, password: string, turnstileToken?: string) =>
      this.request<{ pending_token?: string }>('/auth/register/init', {
        method: 'POST',
        body: { name, email, password, turnstile_token: turnstileToken ?? '' },
      }),
    registerVerify: (pendingToken: string, code: string) =>
      this.request<Partial<TokenPair>>('/auth/register/verify', {
        method: 'POST',
        body: { pending_token: pendingToken, code },
      }),
    me: () => this.request<AccountProfile>(PROFILE_PATH),
    acceptTokens: (pair: TokenPair) => this.setTokens(pair),
    refresh: (): Promise<TokenPair | null> => (this.refreshAuth ? this.refreshTokens() : Promise.resolve(null)),
    logout: () => this.setTokens(null),
  };

  readonly models = {
    list: async (signal?: AbortSignal): Promise<ModelList> =>
      normalizeModelList(await this.request<unknown>('/models', signal ? { signal } : {})),
  };

  readonly usage = {
    selfSummary: () => this.request<Record<string, unknown>>('/usage/self/summary'),
  };

  readonly billing = {
    snapshot: () => this.request<Record<string, unknown>>('/me'),
    balance: async () => {
      const snapshot = await this.billing.snapshot();
      return isObject(snapshot) ? (snapshot.balance ?? null) : null;
    },
  };

  /**
   * One account or model request: sent within the time limit (reading included), its failure converted,
   * its body capped and parsed as JSON. 204 gives undefined.
   */
  async request<T>(path: string, init: RequestInitJson = {}): Promise<T> {
    const deadline = deadlineSignal(this.requestTimeoutMs);
    const caller = init.signal;
    const signal = caller ? anySignal(deadline.signal, caller) : deadline.signal;
    const fail = (error: unknown): never => {
      if (caller?.aborted) throw caller.reason ?? error;
      if (deadline.signal.aborted) throw new ApiError(TIMEOUT_TEXT, { status: 408, code: 'request_timeout' });
      throw error;
    };
    try {
      let sent: SentResponse;
      try {
        const body = init.body === undefined ? undefined : JSON.stringify(init.body);
        sent = await this.authorizedSend(path, {
          method: init.method ?? 'GET',
          ...(init.headers ? { headers: init.headers } : {}),
          ...(body !== undefined ? { body } : {}),
          signal,
        });
      } catch (error) {
        return fail(error);
      }
      const { response } = sent;
      const secrets = this.secretsOf(sent);
      const retryAfterMs = parseRetryAfter(response.headers.get('retry-after'));
      if (response.status < 200 || response.status > 299) {
        let error: ApiError;
        try {
          error = await this.errorFromResponse(sent, signal);
        } catch (e) {
          return fail(e);
        }
        throw error;
      }
      if ((response.headers.get('content-type') ?? '').toLowerCase().includes('text/html')) {
        let text = '';
        try {
          text = await readBodyCapped(response, MAX_ERROR_BODY_BYTES, { truncate: true, signal });
        } catch (e) {
          if (signal.aborted) return fail(e);
        }
        throw htmlReplyError(response.status, text, secrets, retryAfterMs);
      }
      if (response.status === 204) {
        void response.body?.cancel().catch(() => undefined);
        return undefined as T;
      }
      let text: string;
      try {
        text = await readBodyCapped(response, MAX_SUCCESS_BODY_BYTES, { signal });
      } catch (error) {
        if (error instanceof BodyTooLargeError) {
          throw new ApiError('Сервер вернул слишком большой успешный ответ. Повторите запрос.', {
            status: response.status,
            code: 'response_too_large',
          });
        }
        return fail(error);
      }
      if (looksLikeHtml(text)) throw htmlReplyError(response.status, text, secrets, retryAfterMs);
      const trimmed = text.trim();
      if (trimmed === '') {
        throw new ApiError(`Сервер вернул пустой ответ (HTTP ${response.status}). Повторите запрос.`, {
          status: response.status,
          code: 'empty_response',
        });
      }
      try {
        return JSON.parse(trimmed) as T;
      } catch {
        // Blanked before the cut, so a key that straddles it leaves no piece behind.
        const head = cutCodePoints(redactSecrets(trimmed, secrets), 200);
        throw new ApiError(`Сервер вернул некорректный JSON (HTTP ${response.status}): ${head}`, {
          status: response.status,
          code: 'invalid_json',
        });
      }
    } finally {
      deadline.clear();
    }
  }

  /**
   * Sends with the stored bearer token and redirects refused; a 401 that a refresh may cure is retried once
   * with the refreshed token, and a second 401 with the same stored token clears the tokens.
   */
  async authorizedSend(path: string, init: SendInit = {}): Promise<SentResponse> {
    const bodySecrets = bodySecretsOf(path, init.body);
    let sent = await this.sendWith(path, init, this.getToken(), bodySecrets);
    if (sent.response.status !== 401 || !this.refreshAuth || !refreshableAuthPath(path)) return sent;

    const stored = this.tokenStore.getAccessToken();
    if (sent.sentToken !== stored) {
      // Refreshed while this request was out: one more try with the pair now stored.
      if (stored === null || init.signal?.aborted) return sent;
      this.discard(sent.response);
      return this.sendWith(path, init, stored, bodySecrets);
    }
    const pair = await this.refreshTokens();
    if (pair && !init.signal?.aborted) {
      this.discard(sent.response);
      sent = await this.sendWith(path, init, pair.access_token, bodySecrets);
    }
    if (
      sent.response.status === 401 &&
      sent.sentToken !== null &&
      sent.sentToken === this.tokenStore.getAccessToken()
    ) {
      this.setTokens(null);
    }
    return sent;
  }

  /** The `ApiError` of a failing response: body read within 5 s and 64 KiB, secrets blanked, message cut. */
  async errorFromResponse(sent: SentResponse, signal?: AbortSignal): Promise<ApiError> {
    const { response } = sent;
    const status = response.status;
    const secrets = this.secretsOf(sent);
    const retryAfterMs = parseRetryAfter(response.headers.get('retry-after'));
    const extra = retryAfterMs !== undefined ? { retryAfterMs } : {};
    const deadline = deadlineSignal(ERROR_BODY_TIMEOUT_MS);
    let body: string;
    try {
      body = await readBodyCapped(response, MAX_ERROR_BODY_BYTES, {
        truncate: true,
        signal: signal ? anySignal(deadline.signal, signal) : deadline.signal,
      });
    } catch (error) {
      if (signal?.aborted) throw error;
      return new ApiError(`Провайдер ответил ошибкой ${status}, тело ответа прочитать не удалось.`, {
        status,
        ...extra,
      });
    } finally {
      deadline.clear();
    }
    if (looksLikeHtml(body) || (response.headers.get('content-type') ?? '').toLowerCase().includes('text/html')) {
      return htmlReplyError(status, body, secrets, retryAfterMs);
    }
    const fallback = `Request failed: ${status}`;
    const parsed = errorFromBody(status, body);
    let message = redactSecrets(parsed.message, secrets);
    let code = parsed.code !== undefined ? redactSecrets(parsed.code, secrets) : undefined;
    if (code === undefined && (status === 401 || status === 403) && message === fallback) {
      code = 'unauthorized';
      message = UNAUTHORIZED_TEXT;
    }
    message = cutWithEllipsis(message, MAX_MESSAGE_CHARS);
    return new ApiError(message, { status, ...(code !== undefined ? { code } : {}), ...extra });
  }

  secretsOf(sent: Pick<SentResponse, 'sentToken' | 'bodySecrets'>): Array<string | null> {
    return [
      sent.sentToken,
      this.tokenStore.getAccessToken(),
      this.tokenStore.getRefreshToken(),
      this.apiKey,
      ...sent.bodySecrets,
    ];
  }

  private discard(response: Response): void {
    void response.body?.cancel().catch(() => undefined);
  }

  private async sendWith(
    path: string,
    init: SendInit,
    token: string | null,
    bodySecrets: string[],
  ): Promise<SentResponse> {
    const headers: Record<string, string> = { ...(init.headers ?? {}), 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const peer = this.options.transportPeer ?? VENDOR_TRANSPORT_PEER;
    if (!this.transport) throw transportError(null, [], peer);
    let response: Response;
    try {
      response = await this.transport(this.endpoint(path), {
        method: init.method ?? 'GET',
        headers,
        ...(init.body !== undefined ? { body: init.body } : {}),
        ...(init.signal ? { signal: init.signal } : {}),
        redirect: 'error',
      });
    } catch (error) {
      if (isAbortLike(error) || init.signal?.aborted) throw error;
      throw transportError(error, [token, this.tokenStore.getRefreshToken(), ...bodySecrets], peer);
    }
    return { response, sentToken: token, bodySecrets };
  }

  /** Single flight per auth generation; the result is kept only while generation and refresh token stand. */
  private refreshTokens(): Promise<TokenPair | null> {
    const flight = this.refreshFlight;
    if (flight && flight.generation === this.authGeneration) return flight.promise;
    const refreshToken = this.tokenStore.getRefreshToken();
    const transport = this.transport;
    if (!refreshToken || !transport) return Promise.resolve(null);
    const generation = this.authGeneration;
    const stillValid = () => this.authGeneration === generation && this.tokenStore.getRefreshToken() === refreshToken;
    const flightId = {};
    const promise = (async (): Promise<TokenPair | null> => {
      // Let the flight record be in place before anything below can end it.
      await Promise.resolve();
      const deadline = deadlineSignal(this.requestTimeoutMs);
      try {
        const response = await transport(this.endpoint(REFRESH_PATH), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ refresh_token: refreshToken }),
          signal: deadline.signal,
          redirect: 'error',
        });
        if (!response.ok) {
          this.discard(response);
          if (stillValid()) this.setTokens(null);
          return null;
        }
        let text: string;
        try {
          text = await readBodyCapped(response, MAX_REFRESH_BODY_BYTES, { signal: deadline.signal });
        } catch (error) {
          if (error instanceof BodyTooLargeError) throw new Error('Refresh response exceeds the allowed size.');
          throw error;
        }
        let parsed: unknown;
        try {
          parsed = JSON.parse(text);
        } catch {
          parsed = null;
        }
        if (
          !isObject(parsed) ||
          typeof parsed.access_token !== 'string' ||
          parsed.access_token === '' ||
          typeof parsed.refresh_token !== 'string' ||
          parsed.refresh_token === ''
        ) {
          throw new Error('Invalid refresh response.');
        }
        const pair: TokenPair = { access_token: parsed.access_token, refresh_token: parsed.refresh_token };
        if (!stillValid()) return null;
        this.setTokens(pair);
        return pair;
      } catch {
        return null;
      } finally {
        deadline.clear();
        if (this.refreshFlight?.id === flightId) this.refreshFlight = null;
      }
    })();
    this.refreshFlight = { id: flightId, generation, promise };
    return promise;
  }
}

export function createApiClient(options: ApiClientOptions): ApiClient {
  return new ApiClient(options);
}
