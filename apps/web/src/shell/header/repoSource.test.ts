import { describe, expect, it, vi } from 'vitest';
import { readRepoRef } from './RepoPill';
import { toolServiceRepoSource } from './repoSource';

describe('the repository pill over the tool service', () => {
  it('reads the root folder names and .git/HEAD of the workspace', async () => {
    const fetch = vi.fn(async (path: string) =>
      path.startsWith('/tools/list_dir')
        ? Response.json({ cwd: '/w', dirs: ['/w/.git/', 'src'] })
        : Response.json({
            content: '[read_file] .git/HEAD — строки 1-1 из 1\n\nref: refs/heads/feature/x\n\n[read_file] конец файла.',
          }),
    );
    expect(await readRepoRef(toolServiceRepoSource(fetch), '/w', new AbortController().signal)).toEqual({
      kind: 'branch',
      name: 'feature/x',
    });
    expect(fetch.mock.calls.map((c) => c[0])).toEqual([
      '/tools/list_dir?path=.&workspace=%2Fw',
      '/tools/read_file?path=.git%2FHEAD&workspace=%2Fw&offset=1&limit=5',
    ]);
  });

  it('a refusal is a failure, so the pill shows nothing', async () => {
    const fetch = vi.fn(async () => Response.json({ isError: true, error: 'outside' }, { status: 200 }));
    await expect(toolServiceRepoSource(fetch).listDirectories('/w', new AbortController().signal)).rejects.toThrow(
      '/tools/list_dir failed',
    );
  });
});
