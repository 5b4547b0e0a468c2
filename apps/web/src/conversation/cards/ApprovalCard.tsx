// One pending approval: what the agent wants to run or write, who asks, the time left, and the answers.
import { useEffect, useRef } from 'react';
import { Button, Kbd, StrokeIcon } from '@quor/ui';
import { DiffPreview } from '../diff/DiffPreview';
import { asDiffPreview, diffSummary } from '../diff/stats';
import { ICON_PATHS } from '../tools/ToolStreamRow';
import { isExpired, originLabel, unescapeDisplay } from './cardText';
import { Countdown, type CardPosition } from './Countdown';
import { useCardClock } from './useCardClock';

/** A pending approval as the run controller lists it (local and server runs alike). */
export interface ApprovalCardEntry {
  callId: string;
  command: string;
  preview?: unknown;
  origin?: string;
  subagentTask?: string;
  expiresAt?: number;
  approvalKind?: string;
}

export const ALLOW_ALWAYS_TITLE =
  'Разрешать всегда в этом проекте: эта же команда будет выполняться без вопроса. Отозвать — Настройки › Доступ.';

export interface ApprovalCardProps {
  entry: ApprovalCardEntry;
  approvalNow?: number;
  onAllow: (callId: string) => void;
  onDeny: (callId: string) => void;
  onAllowAlways?: (callId: string) => void;
  /** Reports a lapse; true when the controller took it (otherwise it is reported again next tick). */
  onExpire?: (callId: string) => boolean | void;
  allowKey?: string | null;
  denyKey?: string | null;
  position?: CardPosition;
}

export function ApprovalCard({
  entry,
  approvalNow,
  onAllow,
  onDeny,
  onAllowAlways,
  onExpire,
  allowKey,
  denyKey,
  position,
}: ApprovalCardProps) {
  const hasDeadline = typeof entry.expiresAt === 'number';
  const now = useCardClock(approvalNow, hasDeadline);
  const expired = isExpired(entry.expiresAt, now);
  const reported = useRef(new Set<string>());
  useEffect(() => {
    if (!onExpire || !expired || reported.current.has(entry.callId)) return;
    if (onExpire(entry.callId) === true) reported.current.add(entry.callId);
  }, [now, expired, onExpire, entry.callId]);

  const preview = asDiffPreview(entry.preview);
  const command = unescapeDisplay(entry.command);
  const showAlways = !!onAllowAlways && entry.approvalKind === 'shell' && !preview;
  return (
    <div
      className="decision-card approval-card"
      data-kind={preview ? 'write' : 'command'}
      data-status={expired ? 'expired' : 'pending'}
    >
      <div className="decision-kind">
        <StrokeIcon path={ICON_PATHS.shield} size={14} />
        <span className="decision-title">
          {preview ? 'Агент хочет изменить файл' : 'Агент хочет выполнить команду'}
        </span>
        {position && position.total >= 2 ? (
          <span
            className="decision-position"
            title={`Решение ${position.index} из ${position.total}`}
          >{`${position.index} из ${position.total}`}</span>
        ) : null}
        <span className="decision-origin">{originLabel(entry.origin, entry.subagentTask)}</span>
        {hasDeadline ? <Countdown expiresAt={entry.expiresAt} now={now} /> : null}
      </div>
      <div className="decision-command" title={command}>
        {preview ? null : <span className="decision-prompt">$</span>}
        <span className="decision-command-text">{command}</span>
      </div>
      {preview ? (
        <>
          <div className="decision-summary" title={preview.path}>
            {diffSummary(preview)}
          </div>
          <DiffPreview preview={preview} />
        </>
      ) : null}
      <div className="decision-actions">
        <Button
          variant="primary"
          size="sm"
          disabled={expired}
          aria-label={`Разрешить действие: ${command}`}
          aria-keyshortcuts={allowKey ? 'Meta+Y Control+Y' : undefined}
          onClick={() => onAllow(entry.callId)}
        >
          Разрешить
          {allowKey ? <Kbd>{allowKey}</Kbd> : null}
        </Button>
        <Button
          variant="secondary"
          size="sm"
          disabled={expired}
          aria-label={`Отклонить: ${command}`}
          aria-keyshortcuts={denyKey ? 'Meta+Backspace Control+Backspace' : undefined}
          onClick={() => onDeny(entry.callId)}
        >
          Отклонить
          {denyKey ? <Kbd>{denyKey}</Kbd> : null}
        </Button>
        {showAlways ? (
          <Button
            variant="ghost"
            size="sm"
            disabled={expired}
            aria-label={`Разрешать всегда в этом проекте: ${command}`}
            title={ALLOW_ALWAYS_TITLE}
            onClick={() => onAllowAlways(entry.callId)}
          >
            Всегда
          </Button>
        ) : null}
      </div>
    </div>
  );
}
