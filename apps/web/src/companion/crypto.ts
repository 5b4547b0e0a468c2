// End-to-end sealing between the desktop and the phone: the relay carries envelopes it can neither read nor forge.
// One cipher per direction and pairing; its counters are the only state and both ends persist them.

const PROTOCOL_LABEL = 'quor-companion-proto/1';
const VERIFICATION_LABEL = 'quor-companion-verification/1';

export const MAX_SEQUENCE = 1_000_000;
export const MAX_PAYLOAD_BYTES = 16_000;
const MAX_ENCODED = 24_000;
const ENCODED = /^[A-Za-z0-9_-]*$/;

export type CompanionScope = 'desktop-to-mobile' | 'mobile-to-desktop' | 'push-to-mobile';

const SCOPE_NUMBERS: Record<CompanionScope, number> = {
  'desktop-to-mobile': 1,
  'mobile-to-desktop': 2,
  'push-to-mobile': 3,
};

export interface CompanionEnvelope {
  v: 1;
  sequence: number;
  data: string;
}

export interface CipherOptions {
  startSent?: number;
  startReceived?: number;
}

export interface CompanionCipher {
  readonly scope: CompanionScope;
  sentSequence(): number;
  receivedSequence(): number;
  seal(value: unknown): Promise<CompanionEnvelope>;
  open(envelope: unknown): Promise<unknown>;
}

const utf8 = new TextEncoder();

export function encodeBase64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function decodeBase64Url(text: string): Uint8Array<ArrayBuffer> {
  if (typeof text !== 'string' || text.length > MAX_ENCODED || !ENCODED.test(text) || text.length % 4 === 1) {
    throw new Error('Invalid encoded value');
  }
  const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  // Unused low bits in the last character would let two texts carry one value.
  if (encodeBase64Url(bytes) !== text) throw new Error('Noncanonical encoded value');
  return bytes;
}

export function isEncoded(text: unknown, min: number, max: number): text is string {
  return typeof text === 'string' && text.length >= min && text.length <= max && ENCODED.test(text);
}

export function createPairingKey(): string {
  return encodeBase64Url(crypto.getRandomValues(new Uint8Array(32)));
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    Object.getPrototypeOf(value) === Object.prototype
  );
}

function isSequence(value: unknown, min: number): value is number {
  return Number.isSafeInteger(value) && (value as number) >= min && (value as number) <= MAX_SEQUENCE;
}

export function validateEnvelope(value: unknown): CompanionEnvelope {
  if (
    !isPlainObject(value) ||
    Object.keys(value).sort().join(',') !== 'data,sequence,v' ||
    value.v !== 1 ||
    !isSequence(value.sequence, 1) ||
    !isEncoded(value.data, 22, MAX_ENCODED)
  ) {
    throw new Error('Invalid encrypted envelope');
  }
  return value as unknown as CompanionEnvelope;
}

function nonce(scope: CompanionScope, n: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(12);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, SCOPE_NUMBERS[scope]);
  view.setBigUint64(4, BigInt(n));
  return bytes;
}

export async function createCipher(
  pairingId: string,
  key: string,
  scope: CompanionScope,
  options: CipherOptions = {},
): Promise<CompanionCipher> {
  if (!isEncoded(pairingId, 22, 22) || !Object.prototype.hasOwnProperty.call(SCOPE_NUMBERS, scope)) {
    throw new Error('Invalid cipher scope');
  }
  if (
    !isPlainObject(options) ||
    Object.keys(options).some((name) => name !== 'startSent' && name !== 'startReceived')
  ) {
    throw new Error('Invalid cipher options');
  }
  const raw = decodeBase64Url(key);
  if (raw.length !== 32) throw new Error('Pairing key must contain 32 bytes');
  let material: CryptoKey;
  try {
    material = await crypto.subtle.importKey('raw', raw, 'HKDF', false, ['deriveKey']);
  } finally {
    raw.fill(0);
  }
  const aesKey = await crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: utf8.encode(`${PROTOCOL_LABEL}/${pairingId}`), info: utf8.encode(scope) },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
  const start = (name: 'startSent' | 'startReceived'): number => {
    const value = options[name] ?? 0;
    if (!isSequence(value, 0)) throw new Error(`Invalid cipher ${name}`);
    return value;
  };
  let sent = start('startSent');
  let received = start('startReceived');
  const params = (n: number): AesGcmParams => ({
    name: 'AES-GCM',
    iv: nonce(scope, n),
    tagLength: 128,
    additionalData: utf8.encode(`${PROTOCOL_LABEL}|${pairingId}|${scope}|${n}`),
  });

  return {
    scope,
    sentSequence: () => sent,
    receivedSequence: () => received,
    async seal(value) {
      const plain = utf8.encode(JSON.stringify(value));
      if (plain.length > MAX_PAYLOAD_BYTES) throw new Error('Companion payload too large');
      const n = sent + 1;
      if (n > MAX_SEQUENCE) throw new Error('Pairing message limit reached');
      // The sequence is spent before encrypting so that no two messages ever share a nonce.
      sent = n;
      const sealed = new Uint8Array(await crypto.subtle.encrypt(params(n), aesKey, plain));
      return { v: 1, sequence: n, data: encodeBase64Url(sealed) };
    },
    async open(envelope) {
      const { sequence, data } = validateEnvelope(envelope);
      if (sequence <= received) throw new Error('Replayed companion message');
      const plain = await crypto.subtle.decrypt(params(sequence), aesKey, decodeBase64Url(data));
      const value: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain));
      // Another open may have finished while this one was decrypting.
      if (sequence <= received) throw new Error('Replayed companion message');
      received = sequence;
      return value;
    },
  };
}

export function isReplayError(error: unknown): boolean {
  return error instanceof Error && /replay/i.test(error.message);
}

export async function verificationCode(pairingId: string, key: string): Promise<string> {
  const digest = new DataView(
    await crypto.subtle.digest('SHA-256', utf8.encode(`${VERIFICATION_LABEL}|${pairingId}|${key}`)),
  );
  return String(digest.getUint32(0) % 1_000_000).padStart(6, '0');
}

/** "123456" → "123 456", as both screens show it. */
export function formatVerificationCode(code: string | null | undefined): string {
  return code ? `${code.slice(0, 3)} ${code.slice(3)}` : '—';
}
