// One entry of the device's secret store, holding a JSON object of texts. Every call on the entry runs in
// order on one chain, so a write issued while the first read is still out never overwrites keys that the
// read would have brought back; queued writes collapse into one that writes the map as it is then.
import type { SecretBackend, SecretResult } from './types';

export type TextMap = Record<string, string>;

/** An object's non-empty text members; anything else gives an empty map. */
export function textMapOf(value: unknown): TextMap {
  const out: TextMap = {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (typeof v === 'string' && v.trim() !== '') out[k] = v;
  }
  return out;
}

/** Shared by the entries of one store: false after an "unavailable" answer, true after one that worked. */
export interface EntryHealth {
  durable: boolean;
}

export class RememberedEntry {
  private chain: Promise<unknown> = Promise.resolve();
  private queuedSave: Promise<boolean> | null = null;

  constructor(
    private readonly backend: SecretBackend,
    readonly name: string,
    private readonly health: EntryHealth,
  ) {}

  /**
   * Reads the stored map ({} when missing, unreadable or unavailable) and hands it to `apply` before any
   * later call on the entry runs, so a write queued meanwhile writes the merged map.
   */
  load<T>(apply: (stored: TextMap, answered: boolean) => T): Promise<T> {
    return this.enqueue(async () => {
      const answer = await this.call(() => this.backend.read(this.name));
      let stored: TextMap = {};
      if (answer.ok && answer.value !== null) {
        try {
          stored = textMapOf(JSON.parse(answer.value));
        } catch {
          stored = {};
        }
      }
      return apply(stored, answer.ok);
    });
  }

  /** Writes `current()` as it is when the write runs; an empty map deletes the entry. Resolves true on success. */
  save(current: () => TextMap): Promise<boolean> {
    if (this.queuedSave) return this.queuedSave;
    const run = this.enqueue(async () => {
      this.queuedSave = null;
      const map = current();
      const answer = await this.call(() =>
        Object.keys(map).length === 0
          ? this.backend.delete(this.name)
          : this.backend.write(this.name, JSON.stringify(map)),
      );
      return answer.ok;
    });
    this.queuedSave = run;
    return run;
  }

  remove(): Promise<boolean> {
    return this.enqueue(async () => (await this.call(() => this.backend.delete(this.name))).ok);
  }

  /** Resolves once every call issued so far has settled. */
  async idle(): Promise<void> {
    await this.chain;
  }

  private async call<T>(op: () => Promise<SecretResult<T>>): Promise<SecretResult<T>> {
    if (!this.backend.reachable) return { ok: false, unavailable: true, message: 'no secret store' };
    let answer: SecretResult<T>;
    try {
      answer = await op();
    } catch (error) {
      answer = { ok: false, unavailable: false, message: String(error) };
    }
    if (answer.ok) this.health.durable = true;
    else if (answer.unavailable) this.health.durable = false;
    return answer;
  }

  private enqueue<T>(step: () => Promise<T>): Promise<T> {
    const run = this.chain.then(step);
    this.chain = run.catch(() => undefined);
    return run;
  }
}
