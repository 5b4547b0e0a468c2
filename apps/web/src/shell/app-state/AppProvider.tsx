// The application state hub: one provider at the root of the page holds the account, the settings, the
// projects and sessions, the model catalogue and the current place for every view. The run engine, the
// daemon client and the companion plug into their slots; until they do, the slots stay inert.
import { errorStatus as statusOf, errorMessage as messageOf } from '../../values';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { migrateLocalSessionsToDisk } from '../../sessions/migrate';
import { NO_TRANSPORT_REASON, type SessionRecord, type WorkspaceRecord } from '../../sessions/dataStore';
import { BROWSER_STORAGE_REASON } from '../../sessions/transport';
import {
  emptyTranscript,
  repairTranscript,
  setRepairWarningSink,
  transcriptSearchText,
  type ChatMessage,
  type PlanItem,
  type TrajectoryStep,
  type Transcript,
} from '../../sessions/transcript';
import { readStorage, removeStorage } from '../services/storage';
import type { AgentRecord, PresetRecord, SettingsRecord } from '../services/settings/types';
import { CATALOG_ERROR_SEPARATOR, CATALOG_LOAD_FAILED, loadModelCatalog, type ModelCatalogEntry } from './catalog';
import {
  ActionsContext,
  AnswerStreamContext,
  AppContext,
  CompanionSessionBridgeContext,
  JournalContext,
  LiveAssistantTextContext,
  LiveTextByKeyContext,
  SettingsContext,
  WireStatisticsContext,
  type CompanionSessionBridge,
} from './contexts';
import { chooseRestoreTarget } from './location';
import { useRunEngine as usePageRunEngine } from './runEngine';
import { usePageDaemonClient } from './workspaceFiles';
import { defaultHubServices, type AccountProfile, type HubServices, type VendorAccountClient } from './services';
import {
  useInertCompanion,
  type AgentRunMode,
  type DaemonSlots,
  type Priority,
  type RunEngineHost,
  type RunEngineSlots,
  type UseCompanion,
  type UseDaemonClient,
  type UseRunEngine,
} from './slots';
import type {
  AnswerTruncation,
  AppValue,
  DiffItem,
  HubActions,
  JournalValue,
  SearchDoc,
  SessionStorageSlice,
  SettingsValue,
  ShellActions,
} from './types';

export * from './contexts';
export type * from './types';

export const PURGED_KEYS_NOTICE =
  'Ключи (провайдеров и админ-ключ демона), сохранённые ранее в localStorage открытым текстом, удалены оттуда. Ключ, введённый заново, действует только до перезагрузки страницы.';
export const ACCOUNT_CHECK_FAILED = 'Не удалось проверить аккаунт';
export const TRUNCATED_TRANSCRIPT_NOTICE =
  'Журнал сессии не помещается в локальное хранилище: сохранена только последняя часть. Старые шаги этой сессии не восстановятся после перезагрузки.';
export const STORAGE_FULL_NOTICE =
  'Локальное хранилище заполнено: изменения журнала остаются только в памяти и пропадут при перезагрузке.';
export const FILE_STORE_UNAVAILABLE = 'Файловое хранилище проекта недоступно.';
export const LEGACY_ADMIN_KEY = 'quor.admin_key';

const INITIAL_SESSION_STORAGE: SessionStorageSlice = {
  kind: 'local-storage',
  reason: null,
  available: false,
  home: null,
  migrated: 0,
  alreadyOnDisk: 0,
  attempted: 0,
};

const PRIORITIES: ReadonlySet<string> = new Set(['low', 'normal', 'high']);

function asPriority(value: unknown): Priority {
  return typeof value === 'string' && PRIORITIES.has(value) ? (value as Priority) : 'normal';
}

/** Values pinned over the hub's own (tests, previews). */
export type AppState = AppInitialState;

/** Values the page's tests and the companion preview pin instead of the hub's own. */
export type AppInitialState = Partial<
  Pick<SettingsValue, 'booting' | 'user' | 'currentSessionId' | 'currentWorkspaceId'>
> & {
  settings?: Partial<SettingsRecord>;
};

export interface AppProviderProps {
  children?: ReactNode;
  initial?: AppInitialState;
  services?: Partial<HubServices>;
  useRunEngine?: UseRunEngine;
  useDaemonClient?: UseDaemonClient;
  useCompanion?: UseCompanion;
}

export function AppProvider({
  children,
  initial,
  services: serviceOverrides,
  useRunEngine = usePageRunEngine,
  useDaemonClient = usePageDaemonClient,
  useCompanion = useInertCompanion,
}: AppProviderProps) {
  // Services are read once: a provider keeps the services it was mounted with.
  const [services] = useState<HubServices>(() => ({ ...defaultHubServices, ...serviceOverrides }));
  const store = useMemo(() => services.store(), [services]);

  const [booting, setBooting] = useState(true);
  const [user, setUser] = useState<AccountProfile | null>(null);
  const [models, setModels] = useState<ModelCatalogEntry[]>([]);
  const [modelCatalogLoading, setModelCatalogLoading] = useState(false);
  const [modelCatalogError, setModelCatalogError] = useState<string | null>(null);
  const [balance, setBalance] = useState<unknown>(null);
  const [usage, setUsage] = useState<unknown>(null);
  const [selectedModel, setSelectedModelState] = useState('');
  const [workspaces, setWorkspaces] = useState<WorkspaceRecord[]>([]);
  const [sessions, setSessions] = useState<SessionRecord[]>([]);
  const [settings, setSettings] = useState<SettingsRecord>(() => store.getSettings());
  const [agents, setAgents] = useState<AgentRecord[]>(() => store.listAgents());
  const [presets, setPresets] = useState<PresetRecord[]>(() => store.listPresets());
  const [currentWorkspaceId, setCurrentWorkspaceIdState] = useState<string | null>(null);
  const [currentSessionId, setCurrentSessionIdState] = useState<string | null>(null);
  const [priority, setPriorityState] = useState<Priority>(() => asPriority(store.getSettings().priority));
  const [activeAgentId, setActiveAgentIdState] = useState<string>(() => store.listAgents()[0]?.id ?? '');
  const [mode, setModeState] = useState<AgentRunMode>('standard');
  const [sessionStorage, setSessionStorage] = useState<SessionStorageSlice>(INITIAL_SESSION_STORAGE);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [trajectory, setTrajectory] = useState<TrajectoryStep[]>([]);
  const [plan, setPlan] = useState<PlanItem[]>([]);
  const [diffs, setDiffs] = useState<DiffItem[]>([]);
  const [answerTruncation, setAnswerTruncation] = useState<AnswerTruncation | null>(null);
  const [chatError, setChatErrorText] = useState<string | null>(null);
  const [chatErrorDetails, setChatErrorDetails] = useState<unknown>(null);

  const currentWorkspacePath = useMemo(() => {
    const path = workspaces.find((w) => w.id === currentWorkspaceId)?.path;
    return typeof path === 'string' ? path : null;
  }, [workspaces, currentWorkspaceId]);

  const setChatError = (text: string | null, details: unknown = null) => {
    setChatErrorText(text);
    setChatErrorDetails(text === null ? null : details);
  };

  const hubActions = useRef<ShellActions | null>(null);
  const engineHost: RunEngineHost = {
    store,
    currentSessionId,
    currentWorkspaceId,
    currentWorkspacePath,
    settings,
    selectedModel,
    mode,
    priority,
    activeAgentId,
    messages,
    trajectory,
    plan,
    setMessages,
    setTrajectory,
    setPlan,
    setChatError,
    models,
    setDiffs,
    setAnswerTruncation,
    hub: () => hubActions.current!,
    serverRunMode: () => latest.current.daemon.serverRunMode,
  };
  const engine = useRunEngine(engineHost);
  const daemonClient = useDaemonClient({ currentSessionId, currentWorkspaceId, currentWorkspacePath, diffs });
  const daemon = useMemo(() => mergeDaemonShare(daemonClient, engine.daemonShare), [daemonClient, engine.daemonShare]);
  const companion = useCompanion({ currentSessionId });

  // Async work and stable actions read the newest values through this ref; the current ids are also
  // written at once by the actions, so a chain of actions in one tick sees its own changes.
  const current = {
    engine,
    daemon,
    settings,
    selectedModel,
    sessions,
    workspaces,
    messages,
    trajectory,
    plan,
    activeAgentId,
    priority,
    mode,
    chatError,
  };
  const latest = useRef(current);
  latest.current = current;
  const place = useRef<{ workspaceId: string | null; sessionId: string | null }>({
    workspaceId: null,
    sessionId: null,
  });
  const alive = useRef(true);
  const restored = useRef(false);
  // The place the last restore chose: the mirror below starts from it, so a restore that could not
  // find the stored session yet does not overwrite the stored location before the disk answers.
  const mirroredPlace = useRef<{ workspaceId: string | null; sessionId: string | null } | null>(null);
  const accountGeneration = useRef(0);
  // Whether a token was stored at the last look, and whether a sign-in is handing its own tokens over (it
  // checks the account itself right after).
  const wasSignedIn = useRef(false);
  const acceptingTokens = useRef(false);
  const catalogGeneration = useRef(0);
  const catalogAbort = useRef<AbortController | null>(null);

  const actions = useMemo(() => {
    const setCurrentWorkspaceId = (id: string | null) => {
      place.current.workspaceId = id;
      setCurrentWorkspaceIdState(id);
    };
    const setCurrentSessionId = (id: string | null) => {
      place.current.sessionId = id;
      setCurrentSessionIdState(id);
    };
    const setJournal = (t: Pick<Transcript, 'messages' | 'trajectory' | 'plan'>) => {
      setMessages(t.messages);
      setTrajectory(t.trajectory);
      setPlan(t.plan);
      latest.current.messages = t.messages;
      latest.current.trajectory = t.trajectory;
      latest.current.plan = t.plan;
    };
    const resetLive = () => {
      setDiffs([]);
      setAnswerTruncation(null);
    };

    const refreshLists = () => {
      const nextWorkspaces = store.listWorkspaces();
      const nextSessions = store.listSessions();
      setWorkspaces(nextWorkspaces);
      setSessions(nextSessions);
      setSettings(store.getSettings());
      setAgents(store.listAgents());
      setPresets(store.listPresets());
      latest.current.workspaces = nextWorkspaces;
      latest.current.sessions = nextSessions;
    };

    const journalEmpty = () => {
      const { messages: m, trajectory: t, plan: p } = latest.current;
      return m.length === 0 && t.length === 0 && p.length === 0;
    };

    const showTranscript = (raw: unknown): boolean => {
      const repaired = repairTranscript(raw);
      if (!repaired) return false;
      setJournal(repaired);
      if (repaired.truncated) setChatError(TRUNCATED_TRANSCRIPT_NOTICE);
      return true;
    };

    /** Fills the journal from the stored transcript; one still being read from disk fills it on arrival. */
    const loadSessionTranscript = (id: string) => {
      if (showTranscript(store.loadTranscript(id))) return;
      setJournal(emptyTranscript());
      if (!store.isTranscriptHydrating(id)) return;
      void store.hydrateSessionTranscript(id).then((raw) => {
        if (!alive.current || place.current.sessionId !== id || latest.current.engine.streaming || !journalEmpty())
          return;
        showTranscript(raw);
      });
    };

    const restoreLastLocation = () => {
      const last = store.getLastLocation();
      const target = chooseRestoreTarget(store.listWorkspaces(), store.listSessions(), last);
      setCurrentWorkspaceId(target.workspaceId);
      setCurrentSessionId(target.sessionId);
      if (target.sessionId) loadSessionTranscript(target.sessionId);
      else setJournal(emptyTranscript());
      resetLive();
      if (!last && target.sessionId)
        store.setLastLocation({ workspaceId: target.workspaceId, sessionId: target.sessionId });
      mirroredPlace.current = { ...target };
      restored.current = true;
    };

    const leaveCurrentSession = () => {
      const { engine: e } = latest.current;
      e.flushPendingSave();
      e.cancelRuns();
      setCurrentSessionId(null);
      setJournal(emptyTranscript());
      resetLive();
      if (latest.current.chatError === TRUNCATED_TRANSCRIPT_NOTICE) setChatError(null);
    };

    const refreshProviders = async (): Promise<void> => {
      const { daemon: d } = latest.current;
      void d.credentialBroker
        .providersChanged()
        .then((results) =>
          results.forEach(({ result }) => latest.current.daemon.liveServerRun?.noteCredential(result, false)),
        )
        .catch(() => {});
      const generation = ++catalogGeneration.current;
      catalogAbort.current?.abort();
      const controller = new AbortController();
      catalogAbort.current = controller;
      setModelCatalogLoading(true);
      setModelCatalogError(null);
      const current = () => generation === catalogGeneration.current && !controller.signal.aborted && alive.current;
      try {
        const providers = await store.listProvidersWhenReady();
        const result = await loadModelCatalog({
          vendor: services.vendor(),
          providers,
          signal: controller.signal,
          signedIn: services.isSignedIn(),
          keysRemembered: store.isProviderKeyPersistenceEnabled(),
          createProviderClient: services.createProviderClient,
          presetIds: services.providerPresetIds,
        });
        if (!current()) return;
        setModels(result.models);
        setModelCatalogError(
          result.errors.length > 0 ? result.errors.map((e) => e.message).join(CATALOG_ERROR_SEPARATOR) : null,
        );
        const keep = latest.current.selectedModel;
        const next = keep !== '' ? keep : store.getSettings().default_model || '';
        latest.current.selectedModel = next;
        setSelectedModelState(next);
      } catch (error) {
        if (!current()) return;
        setModels([]);
        setModelCatalogError(messageOf(error) || CATALOG_LOAD_FAILED);
      } finally {
        if (generation === catalogGeneration.current && alive.current) setModelCatalogLoading(false);
      }
    };

    const refreshAccount = async (): Promise<void> => {
      const generation = ++accountGeneration.current;
      const vendor = services.vendor();
      if (!services.isSignedIn() || !vendor) {
        await refreshProviders();
        return;
      }
      let profile: unknown;
      try {
        profile = await vendor.auth.me();
      } catch (error) {
        if (statusOf(error) === 401) vendor.auth.logout();
        throw error;
      }
      if (generation !== accountGeneration.current || !services.isSignedIn() || !alive.current) return;
      setUser(profile as AccountProfile);
      void refreshProviders();
      const [usageReply, snapshot] = await Promise.all([
        vendor.usage.selfSummary().catch(() => null),
        vendor.billing.snapshot().catch(() => null),
      ]);
      if (generation !== accountGeneration.current || !services.isSignedIn() || !alive.current) return;
      setUsage(usageReply ?? null);
      setBalance((snapshot as { balance?: unknown } | null)?.balance ?? null);
    };

    const onTokenChange = () => {
      if (!alive.current) return;
      const before = wasSignedIn.current;
      wasSignedIn.current = services.isSignedIn();
      if (wasSignedIn.current) {
        latest.current.daemon.credentialBroker.tokenChanged();
        // Tokens that turn up later (the keyring answers after start-up) bring the account and its models.
        if (!before && !acceptingTokens.current) {
          refreshAccount().catch((error: unknown) => {
            if (!alive.current) return;
            setChatError(messageOf(error) || ACCOUNT_CHECK_FAILED);
            void refreshProviders();
          });
        }
        return;
      }
      latest.current.engine.cancelRuns();
      accountGeneration.current += 1;
      setUser(null);
      setBalance(null);
      setUsage(null);
      void refreshProviders();
    };

    const updateSettings = (patch: Partial<SettingsRecord>) => {
      const before = store.getSettings();
      const merged = { ...before, ...patch };
      const accessChanged = 'access_mode' in patch && patch.access_mode !== before.access_mode;
      const confirmChanged =
        'confirm_even_in_full_access' in patch &&
        !!patch.confirm_even_in_full_access !== !!before.confirm_even_in_full_access;
      const live = latest.current.daemon.liveServerRun;
      if (live && (accessChanged || confirmChanged)) {
        live.lowerPolicy({
          accessMode: merged.access_mode,
          approvalPolicy: merged.confirm_even_in_full_access === true ? 'ask' : 'never',
        });
      } else if (accessChanged) {
        // The run stops as the owner's Stop stops it; with no run live, background workers go on.
        latest.current.engine.stopStreaming();
      }
      const toStore = { ...patch };
      // Only clearDefaultModel clears a stored default model.
      if (toStore.default_model === '' && before.default_model) delete toStore.default_model;
      const stored = store.updateSettings(toStore);
      setSettings(stored);
      latest.current.settings = stored;
      if (typeof patch.priority === 'string') setPriorityState(asPriority(patch.priority));
      // The selected model follows the default only when this change sets the default model; an
      // unrelated setting keeps the model of the open session.
      if (
        typeof toStore.default_model === 'string' &&
        toStore.default_model !== '' &&
        stored.default_model !== latest.current.selectedModel
      ) {
        latest.current.selectedModel = stored.default_model;
        setSelectedModelState(stored.default_model);
      }
    };

    const saveSessionTranscript = (id: string, transcript: Transcript): boolean => {
      const result = store.saveTranscript(id, transcript);
      void result.settled.then((final) => {
        if (!alive.current) return;
        if (!final.saved) setChatError(STORAGE_FULL_NOTICE);
        else if (latest.current.chatError === STORAGE_FULL_NOTICE) setChatError(null);
        // A write that degraded the transport changes what the page must tell about its storage.
        setSessionStorage((prev) => {
          const status = store.sessionStorageStatus();
          return status.kind === prev.kind &&
            status.available === prev.available &&
            status.reason === prev.reason &&
            status.home === prev.home
            ? prev
            : { ...prev, ...status };
        });
      });
      return result.saved;
    };

    const createSession = (workspaceId: string, title: string): SessionRecord => {
      leaveCurrentSession();
      const record = store.createSession({ workspace_id: workspaceId, title, model: latest.current.selectedModel });
      store.touchSession(record.id);
      refreshLists();
      setCurrentWorkspaceId(workspaceId);
      setCurrentSessionId(record.id);
      store.setLastLocation({ workspaceId, sessionId: record.id });
      return record;
    };

    const selectSession = (id: string) => {
      leaveCurrentSession();
      store.touchSession(id);
      const nextSessions = store.listSessions();
      setSessions(nextSessions);
      latest.current.sessions = nextSessions;
      setCurrentSessionId(id);
      const session = nextSessions.find((s) => s.id === id);
      if (session) {
        if (session.workspace_id) setCurrentWorkspaceId(session.workspace_id);
        const model = session.model || latest.current.settings.default_model || '';
        latest.current.selectedModel = model;
        setSelectedModelState(model);
      }
      loadSessionTranscript(id);
      store.setLastLocation({ workspaceId: session?.workspace_id || place.current.workspaceId, sessionId: id });
    };

    const dropSession = (id: string, change: (id: string) => void) => {
      const wasCurrent = place.current.sessionId === id;
      if (wasCurrent) leaveCurrentSession();
      change(id);
      refreshLists();
      if (wasCurrent) store.setLastLocation({ workspaceId: place.current.workspaceId, sessionId: null });
    };

    const leaveToProject = () => {
      leaveCurrentSession();
      store.setLastLocation({ workspaceId: place.current.workspaceId, sessionId: null });
    };

    const selectWorkspace = (id: string) => {
      if (place.current.workspaceId === id) return;
      leaveCurrentSession();
      setCurrentWorkspaceId(id);
      store.setLastLocation({ workspaceId: id, sessionId: null });
    };

    const readTranscript = (): Transcript => {
      const { messages: m, trajectory: t, plan: p } = latest.current;
      return { messages: m, trajectory: t, plan: p };
    };

    const acceptTokens = (vendor: VendorAccountClient, reply: { access_token: string; refresh_token: string }) => {
      acceptingTokens.current = true;
      try {
        vendor.auth.acceptTokens({ access_token: reply.access_token, refresh_token: reply.refresh_token });
      } finally {
        acceptingTokens.current = false;
      }
    };

    const shell: ShellActions = {
      async login(email, password) {
        const vendor = services.vendor();
        if (!vendor) throw new Error('Вход недоступен: клиент аккаунта не подключён.');
        const reply = (await vendor.auth.login(email, password)) as { access_token: string; refresh_token: string };
        acceptTokens(vendor, reply);
        await refreshAccount();
      },
      async registerInit(name, email, password, humanCheckToken) {
        const vendor = services.vendor();
        if (!vendor) throw new Error('Регистрация недоступна: клиент аккаунта не подключён.');
        const reply = (await vendor.auth.registerInit(name, email, password, humanCheckToken ?? '')) as {
          pending_token?: unknown;
        };
        return typeof reply?.pending_token === 'string' ? reply.pending_token : '';
      },
      async registerVerify(pendingToken, code) {
        const vendor = services.vendor();
        if (!vendor) throw new Error('Регистрация недоступна: клиент аккаунта не подключён.');
        const reply = (await vendor.auth.registerVerify(pendingToken, code)) as {
          access_token: string;
          refresh_token: string;
        };
        acceptTokens(vendor, reply);
        await refreshAccount();
      },
      logout() {
        latest.current.engine.cancelRuns();
        services.vendor()?.auth.logout();
        setUser(null);
        setBalance(null);
        setUsage(null);
      },
      refreshAccount,
      refreshProviders,
      refreshLists,
      setSelectedModel(id) {
        updateSettings({ default_model: id });
      },
      clearDefaultModel() {
        const stored = store.clearDefaultModel();
        setSettings(stored);
        latest.current.settings = stored;
        latest.current.selectedModel = '';
        setSelectedModelState('');
      },
      updateSettings,
      setPriority(value) {
        setPriorityState(asPriority(value));
      },
      setActiveAgent(id) {
        setActiveAgentIdState(id);
      },
      createAgent(input) {
        const record = store.createAgent(input);
        refreshLists();
        return record;
      },
      updateAgent(id, patch) {
        store.updateAgent(id, patch);
        refreshLists();
      },
      removeAgent(id) {
        store.removeAgent(id);
        refreshLists();
        if (latest.current.activeAgentId === id) setActiveAgentIdState(store.listAgents()[0]?.id ?? '');
      },
      createPreset({ name }) {
        const { activeAgentId: agent, selectedModel: model, priority: prio, workspaces: list } = latest.current;
        const domain = list.find((w) => w.id === place.current.workspaceId)?.domain ?? null;
        const record = store.createPreset({ name, agent_id: agent || null, model, priority: prio, domain });
        refreshLists();
        return record;
      },
      removePreset(id) {
        store.removePreset(id);
        refreshLists();
      },
      applyPreset(id) {
        const preset = store.listPresets().find((p) => p.id === id);
        if (!preset) return;
        if (preset.agent_id) setActiveAgentIdState(preset.agent_id);
        if (preset.model) {
          latest.current.selectedModel = preset.model;
          setSelectedModelState(preset.model);
        }
        if (preset.priority) setPriorityState(asPriority(preset.priority));
      },
      setMode(next) {
        if (next !== latest.current.mode) latest.current.engine.stopStreaming();
        latest.current.mode = next;
        setModeState(next);
      },
      createWorkspace(name, domain, path) {
        leaveCurrentSession();
        const record = store.createWorkspace(name, domain, path ?? undefined);
        refreshLists();
        setCurrentWorkspaceId(record.id);
        store.setLastLocation({ workspaceId: record.id, sessionId: null });
        return record;
      },
      bindWorkspaceFolder(id, path, name) {
        const record = store.updateWorkspace(id, name !== undefined ? { path, name } : { path });
        if (record) refreshLists();
        return record;
      },
      removeWorkspace(id) {
        const wasCurrent = place.current.workspaceId === id;
        if (wasCurrent) leaveCurrentSession();
        store.removeWorkspace(id);
        refreshLists();
        if (wasCurrent) {
          const next = store.listWorkspaces()[0]?.id ?? null;
          setCurrentWorkspaceId(next);
          store.setLastLocation({ workspaceId: next, sessionId: null });
        }
      },
      selectWorkspace,
      createSession,
      selectSession,
      removeSession: (id) => dropSession(id, (sid) => store.removeSession(sid)),
      archiveSession: (id) => dropSession(id, (sid) => store.archiveSession(sid)),
      unarchiveSession(id) {
        store.unarchiveSession(id);
        refreshLists();
      },
      saveSessionTranscript,
      readTranscript,
      goHome: leaveToProject,
      newSession: leaveToProject,
      searchDocs(): SearchDoc[] {
        return latest.current.sessions.map((s) => {
          const transcript =
            s.id === place.current.sessionId
              ? readTranscript()
              : repairTranscript(store.loadTranscript(s.id), () => {});
          const opened = s.last_opened_at || s.updated_at || s.created_at;
          return {
            sessionId: s.id,
            workspaceId: s.workspace_id,
            title: s.title,
            updatedAt: opened,
            text: transcriptSearchText(transcript),
          };
        });
      },
      openSearchHit({ workspaceId, sessionId }) {
        selectWorkspace(workspaceId);
        selectSession(sessionId);
      },
      setPlan(next) {
        latest.current.plan = next;
        setPlan(next);
      },
    };

    return { shell, refreshLists, restoreLastLocation, onTokenChange, refreshAccount, refreshProviders };
  }, [store, services]);
  hubActions.current = actions.shell;

  // Start-up, once per mount.
  useEffect(() => {
    alive.current = true;
    setRepairWarningSink((message) => services.logDiagnostic({ level: 'warning', source: 'runtime', message }));
    store.setSessionTransport(services.createTransport());
    store.pruneOrphanTranscripts();
    actions.refreshLists();
    const last = store.getLastLocation();
    const lastSessionId = last?.sessionId ?? null;
    const missingBefore =
      lastSessionId !== null &&
      (!store.listSessions().some((s) => s.id === lastSessionId) || !store.hasTranscriptCopy(lastSessionId));
    actions.restoreLastLocation();
    // What start-up showed from the browser's copy; the disk transcript, once read, takes its place while
    // the user has not touched it (a window ended without pagehide leaves the browser's copy behind).
    const shownJournal = {
      messages: latest.current.messages,
      trajectory: latest.current.trajectory,
      plan: latest.current.plan,
    };
    const shownText =
      lastSessionId !== null && !missingBefore ? JSON.stringify(store.loadTranscript(lastSessionId)) : null;
    let purged = store.consumeSecretPurgeNotice();
    if (readStorage(LEGACY_ADMIN_KEY) !== null) {
      removeStorage(LEGACY_ADMIN_KEY);
      purged = true;
    }
    if (purged) setChatError(PURGED_KEYS_NOTICE);
    setPriorityState(asPriority(store.getSettings().priority));
    setBooting(false);
    wasSignedIn.current = services.isSignedIn();

    actions.refreshAccount().catch((error: unknown) => {
      if (!alive.current) return;
      setChatError(messageOf(error) || ACCOUNT_CHECK_FAILED);
      void actions.refreshProviders();
    });

    void (async () => {
      const status = await store.hydrateSessionStorage();
      let report: Awaited<ReturnType<typeof migrateLocalSessionsToDisk>> | null = null;
      if (status.kind === 'file' && status.available) {
        const snapshot = store.localSessionSnapshot();
        report = await migrateLocalSessionsToDisk({
          transport: store.transport,
          sessions: snapshot.sessions,
          transcripts: snapshot.transcripts,
          workspacePathFor: (s) => store.workspacePath(s.workspace_id),
        });
      }
      if (!alive.current) return;
      setSessionStorage({
        ...store.sessionStorageStatus(),
        migrated: report?.written ?? 0,
        alreadyOnDisk: report?.alreadyOnDisk ?? 0,
        attempted: report?.attempted ?? 0,
      });
      const now = store.sessionStorageStatus();
      if (!(now.kind === 'file' && now.available)) return;
      actions.refreshLists();
      if (lastSessionId === null) return;
      await store.hydrateSessionTranscript(lastSessionId);
      if (!alive.current) return;
      const presentNow =
        store.listSessions().some((s) => s.id === lastSessionId) && store.hasTranscriptCopy(lastSessionId);
      const untouched =
        place.current.sessionId === lastSessionId &&
        latest.current.messages === shownJournal.messages &&
        latest.current.trajectory === shownJournal.trajectory &&
        latest.current.plan === shownJournal.plan;
      const disk = store.diskTranscripts.get(lastSessionId);
      const diskDiffers = shownText !== null && disk !== undefined && untouched && JSON.stringify(disk) !== shownText;
      if (((missingBefore && presentNow) || diskDiffers) && !latest.current.engine.streaming)
        actions.restoreLastLocation();
    })();

    const unsubscribe = services.onVendorTokenChange(actions.onTokenChange);
    return () => {
      alive.current = false;
      unsubscribe();
      catalogAbort.current?.abort();
    };
  }, [actions, services, store]);

  // The last location follows every change of the current place once the first restore has run.
  useEffect(() => {
    // The values of the render before start-up are not a place the user went to.
    if (!restored.current || booting) return;
    const seen = mirroredPlace.current;
    if (seen && seen.workspaceId === currentWorkspaceId && seen.sessionId === currentSessionId) return;
    mirroredPlace.current = { workspaceId: currentWorkspaceId, sessionId: currentSessionId };
    store.setLastLocation({ workspaceId: currentWorkspaceId, sessionId: currentSessionId });
  }, [store, booting, currentWorkspaceId, currentSessionId]);

  // Notices to the diagnostics log: each text is logged once when it changes to a non-blank value.
  // A plain browser's storage note is information, not an error; a disk store that failed is.
  const storageReason =
    sessionStorage.kind === 'file' && !sessionStorage.available
      ? sessionStorage.reason || FILE_STORE_UNAVAILABLE
      : sessionStorage.reason === BROWSER_STORAGE_REASON || sessionStorage.reason === NO_TRANSPORT_REASON
        ? null
        : sessionStorage.reason;
  const noticed = useRef<{ chat: string | null; catalog: string | null; storage: string | null }>({
    chat: null,
    catalog: null,
    storage: null,
  });
  useEffect(() => {
    const pairs: [keyof typeof noticed.current, string, string | null][] = [
      ['chat', 'chat', chatError],
      ['catalog', 'model-catalog', modelCatalogError],
      ['storage', 'session-store', storageReason],
    ];
    for (const [slot, source, text] of pairs) {
      if (noticed.current[slot] === text) continue;
      noticed.current[slot] = text;
      if (text && text.trim() !== '') services.logDiagnostic({ level: 'error', source, message: text });
    }
  });

  const pinned = initial ?? {};
  const pinnedSettings = pinned.settings;
  const effectiveSettings = useMemo(
    () => (pinnedSettings ? { ...settings, ...pinnedSettings } : settings),
    [settings, pinnedSettings],
  );
  const effectiveUser = pinned.user !== undefined ? pinned.user : user;
  const effectiveSessionId = pinned.currentSessionId !== undefined ? pinned.currentSessionId : currentSessionId;
  const effectiveWorkspaceId = pinned.currentWorkspaceId !== undefined ? pinned.currentWorkspaceId : currentWorkspaceId;
  const effectiveBooting = pinned.booting ?? booting;

  const settingsValue = useMemo<SettingsValue>(
    () => ({
      user: effectiveUser,
      authMode: effectiveUser !== null ? 'account' : 'guest',
      booting: effectiveBooting,
      models,
      modelCatalogLoading,
      modelCatalogError,
      balance,
      usage,
      selectedModel,
      selectedModelUnavailable:
        selectedModel !== '' && models.length > 0 && !models.some((m) => m.id === selectedModel),
      workspaces,
      sessions,
      domainPresets: engine.domainPresets,
      settings: effectiveSettings,
      sessionStorage,
      currentWorkspaceId: effectiveWorkspaceId,
      currentWorkspacePath,
      currentSessionId: effectiveSessionId,
      priority,
      agents,
      presets,
      activeAgentId,
      mode,
      projectAllowedCommands: engine.projectAllowedCommands,
    }),
    [
      effectiveUser,
      effectiveBooting,
      models,
      modelCatalogLoading,
      modelCatalogError,
      balance,
      usage,
      selectedModel,
      workspaces,
      sessions,
      engine.domainPresets,
      effectiveSettings,
      sessionStorage,
      effectiveWorkspaceId,
      currentWorkspacePath,
      effectiveSessionId,
      priority,
      agents,
      presets,
      activeAgentId,
      mode,
      engine.projectAllowedCommands,
    ],
  );

  const journalValue = useMemo<JournalValue>(
    () => ({
      messages,
      trajectory,
      plan,
      diffs,
      answerTruncation,
      chatError,
      chatErrorDetails,
      streaming: engine.streaming,
      compacting: engine.compacting,
      activeRunId: engine.activeRunId,
      activeRunStartedAt: engine.activeRunStartedAt,
      lastLatencyMs: engine.lastLatencyMs,
      activeToolCalls: engine.activeToolCalls,
      runPaused: engine.runPaused,
      draftEdit: engine.draftEdit,
      runRecovery: engine.runRecovery,
      localRunCause: engine.localRunCause,
      sessionMetrics: engine.sessionMetrics,
      tokenUsage: engine.tokenUsage,
      contextMeter: engine.contextMeter,
      pendingApprovals: engine.pendingApprovals,
      pendingQuestions: engine.pendingQuestions,
      awaitingDecision: engine.awaitingDecision,
      subagents: engine.subagents,
      subagentCount: engine.subagentCount,
      jobCount: engine.jobCount,
      goalClient: engine.goalClient,
      workerSupervision: engine.workerSupervision,
      deliverables: engine.deliverables,
      serverRunMode: daemon.serverRunMode,
      daemonReconnecting: daemon.daemonReconnecting,
      files: daemon.files,
      activeFile: daemon.activeFile,
      fsVersion: daemon.fsVersion,
      companionControl: engine.companionControl ?? companion.companionControl,
    }),
    [messages, trajectory, plan, diffs, answerTruncation, chatError, chatErrorDetails, engine, daemon, companion],
  );

  const actionsValue = useMemo<HubActions>(
    () => ({
      ...actions.shell,
      sendMessage: engine.sendMessage,
      stopStreaming: engine.stopStreaming,
      stopRun: engine.stopRun,
      compactSession: engine.compactSession,
      steerRun: engine.steerRun,
      pauseRun: engine.pauseRun,
      resumeRun: engine.resumeRun,
      resendLastPrompt: engine.resendLastPrompt,
      editLastPrompt: engine.editLastPrompt,
      approveApproval: engine.approveApproval,
      denyApproval: engine.denyApproval,
      expireApproval: engine.expireApproval,
      answerQuestion: engine.answerQuestion,
      allowAlwaysInProject: engine.allowAlwaysInProject,
      revokeProjectCommand: engine.revokeProjectCommand,
      spawnSubagent: engine.spawnSubagent,
      stopSubagent: engine.stopSubagent,
      listAgentProfiles: engine.listAgentProfiles,
      completeBrief: engine.completeBrief,
      listWorkers: engine.listWorkers,
      waitForWorker: engine.waitForWorker,
      messageWorker: engine.messageWorker,
      stopWorker: engine.stopWorker,
      acceptDiff: engine.acceptDiff,
      rejectDiff: engine.rejectDiff,
      revertAllDiffs: engine.revertAllDiffs,
      acceptAllDiffs: engine.acceptAllDiffs,
      clearDeliverables: engine.clearDeliverables,
      openFile: daemon.openFile,
    }),
    // The engine's actions are its own stable functions: the context changes with them, not with the run's values.
    [
      actions,
      daemon.openFile,
      engine.sendMessage,
      engine.stopStreaming,
      engine.stopRun,
      engine.compactSession,
      engine.steerRun,
      engine.pauseRun,
      engine.resumeRun,
      engine.resendLastPrompt,
      engine.editLastPrompt,
      engine.approveApproval,
      engine.denyApproval,
      engine.expireApproval,
      engine.answerQuestion,
      engine.allowAlwaysInProject,
      engine.revokeProjectCommand,
      engine.spawnSubagent,
      engine.stopSubagent,
      engine.listAgentProfiles,
      engine.completeBrief,
      engine.listWorkers,
      engine.waitForWorker,
      engine.messageWorker,
      engine.stopWorker,
      engine.acceptDiff,
      engine.rejectDiff,
      engine.revertAllDiffs,
      engine.acceptAllDiffs,
      engine.clearDeliverables,
    ],
  );

  const appValue = useMemo<AppValue>(
    () => ({ ...settingsValue, ...journalValue, ...actionsValue }),
    [settingsValue, journalValue, actionsValue],
  );

  const bridgeValue = useMemo<CompanionSessionBridge>(
    () => ({
      currentSessionId: effectiveSessionId,
      currentWorkspaceId: effectiveWorkspaceId,
      createSession: actions.shell.createSession,
      removeSession: actions.shell.removeSession,
      selectSession: actions.shell.selectSession,
      saveSessionTranscript: actions.shell.saveSessionTranscript,
      readTranscript: actions.shell.readTranscript,
    }),
    [effectiveSessionId, effectiveWorkspaceId, actions],
  );

  const RecoveryBar = engine.RecoveryBar;
  const HookTrust = engine.HookTrust;
  return (
    <AppContext.Provider value={appValue}>
      <JournalContext.Provider value={journalValue}>
        <SettingsContext.Provider value={settingsValue}>
          <ActionsContext.Provider value={actionsValue}>
            <LiveAssistantTextContext.Provider value={engine.liveAssistantText}>
              <AnswerStreamContext.Provider value={engine.answerStream}>
                <LiveTextByKeyContext.Provider value={engine.liveTextByKey}>
                  <WireStatisticsContext.Provider value={engine.wireStatistics}>
                    <CompanionSessionBridgeContext.Provider value={bridgeValue}>
                      {RecoveryBar ? <RecoveryBar /> : null}
                      {HookTrust ? <HookTrust /> : null}
                      {children}
                    </CompanionSessionBridgeContext.Provider>
                  </WireStatisticsContext.Provider>
                </LiveTextByKeyContext.Provider>
              </AnswerStreamContext.Provider>
            </LiveAssistantTextContext.Provider>
          </ActionsContext.Provider>
        </SettingsContext.Provider>
      </JournalContext.Provider>
    </AppContext.Provider>
  );
}

/** The daemon slots with the run engine's server runs laid over them: either side may report server mode. */
function mergeDaemonShare(client: DaemonSlots, share: RunEngineSlots['daemonShare']): DaemonSlots {
  if (!share) return client;
  return {
    ...client,
    serverRunMode: client.serverRunMode || share.serverRunMode,
    daemonReconnecting: client.daemonReconnecting || share.daemonReconnecting,
    liveServerRun: client.liveServerRun ?? share.liveServerRun,
    credentialBroker: share.credentialBroker,
  };
}
