// Signatures of market artifacts in the minisign format: Ed25519 over the artifact (or its BLAKE2b-512
// hash), plus a global signature over the signature and its trusted comment. Verified strictly.
import { ed25519 } from '@noble/curves/ed25519.js';
import { blake2b } from '@noble/hashes/blake2.js';

export type VerifyReason =
  | 'ok'
  | 'signature-format'
  | 'public-key-format'
  | 'unsupported-algorithm'
  | 'key-id-mismatch'
  | 'signature-mismatch'
  | 'comment-signature-mismatch';

export interface VerifyResult {
  ok: boolean;
  reason: VerifyReason;
}

const SIGNATURE_LINE_BYTES = 74;
const GLOBAL_SIGNATURE_BYTES = 64;
const PUBLIC_KEY_BYTES = 42;
const KEY_ID_BYTES = 8;
const UNTRUSTED = 'untrusted comment:';
const TRUSTED = 'trusted comment:';
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
/** Slices for base64 encoding, small enough for String.fromCharCode's argument list. */
export const BASE64_SLICE_BYTES = 32768;

/** Standard base64 of bytes, encoded slice by slice. */
export function encodeBase64(bytes: Uint8Array): string {
  // The binary text is built slice by slice and encoded once, so no padding lands between slices.
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE_BYTES)
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE_BYTES));
  return btoa(binary);
}

/**
 * Strict base64: the standard alphabet, whole groups of four, at most two trailing "=", and a text that
 * encodes back to itself (no stray bits in the padding). null when the text is not such.
 */
export function decodeBase64Strict(text: string): Uint8Array | null {
  if (text === '' || text.length % 4 !== 0 || !BASE64.test(text)) return null;
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return encodeBase64(bytes) === text ? bytes : null;
}

/** Equal lengths and bytes, looking at every byte whatever the first difference. */
function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  let diff = a.length ^ b.length;
  const n = Math.max(a.length, b.length);
  for (let i = 0; i < n; i++) diff |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return diff === 0;
}

function strictVerify(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): boolean {
  try {
    return ed25519.verify(signature, message, publicKey, { zip215: false });
  } catch {
    return false;
  }
}

/** Bytes from any realm (a test environment's TextEncoder may hand out another realm's Uint8Array). */
const isBytes = (v: unknown): v is Uint8Array =>
  v instanceof Uint8Array || (ArrayBuffer.isView(v) && v.constructor.name === 'Uint8Array');

const fail = (reason: VerifyReason): VerifyResult => ({ ok: false, reason });

function parseSignature(
  text: string,
): { algorithm: string; keyId: Uint8Array; signature: Uint8Array; comment: string; global: Uint8Array } | null {
  const lines = text.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  while (lines.length > 0 && lines[lines.length - 1]!.trim() === '') lines.pop();
  if (lines.length !== 4) return null;
  const [untrusted, sigLine, trusted, globalLine] = lines as [string, string, string, string];
  if (!untrusted.startsWith(UNTRUSTED) || !trusted.startsWith(TRUSTED)) return null;
  const sig = decodeBase64Strict(sigLine);
  const global = decodeBase64Strict(globalLine);
  if (!sig || sig.length !== SIGNATURE_LINE_BYTES || !global || global.length !== GLOBAL_SIGNATURE_BYTES) return null;
  const rest = trusted.slice(TRUSTED.length);
  return {
    algorithm: String.fromCharCode(sig[0]!, sig[1]!),
    keyId: sig.subarray(2, 2 + KEY_ID_BYTES),
    signature: sig.subarray(2 + KEY_ID_BYTES),
    comment: rest.startsWith(' ') ? rest.slice(1) : rest,
    global,
  };
}

function parsePublicKey(text: string): { keyId: Uint8Array; key: Uint8Array } | null {
  const joined = text
    .split('\n')
    .map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line))
    .filter((line) => line.trim() !== '' && !line.startsWith(UNTRUSTED))
    .join('');
  const bytes = decodeBase64Strict(joined);
  if (!bytes || bytes.length !== PUBLIC_KEY_BYTES || bytes[0] !== 0x45 || bytes[1] !== 0x64) return null;
  return { keyId: bytes.subarray(2, 2 + KEY_ID_BYTES), key: bytes.subarray(2 + KEY_ID_BYTES) };
}

/** Checks `data` against a minisign signature text and public key text; never throws. */
export function verifySignature(data: unknown, signatureText: string, publicKeyText: string): VerifyResult {
  try {
    if (!isBytes(data)) return fail('signature-format');
    const sig = typeof signatureText === 'string' ? parseSignature(signatureText) : null;
    if (!sig) return fail('signature-format');
    const key = typeof publicKeyText === 'string' ? parsePublicKey(publicKeyText) : null;
    if (!key) return fail('public-key-format');
    if (sig.algorithm !== 'ED' && sig.algorithm !== 'Ed') return fail('unsupported-algorithm');
    if (!sameBytes(sig.keyId, key.keyId)) return fail('key-id-mismatch');
    const message = sig.algorithm === 'ED' ? blake2b(data, { dkLen: 64 }) : data;
    if (!strictVerify(sig.signature, message, key.key)) return fail('signature-mismatch');
    const commentBytes = new TextEncoder().encode(sig.comment);
    const globalMessage = new Uint8Array(sig.signature.length + commentBytes.length);
    globalMessage.set(sig.signature);
    globalMessage.set(commentBytes, sig.signature.length);
    if (!strictVerify(sig.global, globalMessage, key.key)) return fail('comment-signature-mismatch');
    return { ok: true, reason: 'ok' };
  } catch {
    return fail('signature-format');
  }
}
