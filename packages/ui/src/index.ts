export { classNames, type ClassValue } from './class-names';
export {
  MOTION_MS,
  RADIUS_SMALL,
  Z_LAYER,
  EXIT_FRAME_SLACK_MS,
  DIALOG_EXIT_MS,
  DRAWER_EXIT_MS,
  parseDurationMs,
  prefersReducedMotion,
  useReducedMotion,
} from './motion';
export { installStyle, pageStyleNonce } from './dom/install-style';
export { displacedFocus, makeInert, setInert } from './overlay/inert';
export { isDialogOpen, isTopDialog, type OverlayStack } from './overlay/dialog-stack';
export { focusableWithin, keepFocusWithin, nextInCycle } from './overlay/focusable';
export { pluralRu, countRu } from './text/plural';
export { useArmedConfirm, ARMED_CONFIRM_TIMEOUT_MS, type ArmedConfirm } from './hooks/use-armed-confirm';
export {
  Button,
  IconButton,
  type ButtonProps,
  type ButtonVariant,
  type ButtonSize,
  type IconButtonProps,
} from './components/Button';
export { TextField, TextArea, type TextFieldProps, type TextAreaProps } from './components/TextField';
export {
  Panel,
  Badge,
  StatusDot,
  Kbd,
  EmptyState,
  type BadgeVariant,
  type StatusDotState,
  type EmptyStateProps,
} from './components/Display';
export { Switch, type SwitchProps } from './components/Switch';
export { Select, isSelectListOpen, type SelectOption, type SelectProps } from './components/Select';
export { placeSelectList, typeaheadIndex, type ListPlacement } from './components/select-logic';
export { Dialog, type DialogProps, type DialogLayer } from './components/Dialog';
export {
  Skeleton,
  LoadingPlaceholder,
  type SkeletonProps,
  type SkeletonShape,
  type LoadingShape,
} from './components/Skeleton';
export { ICON_PATHS, Icon, StrokeIcon, type IconName } from './components/Icon';
export { BrandMark, GateLogo } from './components/Brand';
export {
  SegmentedControl,
  PrioritySelector,
  type SegmentOption,
  type SegmentedControlProps,
  type Priority,
} from './components/SegmentedControl';
