// The providers section's rules that need no view: model-id lists and their merge, the wording of a fetch,
// the account catalogue problem, the empty note, the search status and the draft comparison.
import { errorStatus as statusOf } from '../../../values';
import { pluralRu } from '@quor/ui';
import {
  CATALOG_ERROR_SEPARATOR,
  ProviderCatalogFailure,
  UNREACHABLE_PATTERNS,
  uniqueTrimmed,
  VENDOR_PROVIDER_NAME,
  catalogReason,
  classifyCatalogFailure,
  providerCatalogMessage,
} from '../../app-state/catalog';
import type { ProviderRecord, SearchConfigStatus, WireApi } from '../../services/settings/types';
import { normalizeProviderBaseUrl } from '../../services/api/providerClient';

export const SERVICE = VENDOR_PROVIDER_NAME;
export const PROVIDER_REMOVE_CONFIRM_TIMEOUT_MS = 5000;
export const NEEDS_KEY_TEXT = 'Провайдер требует API-ключ — укажите его в поле «API key».';

export function modelsCount(n: number): string {
  return `${n} ${pluralRu(n, ['модель', 'модели', 'моделей'])}`;
}

/** Ids typed into the models input: split at blanks, commas and semicolons; blanks and repeats dropped. */
export function splitModelInput(text: string): string[] {
  return uniqueIds(text.split(/[\s,;]+/u));
}

export const uniqueIds: (values: readonly unknown[]) => string[] = uniqueTrimmed;

/** The list followed by the ids not yet in it, in their order. */
export function appendIds(list: readonly string[], ids: readonly string[]): string[] {
  const out = uniqueIds(list);
  for (const id of ids) if (!out.includes(id)) out.push(id);
  return out;
}

export interface ModelMerge {
  merged: string[];
  added: string[];
  summary: string;
}

export function mergeFetchedModels(current: readonly string[], fetched: readonly string[]): ModelMerge {
  const base = uniqueIds(current);
  const distinct = uniqueIds(fetched);
  const added = distinct.filter((id) => !base.includes(id));
  const merged = [...base, ...added];
  let summary: string;
  if (distinct.length === 0) summary = 'Провайдер вернул пустой список моделей. Добавьте ID вручную.';
  else if (added.length === 0) summary = `Найдено ${modelsCount(distinct.length)}, новых нет — все уже в списке.`;
  else summary = `Найдено ${modelsCount(distinct.length)}, добавлено ${added.length}.`;
  return { merged, added, summary };
}

function providerName(provider: Pick<ProviderRecord, 'id' | 'name'>): string {
  const name = typeof provider.name === 'string' ? provider.name.trim() : '';
  return name !== '' ? name : provider.id;
}

/** The Russian text of a failed model list, worded for the provider's card. */
export function fetchFailureMessage(
  error: unknown,
  provider: Pick<ProviderRecord, 'id' | 'name'>,
  keySent: boolean,
  keysRemembered: boolean,
): string {
  const name = providerName(provider);
  if (error instanceof ProviderCatalogFailure) {
    if (error.kind === 'missing_key') return NEEDS_KEY_TEXT;
    return providerCatalogMessage(error.kind, name, catalogReason(error) || 'неизвестная ошибка', keysRemembered);
  }
  const kind = classifyCatalogFailure(error);
  let reason = catalogReason(error);
  const status = statusOf(error);
  if (status !== undefined && !reason.includes(String(status))) reason = `${reason} (HTTP ${status})`.trim();
  if (kind === 'rejected_key') {
    if (!keySent) return NEEDS_KEY_TEXT;
    return `Провайдер ${name} отверг ключ: ${reason}. Проверьте значение в поле «API key».`;
  }
  return providerCatalogMessage(kind, name, reason || 'неизвестная ошибка', keysRemembered);
}

export type ServiceProblemKind = 'signin' | 'auth' | 'network' | 'other';

export interface CatalogProblems {
  service: string | null;
  local: string[];
  kind: ServiceProblemKind | null;
}

const AUTH_PATTERNS: readonly RegExp[] = [
  /(?<!\d)(401|403)(?!\d)/,
  /unauthoriz/,
  /forbidden/,
  /invalid[^.]{0,24}(token|key)/,
  /token[^.]{0,24}(expired|invalid|revoked|missing)/,
  /not authenticated/,
  /authentication required/,
  /требуется авторизац/,
  /не авторизован/,
  /нет доступа/,
  /доступ запрещ/,
];

export function serviceProblemKind(text: string): ServiceProblemKind {
  if (text.includes('вход в аккаунт не выполнен')) return 'signin';
  const lower = text.toLowerCase();
  if (
    text.includes('вход в аккаунт отклонён') ||
    text.includes('отверг ключ') ||
    AUTH_PATTERNS.some((p) => p.test(lower))
  )
    return 'auth';
  if (UNREACHABLE_PATTERNS.some((p) => p.test(lower))) return 'network';
  return 'other';
}

const SERVICE_PREFIX = `${SERVICE}: `;

/** The catalogue error split into the account service's problem and the local ones. */
export function catalogProblems(error: string | null | undefined): CatalogProblems {
  if (!error) return { service: null, local: [], kind: null };
  const parts = error.split(
    new RegExp(`${CATALOG_ERROR_SEPARATOR.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?=${SERVICE_PREFIX})`, 'u'),
  );
  const service: string[] = [];
  const local: string[] = [];
  for (const part of parts) {
    if (part.startsWith(SERVICE_PREFIX)) service.push(part.slice(SERVICE_PREFIX.length));
    else if (part.trim() !== '') local.push(part);
  }
  const text = service.length > 0 ? service.join(CATALOG_ERROR_SEPARATOR) : null;
  return { service: text, local, kind: text === null ? null : serviceProblemKind(text) };
}

export const KIND_TITLES: Record<ServiceProblemKind, string> = {
  signin: `Сервис ${SERVICE} доступен после входа в аккаунт`,
  auth: 'Ошибка авторизации или доступа к каталогу моделей',
  network: 'Сеть недоступна — каталог моделей не получен',
  other: 'Каталог моделей не получен',
};

export interface EmptyNote {
  text: string;
  tone: 'note' | 'empty';
}

const NO_LOCAL = 'Локальные провайдеры не настроены.';
const ADD_HINT = 'Добавьте свой API или выберите готовый адрес выше.';

/** The note shown while no provider draft exists. */
export function emptyProvidersNote(input: {
  loading: boolean;
  problems: CatalogProblems;
  serviceModels: number;
  signedIn: boolean;
}): EmptyNote {
  const { loading, problems, serviceModels, signedIn } = input;
  if (loading) return { text: 'Обновляем каталог моделей…', tone: 'note' };
  if (problems.kind !== null && problems.kind !== 'signin') {
    const title = KIND_TITLES[problems.kind];
    const trimmed = (problems.service ?? '').replace(/\.+$/u, '');
    const detail = trimmed !== '' ? ` Текст ошибки: ${trimmed}.` : '';
    if (problems.kind === 'auth')
      return {
        text: `${title}.${detail} ${NO_LOCAL} ${ADD_HINT} Повторите вход в аккаунт или обновите каталог.`,
        tone: 'note',
      };
    if (problems.kind === 'network')
      return {
        text: `${title}.${detail} ${NO_LOCAL} ${ADD_HINT} Проверьте соединение и повторите попытку.`,
        tone: 'note',
      };
    return { text: `${title}.${detail} ${NO_LOCAL} ${ADD_HINT}`, tone: 'empty' };
  }
  if (serviceModels > 0) {
    return signedIn
      ? { text: `${NO_LOCAL} Модели приходят из аккаунта ${SERVICE} — они уже в списке моделей чата.`, tone: 'note' }
      : {
          text: `${NO_LOCAL} ${ADD_HINT} Сервис ${SERVICE} отдаёт ${modelsCount(serviceModels)} — они станут доступны после входа в аккаунт.`,
          tone: 'note',
        };
  }
  if (signedIn)
    return { text: `Сервис вернул пустой каталог моделей для этого аккаунта. ${NO_LOCAL} ${ADD_HINT}`, tone: 'empty' };
  return {
    text: `${NO_LOCAL} ${ADD_HINT} Либо войдите в аккаунт ${SERVICE} — тогда здесь появятся модели сервиса.`,
    tone: 'empty',
  };
}

export const NO_NATIVE_SEARCH =
  'В этом демоне нет собственного поиска: веб-поиск не работает, пока в поле «Провайдер поиска» не выбран Brave, SearXNG или Jina с ключом или адресом.';

/** The status line of the web-search card; `noNative` when the daemon has no search of its own. */
export function searchConfigStateText(status: SearchConfigStatus, remember: boolean, noNative = false): string {
  const { provider } = status;
  if (provider === 'native')
    return noNative
      ? NO_NATIVE_SEARCH
      : 'Встроенный поиск (SearXNG + Jina) работает автоматически без ключа — настройка не требуется.';
  if (provider === 'searxng') {
    if (!status.searxngPresent)
      return noNative
        ? 'URL не задан — укажите адрес инстанса (например, http://127.0.0.1:8888): встроенного поиска в этом демоне нет, без адреса веб-поиск не работает.'
        : 'URL не задан — укажите адрес инстанса (например, http://127.0.0.1:8888), иначе используется встроенный поиск.';
    if (status.persisted) return 'URL SearXNG задан и записан на этом устройстве.';
    if (remember) return 'URL SearXNG задан. Он будет записан на этом устройстве при сохранении.';
    return 'URL SearXNG задан и живёт только в памяти этой сессии — после перезагрузки его придётся ввести заново.';
  }
  if (!status.present)
    return noNative
      ? 'Ключ не задан — встроенного поиска в этом демоне нет, без ключа веб-поиск не работает.'
      : 'Ключ не задан — при пустом ключе демон использует встроенный поиск (SearXNG + Jina).';
  if (status.persisted) return 'Ключ задан и записан на этом устройстве.';
  if (remember) return 'Ключ задан. Он будет записан на этом устройстве при сохранении.';
  return 'Ключ задан и живёт только в памяти этой сессии — после перезагрузки его придётся ввести заново.';
}

function baseForCompare(url: string): string {
  try {
    return normalizeProviderBaseUrl(url);
  } catch {
    return url.trim().replace(/\/+$/u, '');
  }
}

function wireOf(value: WireApi | undefined): WireApi {
  return value ?? 'auto';
}

/** Whether the draft holds edits the store does not: no stored record counts as different. */
export function draftDiffers(draft: ProviderRecord, stored: ProviderRecord | undefined): boolean {
  if (!stored) return true;
  return (
    draft.name.trim() !== stored.name.trim() ||
    baseForCompare(draft.base_url) !== baseForCompare(stored.base_url) ||
    draft.api_key.trim() !== stored.api_key.trim() ||
    draft.enabled !== stored.enabled ||
    wireOf(draft.wire_api) !== wireOf(stored.wire_api) ||
    uniqueIds(draft.models).join('\n') !== uniqueIds(stored.models).join('\n')
  );
}

/** Whether saving a new own provider should fetch its model list first. */
export function shouldFetchBeforeSave(draft: ProviderRecord, stored: ProviderRecord | undefined): boolean {
  if (!draft.id.startsWith('custom-') || draft.base_url.trim() === '' || uniqueIds(draft.configured_models).length > 0)
    return false;
  if (!stored) return true;
  return stored.base_url.trim().replace(/\/+$/u, '') !== draft.base_url.trim().replace(/\/+$/u, '');
}

export function newCustomDraft(uuid: () => string = () => crypto.randomUUID()): ProviderRecord {
  return {
    id: `custom-${uuid()}`,
    name: 'Мой провайдер',
    base_url: '',
    api_key: '',
    enabled: true,
    models: [],
    configured_models: [],
    wire_api: 'auto',
  };
}

export type DefaultPickerState =
  | { kind: 'loading'; emptyLabel: string; notice: string; role: 'status'; busy: true }
  | { kind: 'failed' | 'guest'; emptyLabel: string; notice: string; role: 'alert' | 'status'; busy: false }
  | { kind: 'idle'; emptyLabel: string; notice: null; busy: false };

/** What the default-model picker shows around its list. */
export function defaultModelPickerState(input: {
  loading: boolean;
  problems: CatalogProblems;
  items: number;
}): DefaultPickerState {
  const { loading, problems, items } = input;
  if (loading)
    return {
      kind: 'loading',
      emptyLabel: 'Каталог моделей загружается.',
      notice: 'Загружаем каталог моделей…',
      role: 'status',
      busy: true,
    };
  const failed = (problems.kind !== null && problems.kind !== 'signin') || problems.local.length > 0;
  if (failed) {
    return {
      kind: 'failed',
      emptyLabel: items === 0 ? 'Каталог моделей не получен.' : 'Модели не найдены',
      notice:
        items === 0
          ? 'Каталог моделей не получен — причины и настройка в разделе «Провайдеры».'
          : 'Часть провайдеров не отдала каталог — подробности в разделе «Провайдеры».',
      role: 'alert',
      busy: false,
    };
  }
  if (problems.kind === 'signin' && items === 0) {
    return {
      kind: 'guest',
      emptyLabel: 'Модели не найдены',
      notice: `Модели аккаунта ${SERVICE} появятся после входа в аккаунт; в гостевом режиме подключите свой API.`,
      role: 'status',
      busy: false,
    };
  }
  return { kind: 'idle', emptyLabel: 'Модели не найдены', notice: null, busy: false };
}
