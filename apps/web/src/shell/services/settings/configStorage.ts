// JSON over guarded local storage: the read-with-fallback, read-with-status and write primitives that every
// configuration collection goes through.
import { pageStorage } from '../storage';
import type { ConfigStorage, StoredRead } from './types';

/** A `ConfigStorage` over the given storage (the page's local storage by default; null means none). */
export function createLocalConfigStorage(source: () => Storage | null = pageStorage): ConfigStorage {
  function readWithStatus<T>(key: string, fallback: T): StoredRead<T> {
    let text: string | null;
    try {
      const s = source();
      if (!s) return { value: fallback, status: 'unavailable' };
      text = s.getItem(key);
    } catch {
      return { value: fallback, status: 'unavailable' };
    }
    if (text === null || text === '') return { value: fallback, status: 'missing' };
    try {
      return { value: JSON.parse(text) as T, status: 'present' };
    } catch {
      return { value: fallback, status: 'invalid' };
    }
  }
  return {
    readWithStatus,
    read<T>(key: string, fallback: T): T {
      return readWithStatus(key, fallback).value;
    },
    write(key: string, value: unknown): boolean {
      try {
        const text = JSON.stringify(value);
        if (text === undefined) return false;
        const s = source();
        if (!s) return false;
        s.setItem(key, text);
        return true;
      } catch {
        return false;
      }
    },
    remove(key: string): void {
      try {
        source()?.removeItem(key);
      } catch {
        /* no storage: nothing to remove */
      }
    },
  };
}
