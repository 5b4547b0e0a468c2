// The two bars above the composer while a run waits for the owner: questions first, then approvals.
// The approval shortcuts act on the first pending approval.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useShortcut } from '../../shell/shortcuts/useShortcut';
import { COMPOSER_SCOPE } from '../composer/ComposerCapsule';
import { shortcutLabel } from '../../shell/shortcuts/keys';
import { useEnterMotion } from '../markdown/motion';
import { ApprovalCard, type ApprovalCardEntry, type ApprovalCardProps } from './ApprovalCard';
import { PendingQuestionCard, type QuestionCardAnswer, type QuestionCardEntry } from './PendingQuestionCard';
import './cards.css';

export const ATTENTION_MS = 1600;

export function decisionsAnnouncement(questions: number, approvals: number): string {
  const parts: string[] = [];
  if (questions > 0) parts.push(`Нужен ответ: ${questions}`);
  if (approvals > 0) parts.push(`Нужно решение: ${approvals}`);
  return parts.join('. ');
}

function EnterOnce({ signature, children }: { signature: string; children: ReactNode }) {
  const ref = useEnterMotion(true, signature);
  return <div ref={ref}>{children}</div>;
}

// The approval callbacks are the approval card's own, handed to each card.
export interface DecisionBarsProps extends Pick<
  ApprovalCardProps,
  'onAllow' | 'onDeny' | 'onAllowAlways' | 'onExpire'
> {
  approvals: readonly ApprovalCardEntry[];
  questions: readonly QuestionCardEntry[];
  /** "Всегда" is offered only inside a workspace. */
  workspaceSelected: boolean;
  onAnswer: (questionId: string, answer: QuestionCardAnswer) => void;
  /** Replaces the cards' clocks (tests, the companion). */
  now?: number;
}

// Focus stays in the composer after sending, so the approval keys act from there too. Ctrl+Backspace also
// deletes a word there: it denies only when nothing stands before the caret, so typing keeps working.
function denyAllowedInside(focused: Element): boolean {
  if (focused.closest(COMPOSER_SCOPE) === null) return false;
  if (!(focused instanceof HTMLTextAreaElement || focused instanceof HTMLInputElement)) return false;
  return focused.selectionStart === 0 && focused.selectionEnd === 0;
}

export function DecisionBars({
  approvals,
  questions,
  workspaceSelected,
  onAllow,
  onDeny,
  onAllowAlways,
  onExpire,
  onAnswer,
  now,
}: DecisionBarsProps) {
  const first = approvals[0];
  useShortcut('approval-allow', () => first && onAllow(first.callId), !!first, COMPOSER_SCOPE);
  useShortcut('approval-deny', () => first && onDeny(first.callId), !!first, denyAllowedInside);

  // Typed answers live here, per question, until the question is answered or withdrawn.
  const [texts, setTexts] = useState<Record<string, string>>({});
  const questionIds = questions.map((q) => q.id).join('\u0000');
  useEffect(() => {
    setTexts((current) => {
      const live = new Set(questionIds.split('\u0000'));
      const kept = Object.entries(current).filter(([id]) => live.has(id));
      return kept.length === Object.keys(current).length ? current : Object.fromEntries(kept);
    });
  }, [questionIds]);

  const known = useRef<Set<string> | null>(null);
  const [attention, setAttention] = useState(false);
  const approvalIds = approvals.map((a) => a.callId).join('\u0000');
  useEffect(() => {
    const ids = new Set(approvals.map((a) => a.callId));
    const previous = known.current;
    known.current = ids;
    if (!previous || ![...ids].some((id) => !previous.has(id))) return undefined;
    setAttention(true);
    const timer = setTimeout(() => setAttention(false), ATTENTION_MS);
    return () => clearTimeout(timer);
    // The id list stands for the approvals array.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [approvalIds]);

  // A changed set of pending ids is announced again, even with the same counts.
  const [parity, setParity] = useState(false);
  const signature = `${questionIds}\u0001${approvalIds}`;
  const lastSignature = useRef(signature);
  useEffect(() => {
    if (lastSignature.current === signature) return;
    lastSignature.current = signature;
    setParity((p) => !p);
  }, [signature]);

  const allowKey = shortcutLabel('approval-allow');
  const denyKey = shortcutLabel('approval-deny');
  const announcement = decisionsAnnouncement(questions.length, approvals.length);
  return (
    <div className="decision-bars">
      <div className="decision-status" role="status" aria-live="polite">
        {announcement ? announcement + (parity ? '\u200b' : '') : ''}
      </div>
      {questions.length > 0 ? (
        <section className="decision-bar question-bar" aria-label={`Нужен ответ: ${questions.length}`}>
          {questions.map((question, i) => (
            <EnterOnce key={question.id} signature={`question|${question.id}`}>
              <PendingQuestionCard
                question={question}
                now={now}
                text={texts[question.id] ?? ''}
                onText={(text) => setTexts((current) => ({ ...current, [question.id]: text }))}
                onAnswer={onAnswer}
                position={{ index: i + 1, total: questions.length }}
              />
            </EnterOnce>
          ))}
        </section>
      ) : null}
      {approvals.length > 0 ? (
        <section
          className="decision-bar approval-bar"
          aria-label={`Нужно решение: ${approvals.length}`}
          data-attention={attention ? 'true' : undefined}
        >
          {approvals.map((entry, i) => (
            <EnterOnce key={entry.callId} signature={`approval|${entry.callId}`}>
              <ApprovalCard
                entry={entry}
                approvalNow={now}
                onAllow={onAllow}
                onDeny={onDeny}
                onAllowAlways={workspaceSelected ? onAllowAlways : undefined}
                onExpire={onExpire}
                allowKey={i === 0 ? allowKey : null}
                denyKey={i === 0 ? denyKey : null}
                position={{ index: i + 1, total: approvals.length }}
              />
            </EnterOnce>
          ))}
        </section>
      ) : null}
    </div>
  );
}
