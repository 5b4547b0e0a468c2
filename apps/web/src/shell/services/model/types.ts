// The chat-completions shapes the engine speaks with every model endpoint, whichever protocol carries them.

export type WireProtocol = 'chat_completions' | 'responses';
/** The protocol choice of a provider or a request; "auto" leaves it to the router. */
export type WireApiChoice = 'auto' | WireProtocol;

export interface ChatToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

export interface ChatContentPart {
  type: string;
  text?: string;
  image_url?: string | { url: string; detail?: string };
  detail?: string;
  [field: string]: unknown;
}

export interface ChatMessage {
  role: 'system' | 'developer' | 'user' | 'assistant' | 'tool' | string;
  content: string | ChatContentPart[] | null;
  tool_calls?: ChatToolCall[];
  tool_call_id?: string;
  name?: string;
  reasoning_content?: string;
  [field: string]: unknown;
}

export interface ChatTool {
  type: 'function' | string;
  function?: { name: string; description?: string; parameters?: unknown; strict?: boolean };
  [field: string]: unknown;
}

export type ChatToolChoice = string | { type: 'function'; function: { name: string } } | Record<string, unknown>;

export interface ChatResponseFormat {
  type: 'text' | 'json_object' | 'json_schema' | string;
  json_schema?: { name?: string; description?: string; schema?: unknown; strict?: boolean };
  [field: string]: unknown;
}

/** A chat-completions request; `wire_api` picks the protocol for this request and is never sent. */
export interface ChatRequest {
  model: string;
  messages: ChatMessage[];
  tools?: ChatTool[];
  tool_choice?: ChatToolChoice;
  max_tokens?: number;
  temperature?: number;
  parallel_tool_calls?: boolean;
  reasoning?: unknown;
  response_format?: ChatResponseFormat;
  stream_options?: Record<string, unknown>;
  stream?: boolean;
  wire_api?: WireApiChoice;
  [field: string]: unknown;
}

export interface ChatUsage {
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  prompt_tokens_details?: { cached_tokens?: number; [field: string]: unknown };
  completion_tokens_details?: { reasoning_tokens?: number; [field: string]: unknown };
  cache_creation_input_tokens?: number;
  cache_write_tokens?: number;
  cache_read_input_tokens?: number;
  cost?: number;
  gateway_cost?: number;
  market_cost?: number;
  [field: string]: unknown;
}

/**
 * One fragment of a streamed tool call. Most servers send `id` and the name on a call's first fragment only;
 * others repeat them, leave out `index`, or add members of their own (merge with `mergeToolCallDelta`).
 */
export interface ChatToolCallDelta {
  index?: number;
  id?: string;
  type?: 'function';
  function?: { name?: string; arguments?: string };
  [field: string]: unknown;
}

export interface ChatDelta {
  role?: string;
  /** Text, or a list of typed parts (text and thinking); read it with `contentTextOf`. */
  content?: string | ChatContentPart[] | null;
  refusal?: string | null;
  /** Reasoning arrives under any of these, depending on the provider (read it with `reasoningTextOf`). */
  reasoning_content?: string | null;
  reasoning?: unknown;
  thinking?: unknown;
  reasoning_details?: unknown[];
  tool_calls?: ChatToolCallDelta[];
  [field: string]: unknown;
}

export interface ChatCompletionChunk {
  id?: string;
  object?: string;
  model?: string;
  created?: number;
  choices?: Array<{ index?: number; delta?: ChatDelta; finish_reason?: string | null; [field: string]: unknown }>;
  usage?: ChatUsage | null;
  [field: string]: unknown;
}

export interface ChatCompletion {
  id: string;
  object: 'chat.completion' | string;
  created: number;
  model: string;
  choices: Array<{
    index: number;
    message: {
      role: 'assistant';
      content: string | null;
      reasoning_content?: string;
      tool_calls?: ChatToolCall[];
      [f: string]: unknown;
    };
    finish_reason: string | null;
  }>;
  usage?: ChatUsage;
  [field: string]: unknown;
}

export interface WireFailover {
  from: WireProtocol;
  to: WireProtocol;
  reason: string;
}

/** What `onDone` learns about a finished stream. */
export interface StreamDoneInfo {
  /** First non-empty finish reason, trimmed and lower-cased. */
  finishReason: string | null;
  /** Stopped by the output limit ("length", "max_tokens", "max_output_tokens"). */
  truncated: boolean;
  filtered: boolean;
  trailingUsage: ChatUsage | null;
  wire: WireProtocol;
  ttftMs: number | null;
  wireFailover: WireFailover | null;
}

/**
 * Callbacks of one streaming call. `onDelta` gets chat-completions chunks in arrival order; exactly one of
 * `onDone` and `onError` follows, unless the caller aborted, in which case none is called.
 */
export interface ChatStreamHandlers {
  onDelta?: (chunk: ChatCompletionChunk) => void;
  onDone?: (usage: ChatUsage | null, info: StreamDoneInfo) => void;
  onError?: (error: Error) => void;
}

/**
 * Codes of the `ApiError`s a chat call ends with (besides the provider's own code or type on error answers).
 * A break after content reached the caller keeps its code (often "stream_failed", "interrupted_stream" or
 * "stream_content_timeout") with `transportAttempts` 1: such a call is never retried.
 */
export type ChatErrorCode =
  | 'request_timeout'
  | 'transport_unavailable'
  | 'html_response'
  | 'response_too_large'
  | 'empty_response'
  | 'invalid_json'
  | 'unauthorized'
  | 'stream_timeout'
  | 'stream_content_timeout'
  | 'invalid_sse'
  | 'sse_event_too_large'
  | 'not_a_stream'
  | 'truncated_stream'
  | 'interrupted_stream'
  | 'stream_failed'
  | 'content_filter'
  | 'provider_error'
  | 'responses_wire_mismatch'
  | 'invalid_models';
