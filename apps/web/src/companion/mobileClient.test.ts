import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { startRelay, type FakeRelay } from '../../../../tests/e2e/lib/relay.mjs';
import { MemoryStorage } from '../shell/services/settings/testing/fakes';
import { formatVerificationCode, verificationCode } from './crypto';
import type { CompanionStatusSnapshot } from './messages';
import {
  failureOf,
  MobileCompanionClient,
  NO_RECEIPT_TEXT,
  receiptText,
  type MobileCompanionOptions,
} from './mobileClient';
import {
  createLocalMobileStore,
  createMobilePairingStore,
  MOBILE_STORAGE_KEY,
  type MobilePairingRecord,
} from './mobileStore';
import { RelayError } from './protocol';
import { desktopPairing, ManualTimers } from './testing';

let relay: FakeRelay;
let storage: MemoryStorage;
let clock: number;
let timers: ManualTimers;
const made: MobileCompanionClient[] = [];

beforeEach(async () => {
  relay = await startRelay();
  storage = new MemoryStorage();
  clock = Date.now();
  timers = new ManualTimers();
});
afterEach(async () => {
  for (const client of made.splice(0)) client.dispose();
  await relay.close();
});

function phone(options: Partial<MobileCompanionOptions> = {}) {
  const client = new MobileCompanionClient({
    relayOrigin: relay.origin,
    store: createLocalMobileStore(storage as unknown as Storage),
    now: () => clock,
    timers,
    ...options,
  });
  made.push(client);
  return client;
}

async function connected(
  options: Partial<MobileCompanionOptions> = {},
  snapshot: Partial<CompanionStatusSnapshot> = {},
) {
  const desktop = await desktopPairing(relay);
  const client = phone(options);
  expect(await client.pair(desktop.link, 'Pixel')).toEqual({ ok: true, requestId: null, error: null });
  // The poll made right after the claim may still be on its way: let it land before the desktop confirms.
  await client.poll();
  desktop.confirm();
  await desktop.publish(snapshot);
  await client.poll();
  return { desktop, client };
}

describe('pairing from a link', () => {
  it('claims with a sealed proof, shows the code, and connects with the desktop status once confirmed', async () => {
    const desktop = await desktopPairing(relay);
    const client = phone();
    await client.pair(desktop.link, '  Pixel 9 ');
    const state = client.getState();
    expect(state).toMatchObject({ phase: 'awaiting_confirmation', deviceName: 'Pixel 9', pairingId: desktop.id });
    expect(state.verificationCode).toBe(formatVerificationCode(await verificationCode(desktop.id, desktop.key)));
    expect(await desktop.inbound.open(desktop.pairing().proof)).toEqual({ type: 'claim', deviceName: 'Pixel 9' });
    const saved = storage.json(MOBILE_STORAGE_KEY) as MobilePairingRecord;
    expect(saved).toMatchObject({
      v: 1,
      pairingId: desktop.id,
      sentSequence: 1,
      receivedSequence: 0,
      protocol: 2,
      relayOrigin: relay.origin,
    });

    await client.poll();
    desktop.confirm();
    await desktop.publish();
    await client.poll();
    expect(client.getState()).toMatchObject({ phase: 'connected', fresh: true, snapshot: { title: 'Сборка' } });
    expect((storage.json(MOBILE_STORAGE_KEY) as MobilePairingRecord).receivedSequence).toBe(1);
  });

  it.each([
    [
      'a 42-character key',
      (link: string) => link.replace(/key=[^&]+/, `key=${'A'.repeat(42)}`),
      'Pixel',
      'Ключ шифрования в ссылке повреждён: нужно 43 символа.',
    ],
    [
      'a link without its secret',
      (link: string) => link.replace(/&secret=[^&]+/, ''),
      'Pixel',
      'В ссылке нет одноразового секрета (secret).',
    ],
    [
      'a device name with a control character',
      (link: string) => link,
      'Pix\u0007el',
      'Введите короткое имя устройства без управляющих символов.',
    ],
  ])('refuses %s before calling the relay', async (_name, edit, device, error) => {
    const desktop = await desktopPairing(relay);
    const client = phone();
    expect(await client.pair(edit(desktop.link), device)).toEqual({ ok: false, requestId: null, error });
    expect(relay.calls('claim')).toHaveLength(0);
    expect(client.getState().phase).toBe('idle');
  });

  it('a used link is refused with the failure and the phone stays unpaired', async () => {
    const desktop = await desktopPairing(relay);
    await phone().pair(desktop.link, 'A');
    const second = phone({ store: createLocalMobileStore(new MemoryStorage() as unknown as Storage) });
    expect(await second.pair(desktop.link, 'B')).toMatchObject({ ok: false, error: 'Этот QR уже использован.' });
    expect(second.getState()).toMatchObject({
      phase: 'idle',
      failure: { kind: 'pairing_used', title: 'QR уже использован' },
    });
  });
});

describe('a stored pairing', () => {
  async function stored(edit: Partial<MobilePairingRecord> = {}) {
    const desktop = await desktopPairing(relay);
    await phone().pair(desktop.link, 'Pixel');
    desktop.confirm();
    const record = { ...(storage.json(MOBILE_STORAGE_KEY) as MobilePairingRecord), ...edit };
    storage.setItem(MOBILE_STORAGE_KEY, JSON.stringify(record));
    return desktop;
  }

  it('a record with a 42-character token is cleared at start and the phone shows the pairing screen', async () => {
    await stored({ mobileToken: 'A'.repeat(42) });
    const client = phone();
    await client.start();
    expect(client.getState()).toMatchObject({
      phase: 'idle',
      warnings: ['Сохранённая пара повреждена — подключите телефон заново.'],
    });
    expect(storage.getItem(MOBILE_STORAGE_KEY)).toBeNull();
  });

  it('resumes connected, asks the desktop to resync after messages were received, and warns about an old protocol', async () => {
    const desktop = await stored({ receivedSequence: 3, protocol: null });
    const client = phone();
    await client.start();
    expect(client.getState().phase).toBe('connected');
    expect(client.getState().warnings).toContain(
      'Релей не сообщил protocol:2 — возможна несовместимость версий. Обновите relay companion.',
    );
    expect(relay.calls('mobile-poll').at(-1)?.body).toEqual({ resync: true });
    // A snapshot at or below the saved counter is an old one: ignored without a failure.
    for (let i = 0; i < 3; i += 1) await desktop.publish({ title: `old ${i}` });
    await client.poll();
    expect(client.getState()).toMatchObject({ snapshot: null, failure: null });
    expect(relay.calls('mobile-poll').at(-1)?.body).toEqual({});
    await desktop.publish({ title: 'new' });
    await client.poll();
    expect(client.getState().snapshot?.title).toBe('new');
  });
});

describe('polling', () => {
  it('a 404 without a code closes the pairing as unknown and clears the store', async () => {
    const { client } = await connected();
    relay.state.faults.push({ action: 'mobile-poll', status: 404 });
    await client.poll();
    expect(client.getState()).toMatchObject({
      phase: 'closed',
      closedReason: 'Релей не знает это подключение',
      failure: { kind: 'unknown_pairing' },
    });
    expect(storage.getItem(MOBILE_STORAGE_KEY)).toBeNull();
  });

  it('a relay that does not answer keeps the pairing and the last status', async () => {
    const { client } = await connected();
    relay.state.faults.push({ action: 'mobile-poll', drop: true });
    await client.poll();
    expect(client.getState()).toMatchObject({
      phase: 'connected',
      snapshot: { title: 'Сборка' },
      failure: { kind: 'relay_unreachable' },
    });
    expect(client.getState().failure?.sentence).toBe(
      `Релей недоступен: ${relay.origin} не ответил. Проверьте соединение и адрес релея.`,
    );
  });

  it.each([
    [
      'seven steps',
      {
        steps: Array.from({ length: 7 }, (_, i) => ({
          id: `s${i}`,
          kind: 'tool',
          name: 'x',
          summary: '',
          status: 'ok',
        })),
      },
      'snapshot_invalid',
    ],
    ['a question without options', { decisions: [{ id: 'q', kind: 'question', label: 'Да?' }] }, 'snapshot_invalid'],
    ['protocol 1', { protocol: 1 }, 'protocol_mismatch'],
  ])('a snapshot with %s is refused and the previous one stays', async (_name, edit, kind) => {
    const { desktop, client } = await connected();
    await desktop.publish(edit as Partial<CompanionStatusSnapshot>);
    await client.poll();
    expect(client.getState()).toMatchObject({ snapshot: { title: 'Сборка' }, failure: { kind } });
  });

  it('with the relay 5 minutes ahead, freshness, local expiry and command stamps use the relay clock', async () => {
    relay.state.skewMs = 300_000;
    const { desktop, client } = await connected();
    expect(client.getState().fresh).toBe(true);
    await client.sendStop();
    const [stop] = await desktop.commands();
    expect(Math.abs((stop!.sentAt as number) - (Date.now() + 300_000))).toBeLessThan(2000);
    expect((stop!.expiresAt as number) - (stop!.sentAt as number)).toBe(1_800_000);

    desktop.pairing().sessionExpiresAt = Date.now() + 300_000 + 60_000;
    await client.poll();
    clock += 61_000;
    await client.poll();
    expect(client.getState()).toMatchObject({ phase: 'closed', closedReason: 'Подключение истекло — нужен новый QR' });
  });

  it('a status older than 12 s by desktopSeenAt is not fresh, and sending says so', async () => {
    const { desktop, client } = await connected();
    await desktop.publish({}, 13_000);
    await client.poll();
    expect(client.getState().fresh).toBe(false);
    expect(client.canSend('stop')).toEqual({
      allowed: false,
      reason: 'Свежие данные недоступны — остановка временно недоступна.',
    });
    expect(await client.sendPrompt('привет')).toMatchObject({
      ok: false,
      error: 'Нет свежей связи с компьютером — отправка недоступна.',
    });
    expect(await client.sendDecision('call-1', true)).toMatchObject({
      ok: false,
      error: 'Нет свежей связи с компьютером — решение отправить нельзя.',
    });
    expect(relay.calls('command')).toHaveLength(0);
  });
});

describe('commands', () => {
  it('without a receipt for 30 s the command times out; the same action again reuses its request id', async () => {
    const { desktop, client } = await connected();
    const first = await client.sendDecision('call-1', true);
    expect(client.getState().decisionStates['call-1']).toMatchObject({
      result: 'Отправлено, ждём компьютер…',
      resolved: false,
    });
    expect(await client.sendDecision('call-1', true)).toMatchObject({
      ok: false,
      error: 'Ожидание ответа компьютера…',
    });
    clock += 30_000;
    timers.fire(30_000);
    expect(client.getState().decisionStates['call-1']).toMatchObject({ result: NO_RECEIPT_TEXT, timedOut: true });
    expect(client.getState().notices[0]).toMatchObject({ source: 'timeout', text: NO_RECEIPT_TEXT });
    await desktop.publish({}, 0);
    await client.poll();
    const again = await client.sendDecision('call-1', true);
    expect(again.requestId).toBe(first.requestId);
    expect(relay.calls('command').map((c) => c.body.requestId)).toEqual([first.requestId, first.requestId]);
    const opened = await desktop.commands();
    expect(opened.map((c) => c.requestId)).toEqual([first.requestId, first.requestId]);
    expect(desktop.pairing().commands.map((c) => c.envelope.sequence)).toEqual([2, 3]);

    // The receipt settles the command whenever it comes.
    await desktop.publish({
      receipts: [{ requestId: first.requestId!, type: 'decide', outcome: 'approved', at: 1, id: 'call-1' }],
    });
    await client.poll();
    expect(client.getState().pending).toEqual([]);
    expect(client.getState().decisionStates['call-1']).toMatchObject({
      result: 'Разрешение принято компьютером.',
      resolved: true,
      timedOut: false,
    });
    expect(client.getState().snapshot).not.toHaveProperty('receipts');
  });

  it('a 17th pending command drops the oldest', async () => {
    const decisions = Array.from({ length: 17 }, (_, i) => ({
      id: `d${i}`,
      kind: 'write' as const,
      label: `правка ${i}`,
    }));
    const { client } = await connected({}, { decisions });
    const ids: string[] = [];
    for (const d of decisions) ids.push((await client.sendDecision(d.id, false)).requestId!);
    const pending = client.getState().pending;
    expect(pending).toHaveLength(16);
    expect(pending.map((p) => p.requestId)).toEqual(ids.slice(1));
  });

  it('a canceled command goes with its decision state; the cancel receipt says so', async () => {
    const { desktop, client } = await connected();
    const decide = await client.sendDecision('call-1', false);
    const cancel = await client.sendCancel(decide.requestId!);
    expect(cancel.ok).toBe(true);
    expect(relay.calls('command').at(-1)?.body.targetRequestId).toBe(decide.requestId);
    await desktop.publish({
      receipts: [{ requestId: cancel.requestId!, type: 'cancel', outcome: 'canceled', at: 1, canceled: true }],
    });
    await client.poll();
    expect(client.getState().pending).toEqual([]);
    expect(client.getState().decisionStates).toEqual({});
    expect(client.getState().notices[0]?.text).toBe('Команда отменена и не будет выполнена.');
    expect(await client.sendCancel('nothing-like-it')).toMatchObject({
      ok: false,
      error: 'Состояние уже изменилось: отменять нечего.',
    });
  });

  it.each([
    [
      'stop with nothing running',
      { canStop: false },
      (c: MobileCompanionClient) => c.sendStop(),
      'Запуск не выполняется — останавливать нечего.',
    ],
    [
      'resume while paused without leave',
      { phase: 'paused', canResume: false },
      (c: MobileCompanionClient) => c.sendResume(),
      'Пауза активна, но компьютер не сообщил, что продолжение доступно.',
    ],
    [
      'a prompt over 2000 characters',
      {},
      (c: MobileCompanionClient) => c.sendPrompt('x'.repeat(2001)),
      'Введите от 1 до 2000 символов.',
    ],
    [
      'a prompt while steering is refused',
      { canSteer: false },
      (c: MobileCompanionClient) => c.sendPrompt('да'),
      'Компьютер не принимает сообщения в текущий ход.',
    ],
    [
      'a repeat while working',
      {},
      (c: MobileCompanionClient) => c.sendResend(),
      'Повтор последнего промта доступен после завершения текущего хода.',
    ],
    [
      'a decision no longer in the status',
      {},
      (c: MobileCompanionClient) => c.sendDecision('gone', true),
      'Этот запрос уже неактуален: ничего не изменилось.',
    ],
  ])('refuses %s and sends nothing', async (_name, snapshot, send, error) => {
    const { client } = await connected({}, snapshot as Partial<CompanionStatusSnapshot>);
    expect(await send(client)).toEqual({ ok: false, requestId: null, error });
    expect(relay.calls('command')).toHaveLength(0);
  });

  it('a refused command call undoes its pending entry; a dead kind ends the pairing', async () => {
    const { client } = await connected();
    relay.state.faults.push({ action: 'command', status: 429, code: 'rate_limited' });
    expect(await client.sendStop()).toMatchObject({ ok: false, error: 'Релей ответил ошибкой (код 429).' });
    expect(client.getState()).toMatchObject({ phase: 'connected', pending: [] });
    relay.state.faults.push({ action: 'command', status: 401, code: 'invalid_token' });
    await client.sendStop();
    expect(client.getState()).toMatchObject({ phase: 'closed', closedReason: 'Сессия телефона недействительна' });
  });

  it('disconnect revokes the pairing and forgets it', async () => {
    const { desktop, client } = await connected();
    expect(await client.disconnect()).toEqual({ ok: true, requestId: null, error: null });
    expect(desktop.pairing().revoked).toBe(true);
    expect(client.getState()).toMatchObject({ phase: 'closed', closedReason: 'Устройство отключено', snapshot: null });
    expect(storage.getItem(MOBILE_STORAGE_KEY)).toBeNull();
  });
});

describe('failure kinds and receipt texts', () => {
  it.each([
    [
      new RelayError('origin_denied', 403),
      'relay_rejected_origin',
      'Релей отклонил запрос из приложения: это подключение не разрешено. Код ошибки: origin_denied.',
    ],
    [new RelayError('pairing_revoked', 410), 'pairing_expired', 'Подключение отозвано или истекло.'],
    [new RelayError('http_410', 410), 'pairing_expired', 'Подключение отозвано или истекло.'],
    [
      new RelayError('http_403', 403),
      'relay_rejected_origin',
      'Релей отклонил запрос из приложения: это подключение не разрешено.',
    ],
    [
      new RelayError('desktop_offline', 503),
      'desktop_offline',
      'Релей отвечает, но компьютер давно не выходил с ним на связь.',
    ],
    [
      new RelayError('http_502', 502, undefined, 'upstream down'),
      'relay_error',
      'Релей ответил ошибкой (код 502). upstream down',
    ],
    [
      new RelayError('network'),
      'relay_unreachable',
      'Релей недоступен: https://r.example не ответил. Проверьте соединение и адрес релея.',
    ],
    [new Error('boom'), 'unknown', 'Неизвестная ошибка связи с релеем. boom'],
  ])('%s → %s', (error, kind, sentence) => {
    expect(failureOf(error, 'https://r.example')).toMatchObject({ kind, sentence });
  });

  it.each([
    [
      { type: 'prompt', outcome: 'sent', delivered: 'steer' },
      'Агент работает: сообщение доставлено в текущий ход (steering).',
    ],
    [
      { type: 'prompt', outcome: 'rejected', reason: 'Очередь полна.' },
      'Агент отклонил сообщение (например, очередь хода переполнена). Очередь полна.',
    ],
    [
      { type: 'cancel', outcome: 'canceled', canceled: false, warning: 'too_late' },
      'Отменить не удалось: команда уже передана компьютеру — эффект мог примениться. Проверьте на компьютере. Предупреждение компьютера: too_late.',
    ],
    [{ type: 'pause', outcome: 'stale' }, 'Компьютер ответил, но исход неизвестен. Проверьте Harness.'],
  ])('receipt %o', (receipt, text) => {
    expect(receiptText({ requestId: 'r'.repeat(8), at: 1, ...receipt })).toBe(text);
  });
});

describe('the phone store', () => {
  const RECORD: MobilePairingRecord = {
    v: 1,
    pairingId: 'p'.repeat(22),
    mobileToken: 't'.repeat(43),
    e2eeKey: 'k'.repeat(43),
    sentSequence: 4,
    receivedSequence: 2,
    clockOffsetMs: 10,
    expiresAt: 99,
    deviceName: 'Pixel',
    protocol: 2,
    relayOrigin: 'https://r.example',
  };

  /** A phone shell with (or without) the secure-storage plug-in. */
  function shell(keyring: Map<string, string> | null) {
    return async (cmd: string, args: Record<string, unknown> = {}) => {
      if (!keyring) throw 'Command plugin:secret-store|read not allowed by ACL';
      const name = args.name as string;
      if (cmd.endsWith('|read')) return { status: 'ok', value: keyring.get(name) ?? null };
      if (cmd.endsWith('|write')) return keyring.set(name, args.value as string) && { status: 'ok' };
      return { status: 'ok', deleted: keyring.delete(name) };
    };
  }

  it('inside the shell the record goes to its secure storage, and a copy left in page storage is moved there', async () => {
    const keyring = new Map<string, string>();
    const local = new MemoryStorage({ [MOBILE_STORAGE_KEY]: RECORD });
    const store = createMobilePairingStore({ invoke: shell(keyring), storage: () => local as unknown as Storage });
    expect(await store.load()).toEqual(RECORD);
    expect(local.getItem(MOBILE_STORAGE_KEY)).toBeNull();
    expect(store).toMatchObject({ kind: 'secureStorage', durable: true });
    await store.save({ ...RECORD, sentSequence: 5 });
    expect(JSON.parse([...keyring.values()][0]!).sentSequence).toBe(5);
    expect(local.items.size).toBe(0);
  });

  it('a shell without secure storage keeps the pairing in memory, never in page storage', async () => {
    const local = new MemoryStorage();
    const store = createMobilePairingStore({ invoke: shell(null), storage: () => local as unknown as Storage });
    expect(await store.save(RECORD)).toBe(false);
    expect(await store.load()).toEqual(RECORD);
    expect(store).toMatchObject({
      kind: 'memory',
      durable: false,
      description: 'Пара живёт только до перезагрузки приложения: постоянное хранилище недоступно.',
    });
    expect(local.items.size).toBe(0);
  });

  it('a plain browser uses local storage, or memory when it refuses; a refused write shows its error', async () => {
    const local = new MemoryStorage();
    const store = createMobilePairingStore({ invoke: null, storage: () => local as unknown as Storage });
    expect(store.kind).toBe('localStorage');
    local.full = true;
    expect(await store.save(RECORD)).toBe(false);
    expect(store.error).toBe('Не удалось сохранить пару: хранилище приложения переполнено или запрещено.');
    expect(createMobilePairingStore({ invoke: null, storage: () => local as unknown as Storage }).kind).toBe('memory');
  });
});
