// Test helpers for the phone's end: the desktop's side of a pairing on the loopback relay, and hand-fired timers.
import type { FakeRelay } from '../../../../tests/e2e/lib/relay.mjs';
import { createCipher, createPairingKey, type CompanionCipher } from './crypto';
import type { CompanionStatusSnapshot } from './messages';
import type { Timers } from './mobileClient';
import { pairingLink } from './protocol';

export const STATUS: CompanionStatusSnapshot = {
  protocol: 2,
  type: 'status',
  phase: 'working',
  title: 'Сборка',
  toolCount: 1,
  canStop: true,
  canPause: true,
  canResume: false,
  canSteer: true,
  updatedAt: 1,
  decisions: [{ id: 'call-1', kind: 'shell', label: 'npm test' }],
  sessionId: 's1',
  runId: 'r1',
};

/** Timers the test fires by hand: nothing runs behind its back. */
export class ManualTimers implements Timers {
  private next = 1;
  readonly pending = new Map<number, { fn: () => void; ms: number }>();
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { fn, ms });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.pending.delete(handle as number);
  }
  fire(ms: number) {
    for (const [id, timer] of [...this.pending]) {
      if (timer.ms !== ms) continue;
      this.pending.delete(id);
      timer.fn();
    }
  }
}

/** The desktop's side as far as the phone sees it: a pairing on the relay, sealed snapshots, opened commands. */
export async function desktopPairing(relay: FakeRelay) {
  const created = await (await fetch(`${relay.origin}/v1/pairings`, { method: 'POST', body: '{}' })).json();
  const key = createPairingKey();
  const out = await createCipher(created.id, key, 'desktop-to-mobile');
  const inbound = await createCipher(created.id, key, 'mobile-to-desktop');
  const pairing = () => relay.state.pairings.get(created.id)!;
  return {
    id: created.id as string,
    key,
    link: pairingLink(relay.origin, created.id, created.claimSecret, key),
    pairing,
    confirm: () => void (pairing().phase = 'confirmed'),
    async publish(snapshot: Partial<CompanionStatusSnapshot> = {}, seenAgoMs = 0) {
      pairing().snapshot = await out.seal({ ...STATUS, ...snapshot });
      pairing().desktopSeenAt = Date.now() + relay.state.skewMs - seenAgoMs;
    },
    async commands(cipher: CompanionCipher = inbound) {
      const opened: Array<Record<string, unknown>> = [];
      for (const { envelope } of pairing().commands)
        opened.push((await cipher.open(envelope)) as Record<string, unknown>);
      return opened;
    },
    inbound,
  };
}
