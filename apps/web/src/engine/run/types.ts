// The message and client shapes the run engine works with. The model client and the tool executor are
// passed in by the caller, so only the parts used here are named.
import { isObject as isRecord } from '../../values';
import type { ToolResult } from '../tools/types';

export interface ModelToolCall {
  id: string;
  type?: string;
  function: { name: string; arguments: string };
}

/** A chat-completions message; system messages are allowed here, unlike in the stored transcript. */
export interface ModelMessage {
  role: string;
  content: unknown;
  tool_calls?: ModelToolCall[];
  tool_call_id?: string;
  [extra: string]: unknown;
}

export interface ChatCompletionAnswer {
  choices?: Array<{ message?: { content?: unknown } | null; finish_reason?: unknown } | null>;
  usage?: unknown;
  [extra: string]: unknown;
}

/** What compaction uses of the model client: one non-streaming completion. */
export interface CompletionClient {
  chat: { complete(request: Record<string, unknown>, signal?: AbortSignal): Promise<ChatCompletionAnswer> };
}

/** A tool result as the hooks and the spill read it: any part of the executor's result. */
export type ToolResultLike = Partial<ToolResult>;

export { isRecord };

export function abortError(message: string): DOMException {
  return new DOMException(message, 'AbortError');
}

export { codePointLength } from '../../values';

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).byteLength;
}

/** JSON with object keys sorted at every level; used for call signatures. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(sortKeys(value)) ?? 'null';
}

function sortKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (isRecord(value)) {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort()) out[key] = sortKeys(value[key]);
    return out;
  }
  return value;
}

/** The canonical form of an argument text; a text that does not parse stays as it is. */
export function canonicalArguments(text: string): string {
  try {
    return canonicalJson(JSON.parse(text));
  } catch {
    return text;
  }
}
