// Named entries in the user's keyring, reached through the host's secret-store plug-in. Where no keyring can
// be used (no host, no Secret Service, no unlocked keyring) the results say `durable: false` and the caller
// keeps its keys in memory only. No result ever carries a value other than the one read.

import { callHost, resolveInvoke, type InvokeOption } from './bridge';

export const SECRET_STORE_COMMANDS = {
  read: 'plugin:secret-store|read',
  write: 'plugin:secret-store|write',
  delete: 'plugin:secret-store|delete',
} as const;

/** The entries the host lets the page use. */
export type SecretEntryName =
  | 'quor.provider-secrets'
  | 'quor.search-secrets'
  | 'quor.search-overrides'
  | 'quor.account-tokens'
  | 'quor.companion-relay-key'
  | 'quor.companion-mobile';

interface SecretOutcome {
  /** Whether the keyring is there to keep entries across restarts. */
  durable: boolean;
  /** Why the call did not do its work, or null when it did. */
  error: string | null;
}

export interface SecretReadResult extends SecretOutcome {
  value: string | null;
}

export interface SecretWriteResult extends SecretOutcome {
  stored: boolean;
}

export interface SecretDeleteResult extends SecretOutcome {
  deleted: boolean;
}

const NO_HOST = 'no host keyring in this setting';

type Answer = { kind: 'ok'; record: Record<string, unknown> } | { kind: 'unavailable' | 'failed'; error: string };

function rejectionText(reason: unknown): string {
  if (typeof reason === 'string' && reason.trim() !== '') return reason;
  if (reason instanceof Error && reason.message) return reason.message;
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return 'the secret store failed without a reason';
}

// A shell that lacks the plug-in or its grant has no keyring for the page, like a host without one.
function meansNoStore(text: string): boolean {
  const refusedGrant = /^Command plugin:secret-store\|\w+ not allowed by ACL$/.test(text);
  return refusedGrant || / is not available in this application$/.test(text);
}

async function ask(cmd: string, args: Record<string, unknown>, options?: InvokeOption): Promise<Answer> {
  const invoke = resolveInvoke(options);
  if (!invoke) return { kind: 'unavailable', error: NO_HOST };
  let value: unknown;
  try {
    value = await callHost(invoke, cmd, args);
  } catch (reason) {
    const text = rejectionText(reason);
    return { kind: meansNoStore(text) ? 'unavailable' : 'failed', error: text };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { kind: 'failed', error: 'the secret store sent a malformed answer' };
  }
  const record = value as Record<string, unknown>;
  if (record.status === 'unavailable') {
    const reason = typeof record.reason === 'string' ? record.reason : 'the keyring is unavailable';
    return { kind: 'unavailable', error: reason };
  }
  if (record.status !== 'ok') return { kind: 'failed', error: 'the secret store sent a malformed answer' };
  return { kind: 'ok', record };
}

export async function readSecret(name: SecretEntryName, options?: InvokeOption): Promise<SecretReadResult> {
  const a = await ask(SECRET_STORE_COMMANDS.read, { name }, options);
  if (a.kind !== 'ok') return { durable: a.kind === 'failed', value: null, error: a.error };
  const value = a.record.value;
  if (value !== null && typeof value !== 'string') {
    return { durable: true, value: null, error: 'the secret store sent a malformed answer' };
  }
  return { durable: true, value, error: null };
}

export async function writeSecret(
  name: SecretEntryName,
  value: string,
  options?: InvokeOption,
): Promise<SecretWriteResult> {
  const a = await ask(SECRET_STORE_COMMANDS.write, { name, value }, options);
  if (a.kind !== 'ok') return { durable: a.kind === 'failed', stored: false, error: a.error };
  return { durable: true, stored: true, error: null };
}

export async function deleteSecret(name: SecretEntryName, options?: InvokeOption): Promise<SecretDeleteResult> {
  const a = await ask(SECRET_STORE_COMMANDS.delete, { name }, options);
  if (a.kind !== 'ok') return { durable: a.kind === 'failed', deleted: false, error: a.error };
  return { durable: true, deleted: a.record.deleted === true, error: null };
}
