// The scrubber of everything a problem report gathers: secrets first, then file-system paths, then the
// length cut. Its steps run in a fixed order because later steps rely on the markers of earlier ones.

export const SECRET_MARKER = '[секрет скрыт]';
export const KEY_MARKER = '[ключ скрыт]';
export const PATH_MARKER = '[путь скрыт]';
export const CUT_MARKER = '… (обрезано)';
export const DEFAULT_SANITIZE_MAX = 4000;

const SECRET_NAMES = [
  'access_token',
  'refresh_token',
  'client_secret',
  'pairing_key',
  'private_key',
  'session_key',
  'x-quor-token',
  'x-quor-brave-key',
  'brave_api_key',
  'brave-search-key',
  'brave_key',
  'api_key',
  'api-key',
  'apikey',
  'authorization',
  'pairing',
  'relay_key',
  'password',
  'passwd',
  'secret',
  'token',
];

// GitHub fine-grained, classic and OAuth tokens, OpenAI-style keys, Slack bot tokens, AWS key ids, our own keys.
const TOKEN_PREFIXES = ['github_pat_', 'ghp_', 'gho_', 'sk-', 'xoxb-', 'AKIA', 'quor_'];

const NAME_ALTERNATION = SECRET_NAMES.map((n) => n.replace(/-/g, '\\-')).join('|');

const PEM_PRIVATE_KEY = /-----BEGIN [^\r\n-]*PRIVATE KEY-----[\s\S]*?(?:-----END [^\r\n-]*-----|$)/gi;
const BEARER = /(bearer[ \t]+)([^\s,;)"']+)/gi;
const AUTHORIZATION_LINE = /(authorization[ \t]*[:=][ \t]*)([^\r\n]+)/gi;
const PREFIXED_TOKEN = new RegExp(`(?<![A-Za-z0-9_-])(?:${TOKEN_PREFIXES.join('|')})[A-Za-z0-9_-]{8,}`, 'g');
// The credential names of the diagnostics log too: the problem report and the log mask one set of members.
const JSON_MEMBER_NAMES = `${NAME_ALTERNATION}|api[_-]?key|(?:access|refresh|auth)[_-]?token|client[_-]?secret|pwd`;
const JSON_SECRET_MEMBER = new RegExp(`("(?:${JSON_MEMBER_NAMES})"\\s*:\\s*)"((?:[^"\\\\]|\\\\.)*)"`, 'gi');

/** Every JSON member named like a credential (`"token": "…"`) keeps its name and gets `marker` as its text. */
export function maskJsonSecretMembers(text: string, marker: string): string {
  return text.replace(JSON_SECRET_MEMBER, (match: string, head: string, value: string) =>
    value === marker || value === SECRET_MARKER || value === KEY_MARKER ? match : `${head}"${marker}"`,
  );
}
const NAMED_SECRET = new RegExp(
  `(?<![A-Za-z0-9_-])((?:${NAME_ALTERNATION})[ \\t]*[=:][ \\t]*)("[^"]*"|'[^']*'|[^\\s,;"'&)\\]}]+)`,
  'gi',
);
const LONG_OPAQUE_RUN = /[A-Za-z0-9+/=_-]{32,}/g;

const FILE_URL = /file:\/\/(?:localhost\/)?[^\s"'<>\])},;]*/gi;
// Steps 2 to 5 count a path only at the start or after white space or one of these characters.
const PATH_START = `(?<=^|[\\s"'(\\[=,;:])`;
const SEGMENT = `[^\\s"'\\[\\]{}(),;:/]+`;
const ABSOLUTE_PATH = new RegExp(`${PATH_START}(?:/${SEGMENT}){2,}/?(?:[ \\t]+[^\\s"']*/[^\\s"']*)*`, 'g');
const HOME_PATH = new RegExp(`${PATH_START}~/[^\\s"'\\[\\]{}(),;:]*`, 'g');
const WIN_SEGMENT = `[^\\\\\\s"'\\[\\]{}(),;:]+`;
const NETWORK_PATH = new RegExp(`${PATH_START}\\\\\\\\${WIN_SEGMENT}(?:\\\\${WIN_SEGMENT})+`, 'g');
const DRIVE_PATH = new RegExp(`${PATH_START}[A-Za-z]:\\\\${WIN_SEGMENT}(?:\\\\${WIN_SEGMENT})+`, 'g');

function startsWithMarker(text: string, at: number): boolean {
  return text.startsWith(SECRET_MARKER, at) || text.startsWith(KEY_MARKER, at);
}

/** Replaces the value group (the last capture) unless it already is a marker. */
function replaceValue(text: string, pattern: RegExp, quoted = false): string {
  return text.replace(pattern, (match: string, head: string, value: string, offset: number, whole: string) => {
    const valueAt = offset + head.length;
    if (startsWithMarker(whole, valueAt)) return match;
    if (quoted && (value.startsWith('"') || value.startsWith("'"))) {
      const quote = value[0]!;
      if (startsWithMarker(whole, valueAt + 1)) return match;
      return `${head}${quote}${SECRET_MARKER}${quote}`;
    }
    return `${head}${SECRET_MARKER}`;
  });
}

export function removeSecrets(text: string): string {
  let out = text.replace(PEM_PRIVATE_KEY, KEY_MARKER);
  out = replaceValue(out, BEARER);
  out = replaceValue(out, AUTHORIZATION_LINE);
  out = out.replace(PREFIXED_TOKEN, SECRET_MARKER);
  out = maskJsonSecretMembers(out, SECRET_MARKER);
  out = replaceValue(out, NAMED_SECRET, true);
  out = out.replace(LONG_OPAQUE_RUN, (run) => (/[0-9]/.test(run) && /[A-Za-z]/.test(run) ? SECRET_MARKER : run));
  return out;
}

export function removePaths(text: string): string {
  return text
    .replace(FILE_URL, PATH_MARKER)
    .replace(ABSOLUTE_PATH, PATH_MARKER)
    .replace(HOME_PATH, PATH_MARKER)
    .replace(NETWORK_PATH, PATH_MARKER)
    .replace(DRIVE_PATH, PATH_MARKER);
}

/** Secrets and paths out, no cut: for texts whose own limit is applied by the caller. */
export function scrubReportText(text: string): string {
  return removePaths(removeSecrets(text));
}

export { codePointLength } from '../../values';

/** The first `max` code points, with the cut marker after them when anything was dropped. */
export function cutReportText(text: string, max: number): string {
  const points = [...text];
  if (points.length <= max) return text;
  return points.slice(0, max).join('') + CUT_MARKER;
}

function effectiveMax(max: unknown): number {
  return typeof max === 'number' && Number.isFinite(max) && max > 0 ? Math.floor(max) || 1 : DEFAULT_SANITIZE_MAX;
}

export function sanitizeReportText(text: unknown, max?: number): string {
  const source = typeof text === 'string' ? text : text === null || text === undefined ? '' : String(text);
  return cutReportText(scrubReportText(source), effectiveMax(max));
}
