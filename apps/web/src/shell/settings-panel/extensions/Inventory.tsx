// The read-only inventory: what the application already holds about extensions, agents, permissions,
// reminders and live work, with where each is managed. It reads, and changes nothing.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { Badge, LoadingPlaceholder, countRu } from '@quor/ui';
import { schedulesClient, type ScheduleRecord, type SchedulesClient } from '../../../daemon/schedules';
import type { AgentEntry } from '../../../engine/agents/agentFile';
import { profileSummary } from '../../../engine/agents/profile';
import { ACCESS_MODE_LABELS } from '../../../engine/tools/catalog';
import { isRunningState } from './catalogLogic';
import { PERMISSION_PRESETS, presetIdFor, settingsToPermission } from '../../../engine/tools/policy';
import { errorMessage } from '../../../values';
import { useActions, useApp, useSettings } from '../../app-state/contexts';
import { projectAgentFiles } from '../agents/agentsLogic';
import { dueDateText, overdueText } from './remindersLogic';
import { listMcpServers, type McpServerEntry } from '../../../daemon/extensionClients';
import { daemonUnreachableMessage } from '../../../daemon/transport';
import { failureText, isUnreachable } from './shared';

const CAPTION =
  'Опись только читает: она берёт состояние, которое приложение уже держит (агентов, профили разрешений, живые счётчики), и повторяет уже существующие чтения — список агентов рабочей папки и напоминания сессии тем же клиентом, что и панель «Напоминания». Своих маршрутов она не заводит, а ни одна кнопка здесь ничего не меняет: неизвестное значение показано как «нет данных», а не как ноль.';

function Group({
  title,
  source,
  where,
  note,
  children,
}: {
  title: string;
  source: string;
  where?: string;
  note?: string | null;
  children?: ReactNode;
}) {
  return (
    <section className="quor-ext-group" aria-label={title}>
      <h4>{title}</h4>
      <div className="quor-ext-meta">{`источник: ${source}`}</div>
      {where ? <div className="quor-ext-meta">{`Где управлять: ${where}`}</div> : null}
      {children}
      {note ? <p className="quor-settings-note">{note}</p> : null}
    </section>
  );
}

function NoData({ head, text }: { head: string; text: string }) {
  return (
    <>
      <p className="quor-settings-help">
        <strong>{head}</strong>
      </p>
      <p className="quor-settings-help">{text}</p>
    </>
  );
}

interface ShownAgent {
  key: string;
  name: string;
  project: boolean;
  path: string;
  shadowed: string | null;
  summary: string;
}

function useAgents(): { agents: ShownAgent[]; note: string | null } {
  const hub = useSettings();
  const actions = useActions();
  const [files, setFiles] = useState<{ list: AgentEntry[]; note: string | null }>({ list: [], note: null });
  // Until the profiles answer, the stored agents stand alone.
  useEffect(() => {
    let live = true;
    Promise.resolve()
      .then(() => actions.listAgentProfiles())
      .then(
        (list) => live && setFiles({ list: projectAgentFiles(list), note: null }),
        (error: unknown) => live && setFiles({ list: [], note: `файлы проекта не прочитаны: ${errorMessage(error)}` }),
      );
    return () => {
      live = false;
    };
  }, [actions]);
  const agents = useMemo<ShownAgent[]>(
    () => [
      ...files.list.map((a) => ({
        key: `p:${a.path}`,
        name: a.name,
        project: true,
        path: a.path ?? '',
        shadowed: a.shadowed ?? null,
        summary: profileSummary(a.profile),
      })),
      ...hub.agents.map((a) => ({
        key: `s:${a.id}`,
        name: a.name,
        project: false,
        path: '',
        shadowed: null,
        summary: profileSummary(a.profile),
      })),
    ],
    [files.list, hub.agents],
  );
  return { agents, note: files.note };
}

type ServersState =
  { state: 'loading' } | { state: 'error'; text: string } | { state: 'ready'; list: McpServerEntry[] };

/** The same read as the MCP tab, once when the inventory opens. */
function useMcpServers(): ServersState {
  const [state, setState] = useState<ServersState>({ state: 'loading' });
  useEffect(() => {
    const controller = new AbortController();
    listMcpServers(controller.signal).then(
      (list) => setState({ state: 'ready', list }),
      (error: unknown) =>
        !controller.signal.aborted &&
        setState({
          state: 'error',
          text: isUnreachable(error)
            ? daemonUnreachableMessage()
            : failureText(error, 'Список MCP-серверов недоступен'),
        }),
    );
    return () => controller.abort();
  }, []);
  return state;
}

/** How many servers there are and how many run (ready, starting or initialising). */
export function mcpServersLine(list: readonly McpServerEntry[]): string {
  const running = list.filter((s) => isRunningState(s.state)).length;
  return `MCP-серверов: ${countRu(list.length, ['сервер', 'сервера', 'серверов'])} · запущено: ${running}`;
}

type RemindersState =
  | { state: 'none' }
  | { state: 'loading' }
  | { state: 'error'; text: string }
  | { state: 'ready'; list: ScheduleRecord[]; at: number };

function useReminders(sessionId: string | null, client: SchedulesClient): RemindersState {
  const [state, setState] = useState<RemindersState>(sessionId ? { state: 'loading' } : { state: 'none' });
  useEffect(() => {
    if (!sessionId) {
      setState({ state: 'none' });
      return undefined;
    }
    let live = true;
    setState({ state: 'loading' });
    client.list(sessionId).then(
      (list) => live && setState({ state: 'ready', list, at: Date.now() }),
      (error: unknown) => live && setState({ state: 'error', text: errorMessage(error) || 'демон не ответил' }),
    );
    return () => {
      live = false;
    };
  }, [sessionId, client]);
  return state;
}

/** The count, the earliest due time and, when it has passed, by how much (measured when the list arrived). */
export function remindersLine(list: readonly ScheduleRecord[], at: number): string {
  const head = `Напоминаний: ${countRu(list.length, ['напоминание', 'напоминания', 'напоминаний'])}`;
  const dues = list.map((r) => r.dueAtMillis).filter((d) => Number.isFinite(d));
  if (dues.length === 0) return head;
  const earliest = Math.min(...dues);
  return `${head} · ближайшее: ${dueDateText(earliest)}${earliest <= at ? ` · ${overdueText(at, earliest)}` : ''}`;
}

export function Inventory({ reminders: client = schedulesClient() }: { reminders?: SchedulesClient }) {
  const app = useApp();
  const hub = useSettings();
  const { agents, note: agentsNote } = useAgents();
  const reminders = useReminders(app.currentSessionId, client);
  const servers = useMcpServers();
  const permission = settingsToPermission(hub.settings);
  const presetId = presetIdFor(permission);
  const preset = PERMISSION_PRESETS.find((p) => p.id === presetId);
  const stored = agents.filter((a) => !a.project).length;
  const workers = app.subagentCount;
  const jobs = app.jobCount;

  return (
    <div className="quor-ext-inventory">
      <p className="quor-settings-help">{CAPTION}</p>

      <Group
        title="Навыки"
        source="реестр навыков демона (GET /skills) · источники: личный, проект, маркет, встроенный"
        where="Настройки → Интеграции → Навыки"
      >
        <NoData
          head="Навыки: нет данных"
          text="Реестр навыков читает панель «Навыки» из демона; приложение не держит его в общем состоянии. Установите навык и откройте панель: полный список придёт оттуда."
        />
      </Group>

      <Group
        title="MCP-серверы"
        source="панель «MCP-серверы» (GET /mcp/servers) · состояние жизненного цикла и каталог инструментов"
        where="Настройки → Интеграции → MCP"
      >
        {servers.state === 'loading' ? (
          <LoadingPlaceholder label="Загрузка MCP-серверов…" />
        ) : servers.state === 'error' ? (
          <NoData
            head="MCP-серверы: нет данных"
            text={`${servers.text.replace(/[\s.]+$/u, '')}. Список не получен — это не «серверов нет».`}
          />
        ) : (
          <p className="quor-settings-help">{mcpServersLine(servers.list)}</p>
        )}
      </Group>

      <Group
        title="Хуки"
        source="конфигурация командных хуков рабочей папки · .quorbench/hooks.json, .claude/hooks.json, .claude/settings.json"
        where=".quorbench/hooks.json в рабочей папке (панели хуков в приложении нет)"
      >
        <NoData
          head="Хуки: нет данных"
          text="Конфигурацию командных хуков runtime читает из рабочей папки только во время запуска и не хранит её в общем состоянии приложения. Проверить и изменить её можно в файле .quorbench/hooks.json."
        />
      </Group>

      <Group
        title="Агенты"
        source="useApp().agents + useApp().listAgentProfiles() · файлы .quorbench/agents/<имя>.md"
        where="Настройки → Агенты"
        note={agentsNote}
      >
        {agents.length === 0 ? (
          <NoData
            head="Агентов нет"
            text="Ни сохранённых агентов, ни файлов .quorbench/agents/<имя>.md. Создайте агента в Настройки → Агенты."
          />
        ) : (
          <>
            <p className="quor-settings-help">{`Всего: ${countRu(agents.length, ['агент', 'агента', 'агентов'])} · сохранённых: ${stored} · файлов проекта: ${agents.length - stored}`}</p>
            <ul className="quor-ext-rows">
              {agents.map((a) => (
                <li key={a.key} className="quor-ext-row">
                  <div className="quor-ext-row__main">
                    <span className="quor-settings-mono">{a.name}</span>
                    <Badge>{a.project ? 'файл проекта' : 'сохранённый'}</Badge>
                    {a.path ? <span className="quor-ext-meta">{a.path}</span> : null}
                  </div>
                  {a.shadowed ? (
                    <div className="quor-ext-meta">{`перекрывает сохранённого агента: ${a.shadowed}`}</div>
                  ) : null}
                  <div className="quor-ext-meta">{a.summary}</div>
                </li>
              ))}
            </ul>
          </>
        )}
      </Group>

      <Group
        title="Профили разрешений"
        source="@quorbench/store: PERMISSION_PRESETS + useApp().settings (access_mode, confirm_even_in_full_access)"
        where="Настройки → Доступ"
      >
        <p className="quor-settings-help">
          {preset ? `Текущий набор: «${preset.label}»` : 'Текущий набор: особый набор'}
        </p>
        <p className="quor-settings-help">{`Режим доступа сессии: ${ACCESS_MODE_LABELS[permission.accessMode]}`}</p>
        {preset ? null : (
          <p className="quor-settings-note">
            Сочетание режима доступа и политики подтверждений не совпадает ни с одним пресетом. Выбрать или сохранить
            «особый набор» нельзя — это только чтение состояния; пресет из списка ниже вернёт именованную комбинацию.
          </p>
        )}
        <ul className="quor-ext-rows">
          {PERMISSION_PRESETS.map((p) => (
            <li key={p.id} className="quor-ext-row">
              <div className="quor-ext-row__main">
                <strong>{p.label}</strong>
                <span className="quor-ext-meta">{ACCESS_MODE_LABELS[p.accessMode]}</span>
                {p.accessMode === 'full_access' ? <Badge variant="warning">полный доступ</Badge> : null}
                <span className="quor-ext-meta">
                  {p.approvalPolicy === 'ask' ? 'подтверждения: да' : 'подтверждения: нет'}
                </span>
              </div>
              <p className="quor-settings-help">{p.description}</p>
            </li>
          ))}
        </ul>
      </Group>

      <Group
        title="Напоминания"
        source="журнал сессии: scheduleDaemonClient.list(sessionId) — тот же клиент, что у панели «Напоминания»"
        where="Настройки → Интеграции → Напоминания"
      >
        {reminders.state === 'none' ? (
          <NoData
            head="Напоминания: нет сессии"
            text="Напоминания живут в журнале сессии, а сейчас сессия не открыта: показать нечего. Откройте сессию — список придёт от демона."
          />
        ) : reminders.state === 'loading' ? (
          <LoadingPlaceholder shape="inline" label="Загрузка напоминаний…" />
        ) : reminders.state === 'error' ? (
          <NoData
            head="Напоминания не прочитаны"
            text={`${reminders.text}. Список не получен — это не «напоминаний нет».`}
          />
        ) : reminders.list.length === 0 ? (
          <NoData
            head="Не настроено"
            text="В этой сессии нет ни одного напоминания. Добавьте его в Настройки → Интеграции → Напоминания; доставка идёт обычным сообщением в живую сессию."
          />
        ) : (
          <p className="quor-settings-help">{remindersLine(reminders.list, reminders.at)}</p>
        )}
      </Group>

      <Group
        title="Сейчас активно"
        source="useApp(): subagentCount, jobCount · терминалы: реестра в общем состоянии приложения нет"
      >
        <p className="quor-settings-help">
          Живые счётчики приложения — не часть статичной описи выше. Они показывают только то, что выполняется прямо
          сейчас, и не подтверждают ничего, для чего у приложения нет счётчика.
        </p>
        <ul className="quor-ext-rows">
          {[
            ['активные воркеры', workers],
            ['фоновые задачи', jobs],
            ['терминалы', null],
          ].map(([label, value]) => (
            <li key={label} className="quor-ext-row">
              <div className="quor-ext-row__main">
                <span>{label}</span>
                <strong>{value === null ? 'нет данных' : String(value)}</strong>
                <span className="quor-ext-meta">живые данные</span>
              </div>
            </li>
          ))}
        </ul>
        <p className="quor-settings-help">
          {workers === 0 && jobs === 0
            ? 'Сейчас ничего не выполняется среди воркеров и фоновых задач; состояние терминалов неизвестно — реестра терминалов в общем состоянии приложения нет.'
            : 'Счётчики выше — живые: они относятся к текущему моменту, а не к установленному набору.'}
        </p>
      </Group>
    </div>
  );
}
