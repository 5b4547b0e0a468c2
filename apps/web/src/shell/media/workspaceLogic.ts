// Pure rules of the media workspace: operation statuses, merging, the request's input and permissions,
// idempotency keys, the status refresh's pace, and the texts that errors are shown with.
import { pluralRu } from '@quor/ui';
import { isObject } from '../../values';
import {
  isMediaApiError,
  MEDIA_ACTIVE_STATUSES,
  MEDIA_CANCELLABLE_STATUSES,
  type MediaAsset,
  type MediaKind,
  type MediaModel,
  type MediaOperation,
  type MediaWorkspaceRecord,
} from './mediaApi';
import { displayKind, sourceBlockText, sourceInputVerdict, type ParamValues } from './mediaModels';

export const HISTORY_PAGE_SIZE = 50;
export const LIBRARY_PAGE_SIZE = 60;
export const STATUS_REFRESH_MS = 2500;
/** A round in which every request failed doubles the pause, up to this. */
export const STATUS_REFRESH_MAX_MS = 60_000;
export const PREVIEW_AHEAD_COUNT = 12;
export const PREVIEW_MARGIN_MS = 5000;
/** The longest delay a browser timer keeps (2^31 − 1 ms). */
export const MAX_TIMER_MS = 2_147_483_647;
export const MEDIA_BAR_HOST_QUERY = '(min-width: 768px)';
export const PANEL_COLUMN_QUERY = '(min-width: 1280px)';
export const PANEL_COLUMN_MIN_WIDTH = 1280;
export const MEDIA_WORKSPACE_NAME = 'Личная медиатека';

export type QuoteState = 'idle' | 'loading' | 'current' | 'stale' | 'error';

export function isActiveStatus(status: unknown): boolean {
  return (MEDIA_ACTIVE_STATUSES as readonly unknown[]).includes(status);
}

export function isCancellableStatus(status: unknown): boolean {
  return (MEDIA_CANCELLABLE_STATUSES as readonly unknown[]).includes(status);
}

const STATUS_LABELS: Record<string, string> = {
  created: 'В очереди',
  reserved: 'В очереди',
  queued: 'В очереди',
  running: 'Создаётся',
  cancelling: 'Создаётся',
  settling: 'Создаётся',
  reconciliation_pending: 'Нужна проверка',
  succeeded: 'Готово',
  partially_succeeded: 'Готово частично',
  failed: 'Ошибка',
  cancelled: 'Отменено',
};

export function statusLabel(status: unknown): string {
  const text = typeof status === 'string' ? status : '';
  return STATUS_LABELS[text] ?? text;
}

/** The progress as 0–100, or null when the service publishes none. */
export function progressOf(operation: Pick<MediaOperation, 'progress'>): number | null {
  const p = operation.progress;
  return typeof p === 'number' && Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : null;
}

export function operationForDraft(input: unknown): 'image_to_video' | 'generate' {
  return isObject(input) && Array.isArray(input.input_asset_ids) && input.input_asset_ids.length > 0
    ? 'image_to_video'
    : 'generate';
}

/** The input sent with quotes and launches; a parameter named like an earlier member replaces it. */
export function buildInput(
  prompt: string,
  params: ParamValues,
  sources: readonly Pick<MediaAsset, 'id'>[],
): Record<string, unknown> {
  const input: Record<string, unknown> = { prompt, ...params };
  if (sources.length > 0) {
    delete input.input_asset_ids;
    input.input_asset_ids = sources.map((s) => s.id);
  }
  return input;
}

export function resolveWorkspaceId(
  prop: string | null | undefined,
  list: readonly MediaWorkspaceRecord[],
): string | null {
  const first = list[0];
  const listed = first && typeof first.id === 'string' ? first.id.trim() : '';
  if (listed) return listed;
  const own = typeof prop === 'string' ? prop.trim() : '';
  return own || null;
}

function createdAt(value: { created_at?: string | null }): number {
  const t = Date.parse(value.created_at ?? '');
  return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
}

/** Known and received operations by id, the received record winning; newest first. */
export function mergeOperations(
  known: readonly MediaOperation[],
  received: readonly MediaOperation[],
): MediaOperation[] {
  const byId = new Map<string, MediaOperation>();
  for (const op of known) byId.set(op.id, op);
  for (const op of received) if (op && typeof op.id === 'string') byId.set(op.id, op);
  return [...byId.values()].sort((a, b) => createdAt(b) - createdAt(a));
}

/** A known asset is replaced where it stands; a new one goes after the existing ones. */
export function mergeAssets(known: readonly MediaAsset[], received: readonly MediaAsset[]): MediaAsset[] {
  const out = [...known];
  for (const asset of received) {
    if (!asset || typeof asset.id !== 'string') continue;
    const at = out.findIndex((a) => a.id === asset.id);
    if (at >= 0) out[at] = asset;
    else out.push(asset);
  }
  return out;
}

/** The newest asset (by creation time) that `operationId` produced. */
export function newestAssetOf(assets: readonly MediaAsset[], operationId: string): MediaAsset | null {
  let best: MediaAsset | null = null;
  for (const a of assets) if (a.operation_id === operationId && (!best || createdAt(a) > createdAt(best))) best = a;
  return best;
}

/** The asset a completed upload answers with: its `asset`, or the reply itself when that has an id. */
export function assetFromUploadComplete(reply: unknown): MediaAsset | null {
  if (!isObject(reply)) return null;
  if (isObject(reply.asset)) return reply.asset as MediaAsset;
  return typeof reply.id === 'string' ? (reply as MediaAsset) : null;
}

const FIELD_LABELS: Record<string, string> = {
  prompt: 'Описание',
  output_count: 'Количество результатов',
  duration_seconds: 'Длительность, сек.',
};

export function fieldLabel(key: string): string {
  return FIELD_LABELS[key] ?? key.replace(/_/g, ' ');
}

export function mediaErrorText(error: unknown): string {
  if (isMediaApiError(error)) return `${error.message} (${error.code})`;
  if (error instanceof Error) return error.message;
  return 'Не удалось выполнить запрос к медиасервису.';
}

export function sourcesAcceptable(intent: MediaKind, sources: readonly Pick<MediaAsset, 'kind'>[]): boolean {
  return sources.length === 0 || (intent === 'video' && sources.every((s) => s.kind === 'image'));
}

export interface QuoteGate {
  catalogState: 'loading' | 'ready' | 'error';
  uploading: boolean;
  prompt: string;
  model: MediaModel | null;
  intent: MediaKind;
  sources: readonly Pick<MediaAsset, 'kind'>[];
}

/** Why a quote may not be requested now (the send button's tooltip), or null when it may. */
export function quoteBlockReason(gate: QuoteGate): string | null {
  const fits = gate.model !== null && displayKind(gate.model) === gate.intent;
  if (gate.sources.length > 0 && fits) {
    const verdict = sourceInputVerdict({ sourceCount: gate.sources.length, model: gate.model, intent: gate.intent });
    if (verdict.verdict === 'blocked') return sourceBlockText(gate.model, gate.intent);
  }
  if (gate.uploading) return 'Дождитесь завершения загрузки файла.';
  if (gate.catalogState === 'loading') return 'Каталог моделей загружается.';
  if (gate.catalogState === 'error') return 'Каталог моделей недоступен.';
  if (gate.prompt.trim() === '') return 'Добавьте описание, чтобы запросить точную цену.';
  if (!fits) return 'Выберите модель, чтобы запросить точную цену.';
  if (!sourcesAcceptable(gate.intent, gate.sources)) return 'Удалите несовместимый исходник.';
  return null;
}

export function canRequestQuote(gate: QuoteGate): boolean {
  return quoteBlockReason(gate) === null;
}

/** The panel's state: the user's choice of this page's life, else whether the window is wide. */
export function defaultPanelOpen(stored: boolean | null, wide: boolean | null): boolean {
  if (stored !== null) return stored;
  return wide ?? true;
}

export function newIdempotencyKey(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `media-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function statusFailureBanner(count: number): string {
  return `Не удалось обновить статус: ${count} ${pluralRu(count, ['задача', 'задачи', 'задач'])}.`;
}

/** The pause before the next status round after `failedRounds` rounds in a row in which every request failed. */
export function statusRefreshDelay(failedRounds: number): number {
  return Math.min(STATUS_REFRESH_MAX_MS, STATUS_REFRESH_MS * 2 ** Math.max(0, Math.min(failedRounds, 10)));
}

export const NOT_RETRYABLE_TEXT = 'Модель сообщила, что эту операцию повторить нельзя.';

export function operationIntent(op: Pick<MediaOperation, 'operation' | 'kind'>): MediaKind {
  return op.operation === 'image_to_video' || op.kind === 'video' ? 'video' : 'image';
}

export function inputSourceIds(op: Pick<MediaOperation, 'input'>): string[] {
  const ids = isObject(op.input) && Array.isArray(op.input.input_asset_ids) ? op.input.input_asset_ids : [];
  return ids.filter((id): id is string => typeof id === 'string' && id.trim() !== '');
}

/**
 * Why "Повторить" cannot repeat an operation, or null. A reconciliation_pending operation the service does not
 * mark retryable cannot be repeated with its input either, so it gets the same reason instead of a dead button.
 */
export function retryReason(op: MediaOperation, models: readonly MediaModel[], catalogReady: boolean): string | null {
  if (op.retryable !== true) return NOT_RETRYABLE_TEXT;
  const ids = inputSourceIds(op);
  if (ids.length > 0 && catalogReady) {
    const model = models.find((m) => m.id === op.model) ?? null;
    const intent = operationIntent(op);
    if (sourceInputVerdict({ sourceCount: ids.length, model, intent }).verdict === 'blocked')
      return sourceBlockText(model, intent);
  }
  return null;
}

export interface SignedPreview {
  url: string;
  expiresAt: number;
}

export function previewUsable(entry: SignedPreview | undefined, now: number): boolean {
  return entry !== undefined && entry.expiresAt - now > PREVIEW_MARGIN_MS;
}

export function expiryMs(value: unknown): number {
  const t = typeof value === 'string' ? Date.parse(value) : Number.NaN;
  return Number.isNaN(t) ? Number.POSITIVE_INFINITY : t;
}
