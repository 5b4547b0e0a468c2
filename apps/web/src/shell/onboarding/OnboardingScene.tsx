// The tour's illustrations, one per step. Their parts enter one after another; under reduced motion they
// are simply there.
import type { CSSProperties, ReactNode } from 'react';
import { BrandMark, MOTION_MS, useReducedMotion } from '@quor/ui';
import { shortcutLabel } from '../shortcuts/keys';
import { QR_SIZE, qrCellDark, type OnboardingStepId } from './steps';

const ENTER_START_MS = MOTION_MS.settle * 0.6;
const ENTER_STEP_MS = MOTION_MS.settle;
const MARK_DRAW_DELAY_MS = 120;
const SAMPLE_CODE = ['482', '913'];

function Part({
  index,
  reduced,
  className,
  children,
}: {
  index: number;
  reduced: boolean;
  className?: string;
  children: ReactNode;
}) {
  const style: CSSProperties | undefined = reduced
    ? undefined
    : { animationDelay: `${ENTER_START_MS + index * ENTER_STEP_MS}ms` };
  return (
    <div
      className={`quor-scene__part${reduced ? '' : ' is-animated'}${className ? ` ${className}` : ''}`}
      style={style}
    >
      {children}
    </div>
  );
}

function Code({ children }: { children: ReactNode }) {
  return <code className="quor-scene__code">{children}</code>;
}

function Diff() {
  return (
    <>
      <span className="quor-scene__plus">+18</span> <span className="quor-scene__minus">−6</span>
    </>
  );
}

function QrPattern() {
  const cells: ReactNode[] = [];
  for (let r = 0; r < QR_SIZE; r += 1) {
    for (let c = 0; c < QR_SIZE; c += 1)
      cells.push(<span key={`${c}-${r}`} className={qrCellDark(c, r) ? 'is-dark' : undefined} />);
  }
  return (
    <div className="quor-scene__qr">
      {cells}
      <span className="quor-scene__scan" />
    </div>
  );
}

export function OnboardingScene({ id }: { id: OnboardingStepId }) {
  const reduced = useReducedMotion();
  const p = (index: number, children: ReactNode, className?: string) => (
    <Part index={index} reduced={reduced} className={className}>
      {children}
    </Part>
  );
  switch (id) {
    case 'product':
      return (
        <div className="quor-scene quor-scene--product">
          {p(
            0,
            <span
              className="quor-scene__mark"
              style={reduced ? undefined : { animationDelay: `${MARK_DRAW_DELAY_MS}ms` }}
            >
              <BrandMark size={64} label="" />
            </span>,
          )}
          {p(
            1,
            <div className="quor-scene__window">
              <div className="quor-scene__rail" />
              <div className="quor-scene__chat">
                <div className="quor-scene__bubble">Найди, почему пуля пробивает стену</div>
                <div className="quor-scene__tool">
                  Прочитал <Code>penetration.py</Code>
                </div>
                <div className="quor-scene__tool">
                  Отредактировал <Code>penetration.py</Code> <Diff />
                </div>
                <div className="quor-scene__placeholder" />
                <div className="quor-scene__composer" />
              </div>
            </div>,
          )}
        </div>
      );
    case 'model':
      return (
        <div className="quor-scene">
          {p(
            0,
            <div className="quor-scene__card">
              <div className="quor-scene__card-title">Провайдеры</div>
              <div className="quor-scene__row">
                <span>Аккаунт Plenara</span>
                <span className="quor-scene__muted">1 модель</span>
              </div>
              <div className="quor-scene__row is-chosen">
                <span>Свой API</span>
                <span className="quor-scene__muted">Base URL · ключ</span>
              </div>
              <div className="quor-scene__row">
                <span className="quor-scene__muted">OpenAI, Gemini, DeepSeek…</span>
              </div>
            </div>,
          )}
          {p(1, <span className="quor-scene__pill">Модель выбрана</span>)}
        </div>
      );
    case 'project':
      return (
        <div className="quor-scene">
          {p(
            0,
            <div className="quor-scene__card quor-scene__tree">
              <div>ArcEngine</div>
              <div className="is-1">src</div>
              <div className="is-1">tools/ballistics</div>
              <div className="is-2">
                <Code>penetration.py</Code>
              </div>
              <div className="is-1">ENGINE_API.md</div>
            </div>,
          )}
          {p(
            1,
            <div className="quor-scene__switch">
              <span>Read-Only</span>
              <span className="is-on">Workspace Work</span>
              <span>Full Access</span>
            </div>,
          )}
        </div>
      );
    case 'task':
      return (
        <div className="quor-scene">
          {p(
            0,
            <div className="quor-scene__card quor-scene__feed">
              <div className="quor-scene__tool">
                Прочитал <Code>ENGINE_API.md</Code>
              </div>
              <div className="quor-scene__tool">
                Отредактировал <Code>penetration.py</Code> <Diff />
              </div>
              <div className="quor-scene__tool">
                Запустил тесты <span className="quor-scene__badge">14 passed</span>
              </div>
            </div>,
          )}
          {p(
            1,
            <div className="quor-scene__card quor-scene__compose">
              <div className="quor-scene__typed">Почини рикошет пуль под острым углом</div>
              <div className="quor-scene__chips">
                <span className="quor-scene__chip">Модель</span>
                <span className="quor-scene__chip">Workspace Work</span>
                <span className="quor-scene__send">
                  Отправить <kbd>↵</kbd>
                </span>
              </div>
            </div>,
          )}
        </div>
      );
    case 'approval':
      return (
        <div className="quor-scene">
          {p(
            0,
            <div className="quor-scene__card">
              <div className="quor-scene__card-title">Агент хочет выполнить команду</div>
              <Code>pytest tools/ballistics -q</Code>
              <div className="quor-scene__chips">
                <span className="quor-scene__send">
                  Разрешить <kbd>{shortcutLabel('approval-allow') ?? ''}</kbd>
                </span>
                <span className="quor-scene__chip">
                  Отклонить <kbd>{shortcutLabel('approval-deny') ?? ''}</kbd>
                </span>
              </div>
            </div>,
          )}
          {p(
            1,
            <span className="quor-scene__pill">
              <span aria-hidden="true">✓</span> Разрешено · 14 passed
            </span>,
          )}
        </div>
      );
    case 'companion':
      return (
        <div className="quor-scene quor-scene--companion">
          {p(
            0,
            <div className="quor-scene__card">
              <QrPattern />
              <div className="quor-scene__muted">Код</div>
              <div className="quor-scene__digits">{SAMPLE_CODE.join(' ')}</div>
            </div>,
          )}
          {p(1, <div className="quor-scene__link" />)}
          {p(
            2,
            <div className="quor-scene__phone">
              <div className="quor-scene__muted">Код</div>
              <div className="quor-scene__digits">{SAMPLE_CODE.join(' ')}</div>
              <div className="quor-scene__pill">Устройство подключено</div>
            </div>,
          )}
        </div>
      );
    default:
      return null;
  }
}
