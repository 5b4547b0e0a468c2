// One bundle, two roots: the phone companion and the desktop workspace.
import { BRIDGE_INTERNAL_NAME } from './services/bridge';

export type RootKind = 'companion' | 'workspace';

export interface RootChoice {
  kind: RootKind;
}

export interface RootEnvironment {
  isShellWebview: boolean;
  userAgent: string;
  platformHint: string;
  override: RootKind | null;
}

const COMPANION_ON = new Set(['1', 'on', 'true', 'yes']);
const COMPANION_OFF = new Set(['0', 'off', 'false', 'no']);
const MOBILE = /android|iphone|ipod|ipad|windows phone|iemobile|opera mini|\bmobile\b/i;

/** The "companion" query parameter as an override; anything unrecognised gives none. */
export function parseRootOverride(search: string): RootKind | null {
  const query = search.startsWith('?') ? search.slice(1) : search;
  if (!query) return null;
  let value: string | null;
  try {
    value = new URLSearchParams(query).get('companion');
  } catch {
    return null;
  }
  if (value === null) return null;
  const word = value.trim().toLowerCase();
  if (COMPANION_ON.has(word)) return 'companion';
  if (COMPANION_OFF.has(word)) return 'workspace';
  return null;
}

/** The phone test of the host's webview, over "platform hint + blank + user agent". */
export function isMobileText(platformHint: string, userAgent: string): boolean {
  const text = `${platformHint} ${userAgent}`.trim();
  return text !== '' && MOBILE.test(text);
}

function platformHintOf(nav: Navigator | undefined): string {
  const withHints: (Navigator & { userAgentData?: { platform?: unknown } }) | undefined = nav;
  const hinted = withHints?.userAgentData?.platform;
  if (typeof hinted === 'string' && hinted !== '') return hinted;
  const legacy = nav?.platform;
  return typeof legacy === 'string' ? legacy : '';
}

export function probeRootEnvironment(win: Window | undefined): RootEnvironment {
  if (!win) return { isShellWebview: false, userAgent: '', platformHint: '', override: null };
  let isShellWebview = false;
  try {
    isShellWebview = BRIDGE_INTERNAL_NAME in win;
  } catch {
    isShellWebview = false;
  }
  const nav = win.navigator as Navigator | undefined;
  const userAgent = typeof nav?.userAgent === 'string' ? nav.userAgent : '';
  let override: RootKind | null = null;
  try {
    override = parseRootOverride(win.location?.search ?? '');
  } catch {
    override = null;
  }
  return { isShellWebview, userAgent, platformHint: platformHintOf(nav), override };
}

export function chooseRoot(env: RootEnvironment): RootChoice {
  if (env.override) return { kind: env.override };
  if (env.isShellWebview && isMobileText(env.platformHint, env.userAgent)) return { kind: 'companion' };
  return { kind: 'workspace' };
}
