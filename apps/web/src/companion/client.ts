// The desktop's end of a phone pairing: creates it at the relay, waits for the phone's claim and the user's
// confirmation, publishes sealed status and carries out the phone's sealed commands through callbacks.

import {
  createCipher,
  createPairingKey,
  isReplayError,
  verificationCode,
  type CompanionCipher,
  type CompanionEnvelope,
} from './crypto';
import {
  COMMAND_LIFETIMES_MS,
  DECISION_WIRE_ID,
  OPTION_WIRE_ID,
  UNKNOWN_COMMAND_REASON,
  buildSnapshot,
  emptyWireMaps,
  fitNotice,
  head,
  noticeFor,
  readCommand,
  shrinkSnapshot,
  snapshotSignature,
  type CompanionCommand,
  type CompanionStatusSnapshot,
  type CompanionStatusSource,
  type WireMaps,
} from './messages';
import {
  MAX_RECEIPTS,
  RECEIPT_OUTCOMES,
  createPairingStore,
  type CompanionPairingStore,
  type CompanionReceipt,
  type PairingStoreKind,
} from './pairingStore';
import {
  FATAL_CODES,
  RETRYABLE_CODES,
  RelayError,
  asRelayError,
  mayReceiveAccountProof,
  nextBackoff,
  pairingLink,
  relayCall,
  relayMessage,
} from './protocol';
import { isObject } from '../values';

export const DESKTOP_STALE_MS = 12000;
const PUBLISH_THROTTLE_MS = 350;

export type CompanionPhase =
  'idle' | 'creating' | 'waiting' | 'awaiting_confirmation' | 'connected' | 'restoring' | 'expired' | 'error';

export const ACTIVE_PHASES: ReadonlySet<CompanionPhase> = new Set([
  'creating',
  'waiting',
  'awaiting_confirmation',
  'connected',
  'restoring',
]);

export interface CompanionError {
  code: string;
  message: string;
  status: number | null;
}

export interface CompanionDetail {
  phase: CompanionPhase;
  pairingId: string | null;
  subject: string | null;
  deviceName: string | null;
  verificationCode: string | null;
  pairingUrl: string | null;
  expiresAt: number | null;
  sessionExpiresAt: number | null;
  error: CompanionError | null;
  status: CompanionStatusSnapshot | null;
  receipts: CompanionReceipt[];
  persistence: { kind: PairingStoreKind; durable: boolean; description: string; error: string | null };
  pushConfigured: boolean | null;
}

type Outcome<T extends string> = T | Promise<T>;

export interface CompanionCallbacks {
  onStop?: () => Outcome<'stopped' | 'not_running' | 'session_changed'>;
  onDecide?: (id: string, allow: boolean) => Outcome<'approved' | 'denied' | 'expired' | 'stale'>;
  onPrompt?: (text: string) => Outcome<'sent' | 'busy' | 'rejected'>;
  onSteer?: (text: string) => Outcome<'sent' | 'busy' | 'rejected'>;
  onAnswer?: (answer: {
    id: string;
    optionId?: string;
    text?: string;
  }) => Outcome<'answered' | 'expired' | 'rejected' | 'stale'>;
  onCancel?: (target: string) => Outcome<'canceled' | 'rejected' | 'stale'>;
  onPause?: () => Outcome<'paused' | 'not_running' | 'rejected'>;
  onResume?: () => Outcome<'resumed' | 'not_running' | 'rejected'>;
  onResend?: (text?: string) => Outcome<'resent' | 'rejected' | 'stale'>;
  onEdit?: (text: string) => Outcome<'sent' | 'rejected' | 'stale'>;
}

export interface CompanionClientOptions extends CompanionCallbacks {
  origin: string;
  /** The relay key, for relays that require one. */
  pairingKey?: string | null;
  pollIntervalMs?: number;
  snapshotIntervalMs?: number;
  store?: CompanionPairingStore;
  autoRestore?: boolean;
  onChange?: (detail: CompanionDetail) => void;
  onError?: (error: CompanionError) => void;
  fetchImpl?: typeof fetch;
  now?: () => number;
}

export interface RelayInfo {
  protocol: 2;
  publicOrigin: string;
  pairingAuthenticationRequired: boolean;
  pushConfigured: boolean;
}

/** The detail of a client without a pairing, also shown while the page has no client at all. */
export function idleCompanionDetail(
  persistence: CompanionDetail['persistence'] = { kind: 'unavailable', durable: false, description: '', error: null },
  pushConfigured: boolean | null = null,
): CompanionDetail {
  return {
    phase: 'idle',
    pairingId: null,
    subject: null,
    deviceName: null,
    verificationCode: null,
    pairingUrl: null,
    expiresAt: null,
    sessionExpiresAt: null,
    error: null,
    status: null,
    receipts: [],
    persistence,
    pushConfigured,
  };
}

const STALE_DECISION = 'Решение больше не актуально — оно обновилось или закрылось.';

const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

interface Secrets {
  pairingId: string | null;
  desktopToken: string | null;
  claimSecret: string | null;
  key: string | null;
  receiver: CompanionCipher | null;
  sender: CompanionCipher | null;
  push: CompanionCipher | null;
  claimId: string | null;
  openedClaimId: string | null;
  boundSessionId: string | null;
  source: CompanionStatusSource | null;
  lastSnapshot: CompanionStatusSnapshot | null;
  signature: string | null;
  resync: boolean;
  pendingAck: number | null;
  pendingPush: CompanionEnvelope | null;
  lastPublishAt: number;
  receipts: CompanionReceipt[];
  byRequest: Map<string, CompanionReceipt>;
  bySeq: Map<number, CompanionReceipt>;
  wire: WireMaps;
  received: number;
  decoded: number;
  backoffMs: number;
  nextAllowedAt: number;
  retryableError: boolean;
  /** Relay clock minus ours, learned from `serverNow`: the phone stamps command deadlines in relay time. */
  skewMs: number;
}

const emptySecrets = (): Secrets => ({
  pairingId: null,
  desktopToken: null,
  claimSecret: null,
  key: null,
  receiver: null,
  sender: null,
  push: null,
  claimId: null,
  openedClaimId: null,
  boundSessionId: null,
  source: null,
  lastSnapshot: null,
  signature: null,
  resync: false,
  pendingAck: null,
  pendingPush: null,
  lastPublishAt: 0,
  receipts: [],
  byRequest: new Map(),
  bySeq: new Map(),
  wire: emptyWireMaps(),
  received: 0,
  decoded: 0,
  backoffMs: 0,
  nextAllowedAt: 0,
  retryableError: false,
  skewMs: 0,
});

export class CompanionClient {
  readonly origin: string;
  readonly persistenceStore: CompanionPairingStore;
  readonly desktopStaleMs = DESKTOP_STALE_MS;
  private readonly options: CompanionClientOptions;
  private readonly relayKey: string | null;
  private readonly now: () => number;
  private s: Secrets = emptySecrets();
  private active = false;
  private detail: CompanionDetail;
  private pushConfigured: boolean | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private snapshotTimer: ReturnType<typeof setInterval> | null = null;
  private publishTimer: ReturnType<typeof setTimeout> | null = null;
  private polling = false;
  private publishing: Promise<void> | null = null;
  private restoreTask: Promise<CompanionDetail | null> | null = null;
  /** Bumped whenever the pairing is replaced or ended, so late replies of an older one are dropped. */
  private epoch = 0;

  constructor(options: CompanionClientOptions) {
    this.options = options;
    this.origin = options.origin.replace(/\/+$/, '');
    this.relayKey = options.pairingKey?.trim() || null;
    this.now = options.now ?? Date.now;
    this.persistenceStore = options.store ?? createPairingStore();
    this.detail = this.idleDetail();
    if (options.autoRestore !== false) void this.restore().catch(() => undefined);
  }

  getDetail(): CompanionDetail {
    return this.detail;
  }

  // Detail ---------------------------------------------------------------------------------------------

  private persistence(): CompanionDetail['persistence'] {
    const store = this.persistenceStore;
    return { kind: store.kind, durable: store.durable, description: store.description, error: store.error };
  }

  private idleDetail(): CompanionDetail {
    return idleCompanionDetail(this.persistence(), this.pushConfigured);
  }

  private set(patch: Partial<CompanionDetail>): CompanionDetail {
    this.detail = { ...this.detail, ...patch, persistence: this.persistence(), pushConfigured: this.pushConfigured };
    this.options.onChange?.(this.detail);
    return this.detail;
  }

  private fail(error: RelayError, patch: Partial<CompanionDetail> = {}): void {
    const shown: CompanionError = { code: error.code, message: error.message, status: error.status };
    this.set({ ...patch, error: shown });
    this.options.onError?.(shown);
  }

  // Relay calls ----------------------------------------------------------------------------------------

  private call(
    path: string,
    body: unknown,
    extra: { token?: string | null; keepalive?: boolean; method?: 'GET' } = {},
  ): Promise<unknown> {
    return relayCall(this.origin, path, {
      method: extra.method ?? 'POST',
      token: extra.token ?? null,
      body,
      keepalive: extra.keepalive,
      fetchImpl: this.options.fetchImpl,
    });
  }

  private pairingPath(action: string): string {
    return `/v1/pairings/${encodeURIComponent(this.s.pairingId ?? '')}/${action}`;
  }

  private async health(): Promise<Record<string, unknown>> {
    const reply = await this.call('/health', undefined, { method: 'GET' });
    if (!isObject(reply) || reply.protocol !== 2) throw new RelayError('relay_protocol_mismatch');
    this.pushConfigured = typeof reply.vapidPublicKey === 'string' && reply.vapidPublicKey !== '';
    return reply;
  }

  async info(): Promise<RelayInfo | null> {
    try {
      const reply = await this.health();
      this.set({});
      return {
        protocol: 2,
        publicOrigin: typeof reply.publicOrigin === 'string' && reply.publicOrigin ? reply.publicOrigin : this.origin,
        pairingAuthenticationRequired: reply.pairingAuthenticationRequired === true,
        pushConfigured: this.pushConfigured === true,
      };
    } catch {
      return null;
    }
  }

  // Storage --------------------------------------------------------------------------------------------

  private async save(): Promise<void> {
    const { pairingId, desktopToken, key } = this.s;
    if (!pairingId || !desktopToken || !key) return;
    const push = this.s.push?.sentSequence() ?? 0;
    try {
      await this.persistenceStore.save({
        pairingId,
        desktopToken,
        key,
        sequences: {
          sent: this.s.sender?.sentSequence() ?? 0,
          received: this.s.received,
          ...(push > 0 ? { push } : {}),
        },
        receipts: this.s.receipts,
      });
    } catch {
      // The store keeps its own error, shown under persistence.
    }
    this.set({});
  }

  // Loops ----------------------------------------------------------------------------------------------

  private startLoops(): void {
    this.stopLoops();
    this.pollTimer = setInterval(() => void this.pollDesktop(), this.options.pollIntervalMs ?? 1500);
    this.snapshotTimer = setInterval(() => void this.runPublish(false), this.options.snapshotIntervalMs ?? 2000);
  }

  private stopLoops(): void {
    if (this.pollTimer) clearInterval(this.pollTimer);
    if (this.snapshotTimer) clearInterval(this.snapshotTimer);
    if (this.publishTimer) clearTimeout(this.publishTimer);
    this.pollTimer = this.snapshotTimer = this.publishTimer = null;
  }

  private clearSecrets(): void {
    this.epoch += 1;
    this.s = emptySecrets();
  }

  private async makeCiphers(sequences: { sent: number; received: number; push?: number }): Promise<void> {
    const { pairingId, key } = this.s;
    if (!pairingId || !key) throw new Error('pairing incomplete');
    this.s.receiver = await createCipher(pairingId, key, 'mobile-to-desktop', { startReceived: sequences.received });
    this.s.sender = await createCipher(pairingId, key, 'desktop-to-mobile', { startSent: sequences.sent });
    this.s.push = await createCipher(pairingId, key, 'push-to-mobile', { startSent: sequences.push ?? 0 });
  }

  // Connect --------------------------------------------------------------------------------------------

  async connect(proof: { subject?: string | null; subjectProof?: string | null } = {}): Promise<CompanionDetail> {
    if (this.active) await this.disconnect({ revoke: true, silent: true });
    this.clearSecrets();
    this.restoreTask = null;
    this.active = true;
    const epoch = this.epoch;
    this.set({ ...this.idleDetail(), phase: 'creating' });
    try {
      const health = await this.health();
      const subject = (proof.subject ?? '').trim().slice(0, 128);
      const subjectProof = (proof.subjectProof ?? '').trim().slice(0, 512);
      const withProof = subject !== '' && subjectProof !== '' && mayReceiveAccountProof(this.origin);
      if (health.pairingAuthenticationRequired === true && !this.relayKey && !withProof)
        throw new RelayError('pairing_key_required');
      const reply = await this.call('/v1/pairings', withProof ? { subject, subjectProof } : {}, {
        token: withProof ? null : this.relayKey,
      });
      if (
        !isObject(reply) ||
        typeof reply.id !== 'string' ||
        typeof reply.desktopToken !== 'string' ||
        typeof reply.claimSecret !== 'string'
      ) {
        throw new RelayError('relay_error');
      }
      if (epoch !== this.epoch) return this.detail;
      this.s.pairingId = reply.id;
      this.s.desktopToken = reply.desktopToken;
      this.s.claimSecret = reply.claimSecret;
      this.s.key = createPairingKey();
      await this.makeCiphers({ sent: 0, received: 0 });
      const code = await verificationCode(reply.id, this.s.key);
      await this.save();
      this.set({
        phase: 'waiting',
        pairingId: reply.id,
        subject: typeof reply.subject === 'string' && reply.subject ? reply.subject : null,
        verificationCode: code,
        pairingUrl: pairingLink(this.origin, reply.id, reply.claimSecret, this.s.key),
        expiresAt: num(reply.expiresAt),
        sessionExpiresAt: num(reply.sessionExpiresAt),
        error: null,
        status: null,
        receipts: [],
      });
      this.startLoops();
      void this.pollDesktop();
      return this.detail;
    } catch (reason) {
      const error = asRelayError(reason);
      this.active = false;
      this.stopLoops();
      if (this.s.pairingId && this.s.desktopToken && this.s.key) await this.save();
      else this.clearSecrets();
      this.fail(error, {
        phase: 'error',
        expiresAt: null,
        sessionExpiresAt: null,
        status: null,
        deviceName: null,
        pairingUrl: null,
        receipts: [],
      });
      throw error;
    }
  }

  // Polling --------------------------------------------------------------------------------------------

  private recordSuccess(): void {
    this.s.backoffMs = 0;
    this.s.nextAllowedAt = 0;
    if (this.s.retryableError && this.detail.error) this.set({ error: null });
    this.s.retryableError = false;
  }

  private deadlines(reply: Record<string, unknown>): Partial<CompanionDetail> {
    const patch: Partial<CompanionDetail> = {};
    const expiresAt = num(reply.expiresAt);
    const sessionExpiresAt = num(reply.sessionExpiresAt);
    if (expiresAt !== null) patch.expiresAt = expiresAt;
    if (sessionExpiresAt !== null) patch.sessionExpiresAt = sessionExpiresAt;
    return patch;
  }

  async pollDesktop(): Promise<void> {
    if (!this.active || this.polling || !this.s.pairingId || !this.s.desktopToken) return;
    if (this.now() < this.s.nextAllowedAt) return;
    this.polling = true;
    const epoch = this.epoch;
    try {
      const body = this.s.pendingAck !== null ? { ackCommandSeq: this.s.pendingAck } : {};
      const reply = await this.call(this.pairingPath('desktop-poll'), body, { token: this.s.desktopToken });
      if (epoch !== this.epoch || !this.active) return;
      if (!isObject(reply) || typeof reply.phase !== 'string') return;
      this.recordSuccess();
      const serverNow = num(reply.serverNow);
      if (serverNow !== null) this.s.skewMs = serverNow - this.now();
      if (reply.resyncRequested === true) this.s.resync = true;
      if (typeof reply.subject === 'string' && reply.subject && reply.subject !== this.detail.subject)
        this.set({ subject: reply.subject });
      const deadlines = this.deadlines(reply);
      if (
        reply.phase === 'claimed' &&
        typeof reply.claimId === 'string' &&
        reply.claimId !== this.s.openedClaimId &&
        reply.proof !== undefined
      ) {
        const device = await this.openClaimProof(reply.proof);
        if (epoch !== this.epoch) return;
        if (device === null) {
          this.endPairing(false);
          this.fail(new RelayError('invalid_claim', null, 'Не удалось проверить код устройства. Создайте новый QR.'), {
            phase: 'error',
            status: null,
            deviceName: null,
            pairingUrl: null,
            receipts: [],
          });
          return;
        }
        this.s.openedClaimId = reply.claimId;
        this.s.claimId = reply.claimId;
        this.set({ phase: 'awaiting_confirmation', deviceName: device, error: null, ...deadlines });
      } else if (reply.phase === 'confirmed') {
        if (this.detail.phase !== 'connected')
          this.set({ phase: 'connected', pairingUrl: null, error: null, ...deadlines });
        else if (Object.keys(deadlines).length) this.set(deadlines);
      } else if (
        (this.detail.phase === 'waiting' || this.detail.phase === 'restoring') &&
        deadlines.expiresAt !== undefined &&
        deadlines.expiresAt !== this.detail.expiresAt
      ) {
        this.set(deadlines);
      }
      const commands = Array.isArray(reply.commands) ? reply.commands : [];
      let recorded = false;
      for (const envelope of commands) {
        if (await this.handleCommand(envelope)) recorded = true;
        if (epoch !== this.epoch) return;
      }
      if (commands.length) await this.save();
      if (recorded) await this.runPublish(true);
      if (this.s.resync) await this.runPublish(false);
    } catch (reason) {
      if (epoch === this.epoch) this.applyError(reason);
    } finally {
      this.polling = false;
    }
  }

  /** Opens one mobile message: its value, "redelivered", or "broken". */
  private async openMobile(envelope: unknown): Promise<{ value: unknown } | 'redelivered' | 'broken'> {
    const seq = isObject(envelope) && Number.isSafeInteger(envelope.sequence) ? (envelope.sequence as number) : 0;
    if (seq > 0 && seq <= this.s.decoded) return 'redelivered';
    if (!this.s.receiver) return 'broken';
    try {
      const value = await this.s.receiver.open(envelope);
      this.s.decoded = Math.max(this.s.decoded, seq);
      this.s.received = Math.max(this.s.received, seq);
      return { value };
    } catch (error) {
      return isReplayError(error) ? 'redelivered' : 'broken';
    }
  }

  private async openClaimProof(proof: unknown): Promise<string | null> {
    const opened = await this.openMobile(proof);
    if (opened === 'broken') return null;
    if (opened === 'redelivered') return 'Устройство';
    const name =
      isObject(opened.value) && typeof opened.value.deviceName === 'string'
        ? head(opened.value.deviceName, 60).trim()
        : '';
    return name || 'Устройство';
  }

  /** Handles one command envelope; true when a receipt was recorded. */
  private async handleCommand(envelope: unknown): Promise<boolean> {
    const seq =
      isObject(envelope) && Number.isSafeInteger(envelope.sequence) && (envelope.sequence as number) > 0
        ? (envelope.sequence as number)
        : 0;
    if (seq > 0) this.s.pendingAck = Math.max(this.s.pendingAck ?? 0, seq);
    const opened = await this.openMobile(envelope);
    if (opened === 'redelivered' || opened === 'broken') return false;
    const read = readCommand(opened.value);
    if (read.known) {
      const existing = this.s.byRequest.get(read.command.requestId);
      if (existing) {
        if (seq > 0) this.s.bySeq.set(seq, existing);
        return false;
      }
      const receipt = await this.run(read.command);
      if (seq > 0) receipt.seq = seq;
      this.record(receipt);
      return true;
    }
    if (read.requestId && !this.s.byRequest.has(read.requestId)) {
      const receipt: CompanionReceipt = {
        requestId: read.requestId,
        type: 'unknown',
        outcome: 'unknown_command',
        at: this.now(),
        reason: UNKNOWN_COMMAND_REASON,
      };
      if (seq > 0) receipt.seq = seq;
      this.record(receipt);
      return true;
    }
    return false;
  }

  private record(receipt: CompanionReceipt): void {
    this.s.receipts = [...this.s.receipts, receipt].slice(-MAX_RECEIPTS);
    this.reindex();
    this.set({ receipts: this.s.receipts });
  }

  private reindex(): void {
    this.s.byRequest = new Map(this.s.receipts.map((r) => [r.requestId, r]));
    this.s.bySeq = new Map(this.s.receipts.filter((r) => r.seq).map((r) => [r.seq as number, r]));
  }

  // Commands -------------------------------------------------------------------------------------------

  private resolveDecision(id: string): string | null {
    const real = this.s.wire.decisions.get(id);
    if (real !== undefined) return real;
    if (this.s.source?.decisions.some((d) => d.id === id)) return id;
    return DECISION_WIRE_ID.test(id) ? null : id;
  }

  private resolveOption(decisionId: string, optionId: string | undefined): string | null | undefined {
    if (optionId === undefined) return undefined;
    const real = this.s.wire.options.get(decisionId)?.get(optionId);
    if (real !== undefined) return real;
    const decision = this.s.source?.decisions.find((d) => d.id === decisionId);
    if (decision?.options?.some((o) => o.id === optionId)) return optionId;
    return OPTION_WIRE_ID.test(optionId) ? null : optionId;
  }

  private phoneSeesRunBusy(): boolean {
    const phase = this.s.lastSnapshot?.phase;
    if (phase) return phase === 'working' || phase === 'awaiting_decision';
    return this.s.source?.streaming === true;
  }

  private async run(command: CompanionCommand): Promise<CompanionReceipt> {
    const receipt: CompanionReceipt = {
      requestId: command.requestId,
      type: command.type,
      outcome: 'rejected',
      at: this.now(),
    };
    if (command.type === 'decide' || command.type === 'answer') receipt.id = command.id;
    const finish = (outcome: string, reason?: string, extra: Partial<CompanionReceipt> = {}): CompanionReceipt => {
      Object.assign(receipt, { outcome }, extra);
      if (reason) receipt.reason = reason;
      return receipt;
    };
    // Both ends stamp and read deadlines in relay time, so a phone with a wrong clock cannot revive a command.
    if (command.expiresAt !== undefined && command.expiresAt <= this.now() + this.s.skewMs) {
      return finish('expired', 'Команда пришла после своего срока — ничего не изменено.');
    }
    const cb = this.options;
    const attempt = async <T extends string>(
      fn: (() => Outcome<T>) | undefined,
      missing: [string, string?],
      failed: [string, string?],
      extra: Partial<CompanionReceipt> = {},
    ) => {
      if (!fn) return finish(missing[0], missing[1], extra);
      try {
        return finish(await fn());
      } catch {
        return finish(failed[0], failed[1], extra);
      }
    };
    switch (command.type) {
      case 'stop': {
        const current = this.s.source?.sessionId ?? null;
        if (this.s.boundSessionId && current && current !== this.s.boundSessionId) return finish('session_changed');
        return attempt(cb.onStop, ['not_running'], ['not_running']);
      }
      case 'decide': {
        const id = this.resolveDecision(command.id as string);
        if (id === null) return finish('stale', STALE_DECISION);
        const onDecide = cb.onDecide;
        return attempt(onDecide && (() => onDecide(id, command.allow === true)), ['expired'], ['expired']);
      }
      case 'prompt': {
        const text = command.text as string;
        if (this.phoneSeesRunBusy()) {
          const onSteer = cb.onSteer;
          const done = await attempt(
            onSteer && (() => onSteer(text)),
            ['rejected', 'Компьютер не умеет передавать сообщения в текущий ход (steering).'],
            ['rejected', 'Компьютер не смог передать сообщение в текущий ход.'],
          );
          if (done.outcome === 'sent') done.delivered = 'steer';
          return done;
        }
        const onPrompt = cb.onPrompt;
        return attempt(
          onPrompt && (() => onPrompt(text)),
          ['rejected', 'Отправка сообщений не поддерживается на компьютере.'],
          ['rejected', 'Компьютер не смог отправить сообщение.'],
        );
      }
      case 'answer': {
        const onAnswer = cb.onAnswer;
        if (!onAnswer) return finish('rejected', 'Ответ на вопрос не поддерживается на компьютере.');
        const id = this.resolveDecision(command.id as string);
        if (id === null) return finish('stale', STALE_DECISION);
        const optionId = this.resolveOption(id, command.optionId);
        if (optionId === null)
          return finish('stale', 'Вариант ответа больше не актуален — вопрос обновился или закрылся.');
        const answer = {
          id,
          ...(optionId !== undefined ? { optionId } : {}),
          ...(command.text !== undefined ? { text: command.text } : {}),
        };
        return attempt(() => onAnswer(answer), ['rejected'], ['rejected', 'Компьютер не смог принять ответ.']);
      }
      case 'cancel': {
        const onCancel = cb.onCancel;
        if (!onCancel)
          return finish('canceled', 'Команда уже доставлена на компьютер — отменить её нельзя.', {
            canceled: false,
            warning: 'too_late',
          });
        try {
          const outcome = await onCancel(command.targetRequestId as string);
          if (outcome === 'canceled') return finish(outcome, undefined, { canceled: true });
          return finish(outcome, undefined, {
            canceled: false,
            warning: outcome === 'stale' ? 'too_late' : 'not_canceled',
          });
        } catch {
          return finish('rejected', 'Компьютер не смог отменить команду.', { canceled: false });
        }
      }
      case 'pause':
        return attempt(
          cb.onPause,
          ['rejected', 'Пауза не поддерживается на компьютере.'],
          ['rejected', 'Компьютер не смог поставить запуск на паузу.'],
        );
      case 'resume':
        return attempt(
          cb.onResume,
          ['rejected', 'Возобновление не поддерживается на компьютере.'],
          ['rejected', 'Компьютер не смог возобновить запуск.'],
        );
      case 'resend': {
        const onResend = cb.onResend;
        return attempt(
          onResend && (() => onResend(command.text)),
          ['rejected', 'Повтор промта не поддерживается на компьютере.'],
          ['rejected', 'Компьютер не смог повторить промт.'],
        );
      }
      case 'edit': {
        const onEdit = cb.onEdit;
        return attempt(
          onEdit && (() => onEdit(command.text as string)),
          ['rejected', 'Правка промта не поддерживается на компьютере.'],
          ['rejected', 'Компьютер не смог сохранить правку промта.'],
        );
      }
      default:
        return finish('unknown_command', UNKNOWN_COMMAND_REASON);
    }
  }

  // Publishing -----------------------------------------------------------------------------------------

  publish(source: CompanionStatusSource): void {
    this.s.source = source;
    if (!this.active || this.detail.phase !== 'connected') return;
    const wait = PUBLISH_THROTTLE_MS - (this.now() - this.s.lastPublishAt);
    if (wait <= 0) {
      void this.runPublish(false);
    } else if (!this.publishTimer) {
      this.publishTimer = setTimeout(() => {
        this.publishTimer = null;
        void this.runPublish(false);
      }, wait);
    }
  }

  private runPublish(force: boolean): Promise<void> {
    if (this.publishing) return this.publishing;
    this.publishing = this.doPublish(force).finally(() => {
      this.publishing = null;
    });
    return this.publishing;
  }

  private async doPublish(force: boolean): Promise<void> {
    const s = this.s;
    const epoch = this.epoch;
    if (!this.active || this.detail.phase !== 'connected' || !s.pairingId || !s.desktopToken || !s.sender || !s.source)
      return;
    const resync = s.resync && s.lastSnapshot !== null;
    s.resync = false;
    if (!force && !resync) {
      if (this.now() - s.lastPublishAt < PUBLISH_THROTTLE_MS || this.now() < s.nextAllowedAt) return;
    }
    const source = s.source;
    if (s.boundSessionId === null && source.sessionId) s.boundSessionId = source.sessionId;
    const changed = s.boundSessionId !== null && source.sessionId !== null && source.sessionId !== s.boundSessionId;
    const built = buildSnapshot({ source, boundSessionId: s.boundSessionId, receipts: s.receipts, now: this.now() });
    s.wire = changed ? emptyWireMaps() : built.maps;
    const snapshot = shrinkSnapshot(built.snapshot);
    const signature = snapshotSignature(snapshot);
    if (signature === s.signature && !resync && !s.pendingPush) return;
    const previousSignature = s.signature;
    s.signature = signature;
    try {
      const notice = noticeFor(snapshot, s.lastSnapshot, this.now());
      if (notice && s.push) {
        const envelope = await fitNotice(notice, s.push);
        if (envelope) s.pendingPush = envelope;
      }
      const sealed = await s.sender.seal(snapshot);
      await this.save();
      const body = s.pendingPush ? { snapshot: sealed, push: s.pendingPush } : { snapshot: sealed };
      await this.call(this.pairingPath('desktop-poll'), body, { token: s.desktopToken });
      if (epoch !== this.epoch) return;
      s.pendingPush = null;
      s.lastPublishAt = this.now();
      s.lastSnapshot = snapshot;
      this.recordSuccess();
      this.set({ status: snapshot });
    } catch (reason) {
      if (epoch !== this.epoch) return;
      s.signature = previousSignature;
      this.applyError(reason);
    }
  }

  // Errors and endings ---------------------------------------------------------------------------------

  private applyError(reason: unknown): void {
    const error = asRelayError(reason);
    if (FATAL_CODES.has(error.code)) {
      this.endPairing(true);
      this.fail(error, {
        phase: 'expired',
        subject: null,
        status: null,
        pairingUrl: null,
        expiresAt: null,
        sessionExpiresAt: null,
        receipts: [],
        deviceName: null,
      });
      return;
    }
    if (RETRYABLE_CODES.has(error.code)) {
      this.s.backoffMs = nextBackoff(this.s.backoffMs);
      this.s.nextAllowedAt = this.now() + this.s.backoffMs;
      this.s.retryableError = true;
    } else {
      this.s.retryableError = false;
    }
    this.fail(error);
  }

  /** Backs-off wait in force, for the panel's diagnostics and tests. */
  backoffMs(): number {
    return this.s.backoffMs;
  }

  private endPairing(clearStore: boolean): void {
    this.stopLoops();
    this.active = false;
    this.restoreTask = null;
    if (clearStore) void this.persistenceStore.clear().catch(() => undefined);
    this.clearSecrets();
  }

  async confirm(): Promise<void> {
    const { pairingId, desktopToken, claimId } = this.s;
    if (!pairingId || !desktopToken || !claimId) {
      const error = new RelayError('invalid_claim');
      this.fail(error);
      throw error;
    }
    try {
      const reply = await this.call(this.pairingPath('confirm'), { claimId }, { token: desktopToken });
      const sessionExpiresAt = isObject(reply) ? num(reply.sessionExpiresAt) : null;
      this.set({
        phase: 'connected',
        pairingUrl: null,
        error: null,
        ...(sessionExpiresAt !== null ? { sessionExpiresAt } : {}),
      });
      await this.save();
      await this.runPublish(true);
    } catch (reason) {
      const error = asRelayError(reason);
      this.fail(error);
      throw error;
    }
  }

  async disconnect({ revoke = false, silent = false }: { revoke?: boolean; silent?: boolean } = {}): Promise<void> {
    await this.save();
    this.stopLoops();
    this.active = false;
    this.restoreTask = null;
    const { pairingId, desktopToken } = this.s;
    if (revoke && pairingId && desktopToken) {
      // keepalive lets the revoke reach the relay even when the page is closing.
      void this.call(this.pairingPath('revoke'), {}, { token: desktopToken, keepalive: true }).catch(() => undefined);
      await this.persistenceStore.clear().catch(() => undefined);
    }
    this.clearSecrets();
    if (!silent) this.set(this.idleDetail());
  }

  restore(): Promise<CompanionDetail | null> {
    if (this.active) return Promise.resolve(this.detail);
    if (!this.restoreTask) this.restoreTask = this.doRestore();
    return this.restoreTask;
  }

  private async doRestore(): Promise<CompanionDetail | null> {
    try {
      const record = await this.persistenceStore.load();
      this.set({});
      if (!record) return null;
      this.clearSecrets();
      const epoch = this.epoch;
      Object.assign(this.s, {
        pairingId: record.pairingId,
        desktopToken: record.desktopToken,
        key: record.key,
        received: record.sequences.received,
        decoded: record.sequences.received,
      });
      this.s.receipts = record.receipts.filter(isKnownReceipt).slice(-MAX_RECEIPTS);
      this.reindex();
      try {
        await this.makeCiphers(record.sequences);
      } catch {
        this.active = false;
        this.clearSecrets();
        this.restoreTask = null;
        this.fail(new RelayError('crypto_restore_failed'), { phase: 'error' });
        return this.detail;
      }
      if (epoch !== this.epoch) return this.detail;
      const code = await verificationCode(record.pairingId, record.key);
      this.active = true;
      this.set({
        ...this.idleDetail(),
        phase: 'restoring',
        pairingId: record.pairingId,
        verificationCode: code,
        receipts: this.s.receipts,
      });
      this.startLoops();
      void this.pollDesktop();
      return this.detail;
    } catch (reason) {
      this.restoreTask = null;
      this.fail(asRelayError(reason), { phase: 'error' });
      return this.detail;
    }
  }

  tick(): CompanionDetail {
    const now = this.now();
    const { expiresAt, sessionExpiresAt, phase } = this.detail;
    const sessionOver = sessionExpiresAt !== null && sessionExpiresAt <= now;
    // The claim deadline only matters until a phone has claimed the pairing.
    const claimOver = expiresAt !== null && expiresAt <= now && (phase === 'waiting' || phase === 'creating');
    if ((sessionOver || claimOver) && phase !== 'idle' && phase !== 'expired') {
      this.stopLoops();
      this.active = false;
      this.restoreTask = null;
      if (sessionOver) void this.persistenceStore.clear().catch(() => undefined);
      this.clearSecrets();
      this.fail(
        new RelayError(sessionOver ? 'unknown_pairing' : 'pairing_expired', null, relayMessage('pairing_expired')),
        {
          ...this.idleDetail(),
          phase: 'expired',
        },
      );
    }
    return this.detail;
  }
}

function isKnownReceipt(receipt: CompanionReceipt): boolean {
  const type = receipt.type === 'unknown' || Object.prototype.hasOwnProperty.call(COMMAND_LIFETIMES_MS, receipt.type);
  return type && (RECEIPT_OUTCOMES as readonly string[]).includes(receipt.outcome);
}

export function createCompanionClient(options: CompanionClientOptions): CompanionClient {
  return new CompanionClient(options);
}
