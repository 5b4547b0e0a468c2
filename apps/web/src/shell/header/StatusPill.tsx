// The agent status pill: state word, elapsed or remaining time, and the stop button while running.
import { memo, useEffect, useRef, useState } from 'react';
import {
  deriveStatus,
  statusTime,
  statusTitle,
  STATUS_WORDS,
  type AgentStatus,
  type StatusInputs,
} from './agentStatus';
import { StatusHandOver } from './statusHandOver';

export interface StatusPillProps extends Omit<StatusInputs, 'runStart'> {
  runStartedAt: number | null;
  sessionId: string | null;
  onStop: () => void;
}

/** The run's start, or the moment streaming was first seen when the hub has none. */
function useRunStart(streaming: boolean, startedAt: number | null, sessionId: string | null): number {
  const seen = useRef<number | null>(null);
  const [, bump] = useState(0);
  useEffect(() => {
    seen.current = null;
  }, [sessionId]);
  useEffect(() => {
    if (streaming) {
      if (seen.current === null) seen.current = Date.now();
      return;
    }
    const timer = setTimeout(() => {
      seen.current = null;
      bump((n) => n + 1);
    }, 160);
    return () => clearTimeout(timer);
  }, [streaming]);
  if (typeof startedAt === 'number' && Number.isFinite(startedAt)) return startedAt;
  if (streaming && seen.current === null) seen.current = Date.now();
  return seen.current ?? NaN;
}

export const StatusPill = memo(function StatusPill(props: StatusPillProps) {
  const runStart = useRunStart(props.streaming, props.runStartedAt, props.sessionId);
  const derived = deriveStatus({ ...props, runStart });
  const [shown, setShown] = useState<AgentStatus>(derived);
  const handOver = useRef<StatusHandOver | null>(null);
  if (handOver.current === null) handOver.current = new StatusHandOver(derived, props.sessionId, setShown);
  useEffect(() => {
    handOver.current?.update(derived, props.sessionId);
  });
  useEffect(() => () => handOver.current?.dispose(), []);

  const ticking =
    ((shown.kind === 'running' || shown.kind === 'reconnecting') && Number.isFinite(shown.since)) ||
    (shown.kind === 'waiting' && shown.deadline !== null);
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [ticking]);

  const time = statusTime(shown, now);
  return (
    <div
      className="header-status"
      role="status"
      aria-live="polite"
      data-state={shown.kind}
      title={statusTitle(shown, now)}
    >
      <span className={`header-status__dot header-status__dot--${shown.kind}`} aria-hidden="true" />
      <span className="header-status__word">{STATUS_WORDS[shown.kind]}</span>
      {time ? <span className="header-status__time">{time}</span> : null}
      {shown.kind === 'running' ? (
        <button
          type="button"
          className="header-status__stop quor-motion quor-press"
          aria-label="Остановить выполнение"
          title="Остановить выполнение"
          onClick={props.onStop}
        >
          Стоп
        </button>
      ) : null}
    </div>
  );
});
