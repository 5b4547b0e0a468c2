// The model catalogue: one entry per enabled own provider, then the vendor's; each entry settles on its
// own, and its failure becomes one Russian line that readers can split back into items. Also the choice of
// the client and model id a run calls for a selected catalogue entry.
import { errorStatus as statusOf, errorMessage as messageOf, isObject } from '../../values';
import { PROVIDER_PRESETS } from '../../engine/agents/presets';
import type { ProviderRecord } from '../services/settings/types';

export type CatalogSource = 'configured' | 'remote';

export interface ModelCatalogEntry {
  id: string;
  display_name?: string;
  provider_id?: string;
  provider_model_id?: string;
  provider_family?: string;
  owned_by?: string;
  catalog_source: CatalogSource;
  [field: string]: unknown;
}

export type CatalogFailureKind =
  'missing_key' | 'rejected_key' | 'unreachable' | 'invalid_catalog' | 'account_required' | 'other';

export type CatalogFailureSource = 'provider' | 'account';

export interface ProviderCatalogFailureInit {
  kind: CatalogFailureKind;
  providerName: string;
  reason: string;
  source?: CatalogFailureSource;
  status?: number;
}

/** A catalogue failure whose kind is already known; classification keeps it. */
export class ProviderCatalogFailure extends Error {
  readonly kind: CatalogFailureKind;
  readonly providerName: string;
  readonly reason: string;
  readonly source: CatalogFailureSource;
  readonly status?: number;

  /** Either the failure's parts, or (kind, reason, status) for a source not yet named. */
  constructor(init: ProviderCatalogFailureInit | CatalogFailureKind, reason?: string, status?: number) {
    const parts: ProviderCatalogFailureInit =
      typeof init === 'string'
        ? { kind: init, providerName: '', reason: reason ?? '', ...(status !== undefined ? { status } : {}) }
        : init;
    super(parts.providerName !== '' ? `${parts.providerName}: ${parts.reason}`.trim() : parts.reason.trim());
    this.name = 'ProviderCatalogFailure';
    this.kind = parts.kind;
    this.providerName = parts.providerName;
    this.reason = parts.reason;
    this.source = parts.source ?? 'provider';
    if (parts.status !== undefined) this.status = parts.status;
  }
}

export const VENDOR_PROVIDER_ID = 'plenara';
export const VENDOR_PROVIDER_NAME = 'Plenara';
/** Ids of the built-in provider presets: such a provider without a key is not asked at all. */
export const BUILT_IN_PROVIDER_PRESET_IDS: readonly string[] = Object.freeze(PROVIDER_PRESETS.map((p) => p.id));
export const CATALOG_ERROR_SEPARATOR = ' · ';
export const CATALOG_LOAD_FAILED = 'Не удалось загрузить модели';

export interface ModelListClient {
  models: { list(signal?: AbortSignal): Promise<unknown> };
}

export interface CatalogInput {
  vendor: ModelListClient | null;
  providers: ProviderRecord[];
  signal: AbortSignal;
  signedIn: boolean;
  keysRemembered: boolean;
  createProviderClient: (provider: ProviderRecord) => ModelListClient;
  presetIds?: readonly string[];
}

export interface CatalogResult {
  models: ModelCatalogEntry[];
  errors: { providerId: string; message: string }[];
}

function lower(text: string): string {
  return text.toLowerCase();
}

const REJECTED_PATTERNS: readonly RegExp[] = [
  /(?<!\d)(401|403)(?!\d)/,
  /unauthoriz/,
  /forbidden/,
  /authentication fails/,
  /authorization header required/,
  /invalid api key/,
  /invalid[\s\S]{0,24}(token|key)/,
  /token[\s\S]{0,24}(expired|invalid|revoked|missing)/,
  /not authenticated/,
  /authentication required/,
  /требуется авторизац/,
  /не авторизован/,
  /нет доступа/,
  /доступ запрещ/,
];

export const UNREACHABLE_PATTERNS: readonly RegExp[] = [
  /failed to fetch/,
  /networkerror/,
  /network error/,
  /load failed/,
  /fetch failed/,
  /econnrefused/,
  /econnreset/,
  /etimedout/,
  /enotfound/,
  /socket hang up/,
  /timeout/,
  /timed out/,
  /превышено время/,
  /сеть недоступна/,
  /нет соединения/,
  /не ответил[\s\S]{0,24}вовремя/,
  /(?<!\d)408(?!\d)/,
  /abort/,
];

/** The kind of a catalogue failure, from its status and the words of its message. */
export function classifyCatalogFailure(error: unknown): CatalogFailureKind {
  if (error instanceof ProviderCatalogFailure) return error.kind;
  const status = statusOf(error);
  const text = lower(messageOf(error));
  if (text.includes('несовместимый каталог') || text.includes('нет корректных идентификаторов'))
    return 'invalid_catalog';
  if (status === 401 || status === 403 || REJECTED_PATTERNS.some((p) => p.test(text))) return 'rejected_key';
  // A request that never reached the provider (the client's transport failure) is unreachable whatever its words.
  const transport = isObject(error) && error.code === 'transport_unavailable';
  if (
    transport ||
    status === 408 ||
    (status !== undefined && status >= 500) ||
    UNREACHABLE_PATTERNS.some((p) => p.test(text))
  )
    return 'unreachable';
  return 'other';
}

/** The error message without trailing blanks and dots. */
export function catalogReason(error: unknown): string {
  return messageOf(error).replace(/[\s.]+$/u, '');
}

/** The reason of a missing key that was entered once and lived only in memory. */
export const KEY_LOST_REASON = 'он хранился только в памяти и пропал после перезапуска';

export const KEY_PERSISTENCE_HINT =
  'Чтобы ключ пережил перезапуск, включите «Запомнить ключ на этом устройстве» в разделе Провайдеры.';

export function vendorCatalogMessage(kind: CatalogFailureKind, reason: string): string {
  switch (kind) {
    case 'account_required':
      return 'Plenara: вход в аккаунт не выполнен — модели сервиса недоступны в гостевом режиме. Подключите свой API в разделе Провайдеры или войдите в аккаунт.';
    case 'rejected_key':
      return `Plenara: вход в аккаунт отклонён сервисом: ${reason}. Войдите в аккаунт заново или подключите свой API в разделе Провайдеры.`;
    case 'unreachable':
      return `Plenara: сервис недоступен: ${reason}.`;
    case 'invalid_catalog':
      return `Plenara: сервис вернул несовместимый каталог моделей: ${reason}.`;
    default:
      return `Plenara: ${reason}.`;
  }
}

/** The one sentence that explains a failing source; `rememberHint` adds how to keep a key across restarts. */
export function catalogFailureMessage(failure: ProviderCatalogFailure, rememberHint: boolean): string {
  const reason = failure.reason.replace(/[\s.]+$/u, '');
  if (failure.source === 'account') return vendorCatalogMessage(failure.kind, reason);
  if (failure.kind === 'account_required')
    return 'Plenara: вход в аккаунт не выполнен — модели сервиса недоступны в гостевом режиме.';
  return providerCatalogMessage(failure.kind, failure.providerName, reason, !rememberHint);
}

export function providerCatalogMessage(
  kind: CatalogFailureKind,
  name: string,
  reason: string,
  keysRemembered: boolean,
): string {
  switch (kind) {
    case 'missing_key': {
      const base =
        reason === KEY_LOST_REASON
          ? `Ключ провайдера ${name} не задан: ${KEY_LOST_REASON} — введите его заново в Настройки → Провайдеры.`
          : `Ключ провайдера ${name} не задан — введите его в Настройки → Провайдеры.`;
      return keysRemembered ? base : `${base} ${KEY_PERSISTENCE_HINT}`;
    }
    case 'rejected_key':
      return `Провайдер ${name} отверг ключ: ${reason}. Проверьте ключ в Настройки → Провайдеры.`;
    case 'unreachable':
      return `Провайдер ${name} недоступен: ${reason}.`;
    case 'invalid_catalog':
      return `Провайдер ${name} вернул несовместимый каталог моделей: ${reason}.`;
    default:
      return `Провайдер ${name}: ${reason}.`;
  }
}

/** localhost, ::1, 127.x / 0.x addresses and *.localhost / *.local names. */
export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '::1' || h === '[::1]') return true;
  const ipv4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
  if (ipv4 && (ipv4[1] === '127' || Number(ipv4[1]) === 0)) return true;
  return h.endsWith('.localhost') || h.endsWith('.local');
}

function hostOf(url: string): string | null {
  try {
    return new URL(url.trim()).hostname;
  } catch {
    return null;
  }
}

/** A key was entered for the provider but none is at hand: it lived in memory only and a restart took it. */
export function providerKeyLost(provider: Pick<ProviderRecord, 'api_key' | 'key_entered'>): boolean {
  const key = typeof provider.api_key === 'string' ? provider.api_key.trim() : '';
  return key === '' && provider.key_entered === true;
}

/**
 * A provider that would only refuse a request: its key was lost, or it is a preset without a key whose
 * base URL host is not local.
 */
export function providerNeedsKey(
  provider: Pick<ProviderRecord, 'id' | 'base_url' | 'api_key' | 'key_entered'>,
  presetIds: readonly string[] = BUILT_IN_PROVIDER_PRESET_IDS,
): boolean {
  if (providerKeyLost(provider)) return true;
  const key = typeof provider.api_key === 'string' ? provider.api_key.trim() : '';
  if (key !== '' || !presetIds.includes(provider.id)) return false;
  const host = hostOf(provider.base_url);
  return host === null || !isLocalHost(host);
}

/** Text values trimmed, without blanks and repeats, in their order. */
export function uniqueTrimmed(values: unknown): string[] {
  if (!Array.isArray(values)) return [];
  const out: string[] = [];
  for (const v of values) {
    if (typeof v !== 'string') continue;
    const t = v.trim();
    if (t !== '' && !out.includes(t)) out.push(t);
  }
  return out;
}

interface ListedModel {
  id: string;
  display_name?: string;
  [field: string]: unknown;
}

function listedModels(reply: unknown): ListedModel[] {
  const data = (reply as { data?: unknown } | null)?.data;
  if (!Array.isArray(data)) return [];
  return data.filter(
    (m): m is ListedModel => m !== null && typeof m === 'object' && typeof (m as ListedModel).id === 'string',
  );
}

async function loadOwnProvider(provider: ProviderRecord, input: CatalogInput): Promise<ModelCatalogEntry[]> {
  const key = typeof provider.api_key === 'string' ? provider.api_key.trim() : '';
  const missingKey = (reason: string) =>
    new ProviderCatalogFailure({ kind: 'missing_key', providerName: provider.name, reason });
  if (providerNeedsKey(provider, input.presetIds))
    throw missingKey(providerKeyLost(provider) ? KEY_LOST_REASON : 'ключ не задан');
  const configured = uniqueTrimmed(provider.configured_models);
  let models: ListedModel[];
  let source: CatalogSource;
  if (configured.length > 0) {
    models = configured.map((id) => ({ id }));
    source = 'configured';
  } else {
    try {
      models = listedModels(await input.createProviderClient(provider).models.list(input.signal));
    } catch (error) {
      if (key === '' && classifyCatalogFailure(error) === 'rejected_key') throw missingKey(messageOf(error));
      throw error;
    }
    source = 'remote';
  }
  const hidden = new Set(uniqueTrimmed(provider.models));
  // Ids the provider's /models gave are the provider's own, even when kept in the configured list.
  const listed = new Set(uniqueTrimmed(provider.listed_models));
  return models
    .filter((m) => !hidden.has(m.id))
    .map((m) => ({
      ...m,
      id: `provider:${encodeURIComponent(provider.id)}:${encodeURIComponent(m.id)}`,
      display_name: typeof m.display_name === 'string' && m.display_name !== '' ? m.display_name : m.id,
      provider_id: provider.id,
      provider_model_id: m.id,
      provider_family: provider.name,
      catalog_source: source === 'configured' && listed.has(m.id) ? 'remote' : source,
    }));
}

async function loadVendor(input: CatalogInput): Promise<ModelCatalogEntry[]> {
  // A guest has no account to ask for: the vendor's catalog is not requested at all.
  if (!input.vendor || !input.signedIn) {
    throw input.signedIn
      ? new ProviderCatalogFailure({
          kind: 'unreachable',
          providerName: VENDOR_PROVIDER_NAME,
          reason: 'клиент сервиса не подключён',
          source: 'account',
        })
      : new ProviderCatalogFailure({
          kind: 'account_required',
          providerName: VENDOR_PROVIDER_NAME,
          reason: '',
          source: 'account',
        });
  }
  return listedModels(await input.vendor.models.list(input.signal)).map((m) => ({
    ...m,
    catalog_source: 'remote' as const,
  }));
}

export async function loadModelCatalog(input: CatalogInput): Promise<CatalogResult> {
  const own = input.providers.filter(
    (p) => p.enabled !== false && typeof p.base_url === 'string' && p.base_url.trim() !== '',
  );
  const entries = [
    ...own.map((p) => ({ id: p.id, name: p.name, vendor: false, load: () => loadOwnProvider(p, input) })),
    { id: VENDOR_PROVIDER_ID, name: VENDOR_PROVIDER_NAME, vendor: true, load: () => loadVendor(input) },
  ];
  const settled = await Promise.allSettled(entries.map((e) => e.load()));
  const result: CatalogResult = { models: [], errors: [] };
  settled.forEach((outcome, index) => {
    const entry = entries[index]!;
    if (outcome.status === 'fulfilled') {
      result.models.push(...outcome.value);
      return;
    }
    result.errors.push({
      providerId: entry.id,
      message: catalogFailureMessage(sourceFailure(outcome.reason, entry, input.signedIn), !input.keysRemembered),
    });
  });
  return result;
}

/** A source's failure as a `ProviderCatalogFailure` of that source. */
function sourceFailure(
  error: unknown,
  entry: { name: string; vendor: boolean },
  signedIn: boolean,
): ProviderCatalogFailure {
  const source: CatalogFailureSource = entry.vendor ? 'account' : 'provider';
  if (error instanceof ProviderCatalogFailure && error.providerName !== '') return error;
  let kind = classifyCatalogFailure(error);
  if (entry.vendor && kind === 'rejected_key' && !signedIn) kind = 'account_required';
  const reason =
    error instanceof ProviderCatalogFailure
      ? error.reason
      : messageOf(error) || (error as { name?: string } | null)?.name || 'неизвестная ошибка';
  return new ProviderCatalogFailure({ kind, providerName: entry.name, reason, source });
}

export interface CatalogErrorItem {
  provider: string;
  kind: CatalogFailureKind;
  label: string;
  detail: string;
}

const KIND_LABELS: Record<CatalogFailureKind, string> = {
  missing_key: 'нет ключа',
  rejected_key: 'ключ отвергнут',
  unreachable: 'провайдер недоступен',
  invalid_catalog: 'несовместимый каталог',
  account_required: 'нужен вход в аккаунт',
  other: 'ошибка провайдера',
};

function itemProvider(item: string): string {
  const missing = 'Ключ провайдера ';
  if (item.startsWith(missing)) {
    const end = item.indexOf(' не задан', missing.length);
    if (end >= 0) return item.slice(missing.length, end);
  }
  const own = 'Провайдер ';
  if (item.startsWith(own)) {
    const ends = [' отверг ключ', ' недоступен', ' вернул несовместимый каталог', ':']
      .map((m) => item.indexOf(m, own.length))
      .filter((i) => i >= 0);
    if (ends.length > 0) return item.slice(own.length, Math.min(...ends));
  }
  if (item.startsWith('Plenara:')) return VENDOR_PROVIDER_NAME;
  return 'Провайдер';
}

function itemKind(item: string): CatalogFailureKind {
  if (item.includes('вход в аккаунт не выполнен')) return 'account_required';
  if (item.startsWith('Ключ провайдера ') && item.includes(' не задан')) return 'missing_key';
  if (item.includes('отверг ключ') || item.includes('вход в аккаунт отклонён')) return 'rejected_key';
  if (item.includes('недоступен')) return 'unreachable';
  if (item.includes('несовместимый каталог')) return 'invalid_catalog';
  return 'other';
}

/** Splits the joined catalogue error back into one item per provider. */
export function splitCatalogErrors(text: string | null | undefined): CatalogErrorItem[] {
  if (!text) return [];
  return text
    .split(/ · (?=Ключ провайдера |Провайдер |Plenara: )/u)
    .map((part) => part.trim())
    .filter((part) => part !== '')
    .map((detail) => {
      const kind = itemKind(detail);
      return { provider: itemProvider(detail), kind, label: KIND_LABELS[kind], detail };
    });
}

/** The same reading of a joined catalogue error. */
export const parseCatalogErrors = splitCatalogErrors;

/** The entry's context window (by catalogue id or the provider's own id), when it states a positive one. */
export function contextWindowOf(catalogue: readonly ModelCatalogEntry[], modelId: string): number | null {
  const entry = catalogue.find((m) => m.id === modelId || m.provider_model_id === modelId);
  const window = entry?.context_window;
  return typeof window === 'number' && Number.isFinite(window) && window > 0 ? window : null;
}

export const MODEL_NOT_AVAILABLE = 'Выберите доступную модель. Подключение — в Настройки → Провайдеры.';
export const MODEL_SWITCHED_OFF = 'Выбранный провайдер или модель отключены. Проверьте настройки подключения.';
export const ACCOUNT_MODEL_NEEDS_SIGN_IN =
  'Для этой модели нужен вход в Plenara. Для гостевого режима выберите модель своего провайдера в Настройки → Провайдеры.';

export interface ModelSelection<Client> {
  client: Client;
  model: string;
  selectionId: string;
}

export interface SelectModelOptions<Client> {
  createProviderClient: (provider: ProviderRecord) => Client;
  keysRemembered: boolean;
  presetIds?: readonly string[];
}

/** The client and model id to call for a selected catalogue entry; throws an `Error` the user can act on. */
export function selectModel<Client>(
  selectionId: string,
  catalogue: readonly ModelCatalogEntry[],
  providers: readonly ProviderRecord[],
  accountClient: Client | null,
  signedIn: boolean,
  options: SelectModelOptions<Client>,
): ModelSelection<Client> {
  const entry = catalogue.find((m) => m.id === selectionId);
  if (!entry) throw new Error(MODEL_NOT_AVAILABLE);
  if (entry.provider_id !== undefined) {
    const provider = providers.find((p) => p.id === entry.provider_id);
    const modelId = entry.provider_model_id;
    if (!provider || provider.enabled === false || !modelId || uniqueTrimmed(provider.models).includes(modelId)) {
      throw new Error(MODEL_SWITCHED_OFF);
    }
    if (providerNeedsKey(provider, options.presetIds)) {
      const reason = providerKeyLost(provider) ? KEY_LOST_REASON : '';
      throw new Error(providerCatalogMessage('missing_key', provider.name, reason, options.keysRemembered));
    }
    return { client: options.createProviderClient(provider), model: modelId, selectionId };
  }
  if (!signedIn || !accountClient) throw new Error(ACCOUNT_MODEL_NEEDS_SIGN_IN);
  return { client: accountClient, model: entry.id, selectionId };
}
