// One question of the agent: its options as buttons (and digit keys on the first card), or a text answer.
import { useEffect, useRef } from 'react';
import { Button, Kbd } from '@quor/ui';
import { isComposing, isEditableElement } from '../../shell/shortcuts/keys';
import { isExpired, originLabel, unescapeDisplay } from './cardText';
import { Countdown, type CardPosition } from './Countdown';
import { useCardClock } from './useCardClock';

export interface QuestionCardEntry {
  id: string;
  question: string;
  options: { id: string; label: string }[];
  allowText?: boolean;
  expiresAt?: number;
  noDeadline?: boolean;
  origin?: string;
  worker?: string;
}

/** An option id, or a typed answer. */
export type QuestionCardAnswer = string | { text: string };

const DIGIT_KEYS = 9;
const OPEN_OVERLAY = '.quor-overlay[data-state="open"]:not(.command-palette-overlay)';

export interface PendingQuestionCardProps {
  question: QuestionCardEntry;
  now?: number;
  text: string;
  onText: (text: string) => void;
  onAnswer: (questionId: string, answer: QuestionCardAnswer) => void;
  position?: CardPosition;
}

export function PendingQuestionCard({
  question,
  now: givenNow,
  text,
  onText,
  onAnswer,
  position,
}: PendingQuestionCardProps) {
  const deadline = !question.noDeadline && typeof question.expiresAt === 'number';
  const now = useCardClock(givenNow, deadline);
  const expired = deadline && isExpired(question.expiresAt, now);
  const first = !position || position.index === 1;
  const keysActive = first && !expired && question.options.length > 0;
  const card = useRef<HTMLDivElement | null>(null);
  const latest = useRef({ question, onAnswer });
  latest.current = { question, onAnswer };

  useEffect(() => {
    if (!keysActive) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (
        event.defaultPrevented ||
        event.metaKey ||
        event.ctrlKey ||
        event.altKey ||
        event.shiftKey ||
        isComposing(event)
      )
        return;
      if (!/^[1-9]$/.test(event.key)) return;
      if (isEditableElement(document.activeElement)) return;
      if (document.querySelector(OPEN_OVERLAY)) return;
      if (card.current?.closest('[inert]')) return;
      const option = latest.current.question.options[Number(event.key) - 1];
      if (!option) return;
      event.preventDefault();
      latest.current.onAnswer(latest.current.question.id, option.id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [keysActive]);

  const submitText = () => {
    if (expired || text.trim() === '') return;
    onAnswer(question.id, { text });
  };
  return (
    <div ref={card} className="decision-card question-card" data-status={expired ? 'expired' : 'pending'}>
      <div className="decision-kind">
        <span className="decision-mark" aria-hidden="true">
          ?
        </span>
        <span className="decision-title">Вопрос</span>
        {position && position.total >= 2 ? (
          <span
            className="decision-position"
            title={`Вопрос ${position.index} из ${position.total}`}
          >{`${position.index} из ${position.total}`}</span>
        ) : null}
        <span className="decision-origin">{originLabel(question.origin, question.worker)}</span>
        <Countdown expiresAt={question.expiresAt} now={now} noDeadline={question.noDeadline} />
      </div>
      <div className="decision-question">{unescapeDisplay(question.question)}</div>
      {question.options.length > 0 ? (
        <div className="decision-actions">
          {question.options.map((option, i) => {
            const label = unescapeDisplay(option.label);
            const digit = keysActive && i < DIGIT_KEYS ? String(i + 1) : null;
            return (
              <Button
                key={option.id}
                variant={i === 0 ? 'primary' : 'secondary'}
                size="sm"
                disabled={expired}
                aria-label={`Ответить «${label}»`}
                aria-keyshortcuts={digit ?? undefined}
                onClick={() => onAnswer(question.id, option.id)}
              >
                {digit ? <Kbd>{digit}</Kbd> : null}
                {label}
              </Button>
            );
          })}
        </div>
      ) : null}
      {question.allowText ? (
        <div className="decision-text">
          <input
            type="text"
            className="decision-text-input"
            placeholder="Свой ответ…"
            aria-label="Свой ответ"
            value={text}
            disabled={expired}
            onChange={(event) => onText(event.target.value)}
            onKeyDown={(event) => {
              if (event.key !== 'Enter' || isComposing(event.nativeEvent)) return;
              event.preventDefault();
              submitText();
            }}
          />
          <Button
            variant="secondary"
            size="sm"
            aria-label="Ответить текстом"
            disabled={expired || text.trim() === ''}
            onClick={submitText}
          >
            Ответить
          </Button>
        </div>
      ) : null}
    </div>
  );
}
