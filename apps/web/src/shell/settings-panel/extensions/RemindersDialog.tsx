// The reminders of the current session: the daemon's list, read again every 15 s while the dialog is open,
// a form that creates one, and a cancel per row. Answers that arrive for an earlier session are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Badge, Button, Dialog, EmptyState, Skeleton, TextField } from '@quor/ui';
import {
  SCHEDULE_POLL_MS,
  schedulesClient,
  type ScheduleRecord,
  type SchedulesClient,
} from '../../../daemon/schedules';
import { Note } from '../layout';
import {
  CANCEL_FAILED,
  CREATE_FAILED,
  actionFailureText,
  cadenceText,
  checkReminderForm,
  deliveryText,
  dueDateText,
  overdueText,
  readFailureText,
} from './remindersLogic';
import './reminders.css';

export interface SchedulePanelProps {
  sessionId: string;
  live: boolean;
  client?: SchedulesClient;
  now?: () => number;
}

const INITIAL_MINUTES = '30';

export function SchedulePanel({ sessionId, live, client = schedulesClient(), now = Date.now }: SchedulePanelProps) {
  const [records, setRecords] = useState<ScheduleRecord[] | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [clock, setClock] = useState(now);
  const [busy, setBusy] = useState(false);
  const [cancelling, setCancelling] = useState<string | null>(null);
  const [prompt, setPrompt] = useState('');
  const [minutes, setMinutes] = useState(INITIAL_MINUTES);
  const [interval, setIntervalText] = useState('');
  // Advanced whenever the session changes or the panel closes; older answers are ignored.
  const generation = useRef(0);
  const nowRef = useRef(now);
  nowRef.current = now;

  const read = useCallback(
    async (gen: number) => {
      try {
        const list = await client.list(sessionId);
        if (gen !== generation.current) return;
        setRecords(list);
        setReadError(null);
      } catch (error) {
        if (gen !== generation.current) return;
        setReadError(readFailureText(error));
      } finally {
        if (gen === generation.current) setClock(nowRef.current());
      }
    },
    [client, sessionId],
  );

  useEffect(() => {
    const gen = ++generation.current;
    setRecords(null);
    setReadError(null);
    setActionError(null);
    setRowErrors({});
    void read(gen);
    const timer = setInterval(() => void read(gen), SCHEDULE_POLL_MS);
    return () => {
      clearInterval(timer);
      generation.current += 1;
    };
  }, [read]);

  const refresh = () => void read(generation.current);

  const create = async () => {
    const at = nowRef.current();
    const check = checkReminderForm({ prompt, minutes, interval }, at);
    if (!check.ok) {
      setActionError(`${CREATE_FAILED}${check.text} (код: ${check.code})`);
      return;
    }
    const gen = generation.current;
    setBusy(true);
    setActionError(null);
    try {
      const answer = await client.create(sessionId, check.draft);
      if (gen !== generation.current) return;
      setRecords(answer.schedules);
      setPrompt('');
      setIntervalText('');
      setClock(nowRef.current());
    } catch (error) {
      if (gen === generation.current) setActionError(`${CREATE_FAILED}${actionFailureText(error)}`);
    } finally {
      if (gen === generation.current) setBusy(false);
    }
  };

  const cancel = async (id: string) => {
    const gen = generation.current;
    setBusy(true);
    setCancelling(id);
    setActionError(null);
    setRowErrors(({ [id]: _dropped, ...rest }) => rest);
    try {
      const list = await client.cancel(sessionId, id);
      if (gen === generation.current) setRecords(list);
    } catch (error) {
      if (gen !== generation.current) return;
      const text = `${CANCEL_FAILED}${actionFailureText(error)}`;
      setRowErrors((errors) => ({ ...errors, [id]: text }));
      setActionError(text);
    } finally {
      if (gen === generation.current) {
        setBusy(false);
        setCancelling(null);
      }
    }
  };

  const shown = records?.filter((r) => r.state === 'pending') ?? null;

  return (
    <div className="quor-reminders" data-live={live ? 'true' : 'false'}>
      <div className="quor-reminders__caption">
        <span className="quor-reminders__title">Напоминания</span>
        <Badge variant={live ? 'success' : 'warning'}>{live ? 'живая сессия' : 'живой сессии нет'}</Badge>
      </div>
      <form
        className="quor-reminders__form"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <TextField
          label="Текст напоминания"
          placeholder="о чём напомнить"
          value={prompt}
          onChange={setPrompt}
          disabled={busy}
        />
        <div className="quor-reminders__times">
          <TextField label="Через сколько минут" type="number" value={minutes} onChange={setMinutes} disabled={busy} />
          <TextField
            label="Повторять каждые, минут (необязательно)"
            placeholder="пусто = один раз"
            value={interval}
            onChange={setIntervalText}
            disabled={busy}
          />
        </div>
        <div className="quor-reminders__actions">
          <Button type="submit" variant="primary" size="sm" disabled={busy} title="Создать напоминание">
            Создать
          </Button>
        </div>
        <details className="quor-reminders__how">
          <summary>Как доставляется напоминание</summary>
          <p>
            Напоминание доставляется обычным сообщением в эту же беседу и только пока сессию держит живой агент; вне
            живой сессии оно остаётся в списке. Почты, SMS и push-уведомлений у этой функции нет.
          </p>
        </details>
      </form>
      {actionError ? (
        <p className="quor-settings-note quor-settings-note--alert" role="alert" data-reminder-error="action">
          {actionError}
        </p>
      ) : null}
      <section
        className="quor-reminders__list"
        aria-label="Напоминания"
        aria-busy={shown === null && readError === null}
      >
        {shown === null && readError === null ? (
          <div role="status" className="quor-reminders__loading">
            <Skeleton height={16} />
            <Skeleton height={16} width="70%" />
            <span className="quor-reminders__loading-text">Загрузка напоминаний…</span>
          </div>
        ) : shown && shown.length > 0 ? (
          <>
            {readError ? <Note tone="alert">{readError}</Note> : null}
            <ul className="quor-reminders__rows">
              {shown.map((r) => (
                <ReminderRow
                  key={r.scheduleId}
                  record={r}
                  now={clock}
                  live={live}
                  error={rowErrors[r.scheduleId]}
                  busy={busy}
                  cancelling={cancelling === r.scheduleId}
                  onCancel={() => void cancel(r.scheduleId)}
                />
              ))}
            </ul>
          </>
        ) : readError ? (
          <div className="quor-reminders__failed" role="alert">
            <p>{readError}</p>
            <Button variant="secondary" size="sm" onClick={refresh}>
              Обновить
            </Button>
          </div>
        ) : (
          <EmptyState
            title="Напоминаний нет"
            description="Демон вернул пустой список ожидающих напоминаний: показать нечего, и это не ошибка. Напоминание живёт в журнале сессии, поэтому оно переживёт перезапуск демона, а доставка идёт обычным сообщением в живую сессию."
            action={
              <Button variant="secondary" size="sm" onClick={refresh}>
                Обновить
              </Button>
            }
          />
        )}
      </section>
    </div>
  );
}

function ReminderRow({
  record,
  now,
  live,
  error,
  busy,
  cancelling,
  onCancel,
}: {
  record: ScheduleRecord;
  now: number;
  live: boolean;
  error: string | undefined;
  busy: boolean;
  cancelling: boolean;
  onCancel: () => void;
}) {
  const overdue = record.dueAtMillis <= now;
  return (
    <li
      className="quor-reminders__row"
      data-schedule-id={record.scheduleId}
      data-status={overdue ? 'overdue' : 'pending'}
    >
      <div className="quor-reminders__row-main">
        <div className="quor-reminders__prompt">
          {record.prompt === '' ? '(текст напоминания не передан)' : record.prompt}
        </div>
        <div className="quor-reminders__meta">
          <Badge variant={overdue ? 'warning' : 'accent'}>{overdue ? 'просрочено' : 'ожидает срока'}</Badge>
          <span>{cadenceText(record.intervalMillis)}</span>
          <span>
            срок: {dueDateText(record.dueAtMillis)}
            {overdue ? ` · ${overdueText(now, record.dueAtMillis)}` : ''}
          </span>
        </div>
        <div className="quor-reminders__delivery">{deliveryText(overdue, live)}</div>
        {error ? (
          <p className="quor-settings-note quor-settings-note--alert" data-reminder-error="row">
            {error}
          </p>
        ) : null}
      </div>
      <Button variant="danger" size="sm" disabled={busy} loading={cancelling} onClick={onCancel}>
        Отменить
      </Button>
    </li>
  );
}

export interface ScheduleSettingsPanelProps {
  open: boolean;
  onClose: () => void;
  sessionId: string | null;
  live: boolean;
  client?: SchedulesClient;
  now?: () => number;
}

/** The nested dialog around the panel; without a session there is nowhere to keep a reminder. */
export function ScheduleSettingsPanel({ open, onClose, sessionId, live, client, now }: ScheduleSettingsPanelProps) {
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Напоминания"
      width={680}
      layer="nested"
      className="quor-reminders-dialog"
    >
      {!open ? null : sessionId === null ? (
        <div className="quor-reminders" data-live="false">
          <div className="quor-reminders__caption">
            <span className="quor-reminders__title">Напоминания</span>
          </div>
          <EmptyState
            title="Напоминания привязаны к сессии"
            description="Напоминания живут в журнале сессии, а сейчас сессия не открыта: показать и создать напоминание негде. Откройте сессию — список придёт от демона."
          />
        </div>
      ) : (
        <SchedulePanel sessionId={sessionId} live={live} {...(client ? { client } : {})} {...(now ? { now } : {})} />
      )}
    </Dialog>
  );
}
