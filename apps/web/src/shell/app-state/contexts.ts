// The hub's nine contexts, outermost first. The first four fail outside the provider; the other five
// fall back to inert values so a view rendered on its own still works.
import { createContext, useContext } from 'react';
import type { ChatMessage, PlanItem, TrajectoryStep, Transcript } from '../../sessions/transcript';
import type { SessionRecord } from '../../sessions/dataStore';
import {
  EMPTY_KEYED_TEXT_STORE,
  EMPTY_TEXT_STORE,
  STATIC_ANSWER_STREAM,
  type AnswerStream,
  type KeyedTextStore,
  type TextStore,
  type WireStatistics,
} from './slots';
import type { AppValue, HubActions, JournalValue, SettingsValue } from './types';

export const AppContext = createContext<AppValue | null>(null);
export const JournalContext = createContext<JournalValue | null>(null);
export const SettingsContext = createContext<SettingsValue | null>(null);
export const ActionsContext = createContext<HubActions | null>(null);
export const LiveAssistantTextContext = createContext<TextStore>(EMPTY_TEXT_STORE);
export const AnswerStreamContext = createContext<AnswerStream>(STATIC_ANSWER_STREAM);
export const LiveTextByKeyContext = createContext<KeyedTextStore>(EMPTY_KEYED_TEXT_STORE);
export const WireStatisticsContext = createContext<WireStatistics | null>(null);

export interface CompanionSessionBridge {
  currentSessionId: string | null;
  currentWorkspaceId: string | null;
  createSession(workspaceId: string, title: string): SessionRecord;
  removeSession(id: string): void;
  selectSession(id: string): void;
  saveSessionTranscript(id: string, transcript: Transcript): boolean;
  readTranscript(): { messages: ChatMessage[]; trajectory: TrajectoryStep[]; plan: PlanItem[] };
}

export const CompanionSessionBridgeContext = createContext<CompanionSessionBridge | null>(null);

function required<T>(value: T | null, hook: string): T {
  if (value === null) throw new Error(`${hook} must be used within AppProvider`);
  return value;
}

export function useApp(): AppValue {
  return required(useContext(AppContext), 'useApp');
}

export function useJournal(): JournalValue {
  return required(useContext(JournalContext), 'useJournal');
}

export function useSettings(): SettingsValue {
  return required(useContext(SettingsContext), 'useSettings');
}

export function useActions(): HubActions {
  return required(useContext(ActionsContext), 'useActions');
}

export function useLiveAssistantText(): TextStore {
  return useContext(LiveAssistantTextContext);
}

export function useAnswerStream(): AnswerStream {
  return useContext(AnswerStreamContext);
}

export function useLiveTextByKey(): KeyedTextStore {
  return useContext(LiveTextByKeyContext);
}

export function useWireStatistics(): WireStatistics | null {
  return useContext(WireStatisticsContext);
}

export function useCompanionSessionBridge(): CompanionSessionBridge | null {
  return useContext(CompanionSessionBridgeContext);
}
