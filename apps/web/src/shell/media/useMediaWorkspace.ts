// The media workspace's state and flows: preparation, catalogue, billing, library, projects, history, the
// request with its quote and launch, retries, cancels, uploads, previews and downloads. Views read it through
// the workspace context; everything here talks to the media service only through the client.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { isAbortError, isObject } from '../../values';
import {
  DEFAULT_FUNDING_POLICY,
  isMediaApiError,
  MediaApiClient,
  type FundingPolicy,
  type MediaAsset,
  type MediaBillingSummary,
  type MediaKind,
  type MediaModel,
  type MediaOperation,
  type MediaOperationBilling,
  type MediaOperationEvent,
  type MediaProject,
  type MediaQuote,
  type MediaResolutionAction,
} from './mediaApi';
import {
  displayKind,
  modelForIntent,
  sourceBlockText,
  sourceInputVerdict,
  type ParamValue,
  type ParamValues,
} from './mediaModels';
import {
  assetFromUploadComplete,
  buildInput,
  defaultPanelOpen,
  expiryMs,
  HISTORY_PAGE_SIZE,
  inputSourceIds,
  isActiveStatus,
  isCancellableStatus,
  LIBRARY_PAGE_SIZE,
  MAX_TIMER_MS,
  MEDIA_WORKSPACE_NAME,
  mediaErrorText,
  mergeAssets,
  mergeOperations,
  newestAssetOf,
  newIdempotencyKey,
  operationForDraft,
  operationIntent,
  PANEL_COLUMN_MIN_WIDTH,
  PANEL_COLUMN_QUERY,
  PREVIEW_AHEAD_COUNT,
  previewUsable,
  quoteBlockReason,
  resolveWorkspaceId,
  sourcesAcceptable,
  statusFailureBanner,
  statusRefreshDelay,
  type QuoteState,
  type SignedPreview,
} from './workspaceLogic';

export type LoadState = 'loading' | 'ready' | 'error';
export type Detail<T> = { loading: true } | { value: T } | { error: string };
export interface OperationDetails {
  billing?: Detail<MediaOperationBilling>;
  events?: Detail<MediaOperationEvent[]>;
}
export type InitialTab = 'thread' | 'library' | 'operations' | 'create';

export interface MediaWorkspaceProps {
  workspaceId?: string | null;
  projectId?: string | null;
  client?: MediaApiClient;
  initialTab?: InitialTab;
  railHost?: HTMLElement | null;
  railCompact?: boolean;
  onExpandRail?: () => void;
  headerHost?: HTMLElement | null;
  /** Opens a signed download address; the default opens it in a new browsing context. */
  openDownload?: (url: string) => void;
}

export interface MediaState {
  preparing: LoadState;
  prepError: string;
  mediaWorkspaceId: string;
  models: MediaModel[];
  catalogState: LoadState;
  catalogError: string;
  billing: MediaBillingSummary | null;
  billingError: string;
  fundingPolicy: FundingPolicy;
  assets: MediaAsset[];
  libraryState: LoadState;
  libraryError: string;
  libraryHasMore: boolean;
  libraryCursor: string | null;
  libraryLoadingMore: boolean;
  kindFilter: 'all' | MediaKind;
  search: string;
  libraryView: 'grid' | 'list';
  selectedAssetId: string | null;
  projects: MediaProject[];
  projectFilter: string;
  newProjectName: string;
  creatingProject: boolean;
  projectError: string;
  projectFormOpen: boolean;
  operations: MediaOperation[];
  historyError: string;
  historyLoaded: boolean;
  historyHasMore: boolean;
  historyCursor: string | null;
  historyLoadingMore: boolean;
  selectedOperationId: string | null;
  intent: MediaKind;
  modelId: string | null;
  prompt: string;
  params: ParamValues;
  sources: MediaAsset[];
  uploading: boolean;
  uploadError: string;
  quote: MediaQuote | null;
  quoteState: QuoteState;
  quoteError: string;
  resolutionActions: MediaResolutionAction[];
  launching: boolean;
  pendingRetry: { operation: MediaOperation; key: string } | null;
  retryingId: string | null;
  cancellingId: string | null;
  previews: Record<string, SignedPreview>;
  previewState: 'idle' | 'loading' | 'ready' | 'error';
  details: Record<string, OperationDetails>;
  mode: 'thread' | 'library';
  railTab: 'chats' | 'projects';
  panelOpen: boolean;
  historyOpen: boolean;
  billingOpen: boolean;
  downloadingId: string | null;
  deletingId: string | null;
  banner: string;
}

// One choice for every visit until the page reloads.
let storedPanelChoice: boolean | null = null;

/** Forgets the stored panel choice (tests start each case afresh). */
export function resetPanelChoice(): void {
  storedPanelChoice = null;
}

function panelColumnMatches(): boolean | null {
  if (typeof window === 'undefined') return null;
  if (typeof window.matchMedia === 'function') {
    try {
      return window.matchMedia(PANEL_COLUMN_QUERY).matches;
    } catch {
      /* fall through to the width */
    }
  }
  return typeof window.innerWidth === 'number' && window.innerWidth > 0
    ? window.innerWidth >= PANEL_COLUMN_MIN_WIDTH
    : null;
}

function initialState(tab: InitialTab): MediaState {
  const wide = panelColumnMatches();
  return {
    preparing: 'loading',
    prepError: '',
    mediaWorkspaceId: '',
    models: [],
    catalogState: 'loading',
    catalogError: '',
    billing: null,
    billingError: '',
    fundingPolicy: DEFAULT_FUNDING_POLICY,
    assets: [],
    libraryState: 'loading',
    libraryError: '',
    libraryHasMore: false,
    libraryCursor: null,
    libraryLoadingMore: false,
    kindFilter: 'all',
    search: '',
    libraryView: 'grid',
    selectedAssetId: null,
    projects: [],
    projectFilter: '',
    newProjectName: '',
    creatingProject: false,
    projectError: '',
    projectFormOpen: false,
    operations: [],
    historyError: '',
    historyLoaded: false,
    historyHasMore: false,
    historyCursor: null,
    historyLoadingMore: false,
    selectedOperationId: null,
    intent: 'image',
    modelId: null,
    prompt: '',
    params: {},
    sources: [],
    uploading: false,
    uploadError: '',
    quote: null,
    quoteState: 'idle',
    quoteError: '',
    resolutionActions: [],
    launching: false,
    pendingRetry: null,
    retryingId: null,
    cancellingId: null,
    previews: {},
    previewState: 'idle',
    details: {},
    mode: tab === 'library' ? 'library' : 'thread',
    railTab: 'chats',
    panelOpen: tab === 'create' ? true : defaultPanelOpen(storedPanelChoice, wide),
    historyOpen: tab === 'operations',
    billingOpen: false,
    downloadingId: null,
    deletingId: null,
    banner: '',
  };
}

function defaultOpenDownload(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

function quoteStateByExpiry(quote: MediaQuote): QuoteState {
  return expiryMs(quote.quote.expires_at) > Date.now() && typeof quote.quote.expires_at === 'string'
    ? 'current'
    : 'stale';
}

type Patch = Partial<MediaState> | ((s: MediaState) => Partial<MediaState>);

export function useMediaWorkspaceModel(props: MediaWorkspaceProps) {
  const client = useMemo(() => props.client ?? MediaApiClient(), [props.client]);
  const [state, setState] = useState<MediaState>(() => initialState(props.initialTab ?? 'thread'));
  const ref = useRef(state);
  const set = useCallback((patch: Patch) => {
    const next = { ...ref.current, ...(typeof patch === 'function' ? patch(ref.current) : patch) };
    ref.current = next;
    setState(next);
  }, []);
  const propsRef = useRef(props);
  propsRef.current = props;

  // Keys and marks that are no part of what the views show.
  const workspaceKey = useRef<string>('');
  if (workspaceKey.current === '') workspaceKey.current = newIdempotencyKey();
  const launchKey = useRef<{ fingerprint: string; key: string } | null>(null);
  const cancelKeys = useRef(new Map<string, string>());
  const handled = useRef(new Set<string>());
  const signing = useRef(new Set<string>());
  const completionRun = useRef(0);
  const requestEdits = useRef(0);
  const mount = useRef<AbortController>(new AbortController());
  const prepRun = useRef<AbortController | null>(null);

  useEffect(() => {
    const controller = new AbortController();
    mount.current = controller;
    return () => controller.abort();
  }, []);

  const fail = useCallback(
    (error: unknown, into: 'banner' | 'uploadError' | 'projectError' | 'quoteError' = 'banner') => {
      if (isAbortError(error)) return;
      set({ [into]: mediaErrorText(error) } as Partial<MediaState>);
    },
    [set],
  );

  // ---- preparation -----------------------------------------------------------------------------------
  const prepare = useCallback(() => {
    prepRun.current?.abort();
    const run = new AbortController();
    prepRun.current = run;
    const signal = run.signal;
    mount.current.signal.addEventListener('abort', () => run.abort(), { once: true });
    set({
      preparing: 'loading',
      catalogState: 'loading',
      libraryState: 'loading',
      prepError: '',
      mediaWorkspaceId: '',
    });
    const stale = () => signal.aborted;

    client
      .listModels(signal)
      .then((models) => {
        if (stale()) return;
        set((s) => ({
          models,
          catalogState: 'ready',
          catalogError: '',
          modelId: s.modelId ?? (models.find((m) => m.kind === 'image') ?? models[0])?.id ?? null,
        }));
      })
      .catch((error: unknown) => {
        if (stale() || isAbortError(error)) return;
        set({ catalogState: 'error', catalogError: mediaErrorText(error) });
      });

    client
      .getBillingSummary(signal)
      .then((billing) => {
        if (!stale()) set({ billing, billingError: '', fundingPolicy: billing.default_funding_policy });
      })
      .catch((error: unknown) => {
        if (!stale() && !isAbortError(error)) set({ billingError: mediaErrorText(error) });
      });

    (async () => {
      const list = await client.listWorkspaces(signal);
      let id = resolveWorkspaceId(propsRef.current.workspaceId, list);
      if (!id) {
        if (list.length > 0) throw new Error('Сервис вернул некорректные данные медиатеки.');
        const created = await client.createWorkspace({ name: MEDIA_WORKSPACE_NAME }, workspaceKey.current, signal);
        id = isObject(created) && typeof created.id === 'string' ? created.id.trim() : '';
      }
      if (!id) throw new Error('Сервис не вернул идентификатор медиатеки.');
      if (!stale()) set({ mediaWorkspaceId: id, preparing: 'ready' });
    })().catch((error: unknown) => {
      if (stale() || isAbortError(error)) return;
      set({ preparing: 'error', prepError: mediaErrorText(error) });
    });
  }, [client, set]);

  useEffect(() => {
    prepare();
    return () => prepRun.current?.abort();
  }, [prepare]);

  // ---- library -----------------------------------------------------------------------------------------
  const projectScope = state.projectFilter.trim() || (props.projectId ?? '').trim();
  const libraryQuery = useCallback(() => {
    const s = ref.current;
    const scope = s.projectFilter.trim() || (propsRef.current.projectId ?? '').trim();
    return {
      workspace_id: s.mediaWorkspaceId,
      ...(scope ? { project_id: scope } : {}),
      ...(s.kindFilter !== 'all' ? { kind: s.kindFilter } : {}),
      limit: LIBRARY_PAGE_SIZE,
    };
  }, []);

  useEffect(() => {
    if (!state.mediaWorkspaceId) return undefined;
    const controller = new AbortController();
    set({ libraryState: 'loading' });
    client
      .listAssets(libraryQuery(), controller.signal)
      .then((page) =>
        set({
          assets: page.data,
          libraryHasMore: page.has_more,
          libraryCursor: page.next_cursor,
          libraryError: '',
          libraryState: 'ready',
        }),
      )
      .catch((error: unknown) => {
        if (!controller.signal.aborted && !isAbortError(error))
          set({ libraryState: 'error', libraryError: mediaErrorText(error) });
      });
    return () => controller.abort();
  }, [client, libraryQuery, set, state.mediaWorkspaceId, state.kindFilter, projectScope]);

  const loadMoreAssets = useCallback(async () => {
    const s = ref.current;
    if (s.libraryLoadingMore || !s.libraryCursor || !s.mediaWorkspaceId) return;
    set({ libraryLoadingMore: true });
    try {
      const page = await client.listAssets({ ...libraryQuery(), cursor: s.libraryCursor }, mount.current.signal);
      set((now) => ({
        assets: mergeAssets(now.assets, page.data),
        libraryHasMore: page.has_more,
        libraryCursor: page.next_cursor,
      }));
    } catch (error) {
      if (!isAbortError(error)) set({ libraryError: mediaErrorText(error), banner: mediaErrorText(error) });
    } finally {
      set({ libraryLoadingMore: false });
    }
  }, [client, libraryQuery, set]);

  // ---- projects and history ------------------------------------------------------------------------------
  useEffect(() => {
    const id = state.mediaWorkspaceId;
    if (!id) return undefined;
    const controller = new AbortController();
    const signal = controller.signal;
    const projects = client.listProjects(id, signal).then((list) => {
      if (!signal.aborted) set({ projects: list });
    });
    const history = client
      .listOperations({ workspace_id: id, limit: HISTORY_PAGE_SIZE }, signal)
      .then((page) => {
        if (signal.aborted) return;
        set((s) => ({
          operations: mergeOperations(s.operations, page.data),
          historyHasMore: page.has_more,
          historyCursor: page.next_cursor,
          historyError: '',
        }));
      })
      .catch((error: unknown) => {
        if (!signal.aborted && !isAbortError(error)) set({ historyError: mediaErrorText(error) });
      });
    void Promise.allSettled([projects, history]).then(() => {
      if (!signal.aborted) set({ historyLoaded: true });
    });
    return () => controller.abort();
  }, [client, set, state.mediaWorkspaceId]);

  const loadMoreHistory = useCallback(async () => {
    const s = ref.current;
    if (!s.historyCursor || !s.mediaWorkspaceId || s.historyLoadingMore) return;
    set({ historyLoadingMore: true });
    try {
      const page = await client.listOperations(
        { workspace_id: s.mediaWorkspaceId, cursor: s.historyCursor, limit: HISTORY_PAGE_SIZE },
        mount.current.signal,
      );
      set((now) => ({
        operations: mergeOperations(now.operations, page.data),
        historyHasMore: page.has_more,
        historyCursor: page.next_cursor,
      }));
    } catch (error) {
      if (!isAbortError(error)) set({ historyError: mediaErrorText(error) });
    } finally {
      set({ historyLoadingMore: false });
    }
  }, [client, set]);

  const loadDetail = useCallback(
    async (id: string, part: 'billing' | 'events') => {
      const put = (detail: Detail<unknown>) =>
        set((s) => ({ details: { ...s.details, [id]: { ...s.details[id], [part]: detail } } }));
      put({ loading: true });
      try {
        const value =
          part === 'billing'
            ? await client.getOperationBilling(id, mount.current.signal)
            : (await client.getOperationEvents(id, { limit: 50 }, mount.current.signal)).data;
        put({ value });
      } catch (error) {
        if (!isAbortError(error)) put({ error: mediaErrorText(error) });
      }
    },
    [client, set],
  );

  // ---- status refresh ------------------------------------------------------------------------------------
  const activeKey = state.operations
    .filter((op) => isActiveStatus(op.status))
    .map((op) => op.id)
    .sort()
    .join('\n');

  useEffect(() => {
    if (activeKey === '') return undefined;
    const ids = activeKey.split('\n');
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | null = null;
    // Rounds in which every request failed, in a row: each doubles the pause (the service may be down).
    let failedRounds = 0;
    const round = async () => {
      const results = await Promise.allSettled(ids.map((id) => client.getOperation(id, controller.signal)));
      if (controller.signal.aborted) return;
      const received = results.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
      const failed = results.filter((r) => r.status === 'rejected' && !isAbortError(r.reason)).length;
      if (received.length > 0) set((s) => ({ operations: mergeOperations(s.operations, received) }));
      if (failed > 0) set({ banner: statusFailureBanner(failed) });
      failedRounds = failed > 0 && failed === ids.length ? failedRounds + 1 : 0;
      if (!controller.signal.aborted) timer = setTimeout(() => void round(), statusRefreshDelay(failedRounds));
    };
    void round();
    return () => {
      controller.abort();
      if (timer !== null) clearTimeout(timer);
    };
  }, [activeKey, client, set]);

  // ---- completion ------------------------------------------------------------------------------------------
  useEffect(() => {
    if (state.preparing !== 'ready' || !state.mediaWorkspaceId) return;
    const finished = state.operations.filter(
      (op) => (op.status === 'succeeded' || op.status === 'partially_succeeded') && !handled.current.has(op.id),
    );
    if (finished.length === 0) return;
    for (const op of finished) handled.current.add(op.id);
    const run = ++completionRun.current;
    const current = () => run === completionRun.current;
    const signal = mount.current.signal;
    void (async () => {
      let firstFailure: unknown = null;
      try {
        const page = await client.listAssets(libraryQuery(), signal);
        if (!current()) return;
        set((s) => ({
          assets: mergeAssets(s.assets, page.data),
          libraryHasMore: page.has_more,
          libraryCursor: page.next_cursor,
        }));
        await Promise.all(
          finished.map(async (op) => {
            const asset = newestAssetOf(ref.current.assets, op.id);
            if (!asset) {
              if (current()) set({ banner: 'Создание завершено, но результат пока не появился в медиатеке.' });
              return;
            }
            set({ selectedAssetId: asset.id });
            try {
              const signed = await client.signAsset(asset.id, 'view', signal);
              if (!current()) return;
              set((s) => ({
                previews: { ...s.previews, [asset.id]: { url: signed.url, expiresAt: expiryMs(signed.expires_at) } },
                previewState: 'ready',
              }));
            } catch (error) {
              if (!isAbortError(error)) firstFailure ??= error;
            }
          }),
        );
      } catch (error) {
        if (!isAbortError(error)) firstFailure ??= error;
      }
      if (firstFailure !== null && current()) set({ banner: mediaErrorText(firstFailure) });
    })();
  }, [client, libraryQuery, set, state.operations, state.preparing, state.mediaWorkspaceId]);

  // ---- previews ---------------------------------------------------------------------------------------------
  const signPreview = useCallback(
    async (assetId: string) => {
      signing.current.add(assetId);
      try {
        const signed = await client.signAsset(assetId, 'view', mount.current.signal);
        set((s) => ({
          previews: { ...s.previews, [assetId]: { url: signed.url, expiresAt: expiryMs(signed.expires_at) } },
        }));
        return true;
      } finally {
        signing.current.delete(assetId);
      }
    },
    [client, set],
  );

  useEffect(() => {
    const now = Date.now();
    for (const asset of state.assets.slice(0, PREVIEW_AHEAD_COUNT)) {
      if (signing.current.has(asset.id) || previewUsable(state.previews[asset.id], now)) continue;
      signPreview(asset.id).catch(() => undefined);
    }
  }, [signPreview, state.assets, state.previews]);

  const loadPreview = useCallback(
    async (assetId: string, force = true) => {
      if (!force && previewUsable(ref.current.previews[assetId], Date.now())) return;
      if (signing.current.has(assetId)) return;
      set({ previewState: 'loading' });
      try {
        await signPreview(assetId);
        set({ previewState: 'ready' });
      } catch (error) {
        if (isAbortError(error)) return;
        set({ previewState: 'error', banner: mediaErrorText(error) });
      }
    },
    [set, signPreview],
  );

  const previewUrls = useMemo(() => {
    const now = Date.now();
    const out: Record<string, string> = {};
    for (const [id, entry] of Object.entries(state.previews)) if (entry.expiresAt > now) out[id] = entry.url;
    return out;
  }, [state.previews]);

  // ---- request editing ----------------------------------------------------------------------------------------
  const invalidated = (s: MediaState): Partial<MediaState> => {
    launchKey.current = null;
    requestEdits.current += 1;
    return {
      pendingRetry: null,
      quoteState: s.quoteState === 'loading' ? 'loading' : s.quote ? 'stale' : 'idle',
      resolutionActions: [],
    };
  };

  const edit = useCallback(
    (change: (s: MediaState) => Partial<MediaState>) => set((s) => ({ ...change(s), ...invalidated(s) })),
    [set],
  );

  const intentPatch = (s: MediaState, intent: MediaKind): Partial<MediaState> => ({
    intent,
    modelId: modelForIntent(s.models, s.modelId, intent)?.id ?? null,
  });

  const actions = {
    setMode: (mode: MediaState['mode']) => set({ mode }),
    setRailTab: (railTab: MediaState['railTab']) => set({ railTab }),
    setPanelOpen: (open: boolean, remember = true) => {
      if (remember) storedPanelChoice = open;
      set({ panelOpen: open });
    },
    setIntent: (intent: MediaKind) => edit((s) => intentPatch(s, intent)),
    setModel: (id: string | null) => edit(() => ({ modelId: id, params: {} })),
    setParams: (patch: Record<string, ParamValue>) =>
      edit((s) => {
        const params = { ...s.params };
        for (const [name, value] of Object.entries(patch)) {
          if (value === null) delete params[name];
          else params[name] = value;
        }
        return { params };
      }),
    removeParam: (name: string) =>
      edit((s) => {
        const params = { ...s.params };
        delete params[name];
        return { params };
      }),
    setPrompt: (prompt: string) => edit(() => ({ prompt })),
    removeSource: (id: string) => edit((s) => ({ sources: s.sources.filter((a) => a.id !== id) })),
    newRequest: (intent?: MediaKind) =>
      edit((s) => ({
        prompt: '',
        params: {},
        sources: [],
        uploadError: '',
        ...(intent
          ? {
              intent,
              modelId: s.models.find((m) => m.id === s.modelId && displayKind(m) === intent)
                ? s.modelId
                : (s.models.find((m) => displayKind(m) === intent)?.id ?? null),
            }
          : {}),
        selectedOperationId: null,
        mode: 'thread',
        panelOpen: true,
      })),
    createFromLibrary: (intent: MediaKind) =>
      edit((s) => ({ ...intentPatch(s, intent), params: {}, mode: 'thread', panelOpen: true })),
    chooseSourceFromLibrary: () => set({ mode: 'library', selectedAssetId: null }),
    useAsSource: (asset: MediaAsset) => {
      if (asset.kind !== 'image') return;
      edit((s) => ({
        assets: mergeAssets(s.assets, [asset]),
        sources: s.sources.some((a) => a.id === asset.id) ? s.sources : [...s.sources, asset],
        ...intentPatch(s, 'video'),
        panelOpen: true,
        mode: 'thread',
      }));
    },
    selectOperation: (id: string | null) => set({ selectedOperationId: id }),
    selectAsset: (id: string | null) => {
      set({ selectedAssetId: id });
      if (id) void loadPreview(id, false);
    },
    closeViewer: () => set({ selectedAssetId: null }),
    setKindFilter: (kindFilter: MediaState['kindFilter']) => set({ kindFilter }),
    setProjectFilter: (projectFilter: string) => set({ projectFilter }),
    setSearch: (search: string) => set({ search }),
    setLibraryView: (libraryView: MediaState['libraryView']) => set({ libraryView }),
    setNewProjectName: (newProjectName: string) => set({ newProjectName }),
    setProjectFormOpen: (projectFormOpen: boolean) => set({ projectFormOpen }),
    openHistory: (open = true) => set({ historyOpen: open }),
    openBilling: (open = true) => set({ billingOpen: open }),
    preparationRetry: prepare,
    loadMoreAssets,
    loadMoreHistory,
    loadDetail,
    loadPreview,
    /** "Медиатека" and "Статус" of a turn: the operation selected, its first output opened. */
    openResult: (op: MediaOperation) => {
      set({ selectedOperationId: op.id, mode: 'thread' });
      const output = ref.current.assets.find((a) => a.operation_id === op.id && a.role !== 'input');
      if (output) {
        set({ selectedAssetId: output.id });
        void loadPreview(output.id);
      }
    },

    requestQuote: async () => {
      const s = ref.current;
      const model = s.models.find((m) => m.id === s.modelId) ?? null;
      const failState = (text: string, actionsOf: MediaResolutionAction[] = []) =>
        set((now) => ({ quoteError: text, resolutionActions: actionsOf, quoteState: now.quote ? 'stale' : 'error' }));
      if (!s.mediaWorkspaceId || !model || s.prompt.trim() === '')
        return failState('Выберите модель и заполните описание.');
      if (!sourcesAcceptable(s.intent, s.sources))
        return failState(
          'Для видео можно использовать только изображения; генерация изображения не принимает исходники.',
        );
      const input = buildInput(s.prompt, s.params, s.sources);
      const edits = requestEdits.current;
      set({ quoteState: 'loading', quoteError: '', resolutionActions: [] });
      try {
        const quote = await client.createQuote(
          {
            workspace_id: s.mediaWorkspaceId,
            model: model.id,
            operation: operationForDraft(input),
            input,
            funding_policy: s.fundingPolicy,
          },
          mount.current.signal,
        );
        // A request edited while the quote was out gets an answer that no longer prices it.
        const state = edits === requestEdits.current ? quoteStateByExpiry(quote) : 'stale';
        launchKey.current = null;
        set({ quote, quoteState: state });
      } catch (error) {
        if (isAbortError(error)) return;
        failState(mediaErrorText(error), isMediaApiError(error) ? error.resolutionActions : []);
      }
    },

    launch: async () => {
      const s = ref.current;
      const model = s.models.find((m) => m.id === s.modelId) ?? null;
      if (
        s.quoteState !== 'current' ||
        !s.quote ||
        !model ||
        !s.mediaWorkspaceId ||
        !sourcesAcceptable(s.intent, s.sources) ||
        s.launching
      )
        return;
      set({ launching: true });
      try {
        if (s.pendingRetry) {
          const reply = await client.retryOperation(
            s.pendingRetry.operation.id,
            { quote_id: s.quote.quote.id },
            s.pendingRetry.key,
            mount.current.signal,
          );
          set((now) => ({
            operations: mergeOperations(now.operations, [reply.operation]),
            selectedOperationId: reply.operation.id,
            quoteState: 'stale',
            pendingRetry: null,
            banner: 'Повторное создание запущено.',
          }));
          return;
        }
        const input = buildInput(s.prompt, s.params, s.sources);
        const fingerprint = JSON.stringify([s.quote.quote.id, input, s.fundingPolicy]);
        if (!launchKey.current || launchKey.current.fingerprint !== fingerprint)
          launchKey.current = { fingerprint, key: newIdempotencyKey() };
        const scope = s.projectFilter.trim() || (propsRef.current.projectId ?? '').trim();
        const reply = await client.createOperation(
          {
            workspace_id: s.mediaWorkspaceId,
            ...(scope ? { project_id: scope } : {}),
            quote_id: s.quote.quote.id,
            model: model.id,
            kind: s.intent,
            funding_policy: s.fundingPolicy,
            max_price_microusd: s.quote.quote.maximum_price_microusd,
            input,
          },
          launchKey.current.key,
          mount.current.signal,
        );
        const operation = isObject(reply) && isObject(reply.operation) ? (reply.operation as MediaOperation) : null;
        launchKey.current = null;
        set((now) => ({
          ...(operation
            ? { operations: mergeOperations(now.operations, [operation]), selectedOperationId: operation.id }
            : {}),
          quoteState: 'stale',
          banner: 'Создание запущено.',
        }));
      } catch (error) {
        fail(error, 'quoteError');
      } finally {
        set({ launching: false });
      }
    },

    retryWithInput: async (op: MediaOperation) => {
      const s = ref.current;
      if (op.retryable !== true || s.preparing !== 'ready') return;
      set({ retryingId: op.id });
      try {
        const input = isObject(op.input) ? op.input : {};
        const ids = inputSourceIds(op);
        const sources = s.assets.filter((a) => ids.includes(a.id));
        const intent = operationIntent(op);
        const model = s.models.find((m) => m.id === op.model) ?? null;
        if (sourceInputVerdict({ sourceCount: ids.length, model, intent }).verdict === 'blocked') {
          const text = sourceBlockText(model, intent);
          set((now) => ({
            quoteError: text,
            banner: text,
            resolutionActions: [],
            quoteState: now.quote ? 'stale' : 'error',
          }));
          return;
        }
        const quote = await client.createQuote(
          {
            workspace_id: s.mediaWorkspaceId,
            model: op.model,
            operation: op.operation ?? operationForDraft(input),
            input,
            funding_policy: s.fundingPolicy,
          },
          mount.current.signal,
        );
        const params: ParamValues = {};
        for (const [name, value] of Object.entries(input)) {
          if (name === 'prompt' || name === 'input_asset_ids') continue;
          params[name] = value as ParamValue;
        }
        launchKey.current = null;
        requestEdits.current += 1;
        set({
          prompt: typeof input.prompt === 'string' ? input.prompt : '',
          params,
          modelId: op.model ?? null,
          intent,
          sources,
          quote,
          quoteState: quoteStateByExpiry(quote),
          quoteError: '',
          resolutionActions: [],
          pendingRetry: { operation: op, key: newIdempotencyKey() },
          selectedOperationId: op.id,
          historyOpen: false,
          panelOpen: true,
          mode: 'thread',
        });
      } catch (error) {
        fail(error);
      } finally {
        set({ retryingId: null });
      }
    },
    clearPendingRetry: () => set({ pendingRetry: null }),

    cancel: async (op: MediaOperation) => {
      let key = cancelKeys.current.get(op.id);
      if (!key) {
        key = newIdempotencyKey();
        cancelKeys.current.set(op.id, key);
      }
      set({ cancellingId: op.id });
      try {
        const answer = await client.cancelOperation(op.id, key, mount.current.signal);
        if (answer && typeof answer.id === 'string')
          set((s) => ({ operations: mergeOperations(s.operations, [answer]) }));
        if (answer?.status === 'cancelled') cancelKeys.current.delete(op.id);
      } catch (error) {
        fail(error);
      } finally {
        set({ cancellingId: null });
      }
    },

    upload: async (file: File, asSource: boolean) => {
      const s = ref.current;
      if (!s.mediaWorkspaceId) {
        set({ uploadError: 'Медиатека ещё не готова для загрузки.' });
        return;
      }
      set({ uploading: true, uploadError: '' });
      const signal = mount.current.signal;
      const type = file.type || 'application/octet-stream';
      try {
        const upload = await client.createUpload(
          {
            workspace_id: s.mediaWorkspaceId,
            filename: file.name,
            content_type: type,
            mime_type: type,
            size_bytes: file.size,
          },
          signal,
        );
        const drop = () => client.deleteUpload(upload.id).catch(() => undefined);
        if (upload.upload_url === null) {
          await drop();
          throw new Error('Прямой импорт на этом сервере пока недоступен.');
        }
        try {
          const response = await fetch(upload.upload_url, {
            method: 'PUT',
            headers: { 'Content-Type': type },
            body: file,
            signal,
          });
          if (response.status < 200 || response.status > 299)
            throw new Error(`Не удалось передать файл: HTTP ${response.status}.`);
        } catch (error) {
          await drop();
          throw error;
        }
        const reply = await client.completeUpload(upload.id, signal);
        let asset = assetFromUploadComplete(reply);
        if (!asset && isObject(reply) && typeof reply.asset_id === 'string')
          asset = await client.getAsset(reply.asset_id, signal);
        if (!asset) throw new Error('Сервер завершил загрузку без материала.');
        const added = asset;
        if (asSource)
          edit((now) => ({
            assets: mergeAssets(now.assets, [added]),
            sources: mergeAssets(now.sources, [added]),
            banner: 'Файл добавлен.',
          }));
        else set((now) => ({ assets: mergeAssets(now.assets, [added]), banner: 'Файл добавлен.' }));
      } catch (error) {
        fail(error, 'uploadError');
      } finally {
        set({ uploading: false });
      }
    },

    download: async (asset: MediaAsset) => {
      set({ downloadingId: asset.id });
      try {
        const signed = await client.signAsset(asset.id, 'download', mount.current.signal);
        (propsRef.current.openDownload ?? defaultOpenDownload)(signed.url);
      } catch (error) {
        fail(error);
      } finally {
        set({ downloadingId: null });
      }
    },

    deleteAsset: async (asset: MediaAsset) => {
      set({ deletingId: asset.id });
      try {
        await client.deleteAsset(asset.id, mount.current.signal);
        set((s) => ({
          assets: s.assets.filter((a) => a.id !== asset.id),
          sources: s.sources.filter((a) => a.id !== asset.id),
          selectedAssetId: s.selectedAssetId === asset.id ? null : s.selectedAssetId,
        }));
      } catch (error) {
        fail(error);
      } finally {
        set({ deletingId: null });
      }
    },

    createProject: async (name: string) => {
      const s = ref.current;
      const trimmedName = name.trim();
      if (trimmedName === '') return set({ projectError: 'Введите название проекта.' });
      if (!s.mediaWorkspaceId) return set({ projectError: 'Медиатека загружается, попробуйте через пару секунд.' });
      set({ creatingProject: true, projectError: '' });
      try {
        const project = await client.createProject(
          { workspace_id: s.mediaWorkspaceId, name: trimmedName },
          newIdempotencyKey(),
          mount.current.signal,
        );
        set((now) => ({
          projects: now.projects.some((p) => p.id === project.id) ? now.projects : [...now.projects, project],
          projectFilter: project.id,
          newProjectName: '',
          projectFormOpen: false,
        }));
      } catch (error) {
        fail(error, 'projectError');
      } finally {
        set({ creatingProject: false });
      }
    },
  };

  // ---- quote expiry ---------------------------------------------------------------------------------------------
  const [expiryTick, setExpiryTick] = useState(0);
  useEffect(() => {
    if (state.quoteState !== 'current' || !state.quote) return undefined;
    const at = expiryMs(state.quote.quote.expires_at);
    const left = at - Date.now();
    if (!Number.isFinite(at) || left <= 0) {
      set({ quoteState: 'stale' });
      return undefined;
    }
    const timer = setTimeout(
      () => {
        if (Date.now() >= at) set({ quoteState: 'stale' });
        else setExpiryTick((n) => n + 1);
      },
      Math.min(left, MAX_TIMER_MS),
    );
    return () => clearTimeout(timer);
  }, [set, state.quote, state.quoteState, expiryTick]);

  // ---- panel follows the window while no choice is stored ---------------------------------------------------------
  useEffect(() => {
    if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return undefined;
    const list = window.matchMedia(PANEL_COLUMN_QUERY);
    const update = () => {
      if (storedPanelChoice === null) set({ panelOpen: list.matches });
    };
    list.addEventListener?.('change', update);
    return () => list.removeEventListener?.('change', update);
  }, [set]);

  // ---- derived ----------------------------------------------------------------------------------------------------
  const model = state.models.find((m) => m.id === state.modelId) ?? null;
  const busy = state.quoteState === 'loading' || state.launching;
  const blockReason = quoteBlockReason({
    catalogState: state.catalogState,
    uploading: state.uploading,
    prompt: state.prompt,
    model,
    intent: state.intent,
    sources: state.sources,
  });
  const activeCount = state.operations.filter((op) => isActiveStatus(op.status)).length;
  const newestCancellable = state.operations.find((op) => isCancellableStatus(op.status)) ?? null;

  return {
    state,
    actions,
    meta: {
      mediaWorkspaceId: state.mediaWorkspaceId,
      preparing: state.preparing,
      prepError: state.prepError,
      fundingPolicy: state.fundingPolicy,
      quoteState: state.quoteState,
      activeCount,
      banner: state.banner,
    },
    derived: { model, busy, blockReason, canQuote: blockReason === null, previewUrls, newestCancellable },
    props,
  };
}

export type MediaWorkspaceModel = ReturnType<typeof useMediaWorkspaceModel>;

export const MediaWorkspaceContext = createContext<MediaWorkspaceModel | null>(null);

export function useMediaWorkspace(): MediaWorkspaceModel {
  const value = useContext(MediaWorkspaceContext);
  if (!value) throw new Error('A media workspace view is rendered outside the media workspace');
  return value;
}
