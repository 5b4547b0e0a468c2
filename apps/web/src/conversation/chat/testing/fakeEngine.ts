// A run engine the tests drive by hand in place of the real one: its values, the live answer, and the hub's
// journal through the host it was given.
import { useSyncExternalStore } from 'react';
import { vi } from 'vitest';
import { INERT_RUN_ENGINE, type RunEngineHost, type RunEngineSlots } from '../../../shell/app-state/slots';
import { liveTextStore } from './liveText';

/** A run engine the test drives: its values, the live answer, and the hub's journal through the host. */
export function fakeEngine() {
  const live = liveTextStore();
  const calls = { stop: vi.fn(), approve: vi.fn(), deny: vi.fn() };
  let values: RunEngineSlots = {
    ...INERT_RUN_ENGINE,
    liveAssistantText: live,
    stopStreaming: calls.stop,
    approveApproval: calls.approve,
    denyApproval: calls.deny,
  };
  const listeners = new Set<() => void>();
  let host: RunEngineHost | null = null;
  return {
    live,
    calls,
    host: () => host!,
    set(patch: Partial<RunEngineSlots>) {
      values = { ...values, ...patch };
      listeners.forEach((l) => l());
    },
    use(h: RunEngineHost): RunEngineSlots {
      host = h;
      return useSyncExternalStore(
        (l) => {
          listeners.add(l);
          return () => listeners.delete(l);
        },
        () => values,
      );
    },
  };
}
