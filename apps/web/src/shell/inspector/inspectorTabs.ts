// The inspector's tab row and the rules that pick its first tab and read requests.
import type { InspectorTab } from '../shellEvents';
import type { InspectorTabMeta } from './InspectorContext';

export interface TabInfo {
  key: InspectorTab | 'preview';
  label: string;
  title: string;
}

export type ArtifactTab = Exclude<InspectorTab, 'context'> | 'preview';

export const BASE_TABS: readonly TabInfo[] = [
  {
    key: 'overview',
    label: 'Обзор',
    title: 'Обзор рабочего пространства: правки, файлы, терминал, агенты и результаты',
  },
  { key: 'diff', label: 'Правки', title: 'Правки: файлы, которые задача изменяет' },
  { key: 'terminal', label: 'Терминал', title: 'Интерактивный терминал и консоль команд' },
  { key: 'files', label: 'Файлы', title: 'Дерево файлов проекта' },
  { key: 'context', label: 'Контекст', title: 'Контекст задачи: граф шагов, фоновые задачи и треды' },
  { key: 'test', label: 'Проверки', title: 'Запуск проверок и Ruzir Adoz' },
];
const PREVIEW_TAB: TabInfo = { key: 'preview', label: 'Превью', title: 'Предпросмотр активного файла' };
const RESULTS_TAB: TabInfo = { key: 'results', label: 'Результаты', title: 'Файлы, переданные агентом через present' };

export interface InspectorRequest {
  tab: InspectorTab;
  contextSubTab?: string;
  seq: number;
}

export function firstArtifactTab(request: InspectorRequest | null, changesCount: number): ArtifactTab {
  if (request && request.tab !== 'context') return request.tab;
  return changesCount > 0 ? 'diff' : 'overview';
}

export function visibleTabs(meta: InspectorTabMeta, artifactTab: ArtifactTab): TabInfo[] {
  const tabs = [...BASE_TABS];
  if (meta.hasPreview || artifactTab === 'preview') tabs.push(PREVIEW_TAB);
  if (meta.resultsCount > 0 || artifactTab === 'results') tabs.push(RESULTS_TAB);
  return tabs;
}

/** Roving focus of a tab row: the index the key moves to, or null for other keys. */
export function rovingIndex(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  if (key === 'ArrowRight') return (index + 1) % count;
  if (key === 'ArrowLeft') return (index - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}
