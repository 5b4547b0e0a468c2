// How the media views write titles, dates, durations, sizes, retention, day groups, chips and costs.
import { isObject } from '../../values';
import { formatMicrousd, type MediaAsset, type MediaOperation, type MediaOperationBilling } from './mediaApi';
import { isActiveStatus } from './workspaceLogic';

const DAY_MS = 86_400_000;

function time(value: unknown): number | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  const t = Date.parse(value);
  return Number.isNaN(t) ? null : t;
}

export function assetTitle(asset: Pick<MediaAsset, 'prompt' | 'kind' | 'id'>): string {
  const first = typeof asset.prompt === 'string' ? asset.prompt.trim().split('\n')[0]?.trim() : '';
  if (first) return first;
  return `${asset.kind === 'video' ? 'Видео' : 'Изображение'} ${asset.id.slice(0, 8)}`;
}

/** day.month.two-digit year; nothing for an unreadable date. */
export function shortDate(value: unknown): string {
  const t = time(value);
  return t === null
    ? ''
    : new Date(t).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: '2-digit' });
}

export function fullTime(value: unknown, absent = ''): string {
  const t = time(value);
  return t === null ? absent : new Date(t).toLocaleString('ru-RU');
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Whole seconds: h:mm:ss with hours; "mm:ss" in the library, "m:ss" in the player; "--:--" unknown. */
export function durationText(seconds: unknown, style: 'library' | 'player'): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '--:--';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  if (h > 0) return `${h}:${pad(m)}:${pad(s)}`;
  return style === 'library' ? `${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export function videoDuration(asset: Pick<MediaAsset, 'size_or_duration'>): number | null {
  const n = typeof asset.size_or_duration === 'number' ? asset.size_or_duration : Number(asset.size_or_duration);
  return Number.isFinite(n) && n > 0 ? n : null;
}

const SIZE_UNITS = ['КБ', 'МБ', 'ГБ', 'ТБ'];
const ONE_DECIMAL = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 1 });

export function fileSizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} Б`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${ONE_DECIMAL.format(value)} ${SIZE_UNITS[unit]}`;
}

export function retentionText(expiresAt: unknown, now = Date.now()): string | null {
  if (expiresAt === undefined || expiresAt === null || expiresAt === '') return null;
  const t = time(expiresAt);
  if (t === null) return 'Срок хранения неизвестен';
  return t <= now ? `Срок хранения истёк ${fullTime(expiresAt)}` : `Хранится до ${fullTime(expiresAt)}`;
}

export function isExpired(asset: Pick<MediaAsset, 'expires_at'>, now = Date.now()): boolean {
  const t = time(asset.expires_at);
  return t !== null && t <= now;
}

export const DAY_GROUPS = ['Сегодня', 'Вчера', 'На этой неделе', 'Ранее'] as const;
export type DayGroup = (typeof DAY_GROUPS)[number];

export function dayGroup(createdAt: unknown, now = Date.now()): DayGroup {
  const t = time(createdAt);
  if (t === null) return 'Ранее';
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const m = midnight.getTime();
  if (t >= m) return 'Сегодня';
  if (t >= m - DAY_MS) return 'Вчера';
  if (t >= m - 7 * DAY_MS) return 'На этой неделе';
  return 'Ранее';
}

/** Items in the order of the day groups, each group in the given order, empty groups left out. */
export function byDayGroup<T>(
  items: readonly T[],
  createdAt: (item: T) => unknown,
  now = Date.now(),
): Array<{ group: DayGroup; items: T[] }> {
  return DAY_GROUPS.map((group) => ({
    group,
    items: items.filter((item) => dayGroup(createdAt(item), now) === group),
  })).filter((g) => g.items.length > 0);
}

export function relativeTime(createdAt: unknown, now = Date.now()): string {
  const t = time(createdAt);
  if (t === null) return '';
  const seconds = (now - t) / 1000;
  if (seconds < 60) return 'только что';
  if (seconds < 3600) return `${Math.round(seconds / 60)} мин назад`;
  if (seconds < 86_400) return `${Math.round(seconds / 3600)} ч назад`;
  return shortDate(createdAt);
}

function textOf(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** The history's title of an operation. */
export function operationTitle(op: MediaOperation): string {
  const input = isObject(op.input) ? op.input : {};
  const meta = isObject(op.metadata) ? op.metadata : {};
  return (
    textOf(input.prompt) ||
    textOf(meta.prompt) ||
    textOf(op.operation) ||
    (op.kind === 'video'
      ? 'Генерация видео'
      : op.kind === 'image'
        ? 'Генерация изображения'
        : 'Генерация медиаконтента')
  );
}

/** The rail's title of an operation. */
export function railTitle(op: MediaOperation): string {
  const input = isObject(op.input) ? op.input : {};
  return textOf(input.prompt) || textOf(op.operation).replace(/_/g, ' ') || (op.model ?? '');
}

export function historyBadge(status: string): string {
  if (status === 'succeeded') return '● Успешно';
  if (status === 'partially_succeeded') return '● Частично готово';
  if (isActiveStatus(status)) return '● Выполняется';
  if (status === 'failed' || status === 'cancelled') return '● Ошибка';
  return `● ${status}`;
}

export function costBadge(op: MediaOperation, billing: MediaOperationBilling | undefined): string {
  for (const value of [billing?.settled_microusd, billing?.quoted_microusd, op.max_price_microusd]) {
    if (typeof value === 'number' && Number.isFinite(value)) return formatMicrousd(value);
  }
  return '0.00 μUSD';
}

const PARAM_CHIP_LABELS: Record<string, string> = {
  duration_seconds: 'Длительность, сек.',
  output_count: 'Результатов',
  aspect_ratio: 'Соотношение',
  resolution: 'Разрешение',
  seed: 'Seed',
  negative_prompt: 'Исключить',
  width: 'Ширина',
  height: 'Высота',
};

export function paramChipLabel(key: string): string {
  return PARAM_CHIP_LABELS[key] ?? key.replace(/_/g, ' ');
}

export function paramValueText(value: unknown): string {
  if (value === null) return '—';
  if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (Array.isArray(value) && value.every((v) => v === null || ['string', 'number', 'boolean'].includes(typeof v))) {
    return value.map((v) => (v === null ? '—' : String(v))).join(', ');
  }
  return JSON.stringify(value) ?? '';
}

/** The parameter chips of an operation's input, in input order. */
export function paramChips(input: unknown): Array<{ key: string; label: string; value: string }> {
  if (!isObject(input)) return [];
  return Object.entries(input)
    .filter(([key]) => key !== 'prompt' && key !== 'input_asset_ids')
    .map(([key, value]) => {
      const text = paramValueText(value);
      return { key, label: paramChipLabel(key), value: key === 'output_count' && value !== null ? `×${text}` : text };
    });
}

const RESOLUTION = /^\s*(\d{2,5})\s*[x×]\s*(\d{2,5})\s*$/i;

export function resolutionText(input: unknown): string | null {
  if (!isObject(input)) return null;
  for (const key of ['resolution', 'size', 'aspect_ratio_resolution']) {
    const value = input[key];
    const match = typeof value === 'string' ? RESOLUTION.exec(value) : null;
    if (match) return `${match[1]}×${match[2]}`;
  }
  const { width, height } = input;
  if (typeof width === 'number' && typeof height === 'number' && width > 0 && height > 0) return `${width}×${height}`;
  return null;
}

/** A source's name: the last segment of its storage path without a query, else "Материал {id}". */
export function sourceName(asset: Pick<MediaAsset, 'storage_path' | 'id'>): string {
  const path = typeof asset.storage_path === 'string' ? (asset.storage_path.split('?')[0] ?? '') : '';
  const last = path.split('/').filter(Boolean).pop();
  return last || `Материал ${asset.id.slice(0, 8)}`;
}

export function sourceSizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes > 1_048_576) return `${ONE_DECIMAL.format(Math.round((bytes / 1_048_576) * 10) / 10)} МБ`;
  return `${Math.round(bytes / 1024)} КБ`;
}

export const RESOLUTION_ACTION_LABELS: Record<string, string> = {
  top_up: 'Пополнить баланс',
  buy_package: 'Купить пакет',
  enable_payg_fallback: 'Разрешить оплату с баланса',
  requote: 'Обновить расчёт',
  reduce_outputs: 'Уменьшить количество результатов',
  shorten_duration: 'Сократить длительность',
  choose_lower_cost_model: 'Выбрать модель дешевле',
  request_approval: 'Запросить разрешение',
  contact_admin: 'Обратиться к администратору',
  retry: 'Повторить',
  replace_input: 'Заменить исходный файл',
};

export function resolutionActionLabel(type: string): string {
  return RESOLUTION_ACTION_LABELS[type] ?? type.replace(/_/g, ' ');
}

export const FUNDING_POLICY_LABELS = {
  payg_only: 'Только с баланса',
  package_only: 'Только из пакета',
  package_then_payg: 'Сначала пакет, затем баланс',
} as const;
