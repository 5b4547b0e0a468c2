import { afterEach, describe, expect, it } from 'vitest';
import {
  BRIDGE_INTERNAL_NAME,
  callHost,
  hostInvoke,
  isHostWebview,
  normalizeStoreError,
  resolveInvoke,
  STORE_ERROR_NO_DETAIL,
  STORE_ERROR_UNKNOWN,
} from './bridge';

const w = window as unknown as Record<string, unknown>;

afterEach(() => {
  delete w[BRIDGE_INTERNAL_NAME];
});

describe('isHostWebview and hostInvoke', () => {
  const invoke = () => Promise.resolve(null);
  it.each<[string, () => void, boolean, boolean]>([
    ['no bridge', () => {}, false, false],
    ['the name holding undefined', () => (w[BRIDGE_INTERNAL_NAME] = undefined), true, false],
    ['the name holding null', () => (w[BRIDGE_INTERNAL_NAME] = null), true, false],
    ['a bridge without invoke', () => (w[BRIDGE_INTERNAL_NAME] = {}), true, false],
    ['an invoke that is not a function', () => (w[BRIDGE_INTERNAL_NAME] = { invoke: 'x' }), true, false],
    ['a bridge with invoke', () => (w[BRIDGE_INTERNAL_NAME] = { invoke }), true, true],
    [
      'a bridge whose getter throws',
      () =>
        Object.defineProperty(window, BRIDGE_INTERNAL_NAME, {
          configurable: true,
          get() {
            throw new Error('locked');
          },
        }),
      true,
      false,
    ],
  ])('%s', (_name, setup, host, hasInvoke) => {
    setup();
    expect(isHostWebview()).toBe(host);
    expect(hostInvoke() !== null).toBe(hasInvoke);
  });

  it('looks again on every call (no cache)', () => {
    expect(hostInvoke()).toBeNull();
    w[BRIDGE_INTERNAL_NAME] = { invoke };
    expect(hostInvoke()).toBe(invoke);
    delete w[BRIDGE_INTERNAL_NAME];
    expect(isHostWebview()).toBe(false);
    expect(hostInvoke()).toBeNull();
  });

  it('an injected null means "no host" even inside the host; an absent option asks the host', () => {
    w[BRIDGE_INTERNAL_NAME] = { invoke };
    expect(resolveInvoke({ invoke: null })).toBeNull();
    const injected = () => Promise.resolve(1);
    expect(resolveInvoke({ invoke: injected })).toBe(injected);
    expect(resolveInvoke({})).toBe(invoke);
    expect(resolveInvoke()).toBe(invoke);
  });
});

describe('callHost', () => {
  it('turns a synchronous throw of the invoke function into a rejection', async () => {
    const throwing = () => {
      throw new Error('bridge gone');
    };
    await expect(callHost(throwing, 'session_store_info')).rejects.toThrow('bridge gone');
  });

  it('passes commands without arguments by name alone', async () => {
    const seen: unknown[][] = [];
    const recording = (...args: unknown[]) => {
      seen.push(args);
      return Promise.resolve('ok');
    };
    await callHost(recording, 'session_store_info');
    await callHost(recording, 'session_store_read', { workspace: '/w', id: 'a' });
    expect(seen).toEqual([['session_store_info'], ['session_store_read', { workspace: '/w', id: 'a' }]]);
  });
});

describe('normalizeStoreError', () => {
  it.each<[string, unknown, { code: string; message: string }]>([
    [
      'a command error object',
      { code: 'invalid_id', message: 'invalid session id' },
      { code: 'invalid_id', message: 'invalid session id' },
    ],
    ['an object without texts', { code: 7, message: null }, { code: 'store_io', message: STORE_ERROR_NO_DETAIL }],
    ['an exception of the page', new TypeError('boom'), { code: 'store_io', message: 'boom' }],
    [
      "the shell's text",
      'Command session_store_read not found',
      { code: 'store_io', message: 'Command session_store_read not found' },
    ],
    ['an empty text', '', { code: 'store_io', message: STORE_ERROR_UNKNOWN }],
    ['an array', ['invalid_id'], { code: 'store_io', message: STORE_ERROR_UNKNOWN }],
    ['null', null, { code: 'store_io', message: STORE_ERROR_UNKNOWN }],
    ['undefined', undefined, { code: 'store_io', message: STORE_ERROR_UNKNOWN }],
    ['a number', 42, { code: 'store_io', message: STORE_ERROR_UNKNOWN }],
  ])('%s', (_name, reason, expected) => {
    expect(normalizeStoreError(reason)).toEqual(expected);
  });
});
