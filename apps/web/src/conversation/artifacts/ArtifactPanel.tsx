// The inspector's artifact panel. A tab's content is mounted the first time it is shown and kept (hidden)
// afterwards, so a running terminal survives tab switches. The shell's inspector owns the active tab.
import { useEffect, useState } from 'react';
import { EmptyState, Icon } from '@quor/ui';
import { useSettings } from '../../shell/app-state/contexts';
import { useInspector } from '../../shell/inspector/InspectorContext';
import { TerminalPanel } from './TerminalPanel';
import './artifacts.css';

type TabKey = 'overview' | 'diff' | 'terminal' | 'files' | 'preview' | 'test' | 'results';

function Placeholder({ diffs }: { diffs: readonly unknown[] }) {
  return (
    <EmptyState
      icon={<Icon name="inbox" size={26} />}
      title={diffs.length ? 'Изменения' : 'Изменений пока нет'}
      description="Правки, которые задача вносит в файлы, появятся здесь."
    />
  );
}

export default function ArtifactPanel({ diffs }: { diffs: readonly unknown[] }) {
  const host = useInspector();
  const { currentWorkspacePath } = useSettings();
  const tab = (host?.artifactTab === 'context' ? 'overview' : (host?.artifactTab ?? 'overview')) as TabKey;
  const [mounted, setMounted] = useState<ReadonlySet<TabKey>>(() => new Set([tab]));
  useEffect(() => {
    setMounted((seen) => (seen.has(tab) ? seen : new Set([...seen, tab])));
  }, [tab]);

  return (
    <div className="artifact-panel" data-tab={tab}>
      {mounted.has('terminal') ? (
        <div className="artifact-panel__tab" id="artifact-panel-terminal" role="tabpanel" hidden={tab !== 'terminal'}>
          <TerminalPanel workspace={currentWorkspacePath} />
        </div>
      ) : null}
      {tab !== 'terminal' ? (
        <div className="artifact-panel__tab panel-standin" id={`artifact-panel-${tab}`} role="tabpanel" data-panel="changes">
          <Placeholder diffs={diffs} />
        </div>
      ) : null}
    </div>
  );
}
