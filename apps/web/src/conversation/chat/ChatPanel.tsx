// The conversation view of the workspace: the current session's trajectory as turn cards, the live state
// of a running turn, the pending decisions and the composer dock. It keeps no conversation data of its
// own: everything is derived from the hub's journal on each render.
import {
  lazy,
  Suspense,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { Button, MOTION_MS, countRu, pluralRu, prefersReducedMotion } from '@quor/ui';
import { useShortcut } from '../../shell/shortcuts/useShortcut';
import { isMacFamily } from '../../shell/shortcuts/keys';
import { ActionsContext, JournalContext, SettingsContext, useWireStatistics } from '../../shell/app-state/contexts';
import type { HubActions, JournalValue, SettingsValue } from '../../shell/app-state/types';
import { TaskControlsBar } from '../../shell/model-picker/TaskControlsBar';
import { sharedBridge } from '../../companion/notifications/NotificationBridge';
import type { ModelOption } from '../../shell/model-picker/selectorState';
import type { Attachment } from '../../engine/tools/attachments';
import { mentionEntries, mentionPreviewText, type FileEntry, type MentionChip } from '../../engine/tools/mentions';
import { bindingOf } from '../artifacts/shellRun';
import { GoalBar } from '../goal/GoalBar';
import { isSubagentRecord } from '../subagents/notices';
import { SubagentToasts } from '../subagents/SubagentToasts';
import { SubagentCard } from '../subagents/SubagentCard';
import { readWorker, type WorkerRecord } from '../subagents/cards';
import { SessionStatsPills, useJournalStats } from '../stats/SessionStatsPills';
import { asGoalClient } from '../../engine/goals/goalClient';
import {
  AttachmentChips,
  AttachmentPicker,
  Composer,
  COMPOSER_SCOPE,
  ContextRing,
  restoreAfterFailedSend,
  shouldRestoreComposerFocus,
  useComposerSessionScope,
  type ContextMeterValue,
} from '../composer';
import { TurnRail, outlineFromEvents, turnOutlineEvents, useDurableTurnOutline } from '../transcript';
import { useRepoRef } from '../../shell/header/RepoPill';
import { daemonRepoSource } from '../../shell/header/repoSource';
import type { ReportSeed } from '../../shell/reports/diagnostics';
import type { PlanItem, TrajectoryStep } from '../../sessions/transcript';
import { DecisionBars, type ApprovalCardEntry, type QuestionCardEntry } from '../cards';
import { EnterMotionContext, TranscriptFollowContext, createEnterMotion, motionAllowed } from '../markdown/motion';
import { useTranscriptFollow } from '../transcript/useTranscriptFollow';
import { TranscriptWindowSpacer, useTranscriptWindow } from '../transcript/useTranscriptWindow';
import { ChatErrorBanner, ChatReportRow, RunDurabilityNote } from './NoteViews';
import { TurnCard, type LiveTurnProps, type TruncationMark } from './TurnCard';
import { createTurnModel, type TurnModel } from './models';
import {
  failureCardInTranscript,
  asLiveToolCalls,
  groupTurns,
  liveCallBlocks,
  normalizeTask,
  runningKind,
} from './turns';
import { buildRunReportSeed } from './report';
import { onDelegationRequest } from '../../shell/shellEvents';
import { DELEGATION_OPENED, FEEDBACK_OPENED, submitDraft } from './submit';
import { sameItems } from '../../values';
import '../shared.css';
import './chat.css';

const ReportDialog = lazy(() => import('../../shell/report-dialog/ReportDialog'));
const DelegationDialog = lazy(() => import('../delegation/DelegationDialog'));

export const STARTERS = [
  {
    label: 'Разобрать проект',
    hint: 'Структура, точки входа и следующий шаг',
    prompt: 'Разберись в структуре этого проекта и предложи следующий шаг.',
  },
  {
    label: 'Написать код',
    hint: 'Спроектировать, внести правки и проверить',
    prompt: 'Помоги спроектировать и реализовать эту задачу с проверкой результата.',
  },
  {
    label: 'Найти проблему',
    hint: 'Локализовать баг и безопасно исправить',
    prompt: 'Найди причину проблемы, локализуй её и предложи безопасное исправление.',
  },
  {
    label: 'Проверить сборку',
    hint: 'Прогнать typecheck, тесты и проверить дифф',
    prompt: 'Проверь сборку проекта, прогони тесты и разбери найденные ошибки.',
  },
] as const;

// The dock slides in from where the empty state's composer was, unless it barely moves.
const DOCK_SLIDE_MIN_PX = 8;

// Esc stops a run from anywhere, the composer included, unless something on top of the panel owns it. The
// turn rail is a list box too, but it stays on screen beside every longer conversation: it owns no Esc.
const STOP_BLOCKERS =
  '[aria-modal="true"], [role="menu"], [role="listbox"]:not(.turn-rail), [aria-haspopup][aria-expanded="true"], .quor-overlay';

const isVisible = (element: Element) =>
  element.closest('[hidden], [aria-hidden="true"], [data-state="closed"]') === null;

export function stopBlockedByOverlay(root: ParentNode = document): boolean {
  return Array.from(root.querySelectorAll(STOP_BLOCKERS)).some(isVisible);
}

// ---------------------------------------------------------------- turn models

function taskOfRecord(record: unknown): string {
  const task = (record as { task?: unknown } | null)?.task;
  return typeof task === 'string' ? task : '';
}

/** Builds the turn models, reusing each cached one whose inputs did not change. */
export function useTurnModels(
  trajectory: readonly TrajectoryStep[],
  streaming: boolean,
  subagents: readonly unknown[],
) {
  const cache = useRef(new Map<string, TurnModel>());
  return useMemo(() => {
    const groups = groupTurns(trajectory);
    const claimed = new Set<unknown>();
    const assigned = groups.map((group) => {
      const tasks = new Set(group.subagentTasks.map(normalizeTask));
      return subagents.filter((record) => {
        if (claimed.has(record) || !tasks.has(normalizeTask(taskOfRecord(record)))) return false;
        claimed.add(record);
        return true;
      });
    });
    const next = new Map<string, TurnModel>();
    const models = groups.map((group, i) => {
      const isLatest = streaming && i === groups.length - 1;
      const cached = cache.current.get(group.id);
      const mine = assigned[i]!;
      if (
        cached &&
        cached.isLatest === isLatest &&
        cached.userText === group.userText &&
        cached.note === group.note &&
        sameItems(cached.steps, group.steps) &&
        sameItems(
          cached.attachments.map((a) => a.id),
          group.attachments.map((a) => a.id),
        ) &&
        sameItems(cached.subagents, mine)
      ) {
        next.set(group.id, cached);
        return cached;
      }
      const model = createTurnModel(group, isLatest, mine);
      next.set(group.id, model);
      return model;
    });
    cache.current = next;
    const unclaimed = subagents.filter((record) => !claimed.has(record));
    return { models, unclaimed };
  }, [trajectory, streaming, subagents]);
}

// ---------------------------------------------------------------- hub values read defensively

export function truncationMarkOf(value: unknown): TruncationMark | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  const aborted = record.aborted === true || record.kind === 'aborted';
  const truncated = record.truncated === true || record.kind === 'truncated';
  const continuations = typeof record.continuations === 'number' ? record.continuations : 0;
  if (!aborted && !truncated && continuations <= 0 && record.kind !== 'continued') return null;
  return { aborted, truncated, continuations };
}

function listOf<T>(value: unknown, pick: (item: Record<string, unknown>) => T | null): T[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item) => {
    if (!item || typeof item !== 'object') return [];
    const picked = pick(item as Record<string, unknown>);
    return picked ? [picked] : [];
  });
}

const approvalEntries = (value: unknown) =>
  listOf<ApprovalCardEntry>(value, (item) =>
    typeof item.callId === 'string' && typeof item.command === 'string' ? (item as unknown as ApprovalCardEntry) : null,
  );
const questionEntries = (value: unknown) =>
  listOf<QuestionCardEntry>(value, (item) =>
    typeof item.id === 'string' && typeof item.question === 'string' && Array.isArray(item.options)
      ? (item as unknown as QuestionCardEntry)
      : null,
  );

function textOf(value: unknown): string | null {
  if (typeof value === 'string') return value;
  const text = (value as { text?: unknown } | null)?.text;
  return typeof text === 'string' ? text : null;
}

function contextMeterOf(value: unknown): ContextMeterValue | null {
  if (!value || typeof value !== 'object') return null;
  const meter = value as Record<string, unknown>;
  if (typeof meter.projectedTokens !== 'number') return null;
  return {
    projectedTokens: meter.projectedTokens,
    contextWindow: typeof meter.contextWindow === 'number' ? meter.contextWindow : null,
    occupancy: typeof meter.occupancy === 'number' ? meter.occupancy : null,
  };
}

/** The composer's context ring: it follows the journal's meter itself, so the composer does not draw per step. */
function JournalContextRing() {
  const journal = useContext(JournalContext);
  return <ContextRing meter={contextMeterOf(journal?.contextMeter)} compacting={journal?.compacting === true} />;
}

/** A handler that keeps one identity across renders and runs the one the latest render gave. */
function useLatestCallback<A extends unknown[], R>(handler: (...args: A) => R): (...args: A) => R {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  return useCallback((...args: A) => latest.current(...args), []);
}

// ---------------------------------------------------------------- plan dock

export function PlanDock({ plan }: { plan: readonly PlanItem[] }) {
  const [open, setOpen] = useState(false);
  const ids = plan.map((p) => p.id).join('\u0000');
  const openedFor = useRef<string | null>(null);
  useEffect(() => {
    if (open && openedFor.current !== null && openedFor.current !== ids) setOpen(false);
  }, [ids, open]);
  if (plan.length === 0) return null;
  const done = plan.filter((p) => p.status === 'done').length;
  const current = plan.find((p) => p.status === 'in_progress');
  return (
    <div className="chat-plan-dock" data-open={open ? 'true' : 'false'}>
      <button
        type="button"
        className="chat-plan-summary"
        aria-expanded={open}
        title={open ? 'Свернуть план задачи' : 'Развернуть план задачи'}
        onClick={() => {
          openedFor.current = open ? null : ids;
          setOpen(!open);
        }}
      >
        <span className="chat-plan-title">План</span>
        <span
          className="chat-plan-count"
          title={`Готово ${done} из ${plan.length}`}
        >{`${done} из ${plan.length}`}</span>
        <span className="chat-plan-meter" aria-hidden="true">
          <span style={{ width: `${Math.round((done / plan.length) * 100)}%` }} />
        </span>
        {!open && current ? <span className="chat-plan-current conv-fill-text">{current.text}</span> : null}
      </button>
      {open ? (
        <ol className="chat-plan-list">
          {plan.map((item) => (
            <li key={item.id} data-status={item.status}>
              <span className="chat-plan-mark" aria-hidden="true">
                {item.status === 'done' ? '✓' : item.status === 'in_progress' ? '•' : '○'}
              </span>
              <span className="chat-plan-text">{item.text}</span>
              <span className="chat-plan-state">
                {item.status === 'done' ? 'готово' : item.status === 'in_progress' ? 'в работе' : 'ожидает'}
              </span>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}

// ---------------------------------------------------------------- the panel

/** Outside the hub there is no conversation to show. */
export function ChatPanel() {
  const journal = useContext(JournalContext);
  const settings = useContext(SettingsContext);
  const actions = useContext(ActionsContext);
  if (!journal || !settings || !actions) return null;
  return <ChatPanelView journal={journal} settings={settings} actions={actions} />;
}

interface ViewProps {
  journal: JournalValue;
  settings: SettingsValue;
  actions: HubActions;
}

// One empty list, so memos keyed on the workers do not rerun on every render.
const NO_SUBAGENTS: never[] = [];

function ChatPanelView({ journal, settings, actions }: ViewProps) {
  const { trajectory, messages, streaming, chatError, chatErrorDetails, plan } = journal;
  const subagents = Array.isArray(journal.subagents) ? journal.subagents : NO_SUBAGENTS;
  const { models, unclaimed } = useTurnModels(trajectory, streaming, subagents);
  const looseWorkers = useMemo(
    () => unclaimed.map(readWorker).filter((w): w is WorkerRecord => w !== null),
    [unclaimed],
  );
  const liveWorkers = useMemo(() => subagents.filter(isSubagentRecord), [subagents]);

  const follow = useTranscriptFollow({ streaming });
  const scrollRef = useRef<HTMLElement | null>(null);
  const setScroll = useCallback(
    (el: HTMLElement | null) => {
      scrollRef.current = el;
      follow.ref(el);
    },
    [follow],
  );
  const transcriptWindow = useTranscriptWindow(scrollRef, models.length, settings.currentSessionId);
  const [enterMotion] = useState(() => createEnterMotion());
  useEffect(() => {
    enterMotion.arm();
    return () => enterMotion.disarm();
  }, [enterMotion]);

  // Jumps: the step or message count changed; a prompt the user just sent always returns to the bottom.
  const counts = useRef({
    steps: trajectory.length,
    messages: messages.length,
    sent: false,
    opened: messages.length > 0,
    session: settings.currentSessionId,
  });
  useLayoutEffect(() => {
    const c = counts.current;
    const switched = c.session !== settings.currentSessionId;
    if (!switched && c.steps === trajectory.length && c.messages === messages.length) return;
    const grew = trajectory.length > c.steps;
    const lastUser = trajectory.length > 0 && trajectory[trajectory.length - 1]!.role === 'user' && grew;
    c.steps = trajectory.length;
    c.messages = messages.length;
    if (switched) {
      // Another session opens at its end: where the reader held the previous one says nothing about it.
      c.session = settings.currentSessionId;
      c.opened = false;
      follow.release();
    }
    if (!c.opened && messages.length > 0) {
      c.opened = true;
      follow.openAtBottom();
      return;
    }
    if (switched) return;
    follow.jump({ sent: lastUser || c.sent, grew });
    c.sent = false;
  }, [trajectory.length, messages.length, follow, trajectory, settings.currentSessionId]);
  useEffect(() => {
    enterMotion.hold(0);
  }, [settings.currentSessionId, enterMotion]);
  // The live answer asks to follow on each of its own tokens; the panel does not render per token.
  useEffect(() => {
    follow.follow();
  }, [streaming, trajectory, journal.activeToolCalls, follow]);

  // Live calls of the latest turn.
  const latest = models[models.length - 1];
  const calls = useMemo(
    () => asLiveToolCalls(Array.isArray(journal.activeToolCalls) ? journal.activeToolCalls : []),
    [journal.activeToolCalls],
  );
  const live = useMemo(
    () => (streaming && latest ? liveCallBlocks(latest.steps, calls) : { liveTools: [], liveBash: [] }),
    [streaming, latest, calls],
  );
  const agentName = settings.agents.find((a) => a.id === settings.activeAgentId)?.name ?? 'Агент';
  const truncation = truncationMarkOf(journal.answerTruncation);
  const liveProps: LiveTurnProps = useMemo(
    () => ({ streaming, ...live, runningKind: runningKind(calls), chatError, truncation, agentName }),
    // The mark is rebuilt on each render; its fields stand for it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [
      streaming,
      live,
      calls,
      chatError,
      truncation?.aborted,
      truncation?.truncated,
      truncation?.continuations,
      agentName,
    ],
  );

  // Stop from anywhere while a turn streams, unless a dialog, menu or pop-up is open.
  useShortcut(
    'stop-run',
    () => {
      if (!stopBlockedByOverlay()) actions.stopStreaming();
    },
    streaming,
    COMPOSER_SCOPE,
  );

  const approvals = useMemo(() => approvalEntries(journal.pendingApprovals), [journal.pendingApprovals]);
  const questions = useMemo(() => questionEntries(journal.pendingQuestions), [journal.pendingQuestions]);
  const onAllowAlways = useCallback(
    (callId: string) => {
      // A command that cannot be remembered is still allowed this once.
      if (!actions.allowAlwaysInProject({ callId })) actions.approveApproval(callId);
    },
    [actions],
  );

  const [reportSeed, setReportSeed] = useState<ReportSeed | null>(null);
  // The delegation dialog opens with the objective of the request (the shell's event or "/delegate").
  const [delegation, setDelegation] = useState<{ objective?: string } | null>(null);
  useEffect(() => onDelegationRequest((objective) => setDelegation(objective ? { objective } : {})), []);
  const empty = messages.length === 0 && trajectory.length === 0 && !streaming;
  const workspace = settings.workspaces.find((w) => w.id === settings.currentWorkspaceId) ?? null;
  const repo = useRepoRef(empty ? daemonRepoSource : undefined, settings.currentWorkspacePath);
  const showError = chatError !== null && !failureCardInTranscript(trajectory, chatError);
  const [draft, setDraft] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [chips, setChips] = useState<MentionChip[]>([]);
  const [commandMessage, setCommandMessage] = useState<string | null>(null);
  // "Opened the dialog" is news only while the dialog is open; a later command's message stays.
  const dropCommandMessage = (text: string) => setCommandMessage((shown) => (shown === text ? null : shown));
  // The goal is read again when a turn stops streaming (the outline's count) and after "/goal" created one.
  const [goalRefresh, setGoalRefresh] = useState(0);
  const [goalSummon, setGoalSummon] = useState(0);
  const draftEdit = journal.draftEdit as { text?: unknown; seq?: unknown } | null;
  useEffect(() => {
    const text = textOf(draftEdit);
    if (text !== null) setDraft(text);
  }, [draftEdit]);
  const recovery = useComposerSessionScope<Attachment, MentionChip>({
    sessionId: settings.currentSessionId,
    streaming,
    chatError,
    draft,
    setDraft,
    setAttachments,
    setMentions: setChips,
  });
  // A send that failed to start gives back what the composer has empty.
  useEffect(() => {
    if (!chatError) return;
    if (
      restoreAfterFailedSend(
        recovery.current,
        { text: draft, attachments, mentions: chips },
        { setDraft, setAttachments, setMentions: setChips },
      )
    ) {
      recovery.current = null;
    }
    // Only a new error restores; the fields are read as they are at that moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatError]);

  const modelOptions = useMemo<ModelOption[]>(
    () => settings.models.map((m) => ({ value: m.id, label: m.display_name ?? m.id, provider: m.provider_id ?? null })),
    [settings.models],
  );
  const selected = settings.models.find((m) => m.id === settings.selectedModel);
  const modelUsable =
    !!selected &&
    !settings.selectedModelUnavailable &&
    ((settings.authMode === 'account' && settings.user !== null) || !!selected.provider_id);
  const focusBack = useRef(false);
  const placement = useRef(empty);
  // Where the composer sat in the empty state when the first message left it.
  const slideFrom = useRef<number | null>(null);
  const dockRef = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const changed = placement.current !== empty;
    placement.current = empty;
    const from = slideFrom.current;
    slideFrom.current = null;
    const dock = dockRef.current;
    if (changed && !empty && from !== null && dock) {
      const distance = from - dock.getBoundingClientRect().top;
      if (Math.abs(distance) > DOCK_SLIDE_MIN_PX && motionAllowed() && typeof dock.animate === 'function') {
        dock.animate([{ transform: `translateY(${distance}px)` }, { transform: 'none' }], {
          duration: MOTION_MS.settle * 1.5,
          easing: 'ease-out',
        });
      }
    }
    if (shouldRestoreComposerFocus({ placementChanged: changed, composerWasInUse: focusBack.current })) {
      scrollRef.current?.closest('.task-chat')?.querySelector<HTMLTextAreaElement>('.composer-field')?.focus();
    }
    focusBack.current = false;
  }, [empty]);
  const submit = useLatestCallback(() => {
    const sentFromEmpty = empty;
    focusBack.current = sentFromEmpty && !!document.activeElement?.closest('.chat-composer-slot');
    if (sentFromEmpty) {
      const slot = scrollRef.current?.querySelector<HTMLElement>('.chat-composer-slot');
      slideFrom.current = slot ? slot.getBoundingClientRect().top : null;
    }
    void submitDraft(
      {
        draft,
        attachments,
        mentions: chips.map((c) => ({ kind: c.kind, value: c.kind === 'file' || c.kind === 'folder' ? c.path : '' })),
        streaming,
        workspaceId: settings.currentWorkspaceId,
        modelUsable,
      },
      {
        setMessage: setCommandMessage,
        createSession: (workspaceId, title) => actions.createSession(workspaceId, title),
        selectSession: (id) => actions.selectSession(id),
        compactSession: (instruction) => actions.compactSession(instruction),
        openFeedback: (kind, description) => setReportSeed({ kind, description }),
        openDelegation: (objective) => {
          setDelegation(objective.trim() ? { objective: objective.trim() } : {});
          return true;
        },
        summonGoalBar: () => setGoalSummon((n) => n + 1),
        goalClient: asGoalClient(journal.goalClient),
        goalCreated: () => setGoalRefresh((n) => n + 1),
        steerRun: (text) => actions.steerRun(text),
        recordForRecovery: (record) => {
          recovery.current = { text: record.text, attachments, mentions: chips };
        },
        sendMessage: (text, files, mentions) => actions.sendMessage(text, files, mentions),
        clearDraftKeepMentions: () => {
          setDraft('');
          setAttachments([]);
        },
      },
    ).then((outcome) => {
      if (outcome === 'command') setDraft('');
      if (outcome !== 'cleared') return;
      setDraft('');
      setAttachments([]);
      setChips([]);
      if (sentFromEmpty) counts.current.sent = true;
    });
  });

  // The daemon's durable outline once there is an answer worth indexing, else the loaded turns.
  const hasAnswer = useMemo(
    () =>
      trajectory.some(
        (s) =>
          s.kind === 'message' &&
          s.role === 'assistant' &&
          !s.continuationNotice &&
          !s.providerNote &&
          (s.content ?? '').trim() !== '',
      ),
    [trajectory],
  );
  const [outlineRefresh, setOutlineRefresh] = useState(0);
  const wasStreaming = useRef(streaming);
  useEffect(() => {
    if (wasStreaming.current && !streaming) setOutlineRefresh((n) => n + 1);
    wasStreaming.current = streaming;
  }, [streaming]);
  const durable = useDurableTurnOutline(settings.currentSessionId, outlineRefresh, { enabled: hasAnswer });
  const journalTotals = useJournalStats(settings.currentSessionId, outlineRefresh, hasAnswer);
  const wireTelemetry = useWireStatistics();
  const loadedOutline = useMemo(
    () =>
      outlineFromEvents(
        turnOutlineEvents(
          models.map((m) => ({ userText: m.userText, note: m.note, answer: m.answer, settled: !m.isLatest })),
        ),
      ),
    [models],
  );
  const outline =
    durable.state.status === 'durable'
      ? { entries: durable.state.entries, reach: 'durable' as const, hasEarlier: durable.state.nextBefore !== null }
      : { entries: loadedOutline, reach: 'window' as const, hasEarlier: false };

  const shown = models.slice(transcriptWindow.start);
  const decisions = approvals.length + questions.length;
  const localRunCause = textOf(journal.localRunCause);
  const durability = (streaming && !journal.serverRunMode) || localRunCause !== null;
  const hasTurns = models.length > 0;

  const strip = (
    <div className="composer-strip">
      {commandMessage ? (
        <div className="chat-command-message" role="status">
          <span>{commandMessage}</span>
          <button type="button" aria-label="Закрыть сообщение команды" onClick={() => setCommandMessage(null)}>
            ×
          </button>
        </div>
      ) : null}
      {decisions > 0 ? (
        <button
          type="button"
          className="chat-decisions-chip"
          title={`${countRu(decisions, ['действие', 'действия', 'действий'])} ${pluralRu(decisions, ['ждёт', 'ждут', 'ждут'])} решения — показать`}
          onClick={() => {
            const bar = document.querySelector<HTMLElement>(approvals.length > 0 ? '.approval-bar' : '.question-bar');
            bar?.scrollIntoView?.({ block: 'nearest', behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
            bar?.querySelector<HTMLButtonElement>('button:not([disabled])')?.focus();
          }}
        >
          {`⚠ Решения: ${decisions}`}
        </button>
      ) : null}
      {hasTurns ? (
        <SessionStatsPills
          metrics={journal.sessionMetrics}
          usage={journal.tokenUsage}
          stats={journalTotals}
          wireTelemetry={wireTelemetry}
        />
      ) : null}
      {durability ? <RunDurabilityNote serverRunMode={journal.serverRunMode} localRunCause={localRunCause} /> : null}
    </div>
  );
  const files = useMemo(
    () => (Array.isArray(journal.files) ? mentionEntries(journal.files as FileEntry[]) : null),
    [journal.files],
  );
  const goalClient = asGoalClient(journal.goalClient);
  const { currentWorkspacePath, currentWorkspaceId, currentSessionId } = settings;
  const enterBehavior = settings.settings.enter_behavior;
  const hasConfiguredProviders = settings.models.some((m) => !!m.provider_id);
  // The journal changes with every step of a run; the composer and its goal bar draw again only when what they
  // show does (the context ring reads the journal on its own).
  const composer = useMemo(
    () => (
      <div className="chat-composer-slot">
        <GoalBar
          refreshKey={outlineRefresh + goalRefresh}
          summonKey={goalSummon}
          workspace={currentWorkspacePath}
          {...(goalClient ? { client: goalClient } : {})}
        />
        <Composer
          draft={draft}
          onDraftChange={setDraft}
          onSubmit={submit}
          onStop={actions.stopStreaming}
          streaming={streaming}
          enterBehavior={enterBehavior}
          models={modelOptions}
          selectedModel={settings.selectedModel}
          authMode={settings.authMode}
          catalogError={settings.modelCatalogError}
          hasConfiguredProviders={hasConfiguredProviders}
          hasContext={chips.length > 0 || attachments.length > 0}
          above={
            <AttachmentChips
              attachments={attachments}
              onRemove={(id) => setAttachments((list) => list.filter((a) => a.id !== id))}
            />
          }
          toolbar={
            <>
              <AttachmentPicker attachments={attachments} onChange={setAttachments} streaming={streaming} />
              <TaskControlsBar />
            </>
          }
          right={<JournalContextRing />}
          mentions={{
            entries: files,
            bound: currentWorkspacePath !== null,
            chips,
            onChipsChange: setChips,
            preview: (chip) =>
              mentionPreviewText(
                chip,
                bindingOf({
                  accessMode: 'read_only',
                  workspacePath: currentWorkspacePath,
                  workspaceId: currentWorkspaceId,
                  sessionId: currentSessionId,
                }),
              ),
          }}
        />
      </div>
    ),
    [
      outlineRefresh,
      goalRefresh,
      goalSummon,
      currentWorkspacePath,
      currentWorkspaceId,
      currentSessionId,
      goalClient,
      draft,
      submit,
      actions.stopStreaming,
      streaming,
      enterBehavior,
      modelOptions,
      settings.selectedModel,
      settings.authMode,
      settings.modelCatalogError,
      hasConfiguredProviders,
      chips,
      attachments,
      files,
    ],
  );
  const decisionBars = useMemo(
    () => (
      <DecisionBars
        approvals={approvals}
        questions={questions}
        workspaceSelected={currentWorkspaceId !== null}
        onAllow={actions.approveApproval}
        onDeny={(id) => actions.denyApproval(id)}
        onAllowAlways={onAllowAlways}
        onExpire={(id) => {
          actions.expireApproval(id);
          return true;
        }}
        onAnswer={(id, answer) => actions.answerQuestion(id, answer)}
      />
    ),
    [approvals, questions, currentWorkspaceId, actions, onAllowAlways],
  );

  return (
    <div className="task-chat chat-ux chat-experience" data-panel="conversation">
      <SubagentToasts workers={liveWorkers} bridge={sharedBridge()} />
      <EnterMotionContext.Provider value={enterMotion}>
        <TranscriptFollowContext.Provider value={follow.follow}>
          <section className="chat-scroll" ref={setScroll} aria-label="Диалог">
            {empty ? (
              <EmptyState workspaceName={workspace?.name ?? null} onStarter={setDraft}>
                {composer}
                {commandMessage ? strip : null}
              </EmptyState>
            ) : null}
            <TranscriptWindowSpacer
              hidden={transcriptWindow.hidden}
              estimate={transcriptWindow.estimate}
              root={scrollRef}
              onReveal={() => {
                follow.holdForUser();
                transcriptWindow.reveal();
              }}
            />
            {looseWorkers.map((w) => (
              <SubagentCard key={w.id} s={w} live />
            ))}
            {shown.map((turn, i) => {
              const index = transcriptWindow.start + i;
              return (
                <TurnCard
                  key={turn.id}
                  turn={turn}
                  index={index}
                  sessionId={settings.currentSessionId}
                  busy={streaming}
                  live={index === models.length - 1 ? liveProps : null}
                />
              );
            })}
            {showError ? (
              <div className="chat-error-stack">
                <ChatErrorBanner message={chatError} details={chatErrorDetails} />
                <ChatReportRow
                  onReport={() =>
                    setReportSeed(
                      buildRunReportSeed({
                        chatError: chatError,
                        chatErrorDetails,
                        trajectory,
                        streaming,
                        activeRunId: journal.activeRunId,
                        sessionId: settings.currentSessionId,
                        workspaceBound: settings.currentWorkspacePath !== null,
                        model: settings.selectedModel,
                        provider: settings.models.find((m) => m.id === settings.selectedModel)?.provider_id ?? null,
                        agentId: settings.activeAgentId,
                        agentName,
                        accessMode: String(settings.settings.access_mode ?? 'read_only'),
                        turns: models.length,
                      }),
                    )
                  }
                />
              </div>
            ) : null}
          </section>
          {empty && settings.currentWorkspacePath ? (
            <div className="chat-status-line">
              <span className="chat-status-path">{settings.currentWorkspacePath}</span>
              {repo ? (
                <span className="chat-status-ref">
                  {repo.kind === 'branch' ? `ветка ${repo.name}` : `коммит ${repo.hash}`}
                </span>
              ) : null}
            </div>
          ) : null}
          <TurnRail
            containerRef={scrollRef}
            outline={outline.entries}
            outlineReach={outline.reach}
            outlineHasEarlier={outline.hasEarlier}
            outlineLoadingEarlier={durable.loadingEarlier}
            onLoadEarlier={durable.loadEarlier}
            onLoadTurn={(eventIndex) => {
              const entry = outline.entries.find((e) => e.fromEventIndex === eventIndex);
              if (!entry || entry.turn < 1 || entry.turn > models.length) return;
              transcriptWindow.reveal(entry.turn - 1);
            }}
            onUserNavigate={follow.holdForUser}
          />
          {decisionBars}
          {!empty ? (
            <div className="composer-dock" ref={dockRef}>
              <PlanDock plan={plan} />
              {composer}
              {hasTurns || decisions > 0 || durability || commandMessage ? strip : null}
            </div>
          ) : null}
        </TranscriptFollowContext.Provider>
      </EnterMotionContext.Provider>
      {reportSeed ? (
        <Suspense fallback={null}>
          <ReportDialog
            open
            onClose={() => {
              setReportSeed(null);
              dropCommandMessage(FEEDBACK_OPENED);
            }}
            seed={reportSeed}
          />
        </Suspense>
      ) : null}
      {delegation ? (
        <Suspense fallback={null}>
          <DelegationDialog
            open
            onClose={() => {
              setDelegation(null);
              dropCommandMessage(DELEGATION_OPENED);
            }}
            initialObjective={delegation.objective}
          />
        </Suspense>
      ) : null}
    </div>
  );
}

function EmptyState({
  workspaceName,
  onStarter,
  children,
}: {
  workspaceName: string | null;
  onStarter: (prompt: string) => void;
  children: ReactNode;
}) {
  const mac = isMacFamily();
  return (
    <div className="chat-empty">
      <h2 className="chat-empty-title">{workspaceName ? `Что делаем в ${workspaceName}?` : 'Что делаем?'}</h2>
      <p className="chat-empty-sub">
        Поставьте задачу инженерному агенту — он соберёт контекст проекта, внесёт правки и проверит результат.
      </p>
      {children}
      <div className="chat-starters">
        {STARTERS.map((s) => (
          <Button
            key={s.label}
            variant="secondary"
            className="chat-starter"
            title={s.hint}
            onClick={() => onStarter(s.prompt)}
          >
            <span className="chat-starter-label">{s.label}</span>
            <span className="chat-starter-hint">{s.hint}</span>
          </Button>
        ))}
      </div>
      <div className="chat-empty-hints">
        <span>@ файлы проекта</span>
        <span>/ команды</span>
        <span>{`${mac ? '⌘K' : 'Ctrl K'} всё остальное`}</span>
      </div>
    </div>
  );
}

export default ChatPanel;
