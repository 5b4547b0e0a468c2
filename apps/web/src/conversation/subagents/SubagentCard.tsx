// A worker's card in the chat: who works on what, live progress while it runs, its step count and time,
// and, opened, its own tool log and final result.
import { useEffect, useState } from 'react';
import { Skeleton, StrokeIcon, countRu } from '@quor/ui';
import { holdWorkerFocus } from '../../engine/workers/focusedWorkers';
import { rowVerb } from '../tools/rowText';
import { asDiffPreview, diffSummary } from '../diff';
import { MarkdownMessage } from '../markdown';
import { taskTitle } from './notices';
import {
  STATUS_LABELS,
  backgroundShell,
  jobWord,
  loopStepOutcome,
  resultSummary,
  stepObjectOf,
  subagentLiveLine,
  workerClock,
  type WorkerRecord,
  type WorkerStep,
} from './cards';
import { stepTruncationNote } from '../tools/outcome';
import { collapseWhitespace, cutWithEllipsis } from '../../shell/services/api/redact';
import '../shared.css';

const ICONS = {
  check: 'M5 12.5l4.5 4.5L19 7.5',
  agent: 'M12 4a4 4 0 1 1 0 8a4 4 0 1 1 0-8zM5 20a7 7 0 0 1 14 0',
};

const TONES: Record<string, string> = {
  running: 'running',
  done: 'done',
  failed: 'failed',
  stopped: 'stopped',
  unknown: 'stopped',
};

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function LoopStepRow({ step }: { step: WorkerStep }) {
  const [open, setOpen] = useState(false);
  const outcome = loopStepOutcome(step);
  const object = cutWithEllipsis(collapseWhitespace(stepObjectOf(step)), 60);
  const waiting = outcome === 'ждёт подтверждения';
  const refused = outcome === 'отклонено пользователем' || outcome === 'отказ политики';
  const failed = outcome === '→ ошибка' || (typeof step.exitCode === 'number' && step.exitCode !== 0);
  const job = backgroundShell(step);
  const preview = asDiffPreview(step.preview);
  const jobTool = step.name === 'job_list' || step.name === 'job_output' || step.name === 'job_kill';
  const note = stepTruncationNote({ result: step.result ?? null, resultTruncated: step.resultTruncated === true });
  return (
    <div className="loop-step" data-state={waiting ? 'waiting' : refused ? 'refused' : failed ? 'error' : 'ok'}>
      <button type="button" className="loop-step__row" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="loop-step__name">{step.name}</span>
        <span className="loop-step__object conv-fill-text">{object}</span>
        <span className="loop-step__outcome">{outcome}</span>
      </button>
      {job ? (
        <div className="loop-step__line">{`задание ${job.jobId ?? '—'} — ${jobWord(step.jobStatus)}; команда: ${job.command ?? '(не передана)'}`}</div>
      ) : null}
      {jobTool && step.result ? (
        <div className="loop-step__line">
          {cutWithEllipsis((step.result.split('\n').find((l) => l.trim() !== '') ?? '').trim(), 96)}
        </div>
      ) : null}
      {note ? <div className="loop-step__line">{note}</div> : null}
      {waiting && step.command ? <div className="loop-step__line">{`команда: ${step.command}`}</div> : null}
      {waiting && preview ? <div className="loop-step__line">{diffSummary(preview)}</div> : null}
      {open ? (
        <div className="loop-step__detail">
          <pre>{step.command ?? step.args ?? ''}</pre>
          {step.result ? <pre>{step.result}</pre> : null}
        </div>
      ) : null}
    </div>
  );
}

export function SubagentCard({ s, live }: { s: WorkerRecord; live: boolean }) {
  const [open, setOpen] = useState(false);
  const running = s.status === 'running';
  const now = useNow(running && live);
  useEffect(() => (open ? holdWorkerFocus([s.id]) : undefined), [open, s.id]);
  const label = s.role ?? s.agent ?? 'Субагент';
  const who = s.agent && s.role ? `${s.agent} — ${s.role}` : (s.agent ?? undefined);
  const steps = Math.max(s.log.length, s.steps ?? 0);
  const clock = workerClock(s, now);
  const liveLine = running ? subagentLiveLine(s) : null;
  const openable = s.log.length > 0 || s.result !== '';
  const toggle = () => setOpen((was) => !was);
  return (
    <div className="subagent-card" data-subagent-id={s.id} data-status={s.status} data-tone={TONES[s.status]}>
      <div
        className="subagent-card__head"
        role="button"
        tabIndex={0}
        aria-expanded={open}
        onClick={toggle}
        onKeyDown={(event) => {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            toggle();
          }
        }}
      >
        <span className="subagent-card__icon" aria-hidden="true">
          <StrokeIcon path={s.status === 'done' ? ICONS.check : ICONS.agent} size={14} />
        </span>
        <span className="subagent-card__who" {...(who ? { title: who } : {})}>
          {label}
        </span>
        <span className="subagent-card__task" title={s.task}>
          {taskTitle(s.task, 90) || 'Субагент'}
        </span>
        <span className="subagent-card__status">
          {running ? <span className="subagent-card__dot" aria-hidden="true" /> : s.status === 'done' ? '✓ ' : null}
          {STATUS_LABELS[s.status]}
        </span>
        {clock ? <span className="subagent-card__clock">{clock}</span> : null}
        <span className="subagent-card__steps">{countRu(steps, ['шаг', 'шага', 'шагов'])}</span>
        <span className="subagent-card__toggle">{open ? 'Свернуть' : 'Открыть'}</span>
      </div>
      {liveLine ? (
        <div className="subagent-card__live">
          {liveLine.name ? (
            <span>
              {rowVerb(
                { kind: liveLine.name === 'shell' ? 'bash' : 'tool', name: liveLine.name, detail: '', result: '' },
                'running',
              )}
              {liveLine.detail ? ` ${cutWithEllipsis(liveLine.detail, 72)}` : ''}
            </span>
          ) : (
            <>
              <Skeleton width="40%" />
              <span>думает…</span>
            </>
          )}
          {s.result ? <div className="subagent-card__partial">{cutWithEllipsis(s.result, 120)}</div> : null}
        </div>
      ) : null}
      {!open && !running && s.result ? <div className="subagent-card__summary">{resultSummary(s.result)}</div> : null}
      {open && openable ? (
        <div className="subagent-card__body">
          {s.log.map((step, i) => (
            <LoopStepRow key={`${step.id}:${i}`} step={step} />
          ))}
          {s.result ? (
            <div className="subagent-card__result">
              <div className="subagent-card__result-title">
                {s.status === 'failed'
                  ? 'Ошибка'
                  : s.status === 'stopped'
                    ? 'Остановлен: результат может быть неполным'
                    : 'Результат'}
              </div>
              <MarkdownMessage text={s.result} wordMotion={false} />
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
