// What a streaming call made of a stream, gathered for assertions: the text, the reasoning, the tool calls
// merged as the run loop merges them, and how the call ended.
import { contentTextOf, mergeToolCallDelta, toolCallDeltasOf, type PendingToolCall } from '../../model/chatTurn';
import { reasoningTextOf } from '../../model/responses';
import type { ChatCompletionChunk, ChatRequest, ChatUsage, StreamDoneInfo } from '../../model/types';
import type { ApiClient } from '../apiClient';
import type { ApiError } from '../apiError';

export interface Collected {
  chunks: ChatCompletionChunk[];
  text: string;
  reasoning: string;
  toolCalls: Array<{ index: number; id: string; name: string; arguments: string }>;
  usage: ChatUsage | null;
  info: StreamDoneInfo | null;
  error: ApiError | null;
  /** How many of onDone and onError were called (exactly one is expected). */
  endings: number;
}

export function collectStream(client: ApiClient, request: ChatRequest, signal?: AbortSignal): Promise<Collected> {
  const out: Collected = {
    chunks: [],
    text: '',
    reasoning: '',
    toolCalls: [],
    usage: null,
    info: null,
    error: null,
    endings: 0,
  };
  const pending: PendingToolCall[] = [];
  const settle = () => {
    out.toolCalls = pending.map((call, at) => ({
      index: call.index ?? at,
      id: call.id,
      name: call.function.name,
      arguments: call.function.arguments,
    }));
  };
  return new Promise((resolve) => {
    client.chat.stream(
      request,
      {
        onDelta: (chunk) => {
          out.chunks.push(chunk);
          const delta = chunk.choices?.[0]?.delta;
          if (!delta) return;
          out.text += contentTextOf(delta);
          out.reasoning += reasoningTextOf(delta);
          for (const call of toolCallDeltasOf(delta)) mergeToolCallDelta(pending, call);
          settle();
        },
        onDone: (usage, info) => {
          out.usage = usage;
          out.info = info;
          out.endings += 1;
          resolve(out);
        },
        onError: (error) => {
          out.error = error as ApiError;
          out.endings += 1;
          resolve(out);
        },
      },
      signal,
    );
  });
}
