// The desktop workspace frame: the sidebar (or its icon rail), the work panel with its header and main
// surface, the inspector docked when there is room, and the drawers and overlays above them.
import {
  Suspense,
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useTransition,
  type CSSProperties,
} from 'react';
import { classNames } from '@quor/ui';
import { readStorage, writeStorage } from '../services/storage';
import { createPairingStore } from '../../companion/pairingStore';
import {
  COMPANION_ACTIVATE_EVENT,
  OPEN_INSPECTOR_EVENT,
  OPEN_SETTINGS_EVENT,
  REPLAY_ONBOARDING_EVENT,
  normaliseInspectorDetail,
  normaliseSettingsDetail,
  onShellEvent,
  requestDelegation,
  requestHelp,
  requestOnboardingReplay,
  requestSettings,
  type SettingsSection,
} from '../shellEvents';
import { CommandPalette } from '../shortcuts/CommandPalette';
import { shortcutLabels } from '../shortcuts/keys';
import type { PaletteCommand } from '../shortcuts/paletteCommands';
import { useShortcut } from '../shortcuts/useShortcut';
import { TaskDrawer } from '../panels/TaskDrawer';
import { liveFocus } from '../panels/focusables';
import { isDialogOpen, modalCount } from '../panels/overlayStacks';
import {
  CompanionBridge,
  CompanionPanel,
  ConversationPanel,
  MediaWorkspace,
  PanelFallback,
  SessionSearch,
  SettingsPanel,
  TimelinePanel,
  WorkerDetail,
} from '../panels/lazyPanels';
import { pendingResetReport } from '../settings-panel/resetReport';
import { CollapsedRail } from './CollapsedRail';
import { WorkspaceHeader } from '../header/WorkspaceHeader';
import { daemonRepoSource } from '../header/repoSource';
import { useFrameHub } from './frameHub';
import { wantRunEngine } from '../app-state/runEngine';
import { useInnerWidth, useMeasuredWidth, useMediaQuery } from './frameHooks';
import type { InspectorPane as Pane, MainView, Surface } from './frameTypes';
import { InspectorPane, type InspectorRequest } from '../inspector/InspectorPane';
import {
  CONVERSATION_MIN,
  DETAILS_MAX,
  DETAILS_MIN,
  LayoutSaver,
  NARROW_QUERY,
  SIDEBAR_MAX,
  SIDEBAR_MIN,
  clamp,
  clampConversationWidth,
  conversationKeyWidth,
  conversationStartWidth,
  detailsKeyWidth,
  dockedSidebarWidth,
  draggedConversationWidth,
  effectiveConversationWidth,
  inspectorPlace,
  loadLayout,
  saveLayout,
  sidebarKeyWidth,
  type FrameLayout,
  type LayoutStorage,
} from './layout';
import { newTaskTarget } from './projectRules';
import type { FolderRequest } from '../projects/ProjectsArea';
import { destinationProject } from './railLabels';
import { ResizeHandle } from './ResizeHandle';
import { useResizeDrag } from './useResizeDrag';
import { WorkspaceRail } from './WorkspaceRail';
import { NotificationBridge } from '../../companion/notifications/NotificationBridge';
import './frame.css';

const NEW_TASK_TITLE = 'Новая задача';
const COMPOSER = '.composer-capsule';
const FRAME_CLASSES = [
  'app-frame',
  'task-workspace',
  'dsh-layout-port',
  'dsh-visual-fix',
  'workspace-width-port',
  'workspace-experience',
];

const layoutStorage: LayoutStorage = {
  getItem: readStorage,
  setItem: (key, value) => {
    if (!writeStorage(key, value)) throw new Error('storage unavailable');
  },
};

// Frame updates must not re-render the conversation.
const Conversation = memo(function Conversation() {
  return <ConversationPanel />;
});

type Resizing = { sidebar: boolean; details: boolean; conversation: boolean };

export function WorkspaceShell() {
  const hub = useFrameHub();
  const [initialLayout] = useState(() => loadLayout(layoutStorage));
  const [sidebarCollapsed, setSidebarCollapsed] = useState(initialLayout.sidebarCollapsed);
  const [sidebarWidth, setSidebarWidth] = useState(initialLayout.sidebarWidth);
  const [detailsWidth, setDetailsWidth] = useState(initialLayout.detailsWidth);
  const [conversationWidth, setConversationWidth] = useState(initialLayout.conversationWidth);
  const [sidebarInteracted, setSidebarInteracted] = useState(false);
  const [resizing, setResizing] = useState<Resizing>({ sidebar: false, details: false, conversation: false });

  const narrow = useMediaQuery(NARROW_QUERY);
  const innerWidth = useInnerWidth();
  const [mainElement, setMainElement] = useState<HTMLElement | null>(null);
  const mainWidth = useMeasuredWidth(mainElement);

  const [activeSurface, setActiveSurface] = useState<Surface>('task');
  const [mainView, setMainView] = useState<MainView>('chat');
  const [pending, startTransition] = useTransition();
  const [selectedSubagentId, setSelectedSubagentId] = useState<string | null>(null);
  const [visibleWorkspaceId, setVisibleWorkspaceId] = useState<string | null>(hub.currentWorkspaceId);

  const [inspectorOpen, setInspectorOpen] = useState(false);
  const [inspectorPane, setInspectorPane] = useState<Pane>('artifacts');
  const [inspectorRequest, setInspectorRequest] = useState<InspectorRequest | null>(null);
  const requestSeq = useRef(0);
  const inspectorToggleRef = useRef<HTMLButtonElement>(null);
  const focusReturn = useRef<HTMLElement | null>(null);

  const [railOpen, setRailOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsSection, setSettingsSection] = useState<SettingsSection>('models');
  const [devicesOpen, setDevicesOpen] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [sessionSearchOpen, setSessionSearchOpen] = useState(false);
  const [sessionSearchLoaded, setSessionSearchLoaded] = useState(false);
  const [addProjectRequest, setAddProjectRequest] = useState(0);
  const [folderRequest, setFolderRequest] = useState<FolderRequest | null>(null);
  const [companionMounted, setCompanionMounted] = useState(false);
  const [mediaRailHost, setMediaRailHost] = useState<HTMLElement | null>(null);
  const [headerMediaHost, setHeaderMediaHost] = useState<HTMLElement | null>(null);

  // The run engine loads once the workspace shows (the sign-in screen never needs it).
  useEffect(() => wantRunEngine(), []);

  // ---- layout persistence -------------------------------------------------------------------------
  const saver = useRef<LayoutSaver | null>(null);
  if (!saver.current) saver.current = new LayoutSaver(initialLayout, (l) => saveLayout(layoutStorage, l));
  const dragging = resizing.sidebar || resizing.details || resizing.conversation;
  useEffect(() => {
    const layout: FrameLayout = { conversationWidth, sidebarWidth, sidebarCollapsed, detailsWidth };
    saver.current?.update(layout, dragging);
  }, [conversationWidth, sidebarWidth, sidebarCollapsed, detailsWidth, dragging]);
  useEffect(() => () => saver.current?.flush(), []);

  // ---- derived sizes --------------------------------------------------------------------------------
  const sideWidth = dockedSidebarWidth({ sidebarCollapsed, sidebarWidth }, narrow);
  const place = inspectorPlace({
    open: inspectorOpen,
    surface: activeSurface,
    narrow,
    innerWidth,
    sidebarWidth: sideWidth,
    detailsWidth,
  });
  const effectiveWidth = effectiveConversationWidth(conversationWidth, mainWidth);
  const startWidth = conversationStartWidth(effectiveWidth, mainWidth);
  const mainWidthRef = useRef(mainWidth);
  mainWidthRef.current = mainWidth;
  const startWidthRef = useRef(startWidth);
  startWidthRef.current = startWidth;

  // ---- frame operations -----------------------------------------------------------------------------
  const closeInspector = useCallback(() => setInspectorOpen(false), []);

  const selectSurface = useCallback((surface: Surface) => {
    startTransition(() => setActiveSurface(surface));
    setSettingsOpen(false);
    setSettingsSection('models');
    setPaletteOpen(false);
    setSessionSearchOpen(false);
    setDevicesOpen(false);
    setInspectorOpen(false);
    setSelectedSubagentId(null);
    setRailOpen(false);
  }, []);

  // The latest state for callbacks that must keep one identity.
  const now = {
    activeSurface,
    inspectorOpen,
    inspectorPane,
    narrow,
    sidebarCollapsed,
    paletteOpen,
    settingsOpen,
    sessionSearchOpen,
    hub,
    visibleWorkspaceId,
  };
  const live = useRef(now);
  live.current = now;

  const ensureTaskSurface = useCallback(() => {
    if (live.current.activeSurface !== 'task') selectSurface('task');
  }, [selectSurface]);

  const toggleSidebar = useCallback((collapsed?: boolean) => {
    const next = collapsed ?? !live.current.sidebarCollapsed;
    if (next === live.current.sidebarCollapsed) return;
    if (!live.current.narrow) setSidebarInteracted(true);
    setSidebarCollapsed(next);
  }, []);

  /** Shows the expanded rail: the docked sidebar, or in narrow mode the navigation drawer. */
  const showRail = useCallback(() => {
    if (live.current.narrow) setRailOpen(true);
    else toggleSidebar(false);
  }, [toggleSidebar]);

  const rememberInspectorOpener = () => {
    if (!live.current.inspectorOpen) focusReturn.current = inspectorToggleRef.current;
  };

  const openInspector = useCallback((pane: Pane) => {
    rememberInspectorOpener();
    setInspectorPane(pane);
    setInspectorOpen(true);
  }, []);

  const toggleInspector = useCallback(() => {
    rememberInspectorOpener();
    setInspectorOpen((open) => !open);
  }, []);

  const togglePane = useCallback(
    (pane: Pane) => {
      ensureTaskSurface();
      const { inspectorOpen: open, inspectorPane: current } = live.current;
      if (open && current === pane) setInspectorOpen(false);
      else openInspector(pane);
    },
    [ensureTaskSurface, openInspector],
  );

  const toggleTimeline = useCallback(() => {
    ensureTaskSurface();
    setSelectedSubagentId(null);
    startTransition(() => setMainView((v) => (v === 'chat' ? 'timeline' : 'chat')));
  }, [ensureTaskSurface]);

  const showChat = useCallback(() => startTransition(() => setMainView('chat')), []);

  const openSettings = useCallback((section: SettingsSection = 'models') => {
    setSettingsSection(section);
    setSettingsOpen(true);
  }, []);
  // A reset reloads the page; its report is shown where the reset was started.
  useEffect(() => {
    if (pendingResetReport() !== null) openSettings('data');
  }, [openSettings]);
  const closeSettings = useCallback(() => {
    setSettingsOpen(false);
    setSettingsSection('models');
  }, []);
  const openDevices = useCallback(() => setDevicesOpen(true), []);
  const openPalette = useCallback(() => setPaletteOpen(true), []);
  const toggleSessionSearch = useCallback(() => {
    setSessionSearchLoaded(true);
    setSessionSearchOpen((open) => !open);
  }, []);

  const requestFolder = useCallback(
    (workspaceId: string) => {
      showRail();
      setFolderRequest((r) => ({ seq: (r?.seq ?? 0) + 1, workspaceId }));
    },
    [showRail],
  );

  const createTaskInProject = useCallback((workspaceId: string) => {
    live.current.hub.createSession(workspaceId, NEW_TASK_TITLE);
  }, []);

  const newTask = useCallback(() => {
    const { hub: h, visibleWorkspaceId: visible } = live.current;
    const target = newTaskTarget(h.currentWorkspaceId, h.workspaces, visible);
    if (target.kind === 'no-workspace') {
      setPaletteOpen(false);
      ensureTaskSurface();
      showRail();
      setAddProjectRequest((n) => n + 1);
      return;
    }
    if (target.kind === 'bind-folder') {
      ensureTaskSurface();
      requestFolder(target.workspaceId);
      return;
    }
    ensureTaskSurface();
    showChat();
    h.createSession(target.workspaceId, NEW_TASK_TITLE);
  }, [ensureTaskSurface, showRail, requestFolder, showChat]);

  // ---- effects of the frame -------------------------------------------------------------------------
  useEffect(() => {
    const html = document.documentElement;
    html.setAttribute('data-app-shell', '');
    const resetScroll = () => {
      const el = document.scrollingElement;
      if (el && (el.scrollTop !== 0 || el.scrollLeft !== 0)) el.scrollTo?.(0, 0);
    };
    window.addEventListener('scroll', resetScroll);
    return () => {
      html.removeAttribute('data-app-shell');
      window.removeEventListener('scroll', resetScroll);
    };
  }, []);

  // The window events of the page's other parts, listened to from the commit that shows the frame on: the
  // frame arrives as a chunk of its own, and a passive effect would leave a gap after it appears.
  useLayoutEffect(() => {
    const offs = [
      onShellEvent(OPEN_SETTINGS_EVENT, (detail) => {
        setPaletteOpen(false);
        openSettings(normaliseSettingsDetail(detail).section);
      }),
      onShellEvent(OPEN_INSPECTOR_EVENT, (detail) => {
        const { tab, contextSubTab } = normaliseInspectorDetail(detail);
        setPaletteOpen(false);
        ensureTaskSurface();
        requestSeq.current += 1;
        setInspectorRequest({ tab, contextSubTab, seq: requestSeq.current });
        openInspector(tab === 'context' ? 'context' : 'artifacts');
      }),
      onShellEvent(REPLAY_ONBOARDING_EVENT, () => {
        setPaletteOpen(false);
        closeSettings();
      }),
      onShellEvent(COMPANION_ACTIVATE_EVENT, () => setCompanionMounted(true)),
    ];
    return () => offs.forEach((off) => off());
  }, [openSettings, ensureTaskSurface, openInspector, closeSettings]);

  // A pairing kept from an earlier run brings the phone bridge up without opening the devices drawer.
  useEffect(() => {
    let live = true;
    createPairingStore()
      .load()
      .then((record) => live && record !== null && setCompanionMounted(true))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  useShortcut('palette', () => setPaletteOpen((open) => !open), true, COMPOSER);
  useShortcut('new-task', newTask, true, COMPOSER);
  useShortcut('session-search', toggleSessionSearch, true, COMPOSER);
  useShortcut('toggle-sidebar', () => toggleSidebar());

  // Escape closes the docked inspector unless something above it takes the key: the frame's own
  // overlays, and any modal of the page (help, a dialog, the tour that silences the frame).
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      const s = live.current;
      if (!s.inspectorOpen || s.paletteOpen || s.settingsOpen || s.sessionSearchOpen) return;
      if (modalCount() > 0 || isDialogOpen() || document.querySelector('.app-frame')?.closest('[inert]')) return;
      event.preventDefault();
      setInspectorOpen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (narrow) setInspectorOpen(false);
  }, [narrow]);

  // A closed inspector forgets its request and gives the focus back when it was lost with it.
  const wasOpen = useRef(inspectorOpen);
  useEffect(() => {
    if (wasOpen.current && !inspectorOpen) {
      setInspectorRequest(null);
      const target = focusReturn.current;
      if (liveFocus() === null && target && target.isConnected) target.focus();
    }
    wasOpen.current = inspectorOpen;
  }, [inspectorOpen]);

  const sessionProject = hub.sessions.find((s) => s.id === hub.currentSessionId)?.workspace_id ?? null;
  useEffect(() => {
    setSelectedSubagentId(null);
    setRailOpen(false);
  }, [hub.currentSessionId]);
  useEffect(() => {
    if (hub.currentWorkspaceId) setVisibleWorkspaceId(hub.currentWorkspaceId);
  }, [hub.currentWorkspaceId]);
  useEffect(() => {
    if (sessionProject) setVisibleWorkspaceId(sessionProject);
  }, [hub.currentSessionId, sessionProject]);
  useEffect(() => {
    setVisibleWorkspaceId((id) => (id && !hub.workspaces.some((w) => w.id === id) ? null : id));
  }, [hub.workspaces]);

  // ---- resize handles -------------------------------------------------------------------------------
  const sidebarDrag = useResizeDrag({
    begin: () => sidebarWidth,
    apply: (dx, start) => setSidebarWidth(clamp(start + dx, SIDEBAR_MIN, SIDEBAR_MAX)),
    setResizing: (on) => setResizing((r) => ({ ...r, sidebar: on })),
  });
  const detailsDrag = useResizeDrag({
    begin: () => detailsWidth,
    apply: (dx, start) => setDetailsWidth(clamp(start - dx, DETAILS_MIN, DETAILS_MAX)),
    setResizing: (on) => setResizing((r) => ({ ...r, details: on })),
  });
  const conversationDrag = useResizeDrag({
    begin: () => startWidthRef.current,
    apply: (dx, start) => setConversationWidth(draggedConversationWidth(start, dx, mainWidthRef.current)),
    setResizing: (on) => setResizing((r) => ({ ...r, conversation: on })),
  });

  // ---- palette commands -----------------------------------------------------------------------------
  const commands: PaletteCommand[] = [
    { id: 'new', label: 'Новая задача', group: 'Задачи', hint: shortcutLabels('new-task'), run: newTask },
    {
      id: 'delegate',
      label: 'Поручить',
      group: 'Задачи',
      keywords: ['делегировать задачу', 'субагент', 'воркер'],
      run: () => {
        ensureTaskSurface();
        setSelectedSubagentId(null);
        showChat();
        requestDelegation();
      },
    },
    {
      id: 'search',
      label: 'Поиск по задачам',
      group: 'Задачи',
      hint: shortcutLabels('session-search'),
      run: () => {
        setSessionSearchLoaded(true);
        setSessionSearchOpen(true);
      },
    },
    { id: 'traj', label: 'Хронология', group: 'Задачи', run: toggleTimeline },
    { id: 'artifacts', label: 'Изменения (диффы)', group: 'Задачи', run: () => togglePane('artifacts') },
    { id: 'context', label: 'Контекст задачи', group: 'Задачи', run: () => togglePane('context') },
    { id: 'media', label: 'Медиастудия', group: 'Действия', run: () => selectSurface('media') },
    { id: 'settings', label: 'Настройки', group: 'Действия', run: () => openSettings('models') },
    {
      id: 'devices',
      label: 'Устройства',
      group: 'Действия',
      keywords: ['устройства', 'подключить телефон', 'qr', 'пульт', 'companion'],
      run: openDevices,
    },
    {
      id: 'help',
      label: 'Справка',
      group: 'Действия',
      hint: shortcutLabels('help'),
      keywords: ['справка и о программе', 'версия', 'документация'],
      run: () => requestHelp(),
    },
    {
      id: 'onboarding',
      label: 'Обучение',
      group: 'Действия',
      keywords: ['пройти обучение снова', 'первый запуск', 'тур'],
      run: () => requestOnboardingReplay(),
    },
    { id: 'logout', label: 'Выйти', group: 'Действия', run: () => hub.logout() },
    {
      id: 'extensions',
      label: 'Расширения',
      group: 'Навыки',
      keywords: ['навыки', 'плагины', 'интеграции', 'mcp', 'маркет'],
      run: () => requestSettings('extensions'),
    },
  ];

  // ---- rendering ------------------------------------------------------------------------------------
  const projects = hub.workspaces;
  const shownProject =
    projects.find((p) => p.id === visibleWorkspaceId) ??
    projects.find((p) => p.id === hub.currentWorkspaceId) ??
    projects[0] ??
    null;
  const destination = destinationProject(newTaskTarget(hub.currentWorkspaceId, projects, visibleWorkspaceId), projects);
  const mediaWorkspaceId = hub.currentWorkspaceId ?? projects[0]?.id ?? null;

  const railProps = {
    projects,
    currentWorkspaceId: hub.currentWorkspaceId,
    user: hub.user,
    activeSurface,
    onSelectSurface: selectSurface,
    addProjectRequest,
    folderRequest,
    onRequestFolder: requestFolder,
    onRequestAddProject: () => setAddProjectRequest((n) => n + 1),
    onCreateTaskInProject: createTaskInProject,
    visibleWorkspaceId,
    onVisibleWorkspaceChange: setVisibleWorkspaceId,
    setMediaRailHost,
  };

  const frameClass = classNames(
    ...FRAME_CLASSES,
    sidebarCollapsed && !narrow && 'sidebar-collapsed',
    sidebarInteracted && !narrow && 'sidebar-interacted',
    railOpen && 'rail-open',
    place === 'docked' && 'details-open',
    resizing.sidebar && 'is-resizing-sidebar',
    resizing.details && 'is-resizing-details',
    resizing.conversation && 'is-resizing-conversation',
  );

  // From the navigation drawer an action closes the drawer first.
  const closingRail = (run: () => void) => () => {
    setRailOpen(false);
    run();
  };

  const stageStyle = (effectiveWidth !== 0 ? { '--conversation-width': `${effectiveWidth}px` } : {}) as CSSProperties;
  const inspector = (
    <InspectorPane
      pane={inspectorPane}
      request={inspectorRequest}
      onPaneChange={setInspectorPane}
      onSelectSubagent={setSelectedSubagentId}
    />
  );

  return (
    <>
      <div className={frameClass}>
        <a
          className="frame-skip-link"
          href="#task-main"
          onClick={(event) => {
            event.preventDefault();
            mainElement?.focus();
          }}
        >
          К задаче
        </a>
        {/* The desktop notification bridge mounts first in the frame body. */}
        <NotificationBridge />
        {!narrow ? (
          <aside className="frame-sidebar" aria-label="Навигация проекта" style={{ width: sideWidth }}>
            {sidebarCollapsed ? (
              <CollapsedRail
                shownProject={shownProject}
                destination={destination}
                user={hub.user}
                activeSurface={activeSurface}
                onExpand={() => toggleSidebar(false)}
                onNewTask={newTask}
                onOpenPalette={openPalette}
                onSelectSurface={selectSurface}
                onOpenSettings={() => openSettings()}
                onOpenDevices={openDevices}
                setMediaRailHost={setMediaRailHost}
              />
            ) : (
              <>
                <div className="frame-sidebar__surface">
                  <WorkspaceRail
                    {...railProps}
                    onOpenSettings={() => openSettings()}
                    onOpenPalette={openPalette}
                    onOpenDevices={openDevices}
                    onToggleSidebar={toggleSidebar}
                  />
                </div>
                <ResizeHandle
                  className="resize-handle--sidebar"
                  label="Ширина навигации"
                  min={SIDEBAR_MIN}
                  max={SIDEBAR_MAX}
                  value={sidebarWidth}
                  onPointerDown={sidebarDrag}
                  keyWidth={(key) => sidebarKeyWidth(key, sidebarWidth)}
                  onKeyWidth={setSidebarWidth}
                />
              </>
            )}
          </aside>
        ) : null}

        <section className="work-panel">
          <div className="app-frame-header">
            <WorkspaceHeader
              repoSource={daemonRepoSource}
              activeSurface={activeSurface}
              narrow={narrow}
              onToggleRail={() => setRailOpen((open) => !open)}
              selectedSubagentId={selectedSubagentId}
              onSelectSubagent={setSelectedSubagentId}
              onBackFromSubagent={() => setSelectedSubagentId(null)}
              mainView={mainView}
              onMainViewChange={(view) => {
                if (view === 'timeline') setSelectedSubagentId(null);
                startTransition(() => setMainView(view));
              }}
              inspectorShown={place !== 'hidden'}
              onToggleInspector={toggleInspector}
              inspectorToggleRef={inspectorToggleRef}
              setHeaderMediaHost={setHeaderMediaHost}
            />
          </div>
          <main
            id="task-main"
            ref={setMainElement}
            tabIndex={-1}
            aria-label="Рабочая область"
            data-view={activeSurface === 'media' ? 'media' : mainView}
            aria-busy={pending || undefined}
            className="frame-main"
          >
            <Suspense fallback={<PanelFallback />}>
              {activeSurface === 'media' ? (
                <MediaWorkspace
                  workspaceId={mediaWorkspaceId}
                  railHost={mediaRailHost}
                  railCompact={sidebarCollapsed && !narrow}
                  onExpandRail={() => toggleSidebar(false)}
                  headerHost={headerMediaHost}
                />
              ) : (
                <div className="conversation-stage" style={stageStyle}>
                  <ResizeHandle
                    className="resize-handle--conversation"
                    label="Ширина беседы"
                    min={Math.min(CONVERSATION_MIN, mainWidth)}
                    max={mainWidth}
                    value={startWidth}
                    onPointerDown={conversationDrag}
                    keyWidth={(key) => conversationKeyWidth(key, startWidth, mainWidth)}
                    onKeyWidth={(w) => setConversationWidth(clampConversationWidth(w, mainWidth))}
                  />
                  <div className="conversation-stage__column">
                    {mainView === 'timeline' ? <TimelinePanel /> : null}
                    <div className="conversation-stage__chat" hidden={mainView === 'timeline'}>
                      {selectedSubagentId ? (
                        <WorkerDetail id={selectedSubagentId} onBack={() => setSelectedSubagentId(null)} />
                      ) : (
                        <Conversation />
                      )}
                    </div>
                  </div>
                </div>
              )}
            </Suspense>
          </main>
        </section>

        {place === 'docked' ? (
          <aside className="frame-details" aria-label="Инспектор" style={{ width: detailsWidth }}>
            <ResizeHandle
              className="resize-handle--details"
              label="Ширина инспектора"
              min={DETAILS_MIN}
              max={DETAILS_MAX}
              value={detailsWidth}
              onPointerDown={detailsDrag}
              keyWidth={(key) => detailsKeyWidth(key, detailsWidth)}
              onKeyWidth={setDetailsWidth}
            />
            {inspector}
          </aside>
        ) : null}
      </div>

      {place === 'drawer' ? (
        <TaskDrawer title="Инспектор" side="right" onClose={closeInspector}>
          {inspector}
        </TaskDrawer>
      ) : null}
      {narrow && railOpen ? (
        <TaskDrawer title="Навигация" side="left" onClose={() => setRailOpen(false)}>
          <WorkspaceRail
            {...railProps}
            onOpenSettings={closingRail(() => openSettings())}
            onOpenPalette={closingRail(openPalette)}
            onOpenDevices={closingRail(openDevices)}
          />
        </TaskDrawer>
      ) : null}
      {settingsOpen ? (
        <TaskDrawer title="Настройки" side="center" onClose={closeSettings}>
          <Suspense fallback={<PanelFallback />}>
            <SettingsPanel initialSection={settingsSection} />
          </Suspense>
        </TaskDrawer>
      ) : null}
      {devicesOpen ? (
        <TaskDrawer title="Устройства" side="right" onClose={() => setDevicesOpen(false)}>
          <Suspense fallback={<PanelFallback />}>
            <CompanionPanel />
          </Suspense>
        </TaskDrawer>
      ) : null}
      {companionMounted ? (
        <Suspense fallback={null}>
          <CompanionBridge />
        </Suspense>
      ) : null}
      <CommandPalette open={paletteOpen} onClose={() => setPaletteOpen(false)} commands={commands} />
      {sessionSearchLoaded ? (
        <Suspense fallback={null}>
          <SessionSearch open={sessionSearchOpen} onClose={() => setSessionSearchOpen(false)} />
        </Suspense>
      ) : null}
    </>
  );
}
