export { MarkdownMessage, type MarkdownMessageProps } from './MarkdownMessage';
export { copyText, type CopyOutcome } from './copyText';
export {
  ENTER_HOLD_MS,
  Collapse,
  CollapseBody,
  EnterMotionContext,
  LiveTurnContext,
  Shimmer,
  Swap,
  TranscriptFollowContext,
  createEnterMotion,
  motionAllowed,
  useChanged,
  useCollapsePhase,
  useEnterMotion,
  type CollapsePhase,
  type EnterMotion,
} from './motion';
export {
  parseMarkdown,
  parseIncremental,
  parseStreaming,
  parseInline,
  type Block,
  type InlineSpan,
  type ParseResult,
} from './parse';
