// The page counts as signed in exactly while an access token is stored.
import { readStorage } from './storage';

export const ACCESS_TOKEN_KEY = 'quor.token';

export function isSignedIn(): boolean {
  const token = readStorage(ACCESS_TOKEN_KEY);
  return typeof token === 'string' && token !== '';
}
