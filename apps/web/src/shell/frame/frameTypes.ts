export type Surface = 'task' | 'media';
export type MainView = 'chat' | 'timeline';
export type InspectorPane = 'artifacts' | 'context';
