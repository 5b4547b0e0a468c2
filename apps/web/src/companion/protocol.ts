// The relay's interface as both companion ends use it: origins, the pairing link, calls, errors and back-off.

import { COMPANION_RELAY_HOST, isLoopbackHost, resolveService } from '../daemon/endpoints';
import { isEncoded } from './crypto';
import { errorMessage } from '../values';

export const RELAY_PROTOCOL = 2;

const RELAY_MESSAGES: Record<string, string> = {
  invalid_origin: 'Адрес релея должен быть HTTPS (для релея на этом же компьютере допустим локальный адрес).',
  origin_denied: 'Релей не пускает этот источник. Добавьте origin приложения в COMPANION_DESKTOP_ORIGINS.',
  host_denied: 'Адрес релея не совпадает с его публичным origin.',
  invalid_url: 'Адрес релея не должен содержать путь, параметры или якорь.',
  pairing_key_required:
    'Релей требует ключ подключения COMPANION_PAIRING_KEY. Вставьте ключ релея в поле „Ключ релея“.',
  rate_limited: 'Слишком много попыток. Подождите минуту и повторите.',
  capacity_reached: 'Достигнут лимит подключений на релее. Отключите другое устройство.',
  pairing_expired: 'Пара истекла — нужен новый QR.',
  unknown_pairing: 'Релей не знает эту пару (она истекла или отозвана) — нужен новый QR.',
  pairing_revoked: 'Пара отозвана на другом устройстве — нужен новый QR.',
  pairing_used: 'Этот QR уже использован. Создайте новый.',
  invalid_claim: 'Не удалось подтвердить подключение телефона. Создайте новый QR.',
  invalid_token: 'Сессия устройства недействительна. Создайте новый QR.',
  scope_denied: 'Это действие недоступно для данного устройства.',
  confirmation_required: 'Сначала подтвердите телефон на компьютере.',
  subject_required:
    'Этот релей создаёт пары только для аккаунта Plenara. Войдите в аккаунт и повторите — без входа подключить телефон нельзя.',
  subject_mismatch:
    'Релей проверил другой аккаунт, чем тот, под которым вы вошли: токен принадлежит не тому пользователю. Войдите в нужный аккаунт и создайте пару заново.',
  subject_rejected:
    'Релей не смог проверить аккаунт. Это может быть временная проблема сети или сервиса проверки, а не неверный токен — повторите попытку.',
  desktop_offline: 'Компьютер давно не выходил на связь с релеем.',
  commands_pending: 'Телефон уже отправил максимум команд. Дождитесь подтверждения.',
  command_too_large: 'Сообщение с телефона слишком большое. Сократите текст и повторите.',
  queue_full: 'Очередь команд пары переполнена. Дождитесь подтверждения.',
  invalid_snapshot: 'Релей отклонил зашифрованное сообщение.',
  invalid_command: 'Релей отклонил зашифрованное сообщение.',
  invalid_ack: 'Релей отклонил повторное сообщение. Создайте новый QR.',
  replay_denied: 'Релей отклонил повторное сообщение. Создайте новый QR.',
  relay_protocol_mismatch:
    'Релей работает по протоколу 1. Этот клиент требует протокол 2 — тихое понижение запрещено, обновите релей.',
  crypto_restore_failed: 'Не удалось восстановить шифр сохранённой пары — нужен новый QR.',
  network: 'Не удалось связаться с релеем. Проверьте адрес и что релей запущен.',
};
const OTHER_MESSAGE = 'Релей вернул ошибку. Проверьте адрес и попробуйте снова.';

export function relayMessage(code: string): string {
  return (Object.prototype.hasOwnProperty.call(RELAY_MESSAGES, code) && RELAY_MESSAGES[code]) || OTHER_MESSAGE;
}

export class RelayError extends Error {
  readonly code: string;
  readonly status: number | null;
  /** The reply's own `error` text, when it sent one. */
  readonly detail: string | null;
  constructor(code: string, status: number | null = null, message = relayMessage(code), detail: string | null = null) {
    super(message);
    this.name = 'RelayError';
    this.code = code;
    this.status = status;
    this.detail = detail;
  }
}

/** Codes after which the pairing is gone for good. */
export const FATAL_CODES: ReadonlySet<string> = new Set([
  'pairing_expired',
  'unknown_pairing',
  'invalid_token',
  'pairing_revoked',
]);
/** Codes worth retrying with a growing wait. */
export const RETRYABLE_CODES: ReadonlySet<string> = new Set(['network', 'desktop_offline', 'rate_limited']);

export const BACKOFF_FIRST_MS = 1000;
export const BACKOFF_MAX_MS = 15000;

/** The wait after one more retryable failure, given the previous wait (0 after a success). */
export function nextBackoff(previousMs: number): number {
  return previousMs <= 0 ? BACKOFF_FIRST_MS : Math.min(BACKOFF_MAX_MS, previousMs * 2);
}

// Origins ------------------------------------------------------------------------------------------------

export function defaultRelayOrigin(): string {
  return resolveService({ id: 'companion-relay' }).value || COMPANION_RELAY_HOST;
}

export type OriginCheck = { ok: true; origin: string } | { ok: false; error: string };

/**
 * Plain http is allowed only for a relay on this machine on both ends: a relay elsewhere would see the sealed
 * traffic's tokens in the clear.
 */
export function checkRelayOrigin(
  value: string,
  side: 'desktop' | 'phone',
  defaultOrigin = defaultRelayOrigin(),
): OriginCheck {
  const text = value.trim();
  if (text === '') return { ok: false, error: `Укажите адрес релея, например ${defaultOrigin}.` };
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { ok: false, error: 'Адрес релея должен быть абсолютным: http:// или https://.' };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:')
    return { ok: false, error: 'Поддерживаются только http:// и https://.' };
  if (url.username || url.password) return { ok: false, error: 'Адрес релея не должен содержать логин и пароль.' };
  if (url.pathname !== '/' && url.pathname !== '') return { ok: false, error: 'Укажите только origin, без пути.' };
  if (url.search || url.hash || text.includes('?') || text.includes('#')) {
    return { ok: false, error: 'Укажите только origin, без параметров и якоря.' };
  }
  if (!url.origin || url.origin === 'null') return { ok: false, error: 'Адрес релея не распознан.' };
  if (url.protocol === 'http:' && !isLoopbackHost(url.hostname)) {
    return {
      ok: false,
      error:
        side === 'phone'
          ? 'Релей по http:// доступен только на этом устройстве: укажите https:// адрес релея.'
          : relayMessage('invalid_origin'),
    };
  }
  return { ok: true, origin: url.origin };
}

/** The account's access token goes only to the built-in relay over https, or to a relay on loopback. */
export function mayReceiveAccountProof(origin: string, builtIn = defaultRelayOrigin()): boolean {
  try {
    const url = new URL(origin);
    if (isLoopbackHost(url.hostname)) return true;
    return url.protocol === 'https:' && url.origin === new URL(builtIn).origin;
  } catch {
    return false;
  }
}

// The pairing link ---------------------------------------------------------------------------------------

export function pairingLink(origin: string, pairingId: string, secret: string, key: string): string {
  const params = new URLSearchParams([
    ['pair', pairingId],
    ['secret', secret],
    ['key', key],
  ]);
  return `${origin.replace(/\/+$/, '')}/companion#${params.toString()}`;
}

export interface PairingLinkParts {
  origin: string;
  pairingId: string;
  secret: string;
  key: string;
}

export type LinkReading = { ok: true; link: PairingLinkParts } | { ok: false; error: string };

/** Reads a pasted or scanned link on the phone; `currentOrigin` serves a bare parameter list. */
export function readPairingLink(value: string, currentOrigin: string): LinkReading {
  const text = value.trim();
  if (text === '') return { ok: false, error: 'Вставьте ссылку из QR-кода на компьютере.' };
  let params: URLSearchParams;
  let originText: string;
  if (/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return { ok: false, error: 'Ссылка на подключение не распознана: это не адрес.' };
    }
    if (url.protocol !== 'https:' && url.protocol !== 'http:')
      return { ok: false, error: 'Ссылка на подключение должна быть https://.' };
    if (url.username || url.password)
      return { ok: false, error: 'Ссылка на подключение не должна содержать логин и пароль.' };
    if (url.pathname !== '/companion' && url.pathname !== '/companion/') {
      return { ok: false, error: 'Ссылка на подключение должна вести на /companion релея.' };
    }
    originText = url.origin;
    const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
    params = fragment.has('pair') || url.search === '' ? fragment : new URLSearchParams(url.search);
  } else {
    const hash = text.indexOf('#');
    params = new URLSearchParams((hash >= 0 ? text.slice(hash + 1) : text).replace(/^\?/, ''));
    originText = currentOrigin;
  }
  const origin = checkRelayOrigin(originText, 'phone');
  if (!origin.ok) return origin;
  const pairingId = (params.get('pair') ?? '').trim();
  const secret = (params.get('secret') ?? '').trim();
  const key = (params.get('key') ?? '').trim();
  if (!pairingId) return { ok: false, error: 'В ссылке нет кода подключения (pair).' };
  if (!secret) return { ok: false, error: 'В ссылке нет одноразового секрета (secret).' };
  if (!key) return { ok: false, error: 'В ссылке нет ключа шифрования (key).' };
  if (!isEncoded(pairingId, 22, 22))
    return { ok: false, error: 'Код подключения в ссылке повреждён: нужно 22 символа.' };
  if (!isEncoded(secret, 43, 43))
    return { ok: false, error: 'Одноразовый секрет в ссылке повреждён: нужно 43 символа.' };
  if (!isEncoded(key, 43, 43)) return { ok: false, error: 'Ключ шифрования в ссылке повреждён: нужно 43 символа.' };
  return { ok: true, link: { origin: origin.origin, pairingId, secret, key } };
}

// Calls --------------------------------------------------------------------------------------------------

export interface RelayCallOptions {
  method?: 'GET' | 'POST';
  token?: string | null;
  body?: unknown;
  /** Lets the request finish after the page closes (a revoke on the way out). */
  keepalive?: boolean;
  fetchImpl?: typeof fetch;
}

/** One relay call: the reply's JSON (null when not JSON), or a `RelayError`. */
export async function relayCall(origin: string, path: string, options: RelayCallOptions = {}): Promise<unknown> {
  const method = options.method ?? 'POST';
  const headers: Record<string, string> = {};
  if (method === 'POST') headers['Content-Type'] = 'application/json';
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  let response: Response;
  try {
    response = await (options.fetchImpl ?? fetch)(`${origin}${path}`, {
      method,
      headers,
      body: method === 'POST' ? JSON.stringify(options.body ?? {}) : undefined,
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      keepalive: options.keepalive === true,
    });
  } catch {
    throw new RelayError('network');
  }
  let body: unknown = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status < 200 || response.status > 299) {
    const code =
      body && typeof body === 'object' && typeof (body as { code?: unknown }).code === 'string'
        ? (body as { code: string }).code
        : '';
    const detail =
      body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string'
        ? (body as { error: string }).error
        : null;
    throw new RelayError(code || `http_${response.status}`, response.status, undefined, detail);
  }
  return body;
}

export function asRelayError(error: unknown): RelayError {
  if (error instanceof RelayError) return error;
  const message = errorMessage(error) || relayMessage('network');
  return new RelayError('network', null, message);
}
