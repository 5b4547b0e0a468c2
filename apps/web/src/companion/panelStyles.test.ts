import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const read = (...parts: string[]) => readFileSync(join(__dirname, ...parts), 'utf8');

describe('companion panel styles', () => {
  it('use only the theme tokens, so the panel is drawn in the dark theme and not in the fallback colours', () => {
    const tokens = read('..', '..', '..', '..', 'packages', 'ui', 'src', 'styles', 'tokens.css');
    const panel = read('CompanionPanel.tsx');
    const used = [...panel.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]!);
    expect(used.length).toBeGreaterThan(0);
    expect(used.filter((name) => !new RegExp(`${name}\\s*:`).test(tokens))).toEqual([]);
  });
});
