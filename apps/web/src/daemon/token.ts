// The daemon token the page sends: set by the bootstrap, else the build's preset on the first read.
import { textOr, trimmedTextOf } from '../values';

export const DAEMON_TOKEN_HEADER = 'x-quor-token';
export const DAEMON_TOKEN_ENV_VAR = 'VITE_QUOR_DAEMON_TOKEN';

let token: string | null = null;
let decided = false;

export function setDaemonToken(text: string | null | undefined): void {
  const trimmed = trimmedTextOf(text);
  token = trimmed === '' ? null : trimmed;
  decided = true;
}

export function getDaemonToken(): string | null {
  if (!decided) {
    const preset = (import.meta.env as Record<string, unknown>)[DAEMON_TOKEN_ENV_VAR];
    setDaemonToken(textOr(preset, null));
  }
  return token;
}
