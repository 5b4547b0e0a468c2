// The page's client of the vendor's media service (/v1/media/): request methods over the vendor API client's
// transport and tokens, the typed error of a failed reply, money in micro-US-dollars, and the normalised
// records the media workspace reads. No cache, no retry, no polling, no token refresh: callers own those.
import { isObject } from '../../values';
import { ApiClient, type FetchLike } from '../services/api/apiClient';
import { vendorApiClient, vendorTokenStore } from '../services/api/vendor';
import type { TokenStore } from '../services/api/tokenStores';

export type MediaKind = 'image' | 'video';
export type FundingPolicy = 'payg_only' | 'package_only' | 'package_then_payg';
export const FUNDING_POLICIES: readonly FundingPolicy[] = ['payg_only', 'package_only', 'package_then_payg'];
export const DEFAULT_FUNDING_POLICY: FundingPolicy = 'package_then_payg';

export const MEDIA_ACTIVE_STATUSES = [
  'created',
  'reserved',
  'queued',
  'running',
  'cancelling',
  'settling',
  'reconciliation_pending',
] as const;
export const MEDIA_CANCELLABLE_STATUSES = ['created', 'reserved', 'queued', 'running'] as const;

// ---- money -------------------------------------------------------------------------------------------

const MICRO_PER_DOLLAR = 1_000_000;

/** An amount in whole micro-US-dollars, or undefined when the value carries none. */
export function toMicrousd(value: unknown): number | undefined {
  let n: number;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string') {
    const text = value.trim();
    if (text === '') return undefined;
    n = Number(text);
  } else return undefined;
  if (!Number.isFinite(n)) return undefined;
  // A half rounds towards positive infinity, which is what Math.round does.
  const rounded = Math.round(n);
  return Number.isSafeInteger(rounded) ? rounded : undefined;
}

const DOLLARS = new Intl.NumberFormat('en-US', {
  style: 'currency',
  currency: 'USD',
  minimumFractionDigits: 2,
  maximumFractionDigits: 6,
});

/** Dollars in the US-English currency format with 2 to 6 fraction digits. */
export function formatDollars(dollars: number): string {
  return DOLLARS.format(dollars);
}

/** "$2.50" for 2,500,000; "—" when the value carries no amount. */
export function formatMicrousd(value: unknown): string {
  const amount = toMicrousd(value);
  return amount === undefined ? '—' : formatDollars(amount / MICRO_PER_DOLLAR);
}

/** Any value other than "video" (a missing one too) reads as an image. */
export function mediaKind(value: unknown): MediaKind {
  return value === 'video' ? 'video' : 'image';
}

// ---- records -----------------------------------------------------------------------------------------

export interface MediaResolutionAction {
  type: string;
  amount_microusd?: number;
  [member: string]: unknown;
}

export interface MediaPage<T> {
  data: T[];
  has_more: boolean;
  next_cursor: string | null;
}

export interface MediaPricing {
  from_microusd?: number | string;
  unit?: string;
  quote_required?: boolean;
  [member: string]: unknown;
}

export interface MediaModel {
  id: string;
  display_name?: string;
  kind: MediaKind;
  modality?: string;
  provider_family?: string | null;
  tier?: string;
  is_package?: boolean;
  is_payg_only?: boolean;
  context_window?: number;
  has_cache?: boolean;
  pricing?: MediaPricing;
  availability?: string;
  deprecation?: { sunset_at?: string } | null;
  operations?: unknown;
  capabilities?: unknown;
  [member: string]: unknown;
}

export interface MediaAsset {
  id: string;
  kind: MediaKind;
  prompt?: string | null;
  model_id?: string | null;
  model?: string | null;
  mime_type?: string | null;
  file_size_bytes?: number | null;
  size_or_duration?: number | string | null;
  created_at?: string | null;
  expires_at?: string | null;
  deleted_at?: string | null;
  operation_id?: string | null;
  role?: string | null;
  storage_path?: string | null;
  [member: string]: unknown;
}

export interface MediaOperation {
  id: string;
  status: string;
  kind?: string;
  operation?: string;
  model?: string;
  model_version?: string | null;
  input?: Record<string, unknown> | null;
  metadata?: { prompt?: string } | null;
  progress?: number | null;
  output_count?: number | null;
  retryable?: boolean;
  error?: { code?: string; message?: string } | null;
  created_at?: string | null;
  started_at?: string | null;
  completed_at?: string | null;
  max_price_microusd?: number | null;
  workspace_id?: string | null;
  project_id?: string | null;
  quote_id?: string | null;
  billing_reservation_id?: string | null;
  retry_of?: string | null;
  [member: string]: unknown;
}

export interface MediaQuote {
  quote: {
    id?: string;
    maximum_price_microusd?: number;
    retail_price_microusd?: number;
    currency?: string;
    expires_at?: string;
    [member: string]: unknown;
  };
  funding_preview: { package_allowance_microusd: number | null; payg_microusd: number; [member: string]: unknown };
  [member: string]: unknown;
}

export interface MediaPackage {
  purchase_id?: string;
  class?: string;
  allowance_available_microusd?: number | null;
  allowance_reserved_microusd?: number | null;
  purchase_discount_percent?: number | null;
  expires_at?: string | null;
  [member: string]: unknown;
}

export interface MediaBillingSummary {
  balance: { available_microusd: number; reserved_microusd: number };
  packages: MediaPackage[];
  limits: { daily_remaining_microusd: number | null; monthly_remaining_microusd: number | null };
  default_funding_policy: FundingPolicy;
}

export interface MediaOperationBilling {
  status?: string;
  quoted_microusd?: number;
  reserved_microusd?: number;
  settled_microusd?: number;
  released_microusd?: number;
  funding?: unknown;
  [member: string]: unknown;
}

export interface MediaOperationEvent {
  id?: string;
  type?: string;
  created_at?: string;
  data?: unknown;
  [member: string]: unknown;
}

export interface MediaWorkspaceRecord {
  id?: string;
  name?: string;
  [member: string]: unknown;
}

export interface MediaProject {
  id: string;
  name?: string;
  description?: string | null;
  tags?: string[];
  archived?: boolean;
  [member: string]: unknown;
}

export interface MediaSignedUrl {
  url: string;
  expires_at?: string;
  [member: string]: unknown;
}

export interface MediaUpload {
  id: string;
  expires_at?: unknown;
  upload_url: string | null;
  status?: string;
  asset_id?: string;
}

export interface MediaUploadFile {
  workspace_id: string;
  filename: string;
  content_type?: string;
  mime_type?: string;
  size_bytes: number;
}

export interface MediaListQuery {
  workspace_id?: string;
  project_id?: string;
  model_id?: string;
  kind?: MediaKind;
  status?: string;
  cursor?: string;
  limit?: number;
}

// ---- the error -----------------------------------------------------------------------------------------

export interface MediaApiErrorInit {
  message?: unknown;
  code?: unknown;
  details?: unknown;
  resolution_actions?: unknown;
}

export class MediaApiError extends Error {
  override name = 'MediaApiError';
  status: number;
  code: string;
  details: Record<string, unknown>;
  resolutionActions: MediaResolutionAction[];

  constructor(status: number, init: MediaApiErrorInit = {}) {
    super(
      typeof init.message === 'string' && init.message !== ''
        ? init.message
        : `Media API request failed with HTTP ${status}`,
    );
    this.status = status;
    this.code = typeof init.code === 'string' && init.code !== '' ? init.code : 'media_api_error';
    this.details = isObject(init.details) ? init.details : {};
    this.resolutionActions = Array.isArray(init.resolution_actions)
      ? init.resolution_actions.filter((a): a is MediaResolutionAction => isObject(a) && typeof a.type === 'string')
      : [];
  }
}

export function isMediaApiError(value: unknown): value is MediaApiError {
  return value instanceof MediaApiError;
}

// ---- normalisation -------------------------------------------------------------------------------------

export function normalizePage<T>(reply: unknown, item: (value: unknown) => T, member = 'data'): MediaPage<T> {
  const body = isObject(reply) ? reply : {};
  const raw = member !== 'data' && member in body ? body[member] : body.data;
  return {
    data: Array.isArray(raw) ? raw.map(item) : [],
    has_more: Boolean(body.has_more),
    next_cursor: typeof body.next_cursor === 'string' ? body.next_cursor : null,
  };
}

function listOf(reply: unknown): unknown[] {
  if (Array.isArray(reply)) return reply;
  if (isObject(reply) && Array.isArray(reply.data)) return reply.data;
  return [];
}

export function normalizeModel(value: unknown): MediaModel {
  if (!isObject(value)) return { kind: 'image' } as MediaModel;
  return { ...value, kind: mediaKind(value.kind ?? value.modality) } as MediaModel;
}

export function normalizeAsset(value: unknown): MediaAsset {
  if (!isObject(value)) return { kind: 'image' } as MediaAsset;
  return { ...value, kind: mediaKind(value.kind) } as MediaAsset;
}

function asOperation(value: unknown): MediaOperation {
  return (isObject(value) ? value : {}) as MediaOperation;
}

export function normalizeBillingSummary(reply: unknown): MediaBillingSummary {
  const body = isObject(reply) ? reply : {};
  const balance = isObject(body.balance) ? body.balance : {};
  const limits = isObject(body.limits) ? body.limits : {};
  const policy = body.default_funding_policy;
  return {
    balance: {
      available_microusd: toMicrousd(balance.available_microusd) ?? 0,
      reserved_microusd: toMicrousd(balance.reserved_microusd) ?? 0,
    },
    packages: Array.isArray(body.packages) ? (body.packages.filter(isObject) as MediaPackage[]) : [],
    limits: {
      daily_remaining_microusd: toMicrousd(limits.daily_remaining_microusd) ?? null,
      monthly_remaining_microusd: toMicrousd(limits.monthly_remaining_microusd) ?? null,
    },
    default_funding_policy: FUNDING_POLICIES.includes(policy as FundingPolicy)
      ? (policy as FundingPolicy)
      : DEFAULT_FUNDING_POLICY,
  };
}

export function normalizeQuote(reply: unknown): MediaQuote {
  if (!isObject(reply) || !isObject(reply.quote)) throw new Error('Malformed quote response');
  const preview = isObject(reply.funding_preview) ? reply.funding_preview : {};
  return {
    ...reply,
    quote: reply.quote,
    funding_preview: {
      ...preview,
      package_allowance_microusd:
        preview.package_allowance_microusd === null ? null : (toMicrousd(preview.package_allowance_microusd) ?? null),
      payg_microusd: toMicrousd(preview.payg_microusd) ?? 0,
    },
  };
}

export function normalizeUpload(reply: unknown): MediaUpload {
  if (!isObject(reply) || typeof reply.upload_id !== 'string') throw new Error('Malformed upload response');
  return {
    id: reply.upload_id,
    expires_at: reply.expires_at,
    upload_url: typeof reply.upload_url === 'string' ? reply.upload_url : null,
    ...(typeof reply.status === 'string' ? { status: reply.status } : {}),
    ...(typeof reply.asset_id === 'string' ? { asset_id: reply.asset_id } : {}),
  };
}

// ---- the client ----------------------------------------------------------------------------------------

export interface MediaApiClientOptions {
  baseUrl?: string;
  fetch?: FetchLike | null;
  tokenStore?: Pick<TokenStore, 'getAccessToken'>;
}

interface MediaRequest {
  method?: string;
  body?: unknown;
  key?: string;
}

type Query = Array<[string, string | number | undefined]>;

function queryText(params: Query): string {
  const search = new URLSearchParams();
  for (const [name, value] of params) {
    if (value === undefined) continue;
    if (typeof value === 'string' && value === '') continue;
    search.append(name, String(value));
  }
  const text = search.toString();
  return text === '' ? '' : `?${text}`;
}

function textOrUndefined(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function requireKey(key: string): string {
  const trimmed = typeof key === 'string' ? key.trim() : '';
  if (trimmed === '') throw new TypeError('Idempotency-Key is required');
  return trimmed;
}

const seg = encodeURIComponent;

function unavailable(route: string): Promise<never> {
  return Promise.reject(
    new MediaApiError(404, {
      code: 'endpoint_unavailable',
      message: `${route} is not available on this backend (404).`,
    }),
  );
}

export type MediaApiClient = ReturnType<typeof MediaApiClient>;

/** The media service's client; its defaults are the vendor API client's address, transport and tokens. */
export function MediaApiClient(options: MediaApiClientOptions = {}) {
  const vendor = options.baseUrl === undefined || options.fetch === undefined ? vendorApiClient() : null;
  const tokens = options.tokenStore ?? vendorTokenStore();
  const api = new ApiClient({
    baseUrl: options.baseUrl ?? vendor!.baseUrl,
    fetch: options.fetch !== undefined ? options.fetch : (vendor!.options.fetch ?? null),
    pathPrefix: '',
    // The media service's 401 is the caller's to handle: no refresh, no retry.
    refreshAuth: false,
    tokenStore: {
      getAccessToken: () => tokens.getAccessToken(),
      getRefreshToken: () => null,
      set: () => undefined,
      clear: () => undefined,
    },
  });

  async function request<T = unknown>(
    path: string,
    signal: AbortSignal | undefined,
    init: MediaRequest = {},
  ): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    if (init.key !== undefined) headers['Idempotency-Key'] = init.key;
    const body = init.body === undefined ? undefined : JSON.stringify(init.body);
    const { response } = await api.authorizedSend(path, {
      method: init.method ?? 'GET',
      headers,
      ...(body !== undefined ? { body } : {}),
      ...(signal ? { signal } : {}),
    });
    if (response.status < 200 || response.status > 299) {
      let parsed: unknown = null;
      try {
        parsed = JSON.parse(await response.text());
      } catch (error) {
        if (signal?.aborted) throw error;
      }
      const error = isObject(parsed) && isObject(parsed.error) ? parsed.error : {};
      throw new MediaApiError(response.status, error);
    }
    if (response.status === 204) {
      void response.body?.cancel().catch(() => undefined);
      return undefined as T;
    }
    return (await response.json()) as T;
  }

  const listQuery = (query: MediaListQuery, names: Array<keyof MediaListQuery>): Query =>
    names.map((name) => {
      if (name === 'cursor') return ['after', textOrUndefined(query.cursor)];
      if (name === 'limit') return ['limit', query.limit];
      if (name === 'kind')
        return ['kind', query.kind === undefined ? undefined : query.kind === 'video' ? 'video' : 'photo'];
      return [name, textOrUndefined(query[name])];
    });

  return {
    listModels: async (signal?: AbortSignal): Promise<MediaModel[]> =>
      listOf(await request('/v1/media/models', signal)).map(normalizeModel),

    listAssets: async (query: MediaListQuery = {}, signal?: AbortSignal): Promise<MediaPage<MediaAsset>> =>
      normalizePage(
        await request(
          `/v1/media/assets${queryText(listQuery(query, ['workspace_id', 'project_id', 'model_id', 'kind', 'cursor', 'limit']))}`,
          signal,
        ),
        normalizeAsset,
      ),
    getAsset: async (id: string, signal?: AbortSignal): Promise<MediaAsset> =>
      normalizeAsset(await request(`/v1/media/assets/${seg(id)}`, signal)),
    deleteAsset: async (id: string, signal?: AbortSignal): Promise<void> => {
      await request(`/v1/media/assets/${seg(id)}`, signal, { method: 'DELETE' });
    },
    signAsset: (id: string, purpose: 'view' | 'download', signal?: AbortSignal): Promise<MediaSignedUrl> =>
      request<MediaSignedUrl>(`/v1/media/assets/${seg(id)}/sign`, signal, { method: 'POST', body: { purpose } }),

    getBillingSummary: async (signal?: AbortSignal): Promise<MediaBillingSummary> =>
      normalizeBillingSummary(await request('/v1/media/billing/summary', signal)),
    createQuote: async (body: Record<string, unknown>, signal?: AbortSignal): Promise<MediaQuote> =>
      normalizeQuote(await request('/v1/media/quotes', signal, { method: 'POST', body })),

    createOperation: async (body: Record<string, unknown>, key: string, signal?: AbortSignal): Promise<unknown> => {
      const k = requireKey(key);
      return request('/v1/media/operations', signal, { method: 'POST', body, key: k });
    },
    getOperation: async (id: string, signal?: AbortSignal): Promise<MediaOperation> =>
      asOperation(await request(`/v1/media/operations/${seg(id)}`, signal)),
    listOperations: async (query: MediaListQuery = {}, signal?: AbortSignal): Promise<MediaPage<MediaOperation>> =>
      normalizePage(
        await request(
          `/v1/media/operations${queryText(listQuery(query, ['workspace_id', 'project_id', 'status', 'kind', 'cursor', 'limit']))}`,
          signal,
        ),
        asOperation,
      ),
    cancelOperation: async (id: string, key: string, signal?: AbortSignal): Promise<MediaOperation> => {
      const k = requireKey(key);
      const reply = await request(`/v1/media/operations/${seg(id)}/cancel`, signal, {
        method: 'POST',
        body: {},
        key: k,
      });
      return asOperation(isObject(reply) && isObject(reply.operation) ? reply.operation : reply);
    },
    retryOperation: async (
      id: string,
      body: Record<string, unknown>,
      key: string,
      signal?: AbortSignal,
    ): Promise<{ operation: MediaOperation }> => {
      const k = requireKey(key);
      const reply = await request(`/v1/media/operations/${seg(id)}/retry`, signal, { method: 'POST', body, key: k });
      return isObject(reply) && isObject(reply.operation)
        ? (reply as { operation: MediaOperation })
        : { operation: asOperation(reply) };
    },
    getOperationEvents: async (
      id: string,
      page: { cursor?: string; after?: string; limit?: number } = {},
      signal?: AbortSignal,
    ): Promise<MediaPage<MediaOperationEvent>> =>
      normalizePage(
        await request(
          `/v1/media/operations/${seg(id)}/events${queryText([
            ['after', textOrUndefined(page.after ?? page.cursor)],
            ['limit', page.limit],
          ])}`,
          signal,
        ),
        (e) => (isObject(e) ? e : {}) as MediaOperationEvent,
        'events',
      ),
    getOperationBilling: (id: string, signal?: AbortSignal): Promise<MediaOperationBilling> =>
      request<MediaOperationBilling>(`/v1/media/operations/${seg(id)}/billing`, signal),

    listWorkspaces: async (signal?: AbortSignal): Promise<MediaWorkspaceRecord[]> =>
      listOf(await request('/v1/media/workspaces', signal)) as MediaWorkspaceRecord[],
    createWorkspace: async (
      body: { name: string },
      key: string,
      signal?: AbortSignal,
    ): Promise<MediaWorkspaceRecord> => {
      const k = requireKey(key);
      return request<MediaWorkspaceRecord>('/v1/media/workspaces', signal, { method: 'POST', body, key: k });
    },
    listProjects: async (workspaceId: string, signal?: AbortSignal): Promise<MediaProject[]> =>
      listOf(
        await request(`/v1/media/projects${queryText([['workspace_id', workspaceId]])}`, signal),
      ) as MediaProject[],
    createProject: async (
      body: { workspace_id: string; name: string },
      key: string,
      signal?: AbortSignal,
    ): Promise<MediaProject> => {
      const k = requireKey(key);
      const reply = await request('/v1/media/projects', signal, { method: 'POST', body, key: k });
      return (isObject(reply) && isObject(reply.project) ? reply.project : reply) as MediaProject;
    },

    createUpload: async (file: MediaUploadFile, signal?: AbortSignal): Promise<MediaUpload> => {
      const contentType =
        textOrUndefined(file.content_type) ?? textOrUndefined(file.mime_type) ?? 'application/octet-stream';
      const mimeType =
        textOrUndefined(file.mime_type) ?? textOrUndefined(file.content_type) ?? 'application/octet-stream';
      const body = {
        workspace_id: file.workspace_id,
        filename: file.filename,
        content_type: contentType,
        mime_type: mimeType,
        size_bytes: file.size_bytes,
      };
      return normalizeUpload(await request('/v1/media/uploads', signal, { method: 'POST', body }));
    },
    completeUpload: (id: string, signal?: AbortSignal): Promise<unknown> =>
      request(`/v1/media/uploads/${seg(id)}/complete`, signal, { method: 'POST', body: {} }),
    deleteUpload: async (id: string, signal?: AbortSignal): Promise<void> => {
      await request(`/v1/media/uploads/${seg(id)}`, signal, { method: 'DELETE' });
    },

    // Routes the service announces but does not serve yet: they answer like its 404, sending nothing.
    getSettings: () => unavailable('GET /v1/media/settings'),
    patchSettings: () => unavailable('PATCH /v1/media/settings'),
    createOperationGroup: () => unavailable('POST /v1/media/operation-groups'),
    getOperationGroup: () => unavailable('GET /v1/media/operation-groups/{id}'),
    cancelOperationGroup: () => unavailable('POST /v1/media/operation-groups/{id}/cancel'),
    listPackages: () => unavailable('GET /v1/media/packages'),
    checkoutPackage: () => unavailable('POST /v1/media/packages/checkout'),
    pinAsset: () => unavailable('POST /v1/media/assets/{id}/pin|unpin'),
    copyAsset: () => unavailable('POST /v1/media/assets/{id}/copy'),
    signAssets: () => unavailable('POST /v1/media/assets/sign'),
  };
}
