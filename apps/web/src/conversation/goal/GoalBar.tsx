// The goal card above the composer: the workspace's standing goal with its phase and rounds, and the owner's
// actions on it. What the goal rules forbid is refused here without a request; destructive actions ask first;
// every refusal of the daemon is shown as it came.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Badge, Button, type BadgeVariant } from '@quor/ui';
import {
  createGoalClient,
  type Goal,
  type GoalClient,
  type GoalEdit,
  type GoalFailure,
  type GoalResult,
} from '../../engine/goals/goalClient';
import { checkGoalAction, goalActionHint, goalPhaseLabel, goalRoundsText } from '../../engine/goals/goalRules';
import './goal.css';

export interface GoalBarProps {
  refreshKey?: number;
  summonKey?: number;
  client?: GoalClient;
  workspace: string | null;
}

type Confirm = { kind: 'clear' } | { kind: 'block'; reason: string };
type FormKind = 'create' | 'edit' | 'block' | null;

const PHASE_TONE: Record<string, BadgeVariant> = {
  active: 'accent',
  paused: 'warning',
  complete: 'success',
  blocked: 'danger',
};
const FAILURE_TITLES: Record<GoalFailure['kind'], string> = {
  notFound: 'Цель не найдена',
  unreachable: 'Демон целей недоступен',
  malformed: 'Ответ не по контракту цели',
  refused: 'Запрос цели отклонён',
  conflict: 'Конфликт ревизий цели',
};
const BLOCK_CONFIRM = (reason: string) =>
  `Заблокировать цель? Демон переведёт её в blocked и снимет armed — автоматические раунды прекратятся. Причина: ${reason}`;
const CLEAR_CONFIRM =
  'Удалить цель? Демон выполнит clear: текущая цель исчезнет, armed снимется, а восстановить её будет нельзя.';

const goalKey = (goal: Goal | null) => (goal ? `${goal.goalId}\n${goal.phase}\n${goal.blockedReason ?? ''}` : '');
const contentKey = (g: Goal | null) =>
  g
    ? JSON.stringify([
        g.goalId,
        g.revision,
        g.phase,
        g.objective,
        g.successCriteria,
        g.roundsUsed,
        g.maxRounds,
        g.blockedReason,
        g.armed,
      ])
    : '';

/** The maximum of rounds typed in a form: none, a positive integer, or the refusal. */
export function readMaxRounds(text: string): { ok: true; value?: number } | { ok: false; reason: string } {
  const t = text.trim();
  if (t === '') return { ok: true };
  const n = Number(t);
  if (!/^\d+$/.test(t) || !Number.isSafeInteger(n) || n <= 0) {
    return { ok: false, reason: `Максимум раундов должен быть целым положительным числом (получено «${t}»).` };
  }
  return { ok: true, value: n };
}

function FailureBanner({ failure, stale }: { failure: GoalFailure; stale?: boolean }) {
  return (
    <div className="goal-bar__banner" role="alert">
      {stale ? <strong>Последнее чтение цели не удалось.</strong> : <strong>{FAILURE_TITLES[failure.kind]}</strong>}
      {failure.kind === 'refused' && failure.code ? <code>{failure.code}</code> : null}
      <span>{failure.text}</span>
      {failure.kind === 'refused' && failure.denied ? (
        <span>Это отказ по политике доступа: изменение НЕ применено, состояние цели не изменилось.</span>
      ) : null}
      {stale ? <span>Выше — последнее, что демон сообщал до этого; показанное состояние могло устареть.</span> : null}
    </div>
  );
}

export function GoalBar({ refreshKey = 0, summonKey = 0, client: given, workspace }: GoalBarProps) {
  const client = useMemo(() => given ?? createGoalClient(workspace), [given, workspace]);
  const [busy, setBusy] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [goal, setGoal] = useState<Goal | null>(null);
  const [loadFailure, setLoadFailure] = useState<GoalFailure | null>(null);
  const [actionFailure, setActionFailure] = useState<GoalFailure | null>(null);
  const [localRefusal, setLocalRefusal] = useState<string | null>(null);
  const [hiddenFor, setHiddenFor] = useState<string | null>(null);
  const [summoned, setSummoned] = useState(false);
  const [form, setForm] = useState<FormKind>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [draft, setDraft] = useState({ objective: '', criteria: '', maxRounds: '', reason: '' });
  const [formError, setFormError] = useState<string | null>(null);
  const readSeq = useRef(0);
  const controllers = useRef(new Set<AbortController>());
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(
    () => () => {
      for (const c of controllers.current) c.abort();
    },
    [],
  );

  const guarded = useCallback(
    async (work: (signal: AbortSignal) => Promise<GoalResult>): Promise<GoalResult | null> => {
      const controller = new AbortController();
      controllers.current.add(controller);
      try {
        return await work(controller.signal);
      } catch (error) {
        if (controller.signal.aborted) return null;
        return {
          ok: false,
          failure: {
            kind: 'unreachable',
            text: `Запрос цели прервался непредвиденно: ${String(error)}. Состояние цели неизвестно.`,
          },
        };
      } finally {
        controllers.current.delete(controller);
      }
    },
    [],
  );

  // A goal the daemon answered: shown, and whatever failed before is forgotten.
  const showGoal = useCallback((next: GoalResult & { ok: true }) => {
    setGoal(next.goal);
    setLoaded(true);
    setLoadFailure(null);
    setActionFailure(null);
  }, []);

  const read = useCallback(async () => {
    const seq = ++readSeq.current;
    setBusy((b) => b ?? 'read');
    setLocalRefusal(null);
    const result = await guarded((signal) => client.get(signal));
    if (result === null || seq !== readSeq.current) return;
    setBusy(null);
    if (result.ok) {
      showGoal(result);
    } else {
      setLoadFailure(result.failure);
    }
  }, [client, guarded, showGoal]);

  useEffect(() => {
    void read();
  }, [read, refreshKey]);

  const firstSummon = useRef(summonKey);
  useEffect(() => {
    if (summonKey === firstSummon.current) return;
    setHiddenFor(null);
    setSummoned(true);
    setForm('create');
    void read();
  }, [summonKey, read]);

  // Menus follow the goal they were opened for.
  const content = contentKey(goal);
  useEffect(() => setMenuOpen(false), [content]);
  useEffect(() => {
    if (!menuOpen) return undefined;
    const onDown = (event: PointerEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setMenuOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [menuOpen]);

  const settle = (result: GoalResult | null, after?: () => void) => {
    if (result === null) return;
    setBusy(null);
    if (result.ok) {
      showGoal(result);
      after?.();
    } else {
      setActionFailure(result.failure);
    }
  };

  const refuse = (reason: string) => {
    setLocalRefusal(reason);
    setBusy(null);
  };

  /** Checks the goal rules, asks for confirmation where needed, then sends. */
  const run = async (action: string, edit: GoalEdit = {}, confirmed = false) => {
    setMenuOpen(false);
    const rule = checkGoalAction(goal, action);
    if (!rule.ok) return refuse(rule.reason);
    if (action === 'block' && (edit.reason ?? '').trim() === '')
      return refuse('Блокировка требует причины: без неё демон не примет запрос.');
    if (action === 'edit' && (edit.objective ?? '').trim() === '') {
      return refuse('Изменение цели требует новой формулировки: пустую цель демон не примет.');
    }
    if ((action === 'block' || action === 'clear') && !confirmed) {
      setConfirm(action === 'block' ? { kind: 'block', reason: (edit.reason ?? '').trim() } : { kind: 'clear' });
      return;
    }
    setConfirm(null);
    setLocalRefusal(null);
    setBusy(action);
    const body: GoalEdit = {};
    if (action === 'block') body.reason = (edit.reason ?? '').trim();
    if (action === 'edit') {
      body.objective = (edit.objective ?? '').trim();
      if ((edit.successCriteria ?? '').trim() !== '') body.successCriteria = edit.successCriteria!.trim();
      if (edit.maxRounds !== undefined && Number.isInteger(edit.maxRounds) && edit.maxRounds > 0)
        body.maxRounds = edit.maxRounds;
    }
    const revision = goal!.revision;
    const result = await guarded((signal) => client.act(action, revision, body, signal));
    settle(result, () => {
      if (action === 'edit') setForm(null);
      if (action === 'block') {
        setForm(null);
        setDraft((d) => ({ ...d, reason: '' }));
      }
    });
  };

  const create = async () => {
    const objective = draft.objective.trim();
    if (objective === '') return setFormError('Цель не задана: введите формулировку цели.');
    const max = readMaxRounds(draft.maxRounds);
    if (!max.ok) return setFormError(max.reason);
    setFormError(null);
    setBusy('create');
    const criteria = draft.criteria.trim();
    const result = await guarded((signal) =>
      client.create(objective, criteria === '' ? undefined : criteria, max.value, signal),
    );
    settle(result, () => {
      setForm(null);
      setDraft({ objective: '', criteria: '', maxRounds: '', reason: '' });
    });
  };

  const saveEdit = () => {
    const max = readMaxRounds(draft.maxRounds);
    if (draft.objective.trim() === '')
      return setFormError('Изменение цели требует новой формулировки: пустую цель демон не примет.');
    if (!max.ok) return setFormError(max.reason);
    setFormError(null);
    void run('edit', {
      objective: draft.objective,
      successCriteria: draft.criteria,
      ...(max.value !== undefined ? { maxRounds: max.value } : {}),
    });
  };

  const close = () => {
    setMenuOpen(false);
    setForm(null);
    setConfirm(null);
    setLocalRefusal(null);
    setActionFailure(null);
    setFormError(null);
    setSummoned(false);
    setHiddenFor(goalKey(goal));
  };

  const visible = summoned || (hiddenFor !== goalKey(goal) && goal !== null && goal.phase !== 'complete');
  if (!visible) return null;

  const disabled = busy !== null;
  const primaryOrder = [
    ['resume', 'Старт'],
    ['pause', 'Пауза'],
    ['disarm', 'Стоп'],
  ] as const;
  const allowedPrimary = goal ? primaryOrder.filter(([a]) => checkGoalAction(goal, a).ok) : [];
  const primary = allowedPrimary[0];
  const menu: { action: string; label: string; title?: string; danger?: boolean; open?: () => void }[] = [];
  if (goal) {
    for (const [a, label] of allowedPrimary.slice(1))
      menu.push({ action: a, label, title: goalActionHint(goal, a) ?? undefined });
    menu.push({
      action: 'edit',
      label: 'Изменить цель…',
      title: 'Изменить формулировку, критерий или лимит раундов. Фаза сохраняется.',
      open: () => {
        setDraft({
          objective: goal.objective,
          criteria: goal.successCriteria ?? '',
          maxRounds: String(goal.maxRounds),
          reason: '',
        });
        setForm('edit');
      },
    });
    if (checkGoalAction(goal, 'complete').ok)
      menu.push({
        action: 'complete',
        label: 'Завершить',
        title: 'Завершить цель — это окончательно, раунды прекратятся.',
      });
    if (checkGoalAction(goal, 'block').ok) {
      menu.push({
        action: 'block',
        label: 'В блок…',
        title: 'Заблокировать цель с причиной — раунды прекратятся.',
        open: () => setForm('block'),
      });
    }
    menu.push({
      action: 'read',
      label: 'Перечитать',
      title: 'Прочитать цель у демона ещё раз.',
      open: () => void read(),
    });
    menu.push({
      action: 'clear',
      label: 'Удалить',
      title: 'Удалить цель — карточка спросит подтверждение.',
      danger: true,
    });
  }

  const field = (key: keyof typeof draft, label: string, placeholder: string, rows?: number) => (
    <label className="goal-bar__field">
      <span>{label}</span>
      {rows ? (
        <textarea
          rows={rows}
          value={draft[key]}
          placeholder={placeholder}
          onChange={(e) => setDraft({ ...draft, [key]: e.target.value })}
        />
      ) : (
        <input
          value={draft[key]}
          placeholder={placeholder}
          onChange={(e) => setDraft({ ...draft, [key]: e.target.value })}
        />
      )}
    </label>
  );

  return (
    <section className="goal-bar" aria-label="Цель">
      <div className="goal-bar__head">
        <span
          className="goal-bar__caption"
          title={
            goal?.phase === 'active' && goal.armed
              ? 'Пока цель активна, агент продолжает раунды сам — пока не завершит её или честно не упрётся в блокер.'
              : undefined
          }
        >
          Цель
        </span>
        {goal ? (
          <>
            <span
              className="goal-bar__objective"
              title={`${goal.objective}\n${goal.successCriteria ? `Критерий успеха: ${goal.successCriteria}` : 'Критерий успеха демон не сообщил.'}`}
            >
              {goal.objective.trim() === '' ? 'Цель без формулировки: демон прислал пустую objective.' : goal.objective}
            </span>
            <Badge variant={PHASE_TONE[goal.phase] ?? 'accent'}>{goalPhaseLabel(goal.phase)}</Badge>
            <span
              className="goal-bar__rounds"
              title={goalRoundsText(goal)}
            >{`Раундов: ${goal.roundsUsed} из ${goal.maxRounds}`}</span>
            {goal.phase === 'blocked' && goal.blockedReason ? (
              <span className="goal-bar__reason">{`Причина блокировки: ${goal.blockedReason}`}</span>
            ) : null}
          </>
        ) : loadFailure && !loaded ? null : (
          <span className="goal-bar__objective">
            {loaded ? 'Новая цель — агент будет продолжать сам, пока не достигнет её.' : 'Чтение цели у демона…'}
          </span>
        )}
        <span className="goal-bar__actions">
          {!goal && !loaded ? (
            <Button size="sm" variant="secondary" disabled={disabled} onClick={() => void read()}>
              Перечитать
            </Button>
          ) : null}
          {!goal && loaded && form !== 'create' ? (
            <Button
              size="sm"
              variant="primary"
              disabled={disabled}
              title="Задать цель: короткая форма в карточке."
              onClick={() => setForm('create')}
            >
              Задать цель
            </Button>
          ) : null}
          {goal && primary ? (
            <Button
              size="sm"
              variant="primary"
              disabled={disabled}
              title={goalActionHint(goal, primary[0]) ?? undefined}
              onClick={() => void run(primary[0])}
            >
              {primary[1]}
            </Button>
          ) : null}
          {goal ? (
            <div className="goal-bar__menu" ref={menuRef}>
              <Button
                size="sm"
                variant="ghost"
                aria-label="Другие действия с целью"
                title="Другие действия с целью"
                onClick={() => setMenuOpen((o) => !o)}
              >
                ⋯
              </Button>
              {menuOpen ? (
                <div role="menu" className="goal-bar__menu-list">
                  {menu.map((item) => (
                    <button
                      key={item.action}
                      type="button"
                      role="menuitem"
                      className={item.danger ? 'goal-bar__item goal-bar__item--danger' : 'goal-bar__item'}
                      title={item.title}
                      disabled={disabled && item.action !== 'read'}
                      onClick={() => {
                        setMenuOpen(false);
                        if (item.open) item.open();
                        else void run(item.action);
                      }}
                    >
                      {item.label}
                    </button>
                  ))}
                </div>
              ) : null}
            </div>
          ) : null}
          <button
            type="button"
            className="goal-bar__close"
            aria-label="Скрыть карточку цели"
            title="Скрыть карточку. Цель у демона не меняется; открыть снова — /goal"
            onClick={close}
          >
            ×
          </button>
        </span>
      </div>
      {loadFailure && !loaded ? <FailureBanner failure={loadFailure} /> : null}
      {loadFailure && loaded ? <FailureBanner failure={loadFailure} stale /> : null}
      {actionFailure ? <FailureBanner failure={actionFailure} /> : null}
      {localRefusal ? (
        <div className="goal-bar__banner" role="alert">
          <strong>Запрос не отправлен.</strong>
          <span>{localRefusal}</span>
        </div>
      ) : null}
      {confirm ? (
        <div className="goal-bar__confirm" role="alertdialog">
          <span>{confirm.kind === 'block' ? BLOCK_CONFIRM(confirm.reason) : CLEAR_CONFIRM}</span>
          <Button
            size="sm"
            variant="danger"
            aria-label={confirm.kind === 'block' ? 'Подтвердить блокировку' : 'Подтвердить удаление'}
            title={confirm.kind === 'block' ? 'Подтвердить блокировку' : 'Подтвердить удаление'}
            disabled={disabled}
            onClick={() => void run(confirm.kind, confirm.kind === 'block' ? { reason: confirm.reason } : {}, true)}
          >
            {confirm.kind === 'block' ? 'Да, в блок' : 'Да, удалить'}
          </Button>
          <Button size="sm" variant="ghost" onClick={() => setConfirm(null)}>
            Отмена
          </Button>
        </div>
      ) : null}
      {form === 'create' && !goal ? (
        <div className="goal-bar__form">
          {field('objective', 'Цель', 'Что должно быть сделано', 2)}
          {field('criteria', 'Критерий успеха (необязательно)', 'Как проверить, что цель достигнута')}
          {field('maxRounds', 'Максимум раундов (необязательно)', 'По умолчанию — значение демона')}
          {formError ? <div className="goal-bar__form-error">{formError}</div> : null}
          {busy ? <div className="goal-bar__busy">Запрос к демону выполняется…</div> : null}
          <Button
            size="sm"
            variant="primary"
            disabled={disabled || draft.objective.trim() === ''}
            onClick={() => void create()}
          >
            Создать цель
          </Button>
          <Button
            size="sm"
            variant="ghost"
            onClick={() => {
              setDraft({ objective: '', criteria: '', maxRounds: '', reason: '' });
              close();
            }}
          >
            Отмена
          </Button>
        </div>
      ) : null}
      {form === 'edit' && goal ? (
        <div className="goal-bar__form">
          {field('objective', 'Цель', 'Что должно быть сделано', 2)}
          {field('criteria', 'Критерий успеха', 'Как проверить, что цель достигнута')}
          {field('maxRounds', 'Максимум раундов', 'По умолчанию — значение демона')}
          <div className="goal-bar__note">{`Фаза сохраняется. Пустой критерий не отправляется — текущий останется. Ревизия из текущего чтения: ${goal.revision}.`}</div>
          {formError ? <div className="goal-bar__form-error">{formError}</div> : null}
          <Button size="sm" variant="primary" disabled={disabled} onClick={saveEdit}>
            Сохранить цель
          </Button>
          <Button size="sm" variant="ghost" onClick={() => setForm(null)}>
            Отмена
          </Button>
        </div>
      ) : null}
      {form === 'block' && goal ? (
        <div className="goal-bar__form">
          {field('reason', 'Причина блокировки', 'Почему цикл не может продолжать честно')}
          <div className="goal-bar__note">{BLOCK_CONFIRM(draft.reason.trim())}</div>
          <Button
            size="sm"
            variant="danger"
            aria-label="Заблокировать цель"
            title="Заблокировать цель"
            disabled={disabled}
            onClick={() => void run('block', { reason: draft.reason }, true)}
          >
            В блок
          </Button>
          <Button size="sm" variant="ghost" onClick={() => setForm(null)}>
            Отмена
          </Button>
        </div>
      ) : null}
    </section>
  );
}
