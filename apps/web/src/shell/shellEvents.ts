// Window events through which any part of the page asks the frame to open something.

export const OPEN_SETTINGS_EVENT = 'quorbench:open-settings';
export const OPEN_INSPECTOR_EVENT = 'quorbench:open-inspector';
export const REPLAY_ONBOARDING_EVENT = 'quorbench:replay-onboarding';
export const OPEN_HELP_EVENT = 'quorbench:open-help';
export const OPEN_DELEGATION_EVENT = 'quorbench:open-delegation';
export const COMPANION_ACTIVATE_EVENT = 'quor:companion-activate';

export const SETTINGS_SECTIONS = [
  'models',
  'providers',
  'access',
  'input',
  'extensions',
  'agents',
  'data',
  'support',
  'help',
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export const INSPECTOR_TABS = ['overview', 'diff', 'terminal', 'files', 'context', 'test', 'results'] as const;
export type InspectorTab = (typeof INSPECTOR_TABS)[number];

export const CONTEXT_SUB_TABS = ['files', 'threads', 'graph', 'jobs'] as const;
export type ContextSubTab = (typeof CONTEXT_SUB_TABS)[number];

export interface OpenSettingsDetail {
  section: SettingsSection;
}
export interface OpenInspectorDetail {
  tab: InspectorTab;
  contextSubTab?: ContextSubTab;
}
export interface OpenDelegationDetail {
  objective?: string;
}

function oneOf<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === 'string' && (list as readonly string[]).includes(value);
}

/** Any detail reads as a valid one: unknown sections and tabs take the defaults, unknown sub-tabs are dropped. */
export function normaliseSettingsDetail(detail: unknown): OpenSettingsDetail {
  const section = (detail as { section?: unknown } | null)?.section;
  return { section: oneOf(SETTINGS_SECTIONS, section) ? section : 'models' };
}

export function normaliseInspectorDetail(detail: unknown): OpenInspectorDetail {
  const raw = (detail ?? {}) as { tab?: unknown; contextSubTab?: unknown };
  const tab = oneOf(INSPECTOR_TABS, raw.tab) ? raw.tab : 'diff';
  return oneOf(CONTEXT_SUB_TABS, raw.contextSubTab) ? { tab, contextSubTab: raw.contextSubTab } : { tab };
}

function trimmedObjective(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const trimmed = value.trim();
  return trimmed === '' ? undefined : trimmed;
}

function canDispatch(): boolean {
  return typeof window !== 'undefined' && typeof window.dispatchEvent === 'function';
}

function fire(name: string, detail: unknown): boolean {
  if (!canDispatch()) return false;
  window.dispatchEvent(new CustomEvent(name, { detail }));
  return true;
}

export function requestSettings(section: SettingsSection = 'models'): boolean {
  return fire(OPEN_SETTINGS_EVENT, normaliseSettingsDetail({ section }));
}

export function requestInspector(tab: InspectorTab = 'diff', contextSubTab?: ContextSubTab): boolean {
  return fire(OPEN_INSPECTOR_EVENT, normaliseInspectorDetail({ tab, contextSubTab }));
}

export function requestOnboardingReplay(): boolean {
  return fire(REPLAY_ONBOARDING_EVENT, {});
}

export function requestHelp(): boolean {
  return fire(OPEN_HELP_EVENT, {});
}

/** Subscribes to a shell event; the handler gets the event's detail. Returns the unsubscribe. */
export function onShellEvent<T = unknown>(name: string, handler: (detail: T) => void): () => void {
  if (typeof window === 'undefined') return () => {};
  const listener = (event: Event) => handler((event as CustomEvent<T>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

// A delegation asked for before the conversation view registered (the palette first switches to the chat,
// which mounts the view) is kept and handed to the first handler that arrives.
let delegationHandlers = 0;
let pendingDelegation: OpenDelegationDetail | null = null;

export function requestDelegation(objective?: unknown): boolean {
  const text = trimmedObjective(objective);
  const detail: OpenDelegationDetail = text === undefined ? {} : { objective: text };
  if (delegationHandlers === 0) pendingDelegation = detail;
  return fire(OPEN_DELEGATION_EVENT, detail);
}

export function onDelegationRequest(handler: (objective: string | undefined) => void): () => void {
  if (typeof window === 'undefined') return () => {};
  const off = onShellEvent<OpenDelegationDetail | null>(OPEN_DELEGATION_EVENT, (detail) =>
    handler(trimmedObjective(detail?.objective)),
  );
  delegationHandlers += 1;
  if (pendingDelegation) {
    const pending = pendingDelegation;
    pendingDelegation = null;
    handler(pending.objective);
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    off();
    delegationHandlers = Math.max(0, delegationHandlers - 1);
  };
}
