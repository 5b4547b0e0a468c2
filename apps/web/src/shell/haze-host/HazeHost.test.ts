import { describe, expect, it } from 'vitest';
import { hazeMode } from './HazeHost';

describe('hazeMode', () => {
  const base = { booting: false, hasUser: true, signedIn: true, guest: false, hasSession: true };
  it.each<[string, Partial<typeof base>, 'hero' | 'active']>([
    ['a signed-in user in a session', {}, 'active'],
    ['while booting', { booting: true }, 'hero'],
    ['nobody: no user, no token, no guest choice', { hasUser: false, signedIn: false }, 'hero'],
    ['a guest in a session', { hasUser: false, signedIn: false, guest: true }, 'active'],
    ['a stored token whose profile has not loaded', { hasUser: false }, 'active'],
    ['no current session', { hasSession: false }, 'hero'],
  ])('%s → %s', (_name, over, mode) => {
    expect(hazeMode({ ...base, ...over })).toBe(mode);
  });
});
