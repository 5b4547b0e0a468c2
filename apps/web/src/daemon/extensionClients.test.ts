import { describe, expect, it } from 'vitest';
import { withFakeDaemon } from '../engine/tools/testing/fakeDaemon';
import {
  answerMarketOffer,
  deleteMcpServer,
  findInstalledServer,
  installFromLocalCatalog,
  listLocalCatalog,
  listMarketOffers,
  listMcpServers,
  listReports,
  listSkills,
  mcpServerConfigFromForm,
  normalizeMcpServer,
  offerLaunchText,
  offerReasonText,
  parseArtifactFiles,
  publishToLocalCatalog,
  readSkill,
  setReportStatus,
  startMcpServer,
  startOfferedServer,
  validateMcpServerForm,
  type MarketOffer,
} from './extensionClients';
import { openExternalLink } from './settingsClients';
import { DaemonRequestError } from './interface';
import { DaemonUnreachableError, daemonErrorText, setDaemonToken } from './transport';

const daemon = withFakeDaemon('tok', 'daemon');
const rejection = (p: Promise<unknown>) =>
  p.then(
    () => null,
    (e: unknown) => e as Error,
  );

describe('install offers (retried once after a token refusal)', () => {
  const refused = { status: 401, json: { error: 'bad token', code: 'DAEMON_TOKEN_INVALID' } };

  it('sends a refused POST a second time when a token is known, and reports a second refusal with the hint', async () => {
    daemon.current.route('POST /market/offers/gh', refused);
    const error = await rejection(answerMarketOffer('gh', true));
    expect(daemon.current.requests.filter((r) => r.path === '/market/offers/gh')).toHaveLength(2);
    expect(error?.message).toBe(daemonErrorText(401, refused.json));
    expect(error?.message).toContain('QUOR_DAEMON_TOKEN');
  });

  it('does not retry without a token, nor a GET', async () => {
    setDaemonToken(null);
    daemon.current.route('POST /market/offers/gh', refused);
    daemon.current.route('GET /market/offers', refused);
    await rejection(answerMarketOffer('gh', false));
    await rejection(listMarketOffers());
    expect(daemon.current.requests.map((r) => r.method + ' ' + r.path)).toEqual([
      'POST /market/offers/gh',
      'GET /market/offers',
    ]);
  });

  it('reads offers and answers, dropping offers it cannot show', async () => {
    daemon.current.route('GET /market/offers', {
      json: {
        autoUpdate: 0,
        offers: [
          {
            id: 'gh',
            kind: 'mcp',
            reason: 'launch_changed',
            version: '2',
            fromVersion: '1',
            launch: { transport: 'stdio', command: 'npx', args: ['-y', 7, 'gh'], env_keys: ['GH_TOKEN'] },
          },
          { id: 'x', kind: 'plugin', reason: 'because' },
          { id: 'y', kind: 'theme', reason: 'default_install' },
        ],
      },
    });
    daemon.current.route('POST /market/offers/a%2Fb', {
      json: { accepted: true, serverName: 'gh', envKeys: ['GH_TOKEN', 1] },
    });
    const offers = await listMarketOffers();
    expect(offers.autoUpdate).toBe(true);
    expect(offers.offers.map((o) => o.id)).toEqual(['gh']);
    expect(offers.offers[0]).toMatchObject({ displayName: 'gh', launch: { args: ['-y', 'gh'], header_keys: [] } });
    expect(await answerMarketOffer('a/b', true)).toEqual({ accepted: true, serverName: 'gh', envKeys: ['GH_TOKEN'] });
    expect(daemon.current.requests.at(-1)!.body).toEqual({ accept: true });
  });

  it('words the reason and the launch line', () => {
    const offer = (o: Partial<MarketOffer>): MarketOffer => ({
      id: 'p',
      kind: 'plugin',
      reason: 'default_install',
      version: '3',
      fromVersion: null,
      displayName: 'p',
      description: '',
      changelog: '',
      launch: null,
      ...o,
    });
    expect(offerReasonText(offer({}))).toBe(
      'Рекомендуется всем пользователям. Плагин ставится только с вашего согласия.',
    );
    expect(offerReasonText(offer({ kind: 'mcp' }))).toBe(
      'Рекомендуется всем пользователям. MCP-сервер ставится только с вашего согласия.',
    );
    expect(offerReasonText(offer({ reason: 'launch_changed', fromVersion: '2' }))).toBe(
      'Новая версия 3 (сейчас 2) запускает другую команду — обновление ждёт вашего согласия.',
    );
    expect(offerLaunchText({ transport: 'stdio', command: 'npx', args: ['', '-y', 'gh'], url: null })).toBe(
      'npx -y gh',
    );
    expect(offerLaunchText({ transport: 'http', command: 'npx', args: [], url: 'https://x/mcp' })).toBe(
      'https://x/mcp',
    );
  });

  it('starts an offered server and words its state', async () => {
    daemon.current.route('POST /mcp/gh/start', { json: { state: 'failed', lastError: 'no GH_TOKEN' } });
    daemon.current.route('POST /mcp/up/start', { json: { state: '' } });
    daemon.current.route('POST /mcp/odd/start', { raw: 'ok', type: 'text/plain' });
    expect(await startOfferedServer('gh')).toBe('Установлено, но подключить не удалось: no GH_TOKEN');
    expect(await startOfferedServer('up')).toBe('Установлено, сервер подключается — состояние: неизвестно');
    expect((await rejection(startOfferedServer('odd')))?.message).toBe('Демон ответил ошибкой 200');
    expect(daemon.current.requests[0]!.headers['x-quor-token']).toBe('tok');
  });
});

describe('skills and MCP servers', () => {
  it.each([
    ['a success that is not JSON', { raw: '<html>', type: 'text/html' }, 'Демон ответил не JSON'],
    ['a 403 without a body', { status: 403, raw: '' }, daemonErrorText(403)],
    ['isError on a success', { json: { isError: true, error: 'registry broken' } }, 'registry broken'],
    [
      'a failure status with a body',
      { status: 404, json: { error: 'no such endpoint: /skills', code: 'NOT_FOUND' } },
      'no such endpoint: /skills',
    ],
  ])('%s is refused with its text', async (_name, answer, text) => {
    daemon.current.route('GET /skills', answer);
    const error = await rejection(listSkills());
    expect(error).toBeInstanceOf(Error);
    expect(error).not.toBeInstanceOf(DaemonUnreachableError);
    expect(error?.message).toBe(text);
  });

  it('a failure without a body means the daemon is unreachable', async () => {
    daemon.current.route('GET /mcp/servers', { status: 502, raw: '<html>bad gateway</html>', type: 'text/html' });
    expect(await rejection(listMcpServers())).toBeInstanceOf(DaemonUnreachableError);
  });

  it('reads skills and servers with their defaults', async () => {
    daemon.current.route('GET /skills', {
      json: { skills: [{ name: 'notes', source: 'vendor', version: '', tags: ['a', 1] }, { source: 'user' }] },
    });
    daemon.current.route('GET /mcp/servers', {
      json: {
        servers: [
          { config: { serverName: 'gh', transport: 'sse', args: ['x', 2] } },
          { server_name: 'web', id: 'mcp-web', transport: 'http', enabled: false, state: 'ready' },
          { config: { id: 'x' } },
        ],
      },
    });
    expect(await listSkills()).toEqual([
      { name: 'notes', description: '', version: null, tags: ['a'], source: 'builtin', shadowedBy: null },
    ]);
    const servers = await listMcpServers();
    expect(servers.map((s) => [s.config.id, s.config.transport, s.config.enabled, s.state])).toEqual([
      ['gh', 'stdio', true, 'stopped'],
      ['mcp-web', 'http', false, 'ready'],
    ]);
    // Reads carry the token too: the daemon answers nothing but its health check without it.
    expect(daemon.current.requests.every((r) => r.headers['x-quor-token'] === 'tok')).toBe(true);
  });

  it('encodes outside names in paths and sends the token with every call', async () => {
    daemon.current.route('POST /mcp/a%2F..%2Fb/start', {
      json: { state: 'ready', tools: [{ name: 't', description: 'd' }, { description: 'nameless' }] },
    });
    daemon.current.route('DELETE /mcp/servers/mcp-a%3Fx', { json: {} });
    daemon.current.route('GET /skills/..%2Fsecret', { json: { body: 'b' } });
    expect(await startMcpServer('a/../b')).toEqual({
      state: 'ready',
      lastError: '',
      tools: [{ name: 't', description: 'd' }],
    });
    await deleteMcpServer('mcp-a?x');
    expect((await readSkill('../secret')).name).toBe('../secret');
    expect(daemon.current.requests.map((r) => [r.method, r.headers['x-quor-token'] ?? null])).toEqual([
      ['POST', 'tok'],
      ['DELETE', 'tok'],
      ['GET', 'tok'],
    ]);
  });

  it('finds an installed item’s server by id, then by the id as name, then by its name', () => {
    const s = (id: string, name: string) => normalizeMcpServer({ id, server_name: name })!;
    const servers = [s('one', 'github'), s('gh', 'other'), s('x', 'gh')];
    expect(findInstalledServer({ id: 'gh', name: 'github' }, servers)?.config.id).toBe('gh');
    expect(findInstalledServer({ id: 'nope', name: 'gh' }, servers)?.config.id).toBe('x');
    expect(findInstalledServer({ id: 'github' }, servers)?.config.id).toBe('one');
    expect(findInstalledServer({ id: 'nope', name: '' }, servers)).toBeNull();
  });
});

describe('the MCP form', () => {
  it.each([
    ['', 'stdio', 'npx', '', 'Укажите имя сервера'],
    ['GitHub', 'stdio', 'npx', '', 'Имя сервера: только a-z, 0-9, «_» и «-»'],
    ['gh', 'stdio', '  ', '', 'Для stdio нужна команда запуска'],
    ['gh', 'http', '', ' ', 'Для HTTP нужен URL'],
    ['gh', 'http', '', 'http://192.168.1.5:8080', 'URL: https://… либо http://localhost (локальный сервер)'],
    ['gh', 'http', '', 'http://localhost.evil.com/mcp', 'URL: https://… либо http://localhost (локальный сервер)'],
    ['gh', 'http', '', 'ftp://host/mcp', 'URL: https://… либо http://localhost (локальный сервер)'],
    ['gh', 'http', '', 'https:///mcp', 'URL: https://… либо http://localhost (локальный сервер)'],
    ['gh', 'http', '', 'http://localhost:8080/mcp', ''],
    ['gh', 'http', '', 'http://127.0.0.1', ''],
    ['gh', 'http', '', ' https://mcp.example.com/mcp ', ''],
    [' gh_2-x ', 'stdio', 'npx', '', ''],
  ] as const)('%j %s %j %j', (name, transport, command, url, error) => {
    expect(validateMcpServerForm(name, transport, command, url)).toBe(error);
  });

  it('builds the configuration it sends', () => {
    expect(
      mcpServerConfigFromForm({
        name: ' gh ',
        transport: 'stdio',
        command: ' npx ',
        args: ' -y  @scope/server ',
        url: 'x',
        enabled: true,
      }),
    ).toEqual({
      id: 'mcp-gh',
      server_name: 'gh',
      transport: 'stdio',
      enabled: true,
      command: 'npx',
      args: ['-y', '@scope/server'],
    });
    expect(
      mcpServerConfigFromForm({
        name: 'web',
        transport: 'http',
        command: 'x',
        args: '',
        url: ' https://a/mcp ',
        enabled: false,
      }),
    ).toEqual({
      id: 'mcp-web',
      server_name: 'web',
      transport: 'http',
      enabled: false,
      url: 'https://a/mcp',
    });
  });
});

describe('the local catalogue', () => {
  it.each([
    [{ status: 500, json: { error: 'catalog file broken' } }, 'catalog file broken'],
    [{ status: 500, json: {} }, 'Маркет ответил ошибкой 500'],
    [{ raw: 'plain', type: 'text/plain' }, 'Маркет ответил не JSON'],
  ])('a bad read %j shows %j', async (answer, text) => {
    daemon.current.route('GET /market/catalog', answer);
    expect((await rejection(listLocalCatalog()))?.message).toBe(text);
  });

  it('does not consult isError on reads and keeps only known kinds', async () => {
    daemon.current.route('GET /market/catalog', {
      json: {
        isError: true,
        items: [
          { id: 'a', kind: 'skill' },
          { id: 'b', kind: 'theme' },
        ],
      },
    });
    expect((await listLocalCatalog()).map((i) => [i.id, i.name])).toEqual([['a', 'a']]);
  });

  it('an install answer without the entry keeps the catalogue item’s fields', async () => {
    daemon.current.route('POST /market/install', { raw: 'done', type: 'text/plain' });
    const item = {
      id: 'notes',
      kind: 'plugin' as const,
      name: 'notes',
      version: '1.2',
      sha256: 'abc',
      tags: [],
      download_url: '',
    };
    expect(await installFromLocalCatalog(item)).toEqual({
      id: 'notes',
      kind: 'plugin',
      version: '1.2',
      sha256: 'abc',
      installed_at: '',
    });
    expect(daemon.current.requests[0]).toMatchObject({ body: { id: 'notes' }, headers: { 'x-quor-token': 'tok' } });
    daemon.current.route('POST /market/install', { status: 409, raw: '' });
    expect((await rejection(installFromLocalCatalog(item)))?.message).toBe('Демон ответил ошибкой 409');
  });
});

describe('reports and publishing', () => {
  it('sends the administrator key only when there is one, and the token with every call', async () => {
    daemon.current.route('GET /reports', {
      json: { reports: [{ id: 'r1', kind: 'crash', status: 'done', title: '' }, { kind: 'bug' }] },
    });
    daemon.current.route('POST /reports/r%2F1/status', { json: {} });
    const reports = await listReports('triage', 'k1');
    await listReports('all', '');
    await setReportStatus('r/1', 'fixed', 'k2');
    expect(reports).toEqual([
      {
        id: 'r1',
        kind: 'issue',
        status: 'new',
        title: '(без заголовка)',
        description: '',
        app_version: '',
        os: '',
        created_at: '',
        admin_note: '',
      },
    ]);
    const seen = daemon.current.requests.map((r) => [
      r.path,
      r.query['status'] ?? null,
      r.headers['x-admin-key'] ?? null,
      r.headers['x-quor-token'] ?? null,
    ]);
    expect(seen).toEqual([
      ['/reports', 'triage', 'k1', 'tok'],
      ['/reports', null, null, 'tok'],
      ['/reports/r%2F1/status', null, 'k2', 'tok'],
    ]);
  });

  it('names the route a development server did not forward, and keeps the status of a refusal', async () => {
    daemon.current.route('POST /admin/publish', { raw: '<!doctype html>', type: 'text/html' });
    expect(
      (
        await rejection(
          publishToLocalCatalog(
            {
              kind: 'skill',
              name: 'n',
              display_name: '',
              description: '',
              version: '',
              author: '',
              tags: [],
              artifact_files: { 'SKILL.md': '#' },
            },
            'k',
          ),
        )
      )?.message,
    ).toBe('Ответ не от демона: маршрут /admin не проксируется (vite.config.ts)');
    daemon.current.route('GET /reports', { status: 403, raw: '' });
    const error = await rejection(listReports('all', ''));
    expect(error).toBeInstanceOf(DaemonRequestError);
    expect(error).toMatchObject({ status: 403, code: '' });
    daemon.current.route('GET /reports', { json: [] });
    expect((await rejection(listReports('all', '')))?.message).toBe('Демон ответил не JSON');
  });

  it.each([
    ['{"SKILL.md": "# Notes"}', { files: { 'SKILL.md': '# Notes' } }],
    ['{', /^Артефакт: некорректный JSON — /],
    ['["SKILL.md"]', /JSON-объект.*SKILL\.md/],
    ['{"SKILL.md": 1}', /^Артефакт: содержимое «SKILL\.md» должно быть строкой$/],
    ['{}', /^Артефакт: нужен хотя бы один файл$/],
  ])('artifact field %j', (input, want) => {
    const got = parseArtifactFiles(input);
    if (want instanceof RegExp) expect('error' in got ? got.error : '').toMatch(want);
    else expect(got).toEqual(want);
  });
});

describe('opening links', () => {
  it.each(['javascript:alert(1)', 'file:///etc/passwd', 'not a url'])(
    'refuses %j before anything opens',
    async (url) => {
      expect((await rejection(openExternalLink(url)))?.message).toBe('Открываются только адреса http и https');
      expect(daemon.current.requests).toHaveLength(0);
    },
  );
});
