// Server-run events, one at a time in sequence order, become effects for the chat; the reducer also keeps
// the run's model-level conversation so the page can continue or compact it afterwards. Repeated events
// after a reconnect, a retried turn, a resumed run and late steering are absorbed here.
import { analyseUsage, type TurnMeasurement } from '../engine/run/metrics';
import {
  finiteOr,
  isFiniteNumber,
  isNonBlankText,
  isObject,
  objectOf,
  textOf,
  textOr,
  textsOf,
  trimmedTextOf,
} from '../values';
import {
  oneLineLabel,
  readChatMessages,
  readPendingApproval,
  readQuestionOptions,
  type PendingApprovalRecord,
  type QuestionOption,
  type RunChatMessage,
  type RunToolCall,
} from './runs';
import type { RunEvent } from './runEvents';
import { normalizeCompactionMeta } from './compactionMeta';

export { normalizeCompactionMeta, type CompactionMetaRecord } from './compactionMeta';

export const STEERING_PREFIX = '[steering] ';
export const RESUMED_NOTE = 'Демон перезапускался — ход продолжен с последнего завершённого шага';
export const AUTH_EXPIRED_NOTICE = 'Провайдер отклонил вход: доступ обновляется, запуск ждёт и продолжит сам.';
export const retryNoticeText = (n: number, of: number | null) =>
  `Повтор запроса к провайдеру (#${n}${of !== null ? ` из ${of}` : ''}).`;

export type AccessModeName = 'read_only' | 'workspace_write' | 'full_access';

/** One turn's timing for the usage metrics. */
export function turnTimingRecord(effect: {
  turn: number;
  ttftMs: number | null;
  genMs: number | null;
  totalMs: number | null;
  usage: unknown;
}): TurnMeasurement {
  const total = isFiniteNumber(effect.totalMs) && effect.totalMs > 0 ? effect.totalMs : 0;
  const usable = isObject(effect.usage) && analyseUsage(effect.usage).output > 0;
  const output = usable ? analyseUsage(effect.usage).output : 0;
  return {
    turn: effect.turn,
    ttftMs: effect.ttftMs,
    totalMs: total,
    genMs: usable ? effect.genMs : null,
    outputTokens: output,
    ...(usable ? { genTokens: output } : {}),
  };
}

export function toolDurationMs(details: unknown): number | null {
  const d = isObject(details) ? details['durationMs'] : undefined;
  return isFiniteNumber(d) && d >= 0 ? d : null;
}

export interface GoalStop {
  reason: string | null;
  note: string;
}

export interface TerminalEffect {
  type: 'terminal';
  status: 'done' | 'cancelled' | 'failed';
  answer: string;
  partialAnswer: string;
  code: string | null;
  message: string | null;
  usage: Record<string, unknown> | null;
  turns: number | null;
  reason: string | null;
  continued: boolean;
  segmentAnswer: string;
  segmentText: string;
  nextRunId: string | null;
  goalRound: { round: number; maxRounds: number } | null;
  goalStop: GoalStop | null;
}

/** Effects are plain objects keyed by `type`; the controller reads the members of each kind it handles. */
export type RunEffect = TerminalEffect | ({ type: string } & Record<string, unknown>);

interface Snapshot {
  turn: number;
  fullLength: number;
  answerText: string;
  breakPending: boolean;
  armedTurn: number;
}

interface PendingCall {
  turn: number;
  id: string;
  name: string;
  arguments: string;
}

export interface RunEventReducerOptions {
  runId: string;
  model?: string;
  seedMessages?: readonly unknown[];
}

function goalRoundOf(event: RunEvent): { round: number; maxRounds: number } | null {
  const g = event['goalRound'];
  return isObject(g) && isFiniteNumber(g['round']) && isFiniteNumber(g['maxRounds'])
    ? { round: g['round'], maxRounds: g['maxRounds'] }
    : null;
}

function goalStopOf(event: RunEvent): GoalStop | null {
  const g = event['goalStop'];
  if (!isObject(g) || !isNonBlankText(g['note'])) return null;
  return { reason: textOr(g['reason'], null), note: g['note'] };
}

const argsText = (v: unknown): string =>
  typeof v === 'string' ? v : v === null || v === undefined ? '{}' : JSON.stringify(v);
const joinParagraphs = (a: string, b: string) => (a !== '' && b !== '' ? `${a}\n\n${b}` : a + b);
const copyMessage = (m: RunChatMessage): RunChatMessage => ({
  ...m,
  ...(m.tool_calls ? { tool_calls: m.tool_calls.map((c) => ({ ...c, function: { ...c.function } })) } : {}),
});

export class RunEventReducer {
  private readonly runId: string;
  private readonly model: string;
  private transcript: RunChatMessage[];
  private applied = 0;
  private terminalEffect: TerminalEffect | null = null;
  private answerText = '';
  private fullText = '';
  private runAnswer = '';
  private pendingCalls: PendingCall[] = [];
  private announced = new Set<string>();
  private assistantByTurn = new Map<number, number>();
  private snapshot: Snapshot | null = null;
  private turn = 0;
  private breakPending = false;
  private armedTurn = 0;
  private steering: { turn: number; text: string }[] = [];
  private reasoningByTurn = new Map<number, string>();
  private autoApproved = new Set<string>();
  private segmentStart = 0;
  private segmentAnswer = '';
  private continued = false;

  constructor(options: RunEventReducerOptions) {
    this.runId = options.runId;
    this.model = options.model ?? '';
    this.transcript = readChatMessages(options.seedMessages ?? []).filter((m) => m.role !== 'system');
  }

  get lastSequence(): number {
    return this.applied;
  }

  get terminal(): TerminalEffect | null {
    return this.terminalEffect;
  }

  get messages(): RunChatMessage[] {
    return this.transcript.map(copyMessage);
  }

  get answer(): string {
    return this.runAnswer;
  }

  private takeTurn(event: RunEvent): number {
    if (isFiniteNumber(event['turn'])) this.turn = event['turn'];
    return this.turn;
  }

  private note(turn: number): void {
    if (this.snapshot?.turn === turn) return;
    this.snapshot = {
      turn,
      fullLength: this.fullText.length,
      answerText: this.answerText,
      breakPending: this.breakPending,
      armedTurn: this.armedTurn,
    };
  }

  private flushSteering(before: number | null): void {
    const keep: { turn: number; text: string }[] = [];
    for (const entry of this.steering) {
      if (before === null || entry.turn < before)
        this.transcript.push({ role: 'user', content: STEERING_PREFIX + entry.text });
      else keep.push(entry);
    }
    this.steering = keep;
  }

  private segmentText(): string {
    return this.fullText.slice(this.segmentStart);
  }

  private texts() {
    return { fullText: this.fullText, answerText: this.answerText, segmentText: this.segmentText() };
  }

  private restore(snapshot: Snapshot): void {
    this.fullText = this.fullText.slice(0, snapshot.fullLength);
    this.answerText = snapshot.answerText;
    this.breakPending = snapshot.breakPending;
    this.armedTurn = snapshot.armedTurn;
    if (this.segmentStart > this.fullText.length) this.segmentStart = this.fullText.length;
  }

  private appendText(turn: number, text: string): void {
    if (text === '') return;
    let separator = '';
    if (this.breakPending && turn > this.armedTurn) {
      separator = this.fullText === '' || this.fullText.endsWith('\n') ? '' : '\n\n';
      this.breakPending = false;
    }
    this.fullText += separator + text;
    this.answerText += separator + text;
  }

  apply(event: RunEvent): RunEffect[] {
    if (event.kind === 'truncated') {
      return [
        {
          type: 'journal_truncated',
          requestedAfter: isFiniteNumber(event['requestedAfter'])
            ? event['requestedAfter']
            : isFiniteNumber(event.sequence)
              ? event.sequence
              : 0,
          earliestAvailable: finiteOr(event['earliestAvailable'], null),
          dropped: finiteOr(event['dropped'], null),
        },
      ];
    }
    if (!isFiniteNumber(event.sequence) || event.sequence <= this.applied) return [];
    this.applied = event.sequence;
    const effect = this.effectOf(event);
    return effect ? [effect] : [];
  }

  private effectOf(e: RunEvent): RunEffect | null {
    switch (e.kind) {
      case 'run_started': {
        const out: Record<string, unknown> = {
          type: 'run_started',
          runId: textOr(e['runId'], this.runId) || this.runId,
          model: textOr(e['model'], this.model),
          sessionId: textOf(e['sessionId']),
          parentRunId: textOr(e['parentRunId'], null),
          workerId: textOr(e['workerId'], null),
        };
        for (const key of ['accessMode', 'trigger', 'userMessage']) if (typeof e[key] === 'string') out[key] = e[key];
        const round = goalRoundOf(e);
        if (round) out['goalRound'] = round;
        return out as RunEffect;
      }
      case 'turn_start': {
        const turn = this.takeTurn(e);
        this.note(turn);
        return { type: 'turn_start', turn, model: textOr(e['model'], null) };
      }
      case 'turn_retry': {
        const turn = this.takeTurn(e);
        if (this.snapshot && this.snapshot.turn === turn) this.restore(this.snapshot);
        this.reasoningByTurn.delete(turn);
        this.pendingCalls = this.pendingCalls.filter((c) => c.turn !== turn);
        return { type: 'turn_retry', turn, attempt: finiteOr(e['attempt'], null), ...this.texts() };
      }
      case 'resumed': {
        const discardedTurn = this.snapshot?.turn ?? null;
        if (this.snapshot) this.restore(this.snapshot);
        return {
          type: 'resumed',
          reason: textOr(e['reason'], null),
          turn: finiteOr(e['turn'], null),
          discardedTurn,
          ...this.texts(),
        };
      }
      case 'policy_updated': {
        const mode = e['accessMode'];
        return {
          type: 'policy_updated',
          accessMode: mode === 'read_only' || mode === 'workspace_write' || mode === 'full_access' ? mode : null,
          autoApprove: typeof e['autoApprove'] === 'boolean' ? e['autoApprove'] : null,
        };
      }
      case 'context_compacted': {
        const given = Array.isArray(e['messages']);
        let messages: RunChatMessage[] | undefined;
        if (given) {
          messages = readChatMessages(e['messages']).filter((m) => m.role !== 'system');
          this.transcript = messages.map(copyMessage);
          this.assistantByTurn.clear();
          this.announced = new Set(this.transcript.flatMap((m) => (m.tool_calls ?? []).map((c) => c.id)));
        }
        const meta = normalizeCompactionMeta(isObject(e['meta']) ? e['meta'] : e, 'auto');
        const windowSize = meta.contextWindow ?? null;
        return {
          type: 'context_compacted',
          kind: 'context_compacted',
          turn: this.turn,
          summary: textOf(e['summary']),
          meta,
          ...(messages ? { messages: messages.map(copyMessage) } : {}),
          messagesIncluded: e['messagesIncluded'] === true || given,
          meter: {
            projectedTokens: meta.afterTokens,
            contextWindow: windowSize,
            occupancy: windowSize ? meta.afterTokens / windowSize : null,
          },
        };
      }
      case 'reasoning': {
        const turn = this.takeTurn(e);
        this.note(turn);
        const delta = textOf(e['delta']);
        const full = (this.reasoningByTurn.get(turn) ?? '') + delta;
        this.reasoningByTurn.set(turn, full);
        return { type: 'reasoning', turn, delta, full };
      }
      case 'token': {
        const turn = this.takeTurn(e);
        this.note(turn);
        this.flushSteering(turn);
        const text = textOf(e['text']);
        this.appendText(turn, text);
        return { type: 'token', turn, text, ...this.texts() };
      }
      case 'tool_call': {
        const turn = this.takeTurn(e);
        this.flushSteering(turn);
        const callId = textOf(e['callId']);
        const name = textOf(e['name']);
        const args = textOr(e['args'], '{}');
        if (callId !== '' && !this.announced.has(callId) && !this.pendingCalls.some((c) => c.id === callId)) {
          const at = this.assistantByTurn.get(turn);
          const message = at !== undefined ? this.transcript[at] : undefined;
          if (message) {
            message.tool_calls = [
              ...(message.tool_calls ?? []),
              { id: callId, type: 'function', function: { name, arguments: args } },
            ];
            this.announced.add(callId);
          } else {
            this.note(turn);
            this.pendingCalls.push({ turn, id: callId, name, arguments: args });
          }
        }
        return { type: 'tool_call', turn, callId, name, args };
      }
      case 'tool_result': {
        const callId = textOf(e['callId']);
        const content = typeof e['modelResult'] === 'string' ? e['modelResult'] : textOf(e['result']);
        this.transcript.push({ role: 'tool', content, tool_call_id: callId });
        const details: Record<string, unknown> = {};
        const skip = new Set(['sequence', 'at', 'kind', 'turn', 'callId', 'name', 'result', 'modelResult', 'isError']);
        for (const [key, value] of Object.entries(e)) if (!skip.has(key)) details[key] = value;
        if (details['code'] === 'DENIED' && e['denied'] === true) delete details['code'];
        return {
          type: 'tool_result',
          turn: finiteOr(e['turn'], 0),
          callId,
          name: textOf(e['name']),
          result: textOf(e['result']),
          isError: e['isError'] === true,
          details,
        };
      }
      case 'approval_request': {
        const callId = textOf(e['callId']);
        const auto = e['auto'] === true;
        if (auto) this.autoApproved.add(callId);
        return {
          type: 'approval_request',
          callId,
          approvalId: textOf(e['approvalId']),
          command: textOf(e['command']),
          expiresAt: finiteOr(e['expiresAt'], 0),
          ...('preview' in e ? { preview: e['preview'] } : {}),
          kind: textOr(e['approvalKind'], null),
          auto,
        };
      }
      case 'approval_resolved': {
        const callId = textOf(e['callId']);
        const outcome = e['outcome'] === 'approved' || e['outcome'] === 'denied' ? e['outcome'] : 'expired';
        return {
          type: 'approval_resolved',
          callId,
          approvalId: textOf(e['approvalId']),
          outcome,
          auto: e['auto'] === true || this.autoApproved.has(callId),
        };
      }
      case 'question':
        return {
          type: 'question',
          questionId: textOf(e['questionId']),
          callId: textOf(e['callId']),
          turn: finiteOr(e['turn'], null),
          question: textOf(e['question']),
          options: readQuestionOptions(e['options']) as QuestionOption[],
          allowText: e['allowText'] === true,
        };
      case 'question_resolved': {
        const outcome = e['outcome'] === 'answered' || e['outcome'] === 'dismissed' ? e['outcome'] : 'cancelled';
        return {
          type: 'question_resolved',
          questionId: textOf(e['questionId']),
          callId: textOf(e['callId']),
          outcome,
          optionId: textOr(e['optionId'], null),
          label: textOr(e['label'], null),
          text: textOr(e['text'], null),
          reason: textOr(e['reason'], null),
        };
      }
      case 'plan_updated': {
        const items = Array.isArray(e['items'])
          ? e['items']
              .filter((i): i is Record<string, unknown> => isObject(i) && typeof i['id'] === 'string')
              .map((i) => ({ id: i['id'] as string, text: textOf(i['text']), status: textOr(i['status'], 'pending') }))
          : [];
        return {
          type: 'plan_updated',
          items,
          source: textOr(e['source'], null),
          callId: textOr(e['callId'], null),
          turn: finiteOr(e['turn'], null),
          workerId: textOr(e['workerId'], null),
        };
      }
      case 'deliverable': {
        const files = Array.isArray(e['files'])
          ? e['files']
              .filter((f): f is Record<string, unknown> => isObject(f) && typeof f['path'] === 'string')
              .map((f) => ({ path: f['path'] as string, description: textOf(f['description']) }))
          : [];
        return {
          type: 'deliverable',
          deliverableId: typeof e['deliverableId'] === 'string' ? e['deliverableId'] : `deliverable-${e.sequence}`,
          callId: textOr(e['callId'], null),
          files,
          text: textOr(e['text'], null),
          createdAt: isFiniteNumber(e['createdAt']) ? e['createdAt'] : finiteOr(e.at, 0),
          workerId: textOr(e['workerId'], null),
        };
      }
      case 'worker_started':
        return {
          type: 'worker_started',
          workerId: textOf(e['workerId']),
          runId: textOf(e['runId']),
          task: textOf(e['task']),
          background: e['background'] === true,
          status: textOr(e['status'], 'running'),
          agent: textOr(e['agent'], null),
        };
      case 'worker_progress':
        return {
          type: 'worker_progress',
          workerId: textOf(e['workerId']),
          runId: textOf(e['runId']),
          status: textOr(e['status'], 'running'),
          turn: finiteOr(e['turn'], null),
          steps: finiteOr(e['steps'], null),
          currentTool: textOr(e['currentTool'], null),
          currentToolDetail: oneLineLabel(e['currentToolDetail']),
          pendingApproval: readPendingApproval(e['pendingApproval']) as PendingApprovalRecord | null,
        };
      case 'worker_done':
        return {
          type: 'worker_done',
          workerId: textOf(e['workerId']),
          runId: textOf(e['runId']),
          status: e['status'] === 'done' || e['status'] === 'stopped' ? e['status'] : 'failed',
          answer: textOf(e['answer']),
          isError: e['isError'] === true,
          elapsedMs: finiteOr(e['elapsedMs'], null),
          steps: finiteOr(e['steps'], null),
          usage: objectOf(e['usage']),
        };
      case 'waiting_workers':
        return {
          type: 'waiting_workers',
          workerIds: Array.isArray(e['workerIds']) ? textsOf(e['workerIds']) : null,
        };
      case 'continuation': {
        const text = textOf(e['text']);
        const ended = { segmentAnswer: this.segmentAnswer, segmentText: this.segmentText() };
        this.transcript.push({ role: 'user', content: text });
        this.segmentStart = this.fullText.length;
        this.segmentAnswer = '';
        this.breakPending = false;
        this.continued = true;
        return {
          type: 'continuation',
          text,
          workerIds: textsOf(e['workerIds']),
          ...ended,
        };
      }
      case 'context_append': {
        this.flushSteering(this.takeTurn(e));
        if (Array.isArray(e['messages'])) {
          for (const m of e['messages'])
            if (isObject(m) && m['role'] === 'user' && typeof m['content'] === 'string')
              this.transcript.push({ role: 'user', content: m['content'] });
        }
        return null;
      }
      case 'steering': {
        const text = textOf(e['text']);
        this.steering.push({ turn: this.turn, text });
        this.breakPending = true;
        this.armedTurn = this.turn;
        return { type: 'steering', text, queued: finiteOr(e['queued'], 0) };
      }
      case 'turn_end':
        return this.turnEnd(e);
      case 'client_tool': {
        const turn = this.takeTurn(e);
        this.flushSteering(turn);
        return {
          type: 'client_tool',
          turn,
          callId: textOf(e['callId']),
          name: textOf(e['name']),
          args: textOr(e['args'], '{}'),
          expiresAt: finiteOr(e['expiresAt'], 0),
          deadlineMs: finiteOr(e['deadlineMs'], 0),
        };
      }
      case 'done':
      case 'cancelled':
        this.flushSteering(null);
        return this.finish(e, e.kind);
      case 'error':
        if (e['fatal'] === true) {
          this.flushSteering(null);
          return this.finish(e, 'failed');
        }
        return this.errorNotice(e);
      default:
        return null;
    }
  }

  private turnEnd(e: RunEvent): RunEffect {
    const turn = this.takeTurn(e);
    const text = textOf(e['text']);
    const hasToolCalls = e['hasToolCalls'] === true;
    const calls: RunToolCall[] = [];
    const seen = new Set<string>();
    const take = (id: string, name: string, args: string) => {
      if (seen.has(id) || this.announced.has(id)) return;
      seen.add(id);
      calls.push({ id, type: 'function', function: { name, arguments: args } });
    };
    if (Array.isArray(e['toolCalls'])) {
      for (const c of e['toolCalls']) {
        if (!isObject(c) || typeof c['id'] !== 'string') continue;
        take(c['id'], textOf(c['name']), argsText(c['args'] !== undefined ? c['args'] : c['arguments']));
      }
    }
    const later: PendingCall[] = [];
    for (const p of this.pendingCalls) {
      if (p.turn <= turn) take(p.id, p.name, p.arguments);
      else later.push(p);
    }
    this.pendingCalls = later;
    this.flushSteering(turn);
    const message: RunChatMessage = { role: 'assistant', content: text === '' && hasToolCalls ? null : text };
    if (calls.length > 0) message.tool_calls = calls;
    this.transcript.push(message);
    for (const c of calls) this.announced.add(c.id);
    this.assistantByTurn.set(turn, this.transcript.length - 1);
    if (this.snapshot?.turn === turn) this.snapshot = null;
    this.runAnswer = joinParagraphs(this.runAnswer, text);
    this.segmentAnswer = joinParagraphs(this.segmentAnswer, text);
    this.answerText = '';
    this.breakPending = hasToolCalls;
    if (hasToolCalls) this.armedTurn = turn;
    const reasoning = typeof e['reasoning'] === 'string' ? e['reasoning'] : (this.reasoningByTurn.get(turn) ?? null);
    if (reasoning !== null) this.reasoningByTurn.set(turn, reasoning);
    const wire = e['wire'] === 'chat_completions' || e['wire'] === 'responses' ? { wire: e['wire'] } : {};
    return {
      type: 'turn_end',
      turn,
      finishReason: textOr(e['finishReason'], null),
      usage: objectOf(e['usage']),
      hasToolCalls,
      text,
      reasoning,
      ttftMs: finiteOr(e['ttftMs'], null),
      genMs: finiteOr(e['genMs'], null),
      totalMs: finiteOr(e['totalMs'], null),
      attempts: finiteOr(e['attempts'], null),
      ...wire,
    };
  }

  private finish(e: RunEvent, status: TerminalEffect['status']): TerminalEffect {
    const usage = objectOf(e['usage']);
    const turns = finiteOr(e['turns'], null);
    const base = {
      type: 'terminal' as const,
      status,
      reason: textOr(e['reason'], null),
      continued: this.continued,
      segmentAnswer: this.segmentAnswer,
      segmentText: this.segmentText(),
      goalStop: goalStopOf(e),
    };
    let effect: TerminalEffect;
    if (status === 'done') {
      effect = {
        ...base,
        answer: textOr(e['answer'], this.runAnswer),
        partialAnswer: this.runAnswer,
        code: null,
        message: null,
        usage,
        turns,
        nextRunId: textOr(e['nextRunId'], null),
        goalRound: goalRoundOf(e),
      };
    } else if (status === 'cancelled') {
      effect = {
        ...base,
        answer: '',
        partialAnswer: this.runAnswer,
        code: null,
        message: null,
        usage: null,
        turns: null,
        nextRunId: null,
        goalRound: null,
      };
    } else {
      effect = {
        ...base,
        answer: '',
        partialAnswer: textOr(e['partialAnswer'], this.runAnswer),
        code: textOr(e['code'], null),
        message: textOr(e['message'], null),
        usage,
        turns,
        nextRunId: null,
        goalRound: null,
      };
    }
    this.terminalEffect = effect;
    return effect;
  }

  private errorNotice(e: RunEvent): RunEffect | null {
    const code = textOr(e['code'], null);
    if (code === 'AUTH_EXPIRED') {
      if (e['reason'] === 'restart') return { type: 'notice', code, text: '', reason: 'restart' };
      return {
        type: 'notice',
        code,
        text: AUTH_EXPIRED_NOTICE,
        ...(typeof e['reason'] === 'string' ? { reason: e['reason'] } : {}),
      };
    }
    const message = trimmedTextOf(e['message']);
    if (message !== '') return { type: 'notice', code, text: message };
    if (e['retry'] === true || code === 'MODEL_RETRY' || code === 'UPSTREAM_RETRY') {
      const attempt = e['attempt'];
      if (!isFiniteNumber(attempt) || attempt < 1) return null;
      const attempts = e['attempts'];
      const of = isFiniteNumber(attempts) && attempts > attempt ? attempts : null;
      return { type: 'notice', code, text: retryNoticeText(Math.trunc(attempt) + 1, of) };
    }
    return null;
  }
}
