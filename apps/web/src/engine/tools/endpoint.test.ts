// The one repeat after the daemon moved: reads are sent again, a mutation only when it certainly never left.
import { freshClient, installShell, resetPage, setPageUrl, stubBuild } from '../../daemon/testing';
import { startFakeDaemon, type FakeDaemon } from './testing/fakeDaemon';

let old: FakeDaemon;
let moved: FakeDaemon;

beforeEach(async () => {
  old = await startFakeDaemon();
  moved = await startFakeDaemon();
  old.route('/tools/read_file', { drop: true });
  old.route('/tools/shell', { drop: true });
  moved.route('/tools/read_file', { json: { content: 'from the new daemon' } });
  moved.route('/tools/shell', { json: { content: 'ran' } });
});

afterEach(async () => {
  await old.close();
  await moved.close();
  resetPage();
});

/** A shell page whose host first names `first` (or no daemon), then the moved daemon. */
async function executorWithHost(first: string | null) {
  stubBuild();
  setPageUrl('http://quor.localhost/');
  let calls = 0;
  installShell(async () => {
    calls += 1;
    if (calls === 1) return first ? { url: first, token: 'tok' } : {};
    return { url: moved.url, token: 'tok' };
  });
  await freshClient();
  return import('./executor');
}

const disk = { accessMode: 'workspace_write' as const, fsBinding: { kind: 'disk' as const, workspace: '/w' } };

it('a read that failed on the old address is sent once more to the new one', async () => {
  const { executeLocalTool } = await executorWithHost(old.url);
  expect(await executeLocalTool('read_file', '{"path":"a"}', disk)).toEqual({
    content: 'from the new daemon',
    isError: false,
  });
  expect(old.requests).toHaveLength(1);
  expect(moved.requests).toHaveLength(1);
});

it('a command that may have reached the old daemon is not run again', async () => {
  const { executeLocalTool } = await executorWithHost(old.url);
  const result = await executeLocalTool('shell', '{"command":"make deploy"}', disk);
  expect(result.isError).toBe(true);
  expect(result.content).toMatch(/^Инструменты недоступны по адресу/);
  expect(old.requests).toHaveLength(1);
  expect(moved.requests).toHaveLength(0);
});

it('a command that was never sent (no daemon known yet) goes to the daemon found on refresh', async () => {
  const { executeLocalTool } = await executorWithHost(null);
  expect(await executeLocalTool('shell', '{"command":"make"}', disk)).toEqual({ content: 'ran', isError: false });
  expect(moved.requests).toHaveLength(1);
  expect(moved.requests[0]!.headers['x-quor-token']).toBe('tok');
});
