// The main run's hook set: the user's command hooks, the pruner, the repeated-call guard, the time note
// and the spill, in that order. Texts they add are kept per run and reach the model at the next turn.
import { installCommandHooks, type CommandHookWiring } from './commandHooks';
import type { HookBus } from './hookBus';
import { installPruner, type PrunerConfig } from './pruner';
import { installRepeatGuard, type RepeatGuardConfig } from './repeatGuard';
import { installSpill, type SpillPolicy } from './spill';
import { createTimeContext, type TimeContextConfig } from './timeContext';
import { errorText } from '../../values';

export interface StandardHooksOptions {
  commands?: Omit<CommandHookWiring, 'collect'> | null;
  pruner?: PrunerConfig;
  repeat?: RepeatGuardConfig;
  time?: TimeContextConfig;
  spill?: SpillPolicy | null;
  onDiagnostic?: (message: string) => void;
}

export interface StandardHooks {
  resetRepeatStreak(): void;
}

interface AppendPayload {
  turn: number;
  runScope: object;
  sessionId?: string | null;
}

const installed = new WeakMap<HookBus, StandardHooks>();

/** Per-run texts, delivered once as one message joined by empty lines and then cleared. */
function runTexts(bus: HookBus) {
  const byRun = new WeakMap<object, string[]>();
  bus.onWaterfall('context:append-for-model', (payload: AppendPayload, previous?: string[]) => {
    const texts = byRun.get(payload.runScope);
    if (!texts || texts.length === 0) return previous;
    byRun.delete(payload.runScope);
    return [...(previous ?? []), texts.join('\n\n')];
  });
  return (runScope: object, text: string) => {
    const list = byRun.get(runScope) ?? [];
    list.push(text);
    byRun.set(runScope, list);
  };
}

export function installStandardHooks(bus: HookBus, options: StandardHooksOptions = {}): StandardHooks {
  const existing = installed.get(bus);
  if (existing) return existing;
  const diagnose = (error: unknown) => options.onDiagnostic?.(errorText(error));

  if (options.commands) {
    const collect = runTexts(bus);
    installCommandHooks(bus, { ...options.commands, collect });
  }
  try {
    installPruner(bus, { ...options.pruner, persistInConversation: true });
  } catch (error) {
    diagnose(error);
  }
  let reset = () => {};
  try {
    const queue = runTexts(bus);
    reset = installRepeatGuard(bus, options.repeat ?? {}, queue).reset;
  } catch (error) {
    diagnose(error);
  }
  const note = createTimeContext(options.time);
  bus.onWaterfall('context:append-for-model', (payload: AppendPayload, previous?: string[]) => {
    const text = note(payload.turn, payload.runScope, payload.sessionId);
    return text === null ? previous : [...(previous ?? []), text];
  });
  if (options.spill) {
    try {
      installSpill(bus, { ...options.spill, persistInConversation: true });
    } catch (error) {
      diagnose(error);
    }
  }
  const result: StandardHooks = { resetRepeatStreak: () => reset() };
  installed.set(bus, result);
  return result;
}
