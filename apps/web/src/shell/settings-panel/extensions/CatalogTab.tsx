// The public market tab: the catalogue from the market host, installs of verified artifacts into the
// daemon, what the daemon already has, and the daemon's install offers.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Badge, Button, EmptyState, LoadingPlaceholder, Select, TextField } from '@quor/ui';
import {
  findInstalledServer,
  installRemote,
  listInstalled,
  listMcpServers,
  neededKeys,
  neededKeysNote,
  offerLaunchText,
  reloadSkills,
  serverStateWord,
  startMcpServer,
  startOutcomeText,
  stopMcpServer,
  uninstallExtension,
  type ExtensionKind,
  type InstalledExtension,
  type McpServerEntry,
} from '../../../daemon/extensionClients';
import { errorMessage, isAbortFailure } from '../../../values';
import {
  MarketError,
  downloadAndVerify,
  fetchMarketCatalog,
  installErrorText,
  remoteInstallItem,
  type MarketItem,
} from '../../extensions/market';
import { encodeBase64 } from '../../extensions/minisign';
import { usePanelDeps } from '../panelDeps';
import {
  STATE_BADGES,
  installedRows,
  isRunningState,
  itemTitle,
  marketSizeText,
  shownItems,
  type InstalledRow,
} from './catalogLogic';
import { OffersBlock } from './OffersBlock';
import {
  Changelog,
  INSTALLED_UNKNOWN_NOTE,
  KIND_FILTERS,
  KIND_LABELS,
  OutcomeLine,
  RemoveButton,
  countText,
  isUnreachable,
  useLoadScope,
  useOutcomes,
} from './shared';

const KIND_GLYPHS: Record<ExtensionKind, string> = { skill: '✦', mcp: '⌁', plugin: '◇' };

type CatalogState = { state: 'loading' | 'ready' | 'offline' | 'error'; items: MarketItem[]; text: string };

/** A server row's state after a start or stop answer. */
function withState(
  servers: McpServerEntry[],
  target: McpServerEntry,
  state: string,
  lastError: string,
): McpServerEntry[] {
  return servers.map((s) => (s.config.id === target.config.id ? { ...s, state, lastError } : s));
}

/** The launch an MCP item would register; it is not covered by the artifact's signature. */
function launchOf(item: MarketItem): string {
  return item.kind === 'mcp' && item.mcp ? offerLaunchText(item.mcp) : '';
}

export function CatalogTab() {
  const { marketDeps } = usePanelDeps();
  const scope = useLoadScope();
  const [catalog, setCatalog] = useState<CatalogState>({ state: 'loading', items: [], text: '' });
  const [installed, setInstalled] = useState<InstalledExtension[]>([]);
  const [installedKnown, setInstalledKnown] = useState(false);
  const [servers, setServers] = useState<McpServerEntry[]>([]);
  const [serversKnown, setServersKnown] = useState(false);
  const [installedNote, setInstalledNote] = useState<string | null>(null);
  const [mcpNote, setMcpNote] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [kind, setKind] = useState<'all' | ExtensionKind>('all');
  const [busy, setBusy] = useState<{ id: string; label: string } | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [offersGeneration, setOffersGeneration] = useState(0);
  const acting = useRef(false);
  const { outcomes, set: setOutcome, clear: clearOutcome } = useOutcomes();

  const readInstalled = useCallback(
    async (signal?: AbortSignal): Promise<InstalledExtension[] | null> => {
      try {
        const list = await listInstalled(signal);
        if (!scope.alive() || signal?.aborted) return null;
        setInstalled(list);
        setInstalledKnown(true);
        setInstalledNote(null);
        return list;
      } catch (error) {
        if (!scope.alive() || isAbortFailure(error, signal)) return null;
        setInstalled([]);
        setInstalledKnown(false);
        setInstalledNote(INSTALLED_UNKNOWN_NOTE);
        return null;
      }
    },
    [scope],
  );

  const readServers = useCallback(
    async (signal?: AbortSignal): Promise<McpServerEntry[] | null> => {
      try {
        const list = await listMcpServers(signal);
        if (!scope.alive() || signal?.aborted) return null;
        setServers(list);
        setServersKnown(true);
        setMcpNote(null);
        return list;
      } catch (error) {
        if (!scope.alive() || isAbortFailure(error, signal)) return null;
        setServers([]);
        setServersKnown(false);
        setMcpNote(
          isUnreachable(error)
            ? 'Демон недоступен — состояние MCP-серверов неизвестно.'
            : `Список MCP-серверов недоступен: ${installErrorText(error)}`,
        );
        return null;
      }
    },
    [scope],
  );

  const load = useCallback(() => {
    const signal = scope.signal();
    setInstalledNote(null);
    setMcpNote(null);
    setCatalog({ state: 'loading', items: [], text: '' });
    fetchMarketCatalog(signal, marketDeps).then(
      (c) => {
        if (scope.alive() && !signal.aborted) setCatalog({ state: 'ready', items: c.items, text: '' });
      },
      (error: unknown) => {
        if (!scope.alive() || isAbortFailure(error, signal)) return;
        const offline = error instanceof MarketError && error.code === 'offline';
        setCatalog({
          state: offline ? 'offline' : 'error',
          items: [],
          text: errorMessage(error) || 'Не удалось выполнить запрос',
        });
      },
    );
    void readInstalled(signal);
    void readServers(signal);
  }, [scope, marketDeps, readInstalled, readServers]);

  useEffect(load, [load]);

  /** Runs one action of the tab; clicks while another runs are ignored. */
  const act = useCallback(
    async (
      id: string,
      label: string,
      run: (relabel: (l: string) => void) => Promise<{ ok: true; text: string } | { ok: false; text: string }>,
      retry: () => void,
    ) => {
      if (acting.current) return;
      acting.current = true;
      clearOutcome(id);
      setBusy({ id, label });
      try {
        const result = await run((l) => scope.alive() && setBusy({ id, label: l }));
        if (scope.alive())
          setOutcome(
            id,
            result.ok ? { tone: 'success', text: result.text } : { tone: 'error', text: result.text, retry },
          );
      } catch (error) {
        if (scope.alive()) setOutcome(id, { tone: 'error', text: installErrorText(error), retry });
      } finally {
        acting.current = false;
        if (scope.alive()) setBusy(null);
      }
    },
    [clearOutcome, setOutcome, scope],
  );

  const install = useCallback(
    (item: MarketItem): void => {
      setConfirming(null);
      void act(
        item.id,
        'Загрузка…',
        async (relabel) => {
          const bytes = await downloadAndVerify(item, undefined, marketDeps);
          relabel('Установка…');
          await installRemote(remoteInstallItem(item), encodeBase64(bytes));
          await readInstalled();
          if (item.kind === 'mcp') {
            const list = await readServers();
            if (!list) return { ok: true, text: 'Установлено, но состояние сервера неизвестно: список MCP недоступен' };
            const server = findInstalledServer(item, list);
            if (!server) return { ok: true, text: 'Установлено. Сервер зарегистрирован, но не найден в списке MCP' };
            const answer = await startMcpServer(server.config.server_name);
            const state = answer.state || 'starting';
            if (scope.alive()) setServers((all) => withState(all, server, state, answer.lastError));
            return { ok: true, text: startOutcomeText(state, answer.lastError, serverStateWord(state)) };
          }
          if (item.kind === 'skill') {
            try {
              await reloadSkills();
              return { ok: true, text: 'Установлено, список навыков обновлён' };
            } catch (error) {
              return {
                ok: true,
                text: `Установлено, но список навыков не обновился: ${errorMessage(error) || 'неизвестная ошибка'}`,
              };
            }
          }
          return { ok: true, text: 'Установлено' };
        },
        () => install(item),
      );
    },
    [act, marketDeps, readInstalled, readServers, scope],
  );

  const uninstall = useCallback(
    (row: InstalledRow): void => {
      const name = row.item?.name || row.id;
      void act(
        row.id,
        'Удаление…',
        async () => {
          await uninstallExtension(row.id);
          if (scope.alive()) {
            setInstalled((all) => all.filter((e) => e.id !== row.id));
            setServers((all) => all.filter((s) => s.config.id !== row.id && s.config.server_name !== name));
          }
          await Promise.all([readInstalled(), readServers()]);
          return { ok: true, text: 'Удалено' };
        },
        () => uninstall(row),
      );
    },
    [act, readInstalled, readServers, scope],
  );

  const toggleServer = useCallback(
    (row: InstalledRow, start: boolean): void => {
      const retry = () => toggleServer(row, start);
      const server = findInstalledServer(
        { id: row.id, name: row.item?.name ?? row.server?.config.server_name },
        servers,
      );
      if (!server) {
        setOutcome(row.id, { tone: 'error', text: 'Сервер зарегистрирован, но не найден в списке MCP', retry });
        return;
      }
      void act(
        row.id,
        start ? 'Запуск…' : 'Отключение…',
        async () => {
          try {
            const answer = start
              ? await startMcpServer(server.config.server_name)
              : { ...(await stopMcpServer(server.config.server_name)), lastError: '' };
            const state = answer.state || (start ? 'starting' : 'stopped');
            if (scope.alive()) setServers((all) => withState(all, server, state, answer.lastError));
            if (start && state === 'failed')
              return { ok: false, text: answer.lastError || 'Не удалось подключить сервер' };
            return { ok: true, text: start ? 'Подключено' : 'Отключено' };
          } catch (error) {
            void readServers();
            throw error;
          }
        },
        retry,
      );
    },
    [act, readServers, servers, setOutcome, scope],
  );

  const shown = useMemo(() => shownItems(catalog.items, kind, query), [catalog.items, kind, query]);
  const installedById = useMemo(() => new Map(installed.map((e) => [e.id, e])), [installed]);
  const rows = useMemo(() => installedRows(installed, servers, catalog.items), [installed, servers, catalog.items]);
  const count = countText(
    catalog.state === 'loading',
    catalog.state === 'offline' || catalog.state === 'error',
    'каталог недоступен',
    shown.length,
    catalog.items.length,
  );

  return (
    <section className="quor-ext-tab" data-tab="catalog" aria-label="Публичный маркет">
      <div className="quor-ext-bar">
        <TextField label="Поиск расширений" value={query} onChange={setQuery} />
        <Select
          label="Тип записи"
          value={kind}
          onChange={(v) => setKind(v as 'all' | ExtensionKind)}
          options={KIND_FILTERS}
        />
        <span className="quor-ext-count">{count}</span>
      </div>
      {installedNote ? <p className="quor-settings-note">{installedNote}</p> : null}
      {mcpNote ? <p className="quor-settings-note">{mcpNote}</p> : null}

      <OffersBlock generation={offersGeneration} onAnswered={load} />

      <div className="quor-ext-label">Публичный каталог</div>
      {catalog.state === 'loading' ? (
        <LoadingPlaceholder label="Загрузка каталога…" />
      ) : catalog.state === 'offline' || catalog.state === 'error' ? (
        <EmptyState
          title={catalog.state === 'offline' ? 'Публичный каталог недоступен' : 'Не удалось загрузить каталог'}
          description={catalog.text}
          action={<Button onClick={load}>Повторить</Button>}
        />
      ) : catalog.items.length === 0 ? (
        <EmptyState
          title="Каталог пуст"
          description="В публичном каталоге пока ничего нет"
          action={<Button onClick={load}>Обновить</Button>}
        />
      ) : shown.length === 0 ? (
        <EmptyState title="Ничего не найдено" description="Ни один элемент не совпал с фильтром" />
      ) : (
        <ul className="quor-ext-cards">
          {shown.map((item) => {
            const title = itemTitle(item);
            const entry = installedById.get(item.id);
            const keys = neededKeys(item.mcp);
            const isBusy = busy?.id === item.id;
            const launch = launchOf(item);
            return (
              <li key={item.id} className="quor-ext-card" data-item={item.id}>
                <div className="quor-ext-card__icon" aria-hidden="true">
                  <span>{title.charAt(0).toLocaleUpperCase('ru-RU') || '·'}</span>
                  <span className="quor-ext-card__glyph">{KIND_GLYPHS[item.kind]}</span>
                </div>
                <div className="quor-ext-card__body">
                  <div className="quor-ext-card__title" title={item.id}>
                    {title}
                  </div>
                  <div className="quor-ext-card__author">{item.author || KIND_LABELS[item.kind]}</div>
                  <p className="quor-ext-card__description">{item.description || 'Описание не опубликовано.'}</p>
                  <div className="quor-ext-badges">
                    {item.featured ? <Badge variant="accent">Рекомендуемое</Badge> : null}
                    <Badge>{KIND_LABELS[item.kind]}</Badge>
                    {entry ? <Badge variant="success">Установлено</Badge> : null}
                    {entry && entry.version !== item.version ? (
                      <Badge variant="warning">{`Доступна v${item.version}`}</Badge>
                    ) : null}
                  </div>
                  <Changelog version={item.version} text={item.changelog} />
                  {keys.length > 0 ? <p className="quor-settings-note">{neededKeysNote(keys)}</p> : null}
                  <OutcomeLine outcome={outcomes[item.id]} onHide={() => clearOutcome(item.id)} />
                  <div className="quor-ext-meta" title={`sha256 ${item.sha256}`}>
                    {[item.author, item.version ? `v${item.version}` : '', marketSizeText(item.size)]
                      .filter((p) => p !== '')
                      .join(' · ')}
                  </div>
                  {confirming === item.id ? (
                    <div className="quor-ext-confirm" role="group" aria-label="Подтверждение установки">
                      <p>
                        {item.mcp?.transport === 'http' ? 'Подключается к' : 'Будет запущено'}: <code>{launch}</code>
                      </p>
                      <p className="quor-settings-note">
                        Команда запуска не входит в подписанный файл — проверьте её перед установкой.
                      </p>
                      <Button variant="primary" size="sm" onClick={() => install(item)}>
                        Подтвердить установку
                      </Button>
                      <Button variant="ghost" size="sm" onClick={() => setConfirming(null)}>
                        Отмена
                      </Button>
                    </div>
                  ) : null}
                </div>
                <div className="quor-ext-card__action">
                  {entry ? (
                    <Button size="sm" disabled aria-label="Установлено" title="Установлено">
                      Готово
                    </Button>
                  ) : (
                    <Button
                      size="sm"
                      variant="primary"
                      disabled={busy !== null && !isBusy}
                      loading={isBusy}
                      onClick={() => (launch ? setConfirming(item.id) : install(item))}
                    >
                      {isBusy ? busy.label : 'Установить'}
                    </Button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}

      {rows.length > 0 ? (
        <>
          <div className="quor-ext-label">Установлено в демоне</div>
          <ul className="quor-ext-rows">
            {rows.map((row) => {
              const keys = neededKeys(row.item?.mcp);
              const isBusy = busy?.id === row.id;
              const running = row.server ? isRunningState(row.server.state) : false;
              return (
                <li key={row.key} className="quor-ext-row" data-row={row.id}>
                  <div className="quor-ext-row__main">
                    <span className="quor-settings-mono" title={row.id}>
                      {row.name}
                    </span>
                    <Badge>{KIND_LABELS[row.kind]}</Badge>
                    {row.kind === 'mcp' && row.server ? (
                      <Badge variant={STATE_BADGES[row.server.state] ?? 'neutral'}>
                        {serverStateWord(row.server.state)}
                      </Badge>
                    ) : null}
                    {row.kind === 'mcp' && !row.server && serversKnown ? <Badge>нет в списке MCP</Badge> : null}
                    {installedKnown && !row.entry ? <Badge>не из маркета</Badge> : null}
                    {row.version ? <span className="quor-ext-meta">{`v${row.version}`}</span> : null}
                  </div>
                  {keys.length > 0 ? <p className="quor-settings-note">{neededKeysNote(keys)}</p> : null}
                  {row.server?.lastError ? (
                    <p className="quor-settings-note quor-settings-note--alert">{row.server.lastError}</p>
                  ) : null}
                  <OutcomeLine outcome={outcomes[row.id]} onHide={() => clearOutcome(row.id)} />
                  <div className="quor-ext-row__actions">
                    {row.kind === 'mcp' && row.server ? (
                      <Button
                        size="sm"
                        disabled={busy !== null}
                        loading={isBusy && busy.label !== 'Удаление…'}
                        onClick={() => toggleServer(row, !running)}
                      >
                        {isBusy && busy.label !== 'Удаление…' ? busy.label : running ? 'Отключить' : 'Подключить'}
                      </Button>
                    ) : null}
                    {row.entry ? (
                      <RemoveButton
                        name={row.name}
                        busy={isBusy && busy.label === 'Удаление…'}
                        disabled={busy !== null}
                        onRemove={() => uninstall(row)}
                      />
                    ) : null}
                  </div>
                </li>
              );
            })}
          </ul>
        </>
      ) : null}

      <footer className="quor-ext-footer">
        <span>Подпись и sha256 проверяются по закреплённому ключу до установки в демон</span>
        <Button
          size="sm"
          variant="ghost"
          onClick={() => {
            load();
            setOffersGeneration((g) => g + 1);
          }}
        >
          Обновить
        </Button>
      </footer>
    </section>
  );
}
