// Test doubles for the configuration collections: a storage with a switchable quota and a secret store
// whose answers can be held back.
import { createLocalConfigStorage } from '../configStorage';
import type { ConfigStorage, SecretBackend, SecretResult } from '../types';

export class MemoryStorage implements Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> {
  readonly items = new Map<string, string>();
  full = false;
  constructor(seed: Record<string, unknown> = {}) {
    for (const [k, v] of Object.entries(seed)) this.items.set(k, typeof v === 'string' ? v : JSON.stringify(v));
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.full) throw new DOMException('quota', 'QuotaExceededError');
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  json(key: string): unknown {
    const text = this.items.get(key);
    return text === undefined ? undefined : JSON.parse(text);
  }
  config(): ConfigStorage {
    return createLocalConfigStorage(() => this as unknown as Storage);
  }
}

type Call = { op: 'read' | 'write' | 'delete'; name: string };

/** A keyring: entries survive across store instances made with the same fake, like a real restart. */
export class FakeKeyring implements SecretBackend {
  readonly backend = 'desktop-keyring' as const;
  readonly reachable = true;
  readonly entries = new Map<string, string>();
  readonly calls: Call[] = [];
  unavailable = false;
  /** While set, every call waits until `release()`. */
  hold = false;
  private waiting: Array<() => void> = [];

  constructor(seed: Record<string, unknown> = {}) {
    for (const [k, v] of Object.entries(seed)) this.entries.set(k, JSON.stringify(v));
  }

  json(name: string): unknown {
    const text = this.entries.get(name);
    return text === undefined ? undefined : JSON.parse(text);
  }

  release(): void {
    this.hold = false;
    const waiting = this.waiting;
    this.waiting = [];
    for (const go of waiting) go();
  }

  private async gate(): Promise<void> {
    if (this.hold) await new Promise<void>((ok) => this.waiting.push(ok));
  }

  private result<T>(value: T): SecretResult<T> {
    return this.unavailable ? { ok: false, unavailable: true, message: 'locked' } : { ok: true, value };
  }

  async read(name: string): Promise<SecretResult<string | null>> {
    this.calls.push({ op: 'read', name });
    await this.gate();
    return this.result(this.unavailable ? null : (this.entries.get(name) ?? null));
  }

  async write(name: string, value: string): Promise<SecretResult<null>> {
    this.calls.push({ op: 'write', name });
    await this.gate();
    if (!this.unavailable) this.entries.set(name, value);
    return this.result(null);
  }

  async delete(name: string): Promise<SecretResult<null>> {
    this.calls.push({ op: 'delete', name });
    await this.gate();
    if (!this.unavailable) this.entries.delete(name);
    return this.result(null);
  }
}

/** Lets queued promise chains run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
