// The task controls of the conversation area: model, agent with mode and priority, and access, all read
// from and written to the application state hub.
import { useContext, useMemo } from 'react';
import { ActionsContext, SettingsContext } from '../app-state/contexts';
import { requestDelegation } from '../shellEvents';
import type { HubActions, SettingsValue } from '../app-state/types';
import { AccessControl } from './AccessControl';
import { ModelControl } from './ModelControl';
import type { ModelOption } from './selectorState';
import { TaskSettingsControl, type AgentChoice } from './TaskSettingsControl';

// Outside the hub (a frame rendered on its own) there is nothing to choose from, so nothing is shown.
export function TaskControlsBar() {
  const state = useContext(SettingsContext);
  const actions = useContext(ActionsContext);
  return state?.settings && actions ? <TaskControls state={state} actions={actions} /> : null;
}

function TaskControls({ state, actions }: { state: SettingsValue; actions: HubActions }) {
  const options = useMemo<ModelOption[]>(
    () =>
      (state.models ?? []).map((m) => ({
        value: m.id,
        label: m.display_name ?? m.id,
        provider: m.provider_id ?? null,
      })),
    [state.models],
  );
  const agents = useMemo<AgentChoice[]>(
    () => (state.agents ?? []).map((a) => ({ value: a.id, label: a.name, description: a.description })),
    [state.agents],
  );
  return (
    <div className="task-controls" role="group" aria-label="Параметры задачи">
      <ModelControl
        value={state.selectedModel}
        options={options}
        catalog={state.models}
        onChange={(id) => actions.setSelectedModel(id)}
        loading={state.modelCatalogLoading}
        error={state.modelCatalogError}
      />
      <TaskSettingsControl
        agent={state.activeAgentId}
        agents={agents}
        onAgent={(id) => actions.setActiveAgent(id)}
        mode={state.mode}
        onMode={(mode) => actions.setMode(mode)}
        priority={state.priority}
        onPriority={(p) => actions.setPriority(p)}
        onDelegate={() => requestDelegation()}
      />
      <AccessControl
        value={state.settings.access_mode}
        onChange={(mode) => actions.updateSettings({ access_mode: mode })}
      />
    </div>
  );
}
