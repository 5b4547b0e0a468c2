// Run events of a local run: the live state of the run controller and, translated, the daemon's session
// journal. Each event carries its run's session id, a sequence from 1 and an ISO time.
import { isNonBlankText } from '../../values';

export type TerminalReason = 'completed' | 'aborted' | 'turn_limit' | 'circuit_breaker' | 'context_limit' | 'failed';

export interface HarnessEventPayloads {
  run_started: { model: string; maxTurns: number };
  model_turn_started: { turn: number; model: string };
  reasoning_delta: { turn: number; delta: string; accumulated: string };
  text_delta: { turn: number; delta: string; accumulated: string };
  context_measured: { turn: number; projectedTokens: number; contextWindow: number | null; occupancy: number | null };
  tool_requested: { callId: string; turn: number; name: string; args: string };
  approval_requested: { callId: string; command: string };
  approval_resolved: { callId: string; command: string; decision: string };
  tool_completed: { callId: string; turn: number; name: string; content: string; isError: boolean };
  model_turn_completed: { turn: number; model: string; text: string; toolCallCount: number };
  terminal: { reason: TerminalReason; turns: number; error?: string };
  compaction: { summary?: string; meta?: unknown };
}

export type HarnessEventType = keyof HarnessEventPayloads;

export interface HarnessEventEnvelope<T extends HarnessEventType = HarnessEventType> {
  type: T;
  sessionId: string;
  sequence: number;
  eventId: string;
  timestamp: string;
}

export type HarnessEvent = {
  [T in HarnessEventType]: HarnessEventEnvelope<T> & HarnessEventPayloads[T];
}[HarnessEventType];

export type HarnessEventReceiver = (event: HarnessEvent) => void;

export interface RunEventBus {
  readonly sessionId: string;
  emit<T extends HarnessEventType>(type: T, payload: HarnessEventPayloads[T]): HarnessEvent;
}

export function createRunEventBus(
  sessionId: string | null | undefined,
  receiver?: HarnessEventReceiver | null,
): RunEventBus {
  const id = isNonBlankText(sessionId) ? sessionId : crypto.randomUUID();
  let sequence = 0;
  return {
    sessionId: id,
    emit(type, payload) {
      sequence += 1;
      const event = {
        ...payload,
        type,
        sessionId: id,
        sequence,
        eventId: `${id}:event:${sequence}`,
        timestamp: new Date().toISOString(),
      } as HarnessEvent;
      receiver?.(event);
      return event;
    },
  };
}
