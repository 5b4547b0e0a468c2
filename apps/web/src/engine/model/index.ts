// The model layer as the run engine uses it: request and stream shapes, the protocol router and the
// responses conversions. The client itself is the page's `ApiClient` (`chat.stream`, `chat.complete`).
export * from './types';
export { MAX_PROBE_MESSAGES, sharedWireRouter, WireRouter, isProtocolUnsupported, endpointRoot } from './wireRouter';
export type { FailureKind, WireSelection, WireSnapshot, RouterStorage } from './wireRouter';
export {
  fromResponsesAnswer,
  normalizeUsage,
  reasoningTextOf,
  ResponsesStreamAdapter,
  toResponsesBody,
} from './responses';
export { SseReader, type SseEvent } from './sse';
