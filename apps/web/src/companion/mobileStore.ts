// Where the phone keeps its pairing: the phone shell's secure storage when the shell offers one, the browser's
// local storage only in a plain browser, else memory. The record holds the phone token and the pairing key,
// so inside the shell it never goes to page storage; a copy an earlier version left there is moved once.

import { resolveInvoke, type InvokeOption } from '../shell/services/bridge';
import { deleteSecret, readSecret, writeSecret } from '../shell/services/secretStore';
import { isEncoded } from './crypto';
import { usableStorage } from './pairingStore';

export const MOBILE_STORAGE_KEY = 'quor.companion.mobile.v2';
const SECRET_ENTRY = 'quor.companion-mobile';
const PROBE_KEY = '__quor_companion_mobile_probe__';

export interface MobilePairingRecord {
  v: 1;
  pairingId: string;
  mobileToken: string;
  e2eeKey: string;
  sentSequence: number;
  receivedSequence: number;
  clockOffsetMs: number;
  expiresAt: number;
  deviceName: string;
  protocol: number | null;
  relayOrigin: string;
}

export type MobileStoreKind = 'secureStorage' | 'localStorage' | 'memory';

export interface MobilePairingStore {
  readonly kind: MobileStoreKind;
  readonly durable: boolean;
  readonly description: string;
  /** The last error, shown among the client's warnings; null after a success. */
  readonly error: string | null;
  load(): Promise<MobilePairingRecord | null>;
  /** False when the record could not be kept durably. Never raises. */
  save(record: MobilePairingRecord): Promise<boolean>;
  clear(): Promise<void>;
}

const DESCRIPTIONS: Record<MobileStoreKind, string> = {
  secureStorage:
    'Подключение сохранено в защищённом хранилище приложения: оно переживёт перезагрузку, но не очистку данных приложения.',
  localStorage: 'Подключение сохранено в приложении: оно переживёт перезагрузку, но не очистку данных приложения.',
  memory: 'Пара живёт только до перезагрузки приложения: постоянное хранилище недоступно.',
};

const READ_FAILED = 'Не удалось прочитать сохранённую пару из хранилища приложения.';
export const RECORD_DAMAGED = 'Сохранённая пара повреждена — подключите телефон заново.';
const WRITE_FAILED = 'Не удалось сохранить пару: хранилище приложения переполнено или запрещено.';
const CONTROL = /[\u0000-\u001f\u007f]/;

const counter = (value: unknown): number =>
  Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : 0;
const finite = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function isDeviceName(value: unknown): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= 60 && !CONTROL.test(value);
}

/** A record read back, or null when one of its ids, secrets or the origin is not as written. */
export function readMobileRecord(value: unknown): MobilePairingRecord | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const r = value as Record<string, unknown>;
  if (
    r.v !== 1 ||
    !isEncoded(r.pairingId, 22, 22) ||
    !isEncoded(r.mobileToken, 43, 43) ||
    !isEncoded(r.e2eeKey, 43, 43)
  )
    return null;
  if (typeof r.relayOrigin !== 'string' || r.relayOrigin.length < 1 || r.relayOrigin.length > 512) return null;
  return {
    v: 1,
    pairingId: r.pairingId,
    mobileToken: r.mobileToken,
    e2eeKey: r.e2eeKey,
    sentSequence: counter(r.sentSequence),
    receivedSequence: counter(r.receivedSequence),
    clockOffsetMs: finite(r.clockOffsetMs),
    expiresAt: finite(r.expiresAt),
    deviceName: isDeviceName(r.deviceName) ? r.deviceName : '',
    protocol: typeof r.protocol === 'number' ? r.protocol : null,
    relayOrigin: r.relayOrigin,
  };
}

function parse(text: string): MobilePairingRecord | null {
  try {
    return readMobileRecord(JSON.parse(text));
  } catch {
    return null;
  }
}

export function createMemoryMobileStore(): MobilePairingStore {
  let held: MobilePairingRecord | null = null;
  return {
    kind: 'memory',
    durable: false,
    description: DESCRIPTIONS.memory,
    error: null,
    load: async () => held,
    save: async (record) => {
      held = { ...record };
      return false;
    },
    clear: async () => {
      held = null;
    },
  };
}

export function createLocalMobileStore(store: Storage): MobilePairingStore {
  let error: string | null = null;
  const forget = () => {
    try {
      store.removeItem(MOBILE_STORAGE_KEY);
    } catch {
      // A storage that refuses removals: the next save replaces the record.
    }
  };
  return {
    kind: 'localStorage',
    durable: true,
    description: DESCRIPTIONS.localStorage,
    get error() {
      return error;
    },
    async load() {
      let text: string | null;
      try {
        text = store.getItem(MOBILE_STORAGE_KEY);
      } catch {
        error = READ_FAILED;
        return null;
      }
      if (!text) return null;
      const record = parse(text);
      if (!record) {
        error = RECORD_DAMAGED;
        forget();
      }
      return record;
    },
    async save(record) {
      try {
        store.setItem(MOBILE_STORAGE_KEY, JSON.stringify(record));
        error = null;
        return true;
      } catch {
        error = WRITE_FAILED;
        return false;
      }
    },
    async clear() {
      forget();
    },
  };
}

/**
 * The shell's secure storage. A shell without it (the plug-in missing or refused) turns this store into a memory
 * store on first use: the pairing then lasts until the app restarts, and nothing goes to page storage.
 */
export function createSecureMobileStore(options: InvokeOption & { legacy?: Storage | null }): MobilePairingStore {
  const invoke = { invoke: options.invoke };
  let kind: MobileStoreKind = 'secureStorage';
  let error: string | null = null;
  let held: MobilePairingRecord | null = null;
  let legacyChecked = false;
  const fallBack = () => {
    kind = 'memory';
  };
  // A record an earlier version kept in page storage: moved into the secure storage, then removed.
  const takeLegacy = async (): Promise<void> => {
    if (legacyChecked || !options.legacy) return;
    legacyChecked = true;
    let text: string | null = null;
    try {
      text = options.legacy.getItem(MOBILE_STORAGE_KEY);
      options.legacy.removeItem(MOBILE_STORAGE_KEY);
    } catch {
      return;
    }
    const record = text ? parse(text) : null;
    if (!record) return;
    const written = await writeSecret(SECRET_ENTRY, JSON.stringify(record), invoke);
    if (!written.stored) {
      if (!written.durable) fallBack();
      held = record;
    }
  };
  return {
    get kind() {
      return kind;
    },
    get durable() {
      return kind === 'secureStorage';
    },
    get description() {
      return DESCRIPTIONS[kind];
    },
    get error() {
      return error;
    },
    async load() {
      await takeLegacy();
      if (kind === 'memory') return held;
      const read = await readSecret(SECRET_ENTRY, invoke);
      if (read.error) {
        if (!read.durable) {
          fallBack();
          return held;
        }
        error = READ_FAILED;
        return null;
      }
      if (!read.value) return held;
      const record = parse(read.value);
      if (!record) {
        error = RECORD_DAMAGED;
        await deleteSecret(SECRET_ENTRY, invoke);
      }
      return record;
    },
    async save(record) {
      held = { ...record };
      if (kind === 'memory') return false;
      const written = await writeSecret(SECRET_ENTRY, JSON.stringify(record), invoke);
      if (written.stored) {
        error = null;
        return true;
      }
      if (!written.durable) fallBack();
      else error = WRITE_FAILED;
      return false;
    },
    async clear() {
      held = null;
      if (kind === 'secureStorage') await deleteSecret(SECRET_ENTRY, invoke);
    },
  };
}

export interface MobileStoreOptions extends InvokeOption {
  storage?: () => Storage | null;
}

/** The shell's secure storage inside the phone shell; local storage only in a plain browser; else memory. */
export function createMobilePairingStore(options: MobileStoreOptions = {}): MobilePairingStore {
  const storage = options.storage ?? (() => window.localStorage);
  const invoke = resolveInvoke(options);
  if (invoke) {
    let legacy: Storage | null = null;
    try {
      legacy = storage();
    } catch {
      legacy = null;
    }
    return createSecureMobileStore({ invoke, legacy });
  }
  const local = usableStorage(storage, PROBE_KEY);
  return local ? createLocalMobileStore(local) : createMemoryMobileStore();
}
