export {
  FOLLOW_THRESHOLD_PX,
  USER_SCROLL_INTENT_MS,
  bottomScrollTop,
  createTranscriptGeometryStore,
  transcriptFollow,
  transcriptScroll,
  type FollowAnswer,
  type Geometry,
  type TranscriptGeometryStore,
} from './follow';
export { useTranscriptFollow, type TranscriptFollow } from './useTranscriptFollow';
export { TRANSCRIPT_WINDOW_TURNS } from './transcriptWindow';
export {
  useTranscriptWindow,
  TranscriptWindowSpacer,
  TURN_INDEX_ATTRIBUTE,
  type TranscriptWindow,
} from './useTranscriptWindow';
export {
  DURABLE_TURNS_PAGE_LIMIT,
  applyDurableOutlineEarlierPage,
  applyDurableOutlinePage,
  durableTurnOutlinePath,
  outlineFromEvents,
  turnOutlineEvents,
  type DurableOutlineState,
  type LoadedTurn,
  type OutlineEntry,
  type OutlineEvent,
} from './outline';
export { useDurableTurnOutline, type DurableTurnOutline } from './useDurableTurnOutline';
export { TurnRail, TRANSCRIPT_NAVIGATE_EVENT, RAIL_SCROLL_ATTRIBUTE, type TurnRailProps } from './TurnRail';
