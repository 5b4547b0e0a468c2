import { executeLocalTool, registerContextTools, type ExecutorServices } from './executor';
import { inlineGrepRunner } from './grepRunner';
import { withFakeDaemon, type FakeDaemon } from './testing/fakeDaemon';
import { memoryFiles, SCOPE } from './testing/virtual';
import type { ToolRunContext } from './types';

const fake = withFakeDaemon('tok');
let daemon: FakeDaemon;
beforeEach(() => {
  daemon = fake.current;
});

const disk = (extra: ToolRunContext = {}): ToolRunContext => ({
  accessMode: 'workspace_write',
  fsBinding: { kind: 'disk', workspace: '/home/u/proj' },
  sessionId: 's1',
  ...extra,
});

function virtualServices(seed: Record<string, string> = {}) {
  const store = memoryFiles(seed);
  const services: ExecutorServices = { virtualFiles: () => store, grep: () => inlineGrepRunner };
  return { store, services };
}

describe('policy before anything is sent', () => {
  it.each([
    [
      'write_file',
      { accessMode: 'read_only' },
      'POLICY_DENIED',
      'write_file: запись недоступна в режиме Read-Only — этот запуск не может изменять файлы. включите Workspace Work или Full Access',
    ],
    ['web_fetch', { accessMode: 'read_only' }, 'POLICY_DENIED', 'web_fetch: сеть недоступна в режиме Read-Only'],
    [
      'mcp__git__status',
      { accessMode: 'workspace_write' },
      'POLICY_DENIED',
      'mcp__git__status: MCP-инструменты недоступны в режиме Workspace Work',
    ],
    ['edit_file', {}, 'INVALID_ARGUMENT', 'edit_file: параметр new_string обязателен'],
  ])('%s in %o → %s', async (tool, extra, code, start) => {
    const result = await executeLocalTool(
      tool,
      '{"path":"a","content":"x","url":"https://example.org"}',
      disk(extra as ToolRunContext),
    );
    expect(result).toMatchObject({ isError: true, code });
    expect(result.content.startsWith(start)).toBe(true);
    if (code === 'POLICY_DENIED') expect(result.policyDenied).toBe(true);
    expect(daemon.requests).toEqual([]);
  });

  it('refuses arguments that are not a JSON object', async () => {
    for (const text of ['[1]', '{bad', 'null']) {
      expect(await executeLocalTool('read_file', text, disk())).toEqual({
        content: 'Некорректные JSON-аргументы инструмента',
        isError: true,
      });
    }
  });

  it('a virtual project never runs shell or skill, and needs a usable scope for files', async () => {
    const { services } = virtualServices({ 'a.txt': 'x' });
    const bound: ToolRunContext = { accessMode: 'full_access', fsBinding: { kind: 'virtual', scope: SCOPE } };
    const background = await executeLocalTool(
      'shell',
      '{"command":"sleep 9","run_in_background":true}',
      bound,
      services,
    );
    expect(background).toMatchObject({
      code: 'WORKSPACE_UNBOUND',
      content:
        'shell: virtual/unbound workspace has no runtime filesystem adapter; operation was not sent or executed.',
    });
    expect((await executeLocalTool('skill', '{"name":"x"}', bound, services)).code).toBe('WORKSPACE_UNBOUND');
    const blank = { ...bound, fsBinding: { kind: 'virtual' as const, scope: { workspaceId: ' ', sessionId: 's' } } };
    expect((await executeLocalTool('read_file', '{"path":"a.txt"}', blank, services)).code).toBe('WORKSPACE_UNBOUND');
    expect((await executeLocalTool('read_file', '{"path":"a.txt"}', bound, services)).isError).toBe(false);
    expect(daemon.requests).toEqual([]);
  });
});

describe('calls to the tool service', () => {
  it('a write goes as POST with the workspace, session, journal flag and the token', async () => {
    daemon.route('POST /tools/write_file', {
      json: {
        needsApproval: true,
        approvalId: 'ap-1',
        command: 'write a.txt',
        preview: { path: 'a.txt', before: '', after: 'x' },
      },
    });
    const result = await executeLocalTool(
      'write_file',
      '{"path":"a.txt","content":"x"}',
      disk({ sessionJournaled: true }),
    );
    expect(result).toEqual({
      content: 'Операция ожидает подтверждения; на диске ничего не изменено.',
      isError: false,
      needsApproval: true,
      approvalId: 'ap-1',
      command: 'write a.txt',
      preview: { path: 'a.txt', before: '', after: 'x' },
    });
    const [sent] = daemon.requests;
    expect(sent!.body).toEqual({
      path: 'a.txt',
      content: 'x',
      accessMode: 'workspace_write',
      journal: false,
      workspace: '/home/u/proj',
      session_id: 's1',
    });
    expect(sent!.headers['x-quor-token']).toBe('tok');
    expect(sent!.headers['content-type']).toBe('application/json');
  });

  it('reads go as GET with their query, and a listing is folders first', async () => {
    daemon.route('GET /tools/read_file', { json: { content: 'text' } });
    daemon.route('GET /tools/list_dir', {
      json: {
        cwd: '/home/u/proj',
        entries: [{ path: '/home/u/proj/b.txt' }, { name: 'src', kind: 'dir' }, { name: 'lib', isDir: true }],
      },
    });
    daemon.route('GET /tools/grep', { status: 500, json: { code: 'E_GREP' } });
    await executeLocalTool('read_file', '{"path":"a.txt","offset":"3","limit":10}', disk());
    expect(daemon.requests[0]!.query).toEqual({
      path: 'a.txt',
      accessMode: 'workspace_write',
      offset: '3',
      limit: '10',
      workspace: '/home/u/proj',
      session_id: 's1',
    });
    const listing = await executeLocalTool('list_dir', '{"path":" "}', disk());
    expect(listing).toMatchObject({ content: 'src/\nlib/\nb.txt', dirs: ['src', 'lib'], files: ['b.txt'] });
    expect(daemon.requests[1]!.query.path).toBeUndefined();
    const failed = await executeLocalTool('grep', '{"pattern":"x","case_insensitive":false}', disk());
    expect(failed).toMatchObject({
      isError: true,
      code: 'E_GREP',
      content: 'Инструмент завершился ошибкой (HTTP 500, код E_GREP), сервер не передал текст ошибки.',
    });
    expect(daemon.requests[2]!.query.case_insensitive).toBe('false');
  });

  it('a reply that is not an object is an unconfirmed runtime failure', async () => {
    for (const raw of ['[1,2]', 'not json', '"text"']) {
      daemon.route('POST /tools/shell', { raw });
      expect(await executeLocalTool('shell', '{"command":"ls"}', disk())).toEqual({
        content: 'Runtime недоступен: Runtime returned an invalid object. Операция не подтверждена.',
        isError: true,
      });
    }
  });

  it('shell answers carry the exit code, the clamp and the timeout texts', async () => {
    daemon.route('POST /tools/shell', { json: { timedOut: true, timeoutMs: 120000, timeoutClampedFrom: 300000 } });
    expect((await executeLocalTool('shell', '{"command":"make","timeout_ms":300000}', disk())).content).toBe(
      'Команда остановлена по тайм-ауту 120000 мс; вывода нет. Запрошено 300000 мс, максимум 120000 мс.',
    );
    daemon.route('POST /tools/shell', { json: { exitCode: 2, stdout: 'out', stderr: 'err' } });
    expect(await executeLocalTool('shell', '{"command":"make"}', disk())).toMatchObject({
      content: 'out\nerr',
      exitCode: 2,
      isError: false,
    });
  });

  it('an unreachable service answers the transport text', async () => {
    await daemon.close();
    const result = await executeLocalTool('read_file', '{"path":"a"}', disk());
    expect(result.isError).toBe(true);
    expect(result.content).toMatch(
      /^Инструменты недоступны по адресу http:\/\/127\.0\.0\.1:\d+\. Запустите локальный демон quor и повторите\./,
    );
  });
});

describe('jobs', () => {
  const job = (status: string, extra: Record<string, unknown> = {}) => ({
    id: 'j1',
    status,
    command: 'npm   run dev',
    startedAt: '2026-12-19T08:00:00.000Z',
    ...extra,
  });

  it('starts a background shell and lists jobs with skipped records counted', async () => {
    daemon.route('POST /tools/shell', {
      json: {
        jobId: 'j1',
        status: 'running',
        command: 'npm run dev',
        startedAt: '2026-12-19T08:00:00Z',
        persistent: true,
      },
    });
    const started = await executeLocalTool('shell', '{"command":"npm run dev","run_in_background":true}', disk());
    expect(started.content).toBe(
      'Фоновая команда запущена: j1 — «npm run dev».\nстатус: выполняется; это ЗАПУЩЕННОЕ задание, а не завершённая команда; процесс объявлен постоянным и не завершается вместе с вызовом.\nВывод читается через job_output (offset → nextOffset, ничего не перечитывается), состояние — job_list, остановка — job_kill. Задание живёт в процессе демона: после его перезапуска список пуст.',
    );
    expect(started).toMatchObject({ jobId: 'j1', jobStatus: 'running' });
    daemon.route('GET /jobs', {
      json: {
        jobs: [job('done', { endedAt: '2026-12-19T08:01:05.000Z', exitCode: 0, lastLine: 'ready' }), { id: 'broken' }],
      },
    });
    expect((await executeLocalTool('job_list', '', disk())).content).toBe(
      'Задания этой сессии: 1\nзаписей не по контракту пропущено: 1 (не показаны, а не выдуманы).\n- j1: завершена, за 1 мин 5 с; код выхода 0 — «npm run dev»; последняя строка: «ready»',
    );
    expect(daemon.requests.at(-1)!.query).toEqual({ workspace: '/home/u/proj', session_id: 's1' });
  });

  it('job_kill of a finished job is no error, of a still running one is', async () => {
    daemon.route('POST /jobs/j1/kill', { json: { id: 'j1', status: 'done' } });
    expect(await executeLocalTool('job_kill', '{"id":"j1"}', disk())).toMatchObject({
      isError: false,
      content:
        'Задание j1 уже не выполняется (статус: завершена) — останавливать нечего, повторная остановка безопасна.',
    });
    daemon.route('POST /jobs/j1/kill', { json: { id: 'j1', status: 'running' } });
    expect((await executeLocalTool('job_kill', '{"id":"j1"}', disk())).isError).toBe(true);
    daemon.route('POST /jobs/j1/kill', { status: 404, json: { code: 'JOB_NOT_FOUND' } });
    expect(await executeLocalTool('job_kill', '{"id":"j1"}', disk())).toMatchObject({
      code: 'JOB_NOT_FOUND',
      isError: true,
    });
  });

  it('job_output reads from an offset and reports the end', async () => {
    daemon.route('GET /jobs/j1/output', { json: { chunk: 'line\n', nextOffset: 15, eof: true, truncated: true } });
    const result = await executeLocalTool(
      'job_output',
      '{"id":"j1","offset":"10.7","wait":true,"timeout_ms":500}',
      disk(),
    );
    expect(result.content).toBe(
      'Вывод задания j1 (следующий offset: 15; это конец вывода):\nвывод ограничен: старшие байты отброшены демоном (его собственная пометка truncated).\nline\n',
    );
    expect(daemon.requests[0]!.query).toMatchObject({ offset: '10', wait: 'true', timeout_ms: '500' });
    expect((await executeLocalTool('job_output', '{"id":"j1","offset":-1}', disk())).content).toBe(
      'job_output: offset должен быть неотрицательным числом (получено: -1).',
    );
  });
});

describe('present', () => {
  it('records the good file, refuses the missing one and still reports an error', async () => {
    const { services } = virtualServices({ 'out/report.md': '# r' });
    const added: unknown[] = [];
    const context: ToolRunContext = {
      accessMode: 'read_only',
      fsBinding: { kind: 'virtual', scope: SCOPE },
      deliverables: { add: (d: unknown) => added.push(d) },
    };
    const args = {
      files: [
        { path: './out/report.md', description: 'Отчёт' },
        { path: 'gone.md', description: 'Нет' },
      ],
    };
    const result = await executeLocalTool('present', JSON.stringify(args), context, services);
    expect(result.isError).toBe(true);
    expect(result.content).toBe(
      'Готово. Владельцу передано 1 файл(а):\n- out/report.md — Отчёт\nЗапись видна на вкладке «Результаты». На диске ничего не создано и не изменено.\nотклонено: gone.md — файл не найден в виртуальной рабочей области.',
    );
    expect(added).toEqual([
      expect.objectContaining({
        files: [{ path: 'out/report.md', description: 'Отчёт' }],
        id: expect.stringMatching(/^present-[0-9a-z]+-[0-9a-z]{6}$/),
      }),
    ]);
  });

  it('on disk, escapes are refused and existence is probed', async () => {
    daemon.route('GET /tools/read_file', (req) =>
      req.query.path === 'a.txt' ? { json: { content: 'x' } } : { status: 404, json: {} },
    );
    const args = {
      files: [
        { path: '../x', description: 'd' },
        { path: 'a.txt', description: 'd' },
        { path: 'b.txt', description: 'd' },
      ],
    };
    const result = await executeLocalTool(
      'present',
      JSON.stringify(args),
      disk({ deliverables: { add: () => undefined } }),
    );
    expect(result.content.split('\n').slice(-2)).toEqual([
      'отклонено: ../x — путь выходит за пределы рабочей папки.',
      'отклонено: b.txt — файл не найден в рабочей папке.',
    ]);
    expect(daemon.requests.map((r) => r.query.path)).toEqual(['a.txt', 'b.txt']);
  });
});

describe('other tools', () => {
  it('context tools answer through their registered handler', async () => {
    expect(await executeLocalTool('plan', '{"items":["a"]}', disk())).toEqual({
      content: 'Инструмент недоступен: plan',
      isError: true,
    });
    const unregister = registerContextTools({
      plan: (args) => ({ content: `план: ${(args.items as string[]).length}`, isError: false }),
    });
    expect((await executeLocalTool('plan', '{"items":["a"]}', disk())).content).toBe('план: 1');
    unregister();
    expect((await executeLocalTool('unknown_tool', '{}', disk())).content).toBe('Инструмент недоступен: unknown_tool');
    // A handler's own abort is its failure, not a stop of the run.
    const off = registerContextTools({ todo: () => Promise.reject(new DOMException('inner', 'AbortError')) });
    expect(await executeLocalTool('todo', '{}', disk())).toEqual({
      content: 'Инструмент todo завершился сбоем: inner',
      isError: true,
    });
    off();
  });

  it('skills: an empty registry answers without a request; a body is returned as it is', async () => {
    localStorage.setItem('quor.daemon_url', daemon.url);
    expect((await executeLocalTool('skill', '{"name":"x"}', disk({ skillRegistry: { names: [] } }))).content).toMatch(
      /^Навыки не установлены/,
    );
    daemon.route('GET /skills/deploy', { json: { body: '# Deploy\nsteps' } });
    expect(await executeLocalTool('skill', '{"name":" deploy "}', disk())).toEqual({
      content: '# Deploy\nsteps',
      isError: false,
    });
    expect(daemon.requests).toHaveLength(1);
  });

  it('MCP calls go to the server named in the tool', async () => {
    daemon.route('POST /mcp/git/call', { json: { content: 'clean' } });
    expect(await executeLocalTool('mcp__git__status', '{"short":true}', disk({ accessMode: 'full_access' }))).toEqual({
      content: 'clean',
      isError: false,
    });
    expect(daemon.requests[0]!.body).toEqual({
      name: 'mcp__git__status',
      arguments: { short: true },
      accessMode: 'full_access',
    });
  });

  it('an abort of the run propagates', async () => {
    daemon.route('POST /tools/shell', () => new Promise(() => undefined));
    const stop = new AbortController();
    const pending = executeLocalTool('shell', '{"command":"sleep 100"}', disk({ signal: stop.signal }));
    await vi.waitFor(() => expect(daemon.requests).toHaveLength(1));
    stop.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
  });
});
