// The first-run tour: six steps in a modal card, each a text pane beside an illustration. Finishing or
// skipping stores the completion flag; the gate above decides when the tour is shown.
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { Button, installStyle, useReducedMotion } from '@quor/ui';
import { useDismiss } from '../panels/useDismiss';
import { useFocusTrap } from '../panels/useFocusTrap';
import { OnboardingScene } from './OnboardingScene';
import { requestSettings } from '../shellEvents';
import {
  ONBOARDING_LEAVE_MS,
  markOnboardingComplete,
  onboardingBody,
  onboardingEyebrow,
  onboardingSteps,
  tourArrowMove,
} from './steps';

export { OnboardingScene } from './OnboardingScene';
export { ONBOARDING_LEAVE_MS, markOnboardingComplete, onboardingEyebrow, onboardingSteps } from './steps';

installStyle(
  'Onboarding:STYLES',
  `@layer legacy {
  .quor-tour {
    position: fixed; inset: 0; z-index: var(--z-modal); display: flex; align-items: center; justify-content: center; padding: 24px;
    background: rgba(6, 7, 8, 0.62); animation: quor-tour-fade var(--duration-slow) var(--ease-out);
  }
  .quor-tour[data-leaving="1"] { animation: quor-tour-fade-out ${ONBOARDING_LEAVE_MS}ms var(--ease-out) forwards; pointer-events: none; }
  .quor-tour__card {
    display: grid; grid-template-columns: minmax(0, 1.05fr) minmax(0, 1fr); width: min(1040px, 100%);
    height: min(600px, calc(100vh - 48px)); max-height: calc(100vh - 48px); overflow: hidden;
    border-radius: var(--r-xl); background: var(--surface-900); box-shadow: var(--shadow-overlay), inset 0 0 0 1px var(--line-1);
    animation: quor-tour-zoom var(--duration-slow) var(--ease-out);
  }
  .quor-tour[data-leaving="1"] .quor-tour__card { animation: quor-tour-zoom-out ${ONBOARDING_LEAVE_MS}ms var(--ease-out) forwards; }
  .quor-tour__stage {
    position: relative; display: flex; align-items: center; justify-content: center; padding: 32px; overflow: hidden;
    background: radial-gradient(120% 90% at 20% 10%, var(--accent-wash, rgba(45, 212, 191, 0.10)), transparent 70%), var(--surface-950);
    border-right: 1px solid var(--line-1);
  }
  .quor-tour__pane { display: flex; flex-direction: column; gap: 14px; padding: 32px 36px; min-width: 0; overflow-y: auto; }
  .quor-tour__brand { display: flex; align-items: center; gap: 10px; }
  .quor-tour__brand img { width: 28px; height: 28px; }
  .quor-tour__name { font-weight: 600; color: var(--ink-0); }
  .quor-tour__sub { font-size: 12px; color: var(--ink-3); }
  .quor-tour__dots { display: flex; gap: 6px; margin-top: 6px; }
  .quor-tour__dots span { width: 22px; height: 4px; border-radius: 2px; background: var(--fill-2); transition: background var(--duration-base) var(--ease-out); }
  .quor-tour__dots span.is-done { background: var(--accent-line); }
  .quor-tour__dots span.is-active { background: var(--accent); }
  .quor-tour__step { display: flex; flex-direction: column; gap: 12px; animation: quor-tour-next var(--duration-slow) var(--ease-out); }
  .quor-tour__step[data-direction="prev"] { animation-name: quor-tour-prev; }
  .quor-tour__eyebrow { font-size: 12px; letter-spacing: 0.04em; color: var(--accent-hi); }
  .quor-tour__title { margin: 0; font: var(--text-title); font-size: 26px; line-height: 32px; color: var(--ink-0); }
  .quor-tour__body { margin: 0; font-size: 14px; line-height: 22px; color: var(--ink-1); }
  .quor-tour__screen { font-size: 12px; color: var(--ink-3); }
  .quor-tour__actions { display: flex; align-items: center; gap: 8px; margin-top: auto; padding-top: 12px; }
  .quor-tour__actions .quor-tour__grow { flex: 1; }
  @keyframes quor-tour-fade { from { opacity: 0; } }
  @keyframes quor-tour-fade-out { to { opacity: 0; } }
  @keyframes quor-tour-zoom { from { opacity: 0; transform: scale(0.97); } }
  @keyframes quor-tour-zoom-out { to { opacity: 0; transform: scale(0.96); } }
  @keyframes quor-tour-next { from { opacity: 0; transform: translateX(12px); } }
  @keyframes quor-tour-prev { from { opacity: 0; transform: translateX(-12px); } }
  .quor-scene { display: flex; flex-direction: column; align-items: center; gap: 16px; width: min(380px, 100%); }
  .quor-scene__part.is-animated { opacity: 0; animation: quor-scene-in var(--duration-settle, 360ms) var(--ease-out) forwards; }
  @keyframes quor-scene-in { from { opacity: 0; transform: translateY(8px); } to { opacity: 1; transform: none; } }
  .quor-scene__mark { display: inline-flex; }
  .quor-scene__card, .quor-scene__window, .quor-scene__phone {
    display: flex; flex-direction: column; gap: 8px; padding: 14px 16px; width: 100%;
    border-radius: var(--r-lg); background: var(--surface-800); box-shadow: inset 0 0 0 1px var(--line-1); font-size: 13px; color: var(--ink-1);
  }
  .quor-scene__window { flex-direction: row; padding: 0; overflow: hidden; min-height: 200px; }
  .quor-scene__rail { width: 36px; background: var(--surface-850, var(--surface-900)); border-right: 1px solid var(--line-1); }
  .quor-scene__chat { flex: 1; display: flex; flex-direction: column; gap: 8px; padding: 12px; }
  .quor-scene__bubble { align-self: flex-end; padding: 6px 10px; border-radius: var(--r-md); background: var(--accent-soft); color: var(--ink-0); }
  .quor-scene__tool { color: var(--ink-2); }
  .quor-scene__code { font: var(--text-code); font-size: 12px; padding: 1px 5px; border-radius: 4px; background: var(--fill-1); color: var(--ink-0); }
  .quor-scene__plus { color: var(--ok); } .quor-scene__minus { color: var(--bad); }
  .quor-scene__placeholder { height: 34px; border-radius: var(--r-md); background: var(--fill-0); }
  .quor-scene__composer { margin-top: auto; height: 30px; border-radius: var(--r-md); box-shadow: inset 0 0 0 1px var(--line-1); }
  .quor-scene__card-title { font-weight: 600; color: var(--ink-0); }
  .quor-scene__row { display: flex; justify-content: space-between; gap: 8px; padding: 8px 10px; border-radius: var(--r-md); background: var(--fill-0); }
  .quor-scene__row.is-chosen { box-shadow: inset 0 0 0 1px var(--accent-line); background: var(--accent-soft); }
  .quor-scene__muted { color: var(--ink-3); font-size: 12px; }
  .quor-scene__pill { display: inline-flex; gap: 6px; padding: 5px 12px; border-radius: 999px; font-size: 12px; color: var(--ok); background: var(--ok-soft); box-shadow: inset 0 0 0 1px var(--ok-line); }
  .quor-scene__tree div { padding: 2px 0; } .quor-scene__tree .is-1 { padding-left: 16px; } .quor-scene__tree .is-2 { padding-left: 32px; }
  .quor-scene__switch { display: flex; gap: 2px; padding: 3px; border-radius: var(--r-md); background: var(--fill-0); font-size: 12px; }
  .quor-scene__switch span { padding: 5px 10px; border-radius: 6px; color: var(--ink-2); }
  .quor-scene__switch .is-on { background: var(--seg-active-bg, var(--fill-2)); color: var(--ink-0); }
  .quor-scene__badge { margin-left: 6px; padding: 1px 6px; border-radius: 999px; font-size: 11px; color: var(--ok); background: var(--ok-soft); }
  .quor-scene__typed { color: var(--ink-0); }
  .quor-scene__chips { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; }
  .quor-scene__chip, .quor-scene__send { padding: 3px 9px; border-radius: 999px; font-size: 12px; background: var(--fill-1); color: var(--ink-1); }
  .quor-scene__send { margin-left: auto; background: var(--cta-bg); color: var(--cta-ink); }
  .quor-scene kbd { font: var(--text-code); font-size: 11px; opacity: 0.8; }
  .quor-scene--companion { flex-direction: row; align-items: center; gap: 12px; }
  .quor-scene--companion .quor-scene__card { width: auto; align-items: center; }
  .quor-scene__qr { position: relative; display: grid; grid-template-columns: repeat(11, 9px); grid-auto-rows: 9px; gap: 1px; padding: 6px; border-radius: 6px; background: #f4f6f7; overflow: hidden; }
  .quor-scene__qr span.is-dark { background: #0b0d0e; }
  .quor-scene__scan { position: absolute; left: 0; right: 0; top: 0; height: 2px; background: var(--accent); animation: quor-scene-scan 2.4s var(--ease-inout, ease-in-out) infinite; }
  @keyframes quor-scene-scan { 50% { top: calc(100% - 2px); } }
  .quor-scene__digits { font: var(--text-code); font-size: 16px; letter-spacing: 0.12em; color: var(--ink-0); }
  .quor-scene__link { width: 48px; border-top: 2px dotted var(--accent-line); }
  .quor-scene__phone .quor-scene__pill { white-space: nowrap; font-size: 11px; }
  .quor-scene__phone { width: 150px; min-height: 200px; align-items: center; justify-content: center; border-radius: 20px; }
  @media (max-width: 760px) { .quor-tour__card { grid-template-columns: 1fr; } .quor-tour__stage { display: none; } }
  @media (prefers-reduced-motion: reduce) {
    .quor-tour, .quor-tour__card, .quor-tour__step, .quor-scene__part.is-animated, .quor-scene__scan { animation: none !important; opacity: 1; }
  }
}`,
);

export default function Onboarding({ onDone }: { onDone: () => void }) {
  const reduced = useReducedMotion();
  const [index, setIndex] = useState(0);
  const [direction, setDirection] = useState<'next' | 'prev'>('next');
  const [leaving, setLeaving] = useState(false);
  const leavingRef = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const onDoneRef = useRef(onDone);
  onDoneRef.current = onDone;
  const titleId = `quor-tour-title-${useId()}`;
  const bodyId = `quor-tour-body-${useId()}`;
  const total = onboardingSteps.length;
  const step = onboardingSteps[Math.min(Math.max(index, 0), total - 1)]!;
  const last = index >= total - 1;

  useFocusTrap(card, true);
  // Closing the tour early cancels the pending call.
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const move = useCallback(
    (by: 1 | -1) => {
      const next = Math.min(Math.max(index + by, 0), total - 1);
      setDirection(next >= index ? 'next' : 'prev');
      setIndex(next);
    },
    [index, total],
  );

  const finish = useCallback(
    (openProviders = false) => {
      if (leavingRef.current) return;
      leavingRef.current = true;
      markOnboardingComplete();
      if (openProviders) requestSettings('providers');
      if (reduced) {
        onDoneRef.current();
        return;
      }
      setLeaving(true);
      timer.current = setTimeout(() => {
        timer.current = null;
        onDoneRef.current();
      }, ONBOARDING_LEAVE_MS);
    },
    [reduced],
  );

  useDismiss(!leaving, () => finish());

  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const by = tourArrowMove({ ...event, target: event.target });
    if (by === 0) return;
    event.preventDefault();
    move(by);
  };

  // In the body, above every stacking context of the frame.
  return createPortal(
    <div className="quor-tour" data-leaving={leaving ? '1' : undefined}>
      <div
        ref={card}
        className="quor-tour__card"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        onKeyDown={onKeyDown}
      >
        <div className="quor-tour__stage" aria-hidden="true">
          <OnboardingScene key={step.id} id={step.id} />
        </div>
        <div className="quor-tour__pane">
          <div className="quor-tour__brand">
            <img src="/plenara-logo.svg" alt="Логотип QuorBench" />
            <div>
              <div className="quor-tour__name">QuorBench</div>
              <div className="quor-tour__sub">первый запуск · обучение</div>
            </div>
          </div>
          <div
            className="quor-tour__dots"
            role="progressbar"
            aria-label={`Шаг ${index + 1} из ${total}`}
            aria-valuemin={1}
            aria-valuemax={total}
            aria-valuenow={index + 1}
          >
            {onboardingSteps.map((s, i) => (
              <span key={s.id} className={i === index ? 'is-active' : i < index ? 'is-done' : undefined} />
            ))}
          </div>
          <div key={step.id} className="quor-tour__step" data-direction={direction}>
            <div className="quor-tour__eyebrow">{onboardingEyebrow(step.eyebrow, total)}</div>
            <h2 id={titleId} className="quor-tour__title">
              {step.title}
            </h2>
            <p id={bodyId} className="quor-tour__body">
              {onboardingBody(step)}
            </p>
            <div className="quor-tour__screen">{`Экран: ${step.screen}`}</div>
            {step.action ? (
              <div>
                <Button
                  variant="secondary"
                  size="sm"
                  aria-label="Открыть Провайдеры"
                  title="Открыть Провайдеры"
                  onClick={() => finish(true)}
                >
                  {step.action.label}
                </Button>
              </div>
            ) : null}
          </div>
          <div className="quor-tour__actions">
            {index > 0 ? (
              <Button variant="ghost" onClick={() => move(-1)}>
                Назад
              </Button>
            ) : null}
            <span className="quor-tour__grow" />
            <Button variant="ghost" onClick={() => finish()}>
              Пропустить
            </Button>
            <Button
              variant="primary"
              data-autofocus=""
              aria-label={last ? 'В рабочее пространство' : undefined}
              title={last ? 'В рабочее пространство' : undefined}
              onClick={() => (last ? finish() : move(1))}
            >
              {last ? 'Начать' : 'Далее'}
              <span className="quor-tour__arrow" aria-hidden="true">
                {' →'}
              </span>
            </Button>
          </div>
        </div>
      </div>
    </div>,
    document.body,
  );
}
