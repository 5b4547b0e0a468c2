// The desktop's pairing record, kept so that a restart resumes the same pairing: the host's companion.json inside
// the shell, the browser's local storage elsewhere. The record's format is the page's; the host stores opaque text.

import { callHost, resolveInvoke, type InvokeFn } from '../shell/services/bridge';

export const PAIRING_STORAGE_KEY = 'quor.companion.pairing.v2';
const PROBE_KEY = '__quor_companion_probe__';
export const MAX_RECEIPTS = 32;

export const RECEIPT_OUTCOMES = [
  'stopped',
  'not_running',
  'session_changed',
  'approved',
  'denied',
  'expired',
  'sent',
  'busy',
  'rejected',
  'canceled',
  'paused',
  'resumed',
  'resent',
  'answered',
  'stale',
  'unknown_command',
] as const;

export interface CompanionReceipt {
  requestId: string;
  type: string;
  outcome: string;
  at: number;
  id?: string;
  delivered?: string;
  canceled?: boolean;
  warning?: string;
  reason?: string;
  seq?: number;
}

export interface CompanionSequences {
  sent: number;
  received: number;
  push?: number;
}

export interface CompanionPairingRecord {
  pairingId: string;
  desktopToken: string;
  key: string;
  sequences: CompanionSequences;
  receipts: CompanionReceipt[];
}

export type PairingStoreKind = 'shell-file' | 'localStorage' | 'unavailable';

export interface CompanionPairingStore {
  readonly kind: PairingStoreKind;
  readonly durable: boolean;
  readonly description: string;
  readonly error: string | null;
  load(): Promise<CompanionPairingRecord | null>;
  save(record: CompanionPairingRecord): Promise<void>;
  clear(): Promise<void>;
}

const DESCRIPTIONS: Record<PairingStoreKind, string> = {
  'shell-file':
    'Пара хранится в файле ~/.quorbench/companion.json с правами 0600 — она переживёт перезагрузку компьютера.',
  localStorage: 'Пара сохранена в localStorage этого браузера: она переживёт перезагрузку, но не очистку данных сайта.',
  unavailable: 'Хранилище браузера недоступно (приватный режим): пара проживёт только до перезагрузки страницы.',
};

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function text(value: unknown, max: number): string | undefined {
  return typeof value === 'string' && value.length >= 1 && value.length <= max ? value : undefined;
}

function counter(value: unknown): number {
  return Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : 0;
}

function positive(value: unknown): number | undefined {
  return Number.isSafeInteger(value) && (value as number) > 0 ? (value as number) : undefined;
}

/** A receipt read back from storage, or null when its required fields fail. Optional fields that fail are dropped. */
export function readStoredReceipt(value: unknown): CompanionReceipt | null {
  if (!isPlainObject(value)) return null;
  const requestId = text(value.requestId, 64);
  const type = text(value.type, 32);
  const outcome = text(value.outcome, 32);
  if (!requestId || !type || !outcome) return null;
  const at = typeof value.at === 'number' && Number.isFinite(value.at) ? Math.floor(value.at) : 0;
  const receipt: CompanionReceipt = { requestId, type, outcome, at };
  const id = text(value.id, 256);
  if (id) receipt.id = id;
  const delivered = text(value.delivered, 32);
  if (delivered) receipt.delivered = delivered;
  if (typeof value.canceled === 'boolean') receipt.canceled = value.canceled;
  const warning = text(value.warning, 64);
  if (warning) receipt.warning = warning;
  const reason = text(value.reason, 240);
  if (reason) receipt.reason = reason;
  const seq = positive(value.seq);
  if (seq) receipt.seq = seq;
  return receipt;
}

export function readPairingRecord(value: unknown): CompanionPairingRecord | null {
  if (!isPlainObject(value)) return null;
  const pairingId = text(value.pairingId, 128);
  const desktopToken = text(value.desktopToken, 512);
  const key = text(value.key, 512);
  if (!pairingId || !desktopToken || !key) return null;
  const raw = isPlainObject(value.sequences) ? value.sequences : {};
  const sequences: CompanionSequences = { sent: counter(raw.sent), received: counter(raw.received) };
  const push = positive(raw.push);
  if (push) sequences.push = push;
  const receipts = (Array.isArray(value.receipts) ? value.receipts : [])
    .map(readStoredReceipt)
    .filter((receipt): receipt is CompanionReceipt => receipt !== null)
    .slice(-MAX_RECEIPTS);
  return { pairingId, desktopToken, key, sequences, receipts };
}

/** The compact JSON of a record with its keys in the file's order; `push` only when above 0. */
export function pairingRecordJson(record: CompanionPairingRecord): string {
  const sequences: CompanionSequences = { sent: record.sequences.sent, received: record.sequences.received };
  if (record.sequences.push && record.sequences.push > 0) sequences.push = record.sequences.push;
  return JSON.stringify({
    pairingId: record.pairingId,
    desktopToken: record.desktopToken,
    key: record.key,
    sequences,
    receipts: record.receipts,
  });
}

function parse(value: unknown): CompanionPairingRecord | null {
  if (typeof value !== 'string') return readPairingRecord(value);
  try {
    return readPairingRecord(JSON.parse(value));
  } catch {
    return null;
  }
}

const commandFailed = (verb: string, command: string) => `Не удалось ${verb} пару: команда ${command} не выполнена.`;

export function createFileStore(invoke: InvokeFn): CompanionPairingStore {
  let error: string | null = null;
  return {
    kind: 'shell-file',
    durable: true,
    description: DESCRIPTIONS['shell-file'],
    get error() {
      return error;
    },
    async load() {
      let value: unknown;
      try {
        value = await callHost(invoke, 'companion_store_read', {});
      } catch {
        error = commandFailed('прочитать', 'companion_store_read');
        return null;
      }
      if (value === null || value === undefined || value === '') return null;
      const record = parse(value);
      // The file stays: a new pairing's save replaces it.
      error = record ? null : 'Файл пары повреждён — нужен новый QR.';
      return record;
    },
    async save(record) {
      try {
        await callHost(invoke, 'companion_store_write', { json: pairingRecordJson(record) });
        error = null;
      } catch {
        error = commandFailed('записать', 'companion_store_write');
        throw new Error(error);
      }
    },
    async clear() {
      try {
        await callHost(invoke, 'companion_store_clear', {});
        error = null;
      } catch {
        error = commandFailed('удалить', 'companion_store_clear');
      }
    },
  };
}

/** The storage, when writing and removing a probe key both work. */
export function usableStorage(storage: () => Storage | null, probeKey = PROBE_KEY): Storage | null {
  try {
    const store = storage();
    if (!store) return null;
    store.setItem(probeKey, '1');
    store.removeItem(probeKey);
    return store;
  } catch {
    return null;
  }
}

export function createLocalStore(storage: () => Storage | null = () => window.localStorage): CompanionPairingStore {
  const store = usableStorage(storage);
  let error: string | null = store ? null : 'Хранилище браузера недоступно.';
  const kind: PairingStoreKind = store ? 'localStorage' : 'unavailable';
  const forget = () => {
    try {
      store?.removeItem(PAIRING_STORAGE_KEY);
    } catch {
      // Nothing more to do about a storage that refuses removals.
    }
  };
  return {
    kind,
    durable: store !== null,
    description: DESCRIPTIONS[kind],
    get error() {
      return error;
    },
    async load() {
      if (!store) return null;
      let value: string | null;
      try {
        value = store.getItem(PAIRING_STORAGE_KEY);
      } catch {
        error = 'Не удалось прочитать сохранённую пару из хранилища браузера.';
        return null;
      }
      if (!value) return null;
      const record = parse(value);
      if (!record) {
        error = 'Сохранённая пара повреждена — нужен новый QR.';
        forget();
      }
      return record;
    },
    async save(record) {
      if (!store) {
        error = 'Хранилище браузера недоступно: пара не сохраняется.';
        return;
      }
      try {
        store.setItem(PAIRING_STORAGE_KEY, pairingRecordJson(record));
        error = null;
      } catch {
        error = 'Не удалось сохранить пару: хранилище браузера переполнено или запрещено.';
      }
    },
    async clear() {
      if (!store) return;
      forget();
      error = null;
    },
  };
}

export interface PairingStoreOptions {
  invoke?: InvokeFn | null;
  storage?: () => Storage | null;
}

export function createPairingStore(options: PairingStoreOptions = {}): CompanionPairingStore {
  const invoke = resolveInvoke(options);
  return invoke ? createFileStore(invoke) : createLocalStore(options.storage);
}
