// What a streaming call made of a stream, gathered for assertions: the text, the reasoning, the tool calls
// joined by index, and how the call ended.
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
  return new Promise((resolve) => {
    client.chat.stream(
      request,
      {
        onDelta: (chunk) => {
          out.chunks.push(chunk);
          const delta = chunk.choices?.[0]?.delta;
          if (!delta) return;
          if (typeof delta.content === 'string') out.text += delta.content;
          out.reasoning += reasoningTextOf(delta);
          for (const call of delta.tool_calls ?? []) {
            const index = call.index ?? 0;
            let entry = out.toolCalls.find((c) => c.index === index);
            if (!entry) {
              entry = { index, id: '', name: '', arguments: '' };
              out.toolCalls.push(entry);
            }
            if (call.id) entry.id = call.id;
            if (call.function?.name) entry.name += call.function.name;
            if (call.function?.arguments) entry.arguments += call.function.arguments;
          }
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
