export { ApprovalCard, ALLOW_ALWAYS_TITLE, type ApprovalCardEntry, type ApprovalCardProps } from './ApprovalCard';
export {
  PendingQuestionCard,
  type PendingQuestionCardProps,
  type QuestionCardAnswer,
  type QuestionCardEntry,
} from './PendingQuestionCard';
export { DecisionBars, decisionsAnnouncement, type DecisionBarsProps } from './DecisionBars';
export { formatQuestionCountdown, originLabel, unescapeDisplay } from './cardText';
