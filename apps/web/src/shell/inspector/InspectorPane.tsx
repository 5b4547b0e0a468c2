// The frame's inspector: the inspector over the hub's changes (changes panel) or the context rail.
import { Suspense } from 'react';
import { useRunState } from '../header/runState';
import { ChangesPanel, ContextRail, PanelFallback } from '../panels/lazyPanels';
import type { InspectorPane as Pane } from '../frame/frameTypes';
import { Inspector } from './Inspector';
import type { InspectorRequest } from './inspectorTabs';
import './inspector.css';

export type { InspectorRequest } from './inspectorTabs';

export interface InspectorPaneProps {
  pane: Pane;
  request: InspectorRequest | null;
  onPaneChange: (pane: Pane) => void;
  onSelectSubagent?: (workerId: string) => void;
}

export function InspectorPane({ pane, request, onPaneChange, onSelectSubagent }: InspectorPaneProps) {
  const journal = useRunState();
  const contextRequest =
    request && request.tab === 'context' && request.contextSubTab
      ? { tab: request.contextSubTab, seq: request.seq }
      : null;
  return (
    <Inspector
      tab={pane}
      onTabChange={onPaneChange}
      changesCount={journal.diffs.length}
      request={request}
      onSelectSubagent={onSelectSubagent ?? (() => undefined)}
    >
      <Suspense fallback={<PanelFallback />}>
        {pane === 'context' ? (
          <ContextRail initialTab={contextRequest?.tab} tabRequest={contextRequest} />
        ) : (
          <ChangesPanel diffs={journal.diffs} />
        )}
      </Suspense>
    </Inspector>
  );
}
