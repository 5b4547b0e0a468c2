export {
  SLASH_COMMANDS,
  SLASH_HELP,
  parseSlashCommand,
  slashSuggestions,
  type SlashCommand,
  type SlashParse,
} from './slash';
export {
  composerSubmitBlocked,
  composerSubmitHint,
  enterAction,
  enterBehaviorOf,
  ENTER_TITLES,
  type EnterBehavior,
} from './submit';
export {
  stashComposerDraft,
  takeComposerDraft,
  useComposerSessionScope,
  restoreAfterFailedSend,
  shouldRestoreComposerFocus,
  type RecoveryRecord,
} from './drafts';
export { useComposerAutosize, usePopoverDismiss } from './hooks';
export { ComposerCapsule, COMPOSER_SCOPE, type ComposerCapsuleProps } from './ComposerCapsule';
export { Composer, COMPOSER_PLACEHOLDER, type ComposerProps } from './Composer';
export {
  MentionChips,
  MentionPopup,
  mentionChipStatus,
  mentionPopupHead,
  STREAMING_MENTION_NOTE,
  type ChipView,
  type ChipStatus,
} from './mentions';
export { ContextRing, formatTokenCount, type ContextMeterValue } from './ContextRing';
export { planAttachments, attachPickerState, MAX_ATTACHMENTS } from './attachments';
export {
  AttachmentPicker,
  AttachmentChips,
  type AttachmentReader,
  type AttachmentPickerProps,
} from './AttachmentPicker';
