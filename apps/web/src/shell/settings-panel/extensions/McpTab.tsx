// The MCP tab: the daemon's servers with their state, start, stop and delete, and a form to add one.
import { useCallback, useEffect, useState } from 'react';
import { Badge, Button, EmptyState, LoadingPlaceholder, Select, Switch, TextField, countRu } from '@quor/ui';
import {
  addMcpServer,
  deleteMcpServer,
  listMcpServers,
  mcpServerConfigFromForm,
  offerLaunchText,
  startMcpServer,
  stopMcpServer,
  validateMcpServerForm,
  type McpServerEntry,
  type McpTool,
} from '../../../daemon/extensionClients';
import { daemonUnreachableMessage } from '../../../daemon/transport';
import { errorMessage, isAbortFailure } from '../../../values';
import { Note } from '../layout';
import { STATE_BADGES, isRunningState } from './catalogLogic';
import { RemoveButton, failureText, isUnreachable, useLoadScope, useRowActions } from './shared';

const STATE_LABELS: Record<string, string> = {
  configured: 'настроен',
  starting: 'запуск',
  initialized: 'инициализация',
  ready: 'готов',
  failed: 'ошибка',
  stopped: 'остановлен',
};
const STARTABLE = new Set(['stopped', 'configured', 'failed']);

type ListState =
  { state: 'loading' } | { state: 'ready' } | { state: 'unreachable' } | { state: 'error'; text: string };
const EMPTY_FORM = { name: '', transport: 'stdio' as 'stdio' | 'http', command: '', args: '', url: '', enabled: true };
const keepsTools = (s: McpServerEntry) => s.config.enabled && s.state === 'ready';

export function McpTab() {
  const scope = useLoadScope();
  const [list, setList] = useState<ListState>({ state: 'loading' });
  const [servers, setServers] = useState<McpServerEntry[]>([]);
  const [tools, setTools] = useState<Record<string, McpTool[]>>({});
  const [shownTools, setShownTools] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState(EMPTY_FORM);
  const [formError, setFormError] = useState('');
  const [saving, setSaving] = useState(false);
  const text = (name: 'name' | 'command' | 'args' | 'url', label: string, placeholder: string) => (
    <TextField
      label={label}
      placeholder={placeholder}
      mono
      value={form[name]}
      onChange={(value) => setForm((f) => ({ ...f, [name]: value }))}
    />
  );

  const load = useCallback(() => {
    setList({ state: 'loading' });
    listMcpServers(scope.signal()).then(
      (got) => {
        if (!scope.alive()) return;
        setServers(got);
        setList({ state: 'ready' });
        const keep = new Set(got.filter(keepsTools).map((s) => s.config.id));
        setTools((all) => Object.fromEntries(Object.entries(all).filter(([id]) => keep.has(id))));
      },
      (error: unknown) => {
        if (!scope.alive() || isAbortFailure(error)) return;
        setList(
          isUnreachable(error)
            ? { state: 'unreachable' }
            : { state: 'error', text: failureText(error, 'Список MCP-серверов недоступен') },
        );
      },
    );
  }, [scope]);

  useEffect(load, [load]);

  const update = (id: string, patch: Partial<McpServerEntry>) =>
    setServers((all) => all.map((s) => (s.config.id === id ? { ...s, ...patch } : s)));

  const { busy, rowErrors, act: actOn } = useRowActions(scope);
  const act = (server: McpServerEntry, label: string, run: () => Promise<void>, fallback: string) =>
    actOn(server.config.id, label, run, fallback);

  const start = (server: McpServerEntry) =>
    act(
      server,
      'Запуск…',
      async () => {
        const answer = await startMcpServer(server.config.server_name);
        if (!scope.alive()) return;
        const state = answer.state || 'starting';
        update(server.config.id, {
          state,
          lastError: state === 'failed' && !answer.lastError ? 'Запуск не удался' : answer.lastError,
        });
        setTools((all) => {
          const next = { ...all };
          if (state === 'ready' && server.config.enabled) next[server.config.id] = answer.tools;
          else delete next[server.config.id];
          return next;
        });
      },
      'Запуск не удался',
    );

  const stop = (server: McpServerEntry) =>
    act(
      server,
      'Остановка…',
      async () => {
        const answer = await stopMcpServer(server.config.server_name);
        if (!scope.alive()) return;
        update(server.config.id, { state: answer.state || 'stopped', lastError: '' });
        setTools((all) => {
          const next = { ...all };
          delete next[server.config.id];
          return next;
        });
      },
      'Остановка не удалась',
    );

  const remove = (server: McpServerEntry) =>
    act(
      server,
      'Удаление…',
      async () => {
        await deleteMcpServer(server.config.id);
        if (scope.alive()) setServers((all) => all.filter((s) => s.config.id !== server.config.id));
      },
      'Удаление не удалось',
    );

  const resetForm = () => {
    setForm(EMPTY_FORM);
    setFormError('');
    setAdding(false);
  };

  const submit = async () => {
    const problem = validateMcpServerForm(form.name, form.transport, form.command, form.url);
    setFormError(problem);
    if (problem || saving) return;
    setSaving(true);
    try {
      await addMcpServer(mcpServerConfigFromForm(form));
      if (!scope.alive()) return;
      resetForm();
      load();
    } catch (error) {
      if (scope.alive()) setFormError(errorMessage(error) || 'Не удалось добавить сервер');
    } finally {
      if (scope.alive()) setSaving(false);
    }
  };

  const count =
    list.state === 'loading'
      ? 'Загрузка…'
      : list.state === 'ready'
        ? countRu(servers.length, ['сервер', 'сервера', 'серверов'])
        : 'список недоступен';

  return (
    <div className="quor-ext-tab" data-tab="mcp">
      <div className="quor-ext-bar">
        <span className="quor-ext-count">{count}</span>
      </div>
      {list.state === 'loading' ? (
        <LoadingPlaceholder label="Загрузка…" />
      ) : list.state === 'unreachable' ? (
        <EmptyState
          title="Демон недоступен"
          description={daemonUnreachableMessage()}
          action={<Button onClick={load}>Обновить</Button>}
        />
      ) : list.state === 'error' ? (
        <EmptyState
          title="Список недоступен"
          description={list.text}
          action={<Button onClick={load}>Обновить</Button>}
        />
      ) : servers.length === 0 ? (
        <EmptyState
          title="MCP-серверы не настроены"
          description="Добавьте сервер ниже — его инструменты станут доступны модели после запуска"
        />
      ) : (
        <ul className="quor-ext-rows">
          {servers.map((server) => {
            const { id, server_name: name, transport, enabled } = server.config;
            const known = tools[id];
            const isBusy = busy?.id === id;
            return (
              <li key={id} className="quor-ext-row" data-server={name}>
                <div className="quor-ext-row__main">
                  <span className="quor-settings-mono" title={id}>
                    {name}
                  </span>
                  <span className="quor-ext-meta">{transport}</span>
                  <Badge variant={STATE_BADGES[server.state] ?? 'neutral'}>
                    {STATE_LABELS[server.state] ?? server.state}
                  </Badge>
                  <span
                    title={
                      enabled
                        ? 'Сервер включается автоматически при старте harness'
                        : 'Сервер настроен, но не подключается автоматически'
                    }
                  >
                    {/* One state per row: the badge; the enabled flag only says whether it starts by itself. */}
                    {enabled ? 'автозапуск' : 'без автозапуска'}
                  </span>
                </div>
                <code className="quor-ext-meta">{offerLaunchText(server.config)}</code>
                {enabled && server.state === 'ready' && known ? (
                  <div className="quor-ext-tools">
                    <button
                      type="button"
                      className="quor-link-button"
                      aria-expanded={shownTools === id}
                      onClick={() => setShownTools((v) => (v === id ? null : id))}
                    >
                      {`${shownTools === id ? '▾' : '▸'} ${countRu(known.length, ['инструмент', 'инструмента', 'инструментов'])} ${shownTools === id ? 'Скрыть' : 'Подробнее'}`}
                    </button>
                    {shownTools === id ? (
                      <ul>
                        {known.map((t) => (
                          <li key={t.name}>
                            <code>{t.name}</code> {t.description}
                          </li>
                        ))}
                      </ul>
                    ) : null}
                  </div>
                ) : null}
                {server.lastError ? (
                  <Note tone="alert">
                    {server.lastError}{' '}
                    {server.state === 'failed' ? (
                      <Button
                        size="sm"
                        variant="ghost"
                        aria-label={`Повторить запуск MCP-сервера ${name}`}
                        title="Повторить запуск"
                        disabled={busy !== null}
                        onClick={() => void start(server)}
                      >
                        Повторить
                      </Button>
                    ) : null}
                  </Note>
                ) : null}
                {rowErrors[id] ? <Note tone="alert">{rowErrors[id]}</Note> : null}
                <div className="quor-ext-row__actions">
                  {STARTABLE.has(server.state) ? (
                    <Button
                      size="sm"
                      disabled={busy !== null}
                      loading={isBusy && busy.label === 'Запуск…'}
                      onClick={() => void start(server)}
                    >
                      {isBusy && busy.label === 'Запуск…'
                        ? busy.label
                        : server.state === 'failed'
                          ? 'Повторить'
                          : 'Запустить'}
                    </Button>
                  ) : null}
                  {isRunningState(server.state) ? (
                    <Button
                      size="sm"
                      disabled={busy !== null}
                      loading={isBusy && busy.label === 'Остановка…'}
                      onClick={() => void stop(server)}
                    >
                      {isBusy && busy.label === 'Остановка…' ? busy.label : 'Остановить'}
                    </Button>
                  ) : null}
                  <RemoveButton
                    name={name}
                    busy={isBusy && busy.label === 'Удаление…'}
                    disabled={busy !== null}
                    onRemove={() => void remove(server)}
                  />
                </div>
              </li>
            );
          })}
        </ul>
      )}

      <details
        className="quor-ext-add"
        open={adding}
        onToggle={(e) => setAdding((e.target as HTMLDetailsElement).open)}
      >
        <summary>Добавить сервер</summary>
        {text('name', 'Имя сервера', 'github')}
        <p className="quor-settings-help">
          Только a-z, 0-9, «_» и «-»; входит в имя инструмента mcp__&lt;имя&gt;__&lt;тул&gt;
        </p>
        <Select
          label="Транспорт"
          value={form.transport}
          onChange={(v) => setForm((f) => ({ ...f, transport: v === 'http' ? 'http' : 'stdio' }))}
          options={[
            { value: 'stdio', label: 'stdio' },
            { value: 'http', label: 'HTTP' },
          ]}
        />
        {form.transport === 'stdio' ? (
          <>
            {text('command', 'Команда', 'npx')}
            {text('args', 'Аргументы', '-y @modelcontextprotocol/server-filesystem .')}
          </>
        ) : (
          text('url', 'URL', 'https://mcp.example.com/mcp')
        )}
        <div className="quor-ext-row__main">
          <Switch label="Включить" checked={form.enabled} onChange={(enabled) => setForm((f) => ({ ...f, enabled }))} />
          <span className="quor-ext-meta">{form.enabled ? 'включён' : 'выключен'}</span>
        </div>
        {formError ? <Note tone="alert">{formError}</Note> : null}
        <div className="quor-ext-row__actions">
          <Button size="sm" variant="ghost" onClick={resetForm}>
            Отмена
          </Button>
          <Button size="sm" variant="primary" loading={saving} disabled={saving} onClick={() => void submit()}>
            {saving ? 'Добавление…' : 'Добавить'}
          </Button>
        </div>
      </details>

      <footer className="quor-ext-footer">
        <span>Только инструменты MCP · определения инструментов расходуют токены каждого запроса</span>
        <Button size="sm" variant="ghost" onClick={load}>
          Обновить
        </Button>
      </footer>
    </div>
  );
}
