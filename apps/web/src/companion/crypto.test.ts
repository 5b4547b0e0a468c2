import { describe, expect, it } from 'vitest';
import {
  createCipher,
  createPairingKey,
  decodeBase64Url,
  encodeBase64Url,
  validateEnvelope,
  verificationCode,
} from './crypto';

const PAIRING = 'AAAAAAAAAAAAAAAAAAAAAA';
const KEY = encodeBase64Url(new Uint8Array(32).map((_, i) => i + 1));

describe('encoding', () => {
  it('accepts only canonical URL-safe text', () => {
    expect(createPairingKey()).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(decodeBase64Url(KEY)).toHaveLength(32);
    // The last character of a 32-byte key carries two unused bits; setting one is non-canonical.
    const bent = KEY.slice(0, -1) + String.fromCharCode(KEY.charCodeAt(42) + 1);
    expect(() => decodeBase64Url(bent)).toThrow('Noncanonical encoded value');
    expect(() => decodeBase64Url('ab+c')).toThrow('Invalid encoded value');
    expect(() => decodeBase64Url('a'.repeat(24001))).toThrow('Invalid encoded value');
  });
});

describe('ciphers', () => {
  it('opens across ends in one scope only, with nonces tied to scope and sequence', async () => {
    const desktop = await createCipher(PAIRING, KEY, 'desktop-to-mobile');
    const phone = await createCipher(PAIRING, KEY, 'desktop-to-mobile');
    const wrongScope = await createCipher(PAIRING, KEY, 'mobile-to-desktop');
    const first = await desktop.seal({ hello: 'мир' });
    expect(first.sequence).toBe(1);
    await expect(wrongScope.open(first)).rejects.toThrow();
    expect(await phone.open(first)).toEqual({ hello: 'мир' });
    await expect(phone.open(first)).rejects.toThrow('Replayed companion message');

    const second = await desktop.seal(2);
    const third = await desktop.seal(3);
    expect(await phone.open(third)).toBe(3);
    await expect(phone.open(second)).rejects.toThrow('Replayed companion message');

    const moved = await desktop.seal('x');
    await expect(phone.open({ ...moved, sequence: moved.sequence + 1 })).rejects.toThrow();
  });

  it('refuses oversize payloads without spending a sequence, and stops at the message limit', async () => {
    const cipher = await createCipher(PAIRING, KEY, 'push-to-mobile');
    await expect(cipher.seal('x'.repeat(15999))).rejects.toThrow('Companion payload too large');
    expect(cipher.sentSequence()).toBe(0);
    expect((await cipher.seal('x'.repeat(15998))).sequence).toBe(1);

    const nearEnd = await createCipher(PAIRING, KEY, 'push-to-mobile', { startSent: 999_999 });
    expect((await nearEnd.seal(1)).sequence).toBe(1_000_000);
    const atEnd = await createCipher(PAIRING, KEY, 'push-to-mobile', { startSent: 1_000_000 });
    await expect(atEnd.seal(1)).rejects.toThrow('Pairing message limit reached');
  });

  it('checks its arguments', async () => {
    const cases: Array<[Parameters<typeof createCipher>, string]> = [
      [['short', KEY, 'desktop-to-mobile'], 'Invalid cipher scope'],
      [[PAIRING, KEY, 'sideways' as never], 'Invalid cipher scope'],
      [[PAIRING, KEY, 'desktop-to-mobile', { other: 1 } as never], 'Invalid cipher options'],
      [[PAIRING, encodeBase64Url(new Uint8Array(31)), 'desktop-to-mobile'], 'Pairing key must contain 32 bytes'],
      [[PAIRING, KEY, 'desktop-to-mobile', { startReceived: -1 }], 'Invalid cipher startReceived'],
      [[PAIRING, KEY, 'desktop-to-mobile', { startSent: 1.5 }], 'Invalid cipher startSent'],
    ];
    for (const [args, message] of cases) await expect(createCipher(...args)).rejects.toThrow(message);
  });

  it('validates envelopes before decrypting', () => {
    const good = { v: 1, sequence: 1, data: 'a'.repeat(22) };
    expect(validateEnvelope(good)).toBe(good);
    for (const bad of [
      { ...good, extra: 1 },
      { ...good, v: 2 },
      { ...good, sequence: 0 },
      { ...good, sequence: 1_000_001 },
      { ...good, data: 'a'.repeat(21) },
      [good],
      null,
    ]) {
      expect(() => validateEnvelope(bad)).toThrow('Invalid encrypted envelope');
    }
  });
});

describe('verification code', () => {
  it('is six digits, the same for the same pairing, and depends on the key', async () => {
    const code = await verificationCode(PAIRING, KEY);
    expect(code).toMatch(/^\d{6}$/);
    expect(await verificationCode(PAIRING, KEY)).toBe(code);
    const codes = await Promise.all(Array.from({ length: 40 }, () => verificationCode(PAIRING, createPairingKey())));
    expect(codes.every((c) => /^\d{6}$/.test(c))).toBe(true);
    expect(new Set(codes).size).toBeGreaterThan(30);
  });
});
