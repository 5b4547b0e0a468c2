// Request size as the chat's context meter, the run's events and the compaction record show it: a
// provider-independent estimate of 4 UTF-8 bytes per token plus fixed overheads, measured against the window.
import { repairConversation as repairStored, type ChatMessage, type TrajectoryStep } from '../../sessions/transcript';
import { usageInputTokens } from './metrics';
import { isRecord, utf8Length, type ModelMessage } from './types';
import { finiteOr, isFilledText, isFiniteNumber } from '../../values';

export const BYTES_PER_TOKEN = 4;
/** Added per content part, per message and for the tool list. */
export const TOKEN_OVERHEAD = 4;
export const MAX_PART_DEPTH = 8;
export const COMPACTION_DUE_RATIO = 0.7;

export interface ContextBreakdown {
  systemTokens: number;
  toolsTokens: number;
  messageTokens: number;
}

export interface ContextMeasurement {
  projectedTokens: number;
  reportedTokens: number | null;
  contextWindow: number | null;
  occupancy: number | null;
  breakdown: ContextBreakdown;
  route: { provider: string; model: string } | null;
}

export function tokensForBytes(bytes: number): number {
  if (!Number.isFinite(bytes) || bytes <= 0) return 0;
  return Math.max(1, Math.ceil(bytes / BYTES_PER_TOKEN));
}

export function textTokens(text: string): number {
  return tokensForBytes(utf8Length(text));
}

export function valueTokens(value: unknown): number {
  let json: string | undefined;
  try {
    json = JSON.stringify(value);
  } catch {
    return 0;
  }
  return typeof json === 'string' ? textTokens(json) : 0;
}

/** Sums skip non-positive and non-finite terms and truncate the rest. */
function sum(terms: number[]): number {
  let total = 0;
  for (const t of terms) if (Number.isFinite(t) && t > 0) total += Math.trunc(t);
  return total;
}

function textOrValueTokens(value: unknown): number {
  return typeof value === 'string' ? textTokens(value) : valueTokens(value);
}

function contentTokens(content: unknown, depth: number): number {
  if (content === null || content === undefined) return 0;
  if (typeof content === 'string') return textTokens(content);
  if (Array.isArray(content)) return sum(content.map((part) => partTokens(part, depth)));
  if (typeof content === 'object') return partTokens(content, depth);
  return valueTokens(content);
}

function partTokens(part: unknown, depth: number): number {
  if (part === null || part === undefined) return 0;
  if (typeof part === 'string') return textTokens(part);
  if (typeof part !== 'object') return valueTokens(part);
  if (depth >= MAX_PART_DEPTH) return TOKEN_OVERHEAD + valueTokens(part);
  if (Array.isArray(part)) return contentTokens(part, depth + 1);
  const p = part as Record<string, unknown>;
  if ((p.type === 'text' || p.type === 'reasoning') && typeof p.text === 'string')
    return TOKEN_OVERHEAD + textTokens(p.text);
  if (p.type === 'tool-call') {
    const args = p.arguments !== undefined ? p.arguments : p.input;
    return sum([TOKEN_OVERHEAD, textOrValueTokens(p.name ?? ''), textOrValueTokens(args ?? '')]);
  }
  if (p.type === 'tool-result') return TOKEN_OVERHEAD + contentTokens(p.content, depth + 1);
  return TOKEN_OVERHEAD + valueTokens(part);
}

export function estimateMessageTokens(message: unknown): number {
  if (!isRecord(message)) return valueTokens(message);
  const content = contentTokens(message.content, 0);
  if (message.role === 'system') return content > 0 ? content + TOKEN_OVERHEAD : 0;
  return sum([content, contentTokens(message.tool_calls, 0), TOKEN_OVERHEAD]);
}

export function estimateMessagesTokens(messages: readonly unknown[]): number {
  return sum(messages.map(estimateMessageTokens));
}

export function isCompactionDue(tokens: number, window: number | null | undefined): boolean {
  return typeof window === 'number' && window > 0 && tokens >= COMPACTION_DUE_RATIO * window;
}

export function normalizeWindow(window: unknown): number | null {
  return isFiniteNumber(window) && window >= 1 ? Math.trunc(window) : null;
}

export interface MeasureRoute {
  provider?: string | null;
  model?: string | null;
}

// A run offers the same tool list at every request; its size is counted once.
const toolListSizes = new WeakMap<readonly unknown[], number>();

function toolListTokens(tools: readonly unknown[]): number {
  let tokens = toolListSizes.get(tools);
  if (tokens === undefined) toolListSizes.set(tools, (tokens = valueTokens(tools)));
  return tokens;
}

/** How a measurement sizes the system prompt and each message; a run keeps one that remembers them. */
export interface ContextSizer {
  system(text: string): number;
  message(message: unknown): number;
}

const FRESH_SIZER: ContextSizer = { system: textTokens, message: estimateMessageTokens };

/**
 * A sizer that counts each message once: the run that holds it never changes a message in place (a changed
 * message is a new object), so a request measures only what it added to the last one.
 */
export function createContextSizer(): ContextSizer {
  const sizes = new WeakMap<object, number>();
  let system: string | null = null;
  let systemTokens = 0;
  return {
    system(text) {
      if (text !== system) {
        system = text;
        systemTokens = textTokens(text);
      }
      return systemTokens;
    },
    message(message) {
      if (!isRecord(message)) return estimateMessageTokens(message);
      let tokens = sizes.get(message);
      if (tokens === undefined) sizes.set(message, (tokens = estimateMessageTokens(message)));
      return tokens;
    },
  };
}

export function measureContext(
  messages: readonly ModelMessage[],
  systemPrompt: string | null | undefined,
  tools: readonly unknown[] | null | undefined,
  reported: number | null | undefined,
  contextWindow: number | null | undefined,
  route?: MeasureRoute | null,
  sizer: ContextSizer = FRESH_SIZER,
): ContextMeasurement {
  let from = 0;
  let systemTokens = 0;
  if (isFilledText(systemPrompt)) {
    systemTokens = sizer.system(systemPrompt) + TOKEN_OVERHEAD;
    if (messages[0]?.role === 'system') from = 1;
  } else if (messages[0]?.role === 'system') {
    systemTokens = sizer.message(messages[0]);
    from = 1;
  }
  const toolsTokens = tools && tools.length > 0 ? TOKEN_OVERHEAD + toolListTokens(tools) : 0;
  const sizes: number[] = [];
  for (let i = from; i < messages.length; i += 1) sizes.push(sizer.message(messages[i]));
  const messageTokens = sum(sizes);
  const projectedTokens = systemTokens + toolsTokens + messageTokens;
  if (projectedTokens - systemTokens - toolsTokens !== messageTokens) {
    throw new Error('tokenMeter: context breakdown does not sum to the projected message-side total');
  }
  const window = normalizeWindow(contextWindow);
  const provider = route?.provider;
  const model = route?.model;
  return Object.freeze({
    projectedTokens,
    reportedTokens: finiteOr(reported, null),
    contextWindow: window,
    occupancy: window !== null ? projectedTokens / window : null,
    breakdown: Object.freeze({ systemTokens, toolsTokens, messageTokens }),
    route: provider && model ? Object.freeze({ provider, model }) : null,
  });
}

export type { ConversationRepair } from '../../sessions/transcript';

/** The repair every sent or stored conversation passes; the same rule as the stored transcript's. */
export function repairConversation(messages: ModelMessage[]) {
  const out = repairStored(messages as unknown as ChatMessage[]);
  return { ...out, messages: out.messages as unknown as ModelMessage[] };
}

/** The short form: the repaired messages only. */
export function repairMessages(messages: ModelMessage[]): ModelMessage[] {
  return repairConversation(messages).messages;
}

/**
 * The context occupancy of a saved session: the last assistant row that reports its input tokens (its raw
 * usage, else `tokensIn`) against the window of that row's model.
 */
export function restoreContextMeasurement(
  rows: readonly TrajectoryStep[],
  contextWindow: number | null | ((model: string | undefined) => number | null | undefined),
): { projectedTokens: number; contextWindow: number | null; occupancy: number | null } | null {
  for (let i = rows.length - 1; i >= 0; i -= 1) {
    const row = rows[i]!;
    if (row.kind !== 'message' || row.role !== 'assistant') continue;
    let projected: number | null = null;
    const raw: unknown = row.rawUsage;
    let usage: unknown = null;
    if (typeof raw === 'string') {
      try {
        usage = JSON.parse(raw);
      } catch {
        usage = null;
      }
    } else usage = raw;
    if (isRecord(usage)) projected = usageInputTokens(usage);
    if (projected === null && typeof row.tokensIn === 'number' && row.tokensIn > 0) projected = row.tokensIn;
    if (projected === null) continue;
    const w = typeof contextWindow === 'function' ? contextWindow(row.model) : contextWindow;
    const window = isFiniteNumber(w) && w > 0 ? w : null;
    return {
      projectedTokens: projected,
      contextWindow: window,
      occupancy: window !== null ? projected / window : null,
    };
  }
  return null;
}
