import { globToRegExp, normalizeToolPath } from './glob';

describe('globToRegExp', () => {
  it.each([
    ['**/*.md', ['a.md', 'x/y/b.md'], ['a.mdx', 'x/b.txt']],
    ['**/*.ts', ['a.ts/b.ts', 'x.ts.ts', '.ts'], ['a.ts/b', 'a/b.tsx', 'a.ts/']],
    ['src/*.ts', ['src/a.ts'], ['src/x/a.ts', 'a.ts']],
    ['src/**', ['src/a', 'src/x/y'], ['lib/a']],
    ['a?c', ['abc'], ['a/c', 'ac']],
    ['[!a]b', ['xb'], ['ab', '/b']],
    ['[]x]y', [']y', 'xy'], ['zy']],
    ['[a\\]]', ['a', ']'], ['b']],
    ['{src,lib}/**/*.{ts,tsx}', ['src/a.ts', 'lib/x/b.tsx'], ['doc/a.ts', 'src/a.js']],
    ['{a,{b,c}}', ['a', 'c'], ['d']],
    ['file[1', ['file[1'], ['file1']],
    ['[z-a]', ['[z-a]'], ['z']],
    ['{open', ['{open'], ['open']],
    ['a.b+(c)', ['a.b+(c)'], ['aXb+(c)']],
  ])('%s', (pattern, hits, misses) => {
    const regex = globToRegExp(pattern);
    for (const path of hits) expect(regex.test(path), path).toBe(true);
    for (const path of misses) expect(regex.test(path), path).toBe(false);
  });
});

it.each([
  [undefined, ''],
  ['.', ''],
  [' ./././src\\lib/ ', 'src/lib'],
  ['/abs/', 'abs'],
])('normalizeToolPath(%s) = %s', (input, folder) => {
  expect(normalizeToolPath(input)).toEqual({ ok: true, folder });
});
