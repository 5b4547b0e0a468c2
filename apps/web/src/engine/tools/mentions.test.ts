import { withFakeDaemon, type FakeDaemon } from './testing/fakeDaemon';
import { memoryFiles, SCOPE } from './testing/virtual';
import {
  applyMention,
  collectMentions,
  expandMentions,
  findMentionToken,
  GIT_UNAVAILABLE,
  cutMentionPreview,
  mentionEntries,
  mentionPreviewText,
  mentionKeys,
  parseMentions,
  removeChipToken,
  repoMap,
  suggestMentions,
  type MentionKind,
} from './mentions';

const fake = withFakeDaemon();
let daemon: FakeDaemon;
beforeEach(() => {
  daemon = fake.current;
});

describe('mention syntax', () => {
  it('finds file and folder mentions, then git, terminal and repo as whole words', () => {
    expect(parseMentions('см. @folder:src и @file:a.ts, @repo @terminal @git, x@gitlab @gitx')).toEqual([
      { kind: 'folder', value: 'src' },
      { kind: 'file', value: 'a.ts,' },
      { kind: 'git', value: '' },
      { kind: 'terminal', value: '' },
      { kind: 'repo', value: '' },
    ]);
    expect(parseMentions('@gitx')).toEqual([]);
    const chips = [
      { kind: 'file' as const, token: '@file:a', path: 'a' },
      { kind: 'repo' as const, token: '@repo', path: '' },
    ];
    expect(collectMentions('@file:a @repo', chips)).toEqual([
      { kind: 'file', value: 'a' },
      { kind: 'repo', value: '' },
    ]);
  });

  it.each([
    ['@fi', 3, { start: 0, end: 3, term: 'fi' }],
    ['see (@file:sr rest', 13, { start: 5, end: 13, term: 'file:sr' }],
    ['mail a@b', 8, null],
    ['@ab cd', 4, null],
    ['x @ab', 0, null],
    ['x @abc', 4, { start: 2, end: 6, term: 'a' }],
  ])('findMentionToken(%j, %d)', (text, caret, token) => {
    expect(findMentionToken(text, caret)).toEqual(token);
  });

  it('applies an insert with one space and joins the sides when the token is removed', () => {
    expect(applyMention('see @fi now', { start: 4, end: 7 }, '@file:a.ts')).toEqual({
      text: 'see @file:a.ts  now',
      caret: 15,
    });
    expect(applyMention('see @fi now', { start: 4, end: 7 }, '')).toEqual({ text: 'see now', caret: 3 });
    expect(applyMention('see @fi', { start: 4, end: 7 }, '')).toEqual({ text: 'see', caret: 3 });
    expect(applyMention('(@fi)', { start: 1, end: 4 }, '')).toEqual({ text: '()', caret: 1 });
    expect(removeChipToken('a @repo2 b @repo c', { kind: 'repo', token: '@repo', path: '' })).toBe('a @repo2 b c');
  });

  it('ranks suggestions and moves through them with the keys', () => {
    const entries = [
      { path: 'docs/readme-old.md', isDir: false },
      { path: 'src/reader.ts', isDir: false },
      { path: 'README.md', isDir: false },
      { path: 'src/thread', isDir: true },
      { path: 'other.txt', isDir: false },
    ];
    expect(suggestMentions(entries, 'Re', true).map((s) => s.token)).toEqual([
      '@repo',
      '@file:README.md',
      '@file:docs/readme-old.md',
      '@file:src/reader.ts',
      '@folder:src/thread',
    ]);
    const empty = suggestMentions(entries, '', false, 4);
    expect(empty.map((s) => [s.token, s.available])).toEqual([
      ['@repo', true],
      ['@git', false],
      ['@terminal', false],
      ['@file:docs/readme-old.md', true],
    ]);
    expect(empty[1]!.note).toBe(GIT_UNAVAILABLE);
    expect(suggestMentions(entries, '', true, 0)).toEqual([]);
    const open = { open: true, count: 3, active: 2 };
    expect(mentionKeys(open, 'ArrowDown')).toEqual({ handled: true, active: 0 });
    expect(mentionKeys({ ...open, active: 0 }, 'ArrowUp')).toEqual({ handled: true, active: 2 });
    expect(mentionKeys(open, 'Enter', true).handled).toBe(false);
    expect(mentionKeys(open, 'Tab')).toMatchObject({ accept: true });
    expect(mentionKeys({ ...open, open: false }, 'Escape').handled).toBe(false);
  });

  it('offers the folders of a file listing as well as its files', () => {
    const listing = ['notes.txt', 'src/main.py', 'docs/readme.md', 'docs/api/index.md'].map((path) => ({
      path,
      isDir: false,
    }));
    const entries = mentionEntries(listing);
    expect(entries.map((e) => `${e.isDir ? 'd' : 'f'}:${e.path}`)).toEqual([
      'd:docs',
      'd:docs/api',
      'f:docs/api/index.md',
      'f:docs/readme.md',
      'd:src',
      'f:src/main.py',
      'f:notes.txt',
    ]);
    expect(suggestMentions(entries, 'do', true).map((s) => s.token)).toEqual([
      '@folder:docs',
      '@folder:docs/api',
      '@file:docs/api/index.md',
      '@file:docs/readme.md',
    ]);
  });
});

describe('expansion', () => {
  it('previews a chip: a file, a folder, a missing file, the notes, and a long body cut', async () => {
    const store = memoryFiles({ 'src/a.ts': 'export {}', 'src/b.ts': 'b', 'notes.txt': 'n' });
    const binding = { kind: 'virtual' as const, scope: SCOPE };
    const preview = (kind: MentionKind, path = '') =>
      mentionPreviewText({ kind, path, token: '' }, binding, { virtualFiles: () => store });
    expect(await preview('file', 'src/a.ts')).toBe('export {}');
    expect(await preview('folder', 'src')).toBe('src/a.ts\nsrc/b.ts');
    expect(await preview('folder', 'docs')).toBe('(пусто)');
    expect(await preview('file', 'gone.txt')).toBe('файл не найден');
    expect(await preview('git')).toBe(GIT_UNAVAILABLE);
    expect(await preview('repo')).toMatch(
      /^Карта читается из виртуальной ФС браузера .* до 300 файлов и 80000 символов\.$/,
    );
    expect(cutMentionPreview('x'.repeat(1500))).toEqual({
      text: 'x'.repeat(1000),
      note: 'показаны первые 1000 символов из 1500',
    });
    expect(cutMentionPreview('short').note).toBeNull();
  });

  it('cuts a long file to its head, the cut line and its tail', async () => {
    const content = `${'a'.repeat(119_600)}${'b'.repeat(10_200)}${'c'.repeat(200)}`;
    const store = memoryFiles({ 'big.txt': content });
    const text = await expandMentions(
      [
        { kind: 'file', value: 'big.txt' },
        { kind: 'file', value: 'none' },
        { kind: 'git', value: '' },
      ],
      {
        kind: 'virtual',
        scope: SCOPE,
      },
      { virtualFiles: () => store },
    );
    const [, , , head, body] = text.split('\n');
    expect(head).toBe('@file:big.txt');
    expect(body).toBe('```');
    expect(text).toContain(
      `${'a'.repeat(119_600)}\n…[обрезано: файл слишком велик — показаны первые 119600 и последние 200 символов из 130000; используйте read_file с offset/limit, чтобы прочитать пропущенное]…\n${'c'.repeat(200)}\n\`\`\``,
    );
    expect(text.startsWith('\n\n[Контекст]\n@file:big.txt\n')).toBe(true);
    expect(text).toContain('\n\n@file:none\n(файл не найден)\n\n');
    expect(text.endsWith(GIT_UNAVAILABLE)).toBe(true);
    expect(await expandMentions([], null)).toBe('');
  });

  it('reads folder listings and file failures from the tool service', async () => {
    daemon.route('GET /tools/glob', { json: { files: ['src/b.ts', 'src/a.ts', 'lib/x.ts'] } });
    daemon.route('GET /tools/read_file', { status: 500, json: { error: 'disk gone' } });
    const text = await expandMentions(
      [
        { kind: 'folder', value: 'src' },
        { kind: 'file', value: 'a.ts' },
      ],
      { kind: 'disk', workspace: '/w' },
    );
    expect(text).toContain('@folder:src\nsrc/a.ts\nsrc/b.ts');
    expect(text).toMatch(
      /@file:a\.ts\n\(не удалось прочитать файл a\.ts: http:\/\/127\.0\.0\.1:\d+\/tools\/read_file\?.* HTTP 500 Internal Server Error — disk gone\)/,
    );
  });
});

describe('repository map', () => {
  const scope = { kind: 'virtual' as const, scope: SCOPE };

  it('lists binaries by path, declarations by line, and notes the rest', async () => {
    const store = memoryFiles({
      'img/logo.png': '\u0089PNG',
      'src/a.ts':
        'import x\nexport default async function main() {}\nclass A {}\nconst b = 1\nlet c\nvar d\ntype E = 1',
      'notes.txt': 'plain prose',
      'lib.rs': 'pub(crate) fn run() {}',
      'tool.py': '    def helper(self):',
    });
    expect(await repoMap(scope, { virtualFiles: () => store })).toBe(
      [
        '[Repo Map]',
        'img/logo.png',
        'lib.rs',
        '  1: pub(crate) fn run() {}',
        'src/a.ts',
        '  2: export default async function main() {}',
        '  3: class A {}',
        '  4: const b = 1',
        '  5: let c',
        '  … ещё 2 символа (полный список — @file:src/a.ts)',
        'tool.py',
        '  1: def helper(self):',
      ].join('\n'),
    );
  });

  it('a folder of images lists their paths; more files than allowed are noted', async () => {
    const images = Object.fromEntries(Array.from({ length: 5 }, (_, i) => [`p${i}.jpg`, 'x']));
    const text = await repoMap(scope, { virtualFiles: () => memoryFiles(images) }, 3);
    expect(text).toBe(
      '[Repo Map]\np0.jpg\np1.jpg\np2.jpg\n(карта обрезана: показаны первые 3 файла из 5 — уточните @file:путь для нужного файла)',
    );
    expect(await repoMap(scope, { virtualFiles: () => memoryFiles({ 'a.md': '# x' }) })).toBe(
      '[Repo Map]\n(нет объявлений)',
    );
    expect(await repoMap(null)).toBe('[Repo Map]\n(пусто)');
  });
});
