// The one timing loop of the benchmarks: one warm-up call, then at least three runs and at least `minMs` of them;
// the mean time of a run in milliseconds.
export function timeIt(fn: () => void, minMs = 300): number {
  fn();
  let runs = 0;
  const start = performance.now();
  let elapsed = 0;
  while (elapsed < minMs || runs < 3) {
    fn();
    runs += 1;
    elapsed = performance.now() - start;
  }
  return elapsed / runs;
}
