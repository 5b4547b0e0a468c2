// The session goal as the daemon's goal service keeps it. Every call answers the goal or a `GoalFailure` whose
// text says exactly what is unknown; daemon trouble never throws, only the caller's own abort does.
import { toolsFetch, type ToolsFetchOptions } from '../../daemon/transport';
import { errorText, isFilledText, isNonBlankText, isObject, objectOf, textOf, textOr } from '../../values';

export type GoalPhase = 'active' | 'paused' | 'complete' | 'blocked';

export interface Goal {
  goalId: string;
  revision: number;
  phase: GoalPhase;
  objective: string;
  successCriteria: string | null;
  roundsUsed: number;
  maxRounds: number;
  blockedReason: string | null;
  armed: boolean;
}

export const GOAL_ACTIONS = ['edit', 'pause', 'resume', 'complete', 'block', 'clear', 'round', 'disarm'] as const;
export type GoalAction = (typeof GOAL_ACTIONS)[number];

export type GoalFailure =
  | { kind: 'unreachable'; text: string }
  | { kind: 'notFound'; text: string }
  | { kind: 'conflict'; text: string; currentRevision: number | null }
  | { kind: 'refused'; text: string; code: string | null; denied: boolean }
  | { kind: 'malformed'; text: string };

export type GoalResult = { ok: true; goal: Goal | null } | { ok: false; failure: GoalFailure };

type GoalFetchOptions = ToolsFetchOptions;
export type GoalFetch = (path: string, options: GoalFetchOptions) => Promise<Response>;

export const GOAL_READ_DEADLINE_MS = 20000;
export const GOAL_WRITE_DEADLINE_MS = 30000;

export interface GoalEdit {
  objective?: string;
  successCriteria?: string;
  maxRounds?: number;
  reason?: string;
}

export interface GoalClient {
  get(signal?: AbortSignal): Promise<GoalResult>;
  create(objective: string, successCriteria?: string, maxRounds?: number, signal?: AbortSignal): Promise<GoalResult>;
  act(action: string, revision: unknown, edit?: GoalEdit, signal?: AbortSignal): Promise<GoalResult>;
}

/** A value the hub publishes as its goal client, when it is one. */
export function asGoalClient(value: unknown): GoalClient | null {
  return value && typeof (value as { create?: unknown }).create === 'function' ? (value as GoalClient) : null;
}

const PHASES: readonly string[] = ['active', 'paused', 'complete', 'blocked'];

const isNonNegativeInteger = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

/** A goal as the service answers it, or null when any member breaks the contract. */
export function goalOf(value: unknown): Goal | null {
  if (!isObject(value)) return null;
  const { goalId, revision, phase, objective, roundsUsed, maxRounds } = value;
  const successCriteria = value.successCriteria ?? null;
  const blockedReason = value.blockedReason ?? null;
  const armed = value.armed ?? false;
  if (!isFilledText(goalId) || !isNonNegativeInteger(revision)) return null;
  if (typeof phase !== 'string' || !PHASES.includes(phase) || typeof objective !== 'string') return null;
  if (successCriteria !== null && typeof successCriteria !== 'string') return null;
  if (!isNonNegativeInteger(roundsUsed) || !isNonNegativeInteger(maxRounds) || maxRounds < 1) return null;
  if (blockedReason !== null && typeof blockedReason !== 'string') return null;
  if (typeof armed !== 'boolean') return null;
  return {
    goalId,
    revision,
    phase: phase as GoalPhase,
    objective,
    successCriteria,
    roundsUsed,
    maxRounds,
    blockedReason,
    armed,
  };
}

/** A reply is an object without `isError` true whose `goal` is null or a valid goal; undefined otherwise. */
function goalReplyOf(body: unknown): { goal: Goal | null } | undefined {
  if (!isObject(body) || body.isError === true || !('goal' in body)) return undefined;
  if (body.goal === null) return { goal: null };
  const goal = goalOf(body.goal);
  return goal ? { goal } : undefined;
}

export function unreachableGoalText(reason: string): string {
  const named = reason.trim() === '' ? 'причина не названа' : reason.trim().replace(/\.$/, '');
  return `Демон целей недоступен: ${named}. Ответа нет — состояние цели неизвестно; это не «цель завершена» и не «цели нет».`;
}

const MALFORMED_TEXT = 'Ответ демона не соответствует контракту цели — данные не показаны (ничего не выдумано).';

const REVISION_PATTERNS = [/actual\D*?(\d+)/i, /current revision\D*?(\d+)/i, /now at revision\D*?(\d+)/i];

function currentRevisionIn(text: string): number | null {
  for (const pattern of REVISION_PATTERNS) {
    const match = pattern.exec(text);
    if (match) return Number(match[1]);
  }
  return null;
}

/** The failure a non-OK status or an error body means. */
export function classifyGoalFailure(status: number, body: unknown): GoalFailure {
  const obj = objectOf(body);
  const code = textOr(obj?.code, null);
  const error = textOf(obj?.error);
  if (code === 'DAEMON_UNAVAILABLE') {
    return {
      kind: 'unreachable',
      text: unreachableGoalText(
        `прислан код DAEMON_UNAVAILABLE (HTTP ${status})${error.trim() !== '' ? ` — «${error}»` : ''}`,
      ),
    };
  }
  if (!obj && [500, 502, 503, 504].includes(status)) {
    return {
      kind: 'unreachable',
      text: unreachableGoalText(
        `HTTP ${status} без ответа цели — тело не является JSON-объектом (пустое, text/plain, HTML или мусор)`,
      ),
    };
  }
  if (code === 'GOAL_NOT_FOUND') {
    return {
      kind: 'notFound',
      text: `Цель не найдена (GOAL_NOT_FOUND): у сессии нет текущей цели — она ещё не создана или уже удалена (clear).${error.trim() !== '' ? ` Демон сообщает: ${error}` : ''}`,
    };
  }
  if (code === 'GOAL_REVISION_CONFLICT') {
    const current = currentRevisionIn(error);
    const said = error.trim() !== '' ? ` Демон сообщает: ${error}` : '';
    const revision =
      current !== null
        ? ` Текущая ревизия у демона: ${current}.`
        : ' Текущая ревизия в сообщении не названа — она неизвестна, и угадывать её нельзя.';
    return {
      kind: 'conflict',
      currentRevision: current,
      text: `Конфликт ревизий цели (GOAL_REVISION_CONFLICT):${said}${revision} Перечитайте цель и повторите действие с актуальной ревизией.`,
    };
  }
  const denied = obj?.denied === true || code === 'POLICY_DENIED' || status === 403;
  const text =
    error.trim() !== ''
      ? error
      : code
        ? `Демон отклонил запрос цели с кодом ${code}, не прислав текст ошибки.`
        : `Демон отклонил запрос цели (HTTP ${status}), не прислав ни кода, ни текста ошибки.`;
  return { kind: 'refused', text, code, denied };
}

async function bodyOf(response: Response): Promise<unknown> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return null;
  }
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function withScope(path: string, workspace: string | null | undefined, sessionId: string | null | undefined): string {
  const query = new URLSearchParams();
  if (workspace && workspace.trim() !== '') query.set('workspace', workspace);
  if (sessionId && sessionId.trim() !== '') query.set('session_id', sessionId);
  const text = query.toString();
  return text === '' ? path : `${path}?${text}`;
}

export interface GoalClientOptions {
  /** The tool-service transport; `toolsFetch` unless a test hands in its own. */
  fetch?: GoalFetch;
  /** Keeps the goal apart from other sessions of the same folder (the goal service keys by both). */
  sessionId?: string | null;
}

/** The goal service of one workspace folder (none: the daemon's own). */
export function createGoalClient(workspace: string | null | undefined, options: GoalClientOptions = {}): GoalClient {
  const transport = options.fetch ?? toolsFetch;
  async function call(path: string, request: GoalFetchOptions, nullAllowed: boolean): Promise<GoalResult> {
    let response: Response;
    let body: unknown;
    try {
      response = await transport(withScope(path, workspace, options.sessionId), request);
      body = await bodyOf(response);
    } catch (error) {
      if (request.signal?.aborted) throw error;
      const message = errorText(error);
      return { ok: false, failure: { kind: 'unreachable', text: unreachableGoalText(message) } };
    }
    if (request.signal?.aborted) throw request.signal.reason ?? new DOMException('Aborted', 'AbortError');
    const failed = !response.ok || (isObject(body) && (body.isError === true || body.code === 'DAEMON_UNAVAILABLE'));
    if (failed) return { ok: false, failure: classifyGoalFailure(response.status, body) };
    const reply = goalReplyOf(body);
    if (!reply || (reply.goal === null && !nullAllowed))
      return { ok: false, failure: { kind: 'malformed', text: MALFORMED_TEXT } };
    return { ok: true, goal: reply.goal };
  }

  const post = (
    path: string,
    payload: Record<string, unknown>,
    signal: AbortSignal | undefined,
    nullAllowed: boolean,
  ) =>
    call(
      path,
      {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(payload),
        signal,
        timeoutMs: GOAL_WRITE_DEADLINE_MS,
        daemonToken: true,
      },
      nullAllowed,
    );

  const positiveInteger = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v > 0;

  return {
    get: (signal) => call('/goals', { method: 'GET', signal, timeoutMs: GOAL_READ_DEADLINE_MS }, true),
    create(objective, successCriteria, maxRounds, signal) {
      const payload: Record<string, unknown> = { objective };
      if (isNonBlankText(successCriteria)) payload.successCriteria = successCriteria;
      if (positiveInteger(maxRounds)) payload.maxRounds = maxRounds;
      return post('/goals', payload, signal, false);
    },
    async act(action, revision, edit = {}, signal) {
      if (!(GOAL_ACTIONS as readonly string[]).includes(action)) {
        return {
          ok: false,
          failure: { kind: 'malformed', text: `Действие «${action}» не входит в контракт цели: запрос не отправлен.` },
        };
      }
      if (!isNonNegativeInteger(revision)) {
        return {
          ok: false,
          failure: { kind: 'malformed', text: `Некорректная ревизия цели (${String(revision)}): запрос не отправлен.` },
        };
      }
      const payload: Record<string, unknown> = { revision };
      if (action === 'edit') {
        if (isNonBlankText(edit.objective)) payload.objective = edit.objective;
        if (isNonBlankText(edit.successCriteria)) payload.successCriteria = edit.successCriteria;
        if (positiveInteger(edit.maxRounds)) payload.maxRounds = edit.maxRounds;
      }
      if (action === 'block' && isNonBlankText(edit.reason)) payload.reason = edit.reason;
      return post(`/goals/${action}`, payload, signal, action === 'clear');
    },
  };
}
