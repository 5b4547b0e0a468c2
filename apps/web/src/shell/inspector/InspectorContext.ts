// What the inspector hands to everything rendered inside it (the changes panel above all): the active
// artifact tab, tab selection, worker selection and the panel's report of what it has to show.
import { createContext, useContext } from 'react';
import type { ContextSubTab, InspectorTab } from '../shellEvents';

export interface InspectorTabMeta {
  hasPreview: boolean;
  resultsCount: number;
}

export interface InspectorContextValue {
  unified: true;
  artifactTab: InspectorTab | 'preview';
  selectArtifactTab: (tab: InspectorTab | 'preview') => void;
  selectContextTab: (subTab?: ContextSubTab) => void;
  onSelectSubagent: (workerId: string) => void;
  setTabMeta: (meta: InspectorTabMeta) => void;
}

export const InspectorContext = createContext<InspectorContextValue | null>(null);

export function useInspector(): InspectorContextValue | null {
  return useContext(InspectorContext);
}
