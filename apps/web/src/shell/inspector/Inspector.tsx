// The inspector: one tab row over the changes panel's views and the context rail.
import { useCallback, useEffect, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { classNames } from '@quor/ui';
import {
  normaliseInspectorDetail,
  onShellEvent,
  OPEN_INSPECTOR_EVENT,
  requestInspector,
  type ContextSubTab,
  type InspectorTab,
} from '../shellEvents';
import type { InspectorPane } from '../frame/frameTypes';
import { InspectorContext, type InspectorContextValue, type InspectorTabMeta } from './InspectorContext';
import { firstArtifactTab, rovingIndex, visibleTabs, type ArtifactTab, type InspectorRequest } from './inspectorTabs';

// The context pane's "files" sub-tab is the inspector's own files tab.
const contextFiles = (tab: string, subTab: string | undefined) => tab === 'context' && subTab === 'files';

export interface InspectorProps {
  tab: InspectorPane;
  onTabChange: (pane: InspectorPane) => void;
  changesCount: number;
  request: InspectorRequest | null;
  onSelectSubagent: (workerId: string) => void;
  children: ReactNode;
}

export function Inspector({
  tab: pane,
  onTabChange,
  changesCount,
  request,
  onSelectSubagent,
  children,
}: InspectorProps) {
  const [artifactTab, setArtifactTab] = useState<ArtifactTab>(() => firstArtifactTab(request, changesCount));
  const [meta, setMeta] = useState<InspectorTabMeta>({ hasPreview: false, resultsCount: 0 });
  const handled = useRef(request?.seq ?? null);
  const id = useId();
  const tabRefs = useRef(new Map<string, HTMLButtonElement>());

  const select = useCallback(
    (key: InspectorTab | 'preview') => {
      if (key === 'context') onTabChange('context');
      else {
        setArtifactTab(key);
        onTabChange('artifacts');
      }
    },
    [onTabChange],
  );

  useEffect(() => {
    if (!request || request.seq === handled.current) return;
    handled.current = request.seq;
    select(contextFiles(request.tab, request.contextSubTab) ? 'files' : request.tab);
  }, [request, select]);
  // The inspector follows the open-inspector event itself as well (an invalid tab reads as diff).
  useEffect(
    () =>
      onShellEvent(OPEN_INSPECTOR_EVENT, (detail) => {
        const { tab, contextSubTab } = normaliseInspectorDetail(detail);
        select(contextFiles(tab, contextSubTab) ? 'files' : tab);
      }),
    [select],
  );

  const context = useMemo<InspectorContextValue>(
    () => ({
      unified: true,
      artifactTab,
      selectArtifactTab: (t) => select(t),
      selectContextTab: (sub?: ContextSubTab) => {
        if (sub) requestInspector('context', sub);
        onTabChange('context');
      },
      onSelectSubagent,
      setTabMeta: (next) =>
        setMeta((was) =>
          was.hasPreview === next.hasPreview && was.resultsCount === next.resultsCount ? was : { ...next },
        ),
    }),
    [artifactTab, select, onTabChange, onSelectSubagent],
  );

  const shown: string = pane === 'context' ? 'context' : artifactTab;
  const tabs = visibleTabs(meta, artifactTab);
  const tabId = (key: string) => (key === 'context' ? `${id}-tab-context` : `artifact-tab-${key}`);
  const panelId = (key: string) => (key === 'context' ? `${id}-panel-context` : `artifact-panel-${key}`);
  const badge = (key: string) => (key === 'diff' ? changesCount : key === 'results' ? meta.resultsCount : 0);

  return (
    <InspectorContext.Provider value={context}>
      <div className="inspector" data-pane={pane} data-tab={shown}>
        <div
          className="inspector__tabs"
          role="tablist"
          aria-label="Инспектор"
          onKeyDown={(event) => {
            const index = tabs.findIndex((t) => tabRefs.current.get(t.key) === document.activeElement);
            const next = rovingIndex(event.key, index < 0 ? 0 : index, tabs.length);
            const target = next === null ? undefined : tabs[next];
            if (!target) return;
            event.preventDefault();
            tabRefs.current.get(target.key)?.focus();
          }}
        >
          {tabs.map((t) => (
            <button
              key={t.key}
              ref={(el) => {
                if (el) tabRefs.current.set(t.key, el);
                else tabRefs.current.delete(t.key);
              }}
              id={tabId(t.key)}
              type="button"
              role="tab"
              aria-selected={t.key === shown}
              aria-controls={panelId(t.key)}
              tabIndex={t.key === shown ? 0 : -1}
              title={t.title}
              className={classNames('inspector__tab', 'quor-motion', t.key === shown && 'is-active')}
              onClick={() => select(t.key)}
            >
              {t.label}
              {badge(t.key) > 0 ? <span className="inspector__badge">{badge(t.key)}</span> : null}
            </button>
          ))}
        </div>
        <div
          className="inspector__body"
          id={panelId('context')}
          {...(pane === 'context' ? { role: 'tabpanel', 'aria-labelledby': tabId('context') } : {})}
        >
          {children}
        </div>
      </div>
    </InspectorContext.Provider>
  );
}
