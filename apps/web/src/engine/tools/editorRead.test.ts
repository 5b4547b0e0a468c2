import { buildFileTree, lastWorkspaceReadError, listWorkspaceFiles, readWorkspaceFileForEditor } from './editorRead';
import { loadMcpTools } from './mcp';
import { filterToolsByAccess, rememberMcpTools } from './catalog';
import { resolveToolApproval } from './executor';
import { withFakeDaemon, type FakeDaemon } from './testing/fakeDaemon';

const fake = withFakeDaemon('tok');
let daemon: FakeDaemon;
beforeEach(() => {
  daemon = fake.current;
});
afterEach(() => rememberMcpTools([]));

/** A read_file that pages like the tool service: 2000 lines a page with its header and footer. */
function pagedFile(lines: string[], endsWithNewline: boolean) {
  daemon.route('GET /tools/read_file', (req) => {
    const offset = Number(req.query.offset);
    const limit = Number(req.query.limit);
    const slice = lines.slice(offset - 1, offset - 1 + limit);
    const last = offset + slice.length - 1;
    const more = last < lines.length;
    return {
      json: {
        content: `[read_file] f — строки ${offset}-${last} из ${lines.length}\n\n${slice.join('\n')}\n\n[read_file] ${more ? 'файл продолжается' : 'конец файла.'}`,
        truncated: more,
        totalLines: lines.length,
        returnedLines: slice.length,
        endsWithNewline,
      },
    };
  });
}

describe('readWorkspaceFileForEditor', () => {
  it('joins pages without the tool headers and keeps the final line break', async () => {
    const lines = Array.from({ length: 4500 }, (_, i) => `line ${i + 1}\r`);
    pagedFile(lines, true);
    const read = await readWorkspaceFileForEditor('/w', 'f');
    expect(read).toMatchObject({ ok: true, totalLines: 4500, endsWithNewline: true, lineEnding: 'crlf' });
    expect(read.ok && read.text).toBe(`${lines.join('\n')}\n`);
    expect(daemon.requests.map((r) => r.query.offset)).toEqual(['1', '2001', '4001']);
  });

  it('refuses a file over 1 MiB and keeps the reason as the last error', async () => {
    pagedFile(
      Array.from({ length: 3000 }, () => 'x'.repeat(500)),
      false,
    );
    const read = await readWorkspaceFileForEditor('/w', 'f');
    expect(read).toEqual({
      ok: false,
      error: 'файл больше, чем можно прочитать целиком (3000 строк / 1502999 байт) — редактирование недоступно',
    });
    expect(lastWorkspaceReadError()).toBe(read.ok ? null : read.error);
  });

  it('names the size the tool reported when it refuses with 413', async () => {
    daemon.route('GET /tools/read_file', { status: 413, json: { code: 'TOO_LARGE', error: 'file has 9000000 bytes' } });
    expect(await readWorkspaceFileForEditor('/w', 'f')).toEqual({
      ok: false,
      error:
        'файл больше, чем можно прочитать целиком (9000000 байт) — редактирование недоступно: file has 9000000 bytes',
    });
  });
});

it('lists workspace files, builds the tree, loads MCP tools and sends approvals', async () => {
  daemon.route('GET /tools/glob', { json: { files: ['src/b.ts', 'README.md', '', 'src/a/x.ts'] } });
  expect(await listWorkspaceFiles('/w')).toEqual(['src/b.ts', 'README.md', 'src/a/x.ts']);
  expect(daemon.requests[0]!.query).toEqual({ pattern: '**/*', workspace: '/w' });
  const tree = buildFileTree(['src/b.ts', 'README.md', 'src/a/x.ts']);
  expect(tree.map((n) => n.name)).toEqual(['src', 'README.md']);
  expect(tree[0]!.children.map((n) => n.path)).toEqual(['src/a', 'src/b.ts']);

  daemon.route('GET /mcp/tools', { json: { tools: [{ name: 'mcp__db__query' }] } });
  expect((await loadMcpTools()).map((t) => t.function.name)).toEqual(['mcp__db__query']);
  daemon.route('GET /mcp/tools', { status: 503, json: {} });
  expect(await loadMcpTools()).toEqual([]);
  expect(filterToolsByAccess('full_access').map((t) => t.function.name)).toContain('mcp__db__query');

  daemon.route('POST /tools/approvals/ap%2F1', { json: { content: 'applied' } });
  expect(await resolveToolApproval('ap/1', 'approve', null, { kind: 'disk', workspace: '/w' })).toEqual({
    content: 'applied',
    isError: false,
  });
  expect(daemon.requests.at(-1)!.body).toEqual({ decision: 'approve', workspace: '/w' });
  expect((await resolveToolApproval('ap', 'deny', null, { kind: 'virtual' })).code).toBe('WORKSPACE_UNBOUND');
});
