// The developer's local catalogue tool: publishing a skill, MCP server or plugin into this daemon's catalogue,
// and triaging the problem reports the daemon keeps. The administrator key lives in page memory only.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Badge, Button, Dialog, EmptyState, Select, Skeleton, TextArea, TextField, type BadgeVariant } from '@quor/ui';
import {
  listReports,
  publishToLocalCatalog,
  setReportStatus,
  type ExtensionKind,
  type PublishResult,
  type ReportEntry,
  type ReportFilter,
  type ReportKind,
  type ReportStatus,
} from '../../../daemon/extensionClients';
import { readStorage, removeStorage } from '../../services/storage';
import { LEGACY_ADMIN_KEY } from '../../app-state/AppProvider';
import { Note } from '../layout';
import {
  INITIAL_ARTIFACT,
  STATUS_ACTIONS,
  publishFailureText,
  publishItemOf,
  reportCountText,
  reportTimeText,
  reportsFailureOf,
  statusFailureText,
  type PublishForm,
  type ReportsFailure,
} from './localCatalogLogic';
import './localCatalog.css';

export const KEY_DEBOUNCE_MS = 500;

export interface LocalCatalogClients {
  listReports: typeof listReports;
  setReportStatus: typeof setReportStatus;
  publishToLocalCatalog: typeof publishToLocalCatalog;
}

const PAGE_CLIENTS: LocalCatalogClients = { listReports, setReportStatus, publishToLocalCatalog };

// The key typed this page life; never written to storage.
let keyInMemory = '';
let legacyChecked = false;

/** A key older versions kept in plain text is taken into memory once and removed from storage. */
function takeLegacyKey(): boolean {
  if (legacyChecked) return false;
  legacyChecked = true;
  const stored = readStorage(LEGACY_ADMIN_KEY);
  if (stored === null) return false;
  removeStorage(LEGACY_ADMIN_KEY);
  if (stored.trim() === '') return false;
  keyInMemory = stored;
  return true;
}

/** Tests start from a fresh page. */
export function resetAdminKeyForTests(): void {
  keyInMemory = '';
  legacyChecked = false;
}

const KIND_OPTIONS = [
  { value: 'skill', label: 'Навык' },
  { value: 'mcp', label: 'MCP' },
  { value: 'plugin', label: 'Плагин' },
];
const TRANSPORT_OPTIONS = [
  { value: 'stdio', label: 'stdio' },
  { value: 'http', label: 'http' },
];
const FILTER_OPTIONS = [
  { value: 'all', label: 'Все' },
  { value: 'new', label: 'Новые' },
  { value: 'triage', label: 'В работе' },
  { value: 'fixed', label: 'Исправлены' },
  { value: 'closed', label: 'Закрыты' },
];
const KIND_BADGES: Record<ReportKind, { label: string; variant: BadgeVariant }> = {
  bug: { label: 'Ошибка', variant: 'danger' },
  issue: { label: 'Проблема', variant: 'warning' },
  feature: { label: 'Идея', variant: 'neutral' },
};
const STATUS_LABELS: Record<ReportStatus, string> = {
  new: 'Новый',
  triage: 'В работе',
  fixed: 'Исправлен',
  closed: 'Закрыт',
};

export interface LocalCatalogToolProps {
  open: boolean;
  onClose: () => void;
  clients?: LocalCatalogClients;
}

export function LocalCatalogTool({ open, onClose, clients = PAGE_CLIENTS }: LocalCatalogToolProps) {
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Локальный каталог (разработка)"
      width={680}
      layer="nested"
      className="quor-local-catalog-dialog"
    >
      {open ? <LocalCatalogBody clients={clients} /> : null}
    </Dialog>
  );
}

function LocalCatalogBody({ clients }: { clients: LocalCatalogClients }) {
  const [takenOver] = useState(takeLegacyKey);
  const [key, setKeyState] = useState(keyInMemory);
  const [listKey, setListKey] = useState(keyInMemory);
  const setKey = (value: string) => {
    keyInMemory = value;
    setKeyState(value);
  };
  useEffect(() => {
    const timer = setTimeout(() => setListKey(key), KEY_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [key]);

  return (
    <div className="quor-local-catalog">
      <section className="quor-local-catalog__key">
        <TextField label="Админ-ключ" type="password" placeholder="X-Admin-Key" mono value={key} onChange={setKey} />
        <p className="quor-settings-note">
          Совпадает с $QUOR_ADMIN_KEY локального демона. Ключ действует только до перезагрузки страницы: в localStorage
          он не сохраняется.
        </p>
        {takenOver ? (
          <Note tone="status">
            Ранее сохранённый открытым текстом ключ удалён из localStorage и принят на эту сессию. После перезагрузки
            введите его снова.
          </Note>
        ) : null}
      </section>
      <Publisher clients={clients} adminKey={key} />
      <Reports clients={clients} listKey={listKey} adminKey={key} />
    </div>
  );
}

const EMPTY_FORM: PublishForm = {
  kind: 'skill',
  name: '',
  displayName: '',
  version: '',
  author: '',
  description: '',
  tags: '',
  transport: 'stdio',
  command: '',
  args: '',
  url: '',
  artifact: INITIAL_ARTIFACT,
};

// The form's plain text fields, in their order on the form.
interface FormField {
  name: 'name' | 'displayName' | 'version' | 'author' | 'description' | 'tags' | 'command' | 'args' | 'url';
  label: string;
  placeholder?: string;
}
const ITEM_FIELDS: readonly FormField[] = [
  { name: 'name', label: 'Имя (slug)', placeholder: 'release-notes' },
  { name: 'displayName', label: 'Название', placeholder: 'Release Notes' },
  { name: 'version', label: 'Версия', placeholder: '1.0.0' },
  { name: 'author', label: 'Автор', placeholder: 'имя или команда' },
  { name: 'description', label: 'Описание', placeholder: 'Одна фраза для каталога' },
  { name: 'tags', label: 'Теги (через запятую)', placeholder: 'git, docs' },
];
const STDIO_FIELDS: readonly FormField[] = [
  { name: 'command', label: 'Команда', placeholder: 'npx' },
  { name: 'args', label: 'Аргументы (через пробел)', placeholder: '-y @scope/server' },
];
const HTTP_FIELDS: readonly FormField[] = [{ name: 'url', label: 'URL' }];

function Publisher({ clients, adminKey }: { clients: LocalCatalogClients; adminKey: string }) {
  const [form, setForm] = useState<PublishForm>(EMPTY_FORM);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<PublishResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const field =
    <K extends keyof PublishForm>(name: K) =>
    (value: PublishForm[K]) =>
      setForm((f) => ({ ...f, [name]: value }));
  const text = ({ name, label, placeholder }: FormField) => (
    <TextField
      key={name}
      label={label}
      placeholder={placeholder}
      value={form[name]}
      onChange={field(name)}
      disabled={running}
    />
  );

  const publish = async () => {
    setResult(null);
    const built = publishItemOf(form);
    if ('error' in built) {
      setError(built.error);
      return;
    }
    setError(null);
    setRunning(true);
    try {
      const published = await clients.publishToLocalCatalog(built.item, adminKey.trim());
      if (alive.current) setResult(published);
    } catch (failure) {
      if (alive.current) setError(publishFailureText(failure));
    } finally {
      if (alive.current) setRunning(false);
    }
  };

  return (
    <section className="quor-local-catalog__section" aria-label="Публикация">
      <div className="quor-local-catalog__head">
        <h3 className="quor-settings-card__title">Публикация</h3>
        <Select
          ariaLabel="Публикация"
          value={form.kind}
          options={KIND_OPTIONS}
          onChange={(v) => field('kind')(v as ExtensionKind)}
          disabled={running}
        />
      </div>
      <p className="quor-settings-note">Валидация до записи в каталог</p>
      <div className="quor-local-catalog__grid">{ITEM_FIELDS.map(text)}</div>
      {form.kind === 'mcp' ? (
        <div className="quor-local-catalog__grid">
          <Select
            label="Транспорт"
            value={form.transport}
            options={TRANSPORT_OPTIONS}
            onChange={(v) => field('transport')(v as PublishForm['transport'])}
            disabled={running}
          />
          {(form.transport === 'stdio' ? STDIO_FIELDS : HTTP_FIELDS).map(text)}
        </div>
      ) : null}
      <TextArea
        label="Артефакт (JSON: путь → содержимое)"
        mono
        rows={5}
        value={form.artifact}
        onChange={field('artifact')}
        disabled={running}
      />
      <div className="quor-local-catalog__actions">
        {result ? (
          <span className="quor-local-catalog__result" role="status">
            <Badge variant="success">ОК</Badge> Опубликовано: {result.id} v{result.version}{' '}
            <span className="quor-settings-mono" title={result.sha256}>
              sha256 {result.sha256.slice(0, 12)}
            </span>
          </span>
        ) : null}
        <Button
          variant="primary"
          size="sm"
          disabled={running}
          aria-label="Опубликовать расширение"
          title="Опубликовать расширение"
          onClick={() => void publish()}
        >
          {running ? 'Публикация…' : 'Выложить'}
        </Button>
      </div>
      {error ? <Note tone="alert">{error}</Note> : null}
    </section>
  );
}

type ReportsState =
  { phase: 'loading' } | { phase: 'ready'; reports: ReportEntry[] } | { phase: 'failed'; failure: ReportsFailure };

function Reports({ clients, listKey, adminKey }: { clients: LocalCatalogClients; listKey: string; adminKey: string }) {
  const [filter, setFilter] = useState<ReportFilter>('all');
  const [state, setState] = useState<ReportsState>({ phase: 'loading' });
  const [changing, setChanging] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  // Each load gets a number; only the newest one's answer is shown, none after the dialog closed.
  const loads = useRef(0);
  useEffect(() => () => void (loads.current += 1), []);

  const load = useCallback(async () => {
    const n = ++loads.current;
    setState({ phase: 'loading' });
    try {
      const reports = await clients.listReports(filter, listKey);
      if (n === loads.current) setState({ phase: 'ready', reports });
    } catch (error) {
      if (n === loads.current) setState({ phase: 'failed', failure: reportsFailureOf(error, listKey) });
    }
  }, [clients, filter, listKey]);

  useEffect(() => {
    void load();
  }, [load]);

  const change = async (id: string, status: Exclude<ReportStatus, 'new'>) => {
    if (changing !== null) return;
    setChanging(id);
    setRowErrors(({ [id]: _dropped, ...rest }) => rest);
    const n = loads.current;
    try {
      await clients.setReportStatus(id, status, adminKey.trim());
      if (n === loads.current) void load();
    } catch (error) {
      if (n === loads.current) setRowErrors((e) => ({ ...e, [id]: statusFailureText(error) }));
    } finally {
      setChanging(null);
    }
  };

  const toggle = (id: string) =>
    setExpanded((open) => {
      const next = new Set(open);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const refresh = (
    <Button variant="secondary" size="sm" onClick={() => void load()}>
      Обновить
    </Button>
  );

  return (
    <section className="quor-local-catalog__section" aria-label="Репорты">
      <div className="quor-local-catalog__head">
        <h3 className="quor-settings-card__title">Репорты</h3>
        <Select
          ariaLabel="Статус репорта"
          value={filter}
          options={FILTER_OPTIONS}
          onChange={(v) => setFilter(v as ReportFilter)}
        />
        {state.phase === 'ready' ? (
          <span className="quor-local-catalog__count">{reportCountText(state.reports.length)}</span>
        ) : null}
      </div>
      {state.phase === 'loading' ? (
        <div role="status" className="quor-local-catalog__loading">
          <Skeleton height={16} />
          <span>Загрузка репортов…</span>
        </div>
      ) : state.phase === 'failed' ? (
        <ReportsFailed failure={state.failure} refresh={refresh} />
      ) : state.reports.length === 0 ? (
        <EmptyState title="Репортов нет" description="Новые репорты появятся здесь" action={refresh} />
      ) : (
        <ul className="quor-local-catalog__reports">
          {state.reports.map((r) => (
            <li key={r.id} className="quor-local-catalog__report" data-report-id={r.id} data-status={r.status}>
              <div className="quor-local-catalog__report-head">
                <Badge variant={KIND_BADGES[r.kind].variant}>{KIND_BADGES[r.kind].label}</Badge>
                <button
                  type="button"
                  className="quor-local-catalog__report-title"
                  aria-expanded={expanded.has(r.id)}
                  onClick={() => toggle(r.id)}
                >
                  {r.title}
                </button>
                <Badge variant="accent">{STATUS_LABELS[r.status]}</Badge>
              </div>
              <div className="quor-local-catalog__report-meta">
                <span className="quor-settings-mono">{r.id}</span> <span>{reportTimeText(r.created_at)}</span>
              </div>
              <div className="quor-local-catalog__report-actions">
                {STATUS_ACTIONS.map((a) => (
                  <Button
                    key={a.status}
                    variant="ghost"
                    size="sm"
                    disabled={r.status === a.status || changing !== null}
                    onClick={() => void change(r.id, a.status)}
                  >
                    {a.label}
                  </Button>
                ))}
              </div>
              {rowErrors[r.id] ? <Note tone="alert">{rowErrors[r.id]}</Note> : null}
              {expanded.has(r.id) ? (
                <div className="quor-local-catalog__report-body">
                  <p>{r.description === '' ? 'Описание пустое' : r.description}</p>
                  <p className="quor-settings-note">{[r.app_version, r.os].filter((t) => t !== '').join(' · ')}</p>
                  {r.admin_note !== '' ? <p className="quor-settings-note">Заметка: {r.admin_note}</p> : null}
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      )}
      <footer className="quor-local-catalog__footer">
        <span>Репорты хранятся локально · $QUOR_ADMIN_KEY защищает админ-доступ</span>
        {refresh}
      </footer>
    </section>
  );
}

function ReportsFailed({ failure, refresh }: { failure: ReportsFailure; refresh: ReactNode }) {
  switch (failure.kind) {
    case 'no-key':
      return <EmptyState title="Введите админ-ключ" description="Ключ уходит заголовком X-Admin-Key" />;
    case 'forbidden':
      return (
        <EmptyState
          title="Доступ только локальному администратору"
          description="Проверьте ключ: он должен совпадать с $QUOR_ADMIN_KEY демона"
        />
      );
    default:
      return <EmptyState title="Репорты недоступны" description={failure.text} action={refresh} />;
  }
}

export default LocalCatalogTool;
