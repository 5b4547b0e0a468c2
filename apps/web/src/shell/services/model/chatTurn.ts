// What the deltas of one streamed assistant turn add up to, whatever the provider's way of sending them:
// the answer's text, the tool calls merged from their fragments, and the provider's own members that the
// next request must carry back on the assistant message (several providers refuse a turn without them).
import { isObject } from '../../../values';

/** The answer text of a chat delta: string content, the text parts of a content list, and a refusal. */
export function contentTextOf(delta: unknown): string {
  if (!isObject(delta)) return '';
  let out = '';
  const { content } = delta;
  if (typeof content === 'string') out = content;
  else if (Array.isArray(content)) {
    for (const part of content) {
      if (typeof part === 'string') out += part;
      else if (isObject(part) && (part.type === 'text' || part.type === 'output_text') && typeof part.text === 'string')
        out += part.text;
    }
  }
  if (typeof delta.refusal === 'string') out += delta.refusal;
  return out;
}

/** A part's text: a string, or the texts of a list of text parts. */
function partTextOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (!Array.isArray(value)) return '';
  return value
    .map((p) => (typeof p === 'string' ? p : isObject(p) && typeof p.text === 'string' ? p.text : ''))
    .join('');
}

/** Thinking sent as typed parts of a content list (`{"type":"thinking","thinking":[{"type":"text",…}]}`). */
export function contentThinkingOf(content: unknown): string {
  if (!Array.isArray(content)) return '';
  let out = '';
  for (const part of content) {
    if (!isObject(part) || (part.type !== 'thinking' && part.type !== 'reasoning')) continue;
    out += partTextOf(part.thinking ?? part.reasoning ?? part.text);
  }
  return out;
}

/**
 * A delta in the plain chat shape: a content list becomes its text and a refusal joins the text, as the
 * responses protocol has them; thinking parts are kept as reasoning that every reader of
 * `reasoning_content` sees but that is no member of the provider's and so never goes back to it.
 */
export function plainDelta(delta: Record<string, unknown>): Record<string, unknown> {
  const parts = Array.isArray(delta.content);
  const refusal = typeof delta.refusal === 'string' && delta.refusal !== '';
  if (!parts && !refusal) return delta;
  const { refusal: _refusal, ...rest } = delta;
  const out: Record<string, unknown> = { ...rest, content: contentTextOf(delta) };
  const thinking = contentThinkingOf(delta.content);
  if (thinking !== '' && (typeof delta.reasoning_content !== 'string' || delta.reasoning_content === ''))
    Object.defineProperty(out, 'reasoning_content', { value: thinking, enumerable: false });
  return out;
}

// ---- merging what arrives in pieces ----------------------------------------------------------------

/** Members whose text streams in pieces: their fragments are joined. */
const STREAMED_TEXT = new Set(['reasoning_content', 'reasoning', 'thinking', 'text', 'summary', 'content']);

function isEmptyValue(value: unknown): boolean {
  if (value === null || value === undefined || value === '') return true;
  if (Array.isArray(value)) return value.length === 0;
  return isObject(value) && Object.keys(value).length === 0;
}

function copyOf<T>(value: T): T {
  return value === null || typeof value !== 'object' ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function carriesStreamedText(item: Record<string, unknown>): boolean {
  return [...STREAMED_TEXT].some((key) => typeof item[key] === 'string' && item[key] !== '');
}

/**
 * Items of a streamed list: one with an `index` joins the item of the same index (and type); one without
 * continues the last item of its type while that one is still open (no signature yet) and the new piece
 * brings text or the signature; anything else is a new item.
 */
function mergeItems(list: unknown[], items: unknown[]): unknown[] {
  for (const item of items) {
    if (!isObject(item)) {
      list.push(copyOf(item));
      continue;
    }
    const sameType = (other: Record<string, unknown>) =>
      item.type === undefined || other.type === undefined || other.type === item.type;
    let target: Record<string, unknown> | undefined;
    if (typeof item.index === 'number') {
      target = list.find((o): o is Record<string, unknown> => isObject(o) && o.index === item.index && sameType(o));
    } else {
      const last = list.at(-1);
      const open = isObject(last) && sameType(last) && !(typeof last.signature === 'string' && last.signature !== '');
      const signs = typeof item.signature === 'string' && item.signature !== '';
      if (open && (carriesStreamedText(item) || signs)) target = last;
    }
    if (target) mergeInto(target, item);
    else list.push(copyOf(item));
  }
  return list;
}

function mergedValue(key: string, before: unknown, value: unknown): unknown {
  if (isEmptyValue(before)) return copyOf(value);
  if (typeof before === 'string' && typeof value === 'string') {
    if (STREAMED_TEXT.has(key)) return before + value;
    return value;
  }
  if (Array.isArray(before) && Array.isArray(value)) return mergeItems(before, value);
  if (isObject(before) && isObject(value)) {
    mergeInto(before, value);
    return before;
  }
  return copyOf(value);
}

/** Merges the non-empty members of `piece` into `into`: streamed texts joined, other values the latest. */
function mergeInto(into: Record<string, unknown>, piece: Record<string, unknown>, skip?: ReadonlySet<string>): void {
  for (const [key, value] of Object.entries(piece)) {
    if (skip?.has(key) || isEmptyValue(value)) continue;
    into[key] = mergedValue(key, into[key], value);
  }
}

// ---- tool calls ------------------------------------------------------------------------------------

/** The tool-call fragments of a delta: a list, or the single object some servers send instead. */
export function toolCallDeltasOf(delta: unknown): unknown[] {
  if (!isObject(delta)) return [];
  const { tool_calls: calls } = delta;
  if (Array.isArray(calls)) return calls;
  return isObject(calls) ? [calls] : [];
}

/** A tool call as the provider sent it, unknown members (a thought signature, say) included. */
export interface StreamedToolCall {
  id: string;
  type: string;
  function: { name: string; arguments: string; [member: string]: unknown };
  [member: string]: unknown;
}

/** A call being assembled, with the index its fragments came under (which is never sent back). */
export interface PendingToolCall extends StreamedToolCall {
  index?: number;
}

/** The call as it goes back to the provider: everything it sent but the fragments' index. */
export function sentToolCall(pending: PendingToolCall): StreamedToolCall {
  const { index: _index, ...call } = pending;
  return call;
}

const CALL_MEMBERS = new Set(['index', 'id', 'type', 'function']);
const FUNCTION_MEMBERS = new Set(['name', 'arguments']);

function isWholeJson(text: string): boolean {
  const trimmed = text.trim();
  // Most unfinished arguments fail these two looks without a parse of the text so far.
  if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return false;
  if (!trimmed.endsWith('}') && !trimmed.endsWith(']')) return false;
  try {
    JSON.parse(trimmed);
    return true;
  } catch {
    return false;
  }
}

function argumentsOf(value: unknown): string {
  if (typeof value === 'string') return value;
  return isObject(value) ? JSON.stringify(value) : '';
}

/**
 * Merges one streamed tool-call fragment into the turn's calls. The open call is the latest one at the
 * fragment's index (without an index: the one with its id, else the latest call). A fragment that brings a
 * name starts a new call when its id is another than the open call's, when the open call's arguments are
 * already whole JSON (and it brings more, or another name under no such id), or when it brings another
 * name after arguments began. Any other fragment continues the open call: the call keeps its first id, a
 * repeated name is not added again, and the arguments and the provider's own members are merged in.
 */
export function mergeToolCallDelta(calls: PendingToolCall[], delta: unknown): void {
  if (!isObject(delta)) return;
  const fn = isObject(delta.function) ? delta.function : {};
  const name = typeof fn.name === 'string' ? fn.name : '';
  const args = argumentsOf(fn.arguments);
  const id = typeof delta.id === 'string' ? delta.id : '';
  const index = typeof delta.index === 'number' && Number.isFinite(delta.index) ? delta.index : undefined;
  const latest = (match: (p: PendingToolCall) => boolean) => {
    for (let i = calls.length - 1; i >= 0; i -= 1) if (match(calls[i]!)) return calls[i];
    return undefined;
  };
  // A nameless fragment under an index not seen yet continues a call whose fragments came without one.
  const open =
    index !== undefined
      ? (latest((p) => p.index === index) ?? (name === '' ? latest((p) => p.index === undefined) : undefined))
      : ((id !== '' ? latest((p) => p.id === id) : undefined) ?? calls.at(-1));
  if (open) {
    const call = open;
    const sameId = id !== '' && id === call.id;
    const startsNew =
      name !== '' &&
      ((id !== '' && call.id !== '' && id !== call.id) ||
        (isWholeJson(call.function.arguments) && (args.trim() !== '' || (!sameId && name !== call.function.name))) ||
        (id === '' && call.function.name !== '' && name !== call.function.name && call.function.arguments !== ''));
    if (!startsNew) {
      if (open.index === undefined && index !== undefined) open.index = index;
      if (call.id === '' && id !== '') call.id = id;
      if (name !== '' && name !== call.function.name) call.function.name += name;
      call.function.arguments += args;
      mergeInto(call, delta, CALL_MEMBERS);
      mergeInto(call.function, fn, FUNCTION_MEMBERS);
      return;
    }
  }
  const call: PendingToolCall = {
    ...(index !== undefined ? { index } : {}),
    id,
    type: typeof delta.type === 'string' && delta.type !== '' ? delta.type : 'function',
    function: { name, arguments: args },
  };
  mergeInto(call, delta, CALL_MEMBERS);
  mergeInto(call.function, fn, FUNCTION_MEMBERS);
  calls.push(call);
}

// ---- the provider's own members of the turn -------------------------------------------------------

/** Delta members the turn shows or rebuilds itself. */
const SHOWN_MEMBERS = new Set(['role', 'content', 'refusal', 'tool_calls', 'function_call']);

/**
 * The provider's own members of a turn's deltas (reasoning under any name, thinking blocks with their
 * signatures, reasoning details…), merged as they stream, to go back on the assistant message exactly as
 * the provider sent them. A text member that only repeats its value on every delta is a label of the
 * stream (a channel name, say), not content, and does not go back.
 */
export class TurnFields {
  private readonly values: Record<string, unknown> = {};
  private readonly labels = new Set<string>();

  add(delta: unknown): void {
    if (!isObject(delta)) return;
    for (const [key, value] of Object.entries(delta)) {
      if (SHOWN_MEMBERS.has(key) || isEmptyValue(value)) continue;
      const before = this.values[key];
      if (typeof value === 'string' && !STREAMED_TEXT.has(key)) {
        if (before === value) {
          this.labels.add(key);
          continue;
        }
        this.values[key] = typeof before === 'string' ? before + value : value;
        continue;
      }
      this.values[key] = mergedValue(key, before, value);
    }
  }

  /** The members to send back. */
  members(): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(this.values)) if (!this.labels.has(key)) out[key] = value;
    return out;
  }
}
