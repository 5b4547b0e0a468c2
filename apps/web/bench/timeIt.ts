// The one timing loop of the benchmarks. The functions of a comparison are measured in turn, run by run (A, B,
// A, B, …), so that both see the same load of the machine: one warm-up run of each, then rounds until each has
// run at least `minRuns` times and the rounds took at least `minMs` in all. Each function's figure is the
// median of its runs in milliseconds (a run another process slowed down does not move it).
export function timeAlternating(fns: (() => void)[], minMs = 600, minRuns = 7): number[] {
  for (const fn of fns) fn();
  const runs = fns.map((): number[] => []);
  const start = performance.now();
  while (runs[0]!.length < minRuns || performance.now() - start < minMs) {
    fns.forEach((fn, i) => {
      const t = performance.now();
      fn();
      runs[i]!.push(performance.now() - t);
    });
  }
  return runs.map((times) => {
    const sorted = times.sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
  });
}
