import { describe, expect, it } from 'vitest';
import type { InvokeFn } from './bridge';
import { SECRET_STORE_COMMANDS, deleteSecret, readSecret, writeSecret } from './secretStore';

function host(answer: () => unknown) {
  const calls: Array<[string, unknown]> = [];
  const invoke: InvokeFn = (cmd, args) => {
    calls.push([cmd, args]);
    return Promise.resolve().then(answer);
  };
  return { invoke, calls };
}

const reject = (reason: unknown) => () => Promise.reject(reason);
const unavailable = { status: 'unavailable', reason: 'the default keyring is locked' };

describe('secretStore', () => {
  it('reads, writes and deletes an entry through the plug-in', async () => {
    const read = host(() => ({ status: 'ok', value: '{"openai":"sk-1"}' }));
    expect(await readSecret('quor.provider-secrets', { invoke: read.invoke })).toEqual({
      durable: true,
      value: '{"openai":"sk-1"}',
      error: null,
    });
    expect(read.calls).toEqual([[SECRET_STORE_COMMANDS.read, { name: 'quor.provider-secrets' }]]);

    const write = host(() => ({ status: 'ok' }));
    expect(await writeSecret('quor.search-secrets', 'v', { invoke: write.invoke })).toEqual({
      durable: true,
      stored: true,
      error: null,
    });
    expect(write.calls).toEqual([[SECRET_STORE_COMMANDS.write, { name: 'quor.search-secrets', value: 'v' }]]);

    const del = host(() => ({ status: 'ok', deleted: false }));
    expect(await deleteSecret('quor.account-tokens', { invoke: del.invoke })).toEqual({
      durable: true,
      deleted: false,
      error: null,
    });
    expect(
      await readSecret('quor.search-overrides', { invoke: host(() => ({ status: 'ok', value: null })).invoke }),
    ).toEqual({
      durable: true,
      value: null,
      error: null,
    });
  });

  it.each<[string, () => unknown, boolean, string]>([
    ['no unlocked keyring', () => unavailable, false, 'the default keyring is locked'],
    [
      'a shell without the plug-in',
      reject('plugin command plugin:secret-store|read is not available in this application'),
      false,
      'plugin command plugin:secret-store|read is not available in this application',
    ],
    [
      'a refused grant',
      reject('Command plugin:secret-store|read not allowed by ACL'),
      false,
      'Command plugin:secret-store|read not allowed by ACL',
    ],
    [
      'a keyring error',
      reject('plugin:secret-store|read: the keyring refused `quor.provider-secrets`: x'),
      true,
      'plugin:secret-store|read: the keyring refused `quor.provider-secrets`: x',
    ],
    ['an exception of the page', reject(new Error('boom')), true, 'boom'],
    ['a rejection without text', reject(undefined), true, 'the secret store failed without a reason'],
    ['an answer that is not an object', () => 'ok', true, 'the secret store sent a malformed answer'],
    ['an unknown status', () => ({ status: 'maybe' }), true, 'the secret store sent a malformed answer'],
    ['a value that is not text', () => ({ status: 'ok', value: 5 }), true, 'the secret store sent a malformed answer'],
  ])('a read meeting %s', async (_name, answer, durable, error) => {
    expect(await readSecret('quor.provider-secrets', { invoke: host(answer).invoke })).toEqual({
      durable,
      value: null,
      error,
    });
  });

  it('without a host nothing is durable and nothing is stored', async () => {
    expect(await writeSecret('quor.companion-relay-key', 'k', { invoke: null })).toEqual({
      durable: false,
      stored: false,
      error: 'no host keyring in this setting',
    });
    expect((await deleteSecret('quor.companion-relay-key', { invoke: host(() => unavailable).invoke })).durable).toBe(
      false,
    );
    const throwing: InvokeFn = () => {
      throw new Error('bridge gone');
    };
    expect(await writeSecret('quor.account-tokens', 'k', { invoke: throwing })).toEqual({
      durable: true,
      stored: false,
      error: 'bridge gone',
    });
  });
});
