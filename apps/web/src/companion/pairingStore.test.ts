import { describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../shell/services/settings/testing/fakes';
import {
  PAIRING_STORAGE_KEY,
  createPairingStore,
  readPairingRecord,
  type CompanionPairingRecord,
} from './pairingStore';

const receipt = (n: number) => ({ requestId: `request-${n}`, type: 'stop', outcome: 'stopped', at: n });
const RECORD: CompanionPairingRecord = {
  pairingId: 'p'.repeat(22),
  desktopToken: 'token',
  key: 'k'.repeat(43),
  sequences: { sent: 3, received: 2, push: 1 },
  receipts: [receipt(1)],
};

describe('reading a stored record', () => {
  it('keeps the valid parts and the last 32 receipts', () => {
    const record = readPairingRecord({
      ...RECORD,
      sequences: { sent: -1, received: 2.5, push: 0 },
      receipts: [
        ...Array.from({ length: 40 }, (_, i) => receipt(i)),
        { ...receipt(99), requestId: 'r'.repeat(65) },
        { ...receipt(100), reason: 'x'.repeat(241), at: 5.7, seq: 0, canceled: 'yes' },
        'junk',
      ],
    });
    expect(record?.sequences).toEqual({ sent: 0, received: 0 });
    expect(record?.receipts).toHaveLength(32);
    expect(record?.receipts.at(-1)).toEqual({ requestId: 'request-100', type: 'stop', outcome: 'stopped', at: 5 });
    expect(record?.receipts[0]?.requestId).toBe('request-9');
    expect(readPairingRecord({ ...RECORD, sequences: [], receipts: {} })).toMatchObject({
      sequences: { sent: 0, received: 0 },
      receipts: [],
    });
  });

  it.each([
    ['an array', [RECORD]],
    ['null', null],
    ['an empty token', { ...RECORD, desktopToken: '' }],
    ['a long pairing id', { ...RECORD, pairingId: 'p'.repeat(129) }],
    ['a numeric key', { ...RECORD, key: 7 }],
  ])('refuses %s', (_, value) => {
    expect(readPairingRecord(value)).toBeNull();
  });
});

describe('the file store', () => {
  it('writes compact JSON through the host and reads it back', async () => {
    const files: { text: string | null } = { text: null };
    const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'companion_store_write') files.text = args?.json as string;
      if (cmd === 'companion_store_read') return files.text;
      if (cmd === 'companion_store_clear') return true;
      return null;
    });
    const store = createPairingStore({ invoke });
    expect(store.kind).toBe('shell-file');
    expect(await store.load()).toBeNull();
    await store.save({ ...RECORD, sequences: { sent: 1, received: 0, push: 0 } });
    expect(files.text).toBe(
      `{"pairingId":"${RECORD.pairingId}","desktopToken":"token","key":"${RECORD.key}","sequences":{"sent":1,"received":0},"receipts":[{"requestId":"request-1","type":"stop","outcome":"stopped","at":1}]}`,
    );
    expect((await store.load())?.sequences).toEqual({ sent: 1, received: 0 });
    files.text = '{not json';
    expect(await store.load()).toBeNull();
    expect(store.error).toBe('Файл пары повреждён — нужен новый QR.');
    expect(invoke).not.toHaveBeenCalledWith('companion_store_clear', {});
  });

  it('names the failed command; only a failed save raises', async () => {
    const store = createPairingStore({ invoke: async () => Promise.reject({ code: 'store_io', message: 'disk' }) });
    expect(await store.load()).toBeNull();
    expect(store.error).toBe('Не удалось прочитать пару: команда companion_store_read не выполнена.');
    await expect(store.save(RECORD)).rejects.toThrow(
      'Не удалось записать пару: команда companion_store_write не выполнена.',
    );
    await store.clear();
    expect(store.error).toBe('Не удалось удалить пару: команда companion_store_clear не выполнена.');
  });
});

describe('the local-storage store', () => {
  it('keeps the record, and drops a damaged one with its error', async () => {
    const storage = new MemoryStorage();
    const store = createPairingStore({ invoke: null, storage: () => storage as unknown as Storage });
    expect([store.kind, store.durable]).toEqual(['localStorage', true]);
    await store.save(RECORD);
    expect(await store.load()).toEqual(RECORD);
    storage.items.set(PAIRING_STORAGE_KEY, '{"pairingId":1}');
    expect(await store.load()).toBeNull();
    expect(store.error).toBe('Сохранённая пара повреждена — нужен новый QR.');
    expect(storage.items.has(PAIRING_STORAGE_KEY)).toBe(false);
    storage.full = true;
    await expect(store.save(RECORD)).resolves.toBeUndefined();
    expect(store.error).toBe('Не удалось сохранить пару: хранилище браузера переполнено или запрещено.');
  });

  it('reports a refused storage as unavailable and never raises', async () => {
    const storage = new MemoryStorage();
    storage.full = true;
    const store = createPairingStore({ invoke: null, storage: () => storage as unknown as Storage });
    expect([store.kind, store.durable, store.error]).toEqual(['unavailable', false, 'Хранилище браузера недоступно.']);
    await store.save(RECORD);
    expect(store.error).toBe('Хранилище браузера недоступно: пара не сохраняется.');
    expect(await store.load()).toBeNull();
  });
});
