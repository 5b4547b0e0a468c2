import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startRelay, type FakeRelay } from '../../../../tests/e2e/lib/relay.mjs';
import {
  RelayError,
  checkRelayOrigin,
  mayReceiveAccountProof,
  nextBackoff,
  pairingLink,
  readPairingLink,
  relayCall,
  relayMessage,
} from './protocol';

const DEFAULT = 'https://relay.example';
const ID = 'A'.repeat(22);
const SECRET = 'B'.repeat(43);
const KEY = 'C'.repeat(43);

describe('relay origins', () => {
  it.each([
    ['  https://relay.example/  ', 'desktop', { ok: true, origin: 'https://relay.example' }],
    ['http://localhost:8787', 'phone', { ok: true, origin: 'http://localhost:8787' }],
    ['http://127.0.0.5:1', 'desktop', { ok: true, origin: 'http://127.0.0.5:1' }],
    ['', 'desktop', { ok: false, error: `Укажите адрес релея, например ${DEFAULT}.` }],
    ['relay.example', 'desktop', { ok: false, error: 'Адрес релея должен быть абсолютным: http:// или https://.' }],
    ['ftp://relay.example', 'desktop', { ok: false, error: 'Поддерживаются только http:// и https://.' }],
    ['https://u:p@relay.example', 'desktop', { ok: false, error: 'Адрес релея не должен содержать логин и пароль.' }],
    ['https://relay.example/api', 'desktop', { ok: false, error: 'Укажите только origin, без пути.' }],
    ['https://relay.example/?a=1', 'desktop', { ok: false, error: 'Укажите только origin, без параметров и якоря.' }],
    [
      'http://192.168.1.4:8787',
      'phone',
      { ok: false, error: 'Релей по http:// доступен только на этом устройстве: укажите https:// адрес релея.' },
    ],
    // Plain http to another machine would show the relay tokens to the network, on the desktop as well.
    ['http://192.168.1.4:8787', 'desktop', { ok: false, error: relayMessage('invalid_origin') }],
  ] as const)('%s on the %s', (value, side, expected) => {
    expect(checkRelayOrigin(value, side, DEFAULT)).toEqual(expected);
  });

  it('sends the account proof only to the built-in relay over https or to loopback', () => {
    expect(mayReceiveAccountProof('https://relay.example', DEFAULT)).toBe(true);
    expect(mayReceiveAccountProof('http://127.0.0.1:9', DEFAULT)).toBe(true);
    expect(mayReceiveAccountProof('https://evil.example', DEFAULT)).toBe(false);
  });
});

describe('pairing links', () => {
  const link = pairingLink('https://relay.example//', ID, SECRET, KEY);

  it('reads back what the desktop builds, from the fragment or the query', () => {
    expect(link).toBe(`https://relay.example/companion#pair=${ID}&secret=${SECRET}&key=${KEY}`);
    const parts = { origin: 'https://relay.example', pairingId: ID, secret: SECRET, key: KEY };
    expect(readPairingLink(link, 'https://x.example')).toEqual({ ok: true, link: parts });
    expect(readPairingLink(link.replace('#', '?'), 'https://x.example')).toEqual({ ok: true, link: parts });
    expect(readPairingLink(`#pair=${ID}&secret=${SECRET}&key=${KEY}`, 'https://relay.example')).toEqual({
      ok: true,
      link: parts,
    });
  });

  it.each([
    ['   ', 'Вставьте ссылку из QR-кода на компьютере.'],
    ['https://relay.example/other#pair=x', 'Ссылка на подключение должна вести на /companion релея.'],
    ['ftp://relay.example/companion', 'Ссылка на подключение должна быть https://.'],
    [`https://relay.example/companion#pair=${ID}&key=x`, 'В ссылке нет одноразового секрета (secret).'],
    [
      `https://relay.example/companion#pair=${ID.slice(1)}&secret=${SECRET}&key=${KEY}`,
      'Код подключения в ссылке повреждён: нужно 22 символа.',
    ],
    [
      `https://relay.example/companion#pair=${ID}&secret=${SECRET}&key=${KEY.slice(1)}`,
      'Ключ шифрования в ссылке повреждён: нужно 43 символа.',
    ],
    [
      `http://10.0.0.2/companion#pair=${ID}&secret=${SECRET}&key=${KEY}`,
      'Релей по http:// доступен только на этом устройстве: укажите https:// адрес релея.',
    ],
  ])('refuses %s', (value, error) => {
    expect(readPairingLink(value, 'https://relay.example')).toEqual({ ok: false, error });
  });
});

describe('relay calls', () => {
  let relay: FakeRelay;
  beforeAll(async () => {
    relay = await startRelay();
  });
  afterAll(() => relay.close());

  it('turns error replies and lost connections into relay errors', async () => {
    expect(await relayCall(relay.origin, '/health', { method: 'GET' })).toMatchObject({ protocol: 2 });
    relay.state.faults.push({ action: 'health', status: 502 });
    const bare = await relayCall(relay.origin, '/health', { method: 'GET' }).catch((e: unknown) => e);
    expect(bare).toMatchObject({
      code: 'http_502',
      status: 502,
      message: 'Релей вернул ошибку. Проверьте адрес и попробуйте снова.',
    });
    relay.state.faults.push({ action: 'create', status: 429, code: 'rate_limited' });
    await expect(relayCall(relay.origin, '/v1/pairings', { body: {} })).rejects.toMatchObject({
      code: 'rate_limited',
      status: 429,
    });
    relay.state.faults.push({ action: 'create', drop: true });
    const dropped = await relayCall(relay.origin, '/v1/pairings').catch((e: unknown) => e);
    expect(dropped).toBeInstanceOf(RelayError);
    expect(dropped).toMatchObject({ code: 'network', message: relayMessage('network') });
  });

  it('backs off from 1 s doubling up to 15 s', () => {
    const waits: number[] = [];
    let wait = 0;
    for (let i = 0; i < 6; i += 1) waits.push((wait = nextBackoff(wait)));
    expect(waits).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
  });
});
