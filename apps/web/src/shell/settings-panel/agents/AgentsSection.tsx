// The agents section: the profiles of the store, each opened in its editor beside the list.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Badge, Button, EmptyState, countRu } from '@quor/ui';
import type { AgentEntry } from '../../../engine/agents/agentFile';
import { BUILT_IN_AGENT_IDS } from '../../services/settings/defaults';
import { profileSummary } from '../../../engine/agents/profile';
import { useActions, useSettings } from '../../app-state/contexts';
import { SectionHeader } from '../layout';
import { AgentEditor } from './AgentEditor';
import { AGENTS_DIR, listSummary, newAgentName, projectAgentFiles } from './agentsLogic';

export function AgentsSection() {
  const hub = useSettings();
  const actions = useActions();
  const [openId, setOpenId] = useState<string | null>(null);
  const [waitingName, setWaitingName] = useState<string | null>(null);
  const [projectFiles, setProjectFiles] = useState<AgentEntry[] | null>(null);
  // A profile made by "Создать агента" and not saved yet: "Отмена" takes it away again.
  const unsavedId = useRef<string | null>(null);
  const workspacePath = hub.currentWorkspacePath;

  useEffect(() => {
    let live = true;
    Promise.resolve()
      .then(() => actions.listAgentProfiles())
      .then(
        (list) => live && setProjectFiles(projectAgentFiles(list)),
        () => live && setProjectFiles(null),
      );
    return () => {
      live = false;
    };
  }, [actions, workspacePath]);

  // A new profile opens as soon as the list holds it; an open one closes when it is gone.
  useEffect(() => {
    if (waitingName !== null) {
      const created = hub.agents.find((a) => a.name === waitingName);
      if (created) {
        setOpenId(created.id);
        unsavedId.current = created.id;
        setWaitingName(null);
      }
    }
    if (openId !== null && !hub.agents.some((a) => a.id === openId)) setOpenId(null);
  }, [hub.agents, waitingName, openId]);

  const create = () => {
    const name = newAgentName(hub.agents);
    actions.createAgent({ name, description: '', system_prompt: '' });
    setWaitingName(name);
  };

  const shadowOf = useMemo(() => new Map((projectFiles ?? []).map((f) => [f.name, f.path ?? ''])), [projectFiles]);
  const open = hub.agents.find((a) => a.id === openId) ?? null;
  const count = hub.agents.length;

  return (
    <div className="quor-settings-section" data-section="agents">
      <SectionHeader
        title="Агенты"
        description="Агент — это разрешения, модель, бюджет и короткие инварианты. Выбирается в композере."
        actions={
          <Button variant="primary" size="sm" onClick={create}>
            Создать агента
          </Button>
        }
      />
      <div className={open ? 'quor-agents is-editing' : 'quor-agents'}>
        <div className="quor-agents__list">
          {count === 0 ? (
            <EmptyState
              title="Агентов пока нет"
              description="Создайте агента как профиль возможностей: разрешения, модель, бюджет и короткие инварианты."
            />
          ) : (
            hub.agents.map((agent) => {
              const [first, second] = listSummary(agent.profile);
              const role = (agent.role ?? '').trim();
              const shadow = shadowOf.get(agent.name);
              return (
                <button
                  key={agent.id}
                  type="button"
                  className={agent.id === openId ? 'quor-agent-item is-active' : 'quor-agent-item'}
                  aria-pressed={agent.id === openId}
                  onClick={() => {
                    // Leaving a new profile for another one keeps it, as an opened profile.
                    unsavedId.current = null;
                    setOpenId(agent.id);
                  }}
                >
                  <span className="quor-agent-item__main">
                    <strong>{agent.name}</strong>
                    {agent.id === hub.activeAgentId ? <Badge variant="accent">Выбран в композере</Badge> : null}
                    {role !== '' && role !== agent.name && agent.description.trim() !== '' ? (
                      <Badge>{role}</Badge>
                    ) : null}
                    <Badge>{BUILT_IN_AGENT_IDS.includes(agent.id) ? 'встроенный' : 'свой'}</Badge>
                    <span className="quor-settings-help">
                      {agent.description.trim() || role || 'описание не задано'}
                    </span>
                    {shadow ? <span className="quor-settings-help">перекрыт файлом проекта: {shadow}</span> : null}
                  </span>
                  <span className="quor-agent-item__summary" title={profileSummary(agent.profile)}>
                    <span>{first}</span>
                    <span>{second}</span>
                  </span>
                </button>
              );
            })
          )}
          <p className="quor-settings-help">
            Агент — это разрешения, модель, бюджет и короткие инварианты. Инструкций-персон здесь нет: длинные процедуры
            живут в навыках. {countRu(count, ['агент', 'агента', 'агентов'])}.
          </p>
          <p className="quor-settings-help">
            {hub.currentWorkspacePath
              ? `Рабочая папка: ${hub.currentWorkspacePath} · файлы агентов: ${AGENTS_DIR}/`
              : 'Рабочая папка не привязана: файлы агентов проекта недоступны'}
          </p>
          {projectFiles && projectFiles.length > 0 ? (
            <p className="quor-settings-help">файлов проекта получено: {projectFiles.length}</p>
          ) : null}
        </div>
        {open ? (
          <AgentEditor
            key={open.id}
            agent={open}
            agents={hub.agents}
            models={hub.models}
            accessMode={hub.settings.access_mode}
            onSave={(id, patch) => {
              unsavedId.current = null;
              actions.updateAgent(id, patch);
            }}
            onRemove={(id) => actions.removeAgent(id)}
            onClose={() => {
              if (unsavedId.current !== null && unsavedId.current === openId) actions.removeAgent(unsavedId.current);
              unsavedId.current = null;
              setOpenId(null);
            }}
            completeBrief={(messages) => actions.completeBrief(messages)}
          />
        ) : null}
      </div>
    </div>
  );
}
