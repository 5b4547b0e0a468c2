// The inspector's artifact panel: the overview, the edits, the terminal, the files, the preview, the checks
// and the results. A tab's content is mounted the first time it is shown and kept (hidden) afterwards, so a
// running terminal or check survives tab switches. When the shell's inspector hosts the panel it owns the
// active tab and draws the tab strip; otherwise the panel draws its own.
import { useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { classNames } from '@quor/ui';
import { ActionsContext, JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import { useInspector } from '../../shell/inspector/InspectorContext';
import { rovingIndex } from '../../shell/inspector/inspectorTabs';
import { requestInspector } from '../../shell/shellEvents';
import { useShortcut } from '../../shell/shortcuts/useShortcut';
import { TerminalPanel } from './TerminalPanel';
import { ChecksTab, DeliverablesView, EditsTab, FilesTab, OverviewTab, PreviewTab } from './ArtifactTabs';
import { buildOverviewSubagents, countFiles, deliverablesOf, fileEdits, fileTree } from './artifactRules';
import { accessModeOf, type ShellPlace } from './shellRun';
import './artifacts.css';

export type ArtifactTabKey = 'overview' | 'diff' | 'terminal' | 'files' | 'preview' | 'test' | 'results';

export const ARTIFACT_TABS: readonly { key: ArtifactTabKey; label: string; title?: string }[] = [
  { key: 'overview', label: 'Обзор', title: 'Обзор рабочего пространства' },
  { key: 'diff', label: 'Правки' },
  { key: 'terminal', label: 'Терминал' },
  { key: 'files', label: 'Файлы' },
  { key: 'preview', label: 'Превью', title: 'Предпросмотр файла' },
  { key: 'test', label: 'Проверки' },
  { key: 'results', label: 'Результаты' },
];

const isTab = (key: unknown): key is ArtifactTabKey => ARTIFACT_TABS.some((t) => t.key === key);
const NONE: readonly unknown[] = [];

export default function ArtifactPanel({ diffs }: { diffs: readonly unknown[] }) {
  const host = useInspector();
  const journal = useContext(JournalContext);
  const settings = useContext(SettingsContext);
  const actions = useContext(ActionsContext);
  const [ownTab, setOwnTab] = useState<ArtifactTabKey>('overview');
  const tab: ArtifactTabKey = host ? (isTab(host.artifactTab) ? host.artifactTab : 'overview') : ownTab;
  const select = (key: ArtifactTabKey) => (host ? host.selectArtifactTab(key) : setOwnTab(key));
  const [mounted, setMounted] = useState<ReadonlySet<ArtifactTabKey>>(() => new Set([tab]));
  useEffect(() => {
    setMounted((seen) => (seen.has(tab) ? seen : new Set([...seen, tab])));
  }, [tab]);

  const edits = useMemo(() => fileEdits(diffs), [diffs]);
  const trajectory = useMemo(() => journal?.trajectory ?? [], [journal?.trajectory]);
  const subagents = useMemo(
    () => buildOverviewSubagents(journal?.subagents ?? NONE, trajectory),
    [journal?.subagents, trajectory],
  );
  const deliverables = useMemo(() => deliverablesOf(journal?.deliverables ?? NONE), [journal?.deliverables]);
  const tree = useMemo(() => fileTree(journal?.files ?? NONE), [journal?.files]);
  const activeFile = journal?.activeFile ?? null;
  const approvalWaiting = (journal?.pendingApprovals.length ?? 0) > 0;
  const place: ShellPlace = useMemo(
    () => ({
      accessMode: accessModeOf(settings?.settings.access_mode),
      workspacePath: settings?.currentWorkspacePath ?? null,
      workspaceId: settings?.currentWorkspaceId ?? null,
      sessionId: settings?.currentSessionId ?? null,
    }),
    [
      settings?.settings.access_mode,
      settings?.currentWorkspacePath,
      settings?.currentWorkspaceId,
      settings?.currentSessionId,
    ],
  );
  const workspaceName = settings?.workspaces.find((w) => w.id === settings.currentWorkspaceId)?.name ?? '';

  // The host shows "Превью" and "Результаты" only when there is something to show.
  const hasPreview = activeFile !== null;
  useEffect(
    () => host?.setTabMeta({ hasPreview, resultsCount: deliverables.length }),
    [host, hasPreview, deliverables.length],
  );

  // The edit shortcuts act on the first proposed edit, only on the edits tab and while no approval waits.
  const firstProposed = edits.find((e) => e.status === 'proposed');
  const editKeys = tab === 'diff' && !approvalWaiting && firstProposed !== undefined && actions !== null;
  useShortcut('diff-accept', () => firstProposed && actions?.acceptDiff(firstProposed.id), editKeys);
  useShortcut('diff-reject', () => firstProposed && actions?.rejectDiff(firstProposed.id), editKeys);

  const openFile = (path: string) => {
    actions?.openFile(path);
    select('preview');
  };

  const content: Record<ArtifactTabKey, () => ReactNode> = {
    overview: () => (
      <OverviewTab
        workspaceName={workspaceName}
        fileCount={countFiles(tree)}
        edits={edits}
        subagents={subagents}
        jobCount={journal?.jobCount ?? 0}
        deliverables={deliverables}
        onOpenEdits={() => select('diff')}
        onOpenSubagent={host ? (id) => host.onSelectSubagent(id) : null}
        onOpenJobs={() => (host ? host.selectContextTab('jobs') : requestInspector('context', 'jobs'))}
        onOpenFile={openFile}
        onOpenResults={() => select('results')}
      />
    ),
    diff: () => (
      <EditsTab
        edits={edits}
        onAccept={(id) => actions?.acceptDiff(id)}
        onReject={(id) => actions?.rejectDiff(id)}
        onAcceptAll={() => actions?.acceptAllDiffs()}
        onRejectAll={() => actions?.revertAllDiffs()}
      />
    ),
    terminal: () => <TerminalPanel workspace={place.workspacePath} place={place} />,
    files: () => (
      <FilesTab
        tree={tree}
        workspacePath={place.workspacePath}
        activeFile={activeFile}
        onOpen={(path) => actions?.openFile(path)}
      />
    ),
    preview: () => <PreviewTab place={place} activeFile={activeFile} fsVersion={journal?.fsVersion ?? 0} />,
    test: () => <ChecksTab place={place} approvalWaiting={approvalWaiting} />,
    results: () => (
      <DeliverablesView deliverables={deliverables} onOpen={openFile} onClear={() => actions?.clearDeliverables()} />
    ),
  };

  return (
    <div className="artifact-panel" data-tab={tab}>
      {host ? null : <OwnTabs tab={tab} editCount={edits.length} onSelect={setOwnTab} />}
      {ARTIFACT_TABS.filter((t) => mounted.has(t.key) || t.key === tab).map((t) => (
        <div
          key={t.key}
          className="artifact-panel__tab"
          id={`artifact-panel-${t.key}`}
          role="tabpanel"
          aria-labelledby={`artifact-tab-${t.key}`}
          hidden={t.key !== tab}
        >
          {content[t.key]()}
        </div>
      ))}
    </div>
  );
}

function OwnTabs({
  tab,
  editCount,
  onSelect,
}: {
  tab: ArtifactTabKey;
  editCount: number;
  onSelect: (key: ArtifactTabKey) => void;
}) {
  const refs = useRef(new Map<ArtifactTabKey, HTMLButtonElement>());
  const moved = useRef(false);
  useEffect(() => {
    if (moved.current) refs.current.get(tab)?.focus();
    moved.current = false;
  }, [tab]);
  return (
    <div
      className="artifact-tabs"
      role="tablist"
      aria-label="Панель артефактов и проверок"
      onKeyDown={(event) => {
        const at = ARTIFACT_TABS.findIndex((t) => t.key === tab);
        const next = rovingIndex(event.key, at, ARTIFACT_TABS.length);
        if (next === null) return;
        event.preventDefault();
        moved.current = true;
        onSelect(ARTIFACT_TABS[next]!.key);
      }}
    >
      {ARTIFACT_TABS.map((t) => (
        <button
          key={t.key}
          ref={(el) => {
            if (el) refs.current.set(t.key, el);
            else refs.current.delete(t.key);
          }}
          type="button"
          role="tab"
          id={`artifact-tab-${t.key}`}
          aria-controls={`artifact-panel-${t.key}`}
          aria-selected={t.key === tab}
          tabIndex={t.key === tab ? 0 : -1}
          className={classNames('artifact-tab', 'quor-motion', t.key === tab && 'is-active')}
          {...(t.title ? { title: t.title } : {})}
          onClick={() => {
            moved.current = true;
            onSelect(t.key);
          }}
        >
          {t.label}
          {t.key === 'diff' && editCount > 0 ? <span className="artifact-badge">{editCount}</span> : null}
        </button>
      ))}
    </div>
  );
}
