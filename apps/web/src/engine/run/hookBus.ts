// The run loop's hook points. Observers ("emit") all run and their failures are swallowed;
// transformers ("waterfall") each get the previous result after the call's own arguments, and a
// failure reaches the loop, which reports and skips it.
import { errorText } from '../../values';

// Handlers take the call's arguments (and, for waterfalls, the previous result) in the hook's own shape.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type HookHandler = (...args: any[]) => unknown;

export interface HookBus {
  on(name: string, handler: HookHandler): () => void;
  onWaterfall(name: string, handler: HookHandler): () => void;
  emit(name: string, ...args: unknown[]): Promise<void>;
  waterfall(name: string, ...args: unknown[]): Promise<unknown>;
  clear(name: string): void;
  size(): number;
}

interface Entry {
  id: number;
  handler: HookHandler;
}

export function createHookBus(): HookBus {
  const hooks = new Map<string, { emit: Entry[]; waterfall: Entry[] }>();
  let counter = 0;

  const lists = (name: string) => {
    let entry = hooks.get(name);
    if (!entry) {
      entry = { emit: [], waterfall: [] };
      hooks.set(name, entry);
    }
    return entry;
  };

  const add = (name: string, kind: 'emit' | 'waterfall', handler: HookHandler) => {
    const id = ++counter;
    lists(name)[kind].push({ id, handler });
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      const list = hooks.get(name)?.[kind];
      const at = list?.findIndex((e) => e.id === id) ?? -1;
      if (list && at >= 0) list.splice(at, 1);
    };
  };

  return {
    on: (name, handler) => add(name, 'emit', handler),
    onWaterfall: (name, handler) => add(name, 'waterfall', handler),
    async emit(name, ...args) {
      for (const { handler } of [...(hooks.get(name)?.emit ?? [])]) {
        try {
          await handler(...args);
        } catch {
          /* an observer never fails the step */
        }
      }
    },
    async waterfall(name, ...args) {
      const handlers = [...(hooks.get(name)?.waterfall ?? [])];
      let result: unknown = undefined;
      for (const { handler } of handlers) result = await handler(...args, result);
      return result;
    },
    clear(name) {
      hooks.delete(name);
    },
    size() {
      let n = 0;
      for (const { emit, waterfall } of hooks.values()) n += emit.length + waterfall.length;
      return n;
    },
  };
}

/** A "step:after" observer whose failure goes to the step's error reporter instead of vanishing. */
export function observeSteps<P>(bus: HookBus, observer: (payload: P) => unknown): () => void {
  return bus.on('step:after', async (payload: P, report?: (message: string) => void) => {
    try {
      await observer(payload);
    } catch (error) {
      report?.(errorText(error));
    }
  });
}

/** The payload of "step:after" and "tool:result-for-model": one recorded tool call. */
export interface StepPayload {
  runScope: object;
  sessionId: string;
  stepIndex: number;
  turn: number;
  call: { id: string; name: string; arguments: string };
  result: {
    content: string;
    rawContent?: string;
    isError: boolean;
    code?: string;
    policyDenied?: boolean;
    duplicate?: boolean;
    resultTruncated?: boolean;
    exitCode?: number;
    durationMs?: number;
    envRefusal?: string | null;
  };
}

/** The frozen request "request:assemble" receives. */
export interface AssembledRequest {
  turn: number;
  systemPrompt: string | null;
  messages: readonly Readonly<Record<string, unknown>>[];
  runScope: object;
  sessionId: string;
}
