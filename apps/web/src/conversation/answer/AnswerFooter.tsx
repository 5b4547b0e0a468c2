// The footer under a settled answer: copy, the rating with its optional category and note, the branch,
// the answer's usage, work time, cost and time of day, and the review bar of the files it changed.
import { memo, useContext, useEffect, useReducer, useRef, useState } from 'react';
import { Button, Select, StrokeIcon, pluralRu } from '@quor/ui';
import { ActionsContext, JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import { requestInspector } from '../../shell/shellEvents';
import { readSessionEvents } from '../../daemon/sessionEvents';
import type { DiffItem } from '../../shell/app-state/types';
import type { TrajectoryStep } from '../../sessions/transcript';
import { copyText } from '../markdown/copyText';
import {
  FEEDBACK_CATEGORIES,
  deleteFeedback,
  feedbackErrorText,
  itemsAfterFailure,
  listFeedback,
  messageEventId,
  putFeedback,
  thumbPress,
  type Rating,
  type RatingItem,
} from './feedback';
import {
  answerEdits,
  answerOccurrence,
  answerStepOf,
  answerView,
  branchTitle,
  branchTranscript,
  editTotals,
  journalEditPaths,
} from './answerView';
import '../shared.css';
import './answer.css';

export const STATUS_HOLD_MS = 2000;

// ---- rating state

export interface RatingState {
  loaded: boolean;
  items: RatingItem[];
  pending: boolean;
  error: string | null;
}

type RatingEvent =
  | { type: 'reset' }
  | { type: 'loaded'; items: RatingItem[] }
  | { type: 'failed'; error: string; items?: RatingItem[] }
  | { type: 'pending' }
  | { type: 'confirmed'; items: RatingItem[] };

const EMPTY_RATING: RatingState = { loaded: false, items: [], pending: false, error: null };

export function ratingReducer(state: RatingState, event: RatingEvent): RatingState {
  switch (event.type) {
    case 'reset':
      return EMPTY_RATING;
    case 'loaded':
      return { loaded: true, items: event.items, pending: false, error: null };
    case 'failed':
      return { ...state, pending: false, error: event.error, ...(event.items ? { items: event.items } : {}) };
    case 'pending':
      return { ...state, pending: true, error: null };
    case 'confirmed':
      return { loaded: true, items: event.items, pending: false, error: null };
  }
}

/** The journal's event id of the answer, looked up once the answer has settled. */
function useMessageId(
  sessionId: string | null,
  answer: string,
  occurrence: number,
  settled: boolean,
  given: string | null | undefined,
): string | null {
  const [found, setFound] = useState<string | null>(null);
  useEffect(() => {
    setFound(null);
    if (given !== undefined || !sessionId || !settled) return undefined;
    let alive = true;
    readSessionEvents(sessionId)
      .then((events) => alive && setFound(messageEventId(events, answer, occurrence)))
      .catch(() => alive && setFound(null));
    return () => {
      alive = false;
    };
  }, [sessionId, answer, occurrence, settled, given]);
  return given !== undefined ? given : found;
}

function lastAssistantId(trajectory: readonly TrajectoryStep[]): string | null {
  for (let i = trajectory.length - 1; i >= 0; i -= 1) {
    const s = trajectory[i]!;
    if (s.kind === 'message' && s.role === 'assistant') return s.id;
  }
  return null;
}

// ---- icons (drawn, so the window's fonts do not matter)

const PATHS = {
  copy: 'M8 8h11v11H8zM5 16V5h11',
  up: 'M7 11v9H4v-9zM7 11l4-7a2 2 0 0 1 3 2l-1 4h5.5a2 2 0 0 1 2 2.4l-1.4 6A2 2 0 0 1 17.2 20H7',
  down: 'M7 13V4H4v9zM7 13l4 7a2 2 0 0 0 3-2l-1-4h5.5a2 2 0 0 0 2-2.4l-1.4-6A2 2 0 0 0 17.2 4H7',
  branch: 'M6 4v16M6 14a6 6 0 0 0 6-6h2M18 8a2 2 0 1 0-4 0a2 2 0 1 0 4 0M8 20a2 2 0 1 0-4 0a2 2 0 1 0 4 0',
};

// ---- the footer

export interface AnswerFooterProps {
  answer: string;
  steps: readonly TrajectoryStep[];
  turnId: string;
  /** The turn's prompt, which titles a branch (the steps hold only what followed it). */
  userText: string;
  /** The journal's id of the answer when the caller knows it; otherwise it is looked up. */
  messageId?: string | null;
  sessionId: string | null;
  busy: boolean;
}

type Flash = { text: string; title?: string } | null;

const NO_STEPS: readonly TrajectoryStep[] = [];
// Every footer on the page asks whether its answer is in the journal: the ids are gathered once per trajectory.
const journalIds = new WeakMap<readonly TrajectoryStep[], Set<string>>();
function idsOf(trajectory: readonly TrajectoryStep[]): Set<string> {
  let ids = journalIds.get(trajectory);
  if (!ids) {
    ids = new Set(trajectory.map((s) => s.id));
    journalIds.set(trajectory, ids);
  }
  return ids;
}

const NO_DIFFS: readonly DiffItem[] = [];

/**
 * The footer reads of the journal what it shows: whether its answer is in it, the session's file changes and,
 * for the last answer alone, the whole trajectory. A step of a later turn then leaves it undrawn.
 */
export function AnswerFooter(props: AnswerFooterProps) {
  const journal = useContext(JournalContext);
  const trajectory = journal?.trajectory ?? NO_STEPS;
  const step = answerStepOf(props.steps, props.answer);
  const last = step !== null && lastAssistantId(trajectory) === step.id;
  // The last answer's edits read of the trajectory only the files its steps edited: a trajectory that edited
  // the same files stands for it, so a tool-only step after it leaves the footer undrawn.
  const held = useRef<{ paths: string; trajectory: readonly TrajectoryStep[] } | null>(null);
  let lastTrajectory: readonly TrajectoryStep[] | null = null;
  if (last) {
    const paths = journalEditPaths(trajectory).join('\n');
    if (held.current?.paths !== paths) held.current = { paths, trajectory };
    lastTrajectory = held.current.trajectory;
  }
  return (
    <AnswerFooterView
      {...props}
      inJournal={step !== null && idsOf(trajectory).has(step.id)}
      diffs={journal?.diffs ?? NO_DIFFS}
      lastTrajectory={lastTrajectory}
    />
  );
}

interface AnswerFooterViewProps extends AnswerFooterProps {
  inJournal: boolean;
  diffs: readonly DiffItem[];
  /** The journal's trajectory when this is its last answer, else null. */
  lastTrajectory: readonly TrajectoryStep[] | null;
}

const AnswerFooterView = memo(function AnswerFooterView({
  answer,
  steps,
  turnId,
  userText,
  messageId: givenId,
  sessionId,
  busy,
  inJournal,
  diffs,
  lastTrajectory,
}: AnswerFooterViewProps) {
  const settings = useContext(SettingsContext);
  const actions = useContext(ActionsContext);
  const step = answerStepOf(steps, answer);
  const occurrence = answerOccurrence(steps, answer);
  const messageId = useMessageId(sessionId, answer, occurrence, !busy, givenId);

  const [rating, dispatch] = useReducer(ratingReducer, EMPTY_RATING);
  const [flash, setFlash] = useState<Flash>(null);
  const [branchError, setBranchError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const idRef = useRef(messageId);
  idRef.current = messageId;
  const lastFocus = useRef<HTMLElement | null>(null);
  const formRef = useRef<HTMLDivElement | null>(null);

  const hold = (next: Flash) => {
    if (timer.current !== null) clearTimeout(timer.current);
    setFlash(next);
    timer.current = setTimeout(() => setFlash(null), STATUS_HOLD_MS);
  };
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  useEffect(() => {
    dispatch({ type: 'reset' });
    if (!sessionId || !messageId) return undefined;
    let alive = true;
    listFeedback(sessionId)
      .then((items) => alive && dispatch({ type: 'loaded', items }))
      .catch((error: unknown) => alive && dispatch({ type: 'failed', error: feedbackErrorText(error) }));
    return () => {
      alive = false;
    };
  }, [sessionId, messageId]);

  // Focus that fell back to the page body while a write was pending returns to the form element.
  useEffect(() => {
    if (rating.pending) return;
    const element = lastFocus.current;
    if (element && document.activeElement === document.body && formRef.current?.contains(element)) element.focus();
  }, [rating.pending]);

  if (!step || (answer.trim() === '' && !step.runTotals)) return null;

  const current = rating.items.find((i) => i.messageId === messageId) ?? null;
  const run = (work: (session: string, id: string) => Promise<RatingItem[]>) => {
    if (!sessionId || !messageId) return;
    const id = messageId;
    dispatch({ type: 'pending' });
    work(sessionId, id).then(
      (items) => {
        if (idRef.current !== id) return;
        dispatch({ type: 'confirmed', items });
        hold({ text: items.some((i) => i.messageId === id) ? 'оценка сохранена' : 'оценка снята' });
      },
      (error: unknown) => {
        if (idRef.current !== id) return;
        dispatch({ type: 'failed', error: feedbackErrorText(error), items: itemsAfterFailure(error, rating.items) });
      },
    );
  };

  const copy = () =>
    void copyText(answer).then((outcome) =>
      hold(
        outcome.ok
          ? { text: 'Скопировано' }
          : { text: 'Не удалось скопировать', title: 'буфер обмена недоступен: браузер не дал доступ к clipboard API' },
      ),
    );

  const branchBlock = busy
    ? 'Ветку создать нельзя, пока выполняется текущий ход: переход в ветку остановил бы его'
    : !settings?.currentSessionId || !settings.currentWorkspaceId || !actions
      ? 'Ветку создать нельзя: приложение сейчас не держит открытую сессию'
      : !inJournal
        ? 'Ветку создать нельзя: этот ответ не найден в текущем журнале сессии'
        : null;
  const branch = () => {
    if (branchBlock || !actions || !settings?.currentWorkspaceId) return;
    setBranchError(null);
    const transcript = branchTranscript(actions.readTranscript(), step.id);
    if (!transcript) {
      setBranchError('Не удалось создать ветку: журнал не сохранился');
      return;
    }
    const session = actions.createSession(settings.currentWorkspaceId, branchTitle(userText));
    if (!actions.saveSessionTranscript(session.id, transcript)) {
      actions.removeSession(session.id);
      setBranchError('Не удалось создать ветку: журнал не сохранился');
      return;
    }
    actions.selectSession(session.id);
  };

  const view = answerView({ totals: step.runTotals, ts: step.ts, partial: step.partial === true });
  const edits = answerEdits(diffs, steps, lastTrajectory !== null, lastTrajectory ?? steps);
  const totals = edits.length > 0 ? editTotals(edits) : null;
  const sign = totals && !totals.complete ? '≥' : '';

  const status: Flash = rating.pending
    ? { text: 'оценка сохраняется…', title: 'оценка сохраняется на демоне…' }
    : (flash ?? (branchError ? { text: branchError } : rating.error ? { text: rating.error } : null));
  const rateable = !!sessionId && !!messageId;
  const thumbTitle = (pressed: boolean) =>
    rating.pending
      ? 'оценка сохраняется на демоне…'
      : `оценка ответа: сохраняется в журнале сессии на локальном демоне и не попадает в модель${pressed ? '; нажмите ещё раз, чтобы снять оценку' : ''}`;

  return (
    <div className="answer-footer" data-turn={turnId} data-rating={current?.rating ?? 'none'}>
      {totals ? (
        <div className="answer-review">
          <button
            type="button"
            className="answer-review__summary"
            title="Открыть изменённые файлы в инспекторе"
            onClick={() => requestInspector('diff')}
          >
            <span>
              {`${totals.files} ${pluralRu(totals.files, ['файл изменён', 'файла изменено', 'файлов изменено'])}`}
            </span>
            {totals.added > 0 || totals.removed === 0 ? (
              <span className="answer-review__add">{`+${sign}${totals.added}`}</span>
            ) : null}
            {totals.removed > 0 ? <span className="answer-review__remove">{`-${sign}${totals.removed}`}</span> : null}
          </button>
          <Button
            size="sm"
            variant={totals.proposed ? 'primary' : 'secondary'}
            title="Открыть правки в инспекторе"
            data-pending={totals.proposed ? 'true' : 'false'}
            onClick={() => requestInspector('diff')}
          >
            Проверить
          </Button>
        </div>
      ) : null}
      <div className="answer-footer__row">
        <div className="answer-footer__actions" role="group" aria-label="Действия с ответом">
          {answer.trim() !== '' ? (
            <button
              type="button"
              className="answer-footer__icon"
              aria-label="Скопировать ответ"
              title="Скопировать ответ в буфер обмена"
              onClick={copy}
            >
              <StrokeIcon path={PATHS.copy} size={14} />
            </button>
          ) : null}
          <span
            className="answer-footer__rating"
            {...(rateable
              ? {}
              : {
                  title:
                    'оценку нельзя поставить: у этого ответа нет подтверждённого идентификатора сообщения в журнале сессии',
                })}
          >
            {rateable
              ? (['up', 'down'] as Rating[]).map((r) => {
                  const pressed = current?.rating === r;
                  return (
                    <button
                      key={r}
                      type="button"
                      className="answer-footer__icon"
                      aria-label={r === 'up' ? 'Оценка: ответ полезен' : 'Оценка: ответ не помог'}
                      aria-pressed={pressed}
                      title={thumbTitle(pressed)}
                      disabled={rating.pending}
                      onClick={() => run((s, id) => thumbPress(s, id, current, r))}
                    >
                      <StrokeIcon path={PATHS[r]} size={14} />
                    </button>
                  );
                })
              : null}
          </span>
          <button
            type="button"
            className="answer-footer__icon"
            aria-label="Создать ветку от этого ответа"
            title={
              branchBlock ?? 'Создать ветку: новая сессия в этом проекте с разговором до этого ответа включительно'
            }
            disabled={branchBlock !== null}
            onClick={branch}
          >
            <StrokeIcon path={PATHS.branch} size={14} />
          </button>
        </div>
        <div className="answer-footer__metrics">
          {view.usage ? <span title={view.usage.title}>{view.usage.label}</span> : null}
          {step.runTotals ? <span title="Время работы над ответом">{view.duration}</span> : null}
          {view.cost ? <span title="Стоимость ответа">{view.cost}</span> : null}
          {view.partial ? <span className="answer-footer__partial">частично</span> : null}
          {view.time ? <span className="answer-footer__time">{view.time}</span> : null}
        </div>
        <span
          className="answer-footer__status"
          role="status"
          aria-live="polite"
          {...(status?.title ? { title: status.title } : {})}
        >
          {status?.text ?? ''}
        </span>
      </div>
      {current && rateable ? (
        <FeedbackForm
          key={`${current.messageId}:${current.version}`}
          current={current}
          pending={rating.pending}
          formRef={formRef}
          onFocusWithin={(el) => (lastFocus.current = el)}
          onSave={(category, note) =>
            run((s, id) =>
              putFeedback(s, id, { rating: current.rating, category, note, ifVersion: current.version }).then(
                (r) => r.items,
              ),
            )
          }
          onWithdraw={() => run((s, id) => deleteFeedback(s, id, current.version))}
        />
      ) : null}
    </div>
  );
});

interface FormProps {
  current: RatingItem;
  pending: boolean;
  formRef: React.RefObject<HTMLDivElement>;
  onFocusWithin: (element: HTMLElement) => void;
  onSave: (category: string | null, note: string | null) => void;
  onWithdraw: () => void;
}

function FeedbackForm({ current, pending, formRef, onFocusWithin, onSave, onWithdraw }: FormProps) {
  const [category, setCategory] = useState(current.category ?? '');
  const [note, setNote] = useState(current.note ?? '');
  const save = () => onSave(category === '' ? null : category, note.trim() === '' ? null : note);
  return (
    <div className="answer-feedback" ref={formRef} onFocus={(event) => onFocusWithin(event.target)}>
      <label className="answer-feedback__field">
        <span>Категория (необязательно)</span>
        <Select
          ariaLabel="Категория оценки"
          value={category}
          disabled={pending}
          options={[
            { value: '', label: 'Без категории' },
            ...FEEDBACK_CATEGORIES.map((c) => ({ value: c.id, label: c.label })),
          ]}
          onChange={(value: string) => setCategory(value)}
        />
      </label>
      <label className="answer-feedback__field">
        <span>Заметка (необязательно)</span>
        <input
          className="answer-feedback__note conv-field"
          aria-label="Заметка к оценке"
          placeholder="Что было не так? Текст сохранится как есть"
          value={note}
          disabled={pending}
          onChange={(event) => setNote(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.nativeEvent.isComposing) {
              event.preventDefault();
              save();
            }
          }}
        />
      </label>
      <Button size="sm" variant="secondary" disabled={pending} onClick={save}>
        Сохранить
      </Button>
      <Button
        size="sm"
        variant="ghost"
        disabled={pending}
        title="убрать оценку: текущее значение исчезнет из журнала сессии (история в журнале остаётся)"
        onClick={onWithdraw}
      >
        Снять оценку
      </Button>
    </div>
  );
}
