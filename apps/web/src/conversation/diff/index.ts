export {
  lineDiff,
  diffLines,
  countChanges,
  countLines,
  isGapMarker,
  MAX_DIFF_LINES,
  GAP_TEXT,
  type DiffLine,
  type DiffResult,
  type DiffOptions,
} from './lineDiff';
export { diffPreviewStats, diffSummary, asDiffPreview, type DiffPreviewData, type DiffPreviewStats } from './stats';
export { DiffPreview, type DiffPreviewProps } from './DiffPreview';
export { DiffViewer, type DiffViewerProps } from './DiffViewer';
export {
  createDiffWorkerClient,
  acquireDiffWorkerClient,
  releaseDiffWorkerClient,
  type DiffWorkerClient,
} from './workerClient';
export type { DiffRequest, DiffReply } from './protocol';
