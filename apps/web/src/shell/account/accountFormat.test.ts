import { describe, expect, it } from 'vitest';
import {
  barLetter,
  cabinetLetter,
  centsAmount,
  formatAmount,
  formatCount,
  modelBars,
  packageExpiry,
  packageMeter,
  packageUsageText,
} from './accountFormat';

const nb = (s: string) => s.replace(/\u00a0|\u202f/g, ' ');

describe('account numbers', () => {
  it.each([
    [12.345, '12,35'],
    ['1234.5', '1 234,5'],
    ['10', '10'],
    ['n/a', 'n/a'],
    [null, ''],
  ])('formatAmount(%j) is %j', (value, text) => {
    expect(nb(formatAmount(value))).toBe(text);
  });

  it('counts have no decimals and cents are divided by 100', () => {
    expect(nb(formatCount(1234567.8))).toBe('1 234 568');
    expect(formatCount(undefined)).toBe('0');
    expect(nb(centsAmount(12345))).toBe('123,45');
  });

  it.each([
    [{ tokens_available: 750, tokens_used: 200, tokens_reserved: 50 }, 0.25],
    [{ tokens_available: 0, tokens_used: 0 }, 0],
    [{ tokens_available: -10, tokens_used: 30 }, 1],
    [{ tokens_available: '100', tokens_used: '100' }, 0.5],
  ])('packageMeter(%j) is %d', (p, meter) => {
    expect(packageMeter(p)).toBeCloseTo(meter);
  });

  it('package texts: the reserve only when non-zero, "Без срока" without a date', () => {
    expect(packageUsageText({ tokens_used: 5, tokens_reserved: 0 })).toBe('5 использовано');
    expect(packageUsageText({ tokens_used: 5, tokens_reserved: 2 })).toBe('5 использовано · 2 в резерве');
    expect(packageExpiry(null)).toBe('Без срока');
    expect(packageExpiry('not a date')).toBe('Без срока');
    expect(packageExpiry('2026-03-01T00:00:00Z')).toMatch(/^до 1 марта 2026/);
  });

  it('model bars are relative to the largest of the first six, at least 4 %, all empty when it is 0', () => {
    const bars = modelBars([
      { tokens: 1000 },
      { tokens: 10 },
      { tokens: 500 },
      {},
      { tokens: 1 },
      { tokens: 1 },
      { tokens: 99999 },
    ]);
    expect(bars.map((b) => b.width)).toEqual([100, 4, 50, 4, 4, 4]);
    expect(modelBars([{ tokens: 0 }, { tokens: 0 }]).map((b) => b.width)).toEqual([0, 0]);
  });

  it('avatar letters', () => {
    expect([barLetter('ann@x.y'), barLetter(null), barLetter('  ')]).toEqual(['A', 'Г', 'Г']);
    expect([cabinetLetter('élise', 'x@y'), cabinetLetter('', 'bob@y'), cabinetLetter(null, null)]).toEqual([
      'É',
      'B',
      'A',
    ]);
  });
});
