// The phone's end of a pairing, as far as it goes yet: claim a pairing link, poll the desktop's sealed status
// and send sealed commands. The pairing lives in memory only; nothing secret is written to page storage.

import { createCipher, formatVerificationCode, verificationCode, type CompanionCipher } from './crypto';
import { COMMAND_LIFETIMES_MS, type CompanionCommandType, type CompanionStatusSnapshot } from './messages';
import { RelayError, readPairingLink, relayCall } from './protocol';

export type MobilePhase = 'idle' | 'claiming' | 'awaiting_confirmation' | 'connected' | 'closed';

export interface MobileCompanionState {
  phase: MobilePhase;
  verificationCode: string | null;
  deviceName: string;
  snapshot: CompanionStatusSnapshot | null;
  desktopSeenAt: number | null;
  error: string | null;
}

const CONTROL = /[\u0000-\u001f\u007f]/;

function newRequestId(): string {
  return typeof crypto.randomUUID === 'function' ? crypto.randomUUID().replace(/-/g, '') : `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 18)}`;
}

export class MobileCompanionClient {
  private state: MobileCompanionState = { phase: 'idle', verificationCode: null, deviceName: '', snapshot: null, desktopSeenAt: null, error: null };
  private listeners = new Set<(state: MobileCompanionState) => void>();
  private origin = '';
  private pairingId = '';
  private token = '';
  private sender: CompanionCipher | null = null;
  private receiver: CompanionCipher | null = null;
  /** Relay clock minus ours: commands are stamped in relay time. */
  private skewMs = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private polling = false;

  constructor(private readonly options: { currentOrigin: string; pollIntervalMs?: number }) {}

  getState(): MobileCompanionState {
    return this.state;
  }

  onChange(listener: (state: MobileCompanionState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<MobileCompanionState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  async pair(linkText: string, deviceName: string): Promise<{ ok: boolean; error?: string }> {
    const name = deviceName.trim();
    if (name.length < 1 || name.length > 60 || CONTROL.test(name)) return this.refuse('Введите короткое имя устройства без управляющих символов.');
    const read = readPairingLink(linkText, this.options.currentOrigin);
    if (!read.ok) return this.refuse(read.error);
    const { origin, pairingId, secret, key } = read.link;
    this.set({ phase: 'claiming', deviceName: name, error: null });
    try {
      this.sender = await createCipher(pairingId, key, 'mobile-to-desktop');
      this.receiver = await createCipher(pairingId, key, 'desktop-to-mobile');
      const code = formatVerificationCode(await verificationCode(pairingId, key));
      const proof = await this.sender.seal({ type: 'claim', deviceName: name });
      const reply = (await relayCall(origin, `/v1/pairings/${encodeURIComponent(pairingId)}/claim`, { body: { secret, proof } })) as Record<string, unknown> | null;
      if (!reply || reply.protocol !== 2) return this.refuse('Версии приложения и Harness на компьютере несовместимы.');
      if (typeof reply.mobileToken !== 'string' || reply.mobileToken.length !== 43 || typeof reply.expiresAt !== 'number') {
        return this.refuse('Релей ответил ошибкой. Несовместимый ответ релея.');
      }
      if (typeof reply.serverNow === 'number') this.skewMs = reply.serverNow - Date.now();
      Object.assign(this, { origin, pairingId, token: reply.mobileToken });
      this.set({ phase: 'awaiting_confirmation', verificationCode: code });
      void this.poll();
      return { ok: true };
    } catch (error) {
      return this.refuse(error instanceof RelayError ? error.message : 'Неизвестная ошибка связи с релеем.');
    }
  }

  private refuse(error: string): { ok: false; error: string } {
    this.set({ phase: 'idle', error });
    return { ok: false, error };
  }

  private call(action: string, body: unknown): Promise<unknown> {
    return relayCall(this.origin, `/v1/pairings/${encodeURIComponent(this.pairingId)}/${action}`, { body, token: this.token });
  }

  private schedule(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.poll(), this.options.pollIntervalMs ?? 2000);
  }

  async poll(): Promise<void> {
    if (this.polling || !this.token || this.state.phase === 'closed') return;
    this.polling = true;
    try {
      const reply = (await this.call('mobile-poll', {})) as Record<string, unknown> | null;
      if (reply && typeof reply.serverNow === 'number') this.skewMs = reply.serverNow - Date.now();
      const patch: Partial<MobileCompanionState> = { error: null };
      if (reply?.phase === 'confirmed') patch.phase = 'connected';
      if (typeof reply?.desktopSeenAt === 'number') patch.desktopSeenAt = reply.desktopSeenAt;
      const envelope = reply?.snapshot as { sequence?: number } | null | undefined;
      if (envelope && this.receiver && typeof envelope.sequence === 'number' && envelope.sequence > this.receiver.receivedSequence()) {
        const value = (await this.receiver.open(envelope)) as CompanionStatusSnapshot;
        if (value && value.type === 'status' && value.protocol === 2) patch.snapshot = value;
      }
      this.set(patch);
    } catch (error) {
      this.set({ error: error instanceof Error ? error.message : String(error) });
    } finally {
      this.polling = false;
      this.schedule();
    }
  }

  /** Seals and sends one command; its deadline is stamped in relay time. */
  async send(type: CompanionCommandType, fields: Record<string, unknown> = {}): Promise<string> {
    if (!this.sender) throw new Error('not paired');
    const requestId = newRequestId();
    const sentAt = Math.max(0, Math.round(Date.now() + this.skewMs));
    const envelope = await this.sender.seal({ type, requestId, sentAt, expiresAt: sentAt + COMMAND_LIFETIMES_MS[type], ...fields });
    await this.call('command', { requestId, envelope, ...(type === 'cancel' ? { targetRequestId: fields.targetRequestId } : {}) });
    return requestId;
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.set({ phase: 'closed' });
  }
}
