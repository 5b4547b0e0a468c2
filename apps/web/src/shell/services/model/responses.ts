// The responses protocol in chat-completions terms: the request body, the stream events turned into chunks
// and the buffered answer turned into a completion. Everything else in the engine sees chat shapes only.
import type {
  ChatCompletion,
  ChatCompletionChunk,
  ChatContentPart,
  ChatDelta,
  ChatMessage,
  ChatRequest,
  ChatToolCall,
  ChatUsage,
} from './types';
import {
  filledTextOf,
  finiteOr,
  isFilledText,
  isFiniteNumber,
  isObject,
  listOf,
  objectOf,
  textOf,
  textOr,
} from '../../../values';
import { contentThinkingOf } from './chatTurn';

type Json = Record<string, unknown>;

function finite(value: unknown): number | undefined {
  return finiteOr(value, undefined);
}

const COPIED_USAGE_NUMBERS = [
  'cache_creation_input_tokens',
  'cache_write_tokens',
  'cache_read_input_tokens',
  'cost',
  'gateway_cost',
  'market_cost',
] as const;

/** Usage of either protocol as chat-completions usage; nothing when no token count is given. */
export function normalizeUsage(usage: unknown): ChatUsage | undefined {
  if (!isObject(usage)) return undefined;
  const prompt = finite(usage.input_tokens) ?? finite(usage.prompt_tokens);
  const completion = finite(usage.output_tokens) ?? finite(usage.completion_tokens);
  const total = finite(usage.total_tokens);
  if (prompt === undefined && completion === undefined && total === undefined) return undefined;
  const out: ChatUsage = {
    prompt_tokens: prompt ?? 0,
    completion_tokens: completion ?? 0,
    total_tokens: total ?? (prompt ?? 0) + (completion ?? 0),
  };
  const detail = (owner: unknown, field: string): number | undefined =>
    isObject(owner) ? finite(owner[field]) : undefined;
  const cached =
    detail(usage.input_tokens_details, 'cached_tokens') ?? detail(usage.prompt_tokens_details, 'cached_tokens');
  if (cached !== undefined) out.prompt_tokens_details = { cached_tokens: cached };
  const reasoning =
    detail(usage.output_tokens_details, 'reasoning_tokens') ??
    detail(usage.completion_tokens_details, 'reasoning_tokens');
  if (reasoning !== undefined) out.completion_tokens_details = { reasoning_tokens: reasoning };
  for (const field of COPIED_USAGE_NUMBERS) {
    const n = finite(usage[field]);
    if (n !== undefined) out[field] = n;
  }
  return out;
}

function firstTextOf(value: unknown): string | null {
  const direct = filledTextOf(value);
  if (direct !== null) return direct;
  if (!isObject(value)) return null;
  for (const field of ['text', 'thinking', 'content', 'summary']) {
    const text = filledTextOf(value[field]);
    if (text !== null) return text;
  }
  return null;
}

/** The reasoning text a chat delta carries, under whichever member the provider uses. */
export function reasoningTextOf(delta: unknown): string {
  if (!isObject(delta)) return '';
  return memberReasoningOf(delta) + contentThinkingOf(delta.content);
}

function memberReasoningOf(delta: Json): string {
  const own = filledTextOf(delta.reasoning_content);
  if (own !== null) return own;
  for (const field of ['reasoning', 'thinking']) {
    const text = firstTextOf(delta[field]);
    if (text !== null) return text;
  }
  if (!Array.isArray(delta.reasoning_details)) return '';
  let out = '';
  for (const detail of delta.reasoning_details) {
    if (!isObject(detail)) continue;
    const text = filledTextOf(detail.text) ?? filledTextOf(detail.thinking);
    if (text !== null) {
      out += text;
      continue;
    }
    if (typeof detail.summary === 'string') out += detail.summary;
    else if (Array.isArray(detail.summary)) {
      out += detail.summary.map((s) => (isObject(s) && typeof s.text === 'string' ? s.text : textOf(s))).join('');
    }
  }
  return out;
}

// ---- request ---------------------------------------------------------------------------------------

function messageText(message: ChatMessage): string {
  const { content } = message;
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((part) => (typeof part === 'string' ? part : isObject(part) ? textOf(part.text) : '')).join('');
}

function userContent(content: ChatMessage['content']): unknown {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return messageText({ role: 'user', content });
  const out: unknown[] = [];
  for (const part of content as unknown[]) {
    if (typeof part === 'string') {
      out.push({ type: 'input_text', text: part });
      continue;
    }
    if (!isObject(part)) continue;
    const type = textOf(part.type);
    if (type === 'text' || type === 'input_text') {
      out.push({ type: 'input_text', text: textOf(part.text) });
    } else if (type === 'image_url') {
      const image = part.image_url;
      const url = typeof image === 'string' ? image : isObject(image) ? textOr(image.url, null) : null;
      if (url === null) continue;
      const detail = (isObject(image) ? image.detail : undefined) ?? part.detail;
      out.push({ type: 'input_image', image_url: url, ...(detail !== undefined ? { detail } : {}) });
    } else if (type === 'input_image') {
      out.push({
        type: 'input_image',
        image_url: part.image_url,
        ...(part.detail !== undefined ? { detail: part.detail } : {}),
      });
    } else if (type !== '') {
      out.push({ ...part });
    }
  }
  return out;
}

function argumentsText(value: unknown): string {
  if (typeof value === 'string') return value;
  return JSON.stringify(value ?? {});
}

function responsesTools(tools: unknown[]): unknown[] {
  return tools.map((tool) => {
    if (!isObject(tool)) return tool;
    if (tool.type === 'function' && isObject(tool.function)) {
      const fn = tool.function;
      const description = filledTextOf(fn.description);
      return {
        type: 'function',
        name: fn.name,
        ...(description !== null ? { description } : {}),
        parameters: fn.parameters ?? { type: 'object', properties: {} },
        strict: false,
      };
    }
    return { ...tool };
  });
}

function responsesFormat(format: unknown): unknown {
  if (!isObject(format)) return undefined;
  const type = textOf(format.type);
  if (type === 'text' || type === 'json_object') return { format: { type } };
  if (type === 'json_schema') {
    const source = isObject(format.json_schema) ? format.json_schema : format;
    const out: Json = { type: 'json_schema' };
    for (const field of ['name', 'description', 'schema', 'strict'])
      if (source[field] !== undefined) out[field] = source[field];
    return { format: out };
  }
  return type !== '' ? { format } : undefined;
}

function responsesToolChoice(choice: unknown): unknown {
  if (typeof choice === 'string') return choice;
  if (isObject(choice) && choice.type === 'function' && isObject(choice.function)) {
    return { type: 'function', name: choice.function.name };
  }
  return isObject(choice) ? { ...choice } : choice;
}

/** The responses request body of a chat request. */
export function toResponsesBody(request: ChatRequest, stream: boolean): Json {
  const instructions: string[] = [];
  const input: unknown[] = [];
  let leading = true;
  for (const message of request.messages ?? []) {
    const text = messageText(message);
    if (message.role === 'system') {
      if (leading) {
        if (text.trim() !== '') instructions.push(text);
      } else if (text !== '') {
        input.push({ type: 'message', role: 'developer', content: text });
      }
      continue;
    }
    leading = false;
    if (message.role === 'user') {
      input.push({ type: 'message', role: 'user', content: userContent(message.content) });
    } else if (message.role === 'assistant') {
      if (text !== '') input.push({ type: 'message', role: 'assistant', content: [{ type: 'output_text', text }] });
      for (const call of message.tool_calls ?? []) {
        input.push({
          type: 'function_call',
          call_id: textOf(call.id),
          name: call.function?.name,
          arguments: argumentsText(call.function?.arguments),
        });
      }
    } else if (message.role === 'tool') {
      const content = message.content;
      input.push({
        type: 'function_call_output',
        call_id: textOf(message.tool_call_id),
        output:
          typeof content === 'string'
            ? content
            : content === null || content === undefined
              ? ''
              : JSON.stringify(content),
      });
    } else if (text !== '') {
      input.push({ type: 'message', role: message.role, content: text });
    }
  }
  const body: Json = { model: request.model, stream, store: false };
  if (instructions.length > 0) body.instructions = instructions.join('\n\n');
  body.input = input;
  if (request.max_tokens !== undefined) body.max_output_tokens = request.max_tokens;
  if (request.temperature !== undefined) body.temperature = request.temperature;
  if (request.parallel_tool_calls !== undefined) body.parallel_tool_calls = request.parallel_tool_calls;
  if (request.reasoning !== undefined) body.reasoning = request.reasoning;
  const text = responsesFormat(request.response_format);
  if (text !== undefined) body.text = text;
  if (Array.isArray(request.tools) && request.tools.length > 0) body.tools = responsesTools(request.tools);
  if (request.tool_choice !== undefined) body.tool_choice = responsesToolChoice(request.tool_choice);
  return body;
}

// ---- stream ----------------------------------------------------------------------------------------

export interface ResponsesStreamError {
  message: string;
  code?: string;
  type?: string;
}

export interface AdapterOutput {
  delta?: ChatCompletionChunk;
  done?: boolean;
  error?: ResponsesStreamError;
  countsAsTtft: boolean;
}

interface ToolEntry {
  index: number;
  callId: string;
  name: string;
  streamedArgs: boolean;
}

function incompleteReason(details: unknown): string {
  const reason = isObject(details) ? filledTextOf(details.reason) : null;
  if (reason === null || reason === 'max_output_tokens' || reason === 'max_tokens') return 'length';
  return reason;
}

function codeText(value: unknown): string | undefined {
  if (typeof value === 'string') return value;
  if (isFiniteNumber(value)) return String(value);
  return undefined;
}

function deltaTextOf(event: Json): string {
  const { delta } = event;
  if (typeof delta === 'string') return delta;
  if (isObject(delta)) {
    for (const field of ['text', 'thinking', 'summary']) if (typeof delta[field] === 'string') return delta[field];
  }
  return '';
}

function partTexts(content: unknown, wantRefusal = true): Array<{ index: number; text: string }> {
  if (typeof content === 'string') return [{ index: 0, text: content }];
  if (!Array.isArray(content)) return [];
  const out: Array<{ index: number; text: string }> = [];
  content.forEach((part, index) => {
    if (!isObject(part)) return;
    if (part.type === 'output_text' || part.type === 'text') out.push({ index, text: textOf(part.text) });
    else if (wantRefusal && part.type === 'refusal') {
      const text = typeof part.refusal === 'string' ? part.refusal : textOf(part.text);
      out.push({ index, text });
    }
  });
  return out;
}

function reasoningParts(content: unknown): Array<{ index: number; text: string }> {
  if (typeof content === 'string') return [{ index: 0, text: content }];
  if (!Array.isArray(content)) return [];
  const out: Array<{ index: number; text: string }> = [];
  content.forEach((part, index) => {
    if (typeof part === 'string') out.push({ index, text: part });
    else if (isObject(part)) {
      const text = typeof part.text === 'string' ? part.text : textOr(part.thinking, null);
      if (text !== null) out.push({ index, text });
    }
  });
  return out;
}

/** Turns responses stream events into chat-completions chunks; never throws. */
export class ResponsesStreamAdapter {
  responseId: string | null = null;
  model: string | null = null;
  private readonly toolsByKey = new Map<string, ToolEntry>();
  private readonly toolsByOutput = new Map<number, ToolEntry>();
  private nextToolIndex = 0;
  private readonly textDelivered = new Set<string>();
  private readonly reasoningDelivered = new Set<string>();
  /** The reasoning item and summary part that last gave summary text. */
  private lastSummary: string | null = null;
  private sawToolCall = false;

  feed(eventName: string | null, data: unknown): AdapterOutput {
    try {
      return this.step(eventName, data);
    } catch {
      return { countsAsTtft: false };
    }
  }

  private chunk(delta: ChatDelta, finishReason: string | null = null, usage?: ChatUsage): ChatCompletionChunk {
    const chunk: ChatCompletionChunk = {
      object: 'chat.completion.chunk',
      choices: [{ index: 0, delta, finish_reason: finishReason }],
    };
    if (this.responseId !== null) chunk.id = this.responseId;
    if (this.model !== null) chunk.model = this.model;
    if (usage) chunk.usage = usage;
    // Key order as a chat chunk has it: id, object, model, choices, usage.
    return {
      ...(chunk.id !== undefined ? { id: chunk.id } : {}),
      object: chunk.object,
      ...(chunk.model !== undefined ? { model: chunk.model } : {}),
      choices: chunk.choices,
      ...(usage ? { usage } : {}),
    };
  }

  private content(text: string): AdapterOutput {
    if (text === '') return { countsAsTtft: false };
    return { delta: this.chunk({ content: text }), countsAsTtft: true };
  }

  private reasoning(text: string): AdapterOutput {
    if (text === '') return { countsAsTtft: false };
    return { delta: this.chunk({ reasoning_content: text }), countsAsTtft: true };
  }

  /** Summary text; a new summary part, or another item's summary, starts on a line of its own as at an item's end. */
  private summaryPiece(event: Json, text: string): string {
    if (text === '') return text;
    const key = `${ResponsesStreamAdapter.reasoningBases(event)[0]!}|${finite(event.summary_index) ?? 0}`;
    const last = this.lastSummary;
    this.lastSummary = key;
    return last !== null && last !== key ? `\n${text}` : text;
  }

  private tool(delta: ChatDelta['tool_calls']): AdapterOutput {
    return { delta: this.chunk({ tool_calls: delta ?? [] }), countsAsTtft: true };
  }

  private noteIds(event: Json): void {
    const response = objectOf(event.response);
    const id = filledTextOf(response?.id) ?? filledTextOf(event.response_id);
    const model = filledTextOf(response?.model) ?? filledTextOf(event.model);
    if (id !== null) this.responseId = id;
    if (model !== null) this.model = model;
  }

  private static itemKey(event: Json, item?: Json): string {
    const id = filledTextOf(item?.id) ?? filledTextOf(event.item_id);
    if (id !== null) return id;
    const output = finite(event.output_index);
    return output !== undefined ? `out:${output}` : 'out:0';
  }

  private static textKeys(event: Json): string[] {
    const contentIndex = finite(event.content_index) ?? 0;
    const keys: string[] = [];
    const itemId = filledTextOf(event.item_id);
    if (itemId !== null) keys.push(`${itemId}:${contentIndex}`);
    const output = finite(event.output_index);
    if (output !== undefined) keys.push(`out:${output}:${contentIndex}`);
    if (keys.length === 0) keys.push(`out:0:${contentIndex}`);
    return keys;
  }

  private static reasoningBases(event: Json, item?: Json): string[] {
    const bases: string[] = [];
    const itemId = filledTextOf(item?.id) ?? filledTextOf(event.item_id);
    if (itemId !== null) bases.push(itemId);
    const output = finite(event.output_index);
    if (output !== undefined) bases.push(`out:${output}`);
    if (bases.length === 0) bases.push('out:0');
    return bases;
  }

  private marked(set: Set<string>, keys: string[]): boolean {
    return keys.some((k) => set.has(k));
  }

  private mark(set: Set<string>, keys: string[]): void {
    for (const k of keys) set.add(k);
  }

  private reasoningKeys(event: Json, part: string, item?: Json): string[] {
    return ResponsesStreamAdapter.reasoningBases(event, item).map((b) => `${b}:${part}`);
  }

  private entryFor(event: Json, item?: Json): ToolEntry | undefined {
    const key = ResponsesStreamAdapter.itemKey(event, item);
    const byKey = this.toolsByKey.get(key);
    if (byKey) return byKey;
    const output = finite(event.output_index);
    return output !== undefined ? this.toolsByOutput.get(output) : undefined;
  }

  private newEntry(event: Json, item: Json | undefined, callId: string, name: string, streamed: boolean): ToolEntry {
    const key = ResponsesStreamAdapter.itemKey(event, item);
    const entry: ToolEntry = { index: this.nextToolIndex++, callId, name, streamedArgs: streamed };
    this.toolsByKey.set(key, entry);
    const output = finite(event.output_index);
    if (output !== undefined) this.toolsByOutput.set(output, entry);
    this.sawToolCall = true;
    return entry;
  }

  private finishCall(
    event: Json,
    item: Json | undefined,
    args: unknown,
    name: unknown,
    callId: unknown,
  ): AdapterOutput {
    const argsText = args === undefined || args === null ? '' : typeof args === 'string' ? args : JSON.stringify(args);
    const givenName = filledTextOf(name) ?? '';
    const givenCallId = filledTextOf(callId);
    const entry = this.entryFor(event, item);
    if (!entry) {
      const key = ResponsesStreamAdapter.itemKey(event, item);
      const created = this.newEntry(event, item, givenCallId ?? key, givenName, argsText !== '');
      return this.tool([
        {
          index: created.index,
          id: created.callId,
          type: 'function',
          function: { name: created.name, arguments: argsText },
        },
      ]);
    }
    const fn: { name?: string; arguments?: string } = {};
    const delta: NonNullable<ChatDelta['tool_calls']>[number] = { index: entry.index };
    if (givenCallId !== null && givenCallId !== entry.callId) {
      entry.callId = givenCallId;
      delta.id = givenCallId;
    }
    if (entry.name === '' && givenName !== '') {
      entry.name = givenName;
      fn.name = givenName;
    }
    if (!entry.streamedArgs && argsText !== '') {
      entry.streamedArgs = true;
      fn.arguments = argsText;
    }
    if (fn.name !== undefined || fn.arguments !== undefined) delta.function = fn;
    if (delta.id === undefined && delta.function === undefined) return { countsAsTtft: false };
    return this.tool([delta]);
  }

  private step(eventName: string | null, data: unknown): AdapterOutput {
    if (!isObject(data)) {
      if (eventName === 'error') {
        const message = isFilledText(data) ? data : 'Responses API error';
        return { error: { message }, countsAsTtft: false };
      }
      return { countsAsTtft: false };
    }
    const type = filledTextOf(data.type) ?? eventName ?? '';
    this.noteIds(data);
    if (
      type === 'response.created' ||
      type === 'response.in_progress' ||
      type === 'response.queued' ||
      type.startsWith('response.content_part.') ||
      type.startsWith('response.reasoning_summary_part.') ||
      type.startsWith('response.reasoning_part.')
    ) {
      return { countsAsTtft: false };
    }
    switch (type) {
      case 'response.output_text.delta':
      case 'response.refusal.delta': {
        const text = deltaTextOf(data);
        this.mark(this.textDelivered, ResponsesStreamAdapter.textKeys(data));
        return this.content(text);
      }
      case 'response.output_text.done':
      case 'response.refusal.done': {
        const keys = ResponsesStreamAdapter.textKeys(data);
        if (this.marked(this.textDelivered, keys)) return { countsAsTtft: false };
        this.mark(this.textDelivered, keys);
        const text = type === 'response.refusal.done' ? (filledTextOf(data.refusal) ?? data.text) : data.text;
        return this.content(textOf(text));
      }
      case 'response.reasoning_summary_text.delta':
      case 'response.reasoning_text.delta': {
        const summary = type === 'response.reasoning_summary_text.delta';
        const part = summary
          ? `summary:${finite(data.summary_index) ?? 0}`
          : `content:${finite(data.content_index) ?? 0}`;
        this.mark(this.reasoningDelivered, [
          ...this.reasoningKeys(data, part),
          ...this.reasoningKeys(data, summary ? 'summary' : 'content'),
        ]);
        return this.reasoning(summary ? this.summaryPiece(data, deltaTextOf(data)) : deltaTextOf(data));
      }
      case 'response.reasoning_summary_text.done':
      case 'response.reasoning_text.done': {
        const summary = type === 'response.reasoning_summary_text.done';
        const part = summary
          ? `summary:${finite(data.summary_index) ?? 0}`
          : `content:${finite(data.content_index) ?? 0}`;
        const keys = this.reasoningKeys(data, part);
        if (this.marked(this.reasoningDelivered, keys)) return { countsAsTtft: false };
        this.mark(this.reasoningDelivered, [...keys, ...this.reasoningKeys(data, summary ? 'summary' : 'content')]);
        const text = filledTextOf(data.text) ?? filledTextOf(data.reasoning) ?? filledTextOf(data.content) ?? '';
        return this.reasoning(summary ? this.summaryPiece(data, text) : text);
      }
      case 'response.reasoning.delta': {
        const i = finite(data.content_index) ?? finite(data.summary_index) ?? 0;
        this.mark(this.reasoningDelivered, [
          ...this.reasoningKeys(data, `reasoning:${i}`),
          ...this.reasoningKeys(data, 'any'),
        ]);
        return this.reasoning(deltaTextOf(data));
      }
      case 'response.reasoning.done': {
        const i = finite(data.content_index) ?? finite(data.summary_index) ?? 0;
        const keys = [...this.reasoningKeys(data, `reasoning:${i}`), ...this.reasoningKeys(data, 'any')];
        if (this.marked(this.reasoningDelivered, keys)) return { countsAsTtft: false };
        this.mark(this.reasoningDelivered, keys);
        const text = filledTextOf(data.text) ?? filledTextOf(data.reasoning) ?? filledTextOf(data.content) ?? '';
        return this.reasoning(text);
      }
      case 'response.output_item.added': {
        const item = objectOf(data.item);
        if (!item || item.type !== 'function_call') return { countsAsTtft: false };
        const key = ResponsesStreamAdapter.itemKey(data, item);
        if (this.toolsByKey.has(key)) return { countsAsTtft: false };
        const args = filledTextOf(item.arguments) ?? '';
        const entry = this.newEntry(
          data,
          item,
          filledTextOf(item.call_id) ?? key,
          filledTextOf(item.name) ?? '',
          args !== '',
        );
        return this.tool([
          { index: entry.index, id: entry.callId, type: 'function', function: { name: entry.name, arguments: args } },
        ]);
      }
      case 'response.function_call_arguments.delta': {
        const text = deltaTextOf(data);
        if (text === '') return { countsAsTtft: false };
        const known = this.entryFor(data);
        if (!known) {
          const key = ResponsesStreamAdapter.itemKey(data);
          const entry = this.newEntry(
            data,
            undefined,
            filledTextOf(data.call_id) ?? key,
            filledTextOf(data.name) ?? '',
            true,
          );
          return this.tool([
            {
              index: entry.index,
              id: entry.callId,
              type: 'function',
              function: { ...(entry.name !== '' ? { name: entry.name } : {}), arguments: text },
            },
          ]);
        }
        known.streamedArgs = true;
        return this.tool([{ index: known.index, function: { arguments: text } }]);
      }
      case 'response.function_call_arguments.done':
        return this.finishCall(data, undefined, data.arguments, data.name, data.call_id);
      case 'response.output_item.done':
        return this.itemDone(data);
      case 'response.completed': {
        const response = objectOf(data.response);
        const output = Array.isArray(response?.output) ? response.output : [];
        const calls = this.sawToolCall || output.some((o) => isObject(o) && o.type === 'function_call');
        const usage = normalizeUsage(response?.usage ?? data.usage);
        return { delta: this.chunk({}, calls ? 'tool_calls' : 'stop', usage), done: true, countsAsTtft: false };
      }
      case 'response.incomplete': {
        const response = objectOf(data.response);
        const reason = incompleteReason(response?.incomplete_details ?? data.incomplete_details);
        const usage = normalizeUsage(response?.usage ?? data.usage);
        return { delta: this.chunk({}, reason, usage), done: true, countsAsTtft: false };
      }
      case 'response.failed':
      case 'error':
        return { error: this.errorOf(type, data), countsAsTtft: false };
      default:
        return { countsAsTtft: false };
    }
  }

  private errorOf(type: string, data: Json): ResponsesStreamError {
    const response = objectOf(data.response);
    const source = response?.error ?? data.error;
    const fallback = type === 'response.failed' ? 'Response failed' : 'Responses API error';
    if (typeof source === 'string') return { message: source };
    if (isObject(source)) {
      const code = codeText(source.code);
      const kind = filledTextOf(source.type);
      return {
        message: filledTextOf(source.message) ?? fallback,
        ...(code !== undefined ? { code } : {}),
        ...(kind !== null ? { type: kind } : {}),
      };
    }
    const code = codeText(data.code);
    const kind = filledTextOf(data.error_type);
    return {
      message: filledTextOf(data.message) ?? fallback,
      ...(code !== undefined ? { code } : {}),
      ...(kind !== null ? { type: kind } : {}),
    };
  }

  private itemDone(data: Json): AdapterOutput {
    const item = objectOf(data.item);
    if (!item) return { countsAsTtft: false };
    if (item.type === 'function_call') return this.finishCall(data, item, item.arguments, item.name, item.call_id);
    if (item.type === 'message') {
      const itemId = filledTextOf(item.id);
      const output = finite(data.output_index);
      let text = '';
      for (const part of partTexts(item.content)) {
        const keys: string[] = [];
        if (itemId !== null) keys.push(`${itemId}:${part.index}`);
        if (output !== undefined) keys.push(`out:${output}:${part.index}`);
        if (keys.length === 0) keys.push(`out:0:${part.index}`);
        if (this.marked(this.textDelivered, keys)) continue;
        this.mark(this.textDelivered, keys);
        text += part.text;
      }
      return this.content(text);
    }
    if (item.type === 'reasoning') {
      if (this.marked(this.reasoningDelivered, this.reasoningKeys(data, 'any', item))) return { countsAsTtft: false };
      const summaryDelivered = this.marked(this.reasoningDelivered, this.reasoningKeys(data, 'summary', item));
      const contentDelivered = this.marked(this.reasoningDelivered, this.reasoningKeys(data, 'content', item));
      const pick = (parts: Array<{ index: number; text: string }>, prefix: string) =>
        parts
          .filter((p) => !this.marked(this.reasoningDelivered, this.reasoningKeys(data, `${prefix}:${p.index}`, item)))
          .map((p) => p.text)
          .filter((t) => t !== '')
          .join('\n');
      let text = '';
      if (!summaryDelivered) text = pick(reasoningParts(item.content), 'content');
      if (text === '' && !contentDelivered) text = pick(reasoningParts(item.summary), 'summary');
      this.mark(this.reasoningDelivered, this.reasoningKeys(data, 'any', item));
      return this.reasoning(text);
    }
    return { countsAsTtft: false };
  }
}

// ---- buffered answer -------------------------------------------------------------------------------

/** A buffered responses answer as a chat completion; throws on a failed or malformed answer. */
export function fromResponsesAnswer(answer: unknown): ChatCompletion {
  if (!isObject(answer)) throw new Error('Invalid Responses API response: expected a JSON object');
  if (answer.status === 'failed' || (answer.error !== null && answer.error !== undefined)) {
    const error = isObject(answer.error) ? answer.error : {};
    const message =
      filledTextOf(typeof answer.error === 'string' ? answer.error : error.message) ?? 'Responses API request failed';
    const code = codeText(error.code);
    const kind = filledTextOf(error.type);
    let text = `Responses API error: ${message}`;
    if (code !== undefined) text += ` (code: ${code})`;
    if (kind !== null && kind !== code) text += ` [${kind}]`;
    throw new Error(text);
  }
  const texts: string[] = [];
  const reasoning: string[] = [];
  const calls: ChatToolCall[] = [];
  for (const item of listOf(answer.output)) {
    if (!isObject(item)) continue;
    if (item.type === 'message') {
      const parts = partTexts(item.content);
      for (const p of parts) texts.push(p.text);
    } else if (item.type === 'reasoning') {
      const content = reasoningParts(item.content).map((p) => p.text);
      const summary = reasoningParts(item.summary).map((p) => p.text);
      if (content.length > 0) reasoning.push(content.join('\n'));
      else if (summary.length > 0) reasoning.push(summary.join('\n'));
      else if (typeof item.text === 'string') reasoning.push(item.text);
    } else if (item.type === 'function_call') {
      const id = filledTextOf(item.call_id) ?? filledTextOf(item.id) ?? `call_${calls.length}`;
      const args =
        typeof item.arguments === 'string'
          ? item.arguments
          : isObject(item.arguments)
            ? JSON.stringify(item.arguments)
            : '{}';
      calls.push({
        id,
        type: 'function',
        function: { name: textOf(item.name), arguments: args },
      });
    }
  }
  if (texts.length === 0 && filledTextOf(answer.output_text) !== null) texts.push(answer.output_text as string);
  const text = texts.join('');
  const message: ChatCompletion['choices'][number]['message'] = {
    role: 'assistant',
    content: text !== '' ? text : calls.length > 0 ? null : '',
  };
  if (reasoning.length > 0) message.reasoning_content = reasoning.join('\n');
  if (calls.length > 0) message.tool_calls = calls;
  const finish =
    answer.status === 'incomplete'
      ? incompleteReason(answer.incomplete_details)
      : calls.length > 0
        ? 'tool_calls'
        : 'stop';
  return {
    id: textOf(answer.id),
    object: 'chat.completion',
    created: finite(answer.created_at) ?? finite(answer.created) ?? 0,
    model: textOf(answer.model),
    choices: [{ index: 0, message, finish_reason: finish }],
    usage: normalizeUsage(answer.usage) ?? { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0 },
  };
}

export type { ChatContentPart };
