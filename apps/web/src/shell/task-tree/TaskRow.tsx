// One task of the sidebar: open, archive (or restore) and the two-click delete.
import { memo, useEffect, useRef, type KeyboardEvent } from 'react';
import { classNames, useArmedConfirm } from '@quor/ui';
import {
  ACTIVITY_LABELS,
  CONFIRM_MS,
  compactAge,
  openedTitle,
  recencyText,
  type Activity,
  type TreeSession,
} from './taskLists';

export interface TaskRowProps {
  session: TreeSession;
  active: boolean;
  activity: Activity;
  archived: boolean;
  now: number;
  onOpen: () => void;
  onArchiveToggle: () => void;
  onDelete: () => void;
}

// Enter and Space on the row's own buttons stay with the button.
const keepKeys = (event: KeyboardEvent) => {
  if (event.key === 'Enter' || event.key === ' ') event.stopPropagation();
};

/**
 * A row renders again only when what it shows changes, not on every change of the run: its callbacks must
 * therefore act on the tree's latest state themselves (the tree routes them through a ref).
 */
export const TaskRow = memo(
  TaskRowView,
  (a, b) =>
    a.session === b.session &&
    a.active === b.active &&
    a.activity === b.activity &&
    a.archived === b.archived &&
    a.now === b.now,
);

function TaskRowView({ session, active, activity, archived, now, onOpen, onArchiveToggle, onDelete }: TaskRowProps) {
  const confirm = useArmedConfirm(CONFIRM_MS);
  const rowRef = useRef<HTMLLIElement>(null);
  const deleteRef = useRef<HTMLButtonElement>(null);
  const title = session.title || 'Новая задача';
  const { armed, disarm } = confirm;

  // The row showing another session ends a confirmation.
  useEffect(() => disarm(), [session.id, disarm]);

  useEffect(() => {
    if (!armed) return;
    deleteRef.current?.focus();
    const onPointer = (event: PointerEvent) => {
      if (!rowRef.current?.contains(event.target as Node)) disarm();
    };
    document.addEventListener('pointerdown', onPointer, true);
    const timer = setTimeout(() => {
      const inside = rowRef.current?.contains(document.activeElement) ?? false;
      disarm();
      if (inside) deleteRef.current?.focus();
    }, CONFIRM_MS);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      clearTimeout(timer);
    };
  }, [armed, disarm]);

  const label = `Открыть задачу: ${title}${activity ? ` — ${ACTIVITY_LABELS[activity]}` : ''}`;
  return (
    <li
      ref={rowRef}
      className={classNames(
        'task-session-row',
        active && 'is-active',
        archived && 'is-archived',
        armed && 'is-confirming',
      )}
      data-session-id={session.id}
      data-activity={activity ?? 'idle'}
      data-archived={archived ? 'true' : 'false'}
      onKeyDown={(event) => {
        if (event.key === 'Escape' && armed) {
          event.stopPropagation();
          disarm();
          if (deleteRef.current?.isConnected) deleteRef.current.focus();
        }
      }}
    >
      <button
        type="button"
        className="task-session-row__main quor-motion"
        aria-label={label}
        title={`${title} · ${openedTitle(session.last_opened_at)}`}
        aria-current={active ? 'page' : undefined}
        onClick={onOpen}
      >
        <span className={classNames('task-dot', `task-dot--${activity ?? 'idle'}`)} aria-hidden="true" />
        <span className="task-session-row__title">{title}</span>
        {armed ? null : <span className="task-session-row__age">{compactAge(recencyText(session), now)}</span>}
      </button>
      {armed ? null : (
        <button
          type="button"
          className="task-session-row__icon quor-motion"
          aria-label={archived ? `Вернуть задачу из архива: ${title}` : `Архивировать задачу: ${title}`}
          title={archived ? 'Вернуть из архива' : 'В архив'}
          onKeyDown={keepKeys}
          onClick={onArchiveToggle}
        >
          {archived ? '↺' : '⌂'}
        </button>
      )}
      <button
        ref={deleteRef}
        type="button"
        className={classNames('task-session-row__icon', 'task-session-row__delete', 'quor-motion', armed && 'is-armed')}
        aria-label={armed ? `Подтвердить удаление задачи: ${title}` : `Удалить задачу: ${title}`}
        title={armed ? 'Нажмите ещё раз — задача и её транскрипт будут удалены' : 'Удалить задачу'}
        onKeyDown={keepKeys}
        onBlur={() => {
          if (armed) disarm();
        }}
        onClick={() => confirm.press(onDelete)}
      >
        {armed ? 'Удалить?' : '✕'}
      </button>
    </li>
  );
}
