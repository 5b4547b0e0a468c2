import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DIALOG_EXIT_MS, DRAWER_EXIT_MS, MOTION_MS, RADIUS_SMALL, Z_LAYER, parseDurationMs } from './motion';

const tokens = readFileSync(join(__dirname, 'styles', 'tokens.css'), 'utf8');
const rootBlock = tokens.slice(tokens.indexOf(':root {'), tokens.indexOf('}', tokens.indexOf(':root {')));
const token = (name: string) => {
  const m = new RegExp(`${name}:\\s*([^;]+);`).exec(rootBlock);
  if (!m) throw new Error(`token ${name} missing`);
  return m[1]!.trim();
};

describe('script copies of the tokens', () => {
  it('equal the style sheet', () => {
    expect(parseDurationMs(token('--duration-fast'))).toBe(MOTION_MS.fast);
    expect(parseDurationMs(token('--duration-base'))).toBe(MOTION_MS.base);
    expect(parseDurationMs(token('--duration-slow'))).toBe(MOTION_MS.slow);
    expect(parseDurationMs(token('--duration-settle'))).toBe(MOTION_MS.settle);
    expect(token('--radius-xs')).toBe(RADIUS_SMALL);
    expect(Number(token('--z-modal'))).toBe(Z_LAYER.overlay);
    expect(Number(token('--z-modal-nested'))).toBe(Z_LAYER.nested);
    expect([DIALOG_EXIT_MS, DRAWER_EXIT_MS]).toEqual([156, 276]);
  });
});

describe('parseDurationMs', () => {
  it.each<[string, number]>([
    ['140ms', 140],
    ['.14s', 140],
    ['0.1s', 100],
    [' 1.5s ', 1500],
    ['0.26', 260],
    ['fast', 0],
    ['', 0],
    ['ms', 0],
  ])('%j → %d', (text, ms) => {
    expect(parseDurationMs(text)).toBe(ms);
  });
});
