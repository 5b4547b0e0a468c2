// Test signing in the market's format with a key pair made for the test run; no key is kept anywhere.
import { ed25519 } from '@noble/curves/ed25519.js';
import { blake2b } from '@noble/hashes/blake2.js';
import { encodeBase64 } from './minisign';

export interface TestSigner {
  publicKey: string;
  keyId: Uint8Array;
  sign(data: Uint8Array, options?: { algorithm?: 'ED' | 'Ed'; comment?: string; keyId?: Uint8Array }): string;
}

export function makeTestSigner(): TestSigner {
  const secret = ed25519.utils.randomSecretKey();
  const pub = ed25519.getPublicKey(secret);
  const keyId = crypto.getRandomValues(new Uint8Array(8));
  const ascii = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));
  const join = (...parts: Uint8Array[]) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  };
  return {
    publicKey: encodeBase64(join(ascii('Ed'), keyId, pub)),
    keyId,
    sign(data, { algorithm = 'ED', comment = 'timestamp:1700000000', keyId: id = keyId } = {}) {
      const message = algorithm === 'ED' ? blake2b(data, { dkLen: 64 }) : data;
      const sig = ed25519.sign(message, secret);
      const global = ed25519.sign(join(sig, new TextEncoder().encode(comment)), secret);
      return `untrusted comment: signature from test key\n${encodeBase64(join(ascii(algorithm), id, sig))}\ntrusted comment: ${comment}\n${encodeBase64(global)}\n`;
    },
  };
}
