import { workerGrepRunner, type WorkerLike } from './grepRunner';
import { SCOPE, virtualEnv } from './testing/virtual';
import { runVirtualTool } from './virtualWorkspace';

const run = (name: string, args: Record<string, unknown>, seed: Record<string, string>) => {
  const env = virtualEnv(seed);
  return runVirtualTool(name, args, env).then((result) => ({ result, files: env.store.files }));
};

describe('read_file', () => {
  it('reads ranges with the header and the continuation hint', async () => {
    const { result } = await run(
      'read_file',
      { path: './a.txt', offset: 2, limit: 2 },
      { 'a.txt': 'one\ntwo\nthree\nfour\n' },
    );
    expect(result.content).toBe(
      '[read_file] a.txt — строки 2-3 из 4\n\ntwo\nthree\n\n[read_file] файл продолжается: запросите offset=4, limit=2 (всего 4 строк)',
    );
    expect(result).toMatchObject({ truncated: true, totalLines: 4, returnedLines: 2, endsWithNewline: true });
  });

  it('an empty file answers the 0-0 header; offset 2 is out of range', async () => {
    const empty = await run('read_file', { path: 'e' }, { e: '' });
    expect(empty.result).toMatchObject({
      content: '[read_file] e — строки 0-0 из 0\n\n[read_file] конец файла.',
      isError: false,
      offset: 0,
    });
    const past = await run('read_file', { path: 'e', offset: 2 }, { e: '' });
    expect(past.result).toMatchObject({
      isError: true,
      code: 'OUT_OF_RANGE',
      content: '[read_file] e: offset=2 за концом файла (всего 0 строк).',
    });
  });

  it.each([
    [{ path: '' }, 'INVALID_ARGUMENT', 'path должен быть непустой строкой без NUL.'],
    [{ path: 'a\0' }, 'INVALID_ARGUMENT', 'path должен быть непустой строкой без NUL.'],
    [{ path: 'a', offset: 1.5 }, 'INVALID_ARGUMENT', 'offset должен быть целым числом от 1 до 9007199254740991.'],
    [{ path: 'a', limit: 2001 }, 'INVALID_ARGUMENT', 'limit должен быть целым числом от 1 до 2000.'],
    [{ path: 'missing' }, 'FILE_NOT_FOUND', '[read_file] missing: файл не найден.'],
    [{ path: 'big' }, 'FILE_TOO_LARGE', '[read_file] big: файл превышает лимит 1 MiB UTF-8.'],
  ])('refuses %o with %s', async (args, code, content) => {
    const { result } = await run('read_file', args, { a: 'x', big: 'я'.repeat(524_289) });
    expect(result).toEqual({ content, code, isError: true });
  });
});

describe('write_file and edit_file', () => {
  it('writes with a preview of the old text and keeps the limit', async () => {
    const { result, files } = await run('write_file', { path: 'n.txt', content: 'new' }, {});
    expect(result).toEqual({
      content: 'Записан файл n.txt.',
      isError: false,
      preview: { path: 'n.txt', before: '', after: 'new' },
    });
    expect(files['n.txt']).toBe('new');
    const big = await run('write_file', { path: 'n', content: 'x'.repeat(1_048_577) }, {});
    expect(big.result).toMatchObject({ code: 'INVALID_ARGUMENT', content: 'content превышает лимит 1 MiB UTF-8.' });
  });

  it('an LF old_string edits a CRLF file and the inserted text gets CRLF', async () => {
    const { result, files } = await run(
      'edit_file',
      { path: 'w.txt', old_string: 'a\nb', new_string: 'x\ny' },
      { 'w.txt': 'a\r\nb\r\nc' },
    );
    expect(result.isError).toBe(false);
    expect(files['w.txt']).toBe('x\r\ny\r\nc');
  });

  it('keeps "$" patterns in the new text literal and counts unique matches', async () => {
    const { files } = await run('edit_file', { path: 'f', old_string: 'v', new_string: '$&$1' }, { f: 'v;' });
    expect(files.f).toBe('$&$1;');
    const twice = await run('edit_file', { path: 'f', old_string: 'a', new_string: 'b' }, { f: 'aa' });
    expect(twice.result.code).toBe('OLD_STRING_NOT_UNIQUE');
    const all = await run(
      'edit_file',
      { path: 'f', old_string: 'a', new_string: 'b', replace_all: true },
      { f: 'aXa' },
    );
    expect(all.files.f).toBe('bXb');
    const none = await run('edit_file', { path: 'f', old_string: 'z', new_string: 'b' }, { f: 'a' });
    expect(none.result).toMatchObject({
      code: 'OLD_STRING_NOT_FOUND',
      content: '[edit_file] f: old_string не найден.',
    });
  });
});

describe('glob, grep, list_dir', () => {
  const tree = {
    'README.md': '# x',
    'docs/deep/guide.md': 'Hello\nhello again',
    'src/a.ts': 'const a = 1;',
    'src/lib/b.ts': 'HELLO',
  };

  it('glob without "/" matches at any depth; a folder part with "*" stays in that folder', async () => {
    expect((await run('glob', { pattern: '*.md' }, tree)).result.files).toEqual(['README.md', 'docs/deep/guide.md']);
    expect((await run('glob', { pattern: 'src/*.ts' }, tree)).result.files).toEqual(['src/a.ts']);
    expect((await run('glob', { pattern: '*.ts', path: 'src/lib' }, tree)).result.files).toEqual(['src/lib/b.ts']);
    expect((await run('glob', { pattern: '*.none' }, tree)).result.content).toBe('(нет совпадений)');
  });

  it('grep is case-insensitive by default, filters by glob and falls back to text for a bad regex', async () => {
    expect((await run('grep', { pattern: 'hello' }, tree)).result.matches).toEqual([
      'docs/deep/guide.md:1: Hello',
      'docs/deep/guide.md:2: hello again',
      'src/lib/b.ts:1: HELLO',
    ]);
    expect(
      (await run('grep', { pattern: 'hello', case_insensitive: false, glob: '*.md' }, tree)).result.matches,
    ).toEqual(['docs/deep/guide.md:2: hello again']);
    const literal = await run('grep', { pattern: 'f(x' }, { 'a.js': 'call f(x, y)\nother' });
    expect(literal.result).toMatchObject({ isError: false, matches: ['a.js:1: call f(x, y)'] });
  });

  it('grep stops at 200 matches and at 16 MiB scanned, and cuts long lines', async () => {
    const many = await run('grep', { pattern: 'x' }, { f: Array.from({ length: 300 }, () => 'x').join('\n') });
    expect(many.result.matches).toHaveLength(200);
    expect(many.result.truncated).toBe(true);
    const chunk = `${'y'.repeat(8 * 1024 * 1024 - 1)}\n`;
    const budget = await run('grep', { pattern: 'z' }, { a: `z${'q'.repeat(1500)}\n${chunk}`, b: chunk, c: 'z' });
    expect(budget.result.matches).toEqual([`a:1: z${'q'.repeat(999)}`]);
    expect(budget.result.truncated).toBe(true);
  });

  it('list_dir lists the root, refuses a file and an unknown folder', async () => {
    expect((await run('list_dir', { path: '.' }, tree)).result.content).toBe('docs/\nsrc/\nREADME.md');
    expect((await run('list_dir', { path: 'src' }, tree)).result).toMatchObject({ dirs: ['lib'], files: ['a.ts'] });
    expect((await run('list_dir', { path: 'src/a.ts' }, tree)).result).toMatchObject({
      code: 'INVALID_ARGUMENT',
      content: '[list_dir] src/a.ts: путь указывает на файл, а не на директорию.',
    });
    expect((await run('list_dir', { path: 'nope' }, tree)).result.code).toBe('FILE_NOT_FOUND');
    expect((await run('list_dir', {}, {})).result.content).toBe('(пустая директория)');
  });
});

describe('grep worker budget', () => {
  function hangingWorker(): WorkerLike & { terminated: boolean } {
    return {
      onmessage: null,
      onerror: null,
      postMessage: () => undefined,
      terminated: false,
      terminate() {
        this.terminated = true;
      },
    };
  }

  it('a scan that never answers is ended with GREP_TIMEOUT and the worker terminated', async () => {
    const worker = hangingWorker();
    const env = { ...virtualEnv({ a: 'aaaa' }), grep: workerGrepRunner(() => worker), grepBudgetMs: 20 };
    const result = await runVirtualTool('grep', { pattern: '(a+)+$' }, env);
    expect(result).toMatchObject({ isError: true, code: 'GREP_TIMEOUT' });
    expect(worker.terminated).toBe(true);
  });

  it('an abort of the run rejects and terminates the worker', async () => {
    const worker = hangingWorker();
    const stop = new AbortController();
    const env = { ...virtualEnv({ a: 'a' }), grep: workerGrepRunner(() => worker), signal: stop.signal, scope: SCOPE };
    const pending = runVirtualTool('grep', { pattern: 'a' }, env);
    stop.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(worker.terminated).toBe(true);
  });
});
