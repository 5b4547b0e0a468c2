// Benchmarks of the tools' glob rules against a baseline measured in the same run. They print ratios and
// how often the two agree; nothing here is a pass or fail.
import { globToRegExp } from '../src/engine/tools/glob';
import { timeAlternating } from './timeIt';

export type MakeRe = (pattern: string) => RegExp;

const PATTERNS = [
  '**/*.ts',
  'src/**/*.{ts,tsx}',
  'src/*.md',
  '**/test?/*.js',
  '**/f[a-z]le*.json',
  '{apps,packages}/**/index.*',
  '**/*.[jt]s',
];

/** 10 000 workspace-like paths at depths 1 to 6. */
export function workspacePaths(count = 10_000): string[] {
  const dirs = ['src', 'apps', 'packages', 'lib', 'test1', 'docs', '.git', 'node_modules'];
  const exts = ['ts', 'tsx', 'js', 'md', 'json', 'css'];
  return Array.from({ length: count }, (_, i) => {
    const depth = 1 + (i % 6);
    const parts = Array.from({ length: depth }, (_, d) => dirs[(i * 7 + d * 3) % dirs.length]!);
    return `${parts.join('/')}/file${i}.${exts[i % exts.length]}`;
  });
}

export function globBench(baseline: MakeRe) {
  const paths = workspacePaths();
  const run = (makeRe: MakeRe) => () => {
    for (const pattern of PATTERNS) {
      const re = makeRe(pattern);
      for (const path of paths) re.test(path);
    }
  };
  const [ours, theirs] = timeAlternating([run((p) => globToRegExp(p)), run(baseline)]) as [number, number];
  let agree = 0;
  let total = 0;
  for (const pattern of PATTERNS) {
    const a = globToRegExp(pattern);
    const b = baseline(pattern);
    for (const path of paths) {
      total += 1;
      if (a.test(path) === b.test(path)) agree += 1;
    }
  }
  return {
    oursMs: ours,
    baselineMs: theirs,
    ratio: ours / theirs,
    agreement: agree / total,
    patterns: PATTERNS.length,
    paths: paths.length,
  };
}
