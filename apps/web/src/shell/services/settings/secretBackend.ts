// The device's secret store as the configuration collections and the token store see it: the desktop
// keyring through the host, or nothing at all in a plain browser (keys then live in memory only).
import { hostInvoke, isHostWebview, type InvokeOption } from '../bridge';
import { deleteSecret, readSecret, writeSecret, type SecretEntryName } from '../secretStore';
import type { SecretBackend, SecretResult } from './types';

/** No secret store: every call answers unavailable without doing anything. */
export function memorySecretBackend(): SecretBackend {
  const none = <T>(): Promise<SecretResult<T>> =>
    Promise.resolve({ ok: false, unavailable: true, message: 'no secret store' });
  return { backend: 'memory', reachable: false, read: none, write: none, delete: none };
}

function resultOf<T>(answer: { durable: boolean; error: string | null }, value: T): SecretResult<T> {
  if (answer.error === null) return { ok: true, value };
  return { ok: false, unavailable: !answer.durable, message: answer.error };
}

/** The desktop keyring through the host's secret-store plug-in. */
export function hostSecretBackend(options?: InvokeOption): SecretBackend {
  const name = (entry: string) => entry as SecretEntryName;
  return {
    backend: 'desktop-keyring',
    reachable: true,
    read: async (entry) => {
      const answer = await readSecret(name(entry), options);
      return resultOf(answer, answer.value);
    },
    write: async (entry, value) => resultOf(await writeSecret(name(entry), value, options), null),
    delete: async (entry) => resultOf(await deleteSecret(name(entry), options), null),
  };
}

let shared: SecretBackend | null = null;

/** The page's secret store, chosen once: the host's keyring inside the host, none elsewhere. */
export function pageSecretBackend(): SecretBackend {
  if (!shared) shared = isHostWebview() && hostInvoke() ? hostSecretBackend() : memorySecretBackend();
  return shared;
}
