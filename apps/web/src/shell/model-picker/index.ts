// The model picker and the task controls the composer and the settings panel place.
export { ModelPicker, type ModelPickerProps, type TriggerRenderProps } from './ModelPicker';
export { ModelControl, controlItems, type ModelControlProps } from './ModelControl';
export {
  TaskSettingsControl,
  type AgentChoice,
  type AgentRunMode,
  type TaskSettingsControlProps,
} from './TaskSettingsControl';
export { AccessControl, type AccessControlProps } from './AccessControl';
export { FullAccessConfirm } from './FullAccessConfirm';
export { modelSelectorState, type ModelOption, type SelectorState } from './selectorState';
export { itemFromCatalogEntry, type ModelPickerItem } from './modelItems';
export { ACCESS_MODES, type AccessMode } from './access';
export { FAVORITES_KEY } from './favorites';
export { TaskControlsBar } from './TaskControlsBar';
