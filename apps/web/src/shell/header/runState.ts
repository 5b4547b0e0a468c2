// The run state the header, the task tree and the inspector read. Outside a provider with a journal
// (a frame rendered on its own) it reads as an idle run with nothing pending.
import { useContext } from 'react';
import { JournalContext } from '../app-state/contexts';
import type { JournalValue } from '../app-state/types';

export type RunState = Pick<
  JournalValue,
  | 'streaming'
  | 'runPaused'
  | 'daemonReconnecting'
  | 'chatError'
  | 'pendingApprovals'
  | 'pendingQuestions'
  | 'activeRunStartedAt'
  | 'awaitingDecision'
  | 'subagents'
  | 'trajectory'
  | 'diffs'
>;

const IDLE: RunState = {
  streaming: false,
  runPaused: false,
  daemonReconnecting: false,
  chatError: null,
  pendingApprovals: [],
  pendingQuestions: [],
  activeRunStartedAt: null,
  awaitingDecision: false,
  subagents: [],
  trajectory: [],
  diffs: [],
};

export function useRunState(): RunState {
  return useContext(JournalContext) ?? IDLE;
}
