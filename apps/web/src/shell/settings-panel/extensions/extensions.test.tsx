import { createHash } from 'node:crypto';
import { act, fireEvent, renderHook, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { startFakeDaemon, withFakeDaemon, type FakeDaemon } from '../../../engine/tools/testing/fakeDaemon';
import { makeTestSigner } from '../../extensions/testing';
import { freshStore, mountPanel } from '../testing/mountPanel';
import { localSizeText, marketSizeText, shownItems } from './catalogLogic';
import { remindersLine } from './Inventory';
import { SUCCESS_OUTCOME_MS, useOutcomes } from './shared';
import { normalizeMarketItem } from '../../extensions/market';

// One loopback server plays the daemon; a second one the market host.
const daemon = withFakeDaemon('tok', 'daemon');
const signer = makeTestSigner();
const artifact = new TextEncoder().encode('# Notes\nKeep release notes short.');
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');

async function withMarket(items: unknown[], run: (market: FakeDaemon) => Promise<void>) {
  const market = await startFakeDaemon();
  try {
    market.route('GET /v1/market/catalog', { json: { items } });
    market.route('/a/notes', { raw: artifact });
    await run(market);
  } finally {
    await market.close();
  }
}

function openSection(market?: FakeDaemon) {
  return mountPanel({
    section: 'extensions',
    deps: { marketDeps: market ? { marketHost: market.url, publicKey: signer.publicKey } : {} },
  });
}

async function openHub(tab: RegExp | string) {
  if (tab === 'catalog') fireEvent.click(screen.getAllByRole('button', { name: 'Открыть' })[0]!);
  else fireEvent.click(screen.getByRole('button', { name: tab }));
  return screen.findByRole('dialog', { name: 'Расширения' });
}

const skillItem = (market: FakeDaemon, extra: Record<string, unknown> = {}) => ({
  id: 'notes',
  kind: 'skill',
  name: 'notes',
  display_name: 'Release notes',
  version: '1.0.0',
  size: 1536,
  sha256: sha(artifact),
  download_url: `${market.url}/a/notes`,
  signature: signer.sign(artifact),
  ...extra,
});

describe('a daemon without extension routes', () => {
  it('shows every part as unavailable, with no endless loading', async () => {
    await withMarket([], async (market) => {
      openSection(market);
      // The stand-in daemon answers 404 for statistics too: the switch is locked and says why.
      expect(await screen.findByText('демон не отвечает')).toBeTruthy();
      expect(screen.getByRole('switch')).toHaveProperty('disabled', true);
      await screen.findByText(/^Настройка не прочитана: /);

      const hub = await openHub('catalog');
      await within(hub).findByText('Каталог пуст');
      await within(hub).findByText('Список установленного недоступен — статусы не подставляются.');
      await within(hub).findByText(/^Список MCP-серверов недоступен: /);

      fireEvent.click(within(hub).getByRole('button', { name: 'Навыки' }));
      await within(hub).findByText('Список недоступен');
      expect(within(hub).getByText('no route')).toBeTruthy();
      expect(within(hub).getByText('список недоступен')).toBeTruthy();

      fireEvent.click(within(hub).getByRole('button', { name: 'Локальные' }));
      await within(hub).findByText('Не удалось загрузить каталог');
      expect(within(hub).queryByRole('status', { busy: true })).toBeNull();
    });
  });
});

describe('the skills tab', () => {
  it.each([
    ["with a project open it asks for the project's registry", '/proj/p', { workspace: '/proj/p' }],
    ["without a project it asks for the daemon's own", null, {}],
  ])('%s', async (_name, path, query) => {
    const store = freshStore();
    if (path) {
      const ws = store.createWorkspace('P', 'code', path);
      const s = store.createSession({ workspace_id: ws.id, title: 'T', model: '' });
      store.setLastLocation({ workspaceId: ws.id, sessionId: s.id });
    }
    daemon.current.route('GET /skills', (r) =>
      r.query['workspace'] === path || (!path && !('workspace' in r.query))
        ? { json: { skills: [{ name: 'deploy', source: path ? 'project' : 'user' }] } }
        : { status: 404, json: { error: 'the workspace does not exist', code: 'WORKSPACE_UNAVAILABLE' } },
    );
    daemon.current.route('GET /skills/deploy', { json: { name: 'deploy', body: 'Шаги выкладки', path: 'SKILL.md' } });
    mountPanel({ section: 'extensions', store });
    const hub = await openHub(/^Навыки/);
    fireEvent.click(await within(hub).findByRole('button', { name: 'Открыть инструкции навыка deploy' }));
    await within(hub).findByText('Шаги выкладки');
    const asked = daemon.current.requests.filter((r) => r.path.startsWith('/skills'));
    expect(asked.map((r) => r.query)).toEqual([query, query]);
    // A read that names a workspace carries the token.
    if (path) expect(asked.every((r) => r.headers['x-quor-token'] === 'tok')).toBe(true);
  });

  it('a refused workspace reads as such, in Russian, not as a missing feature', async () => {
    daemon.current.route('GET /skills', {
      status: 404,
      json: { error: 'the workspace "/gone" does not exist', code: 'WORKSPACE_UNAVAILABLE', isError: true },
    });
    mountPanel({ section: 'extensions' });
    const hub = await openHub(/^Навыки/);
    await within(hub).findByText(/^Рабочая папка проекта недоступна демону/);
    expect(within(hub).queryByText(/WORKSPACE_UNAVAILABLE|does not exist|не поддерживает/)).toBeNull();
  });
});

describe('installing from the public market', () => {
  it('hands the daemon exactly the verified bytes and marks the item installed', async () => {
    await withMarket([], async (market) => {
      market.route('GET /v1/market/catalog', { json: { items: [skillItem(market)] } });
      let installed: unknown[] = [];
      daemon.current.route('GET /market/installed', () => ({ json: { installed } }));
      daemon.current.route('GET /mcp/servers', { json: { servers: [] } });
      daemon.current.route('POST /market/install-remote', () => {
        installed = [{ id: 'notes', kind: 'skill', version: '1.0.0', sha256: sha(artifact) }];
        return { json: { ok: true } };
      });
      daemon.current.route('POST /skills/reload', { json: { skills: [] } });
      openSection(market);
      const hub = await openHub('catalog');
      const card = (await within(hub).findByText('Release notes')).closest('li')!;
      expect(within(card).getByText('v1.0.0 · 1,5 КБ')).toBeTruthy();
      fireEvent.click(within(card).getByRole('button', { name: 'Установить' }));
      await within(card).findByText('Установлено, список навыков обновлён');
      expect(within(card).getByRole('button', { name: 'Установлено' })).toHaveProperty('disabled', true);
      const post = daemon.current.requests.find((r) => r.path === '/market/install-remote')!;
      const body = post.body as { item: { id: string; size_bytes: number }; artifact_base64: string };
      expect([...Buffer.from(body.artifact_base64, 'base64')]).toEqual([...artifact]);
      expect(body.item).toMatchObject({ id: 'notes', size_bytes: 1536 });
      expect(post.headers['x-quor-token']).toBe('tok');
    });
  });

  it.each([
    [
      'a tampered artifact',
      { sha256: sha(new TextEncoder().encode('other')) },
      'Файл повреждён или подменён: контрольная сумма не совпала — установка отменена',
    ],
    [
      'a signature by another key',
      { signature: makeTestSigner().sign(artifact) },
      'Подпись не совпала: файл подписан не нашим ключом — установка отменена',
    ],
  ])('%s is refused and nothing reaches the daemon', async (_name, extra, text) => {
    await withMarket([], async (market) => {
      market.route('GET /v1/market/catalog', { json: { items: [skillItem(market, extra)] } });
      daemon.current.route('GET /market/installed', { json: { installed: [] } });
      openSection(market);
      const hub = await openHub('catalog');
      const card = (await within(hub).findByText('Release notes')).closest('li')!;
      fireEvent.click(within(card).getByRole('button', { name: 'Установить' }));
      expect((await within(card).findByRole('alert')).textContent).toContain(text);
      expect(within(card).getByRole('button', { name: 'Повторить' })).toBeTruthy();
      expect(daemon.current.requests.some((r) => r.path === '/market/install-remote')).toBe(false);
    });
  });

  it('shows an MCP item’s unsigned launch command and installs only once confirmed', async () => {
    await withMarket([], async (market) => {
      const mcp = skillItem(market, {
        id: 'gh',
        kind: 'mcp',
        name: 'github',
        display_name: 'GitHub',
        mcp: { transport: 'stdio', command: 'npx', args: ['-y', 'gh-mcp'] },
      });
      market.route('GET /v1/market/catalog', { json: { items: [mcp] } });
      daemon.current.route('GET /market/installed', { json: { installed: [] } });
      daemon.current.route('GET /mcp/servers', {
        json: { servers: [{ config: { id: 'gh', server_name: 'github' }, state: 'stopped' }] },
      });
      daemon.current.route('POST /market/install-remote', { json: {} });
      daemon.current.route('POST /mcp/github/start', { json: {} });
      openSection(market);
      const hub = await openHub('catalog');
      const card = (await within(hub).findByText('GitHub')).closest('li')!;
      fireEvent.click(within(card).getByRole('button', { name: 'Установить' }));
      const confirm = within(card).getByRole('group', { name: 'Подтверждение установки' });
      expect(within(confirm).getByText('npx -y gh-mcp')).toBeTruthy();
      expect(daemon.current.requests.some((r) => r.path === '/market/install-remote')).toBe(false);
      fireEvent.click(within(confirm).getByRole('button', { name: 'Подтвердить установку' }));
      // A start answer without a state reads as starting.
      await within(card).findByText('Установлено, сервер подключается — состояние: запуск');
      expect(daemon.current.requests.map((r) => `${r.method} ${r.path}`)).toContain('POST /mcp/github/start');
    });
  });
});

describe('install offers', () => {
  it('starts the server an accepted offer registered, names the missing values, and reads the offers again', async () => {
    let offers = [
      {
        id: 'gh',
        kind: 'mcp',
        reason: 'launch_changed',
        version: '2.0.0',
        fromVersion: '1.4.0',
        displayName: 'GitHub',
        launch: { transport: 'stdio', command: 'npx', args: ['-y', 'gh-mcp@2'], env_keys: ['GH_TOKEN'] },
      },
    ];
    daemon.current.route('GET /market/offers', () => ({ json: { offers } }));
    daemon.current.route('POST /market/offers/gh', () => {
      offers = [];
      return { json: { accepted: true, serverName: 'github', envKeys: ['GH_TOKEN'] } };
    });
    daemon.current.route('POST /mcp/github/start', { json: { state: 'failed', lastError: 'GH_TOKEN is not set' } });
    await withMarket([], async (market) => {
      openSection(market);
      const hub = await openHub('catalog');
      const offer = (await within(hub).findByText('GitHub')).closest('li')!;
      expect(
        within(offer).getByText(
          'Новая версия 2.0.0 (сейчас 1.4.0) запускает другую команду — обновление ждёт вашего согласия.',
        ),
      ).toBeTruthy();
      expect(within(offer).getByText('npx -y gh-mcp@2')).toBeTruthy();
      fireEvent.click(within(offer).getByRole('button', { name: 'Обновить' }));
      // The answered offer is gone from the list; its outcome stays beneath it.
      await within(hub).findByText(
        'GitHub: Установлено, но подключить не удалось: GH_TOKEN is not set. Нужны значения: GH_TOKEN.',
      );
      expect(daemon.current.requests.filter((r) => r.path === '/market/offers')).toHaveLength(2);
      expect(daemon.current.requests.find((r) => r.path === '/market/offers/gh')!.body).toEqual({ accept: true });
    });
  });
});

describe('outcomes', () => {
  it('a success fades after 5 s, an error stays until hidden', () => {
    vi.useFakeTimers();
    try {
      const { result } = renderHook(() => useOutcomes());
      act(() => {
        result.current.set('a', { tone: 'success', text: 'Установлено' });
        result.current.set('b', { tone: 'error', text: 'нет' });
      });
      act(() => {
        vi.advanceTimersByTime(SUCCESS_OUTCOME_MS - 1);
      });
      expect(Object.keys(result.current.outcomes)).toEqual(['a', 'b']);
      act(() => {
        vi.advanceTimersByTime(1);
      });
      expect(Object.keys(result.current.outcomes)).toEqual(['b']);
      act(() => {
        vi.advanceTimersByTime(60_000);
      });
      expect(Object.keys(result.current.outcomes)).toEqual(['b']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('an MCP install whose server the daemon does not list', () => {
  it('is still a success, with the not-found text', async () => {
    await withMarket([], async (market) => {
      const mcp = skillItem(market, { id: 'gh', kind: 'mcp', name: 'github', display_name: 'GitHub' });
      market.route('GET /v1/market/catalog', { json: { items: [mcp] } });
      daemon.current.route('GET /market/installed', { json: { installed: [] } });
      daemon.current.route('GET /mcp/servers', { json: { servers: [] } });
      daemon.current.route('POST /market/install-remote', { json: {} });
      openSection(market);
      const hub = await openHub('catalog');
      const card = (await within(hub).findByText('GitHub')).closest('li')!;
      fireEvent.click(within(card).getByRole('button', { name: 'Установить' }));
      expect((await within(card).findByRole('status')).textContent).toBe(
        'Установлено. Сервер зарегистрирован, но не найден в списке MCP',
      );
    });
  });
});

describe('the MCP tab', () => {
  it('refuses a plain-HTTP address off this machine and adds a local one', async () => {
    daemon.current.route('GET /mcp/servers', { json: { servers: [] } });
    daemon.current.route('POST /mcp/servers', { json: {} });
    openSection();
    const hub = await openHub(/^MCP/);
    await within(hub).findByText('MCP-серверы не настроены');
    fireEvent.click(within(hub).getByText('Добавить сервер'));
    fireEvent.change(within(hub).getByLabelText('Имя сервера'), { target: { value: 'web' } });
    fireEvent.click(within(hub).getByRole('combobox', { name: 'Транспорт' }));
    fireEvent.click(await screen.findByRole('option', { name: 'HTTP' }));
    fireEvent.change(within(hub).getByLabelText('URL'), { target: { value: 'http://192.168.1.5:8080' } });
    fireEvent.click(within(hub).getByRole('button', { name: 'Добавить' }));
    expect(within(hub).getByRole('alert').textContent).toBe('URL: https://… либо http://localhost (локальный сервер)');
    fireEvent.change(within(hub).getByLabelText('URL'), { target: { value: 'http://localhost:8080/mcp' } });
    fireEvent.click(within(hub).getByRole('button', { name: 'Добавить' }));
    await waitFor(() => expect(daemon.current.requests.filter((r) => r.path === '/mcp/servers')).toHaveLength(3));
    expect(daemon.current.requests.find((r) => r.method === 'POST')!.body).toEqual({
      id: 'mcp-web',
      server_name: 'web',
      transport: 'http',
      enabled: true,
      url: 'http://localhost:8080/mcp',
    });
  });

  it('starts a server, keeps its tools only while ready and enabled, and stops it', async () => {
    daemon.current.route('GET /mcp/servers', {
      json: { servers: [{ server_name: 'gh', command: 'npx', args: ['gh'] }] },
    });
    daemon.current.route('POST /mcp/gh/start', {
      json: { state: 'ready', tools: [{ name: 'search', description: 'Ищет' }] },
    });
    daemon.current.route('POST /mcp/gh/stop', { json: {} });
    openSection();
    const hub = await openHub(/^MCP/);
    const row = (await within(hub).findByText('gh')).closest('li')!;
    expect(within(row).getByText('npx gh')).toBeTruthy();
    fireEvent.click(within(row).getByRole('button', { name: 'Запустить' }));
    await within(row).findByText('готов');
    fireEvent.click(within(row).getByText(/1 инструмент Подробнее/));
    expect(within(row).getByText('search')).toBeTruthy();
    fireEvent.click(within(row).getByRole('button', { name: 'Остановить' }));
    await within(row).findByText('остановлен');
    expect(within(row).queryByText('search')).toBeNull();
  });
});

describe('skills, the local catalogue and the inventory', () => {
  it('shows a vendor skill as built in and reads its instructions once', async () => {
    daemon.current.route('GET /skills', {
      json: { skills: [{ name: 'notes', source: 'vendor', description: 'Заметки' }] },
    });
    daemon.current.route('GET /skills/notes', { json: { body: '# Notes', path: '/s/notes/SKILL.md' } });
    openSection();
    const hub = await openHub(/^Навыки/);
    await within(hub).findByText('Встроенный');
    expect(within(hub).getByText('1 навык')).toBeTruthy();
    fireEvent.click(within(hub).getByRole('button', { name: 'Открыть инструкции навыка notes' }));
    await within(hub).findByText('# Notes');
    fireEvent.click(within(hub).getByRole('button', { name: 'Скрыть инструкции навыка notes' }));
    fireEvent.click(within(hub).getByRole('button', { name: 'Открыть инструкции навыка notes' }));
    expect(daemon.current.requests.filter((r) => r.path === '/skills/notes')).toHaveLength(1);
  });

  it('installs from the local catalogue and keeps the item’s fields when the answer has none', async () => {
    daemon.current.route('GET /market/catalog', {
      json: { items: [{ id: 'lint', kind: 'plugin', display_name: 'Lint', size_bytes: 20480, version: '2' }] },
    });
    daemon.current.route('GET /market/installed', { json: { installed: [] } });
    daemon.current.route('POST /market/install', { json: {} });
    openSection();
    const hub = await openHub(/^Локальные/);
    const row = (await within(hub).findByText('Lint')).closest('li')!;
    expect(within(row).getByText('v2 · 20 КБ')).toBeTruthy();
    fireEvent.click(within(row).getByRole('button', { name: 'Установить' }));
    await within(row).findByRole('button', { name: 'Установлено' });
    // Removing takes two clicks.
    daemon.current.route('POST /market/uninstall', { json: {} });
    fireEvent.click(within(row).getByRole('button', { name: 'Удалить Lint' }));
    expect(daemon.current.requests.some((r) => r.path === '/market/uninstall')).toBe(false);
    fireEvent.click(within(row).getByRole('button', { name: 'Подтвердить удаление Lint' }));
    await within(row).findByRole('button', { name: 'Установить' });
    expect(daemon.current.requests.find((r) => r.path === '/market/uninstall')!.body).toEqual({ id: 'lint' });
  });

  it('opens the reminders dialog from its row', async () => {
    openSection();
    fireEvent.click(screen.getByRole('button', { name: 'Открыть напоминания' }));
    expect(await screen.findByRole('dialog', { name: 'Напоминания' })).toBeTruthy();
  });

  it('the inventory changes nothing, counts the running MCP servers and says that nothing else runs', async () => {
    daemon.current.route('GET /mcp/servers', {
      json: {
        servers: [
          { config: { server_name: 'git', transport: 'stdio', command: 'git-mcp' }, state: 'ready' },
          { config: { server_name: 'web', transport: 'http', url: 'https://x/mcp' }, state: 'stopped' },
        ],
      },
    });
    openSection();
    await act(async () => {
      fireEvent.click(screen.getByText('Подробная опись установленного'));
    });
    expect(screen.getByText('Навыки: нет данных')).toBeTruthy();
    expect(await screen.findByText('MCP-серверов: 2 сервера · запущено: 1')).toBeTruthy();
    expect(screen.getByText('Напоминания: нет сессии')).toBeTruthy();
    expect(
      screen.getByText(/^Сейчас ничего не выполняется среди воркеров и фоновых задач; состояние терминалов неизвестно/),
    ).toBeTruthy();
    expect(screen.getByText(/^Текущий набор: /)).toBeTruthy();
    expect(daemon.current.requests.every((r) => r.method === 'GET')).toBe(true);
  });
});

describe('catalogue presentation', () => {
  it('counts reminders and names the earliest, with how late it is', () => {
    const r = (due: number) => ({
      scheduleId: String(due),
      prompt: 'p',
      dueAtMillis: due,
      intervalMillis: null,
      createdAtMillis: 0,
      firedCount: 0,
      state: 'pending' as const,
    });
    const at = new Date(2026, 11, 19, 12, 0).getTime();
    expect(remindersLine([r(at + 60_000), r(at - 90 * 60_000)], at)).toBe(
      'Напоминаний: 2 напоминания · ближайшее: 19.12.2026, 10:30 · просрочено на 1 ч 30 мин',
    );
    expect(remindersLine([r(at + 60_000)], at)).toBe('Напоминаний: 1 напоминание · ближайшее: 19.12.2026, 12:01');
  });

  it('puts featured items first, then filters by kind and by a search in any field', () => {
    const items = [
      { id: 'a', kind: 'skill', sha256: 's', download_url: 'u', name: 'alpha', tags: ['Git'] },
      { id: 'b', kind: 'mcp', sha256: 's', download_url: 'u', name: 'beta', featured: true, author: 'Ёлка' },
      { id: 'c', kind: 'plugin', sha256: 's', download_url: 'u', display_name: 'Гамма' },
    ].map((i) => normalizeMarketItem(i)!);
    expect(shownItems(items, 'all', '').map((i) => i.id)).toEqual(['b', 'a', 'c']);
    expect(shownItems(items, 'skill', '').map((i) => i.id)).toEqual(['a']);
    expect(shownItems(items, 'all', ' git ').map((i) => i.id)).toEqual(['a']);
    expect(shownItems(items, 'all', 'ЁЛ').map((i) => i.id)).toEqual(['b']);
    expect(shownItems(items, 'all', 'гам').map((i) => i.id)).toEqual(['c']);
  });

  it.each([
    [2048, '2 КБ', '2 КБ'],
    [1536, '1,5 КБ', '1,5 КБ'],
    [15_000, '14,6 КБ', '15 КБ'],
    [0, '0 КБ', '0 КБ'],
  ])('%d bytes read %s in the market and %s locally', (bytes, market, local) => {
    expect([marketSizeText(bytes), localSizeText(bytes)]).toEqual([market, local]);
  });
});
