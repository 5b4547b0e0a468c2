// The phone's screens given the client's state and the app's actions: pairing until connected, then the task
// screen with its decision sheet. Everything shown is derived here; nothing here talks to the relay.

import { Button } from '@quor/ui';
import { Fragment, useEffect, useRef, type ReactNode, type TouchEvent } from 'react';
import type { CompanionDecision } from '../messages';
import type { MobileCompanionClient, MobileCompanionState, MobileNotice } from '../mobileClient';
import { formatAnswerDocument, type Inline } from './answerDocument';
import { classifyGesture, type Navigation, type TouchPoint } from './navigation';
import { ENABLE_NOTIFICATIONS_LABEL, NOTIFICATIONS_HEADING } from './notify';
import { SCANNER_TEXTS } from './shellPlugins';
import {
  composerHint,
  connectionText,
  controlReasons,
  deadlineLine,
  freshnessNote,
  kindWord,
  linkedPhase,
  pendingLabel,
  runActive,
  showResume,
  stepKindWord,
  stepLine,
  taskHeader,
  taskHint,
  toolCountText,
  usageRows,
} from './taskTexts';

export interface ScannerView {
  available: boolean;
  scanning: boolean;
  message: string | null;
}

export interface NotificationsView {
  available: boolean;
  offer: boolean;
  line: string;
}

export interface ShellActions {
  setLink(text: string): void;
  setDevice(text: string): void;
  setDraft(text: string): void;
  pair(): void;
  scan(): void;
  cancelScan(): void;
  retry(): void;
  dismissFailure(): void;
  refresh(): void;
  stop(): void;
  pause(): void;
  resume(): void;
  resend(): void;
  edit(): void;
  send(): void;
  decide(id: string, allow: boolean): void;
  answer(id: string, answer: { optionId?: string; text?: string }): void;
  cancel(requestId: string): void;
  dismissNotice(requestId: string): void;
  enableNotifications(): void;
  openDecision(id: string): void;
  closeDecision(): void;
  back(): void;
}

export interface CompanionShellViewProps {
  state: MobileCompanionState;
  client: Pick<MobileCompanionClient, 'canSend'>;
  /** The phone's clock, ticking once a second for ages and deadlines. */
  now: number;
  nav: Navigation;
  link: string;
  device: string;
  draft: string;
  hint: string | null;
  busy: boolean;
  failureDismissed: boolean;
  notices: MobileNotice[];
  scanner: ScannerView;
  notifications: NotificationsView;
  /** Whether BACK would dismiss the sheet: the back swipe is taken only then. */
  backDismisses: boolean;
  actions: ShellActions;
}

function InlineText({ parts }: { parts: Inline[] }) {
  return (
    <>
      {parts.map((part, i) => {
        if (part.kind === 'text') return <Fragment key={i}>{part.text}</Fragment>;
        if (part.kind === 'code') return <code key={i}>{part.text}</code>;
        if (part.kind === 'bold')
          return (
            <strong key={i}>
              <InlineText parts={part.children} />
            </strong>
          );
        return (
          <em key={i}>
            <InlineText parts={part.children} />
          </em>
        );
      })}
    </>
  );
}

export function AnswerText({ text }: { text: string }) {
  return (
    <div className="cm-answer-doc">
      {formatAnswerDocument(text).map((block, i) => {
        switch (block.kind) {
          case 'heading': {
            const Tag = block.level === 3 ? 'h5' : 'h4';
            return (
              <Tag key={i}>
                <InlineText parts={block.inline} />
              </Tag>
            );
          }
          case 'code':
            return (
              <pre key={i} data-language={block.language ?? undefined}>
                <code>{block.text}</code>
              </pre>
            );
          case 'rule':
            return <hr key={i} />;
          case 'quote':
            return (
              <blockquote key={i}>
                {block.lines.map((line, j) => (
                  <p key={j}>
                    <InlineText parts={line} />
                  </p>
                ))}
              </blockquote>
            );
          case 'list': {
            const Tag = block.ordered ? 'ol' : 'ul';
            return (
              <Tag key={i}>
                {block.items.map((item, j) => (
                  <li key={j}>
                    <InlineText parts={item} />
                  </li>
                ))}
              </Tag>
            );
          }
          default:
            return (
              <p key={i}>
                <InlineText parts={block.inline} />
              </p>
            );
        }
      })}
    </div>
  );
}

function StatusStrip({ state, now }: { state: MobileCompanionState; now: number }) {
  const count = state.snapshot?.toolCount ?? 0;
  return (
    <div className="cm-status" role="status">
      <span className="cm-status-connection" data-fresh={state.fresh ? 'true' : 'false'}>
        {connectionText(state)}
      </span>
      <span className="cm-status-tools" title={`Действия инструментов: ${count}`}>
        {toolCountText(count)}
      </span>
      <span
        className="cm-status-fresh"
        data-testid="mobile-freshness"
        title={state.fresh ? 'Статус обновляется каждые 2 секунды' : undefined}
      >
        {freshnessNote(state, now)}
      </span>
    </div>
  );
}

function FailureCard({
  state,
  actions,
  dismissed,
}: {
  state: MobileCompanionState;
  actions: ShellActions;
  dismissed: boolean;
}) {
  const failure = state.failure;
  if (!failure || dismissed) return null;
  return (
    <section className="cm-failure" role="alert" data-kind={failure.kind}>
      <h3>{failure.title}</h3>
      <p>{failure.sentence}</p>
      <p className="cm-muted">{failure.action}</p>
      <div className="cm-row">
        <Button size="sm" variant="secondary" onClick={actions.retry}>
          Повторить
        </Button>
        {state.phase === 'connected' ? (
          <Button size="sm" variant="ghost" onClick={actions.dismissFailure}>
            Закрыть
          </Button>
        ) : null}
      </div>
    </section>
  );
}

function Warnings({ warnings }: { warnings: string[] }) {
  if (warnings.length === 0) return null;
  return (
    <ul className="cm-warnings">
      {warnings.map((w) => (
        <li key={w}>{w}</li>
      ))}
    </ul>
  );
}

function DecisionResult({ state, id }: { state: MobileCompanionState; id: string }) {
  const result = state.decisionStates[id];
  return result ? (
    <p className="cm-result" data-timed-out={result.timedOut ? 'true' : undefined}>
      {result.result}
    </p>
  ) : null;
}

function decisionOrigin(decision: CompanionDecision): string | null {
  return decision.origin === 'subagent' ? `суб-агент: ${decision.worker || 'не назван'}` : null;
}

// What kind of decision it is and who asked, on the card and atop its sheet alike.
function DecisionHead({ decision }: { decision: CompanionDecision }) {
  const origin = decisionOrigin(decision);
  return (
    <div className="cm-decision-head">
      <span className="cm-kind">{kindWord(decision.kind)}</span>
      {origin ? <span className="cm-origin">{origin}</span> : null}
    </div>
  );
}

// Allow and deny for an approval, both held back while the client may not send; the card also says why.
function DecideButtons({
  id,
  verdict,
  decide,
  title,
}: {
  id: string;
  verdict: { allowed: boolean };
  decide: ShellActions['decide'];
  title?: string | null;
}) {
  return (
    <>
      <Button
        size="sm"
        variant="primary"
        disabled={!verdict.allowed}
        title={title ?? undefined}
        onClick={() => decide(id, true)}
      >
        Разрешить
      </Button>
      <Button
        size="sm"
        variant="danger"
        disabled={!verdict.allowed}
        title={title ?? undefined}
        onClick={() => decide(id, false)}
      >
        Отклонить
      </Button>
    </>
  );
}

function DecisionCard({ decision, props }: { decision: CompanionDecision; props: CompanionShellViewProps }) {
  const { state, actions, now } = props;
  const verdict = props.client.canSend('decide', { decisionId: decision.id });
  const deadline = deadlineLine(decision.expiresAt, now + state.serverSkewMs);
  return (
    <li className="cm-decision" data-kind={decision.kind} data-decision={decision.id}>
      <DecisionHead decision={decision} />
      <p className="cm-decision-label">{decision.label}</p>
      {deadline ? <p className="cm-muted">{deadline}</p> : null}
      <div className="cm-row">
        {decision.kind !== 'question' ? (
          <DecideButtons id={decision.id} verdict={verdict} decide={actions.decide} title={verdict.reason} />
        ) : null}
        <Button size="sm" variant="ghost" onClick={() => actions.openDecision(decision.id)}>
          {decision.kind === 'question' ? 'Ответить' : 'Подробнее'}
        </Button>
      </div>
      <DecisionResult state={state} id={decision.id} />
    </li>
  );
}

function DecisionSheet({ decision, props }: { decision: CompanionDecision; props: CompanionShellViewProps }) {
  const { state, actions, now } = props;
  const text = useRef<HTMLTextAreaElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const type = decision.kind === 'question' ? 'answer' : 'decide';
  const verdict = props.client.canSend(type, { decisionId: decision.id });
  const deadline = deadlineLine(decision.expiresAt, now + state.serverSkewMs);
  const blocked = !linkedPhase(state)
    ? 'Устройство отключено — решение отправить нельзя.'
    : !state.fresh
      ? 'Нет свежей связи с компьютером — решение отправить нельзя.'
      : null;
  useEffect(() => {
    dialog.current?.focus();
  }, []);
  return (
    <div className="cm-sheet-backdrop">
      <div
        className="cm-sheet"
        role="dialog"
        aria-modal="true"
        aria-label="Агент ждёт вашего решения"
        tabIndex={-1}
        ref={dialog}
      >
        <p className="cm-eyebrow">Агент ждёт вашего решения</p>
        <DecisionHead decision={decision} />
        <p className="cm-decision-label">{decision.label}</p>
        {decision.detail ? (
          <details open>
            <summary>Подробнее</summary>
            <pre className="cm-detail">{decision.detail}</pre>
          </details>
        ) : null}
        {deadline ? <p className="cm-muted">{deadline}</p> : null}
        {decision.kind === 'question' ? (
          <>
            <div className="cm-options">
              {(decision.options ?? []).map((option) => (
                <Button
                  key={option.id}
                  size="sm"
                  variant="secondary"
                  disabled={!verdict.allowed}
                  onClick={() => actions.answer(decision.id, { optionId: option.id })}
                >
                  {option.label}
                </Button>
              ))}
            </div>
            <label className="cm-field">
              <span>Свой ответ</span>
              <textarea ref={text} rows={3} maxLength={2000} placeholder="Свой ответ (необязательно)" />
            </label>
            <Button
              size="sm"
              variant="primary"
              disabled={!verdict.allowed}
              onClick={() => actions.answer(decision.id, { text: text.current?.value ?? '' })}
            >
              Ответить текстом
            </Button>
          </>
        ) : (
          <div className="cm-row">
            <DecideButtons id={decision.id} verdict={verdict} decide={actions.decide} />
          </div>
        )}
        {state.decisionStates[decision.id] ? (
          <DecisionResult state={state} id={decision.id} />
        ) : blocked ? (
          <p className="cm-result">{blocked}</p>
        ) : null}
        <Button size="sm" variant="ghost" onClick={actions.closeDecision}>
          Закрыть
        </Button>
      </div>
    </div>
  );
}

function Details({ state }: { state: MobileCompanionState }) {
  const snap = state.snapshot;
  if (!snap) return null;
  const rows = usageRows(snap.usage);
  const diff = snap.diff;
  return (
    <details className="cm-details">
      <summary>План, шаги, расход и изменение</summary>
      {snap.plan ? (
        <p>
          План: {snap.plan.done} из {snap.plan.total}
          {snap.plan.current ? <span className="cm-muted"> — {snap.plan.current}</span> : null}
        </p>
      ) : null}
      <h4>Последние шаги</h4>
      {snap.steps?.length ? (
        <ul className="cm-steps">
          {snap.steps.map((step) => (
            <li key={step.id} data-status={step.status}>
              <strong>{step.name}</strong> <span className="cm-muted">{stepKindWord(step.kind)}</span>
              {step.summary ? <div>{step.summary}</div> : null}
              <div className="cm-muted">{stepLine(step)}</div>
              {step.error ? <div className="cm-error">{step.error}</div> : null}
            </li>
          ))}
        </ul>
      ) : (
        <p className="cm-muted">Компьютер не передал список шагов.</p>
      )}
      {diff ? (
        <>
          <h4>Ожидающее изменение</h4>
          <p>
            {diff.path} <span>+{diff.added}</span>
            <span> / −{diff.removed}</span>
          </p>
          <pre className="cm-diff">{diff.text}</pre>
          <p className="cm-muted">
            {diff.truncated || diff.text.length >= 4000
              ? 'Текст показан не полностью (лимит 4000 символов). Полный дифф — в Harness на компьютере.'
              : 'Полный дифф — в Harness на компьютере.'}
          </p>
        </>
      ) : null}
      <h4>Расход</h4>
      {rows ? (
        <dl className="cm-usage">
          {rows.map(([label, value]) => (
            <Fragment key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </Fragment>
          ))}
        </dl>
      ) : (
        <p className="cm-muted">Компьютер не передал данные о расходе.</p>
      )}
    </details>
  );
}

function TaskScreen(props: CompanionShellViewProps) {
  const { state, actions, draft, now } = props;
  const snap = state.snapshot;
  const header = taskHeader(snap, state.fresh);
  const controls = controlReasons(props.client, draft);
  const hintText = state.refreshing ? 'Обновляем данные компьютера…' : (props.hint ?? taskHint(snap, controls, draft));
  const plan = snap?.plan;
  const decisions = snap?.decisions ?? [];
  const answer = snap?.answerText ?? snap?.answerTail ?? '';
  const shown = snap?.answerText !== undefined ? snap.answerText.length : answer.length;
  const total = snap?.answerTotal ?? shown;
  const resume = showResume(snap);
  return (
    <div className="cm-task" data-testid="mobile-connected">
      <StatusStrip state={state} now={now} />
      {hintText ? (
        <p className="cm-hint" data-testid="mobile-hint">
          {hintText}
        </p>
      ) : null}
      <Warnings warnings={state.warnings} />
      <FailureCard state={state} actions={actions} dismissed={props.failureDismissed} />
      <header className="cm-header">
        <p className="cm-eyebrow">Текущая задача</p>
        <h2 data-testid="mobile-status">{snap?.title || '—'}</h2>
        <p className="cm-state">{header.state}</p>
        <p className="cm-muted">{header.detail}</p>
        {plan ? <progress className="cm-progress" max={plan.total} value={plan.done} /> : null}
        {runActive(snap) ? (
          <div className="cm-row">
            {resume ? (
              <Button
                size="sm"
                variant="secondary"
                disabled={controls.resume !== null}
                title={controls.resume ?? undefined}
                onClick={actions.resume}
              >
                Продолжить
              </Button>
            ) : (
              <Button
                size="sm"
                variant="secondary"
                disabled={controls.pause !== null}
                title={controls.pause ?? undefined}
                onClick={actions.pause}
              >
                Пауза
              </Button>
            )}
            <Button
              size="sm"
              variant="danger"
              disabled={controls.stop !== null}
              title={controls.stop ?? undefined}
              onClick={actions.stop}
            >
              Остановить
            </Button>
          </div>
        ) : null}
      </header>
      {props.notices.length ? (
        <ul className="cm-notices">
          {props.notices.slice(0, 8).map((notice) => (
            <li key={`${notice.requestId}:${notice.source}:${notice.at}`} data-source={notice.source}>
              <span>{notice.text}</span>
              <Button
                size="sm"
                variant="ghost"
                title="Скрыть подтверждение"
                onClick={() => actions.dismissNotice(notice.requestId)}
              >
                Скрыть
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      <section className="cm-section">
        <h3>Вопросы и решения</h3>
        {decisions.length ? (
          <ul className="cm-decisions">
            {decisions.map((d) => (
              <DecisionCard key={d.id} decision={d} props={props} />
            ))}
          </ul>
        ) : null}
      </section>
      <section className="cm-section">
        <h3>Ответ агента</h3>
        {answer ? <AnswerText text={answer} /> : null}
        <p className="cm-muted">
          {total > shown
            ? `Показаны последние ${shown} из ${total} символов. Полный текст — в Harness на компьютере.`
            : 'Текст агента обновляется по мере вывода.'}
        </p>
      </section>
      <Details state={state} />
      {state.pending.length ? (
        <section className="cm-section">
          <h3>Команды в пути</h3>
          <ul className="cm-pending">
            {state.pending.map((p) => (
              <li key={p.requestId} data-request={p.requestId} data-timed-out={p.timedOut ? 'true' : undefined}>
                <span>{pendingLabel(p.type, p.requestId)}</span>
                <span className="cm-muted">
                  {p.timedOut
                    ? 'Компьютер не ответил. Проверить состояние можно на компьютере.'
                    : 'Ждём ответ компьютера…'}
                </span>
                {p.type !== 'cancel' ? (
                  <Button size="sm" variant="ghost" onClick={() => actions.cancel(p.requestId)}>
                    Отмена
                  </Button>
                ) : null}
              </li>
            ))}
          </ul>
          <p className="cm-muted">
            Повторная отправка того же действия безопасна: релей не создаст вторую команду. Отменить можно только ту
            команду, которая ещё не выдана компьютеру.
          </p>
        </section>
      ) : null}
      <section className="cm-section">
        <h3>{NOTIFICATIONS_HEADING}</h3>
        <p className="cm-muted">{props.notifications.line}</p>
        {props.notifications.offer ? (
          <Button size="sm" variant="secondary" title="Включить уведомления" onClick={actions.enableNotifications}>
            {ENABLE_NOTIFICATIONS_LABEL}
          </Button>
        ) : null}
      </section>
      <section className="cm-section">
        <h3>Хранение подключения</h3>
        <p className="cm-muted">{state.storage.description}</p>
      </section>
      <form
        className="cm-composer"
        onSubmit={(event) => {
          event.preventDefault();
          actions.send();
        }}
      >
        <label className="cm-field">
          <span>Написать агенту</span>
          <textarea
            rows={2}
            maxLength={2000}
            placeholder="Короткое сообщение агенту"
            value={draft}
            onChange={(e) => actions.setDraft(e.target.value)}
          />
        </label>
        <p className="cm-muted">{composerHint(snap)}</p>
        <div className="cm-row">
          <span className="cm-counter">{draft.length} / 2000</span>
          {controls.resend === null && draft === '' ? (
            <Button size="sm" variant="ghost" title="Повторить последний промт" onClick={actions.resend}>
              Повторить
            </Button>
          ) : null}
          {draft !== '' && snap ? (
            <Button
              size="sm"
              variant="ghost"
              title="Править последний промт"
              disabled={controls.edit !== null}
              onClick={actions.edit}
            >
              Править
            </Button>
          ) : null}
          <Button
            size="sm"
            variant="primary"
            type="submit"
            disabled={controls.send !== null}
            title={controls.send ?? undefined}
          >
            Отправить
          </Button>
        </div>
      </form>
    </div>
  );
}

function PairingScreen(props: CompanionShellViewProps) {
  const { state, actions, scanner } = props;
  const awaiting = state.phase === 'awaiting_confirmation';
  const claiming = state.phase === 'claiming';
  const manualOpen = !scanner.available || props.link !== '' || claiming;
  const manual: ReactNode = (
    <form
      className="cm-manual"
      onSubmit={(event) => {
        event.preventDefault();
        actions.pair();
      }}
    >
      <label className="cm-field">
        <span>Ссылка из QR</span>
        <textarea
          rows={3}
          placeholder="https://…"
          value={props.link}
          onChange={(e) => actions.setLink(e.target.value)}
        />
      </label>
      <Button
        size="sm"
        variant="primary"
        type="submit"
        title="Подключить телефон"
        disabled={claiming || props.busy || props.link.trim() === ''}
      >
        {claiming ? 'Подключаем…' : 'Подключить'}
      </Button>
    </form>
  );
  if (scanner.scanning) {
    return (
      <div className="cm-pairing cm-scanning">
        <p className="cm-hint">{SCANNER_TEXTS.scanning}</p>
        <Button size="sm" variant="secondary" title="Отменить сканирование" onClick={actions.cancelScan}>
          Отмена
        </Button>
      </div>
    );
  }
  return (
    <div className="cm-pairing">
      <p className="cm-lead">Пульт — удалённое управление компьютером</p>
      <h2>{awaiting ? 'Подтвердите подключение на компьютере' : 'Подключите телефон к компьютеру'}</h2>
      <StatusStrip state={state} now={props.now} />
      {props.hint ? (
        <p className="cm-hint" data-testid="mobile-hint">
          {props.hint}
        </p>
      ) : null}
      <Warnings warnings={state.warnings} />
      {awaiting ? (
        <section className="cm-section">
          <p>Сверьте код на компьютере и разрешите подключение в Harness.</p>
          <p className="cm-code-label">Код сверки</p>
          <p className="cm-code" data-testid="mobile-code">
            {state.verificationCode}
          </p>
          <p className="cm-muted">Как только вы разрешите подключение, здесь откроется пульт.</p>
          <p className="cm-muted">
            QR одноразовый: если по ссылке уже открылось подключение, создайте на компьютере новый QR и вставьте новую
            ссылку.
          </p>
        </section>
      ) : null}
      {state.phase === 'closed' ? (
        <section className="cm-section" data-testid="mobile-closed">
          <p>{state.closedReason}</p>
          <p className="cm-muted">Создайте новый QR на компьютере и подключитесь заново.</p>
        </section>
      ) : null}
      {state.failure ? (
        <FailureCard state={state} actions={actions} dismissed={props.failureDismissed} />
      ) : !awaiting ? (
        <ol className="cm-steps-list">
          <li>На компьютере: Harness → „Устройства“ → „Подключить телефон“. Появится QR и код сверки.</li>
          <li>
            {scanner.available
              ? 'Нажмите «Сканировать QR» и наведите камеру на QR-код на компьютере: приложение подставит ссылку само.'
              : 'В приложении пока нет сканера QR, поэтому ссылку нужно вставить вручную: на компьютере, в Harness → «Устройства», нажмите «Скопировать ссылку» и передайте её на телефон.'}
          </li>
        </ol>
      ) : null}
      {!awaiting ? (
        <>
          {scanner.available ? (
            <Button size="sm" variant="secondary" title="Сканировать QR" onClick={actions.scan}>
              Скан QR
            </Button>
          ) : null}
          {scanner.message ? (
            <p className="cm-hint" data-testid="mobile-scanner">
              {scanner.message}
            </p>
          ) : null}
          {scanner.available ? (
            <details className="cm-manual-fold" open={manualOpen}>
              <summary>Вставить ссылку вручную</summary>
              {manual}
            </details>
          ) : (
            manual
          )}
          <label className="cm-field">
            <span>Имя устройства</span>
            <input
              maxLength={60}
              placeholder="Мой телефон"
              value={props.device}
              onChange={(e) => actions.setDevice(e.target.value)}
            />
          </label>
          <p className="cm-muted">
            QR одноразовый: если по ссылке уже открылось подключение, создайте на компьютере новый QR и вставьте новую
            ссылку.
          </p>
        </>
      ) : null}
      <p className="cm-muted">Адрес связи: {state.relayOrigin || 'нет данных'}</p>
      <p className="cm-muted">{state.transportNote}</p>
    </div>
  );
}

export function CompanionShellView(props: CompanionShellViewProps) {
  const { state, nav, actions } = props;
  const touch = useRef<TouchPoint | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const sheetDecision = nav.overlay
    ? ((state.snapshot?.decisions ?? []).find((d) => d.id === nav.overlay!.id) ?? null)
    : null;
  const onTouchStart = (event: TouchEvent) => {
    const t = event.touches[0];
    touch.current = t ? { x: t.clientX, y: t.clientY, t: event.timeStamp } : null;
  };
  const onTouchEnd = (event: TouchEvent) => {
    const start = touch.current;
    const t = event.changedTouches[0];
    touch.current = null;
    if (!start || !t) return;
    const gesture = classifyGesture(
      start,
      { x: t.clientX, y: t.clientY, t: event.timeStamp },
      {
        backDismisses: props.backDismisses,
        taskWithoutOverlay: nav.screen === 'task' && nav.overlay === null,
        atTop: (scroller.current?.scrollTop ?? 0) <= 0,
      },
    );
    if (gesture === 'back') actions.back();
    if (gesture === 'refresh') actions.refresh();
  };
  return (
    <div className="cm-shell" data-screen={nav.screen}>
      <header className="cm-appbar">
        <span className="cm-brand">QuorBench</span>
        <span className="cm-tag">Пульт</span>
        {nav.screen === 'task' ? (
          <Button size="sm" variant="ghost" disabled={state.refreshing} onClick={actions.refresh}>
            Обновить
          </Button>
        ) : null}
      </header>
      <div className="cm-scroll" ref={scroller} onTouchStart={onTouchStart} onTouchEnd={onTouchEnd}>
        {nav.screen === 'task' ? <TaskScreen {...props} /> : <PairingScreen {...props} />}
      </div>
      {sheetDecision ? <DecisionSheet decision={sheetDecision} props={props} /> : null}
    </div>
  );
}
