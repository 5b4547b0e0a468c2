// The phone's end of a pairing: claims a link, keeps the pairing in the phone's store, polls the desktop's sealed
// status, sends sealed commands and follows each until its receipt or a timeout. It never talks to the desktop
// directly; every failure is state the screens show, never an exception.

import {
  createCipher,
  formatVerificationCode,
  isEncoded,
  validateEnvelope,
  verificationCode,
  type CompanionCipher,
} from './crypto';
import {
  buildCommand,
  readReceipt,
  readSnapshot,
  COMMAND_TEXT_LIMIT,
  type CompanionCommandType,
  type CompanionStatusSnapshot,
  type SnapshotReceipt,
} from './messages';
import {
  createMobilePairingStore,
  isDeviceName,
  RECORD_DAMAGED,
  type MobilePairingRecord,
  type MobilePairingStore,
  type MobileStoreKind,
} from './mobileStore';
import { checkRelayOrigin, defaultRelayOrigin, readPairingLink, relayCall, RelayError } from './protocol';

export type MobilePhase = 'idle' | 'claiming' | 'awaiting_confirmation' | 'connected' | 'closed';

export type FailureKind =
  | 'relay_unreachable'
  | 'relay_rejected_origin'
  | 'desktop_offline'
  | 'transport_unavailable'
  | 'pairing_expired'
  | 'unknown_pairing'
  | 'pairing_used'
  | 'claim_refused'
  | 'invalid_token'
  | 'confirmation_required'
  | 'protocol_mismatch'
  | 'snapshot_invalid'
  | 'relay_error'
  | 'unknown';

export interface MobileFailure {
  kind: FailureKind;
  title: string;
  status: number | null;
  code: string | null;
  sentence: string;
  action: string;
}

export interface PendingCommand {
  requestId: string;
  type: CompanionCommandType;
  id: string | null;
  targetRequestId: string | null;
  /** The phone's clock when sent. */
  at: number;
  timedOut: boolean;
}

export interface MobileNotice {
  requestId: string;
  type: string;
  outcome: string | null;
  source: 'receipt' | 'timeout' | 'local';
  text: string;
  at: number;
}

export interface DecisionState {
  requestId: string;
  result: string;
  resolved: boolean;
  timedOut: boolean;
}

export interface MobileStorageInfo {
  kind: MobileStoreKind;
  durable: boolean;
  description: string;
}

export interface MobileCompanionState {
  phase: MobilePhase;
  closedReason: string | null;
  transport: 'webview';
  transportNote: string;
  relayOrigin: string;
  pairingId: string | null;
  deviceName: string;
  verificationCode: string | null;
  snapshot: CompanionStatusSnapshot | null;
  fresh: boolean;
  desktopSeenAt: number | null;
  sessionExpiresAt: number | null;
  serverSkewMs: number;
  failure: MobileFailure | null;
  notices: MobileNotice[];
  pending: PendingCommand[];
  decisionStates: Record<string, DecisionState>;
  warnings: string[];
  storage: MobileStorageInfo;
  lastPollAt: number | null;
  refreshing: boolean;
}

export interface SendAnswer {
  ok: boolean;
  requestId: string | null;
  error: string | null;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface MobileCompanionOptions {
  relayOrigin?: string;
  store?: MobilePairingStore;
  pollIntervalMs?: number;
  freshMs?: number;
  commandTimeoutMs?: number;
  newRequestId?: () => string;
  onChange?: (state: MobileCompanionState) => void;
  now?: () => number;
  timers?: Timers;
  fetchImpl?: typeof fetch;
}

export const POLL_INTERVAL_MS = 2000;
export const FRESH_MS = 12000;
export const COMMAND_TIMEOUT_MS = 30000;
export const MAX_PENDING = 16;
const MAX_NOTICES = 8;

/** The newest notice first, the oldest past the limit dropped. */
function withNotice(notices: readonly MobileNotice[], notice: MobileNotice): MobileNotice[] {
  return [notice, ...notices].slice(0, MAX_NOTICES);
}

/**
 * A command answered for good, by its receipt or by its timeout: its notice goes first and the decision it carried
 * shows the same text.
 */
function settleCommand(
  notices: readonly MobileNotice[],
  decisions: Record<string, DecisionState>,
  command: PendingCommand,
  notice: Pick<MobileNotice, 'outcome' | 'source' | 'text' | 'at'>,
): { notices: MobileNotice[]; decisions: Record<string, DecisionState> } {
  const { outcome, source, text, at } = notice;
  return {
    notices: withNotice(notices, { requestId: command.requestId, type: command.type, outcome, source, text, at }),
    decisions:
      command.id === null
        ? decisions
        : {
            ...decisions,
            [command.id]: {
              requestId: command.requestId,
              result: text,
              resolved: true,
              timedOut: source === 'timeout',
            },
          },
  };
}
/** A timed-out command is kept this long for a late receipt and a retry with the same id. */
const TIMED_OUT_KEPT_MS = 90_000_000;
const CLOCK_SAVE_MS = 30000;

export const TRANSPORT_NOTE = 'Связь с компьютером идёт через это приложение.';
export const DISCONNECTED_REASON = 'Устройство отключено';
export const NO_RECEIPT_TEXT = 'Компьютер не ответил. Проверьте Harness.';
const SENT_TEXT = 'Отправлено, ждём компьютер…';
const NEW_QR = 'Создайте новый QR в Harness на компьютере и подключитесь заново.';
const OLD_PROTOCOL_WARNING = 'Релей не сообщил protocol:2 — возможна несовместимость версий. Обновите relay companion.';

// Failures -----------------------------------------------------------------------------------------------

const FAILURES: Record<FailureKind, { title: string; sentence: string; action: string }> = {
  relay_unreachable: { title: 'Релей недоступен', sentence: '', action: 'Проверьте интернет на телефоне и повторите.' },
  relay_rejected_origin: {
    title: 'Релей отклонил приложение',
    sentence: 'Релей отклонил запрос из приложения: это подключение не разрешено.',
    action: 'Обновите Harness на компьютере и приложение на телефоне, затем повторите подключение.',
  },
  desktop_offline: {
    title: 'Компьютер не отвечает',
    sentence: 'Релей отвечает, но компьютер давно не выходил с ним на связь.',
    action: 'Проверьте, что Harness на компьютере запущен и подключён к интернету.',
  },
  transport_unavailable: {
    title: 'Подключение недоступно',
    sentence: 'Приложение не может подключиться к компьютеру в этой сборке.',
    action: 'Обновите приложение на телефоне; если не поможет — сообщите в поддержку.',
  },
  pairing_expired: {
    title: 'Подключение истекло — нужен новый QR',
    sentence: 'Подключение отозвано или истекло.',
    action: NEW_QR,
  },
  unknown_pairing: {
    title: 'Релей не знает это подключение',
    sentence: 'Релей не знает эту пару: она истекла или была отозвана.',
    action:
      'Проверьте, что ссылка создана на этом релее и для этого компьютера; если да — создайте в Harness новый QR и подключитесь заново.',
  },
  pairing_used: {
    title: 'QR уже использован',
    sentence: 'Этот QR уже использован.',
    action: 'Создайте новый QR в Harness на компьютере.',
  },
  claim_refused: {
    title: 'Ссылка не подошла',
    sentence: 'Релей отклонил секрет подключения: ссылка неверна или уже не действует.',
    action: 'Отсканируйте новый QR на компьютере и вставьте новую ссылку.',
  },
  invalid_token: {
    title: 'Сессия телефона недействительна',
    sentence: 'Сессия устройства недействительна.',
    action: 'Отключите устройство на телефоне и создайте новый QR на компьютере.',
  },
  confirmation_required: {
    title: 'Нужно подтверждение на компьютере',
    sentence: 'Сначала подтвердите телефон на компьютере.',
    action: 'Откройте Harness → «Устройства» на компьютере и разрешите подключение.',
  },
  protocol_mismatch: {
    title: 'Несовместимая версия',
    sentence: 'Версии приложения и Harness на компьютере несовместимы.',
    action: 'Обновите Harness на компьютере и приложение на телефоне.',
  },
  snapshot_invalid: {
    title: 'Статус непонятного формата',
    sentence: 'Компьютер прислал статус неизвестного формата — значение отброшено, устаревшие данные не показываются.',
    action: 'Обновите Harness на компьютере; телефон продолжит ждать новый статус.',
  },
  relay_error: {
    title: 'Релей ответил ошибкой',
    sentence: '',
    action: 'Повторите; если повторяется — проверьте настройки релея.',
  },
  unknown: {
    title: 'Неизвестная ошибка связи',
    sentence: 'Неизвестная ошибка связи с релеем.',
    action: 'Повторите попытку.',
  },
};

/** Kinds after which the pairing is gone: the store is cleared and the phone pairs anew. */
export const DEAD_KINDS: ReadonlySet<FailureKind> = new Set([
  'pairing_expired',
  'unknown_pairing',
  'pairing_used',
  'invalid_token',
]);

const CODE_KINDS: Record<string, FailureKind> = {
  origin_denied: 'relay_rejected_origin',
  pairing_expired: 'pairing_expired',
  pairing_revoked: 'pairing_expired',
  invalid_token: 'invalid_token',
  pairing_used: 'pairing_used',
  invalid_claim: 'claim_refused',
  unknown_pairing: 'unknown_pairing',
  confirmation_required: 'confirmation_required',
  protocol_mismatch: 'protocol_mismatch',
  relay_protocol_mismatch: 'protocol_mismatch',
  invalid_snapshot: 'snapshot_invalid',
  desktop_offline: 'desktop_offline',
};

export function makeFailure(
  kind: FailureKind,
  extra: { status?: number | null; code?: string | null; detail?: string | null; origin?: string } = {},
): MobileFailure {
  const base = FAILURES[kind];
  const status = extra.status ?? null;
  const code = extra.code ?? null;
  let sentence = base.sentence;
  if (kind === 'relay_unreachable')
    sentence = `Релей недоступен: ${extra.origin || 'адрес не настроен'} не ответил. Проверьте соединение и адрес релея.`;
  if (kind === 'relay_rejected_origin' && code) sentence += ` Код ошибки: ${code}.`;
  if (kind === 'relay_error')
    sentence = status === null ? 'Релей ответил ошибкой.' : `Релей ответил ошибкой (код ${status}).`;
  if ((kind === 'relay_error' || kind === 'unknown') && extra.detail) sentence += ` ${extra.detail}`;
  return { kind, title: base.title, status, code, sentence, action: base.action };
}

/** A failed relay call as a failure kind: by the relay's code first, then by the HTTP status. */
export function failureOf(error: unknown, origin: string): MobileFailure {
  if (!(error instanceof RelayError))
    return makeFailure('unknown', { detail: error instanceof Error ? error.message : null });
  const code = error.code.startsWith('http_') || error.code === 'network' ? null : error.code;
  const byCode = code ? CODE_KINDS[code] : undefined;
  const status = error.status;
  const kind: FailureKind =
    byCode ??
    (status === null
      ? 'relay_unreachable'
      : status === 410
        ? 'pairing_expired'
        : status === 404
          ? 'unknown_pairing'
          : status === 403
            ? 'relay_rejected_origin'
            : status === 401
              ? 'invalid_token'
              : 'relay_error');
  return makeFailure(kind, { status, code, detail: error.detail, origin });
}

const incompatible = () => makeFailure('relay_error', { detail: 'Несовместимый ответ релея.' });

// Receipt texts ------------------------------------------------------------------------------------------

const UNKNOWN_OUTCOME = 'Компьютер ответил, но исход неизвестен. Проверьте Harness.';
const CANCEL_TOO_LATE =
  'Отменить не удалось: команда уже передана компьютеру — эффект мог примениться. Проверьте на компьютере.';

const OUTCOME_TEXTS: Record<string, Record<string, string>> = {
  stop: {
    stopped: 'Остановка принята компьютером.',
    not_running: 'Этот запуск уже завершён.',
    session_changed: 'Сменился запуск — новый не остановлен.',
    expired: 'Команда истекла в очереди и не будет выполнена.',
  },
  decide: {
    approved: 'Разрешение принято компьютером.',
    denied: 'Отказ принят компьютером.',
    expired: 'Этот запрос уже неактуален: ничего не изменилось.',
    stale: 'Компьютер сообщил, что запрос устарел: ничего не изменилось.',
  },
  answer: {
    answered: 'Ответ передан компьютеру.',
    expired: 'Вопрос уже неактуален: ответ не применён.',
    stale: 'Компьютер сообщил, что вопрос устарел.',
    rejected: 'Компьютер отклонил ответ.',
  },
  prompt: {
    sent: 'Сообщение передано агенту.',
    rejected: 'Агент отклонил сообщение (например, очередь хода переполнена).',
    busy: 'Компьютер сообщил «занят»: сообщение не доставлено.',
    expired: 'Сообщение истекло в очереди и не было доставлено.',
  },
  pause: { paused: 'Пауза принята компьютером.', not_running: 'Запуск уже завершён — пауза не нужна.' },
  resume: { resumed: 'Продолжение принято компьютером.', not_running: 'Приостановленного запуска нет.' },
  resend: {
    resent: 'Компьютер повторил последний промт.',
    rejected: 'Компьютер отклонил повтор.',
    busy: 'Компьютер занят: повтор не выполнен.',
    expired: 'Повтор истёк в очереди.',
  },
  edit: { sent: 'Черновик обновлён на компьютере (не отправлено).', rejected: 'Компьютер отклонил правку черновика.' },
};

function reallyCanceled(receipt: SnapshotReceipt): boolean {
  return receipt.outcome === 'canceled' && receipt.canceled !== false && receipt.warning !== 'too_late';
}

export function receiptText(receipt: SnapshotReceipt): string {
  let text: string;
  if (receipt.type === 'cancel') {
    if (reallyCanceled(receipt)) text = 'Команда отменена и не будет выполнена.';
    else if (receipt.canceled === false || receipt.warning === 'too_late') text = CANCEL_TOO_LATE;
    else if (receipt.outcome === 'expired') text = 'Команда истекла в очереди и не будет выполнена.';
    else if (receipt.outcome === 'stale') text = 'Состояние уже изменилось: отменять нечего.';
    else if (receipt.outcome === 'unknown_command') text = 'Компьютер не нашёл эту команду в очереди.';
    else text = UNKNOWN_OUTCOME;
  } else if (receipt.type === 'prompt' && receipt.outcome === 'sent' && receipt.delivered === 'steer') {
    text = 'Агент работает: сообщение доставлено в текущий ход (steering).';
  } else {
    text = OUTCOME_TEXTS[receipt.type]?.[receipt.outcome] ?? UNKNOWN_OUTCOME;
  }
  if ((receipt.outcome === 'rejected' || receipt.outcome === 'unknown_command') && receipt.reason)
    text += ` ${receipt.reason}`;
  if (receipt.warning) text += ` Предупреждение компьютера: ${receipt.warning}.`;
  return text;
}

// Refusals -----------------------------------------------------------------------------------------------

type Refusals = { notLinked: string; pending: string; notFresh: string };
const CONTROL_REFUSALS: Refusals = {
  notLinked: 'Устройство отключено — управление недоступно.',
  pending: 'Ожидание ответа компьютера…',
  notFresh: 'Нет свежей связи с компьютером — управление недоступно.',
};
const REFUSALS: Record<CompanionCommandType, Refusals> = {
  stop: {
    notLinked: 'Устройство отключено — остановка недоступна.',
    pending: 'Ожидание ответа компьютера…',
    notFresh: 'Свежие данные недоступны — остановка временно недоступна.',
  },
  pause: CONTROL_REFUSALS,
  resume: CONTROL_REFUSALS,
  resend: CONTROL_REFUSALS,
  edit: CONTROL_REFUSALS,
  prompt: {
    notLinked: 'Устройство отключено — отправка недоступна.',
    pending: 'Предыдущее сообщение ещё не подтверждено компьютером.',
    notFresh: 'Нет свежей связи с компьютером — отправка недоступна.',
  },
  decide: {
    notLinked: 'Устройство отключено — решение отправить нельзя.',
    pending: '',
    notFresh: 'Нет свежей связи с компьютером — решение отправить нельзя.',
  },
  answer: {
    notLinked: 'Устройство отключено — ответ отправить нельзя.',
    pending: '',
    notFresh: 'Нет свежей связи с компьютером — ответ отправить нельзя.',
  },
  cancel: {
    notLinked: 'Нет свежей связи с компьютером — отмена не отправлена.',
    pending: '',
    notFresh: 'Нет свежей связи с компьютером — отмена не отправлена.',
  },
};
const NO_STATUS_YET = 'Ждём первый статус компьютера.';
const DECISION_GONE = 'Этот запрос уже неактуален: ничего не изменилось.';
const QUESTION_GONE = 'Этот вопрос уже неактуален.';
const NOTHING_TO_CANCEL = 'Состояние уже изменилось: отменять нечего.';

const trimmedLength = (text: string | undefined) => (typeof text === 'string' ? text.trim().length : 0);

function defaultRequestId(): string {
  const uuid = globalThis.crypto?.randomUUID;
  if (typeof uuid === 'function') return uuid.call(globalThis.crypto).replace(/-/g, '');
  let random = '';
  for (let i = 0; i < 16; i += 1) random += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}${random}`;
}

const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

function storageInfo(store: MobilePairingStore): MobileStorageInfo {
  return { kind: store.kind, durable: store.durable, description: store.description };
}

// The client ---------------------------------------------------------------------------------------------

export class MobileCompanionClient {
  private readonly store: MobilePairingStore;
  private readonly now: () => number;
  private readonly timers: Timers;
  private readonly pollMs: number;
  private readonly freshMs: number;
  private readonly timeoutMs: number;
  private readonly newRequestId: () => string;
  private readonly listeners = new Set<(state: MobileCompanionState) => void>();
  private state: MobileCompanionState;
  private record: MobilePairingRecord | null = null;
  private receiver: CompanionCipher | null = null;
  private resync = false;
  private pollTimer: unknown = null;
  private pollRun: Promise<void> | null = null;
  private commandTimers = new Map<string, unknown>();
  private suspended = false;
  private disposed = false;
  private started = false;
  private clockSavedAt = 0;
  private draft = '';

  constructor(private readonly options: MobileCompanionOptions = {}) {
    this.store = options.store ?? createMobilePairingStore();
    this.now = options.now ?? (() => Date.now());
    this.timers = options.timers ?? browserTimers;
    this.pollMs = options.pollIntervalMs ?? POLL_INTERVAL_MS;
    this.freshMs = options.freshMs ?? FRESH_MS;
    this.timeoutMs = options.commandTimeoutMs ?? COMMAND_TIMEOUT_MS;
    this.newRequestId = options.newRequestId ?? defaultRequestId;
    if (options.onChange) this.listeners.add(options.onChange);
    this.state = {
      phase: 'idle',
      closedReason: null,
      transport: 'webview',
      transportNote: TRANSPORT_NOTE,
      relayOrigin: options.relayOrigin ?? defaultRelayOrigin(),
      pairingId: null,
      deviceName: '',
      verificationCode: null,
      snapshot: null,
      fresh: false,
      desktopSeenAt: null,
      sessionExpiresAt: null,
      serverSkewMs: 0,
      failure: null,
      notices: [],
      pending: [],
      decisionStates: {},
      warnings: [],
      storage: storageInfo(this.store),
      lastPollAt: null,
      refreshing: false,
    };
  }

  // State ------------------------------------------------------------------------------------------------

  /** The current state; republished first when freshness changed since the last publish. */
  getState(): MobileCompanionState {
    if (this.computeFresh(this.state) !== this.state.fresh) this.set({});
    return this.state;
  }

  onChange(listener: (state: MobileCompanionState) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  setDraftText(text: string): void {
    this.draft = typeof text === 'string' ? text : '';
  }

  private linked(state = this.state): boolean {
    return this.record !== null && state.phase !== 'idle' && state.phase !== 'closed';
  }

  private computeFresh(state: MobileCompanionState): boolean {
    if (!this.linked(state) || !state.snapshot || state.lastPollAt === null || state.desktopSeenAt === null)
      return false;
    const now = this.now();
    return now - state.lastPollAt < this.freshMs && now + state.serverSkewMs - state.desktopSeenAt < this.freshMs;
  }

  private set(patch: Partial<MobileCompanionState>): void {
    const next = { ...this.state, ...patch };
    const storeWarning = this.store.error;
    next.storage = storageInfo(this.store);
    if (storeWarning && !next.warnings.includes(storeWarning)) next.warnings = [...next.warnings, storeWarning];
    next.fresh = this.computeFresh(next);
    this.state = next;
    for (const listener of [...this.listeners]) listener(next);
  }

  private async saveRecord(): Promise<void> {
    if (this.record) await this.store.save(this.record);
  }

  private relayTime(): number {
    return this.now() + this.state.serverSkewMs;
  }

  // Start and pairing ------------------------------------------------------------------------------------

  async start(): Promise<void> {
    // A client paired before it was started has nothing to restore.
    if (this.started || this.disposed || this.record) return;
    this.started = true;
    let record: MobilePairingRecord | null = null;
    try {
      record = await this.store.load();
    } catch {
      record = null;
    }
    if (!record) {
      this.set({});
      return;
    }
    const warnings = record.protocol === 2 ? [] : [OLD_PROTOCOL_WARNING];
    let code: string;
    try {
      this.receiver = await createCipher(record.pairingId, record.e2eeKey, 'desktop-to-mobile', {
        startReceived: record.receivedSequence,
      });
      code = formatVerificationCode(await verificationCode(record.pairingId, record.e2eeKey));
    } catch {
      await this.store.clear();
      const failure: MobileFailure = { ...makeFailure('unknown'), sentence: RECORD_DAMAGED, action: NEW_QR };
      this.forget(RECORD_DAMAGED, failure);
      return;
    }
    this.record = record;
    this.resync = record.receivedSequence > 0;
    this.set({
      phase: 'connected',
      relayOrigin: record.relayOrigin,
      pairingId: record.pairingId,
      deviceName: record.deviceName,
      verificationCode: code,
      serverSkewMs: record.clockOffsetMs,
      sessionExpiresAt: record.expiresAt > 0 ? record.expiresAt : null,
      warnings,
    });
    await this.poll();
  }

  async pair(
    link: string | { relayOrigin: string; pairingId: string; claimSecret: string; pairingKey: string },
    deviceName: string,
  ): Promise<SendAnswer> {
    const refuse = (error: string): SendAnswer => ({ ok: false, requestId: null, error });
    const name = typeof deviceName === 'string' ? deviceName.trim() : '';
    if (!isDeviceName(name)) return refuse('Введите короткое имя устройства без управляющих символов.');
    let origin: string;
    let pairingId: string;
    let secret: string;
    let key: string;
    if (typeof link === 'string') {
      const read = readPairingLink(link, this.state.relayOrigin);
      if (!read.ok) return refuse(read.error);
      ({ origin, pairingId, secret, key } = read.link);
    } else {
      const checked =
        link && typeof link.relayOrigin === 'string' && link.relayOrigin.trim()
          ? checkRelayOrigin(link.relayOrigin, 'phone')
          : null;
      if (
        !checked?.ok ||
        !isEncoded(link.pairingId, 22, 22) ||
        !isEncoded(link.claimSecret, 43, 43) ||
        !isEncoded(link.pairingKey, 43, 43)
      ) {
        return refuse(`Данные подключения повреждены. ${NEW_QR}`);
      }
      [origin, pairingId, secret, key] = [checked.origin, link.pairingId, link.claimSecret, link.pairingKey];
    }
    this.stopPolling();
    this.set({
      phase: 'claiming',
      relayOrigin: origin,
      pairingId,
      deviceName: name,
      failure: null,
      closedReason: null,
    });
    let receiver: CompanionCipher;
    let code: string;
    let proof: unknown;
    try {
      const sender = await createCipher(pairingId, key, 'mobile-to-desktop');
      receiver = await createCipher(pairingId, key, 'desktop-to-mobile');
      code = formatVerificationCode(await verificationCode(pairingId, key));
      const sealed = await sender.seal({ type: 'claim', deviceName: name });
      if (sealed.sequence !== 1) throw new Error('claim proof out of sequence');
      proof = sealed;
    } catch {
      this.set({ phase: 'idle' });
      return refuse(`Не удалось подготовить шифрование подключения. ${NEW_QR}`);
    }
    const fail = (failure: MobileFailure): SendAnswer => {
      this.set({ phase: 'idle', failure });
      return refuse(failure.sentence);
    };
    if (!this.canFetch()) return fail(makeFailure('transport_unavailable'));
    let reply: unknown;
    try {
      reply = await relayCall(origin, `/v1/pairings/${encodeURIComponent(pairingId)}/claim`, {
        body: { secret, proof },
        fetchImpl: this.options.fetchImpl,
      });
    } catch (error) {
      return fail(failureOf(error, origin));
    }
    if (this.disposed) return refuse(DISCONNECTED_REASON);
    const r =
      reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? (reply as Record<string, unknown>) : null;
    if (!r || r.protocol !== 2) return fail(makeFailure('protocol_mismatch'));
    if (!isEncoded(r.mobileToken, 43, 43) || typeof r.expiresAt !== 'number' || !Number.isFinite(r.expiresAt))
      return fail(incompatible());
    const skew = typeof r.serverNow === 'number' && Number.isFinite(r.serverNow) ? r.serverNow - this.now() : 0;
    this.receiver = receiver;
    this.resync = false;
    this.record = {
      v: 1,
      pairingId,
      mobileToken: r.mobileToken,
      e2eeKey: key,
      sentSequence: 1,
      receivedSequence: 0,
      clockOffsetMs: skew,
      expiresAt: r.expiresAt,
      deviceName: name,
      protocol: 2,
      relayOrigin: origin,
    };
    this.set({
      phase: 'awaiting_confirmation',
      verificationCode: code,
      serverSkewMs: skew,
      sessionExpiresAt: r.expiresAt,
      snapshot: null,
      warnings: [],
      failure: null,
    });
    await this.saveRecord();
    this.clockSavedAt = this.now();
    this.set({});
    void this.poll();
    return { ok: true, requestId: null, error: null };
  }

  private canFetch(): boolean {
    return typeof (this.options.fetchImpl ?? globalThis.fetch) === 'function';
  }

  // Polling ----------------------------------------------------------------------------------------------

  private stopPolling(): void {
    if (this.pollTimer !== null) this.timers.clearTimeout(this.pollTimer);
    this.pollTimer = null;
  }

  private schedule(): void {
    this.stopPolling();
    if (this.disposed || this.suspended || !this.linked()) return;
    this.pollTimer = this.timers.setTimeout(() => {
      this.pollTimer = null;
      void this.poll();
    }, this.pollMs);
  }

  private call(action: string, body: unknown, keepalive = false): Promise<unknown> {
    const record = this.record!;
    return relayCall(record.relayOrigin, `/v1/pairings/${encodeURIComponent(record.pairingId)}/${action}`, {
      body,
      token: record.mobileToken,
      keepalive,
      fetchImpl: this.options.fetchImpl,
    });
  }

  /** One poll; a call while one runs joins it. */
  poll(): Promise<void> {
    if (this.pollRun) return this.pollRun;
    if (this.disposed || this.suspended || !this.linked() || this.state.phase === 'claiming') return Promise.resolve();
    this.pollRun = this.pollOnce().finally(() => {
      this.pollRun = null;
      this.schedule();
    });
    return this.pollRun;
  }

  private async pollOnce(): Promise<void> {
    const expires = this.state.sessionExpiresAt;
    if (expires !== null && this.relayTime() >= expires) {
      await this.store.clear();
      const failure = makeFailure('pairing_expired');
      this.forget(failure.title, failure);
      return;
    }
    if (!this.canFetch()) {
      this.set({ failure: makeFailure('transport_unavailable') });
      return;
    }
    const pairingId = this.record!.pairingId;
    let reply: unknown;
    try {
      reply = await this.call('mobile-poll', this.resync ? { resync: true } : {});
    } catch (error) {
      if (this.record?.pairingId !== pairingId) return;
      if (error instanceof RelayError && error.status !== null) this.resync = false;
      await this.fail(failureOf(error, this.record.relayOrigin));
      return;
    }
    this.resync = false;
    if (this.record?.pairingId !== pairingId) return;
    const r =
      reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? (reply as Record<string, unknown>) : null;
    const expiresAt =
      r && typeof r.expiresAt === 'number'
        ? r.expiresAt
        : r && typeof r.sessionExpiresAt === 'number'
          ? r.sessionExpiresAt
          : null;
    if (
      !r ||
      (r.phase !== 'claimed' && r.phase !== 'confirmed') ||
      expiresAt === null ||
      !Number.isFinite(expiresAt) ||
      typeof r.desktopSeenAt !== 'number' ||
      !Number.isFinite(r.desktopSeenAt) ||
      typeof r.serverNow !== 'number' ||
      !Number.isFinite(r.serverNow)
    ) {
      this.set({ failure: incompatible() });
      return;
    }
    const now = this.now();
    const patch: Partial<MobileCompanionState> = {
      serverSkewMs: r.serverNow - now,
      sessionExpiresAt: expiresAt,
      desktopSeenAt: r.desktopSeenAt,
      lastPollAt: now,
      failure: null,
    };
    this.set(patch);
    if (r.phase === 'confirmed') {
      if (this.state.phase !== 'connected') this.set({ phase: 'connected' });
      if (r.snapshot !== null && r.snapshot !== undefined) await this.applySnapshot(r.snapshot);
    }
    if (!this.record) return;
    const relayReceipts = (Array.isArray(r.receipts) ? r.receipts : [])
      .map(readReceipt)
      .filter((x): x is SnapshotReceipt => x !== null);
    this.applyReceipts([...relayReceipts, ...(this.state.snapshot?.receipts ?? [])]);
    this.checkTimeouts();
    this.record.clockOffsetMs = this.state.serverSkewMs;
    this.record.expiresAt = expiresAt;
    if (now - this.clockSavedAt >= CLOCK_SAVE_MS) {
      this.clockSavedAt = now;
      await this.saveRecord();
    }
    this.set({});
  }

  private async applySnapshot(value: unknown): Promise<void> {
    let envelope;
    try {
      envelope = validateEnvelope(value);
    } catch {
      this.set({ failure: makeFailure('snapshot_invalid') });
      return;
    }
    if (!this.receiver || envelope.sequence <= this.receiver.receivedSequence()) return;
    let opened: unknown;
    try {
      opened = await this.receiver.open(envelope);
    } catch {
      this.set({ failure: makeFailure('snapshot_invalid') });
      return;
    }
    if (!this.record) return;
    // The sequence is spent once opened, whatever the value holds: it is never accepted again.
    this.record.receivedSequence = envelope.sequence;
    await this.saveRecord();
    const read = readSnapshot(opened);
    if (!read.ok) {
      this.set({ failure: makeFailure(read.reason === 'protocol' ? 'protocol_mismatch' : 'snapshot_invalid') });
      return;
    }
    const { receipts: _receipts, ...shown } = read.snapshot;
    this.set({ snapshot: shown as CompanionStatusSnapshot });
    if (read.snapshot.receipts) this.applyReceipts(read.snapshot.receipts);
  }

  /** A failed call: the failure shows; a dead kind ends the pairing. */
  private async fail(failure: MobileFailure): Promise<void> {
    if (DEAD_KINDS.has(failure.kind)) {
      await this.store.clear();
      this.forget(failure.title, failure);
      return;
    }
    this.set({ failure });
  }

  // Receipts and timeouts --------------------------------------------------------------------------------

  private addNotice(notice: MobileNotice): MobileNotice[] {
    return withNotice(this.state.notices, notice);
  }

  private dropPending(requestId: string): void {
    const timer = this.commandTimers.get(requestId);
    if (timer !== undefined) this.timers.clearTimeout(timer);
    this.commandTimers.delete(requestId);
  }

  private withoutDecision(
    states: Record<string, DecisionState>,
    id: string | null,
    requestId: string,
  ): Record<string, DecisionState> {
    if (id === null || states[id]?.requestId !== requestId) return states;
    const { [id]: _gone, ...rest } = states;
    return rest;
  }

  private applyReceipts(receipts: readonly SnapshotReceipt[]): void {
    let pending = this.state.pending;
    let notices = this.state.notices;
    let decisions = this.state.decisionStates;
    let changed = false;
    for (const command of [...pending]) {
      if (!pending.includes(command)) continue;
      const receipt = receipts.find((r) => r.requestId === command.requestId && r.type === command.type);
      if (!receipt) continue;
      changed = true;
      this.dropPending(command.requestId);
      pending = pending.filter((p) => p !== command);
      ({ notices, decisions } = settleCommand(notices, decisions, command, {
        outcome: receipt.outcome,
        source: 'receipt',
        text: receiptText(receipt),
        at: this.now(),
      }));
      if (command.type === 'cancel' && reallyCanceled(receipt)) {
        const target = pending.find((p) => p.requestId === command.targetRequestId);
        if (target) {
          this.dropPending(target.requestId);
          pending = pending.filter((p) => p !== target);
          decisions = this.withoutDecision(decisions, target.id, target.requestId);
        }
      }
    }
    if (changed) this.set({ pending, notices, decisionStates: decisions });
  }

  private checkTimeouts(): void {
    const now = this.now();
    let changed = false;
    let notices = this.state.notices;
    let decisions = this.state.decisionStates;
    const pending: PendingCommand[] = [];
    for (const command of this.state.pending) {
      if (command.timedOut) {
        if (now - command.at > TIMED_OUT_KEPT_MS) {
          changed = true;
          continue;
        }
        pending.push(command);
        continue;
      }
      if (now - command.at < this.timeoutMs) {
        pending.push(command);
        continue;
      }
      changed = true;
      this.dropPending(command.requestId);
      pending.push({ ...command, timedOut: true });
      ({ notices, decisions } = settleCommand(notices, decisions, command, {
        outcome: null,
        source: 'timeout',
        text: NO_RECEIPT_TEXT,
        at: now,
      }));
    }
    if (changed) this.set({ pending, notices, decisionStates: decisions });
  }

  // Commands ---------------------------------------------------------------------------------------------

  canSend(
    type: CompanionCommandType,
    input: { text?: string; decisionId?: string } = {},
  ): { allowed: boolean; reason: string | null } {
    const refuse = (reason: string) => ({ allowed: false, reason });
    const texts = REFUSALS[type];
    const state = this.getState();
    const snapshot = state.snapshot;
    if (!this.linked()) return refuse(texts.notLinked);
    const isDecision = type === 'decide' || type === 'answer';
    if (!isDecision && type !== 'cancel' && state.pending.some((p) => p.type === type && !p.timedOut))
      return refuse(texts.pending);
    if (!snapshot) return refuse(NO_STATUS_YET);
    if (!state.fresh) return refuse(texts.notFresh);
    switch (type) {
      case 'stop':
        return snapshot.canStop === true
          ? { allowed: true, reason: null }
          : refuse('Запуск не выполняется — останавливать нечего.');
      case 'pause':
        return snapshot.canPause === true
          ? { allowed: true, reason: null }
          : refuse('Компьютер не сообщил, что запуск можно поставить на паузу.');
      case 'resume':
        if (snapshot.canResume === true) return { allowed: true, reason: null };
        return refuse(
          snapshot.phase === 'paused'
            ? 'Пауза активна, но компьютер не сообщил, что продолжение доступно.'
            : 'Приостановленного запуска нет.',
        );
      case 'resend':
        return snapshot.phase === 'working'
          ? refuse('Повтор последнего промта доступен после завершения текущего хода.')
          : { allowed: true, reason: null };
      case 'edit': {
        const length = trimmedLength(input.text ?? this.draft);
        return length >= 1 && length <= COMMAND_TEXT_LIMIT
          ? { allowed: true, reason: null }
          : refuse(`Введите от 1 до ${COMMAND_TEXT_LIMIT} символов для правки.`);
      }
      case 'prompt': {
        const length = trimmedLength(input.text ?? this.draft);
        if (length < 1 || length > COMMAND_TEXT_LIMIT) return refuse(`Введите от 1 до ${COMMAND_TEXT_LIMIT} символов.`);
        if (snapshot.phase === 'working' && snapshot.canSteer === false)
          return refuse('Компьютер не принимает сообщения в текущий ход.');
        return { allowed: true, reason: null };
      }
      case 'decide':
      case 'answer': {
        const id = input.decisionId ?? '';
        if (!(snapshot.decisions ?? []).some((d) => d.id === id))
          return refuse(type === 'decide' ? DECISION_GONE : QUESTION_GONE);
        if (this.decisionPending(id)) return refuse('Ожидание ответа компьютера…');
        return { allowed: true, reason: null };
      }
      default:
        return { allowed: true, reason: null };
    }
  }

  private decisionPending(id: string): boolean {
    return this.state.pending.some((p) => p.id === id && !p.timedOut);
  }

  sendStop(): Promise<SendAnswer> {
    return this.sendChecked('stop', {});
  }

  sendPause(): Promise<SendAnswer> {
    return this.sendChecked('pause', {});
  }

  sendResume(): Promise<SendAnswer> {
    return this.sendChecked('resume', {});
  }

  sendResend(text?: string): Promise<SendAnswer> {
    return this.sendChecked('resend', text === undefined ? {} : { text });
  }

  sendEdit(text: string): Promise<SendAnswer> {
    return this.sendChecked('edit', { text }, { text });
  }

  sendPrompt(text: string): Promise<SendAnswer> {
    return this.sendChecked('prompt', { text }, { text });
  }

  sendDecision(decisionId: string, allow: boolean): Promise<SendAnswer> {
    const early = this.decisionRefusal(decisionId, DECISION_GONE);
    if (early) return Promise.resolve(early);
    return this.sendChecked('decide', { id: decisionId, allow }, { decisionId });
  }

  sendAnswer(decisionId: string, answer: { optionId?: string; text?: string }): Promise<SendAnswer> {
    const early = this.decisionRefusal(decisionId, QUESTION_GONE);
    if (early) return Promise.resolve(early);
    return this.sendChecked('answer', { id: decisionId, ...answer }, { decisionId });
  }

  sendCancel(targetRequestId: string): Promise<SendAnswer> {
    const target = this.state.pending.find((p) => p.requestId === targetRequestId);
    if (!target || target.type === 'cancel')
      return Promise.resolve({ ok: false, requestId: null, error: NOTHING_TO_CANCEL });
    if (!this.linked() || !this.getState().fresh)
      return Promise.resolve({ ok: false, requestId: null, error: REFUSALS.cancel.notFresh });
    return this.dispatch('cancel', { targetRequestId });
  }

  private decisionRefusal(id: string, gone: string): SendAnswer | null {
    const refuse = (error: string): SendAnswer => ({ ok: false, requestId: null, error });
    if (typeof id !== 'string' || id === '') return refuse(gone);
    if (this.decisionPending(id)) return refuse('Ожидание ответа компьютера…');
    if (!(this.state.snapshot?.decisions ?? []).some((d) => d.id === id)) return refuse(gone);
    return null;
  }

  private sendChecked(
    type: CompanionCommandType,
    fields: Record<string, unknown>,
    check: { text?: string; decisionId?: string } = {},
  ): Promise<SendAnswer> {
    const verdict = this.canSend(type, check);
    if (!verdict.allowed) return Promise.resolve({ ok: false, requestId: null, error: verdict.reason });
    return this.dispatch(type, fields);
  }

  /** A retry of a command that got no receipt goes with the same request id, so the desktop runs it once. */
  private requestIdFor(
    type: CompanionCommandType,
    fields: Record<string, unknown>,
  ): { requestId: string; retried: PendingCommand | null } {
    const retried =
      this.state.pending.find(
        (p) =>
          p.timedOut &&
          p.type === type &&
          (type === 'decide' || type === 'answer'
            ? p.id === fields.id
            : type === 'cancel'
              ? p.targetRequestId === fields.targetRequestId
              : true),
      ) ?? null;
    return { requestId: retried?.requestId ?? this.newRequestId(), retried };
  }

  private localNotice(requestId: string, type: string, text: string): void {
    this.set({ notices: this.addNotice({ requestId, type, outcome: null, source: 'local', text, at: this.now() }) });
  }

  private async dispatch(type: CompanionCommandType, fields: Record<string, unknown>): Promise<SendAnswer> {
    const { requestId, retried } = this.requestIdFor(type, fields);
    const sentAt = Math.round(this.relayTime());
    const built = buildCommand(type, requestId, fields as Parameters<typeof buildCommand>[2], sentAt);
    if (!built.ok) {
      this.localNotice(requestId, type, built.error);
      return { ok: false, requestId, error: built.error };
    }
    const entry: PendingCommand = {
      requestId,
      type,
      id: typeof fields.id === 'string' ? fields.id : null,
      targetRequestId: typeof fields.targetRequestId === 'string' ? fields.targetRequestId : null,
      at: this.now(),
      timedOut: false,
    };
    let pending = this.state.pending.filter((p) => p !== retried && p.requestId !== requestId);
    pending = [...pending, entry];
    while (pending.length > MAX_PENDING) {
      this.dropPending(pending[0]!.requestId);
      pending = pending.slice(1);
    }
    this.dropPending(requestId);
    this.commandTimers.set(
      requestId,
      this.timers.setTimeout(() => {
        this.commandTimers.delete(requestId);
        this.checkTimeouts();
      }, this.timeoutMs),
    );
    const decisionStates =
      entry.id !== null
        ? {
            ...this.state.decisionStates,
            [entry.id]: { requestId, result: SENT_TEXT, resolved: false, timedOut: false },
          }
        : this.state.decisionStates;
    this.set({ pending, decisionStates });

    const undo = () => {
      this.dropPending(requestId);
      this.set({
        pending: this.state.pending.filter((p) => p.requestId !== requestId),
        decisionStates: this.withoutDecision(this.state.decisionStates, entry.id, requestId),
      });
    };
    const record = this.record;
    if (!record) {
      undo();
      this.localNotice(requestId, type, 'Устройство отключено — команда не отправлена.');
      return { ok: false, requestId, error: 'Устройство отключено — команда не отправлена.' };
    }
    // The sequence is taken before the first await, so commands sent back to back get consecutive ones.
    const counter = record.sentSequence;
    record.sentSequence = counter + 1;
    let envelope;
    try {
      const cipher = await createCipher(record.pairingId, record.e2eeKey, 'mobile-to-desktop', { startSent: counter });
      envelope = await cipher.seal(built.command);
      if (envelope.sequence !== counter + 1)
        throw new Error('Счётчик сообщений рассинхронизирован: переподключите телефон новым QR.');
    } catch (error) {
      undo();
      const text = this.record
        ? error instanceof Error && error.message.startsWith('Счётчик')
          ? error.message
          : 'Счётчик сообщений рассинхронизирован: переподключите телефон новым QR.'
        : 'Устройство отключено — команда не отправлена.';
      this.localNotice(requestId, type, text);
      return { ok: false, requestId, error: text };
    }
    await this.saveRecord();
    if (this.record !== record) {
      undo();
      return { ok: false, requestId, error: 'Устройство отключено — команда не отправлена.' };
    }
    try {
      await this.call('command', {
        requestId,
        envelope,
        ...(type === 'cancel' ? { targetRequestId: fields.targetRequestId } : {}),
      });
    } catch (error) {
      const failure = failureOf(error, record.relayOrigin);
      undo();
      await this.fail(failure);
      return { ok: false, requestId, error: failure.sentence };
    }
    return { ok: true, requestId, error: null };
  }

  // Ending -----------------------------------------------------------------------------------------------

  async disconnect(): Promise<SendAnswer> {
    let failure: MobileFailure | null = null;
    if (this.record) {
      try {
        await this.call('revoke', {}, true);
      } catch (error) {
        failure = failureOf(error, this.record.relayOrigin);
      }
    }
    await this.store.clear();
    this.forget(DISCONNECTED_REASON, failure);
    return failure
      ? { ok: false, requestId: null, error: failure.sentence }
      : { ok: true, requestId: null, error: null };
  }

  async refresh(): Promise<void> {
    if (!this.linked()) return;
    this.set({ refreshing: true });
    try {
      await this.poll();
    } finally {
      this.set({ refreshing: false });
      this.schedule();
    }
  }

  suspend(): void {
    this.suspended = true;
    this.stopPolling();
  }

  resume(): void {
    if (this.disposed) return;
    this.suspended = false;
    if (this.linked()) void this.poll();
  }

  dispose(): void {
    this.disposed = true;
    this.stopPolling();
    for (const timer of this.commandTimers.values()) this.timers.clearTimeout(timer);
    this.commandTimers.clear();
    this.listeners.clear();
  }

  /** Forgets everything of the pairing and closes with the reason and the failure. */
  private forget(reason: string, failure: MobileFailure | null): void {
    this.stopPolling();
    for (const timer of this.commandTimers.values()) this.timers.clearTimeout(timer);
    this.commandTimers.clear();
    this.record = null;
    this.receiver = null;
    this.resync = false;
    this.set({
      phase: 'closed',
      closedReason: reason,
      failure,
      snapshot: null,
      pending: [],
      decisionStates: {},
      pairingId: null,
      deviceName: '',
      verificationCode: null,
      desktopSeenAt: null,
      sessionExpiresAt: null,
      lastPollAt: null,
      warnings: [],
    });
  }
}
