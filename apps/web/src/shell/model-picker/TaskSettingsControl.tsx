// The task settings pop-over: the agent (searchable), the agent mode, the priority and delegation.
import { useId, useMemo, useState, type KeyboardEvent } from 'react';
import { PrioritySelector, type Priority } from '@quor/ui';
import { agentIcon } from './access';
import { ControlIcon } from './icons';
import { OptionText, TaskPopoverPanel } from './TaskPopoverPanel';
import { useTaskPopover } from './useTaskPopover';
import './pickerStyles';

export type AgentRunMode = 'standard' | 'plan' | 'ask';

export interface AgentChoice {
  value: string;
  label: string;
  description: string;
}

const MODES: readonly { value: AgentRunMode; label: string; hint: string }[] = [
  { value: 'standard', label: 'Стандарт', hint: 'Выполнить задачу с выбранными границами доступа.' },
  { value: 'plan', label: 'План', hint: 'Исследовать контекст и составить план без изменений файлов.' },
  { value: 'ask', label: 'Вопрос', hint: 'Ответить на вопрос, при необходимости прочитав контекст.' },
];
const PRIORITY_LABELS: Record<Priority, string> = { low: 'Низкий', normal: 'Обычный', high: 'Высокий' };
const POPOVER_WIDTH = 540;
export const FROZEN_TITLE = 'Параметры текущего запуска зафиксированы. Остановите его, чтобы изменить настройки.';

export interface TaskSettingsControlProps {
  agent: string;
  agents: readonly AgentChoice[];
  onAgent: (value: string) => void;
  mode: AgentRunMode;
  onMode: (mode: AgentRunMode) => void;
  priority: Priority;
  onPriority: (priority: Priority) => void;
  disabled?: boolean;
  onDelegate?: () => void;
}

export function filterAgents(agents: readonly AgentChoice[], query: string): AgentChoice[] {
  const q = query.trim().toLowerCase();
  return q ? agents.filter((a) => `${a.label} ${a.description}`.toLowerCase().includes(q)) : [...agents];
}

export function taskSettingsLabel(agent: AgentChoice | undefined, mode: AgentRunMode, priority: Priority): string {
  const parts = [agent?.label ?? 'Выбрать агента'];
  if (mode !== 'standard') parts.push(MODES.find((m) => m.value === mode)?.label ?? mode);
  if (priority !== 'normal') parts.push(`приоритет ${PRIORITY_LABELS[priority].toLowerCase()}`);
  return parts.join(' · ');
}

export function TaskSettingsControl(props: TaskSettingsControlProps) {
  const { agents, agent, mode, priority, disabled = false } = props;
  const pop = useTaskPopover(POPOVER_WIDTH);
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState(0);
  const listId = `quor-agents-${useId()}`;
  const current = agents.find((a) => a.value === agent);
  const shown = useMemo(() => filterAgents(agents, query), [agents, query]);
  const modeInfo = MODES.find((m) => m.value === mode) ?? MODES[0]!;
  const title = disabled
    ? FROZEN_TITLE
    : [current?.label ?? 'Выбрать агента', modeInfo.label, PRIORITY_LABELS[priority]].join(' · ');

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const by = event.key === 'ArrowDown' ? 1 : -1;
      setHighlight((h) => Math.min(Math.max(h + by, 0), Math.max(0, shown.length - 1)));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      const chosen = shown[highlight];
      if (chosen && !disabled) props.onAgent(chosen.value);
    }
  };

  return (
    <>
      <button
        ref={pop.triggerRef}
        type="button"
        className="quor-task-trigger quor-motion quor-press"
        aria-haspopup="dialog"
        aria-expanded={pop.open}
        aria-label="Параметры задачи"
        // The native tooltip would cover the pop-over's head while it is open.
        title={pop.open ? undefined : title}
        onClick={() => {
          setQuery('');
          setHighlight(
            Math.max(
              0,
              agents.findIndex((a) => a.value === agent),
            ),
          );
          pop.toggle();
        }}
      >
        <ControlIcon name={agentIcon(agent, current?.label ?? '')} size={14} />
        <span>{taskSettingsLabel(current, mode, priority)}</span>
      </button>
      <TaskPopoverPanel pop={pop} label="Параметры задачи" className="quor-task-settings">
        <header className="quor-task-popover__head">
          <span>Параметры задачи</span>
          <button
            type="button"
            className="quor-icon-btn quor-motion quor-press"
            aria-label="Закрыть параметры"
            title="Закрыть параметры"
            onClick={() => pop.close()}
          >
            ✕
          </button>
        </header>
        <div className="quor-task-settings__field">
          <span className="quor-field__label">Агент</span>
          <input
            className="quor-input quor-motion"
            type="search"
            placeholder="Поиск агента…"
            aria-label="Поиск агента…"
            aria-controls={listId}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setHighlight(0);
            }}
            onKeyDown={onSearchKey}
            data-autofocus=""
          />
          <div id={listId} role="listbox" aria-label="Доступные агенты" className="quor-agent-list">
            {shown.length === 0 ? <p className="quor-task-popover__note">Агенты не найдены</p> : null}
            {shown.map((a, i) => (
              <button
                key={a.value}
                type="button"
                role="option"
                aria-selected={a.value === agent}
                className={`quor-agent-row quor-motion quor-press${i === highlight ? ' is-active' : ''}`}
                disabled={disabled}
                onMouseMove={() => setHighlight(i)}
                onClick={() => props.onAgent(a.value)}
              >
                <ControlIcon name={agentIcon(a.value, a.label)} />
                <OptionText label={a.label} description={a.description} current={a.value === agent} />
              </button>
            ))}
          </div>
        </div>
        <fieldset className="quor-task-settings__field" disabled={disabled}>
          <span className="quor-field__label">Режим работы</span>
          <div role="group" aria-label="Режим работы" className="quor-segmented quor-segmented--sm">
            {MODES.map((m) => (
              <button
                key={m.value}
                type="button"
                aria-pressed={m.value === mode}
                title={m.hint}
                className={`quor-segmented__option quor-motion quor-press${m.value === mode ? ' is-active' : ''}`}
                onClick={() => props.onMode(m.value)}
              >
                {m.label}
              </button>
            ))}
          </div>
          <span className="quor-task-popover__note">{modeInfo.hint}</span>
        </fieldset>
        <fieldset className="quor-task-settings__field" disabled={disabled}>
          <span className="quor-field__label">Приоритет задачи</span>
          <PrioritySelector ariaLabel="Приоритет задачи" value={priority} onChange={props.onPriority} />
        </fieldset>
        {disabled ? (
          <p className="quor-task-popover__note">Настройки зафиксированы до окончания текущего запуска.</p>
        ) : null}
        {props.onDelegate ? (
          <button
            type="button"
            className="quor-btn quor-btn--secondary quor-btn--sm quor-motion quor-press"
            aria-label="Делегировать задачу агенту"
            title="Делегировать: выбрать агента, собрать бриф, поставить цель"
            disabled={disabled}
            onClick={() => {
              pop.close(false);
              props.onDelegate?.();
            }}
          >
            Поручить
          </button>
        ) : null}
      </TaskPopoverPanel>
    </>
  );
}
