// The artifact panel's tabs besides the terminal: the overview, the edits with their diffs, the project
// files, the preview of the active file, the ad-hoc checks and the delivered results.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Button, Kbd, Skeleton, StatusDot, countRu } from '@quor/ui';
import { shortcutLabel } from '../../shell/shortcuts/keys';
import { executeLocalTool } from '../../engine/tools/executor';
import { taskTitle } from '../subagents/notices';
import { DiffViewer, acquireDiffWorkerClient, releaseDiffWorkerClient } from '../diff';
import {
  FILES_PER_LEVEL,
  cachedLineCount,
  countFiles,
  countParts,
  fileName,
  filterTree,
  folderOf,
  lineCountKey,
  previewKind,
  rememberLineCount,
  sumCounts,
  type DeliverableView,
  type FileEdit,
  type FileNode,
  type LineCount,
  type OverviewSubagent,
} from './artifactRules';
import { SHELL_ABORTED_TEXT, bindingOf, denyQuietly, shellRun, type ShellPlace, type ShellRun } from './shellRun';
import '../shared.css';

// ---- line counts

/** The line counts of the edits from the shared diff worker; unknown (undefined) until counted. */
export function useLineCounts(edits: readonly FileEdit[]): (LineCount | null | undefined)[] {
  const [, bump] = useState(0);
  const keys = edits.map(lineCountKey).join('\u0000');
  useEffect(() => {
    const client = acquireDiffWorkerClient();
    let alive = true;
    for (const edit of edits) {
      const key = lineCountKey(edit);
      if (cachedLineCount(key) !== undefined) continue;
      void client.diff({ path: edit.path, before: edit.before, after: edit.after }).then((reply) => {
        rememberLineCount(key, reply.ok ? { added: reply.added, removed: reply.removed } : null);
        if (alive) bump((n) => n + 1);
      });
    }
    return () => {
      alive = false;
      releaseDiffWorkerClient();
    };
    // The keys stand for the edits' identities and sizes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [keys]);
  return edits.map((e) => cachedLineCount(lineCountKey(e)));
}

const countText = (count: LineCount) => countParts(count).join(' ');

// ---- overview

const STATUS_MARKS: Record<string, [string, string]> = {
  done: ['✓', 'Готово'],
  failed: ['!', 'Ошибка'],
  unknown: ['?', 'Нет результата'],
  stopped: ['–', 'Остановлен'],
};

function SubagentRow({ row, onOpen }: { row: OverviewSubagent; onOpen: ((id: string) => void) | null }) {
  const mark = STATUS_MARKS[row.status];
  // A role named as its agent is said once.
  const role = row.role && row.role.toLowerCase() !== row.agent?.toLowerCase() ? row.role : null;
  const sub = [
    row.agent,
    role,
    row.status === 'running' ? row.currentTool : null,
    countRu(row.stepCount, ['шаг', 'шага', 'шагов']),
  ]
    .filter(Boolean)
    .join(' · ');
  return (
    <button
      type="button"
      className="artifact-subagent"
      data-status={row.status}
      disabled={!onOpen}
      onClick={() => onOpen?.(row.id)}
    >
      {row.status === 'running' ? (
        <span title="Выполняется">
          <StatusDot state="pending" />
        </span>
      ) : (
        <span className="artifact-subagent__mark" title={mark?.[1]}>
          {mark?.[0]}
        </span>
      )}
      <span className="artifact-subagent__task" title={row.task}>
        {taskTitle(row.task, 90) || 'Субагент'}
      </span>
      <span className="artifact-subagent__sub">{sub}</span>
    </button>
  );
}

function Section({
  title,
  badge,
  live,
  children,
}: {
  title: string;
  badge?: number;
  live?: boolean;
  children: React.ReactNode;
}) {
  const [open, setOpen] = useState(true);
  return (
    <section className="artifact-section" data-open={open ? 'true' : 'false'}>
      <button type="button" className="artifact-section__head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span>{title}</span>
        {badge !== undefined ? <span className="artifact-badge">{badge}</span> : null}
        {live ? <StatusDot state="pending" /> : null}
      </button>
      {open ? <div className="artifact-section__body">{children}</div> : null}
    </section>
  );
}

export interface OverviewProps {
  workspaceName: string;
  fileCount: number;
  edits: readonly FileEdit[];
  subagents: readonly OverviewSubagent[];
  jobCount: number;
  deliverables: readonly DeliverableView[];
  onOpenEdits: () => void;
  onOpenSubagent: ((id: string) => void) | null;
  onOpenJobs: () => void;
  onOpenFile: (path: string) => void;
  onOpenResults: () => void;
}

export function OverviewTab(p: OverviewProps) {
  const [all, setAll] = useState(false);
  const counts = useLineCounts(p.edits);
  const total = sumCounts(counts);
  const background = p.subagents.filter((s) => s.background);
  const runningBackground = background.filter((s) => s.status === 'running').length;
  const files = p.deliverables.flatMap((d) => d.files);
  return (
    <div className="gv-overview">
      <div className="artifact-caption">
        <span>{p.workspaceName}</span> <span>{countRu(p.fileCount, ['файл', 'файла', 'файлов'])}</span>
      </div>
      {p.edits.length > 0 ? (
        <button
          type="button"
          className="artifact-overview__edits"
          title="Открыть правки для проверки"
          onClick={p.onOpenEdits}
        >
          <span>Правки к проверке</span>
          <span>{total ? countText(total) : String(p.edits.length)}</span>
        </button>
      ) : null}
      <Section title="Субагенты" badge={p.subagents.length} live={p.subagents.some((s) => s.status === 'running')}>
        {p.subagents.length === 0 ? (
          <p className="artifact-empty">Субагенты в этой задаче не запускались.</p>
        ) : (
          <>
            {(all ? p.subagents : p.subagents.slice(0, 6)).map((row) => (
              <SubagentRow key={row.id} row={row} onOpen={p.onOpenSubagent} />
            ))}
            {p.subagents.length > 6 ? (
              <button type="button" className="artifact-link" onClick={() => setAll(!all)}>
                {all ? 'Свернуть' : 'Показать все'}
              </button>
            ) : null}
          </>
        )}
      </Section>
      <div className="artifact-overview__jobs">
        <div className="artifact-overview__jobs-head">
          <button
            type="button"
            className="artifact-link"
            title="Открыть фоновые задачи в разделе Контекст"
            onClick={p.onOpenJobs}
          >
            Фоновые задачи
          </button>
          <span className="artifact-badge">{Math.max(p.jobCount, background.length)}</span>
          {Math.max(p.jobCount, runningBackground) > 0 ? <StatusDot state="pending" /> : null}
        </div>
        {background.slice(0, 4).map((row) => (
          <SubagentRow key={row.id} row={row} onOpen={p.onOpenSubagent} />
        ))}
      </div>
      <Section title="Результаты" badge={files.length}>
        {files.length === 0 ? (
          <p className="artifact-empty">Готовые файлы и артефакты появятся здесь.</p>
        ) : (
          <>
            {files.slice(0, 8).map((f, i) => (
              <button
                key={`${f.path}:${i}`}
                type="button"
                className="artifact-result"
                onClick={() => p.onOpenFile(f.path)}
              >
                <span>{fileName(f.path)}</span>
                <span className="artifact-result__sub">{f.description || folderOf(f.path)}</span>
              </button>
            ))}
            <button type="button" className="artifact-link" onClick={p.onOpenResults}>
              Все результаты
            </button>
          </>
        )}
      </Section>
    </div>
  );
}

// ---- edits

export interface EditsProps {
  edits: readonly FileEdit[];
  onAccept: (id: string) => void;
  onReject: (id: string) => void;
  onAcceptAll: () => void;
  onRejectAll: () => void;
}

export function EditsTab({ edits, onAccept, onReject, onAcceptAll, onRejectAll }: EditsProps) {
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const counts = useLineCounts(edits);
  if (edits.length === 0) {
    return (
      <div className="artifact-empty-state">
        <strong>Нет ожидающих правок</strong>
        <span>Изменённые файлы появятся здесь для просмотра диффа.</span>
      </div>
    );
  }
  const selected = edits.find((e) => e.id === selectedId) ?? edits[0]!;
  const selectedCount = counts[edits.indexOf(selected)];
  const total = sumCounts(counts);
  const proposed = edits.filter((e) => e.status === 'proposed').length;
  const acceptKey = shortcutLabel('diff-accept') ?? '';
  const rejectKey = shortcutLabel('diff-reject') ?? '';
  return (
    <div className="artifact-edits">
      <div className="artifact-caption">
        <span>{countRu(edits.length, ['файл', 'файла', 'файлов'])}</span>
        {total ? <span>{countText(total)}</span> : null}
        <span>{proposed > 0 ? `ждут решения: ${proposed}` : 'за эту задачу'}</span>
      </div>
      <ul className="artifact-edit-list" aria-label="Изменённые файлы">
        {edits.map((e, i) => {
          const count = counts[i];
          return (
            <li key={e.id}>
              <button
                type="button"
                className="artifact-file-row"
                aria-current={e.id === selected.id}
                onClick={() => setSelectedId(e.id)}
              >
                <span className="artifact-file-row__name">{fileName(e.path)}</span>
                <span className="artifact-file-row__sub">
                  {[folderOf(e.path), e.before === '' ? 'новый файл' : null].filter(Boolean).join(' · ')}
                </span>
                {e.status === 'proposed' ? <span className="artifact-file-row__wait">ждёт решения</span> : null}
                {count ? <span>{countText(count)}</span> : <span aria-label="счёт строк недоступен">—</span>}
              </button>
            </li>
          );
        })}
      </ul>
      <div className="artifact-edit-detail">
        <div className="artifact-edit-detail__head">
          <span className="artifact-edit-detail__path">{selected.path}</span>
          {selectedCount ? <span>{countText(selectedCount)}</span> : null}
          {selected.status === 'proposed' ? (
            <>
              <Button
                size="sm"
                variant="secondary"
                title={`Отклонить (${rejectKey})`}
                onClick={() => onReject(selected.id)}
              >
                Отклонить {rejectKey ? <Kbd>{rejectKey}</Kbd> : null}
              </Button>
              <Button
                size="sm"
                variant="primary"
                title={`Применить (${acceptKey})`}
                onClick={() => onAccept(selected.id)}
              >
                Применить {acceptKey ? <Kbd>{acceptKey}</Kbd> : null}
              </Button>
            </>
          ) : (
            <>
              <Button size="sm" variant="secondary" disabled>
                Записано на диск
              </Button>
              <Button
                size="sm"
                variant="ghost"
                title="Скрыть просмотренный дифф из списка — правка останется на диске"
                onClick={() => onAccept(selected.id)}
              >
                Убрать из списка
              </Button>
            </>
          )}
        </div>
        <DiffViewer path={selected.path} before={selected.before} after={selected.after} />
      </div>
      <div className="artifact-edits__footer">
        <Button
          size="sm"
          variant="ghost"
          disabled={proposed === 0}
          title="Отклонить все ожидающие правки"
          onClick={onRejectAll}
        >
          Отклонить все
        </Button>
        <Button
          size="sm"
          variant="primary"
          disabled={proposed === 0}
          title={proposed > 0 ? `Применить все ожидающие правки: ${proposed}` : 'Нет правок, ждущих решения'}
          onClick={onAcceptAll}
        >
          {`✓ Принять все · ${proposed}`}
        </Button>
      </div>
    </div>
  );
}

// ---- files

function TreeLevel({
  nodes,
  depth,
  filtering,
  activeFile,
  onOpen,
}: {
  nodes: readonly FileNode[];
  depth: number;
  filtering: boolean;
  activeFile: string | null;
  onOpen: (path: string) => void;
}) {
  const [limit, setLimit] = useState(FILES_PER_LEVEL);
  const [toggled, setToggled] = useState<ReadonlySet<string>>(new Set());
  const shown = nodes.slice(0, limit);
  const rest = nodes.length - shown.length;
  return (
    <>
      {shown.map((node) => {
        // Without a filter the first level starts open and deeper ones closed; a click flips that.
        const open = filtering || (depth === 0) !== toggled.has(node.path);
        return (
          <li key={node.path} className="artifact-tree__item">
            <button
              type="button"
              className="artifact-file-row"
              style={{ paddingLeft: 6 + 14 * depth }}
              aria-expanded={node.isDir ? open : undefined}
              aria-current={!node.isDir && node.path === activeFile}
              onClick={() => {
                if (!node.isDir) return onOpen(node.path);
                setToggled((was) => {
                  const next = new Set(was);
                  if (next.has(node.path)) next.delete(node.path);
                  else next.add(node.path);
                  return next;
                });
              }}
            >
              <span aria-hidden="true">{node.isDir ? (open ? '▾' : '▸') : node.path === activeFile ? '•' : ' '}</span>
              <span>{node.name}</span>
            </button>
            {node.isDir && open && node.children.length > 0 ? (
              <ul className="artifact-tree">
                <TreeLevel
                  nodes={node.children}
                  depth={depth + 1}
                  filtering={filtering}
                  activeFile={activeFile}
                  onOpen={onOpen}
                />
              </ul>
            ) : null}
          </li>
        );
      })}
      {rest > 0 ? (
        <li>
          <button
            type="button"
            className="artifact-link"
            style={{ paddingLeft: 6 + 14 * depth }}
            title={`Показать ещё ${Math.min(FILES_PER_LEVEL, rest)} из ${rest}`}
            onClick={() => setLimit((n) => n + FILES_PER_LEVEL)}
          >
            {`Ещё ${Math.min(FILES_PER_LEVEL, rest)}`}
          </button>
        </li>
      ) : null}
    </>
  );
}

export function FilesTab({
  tree,
  workspacePath,
  activeFile,
  onOpen,
}: {
  tree: readonly FileNode[];
  workspacePath: string | null;
  activeFile: string | null;
  onOpen: (path: string) => void;
}) {
  const [filter, setFilter] = useState('');
  const shown = useMemo(() => filterTree(tree, filter), [tree, filter]);
  if (tree.length === 0) {
    return (
      <div className="artifact-empty-state">
        <strong>Файлы</strong>
        <span>в проекте пока нет файлов</span>
      </div>
    );
  }
  const filtering = filter.trim() !== '';
  return (
    <div className="artifact-files">
      <div className="artifact-caption" {...(workspacePath ? { title: workspacePath } : {})}>
        <span>Файлы проекта</span> <span>{countFiles(tree)}</span>
      </div>
      <input
        className="artifact-filter conv-field"
        placeholder="Быстрый фильтр по имени файла…"
        aria-label="Фильтр по имени файла"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {shown.length === 0 ? (
        <p className="artifact-empty">Ничего не найдено</p>
      ) : (
        <ul className="artifact-tree">
          <TreeLevel
            key={filtering ? 'filtered' : 'all'}
            nodes={shown}
            depth={0}
            filtering={filtering}
            activeFile={activeFile}
            onOpen={onOpen}
          />
        </ul>
      )}
    </div>
  );
}

// ---- preview

type PreviewState =
  | { kind: 'none' }
  | { kind: 'loading'; path: string }
  | { kind: 'missing'; path: string }
  | { kind: 'file'; path: string; content: string };

export function PreviewTab({
  place,
  activeFile,
  fsVersion,
}: {
  place: ShellPlace;
  activeFile: string | null;
  fsVersion: number;
}) {
  const [state, setState] = useState<PreviewState>({ kind: 'none' });
  const { workspacePath, workspaceId, sessionId } = place;
  useEffect(() => {
    if (!activeFile) {
      setState({ kind: 'none' });
      return undefined;
    }
    const controller = new AbortController();
    setState({ kind: 'loading', path: activeFile });
    executeLocalTool('read_file', JSON.stringify({ path: activeFile }), {
      accessMode: 'read_only',
      fsBinding: bindingOf({ accessMode: 'read_only', workspacePath, workspaceId, sessionId }),
      sessionId,
      signal: controller.signal,
    })
      .then(
        (result) =>
          !controller.signal.aborted &&
          setState(
            result.isError
              ? { kind: 'missing', path: activeFile }
              : { kind: 'file', path: activeFile, content: result.content },
          ),
      )
      .catch(() => !controller.signal.aborted && setState({ kind: 'missing', path: activeFile }));
    return () => controller.abort();
  }, [activeFile, workspacePath, workspaceId, sessionId, fsVersion]);
  if (state.kind === 'none') {
    return (
      <div className="artifact-empty-state">
        <strong>Предпросмотр</strong>
        <span>нет активного файла</span>
      </div>
    );
  }
  if (state.kind === 'loading') {
    return (
      <div className="artifact-preview__loading" role="status">
        <Skeleton width="60%" />
        <span>{`загрузка ${state.path}…`}</span>
      </div>
    );
  }
  if (state.kind === 'missing') return <p className="artifact-error">{`файл не найден: ${state.path}`}</p>;
  const kind = previewKind(state.path);
  // No permissions at all: the file's scripts, forms and navigation never run.
  if (kind === 'html')
    return (
      <iframe className="artifact-preview__frame" sandbox="" srcDoc={state.content} title={`preview: ${state.path}`} />
    );
  if (kind === 'svg')
    return (
      <img
        className="artifact-preview__image"
        alt={state.path}
        src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(state.content)}`}
      />
    );
  return (
    <pre className="artifact-preview__text">
      {`// preview: ${state.path}\n(только HTML/SVG рендерится напрямую)\n\n${state.content}`}
    </pre>
  );
}

// ---- checks

export interface CheckResult {
  id: string;
  name: string;
  status: 'green' | 'red';
  output: string;
}

export function GhostTestWaiting({ onCancel }: { onCancel: () => void }) {
  return (
    <div className="artifact-checks__waiting" role="status">
      <span>выполняется…</span>
      <Button size="sm" variant="ghost" aria-label="Отменить выполнение Ruzir Adoz" onClick={onCancel}>
        Отменить
      </Button>
    </div>
  );
}

export function ChecksTab({ place, approvalWaiting }: { place: ShellPlace; approvalWaiting: boolean }) {
  const [name, setName] = useState('ghost_test');
  const [command, setCommand] = useState('echo ok');
  const [results, setResults] = useState<CheckResult[]>([]);
  const [running, setRunning] = useState(false);
  const [held, setHeld] = useState<{ approvalId: string; command: string; name: string; run: ShellRun } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [opened, setOpened] = useState<ReadonlySet<string>>(new Set());
  const controller = useRef<AbortController | null>(null);
  const heldRef = useRef(held);
  heldRef.current = held;
  const readOnly = place.accessMode === 'read_only';

  // A decision asked for another place is withdrawn when the place changes.
  const placeKey = `${place.accessMode}|${place.workspaceId}|${place.sessionId}|${place.workspacePath}`;
  const lastPlace = useRef(place);
  useEffect(() => {
    const was = heldRef.current;
    if (was) denyQuietly(lastPlace.current, was.approvalId);
    setHeld(null);
    lastPlace.current = place;
    // The key stands for the place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [placeKey]);
  useEffect(() => () => controller.current?.abort(), []);

  const settle = (
    testName: string,
    result: {
      content: string;
      isError: boolean;
      exitCode?: number;
      needsApproval?: boolean;
      approvalId?: string;
      command?: string;
    },
    run: ShellRun,
  ) => {
    if (result.needsApproval && result.approvalId) {
      setHeld({ approvalId: result.approvalId, command: result.command ?? command, name: testName, run });
      return;
    }
    if (typeof result.exitCode !== 'number') {
      setError(result.content);
      return;
    }
    const status = result.exitCode === 0 && !result.isError ? 'green' : 'red';
    setResults((list) => [{ id: crypto.randomUUID(), name: testName, status, output: result.content }, ...list]);
  };

  const start = async () => {
    setError(null);
    const own = new AbortController();
    controller.current = own;
    setRunning(true);
    const testName = name.trim() || 'ghost_test';
    const run = shellRun(place, own.signal);
    try {
      settle(testName, await run.run(command), run);
    } catch {
      setError(SHELL_ABORTED_TEXT);
    } finally {
      setRunning(false);
    }
  };

  const decide = async (decision: 'approve' | 'deny') => {
    const h = held;
    if (!h) return;
    setHeld(null);
    setRunning(true);
    try {
      const outcome = await h.run.decide(h.approvalId, decision);
      if (outcome.ok) settle(h.name, outcome.result, h.run);
      else setError(outcome.text);
    } finally {
      setRunning(false);
    }
  };

  const canRun = !running && !held && !approvalWaiting && !readOnly && command.trim() !== '';
  return (
    <div className="artifact-checks">
      <div className="artifact-checks__inputs">
        <input
          className="conv-field"
          aria-label="имя теста"
          placeholder="имя теста"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <input
          className="conv-field"
          aria-label="команда shell"
          placeholder="команда, напр. npm test"
          value={command}
          onChange={(e) => setCommand(e.target.value)}
        />
        <Button
          size="sm"
          variant="primary"
          title="Запустить Ruzir Adoz"
          disabled={!canRun}
          onClick={() => void start()}
        >
          Проверить
        </Button>
      </div>
      {readOnly ? <p className="artifact-note">Read-Only: выполнение команд отключено.</p> : null}
      {running ? (
        <GhostTestWaiting
          onCancel={() => {
            controller.current?.abort();
            const h = heldRef.current;
            if (h) denyQuietly(place, h.approvalId);
            setHeld(null);
          }}
        />
      ) : null}
      {held ? (
        <div className="artifact-checks__approval" role="group" aria-label="Подтверждение команды">
          <code>{held.command}</code>
          <Button size="sm" variant="primary" onClick={() => void decide('approve')}>
            Разрешить
          </Button>
          <Button size="sm" variant="ghost" onClick={() => void decide('deny')}>
            Отклонить
          </Button>
        </div>
      ) : null}
      {error ? (
        <p className="artifact-error" role="alert">
          {error}
        </p>
      ) : null}
      {results.length === 0 ? (
        <p className="artifact-empty">тестов нет — запустите первый Ruzir Adoz</p>
      ) : (
        <ul className="artifact-checks__results">
          {results.map((r) => {
            const open = opened.has(r.id);
            return (
              <li key={r.id} className="artifact-check" data-status={r.status}>
                <button
                  type="button"
                  aria-expanded={open}
                  aria-label={`${r.name} test result`}
                  onClick={() =>
                    setOpened((was) => {
                      const next = new Set(was);
                      if (next.has(r.id)) next.delete(r.id);
                      else next.add(r.id);
                      return next;
                    })
                  }
                >
                  Ruzir Adoz: <strong>{r.name}</strong> {r.status === 'green' ? 'PASS' : 'FAIL'}
                </button>
                {open ? <pre className="artifact-check__output">{r.output}</pre> : null}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

// ---- results

export function DeliverablesView({
  deliverables,
  onOpen,
  onClear,
}: {
  deliverables: readonly DeliverableView[];
  onOpen: (path: string) => void;
  onClear: () => void;
}) {
  if (deliverables.length === 0) {
    return (
      <div className="artifact-empty-state">
        <strong>ничего не представлено</strong>
        <span>Когда агент отдаст владельцу готовые файлы инструментом present, они появятся здесь.</span>
      </div>
    );
  }
  return (
    <div className="artifact-results">
      <Button size="sm" variant="ghost" onClick={onClear}>
        Очистить список
      </Button>
      {deliverables.map((d) => (
        <div key={d.id} className="artifact-deliverable">
          <div className="artifact-caption">{`${new Date(d.createdAt).toLocaleString('ru-RU')} · ${d.files.length} файл(а)`}</div>
          <ul>
            {d.files.map((f, i) => (
              <li key={`${f.path}:${i}`}>
                <button
                  type="button"
                  className="artifact-link"
                  title={`открыть ${f.path}`}
                  onClick={() => onOpen(f.path)}
                >
                  {f.path}
                </button>
                {f.description ? <span>{` — ${f.description}`}</span> : null}
              </li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}
