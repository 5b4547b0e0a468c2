// The run loop's self-contained rules: argument repair, call signatures, the three breakers, the page-wide
// max_tokens switch, tool-call delta merging (the model client's rule) and the approval deadline.
import { ENVIRONMENT_REFUSAL_TEXTS, type EnvironmentRefusal } from '../tools/refusals';
import { insertBeforePlatformBlock } from '../../daemon/platformFacts';
import { canonicalArguments } from './types';

export { mergeToolCallDelta } from '../../shell/services/model/chatTurn';
import { errorMessage } from '../../values';

export const PARALLEL_SAFE_TOOLS: readonly string[] = Object.freeze([
  'read_file',
  'glob',
  'grep',
  'list_dir',
  'web_fetch',
  'web_search',
  'docs_search',
]);
export const SIDE_EFFECT_TOOLS: readonly string[] = Object.freeze([
  'write_file',
  'edit_file',
  'shell',
  'subagent',
  'spawn_subagent',
  'delegate',
  'worker_message',
  'worker_stop',
]);
export const BREAKER_THRESHOLD = 3;
export const RUNTIME_APPROVAL_DEADLINE_MS = 130_000;
export const TRUNCATION_FINISH_REASONS: readonly string[] = Object.freeze([
  'length',
  'max_tokens',
  'max_output_tokens',
]);

export function isTruncationFinish(reason: string | null | undefined): boolean {
  return typeof reason === 'string' && TRUNCATION_FINISH_REASONS.includes(reason);
}

/** Raw line feeds, carriage returns and tabs inside JSON strings become escapes; other text stays. */
export function repairToolArguments(text: string): string {
  let out = '';
  let inString = false;
  let escaped = false;
  for (const ch of text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (ch === '\\') escaped = true;
      else if (ch === '"') inString = false;
      else if (ch === '\n') {
        out += '\\n';
        continue;
      } else if (ch === '\r') {
        out += '\\r';
        continue;
      } else if (ch === '\t') {
        out += '\\t';
        continue;
      }
    } else if (ch === '"') inString = true;
    out += ch;
  }
  return out;
}

/** The executed name and the arguments in canonical JSON: equal calls have equal signatures. */
export function callSignature(name: string, args: string): string {
  return `${name}\u0000${canonicalArguments(args)}`;
}

// ---- Breakers ------------------------------------------------------------------------------------------

export interface RecordedOutcome {
  tool: string;
  isError: boolean;
  /** The text the model reads, after the cap. */
  text: string;
  /** The call's arguments were cut by the output limit. */
  truncated: boolean;
  finishReason: string | null;
  environment: EnvironmentRefusal | null;
  /** Answered from the run's memory of an earlier environment refusal. */
  fromMemory: boolean;
}

export interface Breakers {
  record(outcome: RecordedOutcome): void;
  /** The text that ends the run, or null while every breaker holds. */
  tripped(): string | null;
}

export function createBreakers(threshold = BREAKER_THRESHOLD): Breakers {
  let truncated = 0;
  let lastTruncated: RecordedOutcome | null = null;
  let environment = 0;
  let lastEnvironment: EnvironmentRefusal | null = null;
  let sameError = 0;
  let errorSignature: string | null = null;
  return {
    record(o) {
      if (o.truncated) {
        truncated += 1;
        lastTruncated = o;
      } else truncated = 0;
      const refused = o.fromMemory || o.environment === 'unboundWorkspace' || o.environment === 'runtimeUnavailable';
      if (refused) {
        environment += 1;
        lastEnvironment = o.environment ?? lastEnvironment ?? 'unboundWorkspace';
      } else environment = 0;
      if (o.truncated || o.environment !== null || o.fromMemory || !o.isError) {
        sameError = 0;
        errorSignature = null;
        return;
      }
      const signature = `${o.tool}|${Array.from(o.text).slice(0, 120).join('')}`;
      sameError = signature === errorSignature ? sameError + 1 : 1;
      errorSignature = signature;
    },
    tripped() {
      if (truncated >= threshold && lastTruncated) {
        return (
          `[Прерывание] вывод модели третий раз подряд обрезан лимитом токенов (finish_reason=${lastTruncated.finishReason ?? 'length'}): ` +
          `аргументы ${lastTruncated.tool} так и не дописаны. Уменьшите объём записи за один вызов или увеличьте лимит вывода модели.`
        );
      }
      if (environment >= threshold && lastEnvironment)
        return `[Среда] ${ENVIRONMENT_REFUSAL_TEXTS[lastEnvironment].human}`;
      if (sameError >= threshold && errorSignature)
        return `[Circuit breaker] агент зациклился: 3 раза подряд одна ошибка — ${errorSignature}.`;
      return null;
    },
  };
}

// ---- max_tokens ----------------------------------------------------------------------------------------

let maxTokensAllowed = true;

/** The page-wide switch: once a provider refused `max_tokens`, no later request of the page sends it. */
export const maxTokensSwitch = {
  allowed: () => maxTokensAllowed,
  turnOff: () => {
    maxTokensAllowed = false;
  },
  /** Tests only. */
  reset: () => {
    maxTokensAllowed = true;
  },
};

const MAX_TOKENS_REJECTION =
  /max_tokens|max_completion_tokens|max_output_tokens|too large|maximum.{0,20}tokens|unsupported parameter/i;

export function isMaxTokensRejection(error: unknown): boolean {
  if (!error || typeof error !== 'object') return false;
  const { status, message } = error as { status?: unknown; message?: unknown };
  return status === 400 && typeof message === 'string' && MAX_TOKENS_REJECTION.test(message);
}

// ---- System prompt -------------------------------------------------------------------------------------

export const LARGE_FILES_PARAGRAPH =
  "Large files: never emit a whole large file in one message. Write the beginning with a write_file call, then extend the file with subsequent edit_file calls (appending the remaining parts) until it is complete — one big block risks being cut off by the model's output-token limit.";

/** Puts the large-files paragraph before the platform section (its last heading), or at the end. */
export function withLargeFilesParagraph(prompt: string): string {
  return insertBeforePlatformBlock(prompt, LARGE_FILES_PARAGRAPH);
}

// ---- Runtime approvals ---------------------------------------------------------------------------------

export type ApprovalResolution<R> = { ok: true; result: R } | { ok: false; cause: string; stopped: boolean };

export const STOP_BEFORE_SEND_CAUSE = 'Ожидание прервано кнопкой Stop';

/**
 * Sends each approval decision at most once per approval id, waits at most the deadline, and gives up at
 * once on Stop; a repeated request for the same id shares the first one's outcome.
 */
export function createApprovalResolver<R>(
  resolve: (approvalId: string, decision: 'approve' | 'deny', signal: AbortSignal) => Promise<R>,
  runSignal: AbortSignal | undefined,
  deadlineMs = RUNTIME_APPROVAL_DEADLINE_MS,
) {
  const sent = new Map<string, Promise<ApprovalResolution<R>>>();
  const send = (
    approvalId: string,
    decision: 'approve' | 'deny',
    options: { ignoreStop?: boolean } = {},
  ): Promise<ApprovalResolution<R>> => {
    const existing = sent.get(approvalId);
    if (existing) return existing;
    if (runSignal?.aborted && !options.ignoreStop) {
      const stopped = Promise.resolve<ApprovalResolution<R>>({
        ok: false,
        cause: STOP_BEFORE_SEND_CAUSE,
        stopped: true,
      });
      sent.set(approvalId, stopped);
      return stopped;
    }
    const controller = new AbortController();
    const promise = new Promise<ApprovalResolution<R>>((settle) => {
      let done = false;
      const finish = (value: ApprovalResolution<R>) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        runSignal?.removeEventListener('abort', onStop);
        settle(value);
      };
      const timer = setTimeout(() => {
        controller.abort(new DOMException('approval deadline', 'TimeoutError'));
        finish({ ok: false, cause: `runtime не ответил за ${Math.round(deadlineMs / 1000)} с`, stopped: false });
      }, deadlineMs);
      const onStop = () => {
        controller.abort(new DOMException('stopped', 'AbortError'));
        finish({ ok: false, cause: 'соединение закрыто кнопкой Stop', stopped: true });
      };
      if (!options.ignoreStop) runSignal?.addEventListener('abort', onStop, { once: true });
      resolve(approvalId, decision, controller.signal).then(
        (result) => finish({ ok: true, result }),
        (error: unknown) => {
          const message = errorMessage(error);
          finish({
            ok: false,
            cause: message ? `runtime недоступен: ${message}` : 'причина неизвестна',
            stopped: false,
          });
        },
      );
    });
    sent.set(approvalId, promise);
    return promise;
  };
  return { send, wasSent: (approvalId: string) => sent.has(approvalId) };
}

export function lostApprovalText(
  decision: 'approve' | 'deny',
  resolution: { cause: string; stopped: boolean },
): string {
  if (decision === 'approve' && resolution.stopped && resolution.cause === 'соединение закрыто кнопкой Stop') {
    return 'Операция была подтверждена, но ожидание прервано кнопкой Stop, соединение закрыто — runtime завершает уже запущенную команду при обрыве связи, поэтому результат НЕ ПОДТВЕРЖДЁН, и если эффект важен, проверьте состояние машины.';
  }
  if (decision === 'approve') {
    return `Ответа runtime не дождались (${resolution.cause}): операция МОГЛА примениться — проверьте состояние файлов и команды перед повтором, повтор может дать двойной эффект.`;
  }
  return `Подтверждение не дошло до runtime (${resolution.cause}). Операция не выполнена, на диске ничего не изменено — повторите действие.`;
}
