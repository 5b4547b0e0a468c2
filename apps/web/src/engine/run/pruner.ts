// The pruner: a tool message longer than the threshold goes to the model as its head and tail around a
// "chars skipped" line. Cuts never split a grapheme cluster (an emoji with its modifier stays whole).
import type { AssembledRequest, HookBus, StepPayload } from './hookBus';
import { isSpillNotice } from './spill';

export const PRUNE_THRESHOLD_CHARS = 8192;
export const PRUNE_HEAD_CHARS = 4096;
export const PRUNE_TAIL_CHARS = 1024;

export interface PruneRecord {
  index: number;
  omittedChars: number;
  headChars: number;
  tailChars: number;
}

export interface PrunerConfig {
  thresholdChars?: number;
  headChars?: number;
  tailChars?: number;
  onPruned?: (record: PruneRecord) => void;
  persistInConversation?: boolean;
}

export class PrunerConfigError extends Error {
  override name = 'PrunerConfigError';
}

const ZWJ = 0x200d;

/** A code point that belongs to the cluster of the one before it. */
function extendsCluster(cp: number): boolean {
  if (cp === ZWJ) return true;
  if ((cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0xe0100 && cp <= 0xe01ef)) return true;
  if (cp >= 0x1f3fb && cp <= 0x1f3ff) return true;
  return /\p{M}/u.test(String.fromCodePoint(cp));
}

/** Moves a cut forward until it no longer splits a cluster. */
function forwardBoundary(cps: number[], at: number): number {
  let i = at;
  while (i < cps.length && i > 0 && (extendsCluster(cps[i]!) || cps[i - 1] === ZWJ)) i += 1;
  return i;
}

/** Moves a cut backward until it no longer splits a cluster. */
function backwardBoundary(cps: number[], at: number, floor: number): number {
  let i = at;
  while (i > floor && i < cps.length && (extendsCluster(cps[i]!) || cps[i - 1] === ZWJ)) i -= 1;
  return i;
}

function validate(field: string, value: number): void {
  if (!Number.isInteger(value))
    throw new PrunerConfigError(`Поле ${field} должно быть целым числом символов (кодовых точек), получено ${value}.`);
  if (value < 0)
    throw new PrunerConfigError(
      `Поле ${field} не может быть отрицательным, получено ${value}. Укажите целое значение ≥ 0.`,
    );
}

export function resolvePrunerConfig(config: PrunerConfig = {}): {
  thresholdChars: number;
  headChars: number;
  tailChars: number;
} {
  const thresholdChars = config.thresholdChars ?? PRUNE_THRESHOLD_CHARS;
  const headChars = config.headChars ?? PRUNE_HEAD_CHARS;
  const tailChars = config.tailChars ?? PRUNE_TAIL_CHARS;
  validate('thresholdChars', thresholdChars);
  validate('headChars', headChars);
  validate('tailChars', tailChars);
  if (thresholdChars <= 0) {
    throw new PrunerConfigError(
      `Поле thresholdChars должно быть больше нуля, получено ${thresholdChars}: сокращать нечего, когда порог не превышает 0 символов.`,
    );
  }
  if (headChars + tailChars >= thresholdChars) {
    throw new PrunerConfigError(
      `Поля headChars + tailChars (${headChars} + ${tailChars} = ${headChars + tailChars}) должны быть меньше thresholdChars (${thresholdChars}): ` +
        'иначе середина не сокращается. Уменьшите headChars/tailChars или увеличьте thresholdChars.',
    );
  }
  return { thresholdChars, headChars, tailChars };
}

export interface PruneOutcome {
  text: string;
  omittedChars: number;
  headChars: number;
  tailChars: number;
}

export function pruneText(
  text: string,
  config: { thresholdChars: number; headChars: number; tailChars: number },
): PruneOutcome | null {
  // A text no longer than the threshold in UTF-16 units has no more code points than that: every earlier
  // result of a run is looked at before each request, and most are short.
  if (text.length <= config.thresholdChars) return null;
  const cps = Array.from(text, (ch) => ch.codePointAt(0)!);
  if (cps.length <= config.thresholdChars) return null;
  let headEnd = forwardBoundary(cps, Math.min(config.headChars, cps.length));
  let tailStart = backwardBoundary(cps, Math.max(0, cps.length - config.tailChars), headEnd);
  if (tailStart < headEnd) {
    headEnd = Math.min(config.headChars, cps.length);
    tailStart = Math.max(headEnd, cps.length - config.tailChars);
  }
  const str = (from: number, to: number) => String.fromCodePoint(...cps.slice(from, to));
  for (;;) {
    const omitted = tailStart - headEnd;
    if (omitted <= 0) return null;
    const out = `${str(0, headEnd)}\n…${omitted} chars skipped…\n${str(tailStart, cps.length)}`;
    const length = Array.from(out).length;
    if (length < cps.length && length <= config.thresholdChars) {
      return { text: out, omittedChars: omitted, headChars: headEnd, tailChars: cps.length - tailStart };
    }
    if (headEnd > 0) {
      // Drop the head's last cluster: step back over its extenders to the cluster's base.
      let i = headEnd - 1;
      while (i > 0 && (extendsCluster(cps[i]!) || cps[i - 1] === ZWJ)) i -= 1;
      headEnd = i;
    } else if (tailStart < cps.length) {
      tailStart = forwardBoundary(cps, tailStart + 1);
    } else {
      return null;
    }
  }
}

function pruneToolMessages(
  messages: readonly Readonly<Record<string, unknown>>[],
  config: ReturnType<typeof resolvePrunerConfig>,
  onPruned?: (r: PruneRecord) => void,
) {
  let changed = false;
  const out = messages.map((message, index) => {
    if (message.role !== 'tool' || typeof message.content !== 'string') return message;
    // Every result of the run is looked at before each request: the short ones stop at the length check.
    const pruned = pruneText(message.content, config);
    if (!pruned || isSpillNotice(message.content)) return message;
    changed = true;
    onPruned?.({ index, omittedChars: pruned.omittedChars, headChars: pruned.headChars, tailChars: pruned.tailChars });
    return { ...message, content: pruned.text };
  });
  return changed ? out : null;
}

export function installPruner(bus: HookBus, config: PrunerConfig = {}): () => void {
  const resolved = resolvePrunerConfig(config);
  const offs = [
    bus.onWaterfall('request:assemble', (request: AssembledRequest, previous?: AssembledRequest) => {
      const current = previous ?? request;
      const messages = pruneToolMessages(current.messages, resolved, config.onPruned);
      return messages ? { ...current, messages } : previous;
    }),
  ];
  if (config.persistInConversation) {
    offs.push(
      bus.onWaterfall('tool:result-for-model', (payload: StepPayload, index: number, previous?: string) => {
        const text = typeof previous === 'string' ? previous : payload.result.content;
        if (isSpillNotice(text)) return previous;
        const pruned = pruneText(text, resolved);
        if (!pruned) return previous;
        config.onPruned?.({
          index,
          omittedChars: pruned.omittedChars,
          headChars: pruned.headChars,
          tailChars: pruned.tailChars,
        });
        return pruned.text;
      }),
    );
  }
  return () => offs.forEach((off) => off());
}
