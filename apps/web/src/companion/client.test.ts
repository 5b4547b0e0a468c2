import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startRelay, type FakeRelay } from '../../../../tests/e2e/lib/relay.mjs';
import { MemoryStorage } from '../shell/services/settings/testing/fakes';
import { CompanionClient, type CompanionClientOptions } from './client';
import { createCipher, type CompanionCipher } from './crypto';
import type { CompanionStatusSource } from './messages';
import { createLocalStore, type CompanionPairingStore } from './pairingStore';
import { readPairingLink } from './protocol';

const SOURCE: CompanionStatusSource = {
  sessionId: 's1',
  runId: 'r1',
  sessionTitle: 'Задача',
  streaming: true,
  awaitingDecision: false,
  paused: false,
  completedTools: 1,
  requestedTools: 1,
  error: null,
  stopped: false,
  host: 'Harness',
  sessionCostUsd: 0,
  answerTail: '',
  answerText: 'ответ',
  plan: null,
  decisions: [],
  steps: [],
  diff: null,
  usage: null,
};

/** The phone's side, as far as these tests need it: claim, send sealed commands, read snapshots. */
class Phone {
  private out!: CompanionCipher;
  private inbound!: CompanionCipher;
  token = '';
  private last: Record<string, unknown> | null = null;
  constructor(
    private readonly relay: FakeRelay,
    private readonly link: string,
  ) {}
  private async post(action: string, body: unknown, pairingId: string) {
    const response = await fetch(`${this.relay.origin}/v1/pairings/${pairingId}/${action}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(this.token ? { Authorization: `Bearer ${this.token}` } : {}) },
      body: JSON.stringify(body),
    });
    return response.json();
  }
  get parts() {
    const read = readPairingLink(this.link, this.relay.origin);
    if (!read.ok) throw new Error(read.error);
    return read.link;
  }
  async claim(deviceName = 'Pixel') {
    const { pairingId, key, secret } = this.parts;
    this.out = await createCipher(pairingId, key, 'mobile-to-desktop');
    this.inbound = await createCipher(pairingId, key, 'desktop-to-mobile');
    const proof = await this.out.seal({ type: 'claim', deviceName });
    this.token = (await this.post('claim', { secret, proof }, pairingId)).mobileToken;
  }
  async command(value: Record<string, unknown>) {
    const envelope = await this.out.seal(value);
    await this.post('command', { requestId: value.requestId, envelope }, this.parts.pairingId);
    return envelope;
  }
  async snapshot(): Promise<Record<string, unknown> | null> {
    const reply = await this.post('mobile-poll', {}, this.parts.pairingId);
    if (!reply.snapshot) return null;
    // The relay hands out the latest snapshot on every poll; the phone opens each new one once.
    if (reply.snapshot.sequence <= this.inbound.receivedSequence()) return this.last;
    this.last = (await this.inbound.open(reply.snapshot)) as Record<string, unknown>;
    return this.last;
  }
}

let relay: FakeRelay;
let storage: MemoryStorage;
let store: CompanionPairingStore;
const clients: CompanionClient[] = [];

beforeEach(async () => {
  relay = await startRelay();
  storage = new MemoryStorage();
  store = createLocalStore(() => storage as unknown as Storage);
});
afterEach(async () => {
  for (const client of clients.splice(0)) await client.disconnect({ silent: true });
  await relay.close();
});

function client(options: Partial<CompanionClientOptions> = {}) {
  const made = new CompanionClient({
    origin: relay.origin,
    store,
    pollIntervalMs: 20,
    snapshotIntervalMs: 30,
    ...options,
  });
  clients.push(made);
  return made;
}

const until = (check: () => unknown, timeout = 4000) =>
  vi.waitFor(async () => expect(await check()).toBeTruthy(), { timeout, interval: 10 });

async function paired(options: Partial<CompanionClientOptions> = {}) {
  const desktop = client(options);
  const detail = await desktop.connect();
  const phone = new Phone(relay, detail.pairingUrl as string);
  await phone.claim();
  await until(() => desktop.getDetail().phase === 'awaiting_confirmation');
  await desktop.confirm();
  desktop.publish(SOURCE);
  return { desktop, phone };
}

describe('pairing', () => {
  it('creates, claims and confirms with one verification code, and publishes sealed status', async () => {
    const desktop = client();
    const detail = await desktop.connect();
    expect(detail).toMatchObject({ phase: 'waiting', verificationCode: expect.stringMatching(/^\d{6}$/) });
    expect(relay.latest()?.desktopToken).toBeTruthy();
    expect(JSON.stringify(storage.json('quor.companion.pairing.v2'))).toContain(relay.latest()!.desktopToken);
    const phone = new Phone(relay, detail.pairingUrl as string);
    await phone.claim('Pixel 9');
    await until(() => desktop.getDetail().phase === 'awaiting_confirmation');
    expect(desktop.getDetail().deviceName).toBe('Pixel 9');
    await desktop.confirm();
    expect(desktop.getDetail().phase).toBe('connected');
    desktop.publish(SOURCE);
    await until(() => desktop.getDetail().status);
    const snapshot = await phone.snapshot();
    expect(snapshot).toMatchObject({ type: 'status', phase: 'working', answerText: 'ответ', sessionId: 's1' });
  });

  it('refuses a relay of protocol 1 and one that wants a key, creating nothing', async () => {
    relay.state.protocol = 1;
    await expect(client().connect()).rejects.toMatchObject({ code: 'relay_protocol_mismatch' });
    relay.state.protocol = 2;
    relay.state.authRequired = true;
    const desktop = client();
    await expect(desktop.connect()).rejects.toMatchObject({ code: 'pairing_key_required' });
    expect(desktop.getDetail()).toMatchObject({ phase: 'error', error: { code: 'pairing_key_required' } });
    expect(relay.calls('create')).toHaveLength(0);
  });

  it('sends the account proof only to a relay trusted with it', async () => {
    await client({ pairingKey: 'relay-key' }).connect({ subject: ' user-1 ', subjectProof: 'access' });
    expect(relay.calls('create')[0]).toMatchObject({ auth: null, body: { subject: 'user-1', subjectProof: 'access' } });
  });

  it('ends the pairing when the relay says it expired, clearing the stored record', async () => {
    const desktop = client();
    await desktop.connect();
    relay.state.faults.push({ action: 'desktop-poll', status: 410, code: 'pairing_expired' });
    await until(() => desktop.getDetail().phase === 'expired');
    expect(desktop.getDetail().error?.message).toBe('Пара истекла — нужен новый QR.');
    await until(() => !storage.items.has('quor.companion.pairing.v2'));
  });

  it('backs off on network failures and clears the error on the next success', async () => {
    const desktop = client();
    await desktop.connect();
    relay.state.faults.push({ action: 'desktop-poll', drop: true, times: 3 });
    await until(() => desktop.backoffMs() === 4000);
    expect(desktop.getDetail().error?.code).toBe('network');
    await vi.waitFor(() => expect(desktop.getDetail().error).toBeNull(), { timeout: 8000, interval: 50 });
    expect(desktop.backoffMs()).toBe(0);
  }, 12000);
});

describe('phone commands', () => {
  it('runs a command once even when it is delivered twice, and reports the receipt', async () => {
    const onStop = vi.fn(() => 'stopped' as const);
    const { desktop, phone } = await paired({ onStop });
    await phone.command({ type: 'stop', requestId: 'stop-0001' });
    await until(() => desktop.getDetail().receipts.length === 1);
    relay.state.redeliver = true;
    await until(() => !relay.state.redeliver);
    // The same request in a new envelope is not run again either.
    await phone.command({ type: 'stop', requestId: 'stop-0001' });
    await until(() => relay.latest()?.commands.length === 0 && relay.latest()!.ack >= 3);
    expect(onStop).toHaveBeenCalledTimes(1);
    await until(async () => ((await phone.snapshot())?.receipts as unknown[] | undefined)?.length === 1);
    expect(desktop.getDetail().receipts[0]).toMatchObject({ requestId: 'stop-0001', outcome: 'stopped', seq: 2 });
  });

  it('answers unknown, expired, stale and steering commands by the rules', async () => {
    const onDecide = vi.fn(() => 'approved' as const);
    const onPrompt = vi.fn(() => 'sent' as const);
    const { desktop, phone } = await paired({ onDecide, onPrompt });
    await until(() => desktop.getDetail().status);
    await phone.command({ type: 'prompt', requestId: 'prompt-001', text: 'hi', extra: 1 });
    await phone.command({ type: 'stop', requestId: 'stop-00001', expiresAt: Date.now() - 1 });
    await phone.command({ type: 'decide', requestId: 'decide-001', id: `d${'0'.repeat(16)}`, allow: true });
    await phone.command({ type: 'decide', requestId: 'decide-002', id: 'call-7', allow: false });
    await phone.command({ type: 'prompt', requestId: 'prompt-002', text: 'ещё' });
    await until(() => desktop.getDetail().receipts.length === 5);
    const outcomes = Object.fromEntries(desktop.getDetail().receipts.map((r) => [r.requestId, [r.outcome, r.reason]]));
    expect(outcomes).toEqual({
      'prompt-001': ['unknown_command', 'Команда не распознана — ничего не выполнено.'],
      'stop-00001': ['expired', 'Команда пришла после своего срока — ничего не изменено.'],
      'decide-001': ['stale', 'Решение больше не актуально — оно обновилось или закрылось.'],
      'decide-002': ['approved', undefined],
      'prompt-002': ['rejected', 'Компьютер не умеет передавать сообщения в текущий ход (steering).'],
    });
    expect(onDecide).toHaveBeenCalledWith('call-7', false);
    expect(onPrompt).not.toHaveBeenCalled();
  });

  it('judges deadlines in relay time, whatever the desktop clock says', async () => {
    const onStop = vi.fn(() => 'stopped' as const);
    relay.state.skewMs = 3_600_000;
    const { desktop, phone } = await paired({ onStop });
    await until(() => desktop.getDetail().status);
    // Stamped by a phone on relay time half an hour ago: still valid by the desktop's own clock, expired in truth.
    await phone.command({ type: 'stop', requestId: 'stop-late-1', expiresAt: Date.now() + 1_800_000 });
    await until(() => desktop.getDetail().receipts.length === 1);
    expect(desktop.getDetail().receipts[0]?.outcome).toBe('expired');
    expect(onStop).not.toHaveBeenCalled();
  });
});

describe('restoring', () => {
  it('resumes a stored pairing with the same code and rising sequences', async () => {
    const { desktop } = await paired();
    await until(() => desktop.getDetail().status);
    const code = desktop.getDetail().verificationCode;
    const sentBefore = relay.latest()!.snapshot!.sequence;
    await desktop.disconnect({ silent: true });
    const again = client();
    await until(() => again.getDetail().phase === 'connected');
    expect(again.getDetail().verificationCode).toBe(code);
    again.publish({ ...SOURCE, answerText: 'новый ответ' });
    await until(() => relay.latest()!.snapshot!.sequence > sentBefore);
  });
});
