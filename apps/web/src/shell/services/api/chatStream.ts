// Chat calls of the API client: streaming over either protocol with a stall timer, a jittered back-off,
// one protocol fail-over and no retry once content reached the caller; buffered completion with one
// fall-back; every failure one `ApiError` whose message never carries a credential.
import { errorText, isObject } from '../../../values';
import { isProtocolUnsupported, MAX_PROBE_MESSAGES, type FailureKind, type WireRouter } from '../model/wireRouter';
import { fromResponsesAnswer, reasoningTextOf, ResponsesStreamAdapter, toResponsesBody } from '../model/responses';
import { SseReader, type SseEvent } from '../model/sse';
import { requestBodyJson } from '../model/requestJson';
import { contentTextOf, plainDelta, toolCallDeltasOf } from '../model/chatTurn';
import type {
  ChatCompletion,
  ChatCompletionChunk,
  ChatRequest,
  ChatStreamHandlers,
  ChatUsage,
  StreamDoneInfo,
  WireFailover,
  WireProtocol,
} from '../model/types';
import { ApiError } from './apiError';
import { readBodyCapped } from './bodies';
import {
  collapseWhitespace,
  cutCodePoints,
  cutEndingWithEllipsis,
  cutWithEllipsis,
  MAX_SHOWN_MESSAGE_CHARS,
  redactSecrets,
} from './redact';

export const MAX_SSE_EVENT_BYTES = 1_048_576;
export const MAX_STREAM_DECLARED_BYTES = 16_777_216;
export const MAX_BACKOFF_MS = 8000;
export const MAX_RETRY_AFTER_WAIT_MS = 20_000;
export const DEFAULT_STREAM_ATTEMPTS = 4;
export const MAX_STREAM_ATTEMPTS = 8;
export const DEFAULT_STREAM_RETRY_BASE_MS = 500;
const MAX_ERROR_NAME_MESSAGE_CHARS = 120;
const MAX_DETAILS_CHARS = 400;
const MAX_REASON_DETAIL_CHARS = 160;
const HTML_SNIFF_CHARS = 4096;
const HTML_BODY_BYTES = 65_536;
/** How much of a body without events is kept to read a provider's JSON error from it. */
const RAW_BODY_CHARS = 65_536;

const RETRYABLE_STATUSES = new Set([408, 425, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529]);
const FATAL_MARKERS = [
  'insufficient_quota',
  'quota',
  'invalid_api_key',
  'invalid_request_error',
  'authentication_error',
  'permission',
  'billing',
  'context_length',
];
const RETRYABLE_MARKERS = [
  'server_error',
  'overloaded',
  'rate_limit',
  'internal_error',
  'timeout',
  'upstream_error',
  'service_unavailable',
  'provider_network_error',
];
const EXEMPT_MARKERS = ['quota', 'billing', 'invalid_api_key', 'authentication_error', 'permission'];
const QUOTA_MARKERS = ['insufficient_quota', 'quota', 'billing'];
const TIMEOUT_CODES = new Set(['stream_timeout', 'stream_content_timeout', 'request_timeout']);
const TRUNCATING_FINISH = new Set(['length', 'max_tokens', 'max_output_tokens']);
const REQUEST_ID_HEADERS = ['x-request-id', 'x-quor-request-id', 'request-id'];

/** Admission of one attempt: resolves to the function that gives the slot back. */
export type StreamSlot = (signal: AbortSignal) => Promise<() => void>;

/** What the chat calls need of their client. */
export interface ChatTransport {
  authorizedSend(
    path: string,
    init: { method?: string; headers?: Record<string, string>; body?: string; signal?: AbortSignal },
  ): Promise<{ response: Response; sentToken: string | null; bodySecrets: string[] }>;
  errorFromResponse(
    sent: { response: Response; sentToken: string | null; bodySecrets: string[] },
    signal?: AbortSignal,
  ): Promise<ApiError>;
  request<T>(path: string, init: { method?: string; body?: unknown; signal?: AbortSignal }): Promise<T>;
  secretsOf(sent: { sentToken: string | null; bodySecrets: string[] }): Array<string | null>;
  getToken(): string | null;
  htmlError(status: number, body: string, secrets: Array<string | null>): ApiError;
}

export interface ChatSettings {
  root: string;
  router: WireRouter;
  wireApi: string;
  idleMs: number;
  contentMs: number;
  attempts: number;
  retryBaseMs: number;
  slot: StreamSlot | null;
  random: () => number;
  now: () => number;
}

/** The failure of one streaming attempt as the retry rules judge it. */
export type FailureRecord =
  | { kind: 'network'; detail?: string }
  | { kind: 'http'; status: number; detail?: string; code?: string; retryAfter?: boolean }
  | { kind: 'stream'; code: 'stream_timeout' | 'stream_content_timeout' }
  | { kind: 'empty'; detail?: string }
  | { kind: 'malformed'; detail?: string }
  | { kind: 'provider'; code?: string; detail?: string };

/** The transport facts attached to "stream_failed" and "interrupted_stream". */
export interface TransportRecord {
  code: string;
  errorName?: string;
  errorMessage?: string;
  bytes: number;
  chunks: number;
  msSinceLastChunk: number | null;
  hadContent: boolean;
  status: number;
  requestId: string | null;
}

/** `streamAttempts` as used: 4 for a non-number, else truncated into 1..8. */
export function normalizeStreamAttempts(value: unknown): number {
  if (typeof value !== 'number' || Number.isNaN(value)) return DEFAULT_STREAM_ATTEMPTS;
  return Math.min(MAX_STREAM_ATTEMPTS, Math.max(1, Math.trunc(value)));
}

/** The waits between `attempts` tries: round(min(8000, base·2^i)·(0.5 + 0.5·u)). */
export function backoffSchedule(attempts: number, baseMs: number, random: () => number = Math.random): number[] {
  const out: number[] = [];
  for (let i = 0; i < attempts - 1; i++) {
    const d = Math.min(MAX_BACKOFF_MS, baseMs * 2 ** i);
    if (!(d > 0)) {
      out.push(0);
      continue;
    }
    const drawn = random();
    const u = Number.isFinite(drawn) ? drawn : 1;
    out.push(Math.round(d * (0.5 + 0.5 * u)));
  }
  return out;
}

/** The wait before the next attempt: the back-off, or the server's retry-after up to 20 s when longer. */
export function retryWaitMs(scheduled: number, retryAfterMs: number | undefined): number {
  return Math.max(scheduled, Math.min(retryAfterMs ?? 0, MAX_RETRY_AFTER_WAIT_MS));
}

export function transportDetails(record: TransportRecord): string {
  const parts: string[] = [`код ${record.code}`];
  if (record.errorName !== undefined || record.errorMessage !== undefined) {
    const name = record.errorName ?? '';
    const message = cutEndingWithEllipsis(record.errorMessage ?? '', MAX_ERROR_NAME_MESSAGE_CHARS);
    parts.push(
      name === '' && message === ''
        ? 'транспортная ошибка'
        : name === ''
          ? message
          : message === ''
            ? name
            : `${name}: ${message}`,
    );
  }
  parts.push(`байт ${record.bytes}, чанков ${record.chunks}`);
  parts.push(record.msSinceLastChunk === null ? 'чанков не было' : `тишина ${record.msSinceLastChunk} мс`);
  parts.push(record.hadContent ? 'контент уже был' : 'контента ещё не было');
  if (record.status) parts.push(`HTTP ${record.status}`);
  if (record.requestId) parts.push(`id ${record.requestId}`);
  return cutCodePoints(parts.join(' · '), MAX_DETAILS_CHARS);
}

function hasMarker(text: string, markers: readonly string[]): boolean {
  const lower = text.toLowerCase();
  return markers.some((m) => lower.includes(m));
}

function providerVerdict(code: string | undefined, detail: string | undefined): 'fatal' | 'retryable' {
  const text = `${code ?? ''} ${detail ?? ''}`;
  if (hasMarker(text, FATAL_MARKERS)) return 'fatal';
  return hasMarker(text, RETRYABLE_MARKERS) ? 'retryable' : 'fatal';
}

export function failureVerdict(record: FailureRecord): 'fatal' | 'retryable' {
  switch (record.kind) {
    case 'http':
      if (!RETRYABLE_STATUSES.has(record.status)) return 'fatal';
      // A 429 that says the account itself is out of quota or money will not pass on a retry, unless the
      // server names a time to come back.
      if (
        record.status === 429 &&
        !record.retryAfter &&
        hasMarker(`${record.code ?? ''} ${record.detail ?? ''}`, FATAL_MARKERS)
      )
        return 'fatal';
      return 'retryable';
    case 'provider':
      return providerVerdict(record.code, record.detail);
    default:
      return 'retryable';
  }
}

/** Failures on the owner's side (key, quota, rights): they say nothing about the protocol. */
function isExempt(error: unknown, record: FailureRecord): boolean {
  const status = error instanceof ApiError ? error.status : 0;
  if (status === 401 || status === 402 || status === 403) return true;
  if (record.kind === 'http' && record.status === 429 && failureVerdict(record) === 'fatal')
    return hasMarker(`${record.code ?? ''} ${record.detail ?? ''}`, EXEMPT_MARKERS);
  return record.kind === 'provider' && hasMarker(`${record.code ?? ''} ${record.detail ?? ''}`, EXEMPT_MARKERS);
}

function isTimeoutLike(error: unknown, record: FailureRecord): boolean {
  if (record.kind === 'stream') return true;
  if (!(error instanceof ApiError)) return false;
  return error.status === 408 || error.status === 504 || error.status === 524 || TIMEOUT_CODES.has(error.code ?? '');
}

export function failureReason(record: FailureRecord): string {
  let reason: string;
  switch (record.kind) {
    case 'network':
      reason = 'сетевая ошибка';
      break;
    case 'http':
      reason = `HTTP ${record.status}`;
      break;
    case 'stream':
      return record.code === 'stream_content_timeout'
        ? 'провайдер присылал только служебные keep-alive, содержимого не было'
        : 'провайдер перестал присылать байты (тайм-аут)';
    case 'empty':
      reason = 'провайдер вернул пустой поток';
      break;
    case 'malformed':
      reason = 'провайдер прислал повреждённый SSE-фрейм';
      break;
    case 'provider':
      reason = failureVerdict(record) === 'fatal' ? 'провайдер отказал' : 'провайдер сообщил о сбое';
      break;
  }
  const detail = record.detail !== undefined ? collapseWhitespace(record.detail) : '';
  return detail !== '' ? `${reason}: ${cutEndingWithEllipsis(detail, MAX_REASON_DETAIL_CHARS)}` : reason;
}

function attemptsWord(k: number): string {
  return k % 10 === 1 && k % 100 !== 11 ? 'попытки' : 'попыток';
}

function codeText(value: unknown): string | undefined {
  if (typeof value === 'string' && value.trim() !== '') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return undefined;
}

function isAbortLike(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  return name === 'AbortError' || name === 'TimeoutError';
}

function declaredLength(response: Response): number | null {
  const text = response.headers.get('content-length');
  return text !== null && /^\s*\d+\s*$/.test(text) ? Number(text) : null;
}

function chatBody(request: ChatRequest, streamOptions: boolean): Record<string, unknown> {
  const { wire_api: _wire, ...rest } = request;
  const body: Record<string, unknown> = { ...rest, stream: true };
  if (streamOptions) body.stream_options = { include_usage: true, ...(request.stream_options ?? {}) };
  else delete body.stream_options;
  return body;
}

function deltaHasContent(chunk: ChatCompletionChunk): boolean {
  const delta = chunk.choices?.[0]?.delta;
  if (!isObject(delta)) return false;
  if (contentTextOf(delta) !== '') return true;
  if (reasoningTextOf(delta) !== '') return true;
  if (Array.isArray(delta.reasoning_details) && delta.reasoning_details.length > 0) return true;
  return toolCallDeltasOf(delta).length > 0;
}

/**
 * A chat chunk as the engine reads it: only the choice with index 0, its delta in the plain shape, its
 * usage also from inside that choice.
 */
function primaryChunk(data: Record<string, unknown>): ChatCompletionChunk {
  const chunk = data as ChatCompletionChunk;
  if (!Array.isArray(data.choices)) return chunk;
  const choices = data.choices as unknown[];
  const head = choices[0];
  const first =
    choices.find((c) => isObject(c) && c.index === 0) ??
    (isObject(head) && typeof head.index !== 'number' ? head : undefined);
  const choice = isObject(first) && isObject(first.delta) ? { ...first, delta: plainDelta(first.delta) } : first;
  const out: ChatCompletionChunk = { ...chunk, choices: isObject(choice) ? [choice] : [] };
  if (!isObject(data.usage) && isObject(first) && isObject(first.usage)) out.usage = first.usage as ChatUsage;
  return out;
}

/** A filter annotation on the answer's choice (`content_filter_results` with a category filtered). */
function filterAnnotated(chunk: ChatCompletionChunk): boolean {
  const results = chunk.choices?.[0]?.content_filter_results;
  return isObject(results) && Object.values(results).some((r) => isObject(r) && r.filtered === true);
}

/**
 * An error sent as an object of its own: `{"error":…}`, vLLM's `{"object":"error",…}`, or a coded message;
 * in a `whole` body sent instead of a stream, also a bare `detail` or `message`.
 */
function providerErrorOf(
  data: Record<string, unknown>,
  eventName: string | null,
  whole = false,
): { message: unknown; code?: string } | null {
  const member = data.error;
  if (member !== undefined && member !== null) {
    const inner = isObject(member) ? member : null;
    const code = inner ? (codeText(inner.code) ?? codeText(inner.type)) : codeText(data.error_type);
    return { message: inner ? (inner.message ?? inner.detail) : member, ...(code !== undefined ? { code } : {}) };
  }
  if (Array.isArray(data.choices)) return null;
  const coded = data.code !== undefined || typeof data.type === 'string' || typeof data.error_type === 'string';
  const worded = typeof data.message === 'string' || (whole && typeof data.detail === 'string');
  if (data.object !== 'error' && eventName !== 'error' && !(worded && (coded || whole))) return null;
  const code = codeText(data.code) ?? codeText(data.type) ?? codeText(data.error_type);
  return { message: data.message ?? data.detail, ...(code !== undefined ? { code } : {}) };
}

/** The error a body holds that came instead of a stream: a JSON object, or a list led by one. */
function wholeBodyError(text: string): { message: unknown; code?: string } | null {
  let body: unknown;
  try {
    body = JSON.parse(text.trim());
  } catch {
    return null;
  }
  if (Array.isArray(body)) body = body[0];
  return isObject(body) ? providerErrorOf(body, null, true) : null;
}

function finishOf(chunk: ChatCompletionChunk): string | null {
  const reason = chunk.choices?.[0]?.finish_reason;
  if (typeof reason !== 'string') return null;
  const trimmed = reason.trim().toLowerCase();
  return trimmed === '' ? null : trimmed;
}

interface AttemptFailure {
  ok: false;
  error: unknown;
  delivered: boolean;
  record: FailureRecord;
}

interface AttemptSuccess {
  ok: true;
  usage: ChatUsage | null;
  finishReason: string | null;
  filtered: boolean;
  ttftMs: number | null;
}

type AttemptOutcome = AttemptFailure | AttemptSuccess | { ok: 'aborted' };

function recordOf(
  error: unknown,
  context: { stall: boolean; bytes: number; responseStatus: number | null; providerCode: string | undefined },
): FailureRecord {
  if (!(error instanceof ApiError)) {
    if (context.stall) return { kind: 'stream', code: 'stream_timeout' };
    return { kind: 'network', detail: errorText(error) };
  }
  switch (error.code) {
    case 'provider_error': {
      const detail = /^Request failed: \d+$/.test(error.message) ? undefined : error.message;
      return {
        kind: 'provider',
        ...(context.providerCode !== undefined ? { code: context.providerCode } : {}),
        ...(detail !== undefined ? { detail } : {}),
      };
    }
    case 'stream_timeout':
    case 'stream_content_timeout':
      return { kind: 'stream', code: error.code };
    case 'invalid_sse':
      return { kind: 'malformed', detail: 'сервер вернул повреждённый поток ответа' };
    case 'sse_event_too_large':
      return { kind: 'http', status: 413 };
    case 'not_a_stream':
      return context.bytes > 0
        ? { kind: 'http', status: context.responseStatus ?? error.status }
        : { kind: 'empty', detail: 'проверьте поддержку stream=true' };
    case 'stream_failed':
      return { kind: 'network', detail: 'соединение с провайдером прервалось до конца ответа' };
    case 'interrupted_stream':
      return { kind: 'network', detail: 'поток оборвался до завершения ответа' };
    case 'truncated_stream':
      return { kind: 'network', detail: 'провайдер оборвал поток раньше заявленного объёма' };
    default:
      if (error.status > 0)
        return {
          kind: 'http',
          status: error.status,
          detail: error.message,
          ...(error.code !== undefined ? { code: error.code } : {}),
          ...(error.retryAfterMs !== undefined ? { retryAfter: true } : {}),
        };
      return { kind: 'network', detail: error.message };
  }
}

function stallError(kind: 'idle' | 'content', contentSeen: boolean): ApiError {
  if (kind === 'idle')
    return new ApiError('Провайдер перестал отвечать. Запрос остановлен по тайм-ауту.', {
      status: 408,
      code: 'stream_timeout',
    });
  const message = contentSeen
    ? 'Провайдер перестал присылать содержимое ответа (шли только служебные keep-alive). Запрос остановлен по тайм-ауту.'
    : 'Провайдер присылает только служебные keep-alive, но не содержимое ответа. Запрос остановлен по тайм-ауту.';
  return new ApiError(message, { status: 408, code: 'stream_content_timeout' });
}

class AttemptFailed extends Error {
  constructor(
    readonly error: unknown,
    readonly providerCode?: string,
  ) {
    super('attempt failed');
  }
}

/** One streaming attempt over one protocol. */
async function runAttempt(
  transport: ChatTransport,
  settings: ChatSettings,
  protocol: WireProtocol,
  request: ChatRequest,
  handlers: ChatStreamHandlers,
  call: AbortSignal,
): Promise<AttemptOutcome> {
  const controller = new AbortController();
  const follow = () => controller.abort(call.reason);
  if (call.aborted) return { ok: 'aborted' };
  call.addEventListener('abort', follow, { once: true });
  const signal = controller.signal;

  let release: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stall: 'idle' | 'content' | null = null;
  let reader: ReadableStreamDefaultReader<Uint8Array> | null = null;
  let bytes = 0;
  let chunks = 0;
  let lastChunkAt: number | null = null;
  let responseStatus: number | null = null;
  let requestId: string | null = null;
  let delivered = false;
  let contentSeen = false;

  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  try {
    if (settings.slot) {
      try {
        release = await settings.slot(signal);
      } catch {
        if (signal.aborted) return { ok: 'aborted' };
      }
      if (call.aborted) return { ok: 'aborted' };
    }
    const start = settings.now();
    let lastByte = start;
    let lastContent = start;
    const arm = () => {
      const deadline = Math.min(lastByte + settings.idleMs, lastContent + settings.contentMs);
      timer = setTimeout(
        () => {
          timer = null;
          const now = settings.now();
          const current = Math.min(lastByte + settings.idleMs, lastContent + settings.contentMs);
          if (now < current) {
            arm();
            return;
          }
          // Name the limit whose deadline passed first, not what the reader has taken in so far: a starved
          // event loop runs this timer before it reads the bytes already waiting on the socket.
          stall = lastByte + settings.idleMs <= lastContent + settings.contentMs ? 'idle' : 'content';
          controller.abort(new DOMException('The stream stalled.', 'AbortError'));
        },
        Math.max(1, deadline - settings.now()),
      );
    };
    arm();

    const failNow = (error: unknown, providerCode?: string): never => {
      throw new AttemptFailed(error, providerCode);
    };
    const path = protocol === 'responses' ? '/responses' : '/chat/completions';
    const headers = { Accept: 'text/event-stream' };
    let sent: Awaited<ReturnType<ChatTransport['authorizedSend']>>;
    let resent = false;
    for (;;) {
      const body = protocol === 'responses' ? toResponsesBody(request, true) : chatBody(request, !resent);
      try {
        sent = await transport.authorizedSend(path, {
          method: 'POST',
          headers,
          body: requestBodyJson(request, body),
          signal,
        });
      } catch (error) {
        if (call.aborted) return { ok: 'aborted' };
        if (stall) failNow(stallError(stall, contentSeen));
        return failNow(error);
      }
      if (sent.response.ok) break;
      // An error answer that arrived is reported as it is, however long its body takes.
      stopTimer();
      let error: ApiError;
      try {
        error = await transport.errorFromResponse(sent, call);
      } catch (e) {
        if (call.aborted) return { ok: 'aborted' };
        return failNow(e);
      }
      if (
        protocol === 'chat_completions' &&
        !resent &&
        error.status === 400 &&
        !isProtocolUnsupported('chat_completions', 400, error.code, error.message)
      ) {
        // Some endpoints refuse `stream_options`; try once without it.
        resent = true;
        lastByte = lastContent = settings.now();
        arm();
        continue;
      }
      return failNow(error);
    }
    const { response } = sent;
    responseStatus = response.status;
    const secrets = transport.secretsOf(sent);
    for (const name of REQUEST_ID_HEADERS) {
      const value = response.headers.get(name);
      if (value) {
        requestId = value;
        break;
      }
    }
    if ((response.headers.get('content-type') ?? '').toLowerCase().includes('text/html')) {
      let text = '';
      try {
        text = await readBodyCapped(response, HTML_BODY_BYTES, { truncate: true, signal });
      } catch {
        if (call.aborted) return { ok: 'aborted' };
      }
      return failNow(transport.htmlError(response.status, text, secrets));
    }
    const declared = declaredLength(response);
    if (declared !== null && declared > MAX_STREAM_DECLARED_BYTES) {
      void response.body?.cancel().catch(() => undefined);
      return failNow(
        new ApiError('Сервер вернул слишком большой потоковый ответ. Повторите запрос.', {
          status: response.status,
          code: 'sse_event_too_large',
        }),
      );
    }
    if (!response.body) return failNow(new ApiError('Сервер вернул пустой поток ответа.', { status: 502 }));

    reader = response.body.getReader();
    const streamReader = reader;
    const decoder = new TextDecoder('utf-8');
    const sse = new SseReader();
    const adapter = protocol === 'responses' ? new ResponsesStreamAdapter() : null;
    let sniff = '';
    let eventsSeen = 0;
    let sawResponsesType = false;
    let finished = false;
    let finishReason: string | null = null;
    let filtered = false;
    let usage: ChatUsage | null = null;
    let ttftMs: number | null = null;
    // The body as read while no event came: a JSON error sent instead of a stream.
    let raw = '';

    const providerFailure = (message: unknown, code: string | undefined): never => {
      const text = typeof message === 'string' && message.trim() !== '' ? message : 'Ошибка провайдера';
      const shown = cutWithEllipsis(redactSecrets(text, [transport.getToken(), ...secrets]), MAX_SHOWN_MESSAGE_CHARS);
      return failNow(new ApiError(shown, { status: 502, code: 'provider_error' }), code);
    };
    let streamId: string | null = null;
    const deliver = (chunk: ChatCompletionChunk, countsAsTtft: boolean) => {
      if (streamId === null && typeof chunk.id === 'string' && chunk.id !== '') streamId = chunk.id;
      const reason = finishOf(chunk);
      if (reason !== null && finishReason === null) finishReason = reason;
      if (reason === 'content_filter' || filterAnnotated(chunk)) filtered = true;
      if (isObject(chunk.usage)) usage = chunk.usage;
      const hasContent = deltaHasContent(chunk);
      if (isObject(chunk.usage) || reason !== null || hasContent) {
        lastContent = settings.now();
        contentSeen = true;
      }
      // Only text, reasoning or tool calls count as delivered: a bare finish reason or usage shows nothing
      // that a retry could repeat, and must not hide a filtered answer that produced nothing.
      if (hasContent || (adapter !== null && countsAsTtft)) delivered = true;
      if (ttftMs === null && (hasContent || (adapter !== null && countsAsTtft))) ttftMs = settings.now() - start;
      if (!call.aborted) handlers.onDelta?.(chunk);
    };
    const tooLarge = (chars: number, text: () => string) => {
      if (chars * 3 > MAX_SSE_EVENT_BYTES && new TextEncoder().encode(text()).length > MAX_SSE_EVENT_BYTES) {
        failNow(
          new ApiError('Провайдер прислал незавершённое SSE-событие слишком большого размера. Запрос остановлен.', {
            status: 502,
            code: 'sse_event_too_large',
          }),
        );
      }
    };
    const dispatch = (event: SseEvent) => {
      eventsSeen += 1;
      // The limit is per event, however the bytes were cut into reads.
      tooLarge(event.data.length, () => event.data);
      const text = event.data.trim();
      if (text === '') return;
      if (text === '[DONE]') {
        finished = true;
        return;
      }
      let data: unknown;
      try {
        data = JSON.parse(text);
      } catch {
        return failNow(new ApiError('Сервер вернул повреждённый поток ответа.', { status: 502, code: 'invalid_sse' }));
      }
      if (!isObject(data))
        return failNow(new ApiError('Несовместимый поток ответа.', { status: 502, code: 'invalid_sse' }));
      const errorMember = data.error;
      if (adapter === null) {
        const failure = providerErrorOf(data, event.event);
        if (failure) return providerFailure(failure.message, failure.code);
        deliver(primaryChunk(data), false);
        return;
      }
      const type = typeof data.type === 'string' ? data.type : (event.event ?? '');
      if (type.startsWith('response.')) sawResponsesType = true;
      const out = adapter.feed(event.event, data);
      if (out.error) return providerFailure(out.error.message, out.error.code ?? out.error.type);
      if (!out.delta && !out.done) {
        if (errorMember !== undefined && errorMember !== null) {
          const inner = isObject(errorMember) ? errorMember : null;
          return providerFailure(
            inner ? inner.message : errorMember,
            inner ? (codeText(inner.code) ?? codeText(inner.type)) : undefined,
          );
        }
        if (!delivered && !sawResponsesType && Array.isArray(data.choices)) {
          return failNow(
            new ApiError('Провайдер вернул формат Chat Completions вместо Responses API.', {
              status: 502,
              code: 'responses_wire_mismatch',
            }),
          );
        }
      }
      if (out.delta) deliver(out.delta, out.countsAsTtft);
      else if (out.countsAsTtft && ttftMs === null) ttftMs = settings.now() - start;
      if (out.done) finished = true;
    };
    const take = (text: string) => {
      if (sniff.length < HTML_SNIFF_CHARS) sniff += text.slice(0, HTML_SNIFF_CHARS - sniff.length);
      if (eventsSeen === 0 && raw.length < RAW_BODY_CHARS) raw += text.slice(0, RAW_BODY_CHARS - raw.length);
      for (const event of sse.push(text)) {
        dispatch(event);
        if (finished) return;
      }
      if (eventsSeen === 0 && looksLikeHtmlStart(sniff)) failNow(transport.htmlError(response.status, sniff, secrets));
      tooLarge(sse.pendingChars(), () => sse.pendingText());
    };

    // What the transport had seen when the stream broke off.
    const transportRecord = (
      code: string,
      cause?: Pick<TransportRecord, 'errorName' | 'errorMessage'>,
    ): TransportRecord => ({
      code,
      ...cause,
      bytes,
      chunks,
      msSinceLastChunk: lastChunkAt === null ? null : Math.round(settings.now() - lastChunkAt),
      hadContent: delivered,
      status: response.status,
      requestId: requestId ?? adapter?.responseId ?? streamId,
    });

    let abortWaiter: ((reason: unknown) => void) | null = null;
    const aborted = new Promise<never>((_, reject) => (abortWaiter = reject));
    aborted.catch(() => undefined);
    const onAbort = () => abortWaiter?.(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    try {
      while (!finished) {
        let next: ReadableStreamReadResult<Uint8Array>;
        try {
          next = await Promise.race([streamReader.read(), aborted]);
        } catch (error) {
          if (call.aborted) return { ok: 'aborted' };
          if (stall) return failNow(stallError(stall, contentSeen));
          const cut = declared !== null && bytes < declared;
          const code = cut ? 'truncated_stream' : 'stream_failed';
          const record = transportRecord(code, {
            errorName: (error as { name?: unknown } | null)?.name ? String((error as { name: unknown }).name) : '',
            errorMessage: redactSecrets(errorText(error ?? ''), secrets),
          });
          const message = cut
            ? 'Провайдер оборвал поток раньше заявленного объёма.'
            : 'Соединение с провайдером прервалось до конца ответа. Повторите запрос.';
          return failNow(
            new ApiError(message, { status: 502, code, failure: record, details: transportDetails(record) }),
          );
        }
        if (next.done) break;
        const value = next.value;
        if (!value || value.byteLength === 0) continue;
        bytes += value.byteLength;
        chunks += 1;
        lastChunkAt = lastByte = settings.now();
        take(decoder.decode(value, { stream: true }));
      }
      if (!finished) {
        take(decoder.decode());
        for (const event of sse.finish()) {
          if (finished) break;
          dispatch(event);
        }
      }
    } finally {
      signal.removeEventListener('abort', onAbort);
    }
    if (call.aborted) return { ok: 'aborted' };
    // A body that ends cleanly after the answer's finish reason is whole: several servers never send [DONE].
    if (!finished && finishReason !== null && (declared === null || bytes >= declared)) finished = true;
    if (!finished) {
      if (eventsSeen === 0) {
        const failure = wholeBodyError(raw);
        if (failure) return providerFailure(failure.message, failure.code);
        const message =
          bytes > 0
            ? 'Провайдер не вернул поток SSE (ответ не содержит событий). Проверьте, что выбранный шлюз поддерживает stream=true.'
            : 'Провайдер вернул пустой ответ на запрос потока. Повторите запрос или проверьте поддержку stream=true.';
        return failNow(new ApiError(message, { status: 502, code: 'not_a_stream' }));
      }
      if (declared !== null) {
        return failNow(
          new ApiError('Провайдер оборвал поток раньше заявленного объёма.', { status: 502, code: 'truncated_stream' }),
        );
      }
      const record = transportRecord('interrupted_stream');
      return failNow(
        new ApiError('Поток оборвался до завершения ответа. Повтор автоматически не выполнялся.', {
          status: 502,
          code: 'interrupted_stream',
          failure: record,
          details: transportDetails(record),
        }),
      );
    }
    if (filtered && !delivered) {
      return failNow(
        new ApiError(
          'Провайдер отклонил ответ фильтром содержимого (finish_reason=content_filter). Ничего не сгенерировано — измените формулировку запроса.',
          { status: 502, code: 'content_filter' },
        ),
      );
    }
    return { ok: true, usage, finishReason, filtered, ttftMs };
  } catch (thrown) {
    if (call.aborted) return { ok: 'aborted' };
    const failed = thrown instanceof AttemptFailed ? thrown : new AttemptFailed(thrown);
    let error = failed.error;
    if (stall && !(error instanceof ApiError && error.status > 0 && error.code !== 'stream_failed'))
      error = stallError(stall, contentSeen);
    return {
      ok: false,
      error,
      delivered,
      record: recordOf(error, { stall: stall !== null, bytes, responseStatus, providerCode: failed.providerCode }),
    };
  } finally {
    stopTimer();
    call.removeEventListener('abort', follow);
    if (reader) void reader.cancel().catch(() => undefined);
    controller.abort();
    release?.();
  }
}

function looksLikeHtmlStart(text: string): boolean {
  const head = text.slice(0, 400).trimStart().toLowerCase();
  return head.startsWith('<!doctype html') || /^<html[\s>]/.test(head) || /^<\?xml[^>]*\?>\s*<html[\s>]/.test(head);
}

/** A 429 that says the account's quota or balance is used up, without a time to come back. */
function isQuotaExhausted(error: ApiError): boolean {
  return (
    error.status === 429 &&
    error.retryAfterMs === undefined &&
    hasMarker(`${error.code ?? ''} ${error.message}`, QUOTA_MARKERS)
  );
}

function quotaText(message: string): string {
  return `Провайдер отказал: квота или баланс аккаунта у провайдера исчерпаны (${message.replace(/\.+$/u, '')}). Повтора не будет — пополните баланс или смените тариф у провайдера.`;
}

function withMessage(error: ApiError, message: string, transportAttempts?: number): ApiError {
  return new ApiError(message, {
    status: error.status,
    ...(error.code !== undefined ? { code: error.code } : {}),
    ...(error.failure !== undefined ? { failure: error.failure } : {}),
    ...(error.details !== undefined ? { details: error.details } : {}),
    ...(error.retryAfterMs !== undefined ? { retryAfterMs: error.retryAfterMs } : {}),
    ...(transportAttempts !== undefined ? { transportAttempts } : {}),
  });
}

function reportedError(error: unknown, record: FailureRecord, k: number, delivered: boolean): unknown {
  if (!(error instanceof ApiError)) return error;
  // The templates end the reason with their own full stop.
  const reason = failureReason(record).replace(/\.+$/u, '') || 'причина не названа';
  let message = error.message;
  if (!delivered && isQuotaExhausted(error)) {
    message = quotaText(error.message);
  } else if (k > 1) {
    if (delivered) {
      message = `Провайдер оборвал ответ после того, как часть ответа уже ушла в журнал (${reason}). Повтор запрещён — он продублировал бы уже показанный текст; ответ остался неполным.`;
    } else if (failureVerdict(record) === 'fatal') {
      message = `Провайдер отказал после ${k} ${attemptsWord(k)}: ${reason}. Повтора не будет — это не временный сбой, а ответ провайдера.`;
    } else {
      message = `Провайдер не ответил после ${k} ${attemptsWord(k)}: ${reason}. Это не «модель ответила» и не «задача выполнена» — ответа нет.`;
    }
  }
  return withMessage(error, message, k);
}

function sleep(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve(false);
    const done = (ok: boolean) => {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      resolve(ok);
    };
    const onAbort = () => done(false);
    const timer = setTimeout(() => done(true), ms);
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

/** The streaming call: protocol choice, attempts, one fail-over, and the report of the outcome. */
export async function streamChat(
  transport: ChatTransport,
  settings: ChatSettings,
  request: ChatRequest,
  handlers: ChatStreamHandlers,
  call: AbortSignal,
): Promise<void> {
  const { router, root } = settings;
  const model = request.model;
  const requested = request.wire_api ?? settings.wireApi;
  const selection = router.select(root, model, requested, (request.messages?.length ?? 0) <= MAX_PROBE_MESSAGES);
  const fallback = selection.fallback !== null && selection.fallback !== selection.primary ? selection.fallback : null;
  const schedule = backoffSchedule(settings.attempts, settings.retryBaseMs, settings.random);
  let protocol = selection.primary;
  let failedOver = false;
  let wireFailover: WireFailover | null = null;
  let k = 1;
  const report = (error: unknown) => {
    if (!call.aborted) handlers.onError?.(error instanceof Error ? error : new Error(String(error)));
  };
  const failOver = (reason: string) => {
    const to = protocol === 'chat_completions' ? 'responses' : 'chat_completions';
    wireFailover = { from: protocol, to, reason };
    protocol = to;
    failedOver = true;
  };
  for (;;) {
    const outcome = await runAttempt(transport, settings, protocol, request, handlers, call);
    if (outcome.ok === 'aborted' || call.aborted) return;
    if (outcome.ok) {
      router.recordSuccess(root, model, protocol, outcome.ttftMs);
      const info: StreamDoneInfo = {
        finishReason: outcome.finishReason,
        truncated: outcome.finishReason !== null && TRUNCATING_FINISH.has(outcome.finishReason),
        filtered: outcome.filtered,
        trailingUsage: outcome.usage,
        wire: protocol,
        ttftMs: outcome.ttftMs,
        wireFailover,
      };
      if (!call.aborted) handlers.onDone?.(outcome.usage, info);
      return;
    }
    const { error, record, delivered } = outcome;
    const exempt = isExempt(error, record);
    const canFailOver = !failedOver && fallback !== null;
    if (delivered) {
      if (!exempt) router.recordFailure(root, model, protocol, 'post_ttft_break');
      return report(reportedError(error, record, k, true));
    }
    const unsupported =
      error instanceof ApiError &&
      (error.code === 'responses_wire_mismatch' ||
        isProtocolUnsupported(protocol, error.status, error.code, error.message));
    if (!exempt && unsupported) {
      router.recordFailure(root, model, protocol, 'unsupported');
      if (!canFailOver) return report(reportedError(error, record, k, false));
      failOver('unsupported');
      k = 1;
      continue;
    }
    if (!exempt && selection.isProbe && canFailOver && error instanceof ApiError && error.code === 'html_response') {
      router.recordFailure(root, model, protocol, 'pre_ttft_error');
      failOver('pre_ttft_error');
      continue;
    }
    if (failureVerdict(record) === 'fatal') return report(reportedError(error, record, k, false));
    const kind: FailureKind = isTimeoutLike(error, record) ? 'timeout_stall' : 'pre_ttft_error';
    if (!exempt && canFailOver) {
      const snapshot = router.snapshot(root, model);
      const otherStats = protocol === 'chat_completions' ? snapshot.responses : snapshot.chat;
      if (
        selection.isProbe ||
        (settings.attempts > 1 && otherStats.samples > 0 && otherStats.consecutiveFailures === 0)
      ) {
        router.recordFailure(root, model, protocol, kind);
        failOver(kind);
        continue;
      }
    }
    if (k >= settings.attempts) {
      if (!exempt) router.recordFailure(root, model, protocol, kind);
      return report(reportedError(error, record, k, false));
    }
    const retryAfter = error instanceof ApiError ? error.retryAfterMs : undefined;
    if (!(await sleep(retryWaitMs(schedule[k - 1] ?? 0, retryAfter), call))) return;
    k += 1;
  }
}

type CompleteVerdict = 'rethrow' | FailureKind;

function completeVerdict(error: unknown, protocol: WireProtocol, call: AbortSignal | undefined): CompleteVerdict {
  if (call?.aborted || isAbortLike(error)) return 'rethrow';
  if (!(error instanceof ApiError)) return 'pre_ttft_error';
  if (error.status === 401 || error.status === 402 || error.status === 403) return 'rethrow';
  if (isQuotaExhausted(error)) return 'rethrow';
  if (isProtocolUnsupported(protocol, error.status, error.code, error.message)) return 'unsupported';
  if (error.code === 'request_timeout' || error.status === 408 || error.status === 504 || error.status === 524)
    return 'timeout_stall';
  if (error.code === 'transport_unavailable' || error.status === 0) return 'pre_ttft_error';
  if (error.code === 'empty_response' || error.code === 'invalid_json') return 'pre_ttft_error';
  if (error.code === 'provider_error') {
    if (hasMarker(error.message, EXEMPT_MARKERS)) return 'rethrow';
    return providerVerdict(undefined, error.message) === 'retryable' ? 'pre_ttft_error' : 'rethrow';
  }
  return RETRYABLE_STATUSES.has(error.status) ? 'pre_ttft_error' : 'rethrow';
}

function shownError(error: unknown): unknown {
  return error instanceof ApiError && isQuotaExhausted(error) ? withMessage(error, quotaText(error.message)) : error;
}

/** A buffered chat call: the chosen protocol once, then on a recorded failure the other one once. */
export async function completeChat(
  transport: ChatTransport,
  settings: ChatSettings,
  request: ChatRequest,
  signal?: AbortSignal,
): Promise<ChatCompletion> {
  const { router, root } = settings;
  const model = request.model;
  const selection = router.select(
    root,
    model,
    request.wire_api ?? settings.wireApi,
    (request.messages?.length ?? 0) <= MAX_PROBE_MESSAGES,
  );
  const fallback = selection.fallback !== null && selection.fallback !== selection.primary ? selection.fallback : null;
  const once = async (protocol: WireProtocol): Promise<ChatCompletion> => {
    const init = signal ? { signal } : {};
    if (protocol === 'chat_completions') {
      const { wire_api: _wire, ...rest } = request;
      return transport.request<ChatCompletion>('/chat/completions', {
        method: 'POST',
        body: { ...rest, stream: false },
        ...init,
      });
    }
    const answer = await transport.request<unknown>('/responses', {
      method: 'POST',
      body: toResponsesBody(request, false),
      ...init,
    });
    try {
      return fromResponsesAnswer(answer);
    } catch (error) {
      const message = cutWithEllipsis(redactSecrets(errorText(error), [transport.getToken()]), MAX_SHOWN_MESSAGE_CHARS);
      throw new ApiError(message, { status: 502, code: 'provider_error' });
    }
  };
  let primaryError: unknown;
  let primaryKind: FailureKind;
  try {
    const answer = await once(selection.primary);
    router.recordSuccess(root, model, selection.primary, null, true);
    return answer;
  } catch (error) {
    const verdict = completeVerdict(error, selection.primary, signal);
    if (verdict === 'rethrow') throw shownError(error);
    router.recordFailure(root, model, selection.primary, verdict);
    primaryError = error;
    primaryKind = verdict;
  }
  if (fallback === null) throw primaryError;
  try {
    const answer = await once(fallback);
    router.recordSuccess(root, model, fallback, null, true);
    return answer;
  } catch (error) {
    const verdict = completeVerdict(error, fallback, signal);
    if (verdict === 'rethrow') throw shownError(error);
    router.recordFailure(root, model, fallback, verdict);
    throw verdict === 'unsupported' && primaryKind !== 'unsupported' ? primaryError : error;
  }
}
