// The hub's run engine: one run controller per provider, fed the hub's current place and journal at every
// render and published as the run engine's slots. The interrupted-run bar and the page-unload flush live here.
import { useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { RecoveryBar as RecoveryBarView, type RunRecoveryView } from '../../conversation/run-recovery/RecoveryBar';
import { HookTrustDialog } from '../hook-trust/HookTrustDialog';
import type { RunController, ResolvedModel } from '../../engine/controller/runController';
import { onPageUnload, orphanRunWarning, readInflightRun } from '../../engine/recovery/inflightRun';
import {
  dismissRecovered,
  recoveryAtStartup,
  resumeRecovered,
  type RunRecoveryOffer,
} from '../../engine/recovery/runRecovery';
import type { RunLocalAgentOptions, RunResult } from '../../engine/run/localAgent';
import { createProviderClient } from '../services/api/providerClient';
import { isSignedIn, vendorAccessToken, vendorApiClient } from '../services/api/vendor';
import type { ProviderRoute, ServerRuns } from '../../engine/server/serverRuns';
import { createGoalClient } from '../../engine/goals/goalClient';
import type { ProviderRecord } from '../services/settings/types';
import { accessModeOf } from '../../conversation/artifacts/shellPlace';
import { logDiagnostic, registerPendingWriter } from '../../daemon/diagnostics';
import { SCHEDULE_POLL_MS } from '../../daemon/schedules';
import { contextWindowOf, selectModel } from './catalog';
import { INERT_RUN_ENGINE, type RunEngineHost, type RunEngineSlots, type UseRunEngine } from './slots';
import { sameItems } from '../../values';

type ChatClient = ResolvedModel['client'];

type EngineParts = typeof import('./engineParts');
let engineParts: EngineParts | null = null;
let engineLoading: Promise<EngineParts> | null = null;

/**
 * The engine's heavy half (engineParts.ts): asked for once the page has shown, so the welcome screen does not
 * wait for the run loop and its tools. A failed load is asked for again at the next call.
 */
export function loadEngineParts(): Promise<EngineParts> {
  engineLoading ??= import('./engineParts').then(
    (parts) => (engineParts = parts),
    (error: unknown) => {
      engineLoading = null;
      throw error;
    },
  );
  return engineLoading;
}

let wantEngine!: () => void;
const engineWanted = new Promise<void>((resolve) => (wantEngine = resolve));

/**
 * Asks for the run engine: the workspace frame does when it shows, a prompt sent before does too. The sign-in
 * screen and the phone companion run nothing and never load it.
 */
export function wantRunEngine(): void {
  wantEngine();
}

/** Hands the parts over at once (tests, which render the hub without waiting for a chunk). */
export function provideEngineParts(parts: EngineParts): void {
  engineParts = parts;
  engineLoading = Promise.resolve(parts);
}

const LOAD_RETRY_MS = 2000;

/** What the run engine talks to outside the hub; tests hand in fakes. */
export interface RunEngineServices {
  chatClientFor(provider: ProviderRecord): ChatClient;
  accountClient(): ChatClient | null;
  isSignedIn(): boolean;
  runAgent?: (options: RunLocalAgentOptions) => Promise<RunResult>;
  platformFacts?: ConstructorParameters<typeof RunController>[0]['platformFacts'];
  listAgents?: ConstructorParameters<typeof RunController>[0]['listAgents'];
  toolSources?: ConstructorParameters<typeof RunController>[0]['toolSources'];
  goalClient?: ConstructorParameters<typeof RunController>[0]['goalClient'];
  listJobs?: ConstructorParameters<typeof RunController>[0]['listJobs'];
  fireDueReminders?: ConstructorParameters<typeof RunController>[0]['fireDueReminders'];
  log(level: 'error' | 'warning' | 'info', source: string, message: string): void;
  /** The daemon's runs; null keeps every run on the device. */
  serverRuns?: ConstructorParameters<typeof RunController>[0]['serverRuns'] | null;
  accountToken?: () => string | null;
  refreshAccountToken?: () => Promise<string | null>;
}

export const defaultRunEngineServices: RunEngineServices = {
  chatClientFor: (provider) => createProviderClient(provider),
  accountClient: () => vendorApiClient(),
  isSignedIn,
  log: (level, source, message) => logDiagnostic(level === 'warning' ? 'warn' : level, source, message),
  // Called by the controller, which exists only once the parts are loaded.
  serverRuns: (bridge) => new engineParts!.ServerRuns({ host: bridge }),
  accountToken: () => vendorAccessToken(),
  refreshAccountToken: async () => (await vendorApiClient().auth.refresh())?.access_token ?? null,
};

/** A `UseRunEngine` over the given services (the page's own by default). */
export function createUseRunEngine(overrides: Partial<RunEngineServices> = {}): UseRunEngine {
  const services: RunEngineServices = { ...defaultRunEngineServices, ...overrides };
  return function useRunEngine(host: RunEngineHost): RunEngineSlots {
    const hostRef = useRef(host);
    hostRef.current = host;
    const [version, bump] = useReducer((n: number) => n + 1, 0);
    // The controller is made once the engine's parts are there; until then the slots are the inert ones, and a
    // prompt sent meanwhile waits for it.
    const [parts, setParts] = useState<EngineParts | null>(() => engineParts);
    useEffect(() => {
      if (parts) return;
      let live = true;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const load = () =>
        void loadEngineParts().then(
          (loaded) => live && setParts(loaded),
          (error: unknown) => {
            services.log('warning', 'runtime', `the run engine did not load: ${String(error)}`);
            if (live) timer = setTimeout(load, LOAD_RETRY_MS);
          },
        );
      // Once asked for, after a frame: the page shows first, the engine follows.
      let frame = 0;
      void engineWanted.then(() => {
        if (live) frame = requestAnimationFrame(() => (timer = setTimeout(load, 0)));
      });
      return () => {
        live = false;
        cancelAnimationFrame(frame);
        clearTimeout(timer);
      };
    }, [parts]);
    const made = useRef<RunController | null>(null);
    const ready = useRef<{ promise: Promise<RunController>; resolve: (c: RunController) => void } | null>(null);
    if (!ready.current) {
      let resolve!: (c: RunController) => void;
      ready.current = { promise: new Promise<RunController>((r) => (resolve = r)), resolve };
    }
    if (parts && !made.current) {
      made.current = new parts.RunController({
        store: host.store,
        place: () => {
          const h = hostRef.current;
          return {
            sessionId: h.currentSessionId,
            workspaceId: h.currentWorkspaceId,
            workspacePath: h.currentWorkspacePath,
            settings: h.store.getSettings(),
            selectedModel: h.selectedModel,
            mode: h.mode,
            activeAgentId: h.activeAgentId,
          };
        },
        journal: () => ({
          messages: hostRef.current.messages,
          trajectory: hostRef.current.trajectory,
          plan: hostRef.current.plan,
        }),
        setJournal: (patch) => {
          const h = hostRef.current;
          if (patch.messages) h.setMessages(patch.messages);
          if (patch.trajectory) h.setTrajectory(patch.trajectory);
          if (patch.plan) h.setPlan(patch.plan);
        },
        setChatError: (text, details) => hostRef.current.setChatError(text, details),
        setDiffs: (diffs) => hostRef.current.setDiffs(diffs),
        setAnswerTruncation: (mark) => hostRef.current.setAnswerTruncation(mark),
        saveTranscript: (id, journal) => hostRef.current.hub().saveSessionTranscript(id, journal),
        createWorkspace: (name, domain) => hostRef.current.hub().createWorkspace(name, domain),
        createSession: (workspaceId, title) => hostRef.current.hub().createSession(workspaceId, title),
        resolveModel: (selectionId) => {
          const h = hostRef.current;
          const selection = selectModel<ChatClient>(
            selectionId,
            h.models,
            h.store.listProviders(),
            services.accountClient(),
            services.isSignedIn(),
            {
              createProviderClient: services.chatClientFor,
              keysRemembered: h.store.isProviderKeyPersistenceEnabled(),
            },
          );
          const entry = h.models.find((m) => m.id === selectionId);
          const provider =
            entry?.provider_id !== undefined
              ? h.store.listProviders().find((p) => p.id === entry.provider_id)
              : undefined;
          const route: ProviderRoute = provider ? { kind: 'byok', provider } : { kind: 'account' };
          return { ...selection, contextWindow: contextWindowOf(h.models, selectionId), route };
        },
        log: services.log,
        changed: bump,
        sessionsChanged: () => hostRef.current.hub().refreshLists(),
        runAgent: services.runAgent,
        platformFacts: services.platformFacts,
        listAgents: services.listAgents,
        toolSources: services.toolSources,
        goalClient: services.goalClient,
        listJobs: services.listJobs,
        fireDueReminders: services.fireDueReminders,
        serverRunMode: () => hostRef.current.serverRunMode?.() === true,
        serverRuns: services.serverRuns ?? undefined,
        accountToken: services.accountToken,
        refreshAccountToken: services.refreshAccountToken,
        searchKey: () => parts.searchSettings().braveKey,
        providerCredential: (id) => {
          const provider = hostRef.current.store.listProviders().find((p) => p.id === id);
          return provider ? { name: provider.name, apiKey: provider.api_key ?? '' } : null;
        },
      });
      ready.current.resolve(made.current);
    }
    const controller = made.current;
    controller?.sync(host.currentSessionId, { messages: host.messages, trajectory: host.trajectory, plan: host.plan });

    // The interrupted-run offer is decided once the restored session is known, on the record the earlier page
    // left: the first task of a fresh page creates its session only after its own run wrote a record.
    const [earlierRecord] = useState(readInflightRun);
    const [offer, setOffer] = useState<RunRecoveryOffer | null>(null);
    const offered = useRef(false);
    useEffect(() => {
      if (offered.current || host.currentSessionId === null) return;
      offered.current = true;
      setOffer(recoveryAtStartup(earlierRecord, host.currentSessionId));
    }, [host.currentSessionId, earlierRecord]);

    // The session's own tools (plan, owner questions, worker supervision) run in the page: without them the
    // executor answers every such call as an unknown tool.
    useEffect(() => parts?.registerSessionTools(), [parts]);

    // Whether the daemon runs agents is asked once the page is up; with none every run stays local.
    useEffect(() => {
      if (!controller) return;
      void controller.server?.probe();
      return () => controller.server?.close();
    }, [controller]);

    useEffect(() => {
      if (!controller) return;
      const unregister = registerPendingWriter({
        flush: () => controller.flushPendingSave(),
        discard: () => controller.discardPendingSave(),
      });
      const unsubscribe = onPageUnload(
        () => controller.flushForUnload(),
        (runId) => services.log('warning', 'runtime', orphanRunWarning(runId)),
      );
      const onHidden = () => {
        if (document.visibilityState === 'hidden') controller.flushForUnload();
      };
      document.addEventListener('visibilitychange', onHidden);
      return () => {
        unregister();
        unsubscribe();
        document.removeEventListener('visibilitychange', onHidden);
      };
    }, [controller]);

    // An idle open session gets its due reminders too, not only when a run ends.
    useEffect(() => {
      if (host.currentSessionId === null || !controller) return;
      const timer = setInterval(() => controller.checkDueReminders(), SCHEDULE_POLL_MS);
      return () => clearInterval(timer);
    }, [controller, host.currentSessionId]);

    const runRecovery = useMemo<RunRecoveryView | null>(() => {
      if (!controller || !offer || offer.record.sessionId !== host.currentSessionId) return null;
      const recoveryHost = {
        setPausedPartial: (text: string | null) => controller.setPausedPartial(text),
        resumeRun: () => controller.resumeRun(),
        hide: () => setOffer(null),
      };
      return {
        notice: offer.notice,
        canResume: true,
        resume: () => void resumeRecovered(offer, recoveryHost),
        dismiss: () => dismissRecovered(recoveryHost),
      };
    }, [offer, host.currentSessionId, controller]);

    // The statistics pills read the session's totals from its trajectory and the runs still going.
    const inflight = controller?.values.inflight ?? NO_INFLIGHT;
    const totals = useMemo(
      () => (parts ? parts.sessionTotals({ trajectory: host.trajectory, inflight }) : NO_TOTALS),
      [parts, host.trajectory, inflight],
    );

    // The goal bar and the delegation dialog work on the goal the run's rounds and goal tools read: the
    // folder's goal of this session, not a folder-wide one nothing else sees.
    const goalClient = useMemo(
      () =>
        host.currentWorkspacePath && host.currentSessionId
          ? (services.goalClient ?? createGoalClient)(host.currentWorkspacePath, { sessionId: host.currentSessionId })
          : null,
      [host.currentWorkspacePath, host.currentSessionId],
    );

    // A session opened without a meter of its own reads it from its last measured answer.
    const storedMeter = useMemo(
      () =>
        parts
          ? parts.restoreContextMeasurement(host.trajectory, (model) =>
              model ? contextWindowOf(host.models, model) : null,
            )
          : null,
      [parts, host.trajectory, host.models],
    );

    const RecoveryBar = useMemo(
      () => (runRecovery ? () => <RecoveryBarView recovery={runRecovery} /> : null),
      [runRecovery],
    );

    // The question before a workspace's hook file may run; the main run waits for the answer.
    const HookTrust = useMemo(
      () => (controller ? () => <HookTrustDialog desk={controller.mainHooks.trust} /> : null),
      [controller],
    );

    // The actions and stores stay the same objects for the controller's life, so the hub's action context and
    // the views that take only actions do not render again on every change of the run.
    const stable = useMemo((): StableSlots => {
      if (!controller) return waitingSlots(() => ready.current!.promise);
      return {
        compactSession: (instruction) => controller.compactSession(instruction),
        workerSupervision: controller.workers.supervision,
        spawnSubagent: (task, background, agent) =>
          controller.workers.spawnSubagent(
            typeof task === 'string' ? task : String((task as { task?: unknown })?.task ?? ''),
            background === true,
            agent,
          ),
        listAgentProfiles: async () => [...(await controller.listAgentProfiles())],
        stopSubagent: (id) => controller.stopSubagent(id),
        listWorkers: () => controller.workers.supervision.listWorkers(),
        waitForWorker: (id) => controller.workers.supervision.waitForWorker(id, 60_000),
        messageWorker: (id, text) => controller.workers.supervision.messageWorker(id, text),
        stopWorker: (id) => controller.workers.supervision.stopWorker(id),
        sendMessage: (text, attachments, mentions, continuation) =>
          controller.sendMessage(text, attachments, mentions, continuation),
        stopStreaming: () => controller.stopStreaming(),
        stopRun: (id) => controller.stopRun(id),
        steerRun: (text) => controller.steerRun(text),
        pauseRun: () => controller.pauseRun(),
        resumeRun: () => controller.resumeRun(),
        resendLastPrompt: (text) => controller.resendLastPrompt(text),
        editLastPrompt: (text) => controller.editLastPrompt(text),
        approveApproval: (id) => controller.approveApproval(id),
        denyApproval: (id) => controller.denyApproval(id),
        expireApproval: (id) => controller.expireApproval(id),
        answerQuestion: (id, answer) => controller.answerQuestion(id, answer),
        allowAlwaysInProject: (approval) => controller.allowAlwaysInProject(approval),
        revokeProjectCommand: (command) => controller.revokeProjectCommand(command),
        completeBrief: (messages, model) => controller.completeBrief(messages, model),
        acceptDiff: (id) => controller.acceptDiff(id),
        rejectDiff: (id) => controller.rejectDiff(id),
        revertAllDiffs: () => controller.revertAllDiffs(),
        acceptAllDiffs: () => controller.acceptAllDiffs(),
        clearDeliverables: () => controller.clearDeliverables(),
        cancelRuns: () => controller.cancelRuns(),
        flushPendingSave: () => controller.flushPendingSave(),
        liveAssistantText: controller.liveAnswer,
        answerStream: { text: controller.liveAnswer, completedAnswerId: controller.completedAnswerId },
        liveTextByKey: controller.liveTexts,
        companionControl: controller.companionControl as unknown as RunEngineSlots['companionControl'],
      };
    }, [controller]);
    // The project's allowed commands as the same list while its entries are the same.
    const allowed = controller?.projectAllowedCommands() ?? INERT_RUN_ENGINE.projectAllowedCommands;
    const allowedRef = useRef<readonly string[]>(allowed);
    if (!sameItems(allowed, allowedRef.current)) allowedRef.current = allowed;
    const projectAllowedCommands = allowedRef.current;

    return useMemo<RunEngineSlots>(() => {
      if (!controller)
        return {
          ...INERT_RUN_ENGINE,
          ...stable,
          contextMeter: storedMeter,
          sessionMetrics: totals.metrics,
          tokenUsage: totals.usage,
          projectAllowedCommands,
          HookTrust,
          goalClient,
        };
      const v = controller.values;
      // The controller keeps the workers of every session it ran; the views show the open session's only.
      const subagents = v.subagents.filter((w) => w.sessionId === (host.currentSessionId ?? null));
      return {
        ...INERT_RUN_ENGINE,
        ...stable,
        streaming: v.streaming,
        compacting: v.compacting,
        activeRunId: v.activeRunId,
        activeRunStartedAt: v.activeRunStartedAt,
        lastLatencyMs: v.lastLatencyMs,
        activeToolCalls: v.activeToolCalls,
        runPaused: v.runPaused,
        localRunCause: v.localRunCause,
        draftEdit: v.draftEdit,
        runRecovery,
        contextMeter: v.contextMeter ?? storedMeter,
        sessionMetrics: totals.metrics,
        tokenUsage: totals.usage,
        pendingApprovals: v.pendingApprovals as unknown[],
        pendingQuestions: v.pendingQuestions,
        awaitingDecision: v.pendingApprovals.length > 0 || v.pendingQuestions.length > 0,
        deliverables: v.deliverables,
        subagents,
        subagentCount: subagents.length,
        projectAllowedCommands,
        wireStatistics: v.wireStatistics,
        RecoveryBar,
        HookTrust,
        daemonShare: controller.server ? serverShare(controller.server) : null,
        goalClient,
      };
      // `version` stands for every change of the controller's values.
      // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [
      controller,
      stable,
      version,
      runRecovery,
      RecoveryBar,
      HookTrust,
      host.currentWorkspaceId,
      host.currentSessionId,
      totals,
      storedMeter,
      goalClient,
      projectAllowedCommands,
    ]);
  };
}

const NO_TOTALS = { metrics: null, usage: null };
const NO_INFLIGHT = Object.freeze({}) as RunController['values']['inflight'];

/**
 * The actions before the controller is there: nothing runs yet, so they answer as the inert engine does, but
 * a prompt is kept and sent once the controller is made.
 */
function waitingSlots(controller: () => Promise<RunController>): StableSlots {
  return {
    ...INERT_RUN_ENGINE,
    sendMessage: async (text, attachments, mentions, continuation) => {
      wantRunEngine();
      return (await controller()).sendMessage(text, attachments, mentions, continuation);
    },
  };
}

/** What the engine hands the hub that lives as long as its controller. */
type StableSlots = Pick<
  RunEngineSlots,
  | 'compactSession'
  | 'workerSupervision'
  | 'spawnSubagent'
  | 'listAgentProfiles'
  | 'stopSubagent'
  | 'listWorkers'
  | 'waitForWorker'
  | 'messageWorker'
  | 'stopWorker'
  | 'sendMessage'
  | 'stopStreaming'
  | 'stopRun'
  | 'steerRun'
  | 'pauseRun'
  | 'resumeRun'
  | 'resendLastPrompt'
  | 'editLastPrompt'
  | 'approveApproval'
  | 'denyApproval'
  | 'expireApproval'
  | 'answerQuestion'
  | 'allowAlwaysInProject'
  | 'revokeProjectCommand'
  | 'completeBrief'
  | 'acceptDiff'
  | 'rejectDiff'
  | 'revertAllDiffs'
  | 'acceptAllDiffs'
  | 'clearDeliverables'
  | 'cancelRuns'
  | 'flushPendingSave'
  | 'liveAssistantText'
  | 'answerStream'
  | 'liveTextByKey'
  | 'companionControl'
>;

/** The page's run engine. */
export const useRunEngine: UseRunEngine = createUseRunEngine();

/** The server runs' part of the daemon slots: the run mode, the reconnect flag, the attached run's controls. */
function serverShare(server: ServerRuns): NonNullable<RunEngineSlots['daemonShare']> {
  return {
    serverRunMode: server.mode === 'server',
    daemonReconnecting: server.daemonReconnecting,
    liveServerRun: server.attached
      ? {
          lowerPolicy: ({ accessMode, approvalPolicy }) => {
            const mode = accessModeOf(accessMode);
            server.lowerPolicy({ accessMode: mode, autoApprove: mode === 'full_access' && approvalPolicy === 'never' });
          },
          noteCredential: (result) => server.noteCredential(result as Parameters<ServerRuns['noteCredential']>[0]),
        }
      : null,
    credentialBroker: {
      tokenChanged: () => server.tokenChanged(),
      providersChanged: () => server.providersChanged(),
      forget: (runId) => server.forgetCredential(runId),
    },
  };
}
