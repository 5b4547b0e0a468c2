// The relay key for relays that require one. A remembered key lives in the user's keyring, never in page
// storage; without a keyring it stays in this window's memory.
import { deleteSecret, readSecret, writeSecret } from '../shell/services/secretStore';
import type { InvokeOption } from '../shell/services/bridge';

const ENTRY = 'quor.companion-relay-key';
export const RELAY_KEY_REMEMBER_KEY = 'quor.companion.relayKey.remember';
/** Where an earlier version kept the key in plain page storage. */
export const LEGACY_RELAY_KEY = 'quor.companion.relayKey';

export const RELAY_KEY_HINT =
  'Если вы вошли в аккаунт Plenara, ключ релея не нужен — релей проверит аккаунт сам. Ключ нужен для подключения без аккаунта (как гость) или для своего релея: это значение переменной COMPANION_PAIRING_KEY, заданное при запуске релея.';
export const RELAY_KEY_REMEMBER_LABEL = 'Запомнить ключ релея на этом устройстве';

export interface RelayKeyStatus {
  remember: boolean;
  known: boolean;
  persisted: boolean;
}

export function relayKeyStorageText(status: RelayKeyStatus): string {
  if (!status.remember)
    return 'Выключено: ключ живёт только в памяти этого окна и после перезапуска его придётся вставить заново.';
  if (status.persisted) return 'Ключ хранится в защищённом хранилище системы (связка ключей) для этого пользователя.';
  if (status.known) return 'Хранилище недоступно: ключ остался только в памяти этого окна.';
  return 'Ключ попадёт в защищённое хранилище системы (связку ключей), как только вы его введёте.';
}

function storageOf(get: () => Storage | null): Storage | null {
  try {
    return get();
  } catch {
    return null;
  }
}

export class RelayKeyStore {
  key = '';
  remembered: boolean;
  persisted = false;
  /** Settles once the keyring and any key left in page storage have been read. */
  readonly ready: Promise<RelayKeyStatus>;
  private readonly storage: Storage | null;
  private readonly invoke: InvokeOption;

  constructor(options: InvokeOption & { storage?: () => Storage | null } = {}) {
    this.invoke = { invoke: options.invoke };
    if (options.invoke === undefined) delete this.invoke.invoke;
    this.storage = storageOf(options.storage ?? (() => window.localStorage));
    this.remembered = this.read(RELAY_KEY_REMEMBER_KEY) === '1';
    this.ready = this.start();
  }

  status(): RelayKeyStatus {
    return { remember: this.remembered, known: this.key !== '', persisted: this.persisted && this.key !== '' };
  }

  private read(name: string): string | null {
    try {
      return this.storage?.getItem(name) ?? null;
    } catch {
      return null;
    }
  }

  private async start(): Promise<RelayKeyStatus> {
    const legacy = this.read(LEGACY_RELAY_KEY);
    if (legacy !== null) {
      try {
        this.storage?.removeItem(LEGACY_RELAY_KEY);
      } catch {
        // A storage that refuses removals keeps the old copy; the key is still moved.
      }
      this.key = legacy.trim();
      if (this.key) {
        const written = await writeSecret(ENTRY, this.key, this.invoke);
        this.persisted = written.stored;
        if (!this.remembered && written.stored) this.setFlag(true);
        return this.status();
      }
    }
    if (this.remembered) {
      const found = await readSecret(ENTRY, this.invoke);
      if (found.value) {
        this.key = found.value;
        this.persisted = true;
      }
    } else {
      await deleteSecret(ENTRY, this.invoke);
    }
    return this.status();
  }

  private setFlag(on: boolean): void {
    this.remembered = on;
    try {
      this.storage?.setItem(RELAY_KEY_REMEMBER_KEY, on ? '1' : '0');
    } catch {
      // The choice then lasts for this window only.
    }
  }

  private async persist(): Promise<void> {
    if (!this.key) {
      await deleteSecret(ENTRY, this.invoke);
      this.persisted = false;
      return;
    }
    const written = await writeSecret(ENTRY, this.key, this.invoke);
    this.persisted = written.stored;
  }

  async set(value: string): Promise<RelayKeyStatus> {
    this.key = value.trim();
    if (this.key && this.remembered) await this.persist();
    else {
      await deleteSecret(ENTRY, this.invoke);
      this.persisted = false;
    }
    return this.status();
  }

  async remember(on: boolean): Promise<RelayKeyStatus> {
    this.setFlag(on);
    if (on) await this.persist();
    else {
      await deleteSecret(ENTRY, this.invoke);
      this.persisted = false;
    }
    return this.status();
  }

  async forget(): Promise<RelayKeyStatus> {
    this.key = '';
    await deleteSecret(ENTRY, this.invoke);
    this.persisted = false;
    return this.status();
  }
}
