// The header's worker and background-task buttons, each with its pop-over of rows; a press outside one
// pop-over (such as on the other button) closes it, so only one is open at a time.
import { useState } from 'react';
import { Icon, classNames } from '@quor/ui';
import { usePopover } from '../panels/usePopover';
import {
  taskSummary,
  workerCountLabel,
  workerLists,
  WORKER_STATE_WORDS,
  type WorkerRecord,
  type WorkerRow,
} from './headerModel';

export interface WorkerMenusProps {
  workers: readonly WorkerRecord[];
  onSelect: (id: string) => void;
  /** True when a stop was started. */
  onStop: (id: string) => boolean;
}

export function WorkerMenus({ workers, onSelect, onStop }: WorkerMenusProps) {
  const { rows, background } = workerLists(workers);
  const [stopping, setStopping] = useState<ReadonlySet<string>>(new Set());
  if (rows.length === 0 && background.length === 0) return null;

  const stop = (id: string) => {
    setStopping((s) => new Set(s).add(id));
    if (!onStop(id))
      setStopping((s) => {
        const next = new Set(s);
        next.delete(id);
        return next;
      });
  };
  const menu = (kind: 'workers' | 'background', list: WorkerRow[]) =>
    list.length === 0 ? null : (
      <WorkerMenu key={kind} kind={kind} list={list} stopping={stopping} onStop={stop} onSelect={onSelect} />
    );
  return (
    <div className="header-workers">
      {menu('workers', rows)}
      {menu('background', background)}
    </div>
  );
}

interface WorkerMenuProps {
  kind: 'workers' | 'background';
  list: WorkerRow[];
  stopping: ReadonlySet<string>;
  onStop: (id: string) => void;
  onSelect: (id: string) => void;
}

function WorkerMenu({ kind, list, stopping, onStop, onSelect }: WorkerMenuProps) {
  const popover = usePopover<HTMLDivElement, HTMLButtonElement>();
  const running = list.filter((r) => r.status === 'running').length;
  const label = workerCountLabel(kind === 'workers' ? 'Субагенты: ' : 'Фоновые задачи: ', running, list.length);
  const sections: [string, WorkerRow[]][] =
    kind === 'workers'
      ? [
          ['Активные', list.filter((r) => r.status === 'running')],
          ['Завершённые', list.filter((r) => r.status !== 'running')],
        ]
      : [['Фоновые задачи', list]];
  return (
    <div className="header-workers__menu">
      <button
        ref={popover.triggerRef}
        type="button"
        className="header-workers__button quor-motion quor-press"
        aria-label={label}
        title={label}
        aria-expanded={popover.open}
        onClick={() => popover.setOpen((o) => !o)}
      >
        {running > 0 ? <span className="header-workers__live" aria-hidden="true" /> : null}
        {kind === 'workers' ? <span aria-hidden="true">⚇</span> : <Icon name="hourglass" size={14} />}
        <span>{list.length}</span>
      </button>
      {popover.open ? (
        <div ref={popover.rootRef} className="header-workers__popover" role="dialog" aria-label={label}>
          {sections
            .filter(([, rows]) => rows.length > 0)
            .map(([title, rows]) => (
              <section key={title}>
                <div className="header-workers__caption">{title}</div>
                {rows.map((row) => {
                  const summary = taskSummary(row.task);
                  const isStopping = stopping.has(row.id);
                  return (
                    <div key={row.id} className="header-workers__row">
                      <button
                        type="button"
                        className="header-workers__open"
                        title={summary.title}
                        onClick={() => {
                          popover.setOpen(false);
                          onSelect(row.id);
                        }}
                      >
                        <span
                          className={classNames(
                            'header-status__dot',
                            row.status === 'running' && 'header-status__dot--running',
                          )}
                          aria-hidden="true"
                        />
                        <span className="header-workers__task">{summary.text}</span>
                        <span className="header-workers__state">{WORKER_STATE_WORDS[row.status] ?? 'ошибка'}</span>
                        <span aria-hidden="true">›</span>
                      </button>
                      {row.status === 'running' ? (
                        <button
                          type="button"
                          className="header-workers__stop"
                          disabled={isStopping}
                          aria-label={`${isStopping ? 'Остановка субагента: ' : 'Остановить субагента: '}${summary.text}`}
                          onClick={() => onStop(row.id)}
                        >
                          {isStopping ? 'Остановка…' : 'Остановить'}
                        </button>
                      ) : null}
                    </div>
                  );
                })}
              </section>
            ))}
        </div>
      ) : null}
    </div>
  );
}
