import { describe, expect, it } from 'vitest';
import { chooseRoot, parseRootOverride, probeRootEnvironment, type RootEnvironment } from './rootChoice';

const PHONE =
  'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0 Mobile Safari/537.36';
const IPHONE =
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';
const DESKTOP = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

describe('parseRootOverride', () => {
  it.each<[string, string | null]>([
    ['?companion=1', 'companion'],
    ['?companion=YES%20', 'companion'],
    ['companion=+On+', 'companion'],
    ['?companion=true&x=1', 'companion'],
    ['?companion=0', 'workspace'],
    ['?companion=Off', 'workspace'],
    ['?companion=no', 'workspace'],
    ['?companion=false', 'workspace'],
    ['?companion=maybe', null],
    ['?companion=', null],
    ['?companion', null],
    ['?other=1', null],
    ['?', null],
    ['', null],
    ['?companion=%E0%A4%A', null],
  ])('%j → %s', (search, expected) => {
    expect(parseRootOverride(search)).toBe(expected);
  });
});

describe('chooseRoot', () => {
  const env = (over: Partial<RootEnvironment>): RootEnvironment => ({
    isShellWebview: false,
    userAgent: DESKTOP,
    platformHint: '',
    override: null,
    ...over,
  });
  it.each<[string, Partial<RootEnvironment>, 'companion' | 'workspace']>([
    ['override companion in a desktop browser', { override: 'companion' }, 'companion'],
    [
      'override workspace on a phone inside the shell',
      { override: 'workspace', isShellWebview: true, userAgent: PHONE },
      'workspace',
    ],
    ['a phone in an ordinary browser', { userAgent: PHONE }, 'workspace'],
    ['a phone inside the shell', { isShellWebview: true, userAgent: PHONE }, 'companion'],
    ['an iPhone inside the shell', { isShellWebview: true, userAgent: IPHONE }, 'companion'],
    ['the desktop shell', { isShellWebview: true }, 'workspace'],
    [
      'a phone told only by the platform hint',
      { isShellWebview: true, userAgent: '', platformHint: 'Android' },
      'companion',
    ],
    ['empty texts inside the shell', { isShellWebview: true, userAgent: '', platformHint: '' }, 'workspace'],
    ['"mobile" only as a whole word', { isShellWebview: true, userAgent: 'Automobile/1.0 (X11)' }, 'workspace'],
  ])('%s → %s', (_name, over, kind) => {
    expect(chooseRoot(env(over)).kind).toBe(kind);
  });
});

describe('probeRootEnvironment', () => {
  const fakeWindow = (extra: Record<string, unknown>, nav: Record<string, unknown>, search = '') =>
    ({ ...extra, navigator: nav, location: { search } }) as unknown as Window;

  it('reads the bridge name by presence, the client-hints platform first and the query', () => {
    const env = probeRootEnvironment(
      fakeWindow(
        { __QUOR_INTERNALS__: undefined },
        { userAgent: PHONE, userAgentData: { platform: 'Android' }, platform: 'Linux armv8l' },
        '?companion=no',
      ),
    );
    expect(env).toEqual({ isShellWebview: true, userAgent: PHONE, platformHint: 'Android', override: 'workspace' });
  });

  it('falls back to navigator.platform, then to empty texts', () => {
    expect(
      probeRootEnvironment(
        fakeWindow({}, { userAgent: DESKTOP, userAgentData: { platform: '' }, platform: 'Linux x86_64' }),
      ).platformHint,
    ).toBe('Linux x86_64');
    expect(probeRootEnvironment(fakeWindow({}, {}))).toEqual({
      isShellWebview: false,
      userAgent: '',
      platformHint: '',
      override: null,
    });
  });

  it('without a window: not in the shell, empty texts, no override', () => {
    expect(probeRootEnvironment(undefined)).toEqual({
      isShellWebview: false,
      userAgent: '',
      platformHint: '',
      override: null,
    });
  });
});
