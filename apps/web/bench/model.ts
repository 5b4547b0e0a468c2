// The SSE reader against a baseline parser measured in the same run, over a recorded provider stream cut
// into small reads. It prints a ratio and whether both saw the same events; nothing here passes or fails.
import { readFileSync } from 'node:fs';
import { SseReader } from '../src/shell/services/model/sse';
import { timeAlternating } from './timeIt';

type Parse = (chunks: string[], onEvent: (data: string) => void) => void;

/** The recorded stream `file`, repeated `times`, as decoded reads of `size` characters. */
function chunksOf(file: string, times: number, size: number): string[] {
  const text = readFileSync(file, 'utf8').repeat(times);
  const out: string[] = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

export function sseBench(file: string, baseline: Parse) {
  const chunks = chunksOf(file, 20, 97);
  const ours: Parse = (parts, onEvent) => {
    const reader = new SseReader();
    for (const part of parts) for (const e of reader.push(part)) onEvent(e.data);
    for (const e of reader.finish()) onEvent(e.data);
  };
  const seen = (parse: Parse) => {
    const events: string[] = [];
    parse(chunks, (d) => events.push(d));
    return events;
  };
  const a = seen(ours);
  const b = seen(baseline);
  const same = a.length === b.length && a.every((d, i) => d === b[i]);
  const [oursMs, baselineMs] = timeAlternating([
    () => ours(chunks, () => undefined),
    () => baseline(chunks, () => undefined),
  ]) as [number, number];
  return { events: a.length, bytes: chunks.join('').length, same, oursMs, baselineMs, ratio: oursMs / baselineMs };
}
