// The daemon's background jobs of the workspace: list, polling while any runs, the output tail and stop.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  Badge,
  Button,
  EmptyState,
  Icon,
  LoadingPlaceholder,
  StatusDot,
  installStyle,
  type BadgeVariant,
  type StatusDotState,
} from '@quor/ui';
import {
  anyJobRunning,
  appendTail,
  failureHeading,
  jobDuration,
  jobStatusWord,
  runningCaption,
  skippedNote,
  startTail,
  type JobFailure,
  type JobRecord,
  type JobsClient,
  type JobTail,
} from './jobs';
import { errorText } from '../../values';

export interface JobsPanelProps {
  workspace: string | null;
  /** The daemon's jobs client; none while the page has no daemon connection. */
  client?: JobsClient | null;
  pollMs?: number;
  now?: () => number;
}

interface RowView {
  open: boolean;
  busy?: boolean;
  error?: string;
  tail?: JobTail;
}

const NO_CLIENT: JobFailure = {
  kind: 'unreachable',
  text: 'Не удалось прочитать список заданий: демон не подключён. Список не получен — это не «заданий нет».',
};
const JOBS_STYLES = `
@layer legacy {
  .jobs-panel__failure { display: flex; flex-direction: column; align-items: flex-start; gap: 8px; padding: 14px; border: 1px solid var(--line-1); border-radius: 10px; color: var(--ink-2); font-size: 12px; }
  .jobs-panel__failure h3 { margin: 0; color: var(--ink-0); font-size: 13px; }
  .jobs-panel__failure p { margin: 0; }
  .jobs-panel__list { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 6px; }
  .jobs-panel__row { border: 1px solid var(--line-0); border-radius: 10px; padding: 4px; }
  .jobs-panel__toggle { width: 100%; display: grid; grid-template-columns: auto 1fr auto; gap: 2px 8px; align-items: center; padding: 6px; border: 0; background: none; color: var(--ink-1); font: inherit; font-size: 12px; text-align: left; cursor: pointer; }
  .jobs-panel__command { font-family: var(--font-mono, monospace); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
  .jobs-panel__meta, .jobs-panel__last { grid-column: 2 / 4; color: var(--ink-3); font-size: 11px; }
  /* The status badge closes the command's line; placed by itself it would fall under the last line. */
  .jobs-panel__toggle > .quor-badge { grid-column: 3; grid-row: 1; }
  .jobs-panel__tail pre { max-height: 240px; overflow: auto; margin: 6px; padding: 8px; border-radius: 8px; background: var(--fill-0); font-size: 11px; white-space: pre-wrap; }
  .jobs-panel__note, .jobs-panel__skipped { margin: 4px 6px; color: var(--ink-3); font-size: 11px; }
  .jobs-panel__error { margin: 4px 6px; color: var(--danger-400, #f87171); font-size: 12px; }
}
`;

const DOTS: Record<string, StatusDotState> = { running: 'online', done: 'idle', failed: 'error', killed: 'idle' };
const BADGES: Record<string, BadgeVariant> = {
  running: 'accent',
  done: 'success',
  failed: 'danger',
  killed: 'warning',
};

export function JobsPanel({ workspace, client, pollMs = 2000, now: clock = Date.now }: JobsPanelProps) {
  const [jobs, setJobs] = useState<JobRecord[]>([]);
  const [skipped, setSkipped] = useState(0);
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<JobFailure | null>(null);
  const [views, setViews] = useState<Record<string, RowView>>({});
  const [confirming, setConfirming] = useState<string | null>(null);
  const [stopBusy, setStopBusy] = useState(false);
  const [now, setNow] = useState(clock);
  const generation = useRef(0);
  const mounted = useRef(true);
  const toggles = useRef(new Map<string, HTMLButtonElement>());
  useEffect(() => {
    installStyle('JobsPanel:JOBS_STYLES', JOBS_STYLES);
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const live = (gen: number) => mounted.current && gen === generation.current;
  const setView = (id: string, view: RowView) => setViews((v) => ({ ...v, [id]: view }));

  const readList = useCallback(
    async (gen: number, signal?: AbortSignal) => {
      if (!client) {
        setFailure(NO_CLIENT);
        setLoading(false);
        return;
      }
      try {
        const reply = await client.listJobs(workspace, signal ?? new AbortController().signal);
        if (!live(gen)) return;
        if (reply.ok) {
          setJobs(reply.value.jobs);
          setSkipped(reply.value.skipped);
          setFailure(null);
        } else setFailure(reply.failure);
        setNow(clock());
      } catch (e) {
        if (signal?.aborted || !live(gen)) return;
        setFailure({
          kind: 'unreachable',
          text: `Не удалось прочитать список заданий: ${errorText(e)}. Список не получен — это не «заданий нет».`,
        });
        setNow(clock());
      } finally {
        if (live(gen)) setLoading(false);
      }
    },
    [client, workspace, clock],
  );

  useEffect(() => {
    generation.current += 1;
    const gen = generation.current;
    setJobs([]);
    setViews({});
    setSkipped(0);
    setFailure(null);
    setLoading(true);
    const controller = new AbortController();
    void readList(gen, controller.signal);
    return () => controller.abort();
  }, [readList]);

  const running = anyJobRunning(jobs);
  useEffect(() => {
    if (!running) return;
    const gen = generation.current;
    const id = setInterval(() => void readList(gen), pollMs);
    return () => clearInterval(id);
  }, [running, pollMs, readList]);

  const toggleRow = async (job: JobRecord) => {
    if (!client) return;
    if (views[job.id]?.open) {
      setView(job.id, { ...views[job.id], open: false });
      return;
    }
    const gen = generation.current;
    setView(job.id, { open: true, busy: true });
    try {
      const reply = await client.getJob(job.id, workspace);
      if (!live(gen)) return;
      if (!reply.ok) return setView(job.id, { open: true, error: reply.failure.text });
      setJobs((list) => list.map((j) => (j.id === job.id ? reply.value.job : j)));
      setView(job.id, { open: true, tail: startTail(reply.value.job, reply.value.tail, reply.value.truncated) });
      setNow(clock());
    } catch (e) {
      if (live(gen)) setView(job.id, { open: true, error: `Не удалось прочитать вывод: ${errorText(e)}.` });
    }
  };

  const readMore = async (id: string) => {
    const view = views[id];
    if (!client || !view?.tail) return;
    const gen = generation.current;
    setView(id, { ...view, busy: true });
    try {
      const reply = await client.readJobOutput(id, view.tail.offset, workspace);
      if (!live(gen)) return;
      if (!reply.ok) return setView(id, { ...view, busy: false, error: reply.failure.text });
      setView(id, { open: true, tail: appendTail(view.tail, reply.value) });
      void readList(gen);
    } catch (e) {
      if (live(gen)) setView(id, { ...view, busy: false, error: `Не удалось дочитать вывод: ${errorText(e)}.` });
    }
  };

  const closeConfirm = (id: string) => {
    setConfirming(null);
    setStopBusy(false);
    toggles.current.get(id)?.focus();
  };
  const stop = async (id: string) => {
    if (!client) return;
    const gen = generation.current;
    setStopBusy(true);
    try {
      const reply = await client.killJob(id, workspace);
      if (!live(gen)) return;
      if (reply.ok) {
        setJobs((list) => list.map((j) => (j.id === id ? { ...j, status: reply.value.status } : j)));
        void readList(gen);
      } else setView(id, { ...(views[id] ?? { open: false }), error: reply.failure.text });
    } catch (e) {
      if (live(gen))
        setView(id, { ...(views[id] ?? { open: false }), error: `Не удалось остановить задание: ${errorText(e)}.` });
    }
    if (live(gen)) closeConfirm(id);
  };

  const refresh = () => {
    setLoading(true);
    void readList(generation.current);
  };
  const runningCount = jobs.filter((j) => j.status === 'running').length;

  return (
    <section className="jobs-panel" aria-label="Фоновые задания">
      <div className="context-rail__caption">
        Фоновые задания{runningCount > 0 ? ` · ${runningCaption(runningCount)}` : ''}
      </div>
      {failure ? (
        <div className="jobs-panel__failure" role="alert">
          <Icon name="warning" size={20} />
          <h3>{failureHeading(failure.kind)}</h3>
          <p>{failure.text}</p>
          <Button size="sm" variant="secondary" onClick={refresh}>
            Обновить
          </Button>
        </div>
      ) : loading ? (
        <LoadingPlaceholder shape="lines" count={3} label="Загрузка заданий…" />
      ) : jobs.length === 0 ? (
        <EmptyState
          title="Фоновых заданий нет"
          description="Фоновые команды появятся здесь после shell с run_in_background: true. Задания живут в процессе демона: после его перезапуска список пуст, и это не ошибка."
          action={
            <Button size="sm" variant="secondary" onClick={refresh}>
              Обновить
            </Button>
          }
        >
          {skipped > 0 ? <p className="jobs-panel__skipped">{skippedNote(skipped)}</p> : null}
        </EmptyState>
      ) : (
        <>
          {skipped > 0 ? <p className="jobs-panel__skipped">{skippedNote(skipped)}</p> : null}
          <ul className="jobs-panel__list">
            {jobs.map((job) => {
              const view = views[job.id];
              const isRunning = job.status === 'running';
              const duration = jobDuration(job, now);
              const meta = [
                job.id,
                job.kind,
                duration ? `${isRunning ? 'идёт' : 'за'} ${duration}` : null,
                typeof job.exitCode === 'number' ? `код выхода ${job.exitCode}` : null,
                view?.open ? 'вывод открыт' : null,
              ]
                .filter(Boolean)
                .join(' · ');
              return (
                <li key={job.id} className="jobs-panel__row" data-job-status={job.status} data-job-id={job.id}>
                  <button
                    ref={(el) => {
                      if (el) toggles.current.set(job.id, el);
                    }}
                    type="button"
                    className="jobs-panel__toggle"
                    aria-expanded={view?.open ?? false}
                    aria-controls={`job-tail-${job.id}`}
                    onClick={() => void toggleRow(job)}
                  >
                    <StatusDot state={DOTS[job.status] ?? 'offline'} />
                    <span className="jobs-panel__command">{job.command || '(команда не передана)'}</span>
                    <span className="jobs-panel__meta">{meta}</span>
                    {job.lastLine ? <span className="jobs-panel__last">последняя строка: {job.lastLine}</span> : null}
                    <Badge variant={BADGES[job.status] ?? 'neutral'}>{jobStatusWord(job.status)}</Badge>
                  </button>
                  {isRunning ? (
                    <div role="group" aria-label={`Управление заданием ${job.id}`}>
                      {confirming === job.id ? (
                        <div className="jobs-panel__confirm" role="alertdialog" aria-label={`Остановить ${job.id}?`}>
                          <span>Остановить {job.id}? Процесс будет завершён.</span>
                          <Button size="sm" variant="danger" disabled={stopBusy} onClick={() => void stop(job.id)}>
                            Остановить
                          </Button>
                          <Button size="sm" variant="ghost" onClick={() => closeConfirm(job.id)}>
                            Отмена
                          </Button>
                        </div>
                      ) : (
                        <Button size="sm" variant="ghost" onClick={() => setConfirming(job.id)}>
                          Остановить
                        </Button>
                      )}
                    </div>
                  ) : null}
                  {view?.open ? (
                    <div id={`job-tail-${job.id}`} className="jobs-panel__tail">
                      {view.error ? <p className="jobs-panel__error">{view.error}</p> : null}
                      {view.tail ? (
                        <>
                          <pre aria-label={`Вывод задания ${job.id}`}>{view.tail.text || '(вывода пока нет)'}</pre>
                          <p className="jobs-panel__note">
                            Открыт хвост вывода (ответ GET /jobs/{job.id}); дальнейшее чтение продолжает с показанного
                            места, а не с начала.
                          </p>
                          {view.tail.truncated ? (
                            <p className="jobs-panel__note">
                              Вывод ограничен: старшие байты отброшены демоном — показана только последняя часть, а не
                              весь вывод.
                            </p>
                          ) : null}
                          {view.tail.eof ? (
                            <p className="jobs-panel__note">Конец вывода: дальше байтов нет.</p>
                          ) : (
                            <Button
                              size="sm"
                              variant="ghost"
                              disabled={view.busy}
                              onClick={() => void readMore(job.id)}
                            >
                              Показать ещё
                            </Button>
                          )}
                        </>
                      ) : view.error ? null : (
                        <LoadingPlaceholder shape="lines" count={2} label="Загрузка вывода…" />
                      )}
                    </div>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </>
      )}
    </section>
  );
}
