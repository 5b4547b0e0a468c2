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

// The same loop run for each function in turn, `rounds` times: the best mean of each. Measured in turn, the
// functions see the same load of the machine, and the best of several means drops the rounds another process
// slowed down while each mean still holds its own collections of garbage.
export function timeInTurn(fns: (() => void)[], rounds = 5, minMs = 300): number[] {
  const best = fns.map(() => Infinity);
  for (let round = 0; round < rounds; round += 1)
    fns.forEach((fn, i) => {
      best[i] = Math.min(best[i]!, timeIt(fn, minMs));
    });
  return best;
}
