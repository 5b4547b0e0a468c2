// The inspector's frame: its tab row over the changes panel or the context rail. The tabs' own content
// plugs in through the lazy panels; the frame hands over the pane and the latest request.
import { Suspense, useEffect, useState } from 'react';
import { EmptyState, classNames } from '@quor/ui';
import { ChangesPanel, PanelFallback } from '../panels/lazyPanels';
import type { InspectorTab } from '../shellEvents';
import type { InspectorPane as Pane } from './frameTypes';

export interface InspectorRequest {
  tab: InspectorTab;
  contextSubTab?: string;
  seq: number;
}

const TABS: { key: InspectorTab; label: string; title: string }[] = [
  { key: 'overview', label: 'Обзор', title: 'Обзор рабочего пространства: правки, файлы, терминал, агенты и результаты' },
  { key: 'diff', label: 'Правки', title: 'Правки: файлы, которые задача изменяет' },
  { key: 'terminal', label: 'Терминал', title: 'Интерактивный терминал и консоль команд' },
  { key: 'files', label: 'Файлы', title: 'Дерево файлов проекта' },
  { key: 'context', label: 'Контекст', title: 'Контекст задачи: граф шагов, фоновые задачи и треды' },
  { key: 'test', label: 'Проверки', title: 'Запуск проверок и Ruzir Adoz' },
];

const RESULTS_TAB = { key: 'results' as const, label: 'Результаты', title: 'Файлы, переданные агентом через present' };

export interface InspectorPaneProps {
  pane: Pane;
  request: InspectorRequest | null;
  onPaneChange: (pane: Pane) => void;
}

export function InspectorPane({ pane, request, onPaneChange }: InspectorPaneProps) {
  const [artifactTab, setArtifactTab] = useState<InspectorTab>('diff');
  useEffect(() => {
    if (request && request.tab !== 'context') setArtifactTab(request.tab);
  }, [request]);
  const current: InspectorTab = pane === 'context' ? 'context' : artifactTab;
  // The results tab shows only while it is the one asked for.
  const tabs = current === 'results' ? [...TABS, RESULTS_TAB] : TABS;
  return (
    <div className="inspector" data-pane={pane} data-tab={current}>
      <div className="inspector__tabs" role="tablist" aria-label="Вкладки инспектора">
        {tabs.map((tab) => (
          <button
            key={tab.key}
            type="button"
            role="tab"
            aria-selected={tab.key === current}
            title={tab.title}
            className={classNames('inspector__tab', 'quor-motion', tab.key === current && 'is-active')}
            onClick={() => {
              if (tab.key === 'context') onPaneChange('context');
              else {
                setArtifactTab(tab.key);
                onPaneChange('artifacts');
              }
            }}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <div className="inspector__body" role="tabpanel">
        {current === 'diff' ? (
          <Suspense fallback={<PanelFallback />}>
            <ChangesPanel diffs={[]} />
          </Suspense>
        ) : (
          <EmptyState title={tabs.find((t) => t.key === current)?.label ?? ''} description="Здесь пока пусто." />
        )}
      </div>
    </div>
  );
}
