import { describe, expect, it } from 'vitest';
import { decodeBase64Strict, encodeBase64, verifySignature } from './minisign';
import { makeTestSigner } from './testing';

const signer = makeTestSigner();
const data = new TextEncoder().encode('SKILL.md body');

/** Rewrites one line of a signature text. */
function withLine(sig: string, index: number, edit: (line: string) => string): string {
  const lines = sig.split('\n');
  lines[index] = edit(lines[index]!);
  return lines.join('\n');
}

describe('verifySignature', () => {
  const good = signer.sign(data);
  const cases: [string, unknown, string, string][] = [
    ['hashed (ED) signature', data, good, 'ok'],
    ['plain (Ed) signature', data, signer.sign(data, { algorithm: 'Ed' }), 'ok'],
    [
      'carriage returns and two trailing blank lines',
      data,
      good.trimEnd().split('\n').join('\r\n') + '\r\n\r\n\r\n',
      'ok',
    ],
    ['a fifth non-blank line', data, good + 'extra\n', 'signature-format'],
    [
      'line 1 without its prefix',
      data,
      withLine(good, 0, (l) => l.replace('untrusted comment:', 'comment:')),
      'signature-format',
    ],
    [
      'line 2 one byte short',
      data,
      withLine(good, 1, (l) => encodeBase64(decodeBase64Strict(l)!.subarray(1))),
      'signature-format',
    ],
    ['data that is not bytes', 'SKILL.md body', good, 'signature-format'],
    ['an algorithm other than ED/Ed', data, signer.sign(data, { algorithm: 'XX' as 'ED' }), 'unsupported-algorithm'],
    ['another key id', data, signer.sign(data, { keyId: new Uint8Array(8).fill(7) }), 'key-id-mismatch'],
    ['changed data', new TextEncoder().encode('SKILL.md bodY'), good, 'signature-mismatch'],
    ['a changed trusted comment', data, withLine(good, 2, (l) => l + ' file:other'), 'comment-signature-mismatch'],
  ];
  it.each(cases)('%s', (_name, bytes, sig, reason) => {
    expect(verifySignature(bytes, sig, signer.publicKey)).toEqual({ ok: reason === 'ok', reason });
  });

  it('refuses a malformed public key, and compares key ids before any curve work', () => {
    expect(verifySignature(data, good, 'untrusted comment: k\n' + signer.publicKey.slice(0, -4)).reason).toBe(
      'public-key-format',
    );
    expect(verifySignature(data, good, `untrusted comment: minisign public key\n\n${signer.publicKey}\n`).reason).toBe(
      'ok',
    );
    // A key whose point bytes are garbage still fails on its id first.
    const other = decodeBase64Strict(signer.publicKey)!;
    other.fill(0xff, 2, 10);
    other.fill(0xff, 10);
    expect(verifySignature(data, good, encodeBase64(other)).reason).toBe('key-id-mismatch');
  });

  it('refuses a base64 line whose last character sets padding bits', () => {
    const line = good.split('\n')[1]!;
    // 74 bytes leave one padding character: its low two bits must be zero.
    expect(line.endsWith('=')).toBe(true);
    const last = line[line.length - 2]!;
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const twisted = alphabet[alphabet.indexOf(last) ^ 1]!;
    expect(
      verifySignature(
        data,
        withLine(good, 1, (l) => l.slice(0, -2) + twisted + '='),
        signer.publicKey,
      ).reason,
    ).toBe('signature-format');
  });
});

describe('strict base64', () => {
  it.each([
    ['QQ==', [65]],
    ['QUI=', [65, 66]],
    ['', null],
    ['QQ=', null],
    ['QR==', null],
    ['Q===', null],
    ['QQ=A', null],
    ['-_8=', null],
    ['QU I=', null],
  ])('%j', (input, bytes) => {
    const got = decodeBase64Strict(input);
    expect(got === null ? null : [...got]).toEqual(bytes);
  });

  it('encodes large inputs slice by slice into one standard text', () => {
    const big = Uint8Array.from({ length: 100_001 }, (_, i) => (i * 31) % 256);
    expect(encodeBase64(big)).toBe(Buffer.from(big).toString('base64'));
  });
});
