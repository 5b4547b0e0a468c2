// One worker's journal in the chat area: its task (the brief), its result, and every operation of its log,
// the ones waiting for the owner's decision opened first; a running worker can be stopped from here.
import { useEffect, useMemo, useState } from 'react';
import { Button, pluralRu } from '@quor/ui';
import { holdWorkerFocus } from '../../engine/workers/focusedWorkers';
import {
  pendingWorkerOperations,
  requestWorkerStop,
  stopWorkerLabel,
  subagentPlainText,
  SUBAGENT_LABEL_FALLBACK,
  workerStatusLabel,
  workerStopState,
  type WorkerLogStepView,
} from '../../engine/workers/labels';
import { useActions, useJournal, useSettings } from '../../shell/app-state/contexts';
import { asDiffPreview, DiffPreview } from '../diff';
import { MarkdownMessage } from '../markdown';
import { mergeTurnWorkers } from './cards';
import './subagents.css';

export interface SubagentDetailEntry {
  id: string;
  task: string;
  status: string;
  result?: string;
  log?: WorkerLogStepView[];
  aliases?: string[];
  sessionId?: string | null;
}

const isEntry = (v: unknown): v is SubagentDetailEntry =>
  !!v && typeof v === 'object' && typeof (v as SubagentDetailEntry).id === 'string';

function BackButton({ onBack }: { onBack: () => void }) {
  return (
    <button type="button" className="subagent-detail__back" title="Вернуться к сессии" onClick={onBack}>
      ← К задаче
    </button>
  );
}

function Markdown({ text }: { text: string }) {
  return <MarkdownMessage text={text} wordMotion={false} />;
}

function resultFallback(status: string): string {
  if (status === 'running') return 'Субагент выполняется…';
  if (status === 'unknown') return 'Результата нет: запуск прерван или потерян (перезагрузка либо отмена).';
  return 'Сохранённого результата нет.';
}

function StepRow({ step }: { step: WorkerLogStepView }) {
  const waiting = step.needsApproval === true || step.awaiting === true;
  const preview = asDiffPreview(
    step.preview && typeof step.preview === 'object'
      ? { before: '', after: '', ...(step.preview as Record<string, unknown>) }
      : null,
  );
  return (
    <details
      className={`subagent-detail__step${step.isError ? ' is-error' : ''}${waiting ? ' is-waiting' : ''}`}
      open={waiting || undefined}
    >
      <summary>
        <span className="subagent-detail__icon" aria-hidden="true">
          {step.isError ? '!' : '›'}
        </span>
        <span className="subagent-detail__step-name">{step.name ?? 'tool'}</span>
        <span className="subagent-detail__step-kind">{waiting ? 'ждёт решения' : 'результат'}</span>
      </summary>
      {waiting ? (
        <div className="subagent-detail__step-body">
          <p className="subagent-detail__waiting">ждёт решения</p>
          {step.result ? <p className="subagent-detail__note">{step.result}</p> : null}
          {step.command ? (
            <>
              <h4>Команда</h4>
              <pre className="subagent-detail__command">{step.command}</pre>
            </>
          ) : null}
          {preview ? (
            <>
              <h4>Будет записано</h4>
              <DiffPreview preview={preview} />
            </>
          ) : null}
        </div>
      ) : (
        <div className="subagent-detail__step-body">
          {step.result && step.result.trim() !== '' ? <Markdown text={step.result} /> : <p>Ожидает результата…</p>}
        </div>
      )}
    </details>
  );
}

export function SubagentDetailView({
  worker,
  onBack,
  onStop,
}: {
  worker: SubagentDetailEntry;
  onBack: () => void;
  onStop?: (id: string) => boolean | Promise<boolean>;
}) {
  const [stopping, setStopping] = useState(false);
  const aliasKey = (worker.aliases ?? []).join('\u0000');
  useEffect(() => holdWorkerFocus([worker.id, ...(worker.aliases ?? [])]), [worker.id, aliasKey]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => setStopping(false), [worker.id]);

  const log = worker.log ?? [];
  const pending = pendingWorkerOperations(log).length > 0;
  const hasTask = subagentPlainText(worker.task) !== SUBAGENT_LABEL_FALLBACK;
  const stopState = workerStopState(worker.status, stopping);
  const stopLabel = stopWorkerLabel(worker.status, stopping, worker.task);
  const result = worker.result ?? '';

  const stop = async () => {
    if (!onStop || stopping) return;
    if ((await requestWorkerStop(worker, onStop)) !== null) setStopping(true);
  };

  return (
    <div className="subagent-detail" data-panel="worker" data-worker={worker.id}>
      <BackButton onBack={onBack} />
      <header className="subagent-detail__head">
        <h2>Журнал субагента</h2>
        <span className={`subagent-detail__chip is-${worker.status}`}>{workerStatusLabel(worker.status)}</span>
      </header>
      <section className="subagent-detail__section">
        <h3>Задача</h3>
        {hasTask ? <Markdown text={worker.task} /> : <p className="subagent-detail__note">Текст задачи не сохранён.</p>}
      </section>
      <p className="subagent-detail__meta">
        {log.length} {pluralRu(log.length, ['операция', 'операции', 'операций'])} в журнале
        {pending ? ' · есть ожидающее решение' : ''}
      </p>
      <section className="subagent-detail__section">
        <h3>Итог</h3>
        <span className="subagent-detail__speaker">Субагент</span>
        {result.trim() !== '' ? (
          <Markdown text={result} />
        ) : (
          <p className="subagent-detail__note">{resultFallback(worker.status)}</p>
        )}
      </section>
      <details className="subagent-detail__section">
        <summary>Исходная задача</summary>
        {hasTask ? <Markdown text={worker.task} /> : <p className="subagent-detail__note">Текст задачи не сохранён.</p>}
      </details>
      <details className="subagent-detail__section" open={pending || undefined}>
        <summary>
          Операции журнала <span className="subagent-detail__count">{log.length}</span>
        </summary>
        {log.map((step, at) => (
          <StepRow key={step.id ?? at} step={step} />
        ))}
      </details>
      <footer className="subagent-detail__footer">
        <span>Журнал только для чтения · продолжение в родительской сессии.</span>
        {stopState !== 'hidden' && onStop ? (
          <Button
            variant="danger"
            size="sm"
            disabled={stopState === 'stopping'}
            aria-label={stopLabel ?? undefined}
            title={stopLabel ?? undefined}
            onClick={() => void stop()}
          >
            {stopState === 'stopping' ? 'Остановка…' : 'Остановить'}
          </Button>
        ) : null}
      </footer>
    </div>
  );
}

/**
 * The detail of the current session's worker with this id (or one of its aliases): its live record, or after
 * a reload the one the chat's cards rebuild from the session's journal.
 */
export default function SubagentDetail({ id, onBack }: { id: string; onBack: () => void }) {
  const journal = useJournal();
  const settings = useSettings();
  const actions = useActions();
  const session = settings.currentSessionId;
  const workers = useMemo(() => {
    const live = (journal.subagents ?? [])
      .filter(isEntry)
      .filter((w) => w.sessionId === undefined || w.sessionId === session);
    return mergeTurnWorkers(journal.trajectory ?? [], live);
  }, [journal.subagents, journal.trajectory, session]);
  const worker = workers.find((w) => w.id === id || (w.aliases ?? []).includes(id));
  if (!worker) {
    return (
      <div className="subagent-detail" data-panel="worker" data-worker={id}>
        <BackButton onBack={onBack} />
        <p className="subagent-detail__note">История субагента недоступна.</p>
      </div>
    );
  }
  return <SubagentDetailView worker={worker} onBack={onBack} onStop={(workerId) => actions.stopSubagent(workerId)} />;
}
