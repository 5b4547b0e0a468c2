// A compaction's record as the daemon reports it, read the same way by the run reducer and the runs client.
import type { CompactionMeta } from '../engine/run/compaction';
import { isFiniteNumber, isObject } from '../values';

/** The compaction record of a run is the same as a local compaction's. */
export type CompactionMetaRecord = CompactionMeta;

const whole = (v: unknown): number => (isFiniteNumber(v) ? Math.max(0, Math.round(v)) : 0);

export function normalizeCompactionMeta(
  value: unknown,
  defaultTrigger: 'manual' | 'auto' = 'auto',
): CompactionMetaRecord {
  const o = isObject(value) ? value : {};
  const trigger = o['trigger'] === 'manual' || o['trigger'] === 'auto' ? o['trigger'] : defaultTrigger;
  const meta: CompactionMetaRecord = {
    trigger,
    method: o['method'] === 'fallback' ? 'fallback' : 'llm',
    beforeTokens: whole(o['beforeTokens']),
    afterTokens: whole(o['afterTokens']),
    compactedMessages: whole(o['compactedMessages']),
    keptMessages: whole(o['keptMessages']),
  };
  for (const key of ['fallbackReason', 'instruction'] as const) {
    const t = typeof o[key] === 'string' ? (o[key] as string).trim() : '';
    if (t !== '') meta[key] = t;
  }
  if (isFiniteNumber(o['contextWindow']) && o['contextWindow'] > 0) meta.contextWindow = Math.round(o['contextWindow']);
  for (const [key, tokens] of [
    ['beforePercent', meta.beforeTokens],
    ['afterPercent', meta.afterTokens],
  ] as const) {
    if (isFiniteNumber(o[key])) meta[key] = o[key] as number;
    else if (meta.contextWindow !== undefined) meta[key] = Math.round((tokens / meta.contextWindow) * 100);
  }
  return meta;
}
