// Headless: feeds the relay client the workspace's live state and lets the phone's commands act on it.
import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { useApp, useLiveAssistantText } from '../shell/app-state/contexts';
import { ACTIVE_PHASES } from './client';
import {
  clearPhoneStop,
  companionVersion,
  currentCompanionClient,
  ensureCompanionClient,
  optionalActions,
  phoneStopped,
  setWorkspaceActions,
  subscribeCompanion,
} from './holder';
import type { CompanionStatusSource } from './messages';
import { tail } from './messages';
import {
  answerOf,
  approvalDecisions,
  pendingDiff,
  planSummary,
  questionDecisions,
  recentSteps,
  toolCounts,
  usageSummary,
} from './source';

interface CompanionControlView {
  stopRun(): unknown;
  decide(callId: string, approve: boolean): unknown;
  sendPrompt(text: string): unknown;
}

function companionControlOf(value: unknown): CompanionControlView | null {
  const c = value as Partial<CompanionControlView> | null;
  return c && typeof c.stopRun === 'function' && typeof c.decide === 'function' && typeof c.sendPrompt === 'function'
    ? (c as CompanionControlView)
    : null;
}

function Publisher() {
  const app = useApp();
  const live = useLiveAssistantText();
  const streamingText = useSyncExternalStore(live.subscribe, live.get);
  const version = useSyncExternalStore(subscribeCompanion, companionVersion);
  const hub = app as unknown as Record<string, unknown>;
  // The run controller's companion commands when the hub publishes them; the hub's own actions otherwise.
  const control = companionControlOf(app.companionControl);
  setWorkspaceActions({
    sessionId: app.currentSessionId,
    activeRunId: app.activeRunId,
    streaming: app.streaming,
    pendingApprovals: app.pendingApprovals,
    stopRun: (id) => (control ? control.stopRun() === 'stopped' : app.stopRun(id)),
    stopStreaming: () => (control ? control.stopRun() : app.stopStreaming()),
    approveApproval: (id) => (control ? control.decide(id, true) : app.approveApproval(id)),
    denyApproval: (id) => (control ? control.decide(id, false) : app.denyApproval(id)),
    sendMessage: (text) => (control ? control.sendPrompt(text) : app.sendMessage(text)),
    streamingText,
    messages: app.messages,
    plan: app.plan,
    ...optionalActions(control ? (control as unknown as Record<string, unknown>) : hub),
    ...(control ? { decide: (id: string, approve: boolean) => control.decide(id, approve) } : {}),
  });
  if (app.streaming) clearPhoneStop();
  const paused = hub.paused === true || hub.runPaused === true || hub.isPaused === true;
  const questions = useMemo(
    () =>
      [hub.pendingQuestions, hub.questions, hub.pendingQuestion].find((v): v is unknown[] => Array.isArray(v)) ?? [],
    [hub.pendingQuestions, hub.questions, hub.pendingQuestion],
  );
  const source = useMemo((): CompanionStatusSource => {
    const counts = toolCounts(app.trajectory, app.activeToolCalls);
    const cost = app.trajectory.reduce((sum, step) => sum + (typeof step.cost === 'number' ? step.cost : 0), 0);
    const answer = answerOf(streamingText, app.messages);
    return {
      sessionId: app.currentSessionId,
      runId: app.activeRunId,
      sessionTitle: app.sessions.find((s) => s.id === app.currentSessionId)?.title ?? null,
      streaming: app.streaming,
      awaitingDecision:
        typeof app.awaitingDecision === 'boolean' ? app.awaitingDecision : app.pendingApprovals.length > 0,
      paused,
      completedTools: counts.completed,
      requestedTools: counts.requested,
      error: app.chatError,
      stopped: !app.streaming && phoneStopped(app.currentSessionId),
      host: 'Harness',
      sessionCostUsd: cost,
      answerTail: tail(answer, 2000),
      answerText: answer,
      plan: planSummary(app.plan),
      decisions: [...approvalDecisions(app.pendingApprovals), ...questionDecisions(questions)],
      steps: recentSteps(app.trajectory, app.activeToolCalls),
      diff: pendingDiff(app.pendingApprovals),
      usage: usageSummary(app.tokenUsage, app.sessionMetrics, cost),
    };
  }, [
    app.currentSessionId,
    app.activeRunId,
    app.sessions,
    app.streaming,
    app.awaitingDecision,
    app.pendingApprovals,
    paused,
    app.trajectory,
    app.activeToolCalls,
    app.chatError,
    app.messages,
    app.plan,
    app.tokenUsage,
    app.sessionMetrics,
    streamingText,
    questions,
  ]);
  useEffect(() => {
    currentCompanionClient()?.publish(source);
  }, [source, version]);
  return null;
}

export default function CompanionBridge() {
  useSyncExternalStore(subscribeCompanion, companionVersion);
  useEffect(() => {
    void ensureCompanionClient()?.restore();
  }, []);
  const client = currentCompanionClient();
  return client && ACTIVE_PHASES.has(client.getDetail().phase) ? <Publisher /> : null;
}
