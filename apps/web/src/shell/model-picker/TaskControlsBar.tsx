// The task controls of the conversation area: model, agent with mode and priority, and access, all read
// from and written to the application state hub.
import { useMemo } from 'react';
import { useActions, useSettings } from '../app-state/contexts';
import { AccessControl } from './AccessControl';
import { ModelControl } from './ModelControl';
import type { ModelOption } from './selectorState';
import { TaskSettingsControl, type AgentChoice } from './TaskSettingsControl';

export function TaskControlsBar() {
  const state = useSettings();
  const actions = useActions();
  const options = useMemo<ModelOption[]>(
    () =>
      state.models.map((m) => ({
        value: m.id,
        label: m.display_name ?? m.id,
        provider: m.provider_id ?? null,
      })),
    [state.models],
  );
  const agents = useMemo<AgentChoice[]>(
    () => state.agents.map((a) => ({ value: a.id, label: a.name, description: a.description })),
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
      />
      <AccessControl
        value={state.settings.access_mode}
        onChange={(mode) => actions.updateSettings({ access_mode: mode })}
      />
    </div>
  );
}
