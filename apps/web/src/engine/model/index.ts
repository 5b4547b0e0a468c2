// The model layer as the run engine uses it: request and stream shapes, the protocol router and the
// responses conversions. The client itself is the page's `ApiClient` (`chat.stream`, `chat.complete`).
export * from '../../shell/services/model/types';
export {
  MAX_PROBE_MESSAGES,
  sharedWireRouter,
  WireRouter,
  isProtocolUnsupported,
  endpointRoot,
} from '../../shell/services/model/wireRouter';
export type { FailureKind, WireSelection, WireSnapshot, RouterStorage } from '../../shell/services/model/wireRouter';
export {
  fromResponsesAnswer,
  normalizeUsage,
  reasoningTextOf,
  ResponsesStreamAdapter,
  toResponsesBody,
} from '../../shell/services/model/responses';
export { SseReader, type SseEvent } from '../../shell/services/model/sse';
