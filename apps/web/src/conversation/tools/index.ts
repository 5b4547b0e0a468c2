export {
  classifyToolOutcome,
  continuationNote,
  failureRoles,
  outcomeInputOf,
  resultLooksFailed,
  stepTruncationNote,
  summarizeToolOutcomes,
  truncationKind,
  OUTPUT_TRUNCATION_NOTE,
  type FailureRole,
  type OutcomeInput,
  type OutcomeKind,
  type OutcomeSummary,
  type ToolOutcome,
} from './outcome';
export { toolMetaSummary, isMetaTool, META_TOOLS, type MetaSummary } from './meta';
export { rowOutcome, rowStatus, STATUS_WORDS, type RowStatus, type ToolRowStep } from './rowText';
export { ToolStreamRow, CopyButton, type ToolStreamRowProps } from './ToolStreamRow';
export { ExecutionStatusSummary } from './ExecutionStatusSummary';
export { StepTabs, ToolCallRow, BashCallRow, type StepTabsProps, type SubagentEntry } from './StepTabs';
export { ReasoningBlock, type ReasoningBlockProps } from './ReasoningBlock';
export { toolRowOf, bashRowOf, type ToolStep, type BashStep } from './steps';
