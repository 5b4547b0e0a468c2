import { describe, expect, it } from 'vitest';
import { CUT_MARKER, sanitizeReportText } from './sanitize';

const S = '[секрет скрыт]';
const K = '[ключ скрыт]';
const P = '[путь скрыт]';

describe('sanitizeReportText: secrets', () => {
  it.each<[string, string, string]>([
    [
      'a private key block up to its end marker',
      'before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter',
      `before\n${K}\nafter`,
    ],
    ['an unterminated private key block to the end', 'x -----begin openssh private key-----\nAAAA', `x ${K}`],
    ['a public key block stays', '-----BEGIN PUBLIC KEY----- abc', '-----BEGIN PUBLIC KEY----- abc'],
    ['a bearer token, any case', 'sent bearer abc.def, then', `sent bearer ${S}, then`],
    [
      'an authorization line keeps its name and colon',
      'Authorization: Bearer eyJhbGciOi.x.y\nnext',
      `Authorization: ${S}\nnext`,
    ],
    ['authorization with "="', 'authorization=Basic dXNlcjpw', `authorization=${S}`],
    [
      'well-known token prefixes, the whole word',
      'keys ghp_abcdefgh12 sk-proj-abcdefgh xoxb-12345678 AKIAABCDEFGH quor_abcdefgh',
      `keys ${S} ${S} ${S} ${S} ${S}`,
    ],
    ['a prefix with too short a tail stays', 'sk-abc ghp_1234567', 'sk-abc ghp_1234567'],
    ['a prefix inside a word stays', 'task-abcdefghij', 'task-abcdefghij'],
    ['a JSON secret member, quotes kept', '{"api_key": "abc123", "name": "x"}', `{"api_key": "${S}", "name": "x"}`],
    ['JSON member names in any case', '{"Refresh_Token":"r1"}', `{"Refresh_Token":"${S}"}`],
    ['name=value in a query', 'url?token=abc&x=1', `url?token=${S}&x=1`],
    ["name: 'quoted value' keeps its quotes", "password: 'hunter two'", `password: '${S}'`],
    ['a name glued to a longer word is not a secret name', 'my_token=abc tokens: 5', 'my_token=abc tokens: 5'],
    ['x-quor-token header', 'x-quor-token: 0123', `x-quor-token: ${S}`],
    ['a long opaque run with letters and digits', `id ${'a1'.repeat(16)} end`, `id ${S} end`],
    ['a long run of letters only stays', `${'abcd'.repeat(10)}`, `${'abcd'.repeat(10)}`],
  ])('%s', (_name, input, expected) => {
    expect(sanitizeReportText(input)).toBe(expected);
  });

  it('never replaces a marker again', () => {
    const once = sanitizeReportText('Authorization: Bearer abcdef token=xyz password="p"');
    expect(sanitizeReportText(once)).toBe(once);
    expect(once).toBe(`Authorization: ${S}`);
  });
});

describe('sanitizeReportText: paths', () => {
  it.each<[string, string, string]>([
    ['a file URL', 'open file:///home/a/x.txt, done', `open ${P}, done`],
    ['a file URL with localhost', 'file://localhost/etc/passwd', P],
    ['an absolute path of two segments', 'at /home/alice ok', `at ${P} ok`],
    ['a single segment stays', 'see /tmp now', 'see /tmp now'],
    [
      'a folder name with a blank swallows the following word with a slash',
      'read /home/alice/My Projects/report.txt failed',
      `read ${P} failed`,
    ],
    [
      'a path after a quote, parenthesis or "=" keeps that character',
      'a="/usr/lib/x" (/opt/app) cwd=/srv/data',
      `a="${P}" (${P}) cwd=${P}`,
    ],
    ['a path inside a word or URL stays', 'http://host/a/b x/y/z', 'http://host/a/b x/y/z'],
    ['a home path', 'cfg ~/.config/quor;', `cfg ${P};`],
    ['a network path', 'share \\\\server\\share\\dir', `share ${P}`],
    ['a drive path', 'C:\\Users\\alice\\file.txt', P],
    ['a drive with one segment stays', 'D:\\data', 'D:\\data'],
  ])('%s', (_name, input, expected) => {
    expect(sanitizeReportText(input)).toBe(expected);
  });
});

describe('sanitizeReportText: the cut', () => {
  it.each<[string, unknown, number]>([
    ['the default of 4000', undefined, 4000],
    ['a given limit', 10, 10],
    ['zero means the default', 0, 4000],
    ['a negative limit means the default', -5, 4000],
    ['a non-finite limit means the default', Number.POSITIVE_INFINITY, 4000],
  ])('%s', (_name, max, kept) => {
    const text = 'я'.repeat(5000);
    const out = sanitizeReportText(text, max as number | undefined);
    expect(out).toBe('я'.repeat(kept) + CUT_MARKER);
  });

  it('leaves a text at the limit uncut and counts code points, not code units', () => {
    expect(sanitizeReportText('😀😀😀', 3)).toBe('😀😀😀');
    expect(sanitizeReportText('😀😀😀', 2)).toBe(`😀😀${CUT_MARKER}`);
  });

  it('cuts after scrubbing, so a marker is never half cut away from its secret', () => {
    const out = sanitizeReportText(`token=${'x'.repeat(100)}`, 30);
    expect(out).toBe(`token=${S}`);
  });
});
