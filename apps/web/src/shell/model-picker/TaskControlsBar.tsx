// The task controls of the conversation area: model, agent with mode and priority, and access, all read
// from and written to the application state hub.
import { memo, useContext, useMemo } from 'react';
import { ActionsContext, JournalContext, SettingsContext } from '../app-state/contexts';
import { requestDelegation } from '../shellEvents';
import type { HubActions, JournalValue, SettingsValue } from '../app-state/types';
import { AccessControl } from './AccessControl';
import { ModelControl } from './ModelControl';
import type { ModelOption } from './selectorState';
import { TaskSettingsControl, type AgentChoice } from './TaskSettingsControl';

// Outside the hub (a frame rendered on its own) there is nothing to choose from, so nothing is shown.
export function TaskControlsBar() {
  const state = useContext(SettingsContext);
  const actions = useContext(ActionsContext);
  const { frozen, lowerOnly } = frozenControls(useContext(JournalContext));
  return state?.settings && actions ? (
    <TaskControls state={state} actions={actions} frozen={frozen} lowerOnly={lowerOnly} />
  ) : null;
}

/**
 * While a turn runs its model, agent, mode, priority and access are fixed; only a server run that nothing forced
 * to run in the page may still have its access lowered.
 */
function frozenControls(journal: JournalValue | null): { frozen: boolean; lowerOnly: boolean } {
  const frozen = journal?.streaming === true;
  const lowerOnly = frozen && journal.serverRunMode && !journal.localRunCause;
  return { frozen, lowerOnly };
}

// The journal changes with every step of a run; the controls render again only when their own inputs do.
const TaskControls = memo(function TaskControls({
  state,
  actions,
  frozen,
  lowerOnly,
}: {
  state: SettingsValue;
  actions: HubActions;
  frozen: boolean;
  lowerOnly: boolean;
}) {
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
        disabled={frozen}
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
        disabled={frozen}
      />
      <AccessControl
        value={state.settings.access_mode}
        onChange={(mode) => actions.updateSettings({ access_mode: mode })}
        disabled={frozen && !lowerOnly}
        lowerOnly={lowerOnly}
      />
    </div>
  );
});
