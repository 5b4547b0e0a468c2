// "Делегировать задачу": one sentence of intent becomes a five-section brief (compiled by the model, or built
// offline when that fails), the owner sees exactly what the worker will get, and "Запустить" hands the brief to
// a background worker, creating or updating the session goal first when asked.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Button, Dialog, Select, TextArea, TextField } from '@quor/ui';
import type { AgentEntry } from '../../engine/agents/agentFile';
import { mergeAgents } from '../../engine/agents/agents';
import {
  BRIEF_TEMPLATES,
  compileBrief,
  deterministicBrief,
  OBJECTIVE_BLANK_REASON,
} from '../../engine/delegation/brief';
import {
  applyDelegationInitialObjective,
  briefInputOf,
  delegationAgentDescription,
  delegationAgentOptionLabel,
  delegationBlockReason,
  delegationEffectiveMode,
  delegationSessionMode,
  delegationToolNames,
  goalIntentText,
  INITIAL_DELEGATION_STATE,
  launchDelegation,
  NO_GOAL_SERVICE_TEXT,
  type DelegationDraft,
  type DelegationState,
  type GoalView,
} from '../../engine/delegation/dialogRules';
import { asGoalClient, createGoalClient } from '../../engine/goals/goalClient';
import { capabilityBlock } from '../../engine/prompt/capabilityBlock';
import { corePrompt } from '../../engine/prompt/systemPrompt';
import { ACCESS_MODE_LABELS } from '../../engine/tools/catalog';
import { useActions, useJournal, useSettings } from '../../shell/app-state/contexts';
import { errorText } from '../../values';
import './delegation.css';

export interface DelegationDialogProps {
  open: boolean;
  onClose: () => void;
  /** The objective the request that opened the dialog carried. */
  initialObjective?: string;
}

type AgentList =
  | { kind: 'loading' }
  | { kind: 'failed'; error: string; agents: AgentEntry[] }
  | { kind: 'loaded'; agents: AgentEntry[] };

const isAgentEntry = (v: unknown): v is AgentEntry =>
  !!v && typeof v === 'object' && typeof (v as AgentEntry).name === 'string';

const WORKER_NOTE =
  'Вопрос владельцу субагенту недоступен: у него нет человеческой поверхности. Ничего не запускается до нажатия «Запустить»; отказ на любом шаге останавливает запуск.';
const OFFLINE_NOTE =
  'Ниже — ОФФЛАЙН-бриф, собранный без модели (deterministicBrief). Это не ответ модели; проверьте его перед запуском. «Запустить» возьмёт именно этот бриф как задачу воркера.';

// A failure the owner must read before going on: read out as soon as it shows.
function DelegationError({ text }: { text: string | null }) {
  return text ? (
    <p className="quor-delegation__error" role="alert">
      {text}
    </p>
  ) : null;
}

// The brief's list fields: one item a line, empty when the owner sets none.
const LIST_FIELDS = [
  { key: 'constraints', label: 'Ограничения (по строке)' },
  { key: 'definitionOfDone', label: 'Критерии готовности (по строке)' },
] as const;

export default function DelegationDialog({ open, onClose, initialObjective }: DelegationDialogProps) {
  const hub = useSettings();
  const journal = useJournal();
  const actions = useActions();
  const [state, setState] = useState<DelegationState>(INITIAL_DELEGATION_STATE);
  const [agents, setAgents] = useState<AgentList>({ kind: 'loading' });
  const [goal, setGoal] = useState<GoalView>({ kind: 'loading' });
  const [objectiveError, setObjectiveError] = useState<string | null>(null);
  const [launchError, setLaunchError] = useState<string | null>(null);
  const [receipt, setReceipt] = useState<string | null>(null);
  // One compile or launch at a time, also across quick double clicks.
  const busy = useRef(false);

  const goalClient = useMemo(
    () =>
      asGoalClient(journal.goalClient) ??
      (hub.currentWorkspacePath ? createGoalClient(hub.currentWorkspacePath) : null),
    [journal.goalClient, hub.currentWorkspacePath],
  );

  useEffect(() => {
    if (open) setState((s) => applyDelegationInitialObjective(s, initialObjective));
  }, [open, initialObjective]);

  // Opening reads the agents and the goal afresh.
  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    setAgents({ kind: 'loading' });
    Promise.resolve()
      .then(() => actions.listAgentProfiles())
      .then(
        (list) => live && setAgents({ kind: 'loaded', agents: list.filter(isAgentEntry) }),
        (error: unknown) =>
          live && setAgents({ kind: 'failed', error: errorText(error), agents: mergeAgents(hub.agents, []) }),
      );
    setGoal({ kind: 'loading' });
    if (goalClient) {
      goalClient.get().then(
        (result) =>
          live &&
          setGoal(result.ok ? { kind: 'loaded', goal: result.goal } : { kind: 'failed', error: result.failure.text }),
        (error: unknown) => live && setGoal({ kind: 'failed', error: errorText(error) }),
      );
    } else setGoal({ kind: 'failed', error: NO_GOAL_SERVICE_TEXT.replace(/\.$/, '') });
    return () => {
      live = false;
    };
    // The stored agents are read only as a fallback when the merged list fails.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, actions, goalClient]);

  const list = useMemo(() => (agents.kind === 'loading' ? [] : agents.agents), [agents]);
  useEffect(() => {
    const first = list[0];
    if (first && !list.some((a) => a.name === state.draft.agentName))
      setState((s) => ({ ...s, draft: { ...s.draft, agentName: first.name } }));
  }, [list, state.draft.agentName]);

  const agent = list.find((a) => a.name === state.draft.agentName) ?? null;
  const profile = agent?.profile ?? null;
  const sessionMode = delegationSessionMode(hub.settings.access_mode, hub.mode);
  const tools = delegationToolNames(profile, sessionMode);
  const capability = capabilityBlock(profile, true);
  const blockReason = delegationBlockReason(state);

  const edit = (patch: Partial<DelegationDraft>) => setState((s) => ({ ...s, draft: { ...s.draft, ...patch } }));

  const compile = async () => {
    if (busy.current) return;
    if (state.draft.objective.trim() === '') {
      setObjectiveError(OBJECTIVE_BLANK_REASON.replace(' (objective)', ''));
      return;
    }
    setObjectiveError(null);
    busy.current = true;
    const input = briefInputOf(state.draft, profile);
    setState((s) => ({ ...s, compiling: true, briefError: null }));
    const outcome = await compileBrief({ complete: (messages) => actions.completeBrief(messages), corePrompt }, input);
    busy.current = false;
    if (outcome.ok) {
      setState((s) => ({ ...s, compiling: false, brief: outcome.result, fallbackBrief: null, briefError: null }));
      return;
    }
    let fallback: string | null = null;
    try {
      fallback = deterministicBrief(input);
    } catch {
      fallback = null;
    }
    setState((s) => ({
      ...s,
      compiling: false,
      brief: null,
      fallbackBrief: fallback,
      briefError: `Бриф не собран: ${outcome.reason}. Это причина от компилятора, а не ответ модели.`,
    }));
  };

  const launch = async () => {
    if (busy.current) return;
    setLaunchError(null);
    setReceipt(null);
    busy.current = true;
    setState((s) => ({ ...s, running: true }));
    const outcome = await launchDelegation(state, {
      goalClient,
      spawnSubagent: async (task, background, name) =>
        (await actions.spawnSubagent(task, background, name)) as { id: string; background: boolean },
    });
    busy.current = false;
    setState((s) => ({ ...s, running: false }));
    if (outcome.ok) setReceipt(outcome.receipt);
    else setLaunchError(outcome.error);
  };

  const agentOptions = list.map((a) => ({ value: a.name, label: delegationAgentOptionLabel(a) }));
  const templateOptions = [
    { value: '', label: 'без шаблона' },
    ...BRIEF_TEMPLATES.map((t) => ({ value: t.id, label: t.label })),
  ];

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Делегировать задачу"
      width={720}
      layer="nested"
      className="quor-delegation"
    >
      <section className="quor-delegation__section" aria-label="Агент">
        {agents.kind === 'loading' ? <p className="quor-delegation__note">Читаю список агентов…</p> : null}
        {agents.kind === 'failed' ? (
          <p className="quor-delegation__error" role="alert">
            Список агентов прочитать не удалось: {agents.error}. Доступны только сохранённые агенты, если они есть.
          </p>
        ) : null}
        {agents.kind !== 'loading' && list.length === 0 ? (
          <p className="quor-delegation__note">
            Агентов нет: субагент унаследует профиль текущей сессии. Создайте агента в разделе «Агенты» или добавьте
            файл проекта «.quorbench/agents/&lt;имя&gt;.md».
          </p>
        ) : null}
        {list.length > 0 ? (
          <Select
            label="Агент"
            value={state.draft.agentName}
            options={agentOptions}
            onChange={(agentName) => edit({ agentName })}
          />
        ) : null}
        {agent ? <p className="quor-delegation__note">{delegationAgentDescription(agent)}</p> : null}
      </section>

      <section className="quor-delegation__section" aria-label="Задача">
        <TextArea
          label="Цель"
          rows={2}
          value={state.draft.objective}
          placeholder="одна фраза: что нужно сделать"
          onChange={(objective) => edit({ objective })}
        />
        <DelegationError text={objectiveError} />
        <Select
          label="Шаблон"
          value={state.draft.templateId}
          options={templateOptions}
          onChange={(templateId) => edit({ templateId })}
        />
        {LIST_FIELDS.map(({ key, label }) => (
          <TextArea
            key={key}
            label={label}
            rows={2}
            value={state.draft[key]}
            placeholder="не заданы"
            onChange={(value) => edit({ [key]: value })}
          />
        ))}
      </section>

      <section className="quor-delegation__section" aria-label="Что получит воркер">
        <h3 className="quor-delegation__heading">Что получит воркер</h3>
        <p>
          Режим доступа: {ACCESS_MODE_LABELS[delegationEffectiveMode(profile, sessionMode)]} (потолок профиля может
          только понижать режим сессии «{ACCESS_MODE_LABELS[sessionMode]}»).
        </p>
        <p className="quor-delegation__mono">{tools.length > 0 ? tools.join(', ') : 'ни одного инструмента'}</p>
        {capability ? <pre className="quor-delegation__block">{capability}</pre> : null}
        <p className="quor-delegation__note">{WORKER_NOTE}</p>
      </section>

      <section className="quor-delegation__section" aria-label="Цель сессии">
        <label className="quor-delegation__check">
          <input
            type="checkbox"
            checked={state.draft.goalRequested}
            onChange={(e) => edit({ goalRequested: e.target.checked })}
          />
          Создать или обновить цель сессии
        </label>
        <p className="quor-delegation__note" data-testid="delegation-goal-intent">
          {goalIntentText(state.draft.goalRequested, goal)}
        </p>
        {state.draft.goalRequested ? (
          <div className="quor-delegation__row">
            <TextField
              label="Критерий успеха"
              value={state.draft.successCriteria}
              placeholder="не задан"
              onChange={(successCriteria) => edit({ successCriteria })}
            />
            <TextField
              label="Лимит раундов"
              value={state.draft.maxRounds}
              placeholder="без лимита"
              mono
              onChange={(maxRounds) => edit({ maxRounds })}
            />
          </div>
        ) : null}
      </section>

      <section className="quor-delegation__section" aria-label="Бриф">
        <div className="quor-delegation__actions">
          <Button
            variant="secondary"
            size="sm"
            disabled={state.compiling || state.running || state.draft.objective === ''}
            onClick={() => void compile()}
          >
            {state.compiling ? 'Собираю…' : 'Собрать бриф'}
          </Button>
        </div>
        <DelegationError text={state.briefError} />
        {state.fallbackBrief ? (
          <>
            <p className="quor-delegation__note">{OFFLINE_NOTE}</p>
            <pre className="quor-delegation__block" data-testid="delegation-brief">
              {state.fallbackBrief}
            </pre>
          </>
        ) : null}
        {state.brief ? (
          <>
            <h3 className="quor-delegation__heading">Бриф</h3>
            <pre className="quor-delegation__block" data-testid="delegation-brief">
              {state.brief.brief}
            </pre>
            {state.brief.notes ? (
              <p className="quor-delegation__note quor-delegation__note--lines">
                Заметки компилятора: {state.brief.notes}
              </p>
            ) : null}
            {state.brief.skillSuggestion ? (
              <p className="quor-delegation__note">
                Возможно, нужен навык: {state.brief.skillSuggestion.name}
                {state.brief.skillSuggestion.reason ? ` — ${state.brief.skillSuggestion.reason}` : ''}. Это предложение,
                а не утверждение: проверьте перед запуском.
              </p>
            ) : null}
            <p className="quor-delegation__note">Задача воркера: этот бриф целиком.</p>
          </>
        ) : null}
      </section>

      <DelegationError text={launchError} />
      {receipt ? (
        <p className="quor-delegation__receipt" role="status">
          {receipt}
        </p>
      ) : null}
      {blockReason && !state.running ? <p className="quor-delegation__note">{blockReason}</p> : null}
      <footer className="quor-delegation__footer">
        <Button variant="ghost" size="sm" onClick={onClose}>
          Закрыть
        </Button>
        <Button
          variant="primary"
          size="sm"
          disabled={blockReason !== null || state.compiling}
          title={blockReason ?? undefined}
          onClick={() => void launch()}
        >
          {state.running ? 'Запускаю…' : 'Запустить'}
        </Button>
      </footer>
    </Dialog>
  );
}
