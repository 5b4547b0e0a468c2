// The end-of-stream facts a fake streaming client reports for a plain, complete chat answer.
import type { StreamDoneInfo } from '../types';

export function plainDoneInfo(finishReason: string): StreamDoneInfo {
  return {
    finishReason,
    truncated: false,
    filtered: false,
    trailingUsage: null,
    wire: 'chat_completions',
    ttftMs: 1,
    wireFailover: null,
  };
}
