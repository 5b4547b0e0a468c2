// Under each turn: a short account of the turn's tool results, shown only when something needs a look.
import { useState } from 'react';
import { StrokeIcon } from '@quor/ui';
import type { TrajectoryStep } from '../../sessions/transcript';
import { ICON_PATHS } from './ToolStreamRow';
import {
  OUTPUT_TRUNCATION_NOTE,
  classifyToolOutcome,
  failureRoles,
  outcomeInputOf,
  summarizeToolOutcomes,
  type ToolOutcome,
} from './outcome';

const SHOWN_STATES = new Set(['error', 'pending', 'unknown']);

function outcomeIcon(outcome: ToolOutcome, blocking: boolean) {
  if (outcome.isSuccess) return { path: ICON_PATHS.check, tone: 'ok' };
  if (outcome.isPending) return { path: ICON_PATHS.alert, tone: 'pending' };
  if (outcome.isPolicyRefusal || outcome.isUserDenial) return { path: ICON_PATHS.cross, tone: 'bad' };
  if (outcome.isError) return { path: ICON_PATHS.alert, tone: blocking ? 'bad' : 'warn' };
  return { path: ICON_PATHS.graph, tone: 'muted' };
}

export interface ExecutionStatusSummaryProps {
  steps: readonly TrajectoryStep[];
  running: boolean;
  error?: string | null;
}

export function ExecutionStatusSummary({ steps, running, error }: ExecutionStatusSummaryProps) {
  const [open, setOpen] = useState(false);
  const calls = steps.filter((s) => s.kind === 'tool_call');
  const outcomes = calls.map((call) => {
    const result = steps.find((s) => s.kind === 'tool_result' && s.parentId === call.id);
    return classifyToolOutcome(outcomeInputOf(call, result, running));
  });
  const summary = summarizeToolOutcomes(outcomes, { running, runError: !!error });
  if (!SHOWN_STATES.has(summary.state)) return null;
  const roles = failureRoles(outcomes, { running });
  return (
    <div className="dsh-exec-summary" data-status={summary.state} data-open={open ? 'true' : 'false'}>
      <button type="button" className="dsh-exec-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <StrokeIcon path={summary.state === 'unknown' ? ICON_PATHS.graph : ICON_PATHS.alert} size={14} />
        <span className="dsh-exec-label">{summary.label}</span>
        <span className="dsh-exec-counter">{summary.counter}</span>
      </button>
      {open ? (
        <div className="dsh-exec-body">
          <div className="dsh-exec-title">Подтверждённые результаты инструментов</div>
          <ul>
            {calls.map((call, i) => {
              const outcome = outcomes[i]!;
              const role = roles[i];
              const icon = outcomeIcon(outcome, role === 'blocking');
              let suffix = '';
              if (outcome.truncation === 'arguments') suffix += ' · аргументы обрезаны';
              if (outcome.truncation === 'output') suffix += ' · вывод обрезан';
              if (outcome.isError && role === 'recovered') suffix += ' · работа продолжена';
              if (outcome.isError && role === 'pending') suffix += ' · ход продолжается';
              return (
                <li key={call.id} data-outcome={outcome.kind} data-tone={icon.tone}>
                  <StrokeIcon path={icon.path} size={13} />
                  <span className="dsh-exec-tool">{call.toolName || 'Инструмент'}</span>
                  <span className="dsh-exec-outcome">{outcome.label + suffix}</span>
                  {outcome.truncation === 'output' ? (
                    <div className="dsh-exec-note">{OUTPUT_TRUNCATION_NOTE}</div>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
